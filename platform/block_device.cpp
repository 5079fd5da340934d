#include "platform/block_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/machine.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// The I/O priority of the calling thread (ioprio_set(2)): class in the top
// bits, level below. Best effort at its lowest level stands for the "very
// low" hint: below the program's other I/O, yet never starved as the idle
// class can be.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBestEffort = 2;
constexpr int kLowIoPriority = (kIoprioClassBestEffort << kIoprioClassShift) | 7;

int io_priority_get() { return static_cast<int>(::syscall(SYS_ioprio_get, kIoprioWhoProcess, 0)); }
int io_priority_set(int priority) {
  return static_cast<int>(::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, priority));
}

int32_t last_error() { return win_error_from_errno(errno); }

bool on_allow_list(const struct stat& device) {
  const char* list = std::getenv("DXQ_BLOCK_DEVICES");
  if (list == nullptr) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string entry(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    struct stat allowed {};
    if (!entry.empty() && ::stat(entry.c_str(), &allowed) == 0 && S_ISBLK(allowed.st_mode) &&
        allowed.st_rdev == device.st_rdev) {
      return true;
    }
  }
  return false;
}

class HostBlockDevice final : public BlockDevice {
public:
  HostBlockDevice(int fd, bool is_block, uint32_t file_sector_size)
      : fd_(fd), is_block_(is_block), file_sector_size_(file_sector_size) {}
  ~HostBlockDevice() override { ::close(fd_); }

  int32_t read(void* buffer, uint64_t count, uint64_t& done) override {
    done = 0;
    const off_t start = ::lseek(fd_, 0, SEEK_CUR);
    if (start < 0) return last_error();
    // Linux keeps I/O priority per thread, not per descriptor: the hint is
    // held by this thread for the length of this device's reads only.
    const int saved_priority = low_priority_ ? io_priority_get() : -1;
    if (saved_priority >= 0) io_priority_set(kLowIoPriority);

    auto* out = static_cast<uint8_t*>(buffer);
    int32_t error = kErrorSuccess;
    while (done < count) {
      const uint64_t want = count - done < (1u << 30) ? count - done : (1u << 30);
      const ssize_t got = ::read(fd_, out + done, static_cast<size_t>(want));
      if (got > 0) {
        done += static_cast<uint64_t>(got);
      } else if (got == 0) {
        break; // the end of the device
      } else if (errno != EINTR) {
        error = last_error();
        break;
      }
    }
    if (saved_priority >= 0) io_priority_set(saved_priority);
    if (error != kErrorSuccess) {
      // A failed read moves nothing: the caller may try the same read again.
      done = 0;
      ::lseek(fd_, start, SEEK_SET);
    }
    return error;
  }

  int32_t seek(uint64_t offset, uint64_t& reached) override {
    if (offset > static_cast<uint64_t>(INT64_MAX)) return kErrorInvalidParameter;
    const off_t at = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
    if (at < 0) return last_error();
    reached = static_cast<uint64_t>(at);
    return kErrorSuccess;
  }

  int32_t logical_sector_size(uint32_t& size) override {
    if (!is_block_) {
      size = file_sector_size_;
      return kErrorSuccess;
    }
    int sector = 0;
    if (::ioctl(fd_, BLKSSZGET, &sector) != 0) return last_error();
    if (sector <= 0) return kErrorInvalidData;
    size = static_cast<uint32_t>(sector);
    return kErrorSuccess;
  }

  int32_t set_low_io_priority() override {
    if (io_priority_get() < 0) return last_error();
    low_priority_ = true;
    return kErrorSuccess;
  }

  // Linux lets a reader of a block device reach all of its sectors anyway.
  int32_t allow_extended_dasd_io() override { return kErrorSuccess; }

  int native_handle() const override { return fd_; }

private:
  int fd_;
  bool is_block_;
  uint32_t file_sector_size_;
  bool low_priority_ = false;
};

class HostBlockDeviceLayer final : public BlockDeviceLayer {
public:
  int32_t open(const std::string& requested, std::unique_ptr<BlockDevice>& device) override {
    // A physical drive of the simulated machine is its image file, with the
    // disk's own sector size.
    std::string path = requested;
    uint32_t file_sector_size = 512;
    if (uint32_t number = 0; parse_physical_drive_path(requested, number)) {
      if (int32_t error = current_machine()->find_disk_image(number, path, file_sector_size)) return error;
    }
    // Look before opening: a block device off the allow list, a pipe or a
    // terminal is never opened at all.
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) return last_error();
    if (S_ISDIR(before.st_mode)) return kErrorAccessDenied;
    if (S_ISBLK(before.st_mode)) {
      if (!on_allow_list(before)) return kErrorAccessDenied;
    } else if (!S_ISREG(before.st_mode)) {
      return kErrorNotSupported;
    }

    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    struct stat after {};
    if (::fstat(fd, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
        (after.st_mode & S_IFMT) != (before.st_mode & S_IFMT)) {
      ::close(fd); // the path was swapped under us
      return kErrorAccessDenied;
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    device = std::make_unique<HostBlockDevice>(fd, S_ISBLK(after.st_mode), file_sector_size);
    return kErrorSuccess;
  }
};

std::mutex& layer_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by layer_mutex(); null means the host's.
std::shared_ptr<BlockDeviceLayer>& installed_layer() {
  static std::shared_ptr<BlockDeviceLayer> layer;
  return layer;
}

} // namespace

std::shared_ptr<BlockDeviceLayer> host_block_device_layer() {
  static const std::shared_ptr<BlockDeviceLayer> host = std::make_shared<HostBlockDeviceLayer>();
  return host;
}

std::shared_ptr<BlockDeviceLayer> current_block_device_layer() {
  {
    std::lock_guard lock(layer_mutex());
    if (installed_layer()) return installed_layer();
  }
  return host_block_device_layer();
}

void set_block_device_layer(std::shared_ptr<BlockDeviceLayer> layer) {
  std::lock_guard lock(layer_mutex());
  installed_layer() = std::move(layer);
}

} // namespace platform
