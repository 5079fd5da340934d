/*
 * Writes a file under a temporary name and moves it into place at the end. create() makes the
 * folders and opens the partial file, do_write() fills it, and then either finish() flushes,
 * closes and renames it or close() discards it. The stream being open marks a writer as
 * unfinished, and finish() relies on that.
 */
#include "storage/file_writer.h"

#include "common/errors.h"
#include "common/logging.h"
#include "common/win32_category.h"

namespace virel {
namespace {

[[nodiscard]] std::error_code windows_numbered(std::error_code error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return win32_error_from_errno(error.value());
  return error;
}

} // namespace

ErrorOr<FileWriter> FileWriter::create(const std::filesystem::path& path) {
  std::filesystem::path final_path = path;
  std::filesystem::path partial_path = path;
  // The suffix goes after the whole name, so "a.meta" becomes "a.meta.partial" in the same folder.
  // That keeps the later rename within one directory, where it can replace the target in a single
  // step.
  partial_path += ".partial";

  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) {
      log_error("FileWriter::create() - failed to create folders: {}", windows_numbered(error).message());
      return VR_WRITE_FAILURE;
    }
  }

  FileDescriptorStream file;
  try {
    file = open_file_stream(partial_path, std::ios_base::out | std::ios_base::trunc | std::ios_base::binary);
  } catch (const std::ios_base::failure& e) {
    log_error("exception while opening file <{}>: {} (code: {}:{})", partial_path.string(), e.what(),
              e.code().category().name(), e.code().value());
    std::error_code error;
    std::filesystem::remove(partial_path, error);
    if (error && error != std::errc::no_such_file_or_directory) {
      const std::error_code shown = windows_numbered(error);
      log_error("failed to remove incomplete file <{}>: {} (code: {}:{})", partial_path.string(), shown.message(),
                shown.category().name(), shown.value());
    }
    return VR_WRITE_FAILURE;
  } catch (const std::exception& e) {
    log_error("exception while opening file <{}>: {}", partial_path.string(), e.what());
    return VR_WRITE_FAILURE;
  }
  if (!file.is_open()) {
    log_error("FileWriter::create() - failed to open <{}>", partial_path.string());
    return VR_WRITE_FAILURE;
  }
  return FileWriter(std::move(final_path), std::move(partial_path), std::move(file));
}

std::error_code FileWriter::do_write(const uint8_t* data, uint64_t count) {
  if (count == 0) return {};
  std::error_code error;
  const uint64_t written = file_.write(data, count, error);
  if (error) {
    log_error("FileWriter::do_write() - failed to write <{}>: {}", partial_path_.string(), error.message());
    return VR_WRITE_FAILURE;
  }
  // A device may take fewer bytes without reporting an error; accepting that would let finish()
  // publish a truncated file.
  if (written < count) {
    log_error("FileWriter::do_write() - short write bytes written {}, expected {}", written, count);
    return VR_WRITE_FAILURE;
  }
  return {};
}

std::error_code FileWriter::flush() {
  std::error_code error;
  file_.flush(error);
  if (error) {
    log_error("FileWriter::do_write() - failed to flush file <{}>: {}", partial_path_.string(), error.message());
    return VR_WRITE_FAILURE;
  }
  return {};
}

std::error_code FileWriter::seek(uint64_t position) {
  std::error_code error;
  file_.seek(static_cast<int64_t>(position), 0, error);
  return error;
}

void FileWriter::remove_partial() {
  std::error_code error;
  std::filesystem::remove(partial_path_, error);
  if (error && error != std::errc::no_such_file_or_directory)
    log_warning("failed to remove incomplete file: {}", windows_numbered(error).message());
}

// status goes in as the caller's outcome and comes out as the final one. Flush and close run even
// after a failure, but the first error wins: each later one is logged and stored only while status
// is empty. retry is left untouched.
std::error_code FileWriter::finish(std::error_code& status, bool& /*retry*/) {
  // A writer already finished or closed has nothing left to flush or rename.
  if (!file_.is_open()) return {};

  std::error_code error;
  file_.flush(error);
  if (error) {
    log_error("failed to flush data: {}", error.message());
    if (!status) status = error;
  }
  try {
    file_.close();
  } catch (const std::exception& e) {
    log_error("failed to close file <{}>: {}", partial_path_.string(), e.what());
    if (!status) status = make_error_code(VR_WRITE_FAILURE);
  }
  // The rename waits until flush and close have both succeeded, since either can still reveal that
  // data didn't reach the file. An existing target is replaced only here.
  if (!status) {
    std::error_code renamed;
    std::filesystem::rename(partial_path_, final_path_, renamed);
    if (renamed) {
      status = windows_numbered(renamed);
      log_error("failed to rename completed file: {}", status.message());
    }
  }
  // Covers the caller's failure as well as a failed flush, close or rename.
  if (status) remove_partial();
  return status;
}

// Abandons the output. Errors are only logged and the result is success, because the file is being
// thrown away; the target isn't touched.
std::error_code FileWriter::close() {
  try {
    file_.close();
  } catch (const std::exception& e) {
    log_error("failed to close file <{}>: {}", partial_path_.string(), e.what());
  }
  // Removal comes after the stream is closed and is tried even if closing failed.
  remove_partial();
  return {};
}

} // namespace virel
