#include "common/private_folder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace virel {
namespace {

[[nodiscard]] std::error_code last_error() { return {errno, std::generic_category()}; }

} // namespace

std::optional<PrivateFolder> PrivateFolder::create(std::string_view prefix, std::error_code& error,
                                                   const std::filesystem::path& parent) {
  error.clear();
  std::filesystem::path base = parent;
  if (base.empty()) {
    base = std::filesystem::temp_directory_path(error);
    if (error) return std::nullopt;
  }
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp makes the folder with mode 0700 under a name nobody could have
  // taken before.
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = last_error();
    return std::nullopt;
  }
  return PrivateFolder(std::filesystem::path(pattern));
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

PrivateFolder::~PrivateFolder() { remove(); }

void PrivateFolder::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

std::error_code write_file_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes,
                                      mode_t mode) {
  std::string temporary = path.string() + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code error;
  const std::byte* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0 && !error) {
    ssize_t n = ::write(fd, data, left);
    if (n > 0) {
      data += n;
      left -= static_cast<size_t>(n);
    } else if (n == 0) {
      error = std::make_error_code(std::errc::io_error);
    } else if (errno != EINTR) {
      error = last_error();
    }
  }
  if (!error && ::fchmod(fd, mode) != 0) error = last_error();
  if (::close(fd) != 0 && !error) error = last_error();
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = last_error();
  if (error) ::unlink(temporary.c_str());
  return error;
}

} // namespace virel
