#include "platform/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/win_error.h"

namespace platform {
namespace {

int32_t from(const std::error_code& error) {
  if (error == std::errc::no_such_file_or_directory) return kErrorPathNotFound;
  return win_error_from_errno(error.value());
}

} // namespace

int32_t host_file_status(const std::filesystem::path& path, FileKind& kind) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) {
    kind = FileKind::missing;
    return std::filesystem::is_directory(path.parent_path(), error) || path.parent_path().empty() ? kErrorSuccess
                                                                                                  : kErrorPathNotFound;
  }
  if (error) return from(error);
  kind = std::filesystem::is_directory(status) ? FileKind::folder : FileKind::file;
  return kErrorSuccess;
}

int32_t read_host_file(const std::filesystem::path& path, std::string& bytes) {
  FileKind kind = FileKind::missing;
  if (int32_t error = host_file_status(path, kind)) return error;
  if (kind == FileKind::missing) return kErrorFileNotFound;
  if (kind == FileKind::folder) return kErrorAccessDenied;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return win_error_from_errno(errno);
  std::string read;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int32_t error = win_error_from_errno(errno);
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    read.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  bytes = std::move(read);
  return kErrorSuccess;
}

int32_t write_host_file(const std::filesystem::path& path, std::string_view bytes) {
  FileKind kind = FileKind::missing;
  if (int32_t error = host_file_status(path, kind)) return error;
  if (kind == FileKind::folder) return kErrorAccessDenied;
  std::string temporary = path.string() + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return win_error_from_errno(errno);
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    written += static_cast<size_t>(n);
  }
  const bool complete = written == bytes.size() && ::fchmod(fd, 0644) == 0;
  ::close(fd);
  if (!complete || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return kErrorWriteFault;
  }
  return kErrorSuccess;
}

int32_t create_host_folders(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error)
    return error == std::errc::file_exists || error == std::errc::not_a_directory ? kErrorAccessDenied : from(error);
  return kErrorSuccess;
}

int32_t remove_host_file(const std::filesystem::path& path) {
  FileKind kind = FileKind::missing;
  if (int32_t error = host_file_status(path, kind)) return error;
  if (kind == FileKind::missing) return kErrorFileNotFound;
  if (kind == FileKind::folder) return kErrorAccessDenied;
  std::error_code error;
  std::filesystem::remove(path, error);
  return error ? from(error) : kErrorSuccess;
}

} // namespace platform
