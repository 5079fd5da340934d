/*
 * Opens a local file and serves reads and seeks from it, turning the stream's error codes and
 * exceptions into ErrorOr results. TimestampedFileReader wraps a FileReader and adds the
 * modification time that stat reports. Construction goes through create(), so a failure to open is
 * reported before a reader exists.
 */
#include "storage/file_reader.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/errors.h"
#include "common/logging.h"
#include "common/win32_category.h"

namespace virel {
namespace {

// The file system's errors travel with Windows numbers, as the device's do.
[[nodiscard]] std::error_code windows_numbered(std::error_code error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return win32_error_from_errno(error.value());
  return error;
}

} // namespace

ErrorOr<FileReader> FileReader::create(const std::filesystem::path& path) {
  std::error_code error;
  // The size is asked for first, so a missing path or a directory fails here with the file
  // system's error, not with VR_OPEN_FAILURE.
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (error) return windows_numbered(error);
  FileDescriptorStream file;
  try {
    file = open_file_stream(path, std::ios_base::in | std::ios_base::binary);
  } catch (const std::exception&) {
    return VR_OPEN_FAILURE;
  }
  return FileReader(std::move(file), static_cast<uint64_t>(size));
}

ErrorOr<size_t> FileReader::do_read(uint8_t* buffer, uint64_t count) {
  std::error_code error;
  const int64_t got = file_.read(buffer, count, error);
  if (error) {
    log_error("FileReader::do_read() - read failed: {}", error.message());
    return error;
  }
  // A negative count without an error becomes 0 bytes; cast straight to size_t, -1 would turn into
  // a huge count.
  return static_cast<size_t>(got < 0 ? 0 : got);
}

ErrorOr<uint64_t> FileReader::do_seek(int64_t target) {
  std::error_code error;
  const int64_t reached = file_.seek(target, 0, error);
  if (error) {
    log_error("FileReader::do_seek() - seek failed: {}", error.message());
    return error;
  }
  return static_cast<uint64_t>(reached);
}

ErrorOr<TimestampedFileReader> TimestampedFileReader::create(const std::filesystem::path& path) {
  ErrorOr<FileReader> reader = FileReader::create(path);
  if (!reader.has_value()) return reader.error();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is converted before logging, which may overwrite it.
    const std::error_code error = win32_error_from_errno(errno);
    log_error("TimestampedFileReader::create() - failed to determine file '{}' timestamp: {}", path.string(),
              error.message());
    return error;
  }
  return TimestampedFileReader(std::move(reader).value(), static_cast<int64_t>(st.st_mtim.tv_sec));
}

ErrorOr<size_t> TimestampedFileReader::do_read(uint8_t* buffer, uint64_t count) {
  ErrorOr<size_t> got = reader_.do_read(buffer, count);
  // The inner do_read() is called directly, so the inner position is advanced by hand: 100 bytes
  // read at 0 leave it at 100. A failed read leaves it alone.
  if (got.has_value()) reader_.position += static_cast<int64_t>(got.value());
  return got;
}

} // namespace virel
