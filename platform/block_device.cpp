/*
 * Opens disks and image files for reading through a replaceable layer, and decides whether a block
 * device of this host may be written. An open resolves the name, checks its kind and the allow
 * list, opens it, and confirms that the descriptor is the file that was checked before handing it
 * to a device object that owns it. The write guards collect the device numbers of a disk and its
 * partitions, then look for them among mounts, swap areas and holders. Failed system calls become
 * Windows numbers through errno, and the installed layer is shared between threads under one
 * mutex.
 */
#include "platform/block_device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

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
// Levels run from 0 to 7 with 7 the lowest, so the value is (2 << 13) | 7 = 16391.
constexpr int kLowIoPriority = (kIoprioClassBestEffort << kIoprioClassShift) | 7;

// The C library has no wrapper for these calls. The 0 names the calling thread, and a failure
// gives -1 with errno set.
int io_priority_get() { return static_cast<int>(::syscall(SYS_ioprio_get, kIoprioWhoProcess, 0)); }
int io_priority_set(int priority) {
  return static_cast<int>(::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, priority));
}

// Call it directly after the failed call, since any library call in between may change errno.
int32_t last_error() { return win_error_from_errno(errno); }

// Matches by device number, so a link such as one under /dev/disk/by-id matches the node it leads
// to. An unset variable allows no device.
bool on_allow_list(const struct stat& device) {
  const char* list = std::getenv("DXQ_BLOCK_DEVICES");
  if (list == nullptr) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    // "/dev/sdb::/dev/sdc" splits into "/dev/sdb", "" and "/dev/sdc", and the empty piece is
    // skipped below. Without a further colon, substr with npos takes all that remains.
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

// The first line of a sysfs file, without trailing blanks; "" when absent.
std::string sysfs_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\t')) line.pop_back();
  size_t start = 0;
  while (start < line.size() && line[start] == ' ') ++start;
  return line.substr(start);
}

// Device 8:16 becomes /sys/dev/block/8:16, a link to the kernel's folder for that device.
std::filesystem::path sysfs_of(dev_t device) {
  return fmt::format("/sys/dev/block/{}:{}", major(device), minor(device));
}

bool parse_dev_text(const std::string& text, dev_t& device) {
  unsigned major_number = 0;
  unsigned minor_number = 0;
  // Both numbers must parse; otherwise device keeps the value the caller gave it.
  if (std::sscanf(text.c_str(), "%u:%u", &major_number, &minor_number) != 2) return false;
  device = makedev(major_number, minor_number);
  return true;
}

// The device and its partitions, with each one's kernel name.
std::vector<std::pair<dev_t, std::string>> device_and_partitions(dev_t device) {
  std::vector<std::pair<dev_t, std::string>> found;
  std::error_code ec;
  const auto base = sysfs_of(device);
  // The link is followed because its own name is only "8:16"; the last part of the real path is
  // the kernel name, such as sdb.
  const auto real = std::filesystem::canonical(base, ec);
  // The device itself comes first even when sysfs cannot be resolved, then with an empty name, so
  // the guards still compare its own number.
  found.emplace_back(device, ec ? std::string() : real.filename().string());
  if (ec) return found;
  for (const auto& entry : std::filesystem::directory_iterator(real, ec)) {
    std::error_code entry_error;
    // Only partition folders hold a file named "partition", which tells sdb1 from siblings such as
    // queue or holders.
    if (!std::filesystem::exists(entry.path() / "partition", entry_error)) continue;
    dev_t partition = 0;
    if (parse_dev_text(sysfs_text(entry.path() / "dev"), partition)) {
      found.emplace_back(partition, entry.path().filename().string());
    }
  }
  return found;
}

