#pragma once
// The code that works on file descriptors directly (spawning, extraction,
// the environment trailer, crash reports): one owner per descriptor, and the
// whole-buffer write that write(2) itself does not promise.
//
// Both are async-signal-safe apart from UniqueFd's construction from a call
// that is not: a crash handler may write with write_all.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace virel {

// Owns one descriptor (-1: none) and closes it on destruction. Move-only.
class UniqueFd {
public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // close's own result, for a file whose last bytes it may still write.
  int close() noexcept { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }

private:
  int fd_;
};

// Writes all size bytes, going on after short writes and EINTR. 0, or the
// errno of the write that failed (EIO for one that wrote nothing).
inline int write_all(int fd, const void* data, std::size_t size) noexcept {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, next, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    next += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

} // namespace virel
