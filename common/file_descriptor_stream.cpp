/*
 * A byte device over a POSIX descriptor that reports failures as Windows error numbers. Copies
 * point to one shared State, so closing through one copy closes it for those that share it. The
 * calls that take an error code do the work: they retry interrupted reads and writes, translate
 * errno and log. The throwing and Boost.Iostreams forms call them and turn a set code into an
 * exception, or into false for flush. A stream with nothing open passes descriptor -1 down, and
 * the system's refusal is reported like other failures.
 */
#include "common/file_descriptor_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/logging.h"
#include "common/win32_category.h"
#include "platform/win_error.h"

namespace virel {

// fd is -1 when nothing is open. The destructor runs when the last copy goes and ignores a failing
// close, since it must not throw; call close() to learn of one.
struct FileDescriptorStream::State {
  int fd = -1;
  bool owns = false;
  bool is_pipe = false;

  ~State() {
    if (fd >= 0 && owns) ::close(fd);
  }
};

namespace {

// Sockets count as pipes because writing to one whose peer has gone raises SIGPIPE too.
bool descriptor_is_pipe(int fd) {
  struct stat st {};
  return fd >= 0 && ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// app alone counts as writing, and without in it keeps the existing content: out|app gives
// O_APPEND, out|trunc gives O_TRUNC. binary has no effect. O_CLOEXEC keeps the descriptor out of
// programs started by exec.
int open_flags(std::ios_base::openmode mode) {
  const bool in = (mode & std::ios_base::in) != 0;
  const bool out = (mode & std::ios_base::out) != 0 || (mode & std::ios_base::app) != 0;
  const bool app = (mode & std::ios_base::app) != 0;
  const bool trunc = (mode & std::ios_base::trunc) != 0;
  int flags = O_CLOEXEC;
  if (in && out) {
    flags |= O_RDWR;
    if (trunc) flags |= O_CREAT | O_TRUNC;
    if (app) flags |= O_CREAT | O_APPEND;
  } else if (out) {
    flags |= O_WRONLY | O_CREAT;
    flags |= app ? O_APPEND : O_TRUNC;
  } else {
    flags |= O_RDONLY;
  }
  return flags;
}

// A write to a pipe whose reader has gone must fail with EPIPE rather than
// kill the process: SIGPIPE is blocked for this thread around the write and
// a signal the write raised is taken off the thread's pending set.
ssize_t write_no_sigpipe(int fd, const void* data, size_t count) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE that was already pending is not ours and must stay pending, so it is noted before
  // the write.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t written = ::write(fd, data, count);
  const int saved = errno;
  if (written < 0 && saved == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    // The zero timeout makes this a poll that cannot hang. It must come before the old mask is
    // restored, or the signal would be delivered then. errno was saved because these calls may
    // change it.
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return written;
}

[[noreturn]] void throw_failure(const char* what, std::error_code code) { throw std::ios_base::failure(what, code); }

} // namespace

FileDescriptorStream::FileDescriptorStream() : state_(std::make_shared<State>()) {}

FileDescriptorStream::FileDescriptorStream(int fd, bool owns) : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->owns = owns;
  state_->is_pipe = descriptor_is_pipe(fd);
}

void FileDescriptorStream::open(const std::filesystem::path& path, std::ios_base::openmode mode) {
  if (is_open()) close();
  int fd;
  do {
    fd = ::open(path.c_str(), open_flags(mode), 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_failure("failed opening file", win32_error_from_errno(errno));
  struct stat st {};
  // Opening a folder read-only succeeds on Linux, so the check has to follow the open.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    // Windows refuses to open a folder as a file; so do we.
    ::close(fd);
    throw_failure("failed opening file", make_win32_error(platform::kErrorAccessDenied));
  }
  // A fresh State, not the old one refilled: copies made before this call keep their closed state
  // and do not begin to share the new file.
  auto state = std::make_shared<State>();
  state->fd = fd;
  state->owns = true;
  state->is_pipe = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
  state_ = std::move(state);
}

bool FileDescriptorStream::is_open() const noexcept { return handle() >= 0; }

// A moved-from stream holds no state and behaves as one with nothing open.
int FileDescriptorStream::handle() const noexcept { return state_ ? state_->fd : -1; }

void FileDescriptorStream::close() {
  const int fd = handle();
  if (fd < 0) return;
  // Cleared before the system call, so that neither a throw below nor the destructor closes the
  // number again after another open may have reused it. A descriptor we do not own is only
  // forgotten and stays open.
  state_->fd = -1;
  if (!state_->owns) return;
  // Linux releases the descriptor even when close reports an error; never
  // retry it.
  if (::close(fd) != 0 && errno != EINTR) throw_failure("failed closing file", win32_error_from_errno(errno));
}

int64_t FileDescriptorStream::read(void* buffer, uint64_t count, std::error_code& error) {
  error = {};
  const size_t n = count > UINT32_MAX ? UINT32_MAX : static_cast<size_t>(count);
  ssize_t got;
  do {
    got = ::read(handle(), buffer, n);
  } while (got < 0 && errno == EINTR);
  if (got > 0) return got;
  // Zero bytes mean the end only if some were asked for; a request for none returns 0 without an
  // error.
  if (got == 0) return n == 0 ? 0 : -1;
  const int32_t win = platform::win_error_from_errno(errno);
  if (win == platform::kErrorBrokenPipe) {
    log_debug("ERROR_BROKEN_PIPE in FileDescriptorStream::read() - reporting EOF");
    return -1;
  }
  log_error_code(win, "failed to FileDescriptorStream::read");
  error = make_win32_error(win);
  return 0;
}

uint64_t FileDescriptorStream::write(const void* buffer, uint64_t count, std::error_code& error) {
  error = {};
  const auto* data = static_cast<const uint8_t*>(buffer);
  uint64_t done = 0;
  // The system may take only part of a piece: of 10 bytes, 4 may go first and the loop then offers
  // the other 6. After a failure the return value is 0 even if earlier pieces were written.
  while (done < count) {
    const uint64_t left = count - done;
    const size_t piece = left > SSIZE_MAX ? SSIZE_MAX : static_cast<size_t>(left);
    const int fd = handle();
    const ssize_t written =
        state_ && state_->is_pipe ? write_no_sigpipe(fd, data + done, piece) : ::write(fd, data + done, piece);
    if (written < 0) {
      if (errno == EINTR) continue;
      const int32_t win = platform::win_error_from_errno(errno);
      log_error_code(win, "failed to FileDescriptorStream::write");
      error = make_win32_error(win);
      return 0;
    }
    if (written == 0) {
      // A device that takes nothing and reports nothing is full.
      log_error_code(platform::kErrorDiskFull, "failed to FileDescriptorStream::write");
      error = make_win32_error(platform::kErrorDiskFull);
      return 0;
    }
    done += static_cast<uint64_t>(written);
  }
  return count;
}

int64_t FileDescriptorStream::seek(int64_t offset, int direction, std::error_code& error) {
  error = {};
  // Offset -10 with direction 2 on a 100-byte file reaches 90. Position 0 is also a valid result,
  // so callers must test error, not the return value.
  const int whence = direction == 0 ? SEEK_SET : direction == 1 ? SEEK_CUR : SEEK_END;
  const off_t reached = ::lseek(handle(), static_cast<off_t>(offset), whence);
  if (reached < 0) {
    const int32_t win = platform::win_error_from_errno(errno);
    log_error_code(win, "failed to FileDescriptorStream::seek");
    error = make_win32_error(win);
    return 0;
  }
  return static_cast<int64_t>(reached);
}

void FileDescriptorStream::flush(std::error_code& error) {
  // This is what a stream with nothing open reports. Unlike read, write and seek, flush does not
  // clear error first, so pass in an empty code.
  int err = EBADF;
  if (handle() >= 0) {
    if (::fsync(handle()) == 0) return;
    err = errno;
    // Descriptors without storage behind them (pipes, terminals) have
    // nothing to synchronise.
    if (err == EINVAL || err == EROFS || err == ENOTSUP) return;
  }
  const int32_t win = platform::win_error_from_errno(err);
  log_error_code(win, "failed to FlushFileBuffers");
  error = make_win32_error(win);
}

int64_t FileDescriptorStream::seek(int64_t offset, int direction) {
  std::error_code error;
  const int64_t reached = seek(offset, direction, error);
  if (error) throw std::system_error(error, "FileDescriptorStream::seek");
  return reached;
}

std::streamsize FileDescriptorStream::write(const char* buffer, std::streamsize count) {
  std::error_code error;
  write(buffer, static_cast<uint64_t>(count), error);
  if (error) throw std::system_error(error, "FileDescriptorStream::write");
  return count;
}

std::streamsize FileDescriptorStream::read(char* buffer, std::streamsize count) {
  std::error_code error;
  // The -1 for the end passes through unchanged, as Boost.Iostreams expects.
  const int64_t got = read(static_cast<void*>(buffer), static_cast<uint64_t>(count), error);
  if (error) throw std::system_error(error, "FileDescriptorStream::read");
  return static_cast<std::streamsize>(got);
}

std::streampos FileDescriptorStream::seek(boost::iostreams::stream_offset offset, std::ios_base::seekdir way) {
  const int direction = way == std::ios_base::beg ? 0 : way == std::ios_base::cur ? 1 : 2;
  // The int direction selects the throwing overload above, not this one again.
  return std::streampos(static_cast<std::streamoff>(seek(static_cast<int64_t>(offset), direction)));
}

bool FileDescriptorStream::flush() {
  std::error_code error;
  flush(error);
  return !error;
}

// If open throws, the caller gets no stream.
FileDescriptorStream open_file_stream(const std::filesystem::path& path, std::ios_base::openmode mode) {
  FileDescriptorStream stream;
  stream.open(path, mode);
  return stream;
}

} // namespace virel