// Undoes the octal escapes of /proc/self/mountinfo and /proc/swaps.
std::string unescape_proc_text(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape takes four characters, so the length test keeps substr from yielding fewer than
    // three digits. In "a\040b" the digits 040 give 32, a blank, and i += 3 plus the loop's own
    // step lands on b. A backslash without three octal digits after it is copied as it stands.
    if (text[i] == '\\' && i + 4 <= text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool block_device_number(const std::string& path, dev_t& device) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  device = st.st_rdev;
  return true;
}

// Owns the descriptor from construction and closes it on destruction. The position lives in the
// descriptor itself, so read and seek share it without a field here.
class HostBlockDevice final : public BlockDevice {
public:
  HostBlockDevice(int fd, bool is_block, uint32_t file_sector_size)
      : fd_(fd), is_block_(is_block), file_sector_size_(file_sector_size) {}
  ~HostBlockDevice() override { ::close(fd_); }

  int32_t read(void* buffer, uint64_t count, uint64_t& done) override {
    done = 0;
    // The starting position is kept so that a failure halfway through a long read can be undone.
    const off_t start = ::lseek(fd_, 0, SEEK_CUR);
    if (start < 0) return last_error();
    // Linux keeps I/O priority per thread, not per descriptor: the hint is
    // held by this thread for the length of this device's reads only.
    const int saved_priority = low_priority_ ? io_priority_get() : -1;
    // A saved value of -1 means no hint was asked for or the old priority could not be read; the
    // priority is then left alone, as there would be nothing to put back.
    if (saved_priority >= 0) io_priority_set(kLowIoPriority);

    auto* out = static_cast<uint8_t*>(buffer);
    int32_t error = kErrorSuccess;
    while (done < count) {
      // Linux moves less than 2 GiB in one read call, so requests are cut to 1 GiB: 2.5 GiB is
      // asked for as 1, 1 and 0.5 GiB when each piece arrives in full. Shorter answers just make
      // the loop go round again.
      const uint64_t want = count - done < (1u << 30) ? count - done : (1u << 30);
      const ssize_t got = ::read(fd_, out + done, static_cast<size_t>(want));
      if (got > 0) {
        done += static_cast<uint64_t>(got);
      } else if (got == 0) {
        break; // the end of the device
      } else if (errno != EINTR) {
        // The error is taken here, before restoring the priority and seeking back can overwrite
        // errno.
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
    // A larger offset would turn negative in the signed off_t.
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
    // Reading the priority only tests whether the kernel answers. The hint is remembered, and each
    // later read applies and removes it.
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
  // Sets device only on success; on every error path the caller's pointer is untouched.
  int32_t open(const std::string& requested, std::unique_ptr<BlockDevice>& device) override {
    // A physical drive of the simulated machine is its image file, with the
    // disk's own sector size.
    std::string path = requested;
    uint32_t file_sector_size = 512;
    if (uint32_t number = 0; parse_physical_drive_path(requested, number)) {
      // Replaces both path and file_sector_size, so the checks below run on the image behind the
      // drive name. A nonzero result is passed on unchanged.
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
      // O_CLOEXEC keeps the descriptor out of programs started later, and O_NOCTTY keeps a
      // terminal from becoming the controlling one.
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    struct stat after {};
    // The earlier checks looked at a path, which can be renamed or relinked before the open.
    // Device, inode and file type of the descriptor must therefore equal those that were checked.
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
  // A static inside a function is built at first use, so the layer can be reached even while other
  // static objects are being initialised.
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
    // Returns a copy made under the lock, which keeps the layer alive for the caller even if
    // another thread installs a different one right after.
    if (installed_layer()) return installed_layer();
  }
  return host_block_device_layer();
}

void set_block_device_layer(std::shared_ptr<BlockDeviceLayer> layer) {
  std::lock_guard lock(layer_mutex());
  // The replaced layer loses its reference while the lock is held, so a layer's destructor must
  // not call back into these functions.
  installed_layer() = std::move(layer);
}

bool is_host_block_device(const std::string& path) {
  dev_t device = 0;
  return block_device_number(path, device);
}

int32_t read_host_disk_facts(const std::string& path, HostDiskFacts& facts) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return last_error();
  if (!S_ISBLK(before.st_mode)) return kErrorNotSupported;
  if (!on_allow_list(before)) return kErrorAccessDenied;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return last_error();
  // Filled as a local and moved out at the end, so facts is unchanged on any error.
  HostDiskFacts read;
  int logical = 0;
  unsigned physical = 0;
  uint64_t length = 0;
  // The chain stops at the first ioctl that fails, so errno belongs to that one; it is read before
  // close can change it.
  const bool answered = ::ioctl(fd, BLKGETSIZE64, &length) == 0 && ::ioctl(fd, BLKSSZGET, &logical) == 0 &&
                        ::ioctl(fd, BLKPBSZGET, &physical) == 0;
  const int32_t error = answered ? kErrorSuccess : last_error();
  ::close(fd);
  if (error != kErrorSuccess) return error;
  if (logical <= 0) return kErrorInvalidData;
  read.length = length;
  read.logical_sector_size = static_cast<uint32_t>(logical);
  // A physical size of 0 is taken as not reported, and the logical size stands in.
  read.physical_sector_size = physical == 0 ? read.logical_sector_size : physical;
  const auto sysfs = sysfs_of(before.st_rdev);
  read.removable = sysfs_text(sysfs / "removable") == "1";
  read.vendor = sysfs_text(sysfs / "device" / "vendor");
  read.product = sysfs_text(sysfs / "device" / "model");
  read.serial = sysfs_text(sysfs / "device" / "serial");
  facts = std::move(read);
  return kErrorSuccess;
}

// Guards run in order and the first that matches supplies the reason, so a disk with several
// obstacles reports one at a time.
std::string host_disk_write_refusal(const std::string& path, const std::vector<std::string>& also_protected) {
  struct stat st {};
  // A mistyped name is told apart from a file or folder that is there.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return fmt::format("{} does not exist", path);
  // A stat failure other than ENOENT leaves st zeroed, which is not a block device either, so it
  // is refused here.
  if (!S_ISBLK(st.st_mode)) return fmt::format("{} is not a block device", path);
  if (!on_allow_list(st)) return fmt::format("{} is not on the allow list (DXQ_BLOCK_DEVICES)", path);
  const auto parts = device_and_partitions(st.st_rdev);
  std::set<dev_t> numbers;
  for (const auto& [number, name] : parts) numbers.insert(number);

  auto holds = [&](const std::string& file) {
    struct stat on {};
    // st_dev is the number of the device a file's file system lies on. If sdb is 8:16 and sdb1 is
    // 8:17, a file on sdb1 typically reports 8:17 and is found in the set. A path that cannot be
    // examined counts as not held.
    return ::stat(file.c_str(), &on) == 0 && numbers.count(on.st_dev) != 0;
  };
  if (holds("/")) return fmt::format("{} holds the running system's root (/)", path);
  for (const std::string& file : {std::string("/proc/self/exe"), std::string(".")}) {
    if (holds(file)) return fmt::format("{} holds this program's own files", path);
  }
  for (const auto& file : also_protected) {
    if (holds(file)) return fmt::format("{} holds this program's own files ({})", path, file);
  }
  // Mounted: by the mount's device number, and by its source when that is
  // a device node (a file system that reports a number of its own).
  {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
      std::istringstream fields(line);
      std::string id, parent, number_text, root, point;
      fields >> id >> parent >> number_text >> root >> point;
      std::string word, type, source;
      // A mountinfo line has a varying number of optional fields after the mount options, closed
      // by a lone "-". Type and source can only be found by skipping to that mark.
      while (fields >> word && word != "-") {
      }
      fields >> type >> source;
      // Must precede the device lookup and the message: a blank is listed as \040, and stat needs
      // the real name.
      source = unescape_proc_text(source);
      point = unescape_proc_text(point);
      dev_t number = 0;
      dev_t source_number = 0;
      if ((parse_dev_text(number_text, number) && numbers.count(number) != 0) ||
          (block_device_number(source, source_number) && numbers.count(source_number) != 0)) {
        return fmt::format("{} is mounted ({} on {})", path, source, point);
      }
    }
  }
  {
    std::ifstream swaps("/proc/swaps");
    std::string line;
    std::getline(swaps, line); // the heading
    while (std::getline(swaps, line)) {
      std::istringstream fields(line);
      std::string name;
      fields >> name;
      name = unescape_proc_text(name);
      dev_t number = 0;
      // A swap file is passed over here, since block_device_number accepts only device nodes.
      if (block_device_number(name, number) && numbers.count(number) != 0) {
        return fmt::format("{} is in use as swap ({})", path, name);
      }
    }
  }
  // Partitions are checked one by one because a volume group or array is often built on sdb1
  // rather than on sdb. A missing holders folder sets ec and gives an empty loop; the first holder
  // found ends the search.
  for (const auto& [number, name] : parts) {
    std::error_code ec;
    for (const auto& holder : std::filesystem::directory_iterator(sysfs_of(number) / "holders", ec)) {
      return fmt::format("{} is held by {} (a device built on it: LVM, md or dm-crypt)", path,
                         holder.path().filename().string());
    }
  }
  return {};
}

int32_t check_host_disk_writable(const std::string& path) {
  // Image files and paths that do not exist yet pass straight through; the guards concern only
  // block devices.
  if (!is_host_block_device(path)) return kErrorSuccess;
  const std::string refusal = host_disk_write_refusal(path);
  if (refusal.empty()) return kErrorSuccess;
  std::fprintf(stderr, "Refused to write %s\n", refusal.c_str());
  return kErrorAccessDenied;
}

void tell_kernel_partition_table_changed(int fd, const std::string& path) {
  struct stat st {};
  // The descriptor decides whether there is anything to do, and path serves only the message. For
  // an image file nothing happens.
  if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) return;
  if (::ioctl(fd, BLKRRPART) != 0) {
    std::fprintf(stderr, "The kernel did not reread the partition table of %s: %s\n", path.c_str(),
                 std::strerror(errno));
  }
}

int32_t kernel_partition_count(dev_t device, uint32_t& count) {
  const std::filesystem::path entry =
      fmt::format("/sys/dev/block/{}:{}", static_cast<unsigned>(major(device)), static_cast<unsigned>(minor(device)));
  std::error_code error;
  std::filesystem::directory_iterator it(entry, error);
  // count is left alone here. A device that sysfs knows but that has no partitions is a success
  // with count 0.
  if (error) return kErrorFileNotFound;
  uint32_t found = 0;
  for (const auto& child : it) {
    std::error_code status;
    if (std::filesystem::exists(child.path() / "partition", status)) ++found;
  }
  count = found;
  return kErrorSuccess;
}

} // namespace platform
