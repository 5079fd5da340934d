/*
 * Turns the calls of a restore target into those of a platform disk handle or of a POSIX file
 * descriptor; RestoreTarget::open picks between them from the path alone. Each seek sets the
 * position at which the next read, write or set_end acts. POSIX failures become Windows numbers at
 * once, while errno still holds them. write_range combines seek, read and write to place bytes
 * that do not fill whole sectors.
 */
#include "restore/restore_target.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/machine.h"
#include "platform/win_error.h"

namespace ImageRestoreLib {

namespace {

class DiskTarget final : public RestoreTarget {
public:
  explicit DiskTarget(std::unique_ptr<platform::DiskHandle> handle) : handle_(std::move(handle)) {}
  int32_t seek(uint64_t offset, uint64_t& reached) override { return handle_->seek(offset, reached); }
  int32_t write(const uint8_t* data, uint32_t count, uint32_t& done) override {
    return handle_->write(data, count, done);
  }
  int32_t read(uint8_t* data, uint32_t count, uint32_t& done) override { return handle_->read(data, count, done); }
  int32_t flush() override { return handle_->flush(); }
  int32_t set_end() override { return platform::kErrorNotSupported; }
  int32_t update_properties() override { return handle_->update_properties(); }
  uint32_t sector_size() override {
    platform::DiskGeometryEx geometry;
    // Falls back to 512 when the geometry cannot be read or states zero, so the result is never 0
    // and write_range can divide by it.
    if (handle_->get_geometry(geometry) != 0 || geometry.bytes_per_sector == 0) return 512;
    return geometry.bytes_per_sector;
  }

private:
  std::unique_ptr<platform::DiskHandle> handle_;
};

class FileTarget final : public RestoreTarget {
public:
  explicit FileTarget(int fd) : fd_(fd) {}
  ~FileTarget() override { ::close(fd_); }
  int32_t seek(uint64_t offset, uint64_t& reached) override {
    const off_t at = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
    if (at < 0) return platform::win_error_from_errno(errno);
    reached = static_cast<uint64_t>(at);
    return 0;
  }
  int32_t write(const uint8_t* data, uint32_t count, uint32_t& done) override {
    done = 0;
    // The system may take fewer bytes than asked, so the loop goes on from done. After an error,
    // done still tells how much was written before it.
    while (done < count) {
      const ssize_t n = ::write(fd_, data + done, count - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return platform::win_error_from_errno(errno);
      }
      done += static_cast<uint32_t>(n);
    }
    return 0;
  }
  int32_t read(uint8_t* data, uint32_t count, uint32_t& done) override {
    done = 0;
    while (done < count) {
      const ssize_t n = ::read(fd_, data + done, count - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return platform::win_error_from_errno(errno);
      }
      // The end of the file is no error: the call returns 0 with done below count, so a caller has
      // to compare the two.
      if (n == 0) break;
      done += static_cast<uint32_t>(n);
    }
    return 0;
  }
  int32_t flush() override { return ::fsync(fd_) == 0 ? 0 : platform::win_error_from_errno(errno); }
  int32_t set_end() override {
    // The new end is where the last seek or transfer left the position; ftruncate shortens or
    // extends the file to it without moving it.
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0 || ::ftruncate(fd_, at) != 0) return platform::win_error_from_errno(errno);
    // The end of a Windows file is allocated, not a hole: a file system too
    // small for the image says so now (112), not halfway through the copy.
    // A file system that cannot allocate ahead keeps the hole.
    if (at > 0 && ::fallocate(fd_, 0, 0, at) != 0 && errno != EOPNOTSUPP) {
      return platform::win_error_from_errno(errno);
    }
    return 0;
  }
  int32_t update_properties() override { return 0; }

private:
  int fd_;
};

} // namespace

uint64_t allocated_file_bytes(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  // st_blocks counts units of 512 bytes whatever the file system's own block size, so 8 blocks are
  // 4096 bytes.
  return static_cast<uint64_t>(status.st_blocks) * 512;
}

int32_t write_range(RestoreTarget& target, uint64_t offset, const uint8_t* data, size_t count) {
  const uint64_t sector = target.sector_size();
  // With 512-byte sectors, 100 bytes at offset 1000 give first 512 and end 1536 (1611 / 512 = 3
  // sectors), so 1024 bytes are transferred and the data lands at index 488. With sector 1 the
  // buffer is exactly the data.
  const uint64_t first = offset - offset % sector;
  const uint64_t end = (offset + count + sector - 1) / sector * sector;
  std::vector<uint8_t> bytes(end - first);
  uint64_t reached = 0;
  uint32_t done = 0;
  // The old sectors must be in the buffer before the data is laid over them, or writing back would
  // zero the neighbouring bytes. A disk therefore has to be open for reading too, while a file can
  // be open for writing only.
  if (sector > 1) {
    if (int32_t error = target.seek(first, reached)) return error;
    if (reached != first) return platform::kErrorInvalidParameter;
    if (int32_t error = target.read(bytes.data(), static_cast<uint32_t>(bytes.size()), done)) return error;
    if (done != bytes.size()) return platform::kErrorHandleEof;
  }
  std::copy_n(data, count, bytes.begin() + static_cast<ptrdiff_t>(offset - first));
  if (int32_t error = target.seek(first, reached)) return error;
  if (reached != first) return platform::kErrorInvalidParameter;
  if (int32_t error = target.write(bytes.data(), static_cast<uint32_t>(bytes.size()), done)) return error;
  return done == bytes.size() ? 0 : platform::kErrorWriteFault;
}

int32_t RestoreTarget::open(const std::string& path, uint32_t access, bool create, bool truncate,
                            std::unique_ptr<RestoreTarget>& target) {
  uint32_t number = 0;
  // For a disk, create and truncate have no effect. On any failure target is left as it was.
  if (platform::parse_physical_drive_path(path, number)) {
    std::unique_ptr<platform::DiskHandle> handle;
    if (int32_t error = platform::current_machine()->open_disk(path, access, handle)) return error;
    target = std::make_unique<DiskTarget>(std::move(handle));
    return 0;
  }
  const bool reads = (access & platform::kGenericRead) != 0;
  const bool writes = (access & platform::kGenericWrite) != 0;
  int flags = O_CLOEXEC | (reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY);
  if (create) flags |= O_CREAT;
  if (truncate) flags |= O_TRUNC;
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return platform::win_error_from_errno(errno);
  target = std::make_unique<FileTarget>(fd);
  return 0;
}

} // namespace ImageRestoreLib
