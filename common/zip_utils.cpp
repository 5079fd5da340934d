/*
 * Packs a file or folder tree into a new zip archive with libzip. Entries are first registered
 * with the open archive, which only records what to store; closing it reads the sources and writes
 * the output, so the sources must stay in place until then, and progress is reported during that
 * call. A failure on the way discards the archive handle, while an archive left without entries is
 * written by hand after the close.
 */
#include "common/zip_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include <zip.h>

#include "common/logging.h"

namespace virel {
namespace {

namespace fs = std::filesystem;

// Gives text for a bare code from zip_open, when there is no archive handle to ask. The message
// belongs to the error object, so it is copied before zip_error_fini releases it.
std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

void report_progress(zip_t*, double fraction, void* state) {
  const auto* progress = static_cast<const ZipUtils::Progress*>(state);
  try {
    (*progress)(fraction);
  } catch (...) {
    // A failing observer must not unwind through libzip's C frames.
  }
}

// libzip writes no file for an archive without entries, yet an empty folder
// still deserves an archive: the end-of-central-directory record alone.
bool write_empty_archive(const fs::path& archive_path) {
  static constexpr unsigned char kEmptyZip[22] = {0x50, 0x4b, 0x05, 0x06};
  // O_EXCL refuses a file that appeared after zip_open made its own check, and the unlink below is
  // reached only for a file created here.
  const int fd = ::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    log_error("Failed to open create zip file {}, error {}", archive_path.string(), std::strerror(errno));
    return false;
  }
  const bool written = ::write(fd, kEmptyZip, sizeof kEmptyZip) == static_cast<ssize_t>(sizeof kEmptyZip);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    log_error("Failed to write zip file {}", archive_path.string());
    ::unlink(archive_path.c_str());
    return false;
  }
  return true;
}

// Adds one file (the source's data is read when the archive is closed).
bool add_file(zip_t* archive, const fs::path& file, const std::string& entry_name) {
  zip_source_t* source = zip_source_file(archive, file.c_str(), 0, -1);
  if (source == nullptr) {
    log_error("Failed to add {} to zip archive: {}", file.string(), zip_strerror(archive));
    return false;
  }
  // On success the archive takes over the source; on failure it still belongs to this function,
  // hence the free below.
  if (zip_file_add(archive, entry_name.c_str(), source, ZIP_FL_ENC_GUESS) < 0) {
    log_error("Failed to add {} to zip archive: {}", file.string(), zip_strerror(archive));
    zip_source_free(source);
    return false;
  }
  return true;
}

bool add_tree(zip_t* archive, const fs::path& folder) {
  try {
    // Links to folders are not followed, so a tree cannot loop.
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
      // With folder /data/logs, the path /data/logs/sub/b.log gives sub/b.log.
      const std::string entry_name = it->path().lexically_relative(folder).generic_string();
      // Both type tests follow links: a link to a folder becomes an empty folder entry, and a link
      // to a regular file is stored with its target's content.
      if (it->is_directory()) {
        if (zip_dir_add(archive, entry_name.c_str(), ZIP_FL_ENC_GUESS) < 0) {
          log_error("Failed to add folder {} to zip archive: {}", it->path().string(), zip_strerror(archive));
          return false;
        }
      } else if (it->is_regular_file()) {
        if (!add_file(archive, it->path(), entry_name)) return false;
      } else {
        log_warning("ZipUtils::compress: leaving out {}, neither a file nor a folder", it->path().string());
      }
    }
  } catch (const std::exception& e) {
    log_error("Failed to read {} for zip archive: {}", folder.string(), e.what());
    return false;
  }
  return true;
}

} // namespace

bool ZipUtils::compress(const fs::path& archive_path, const fs::path& source_path, const Progress& progress) {
  std::error_code status_error;
  // This overload reports through status_error instead of throwing; a status that cannot be
  // determined counts as not existing below.
  const fs::file_status source_status = fs::status(source_path, status_error);
  if (!fs::exists(source_status)) {
    log_error("Unable to compress {} - does not exists.", source_path.string());
    return false;
  }

  int open_error = 0;
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_EXCL, &open_error);
  if (archive == nullptr) {
    log_error("Failed to open create zip file {}, error {}", archive_path.string(), zip_error_text(open_error));
    return false;
  }
  // libzip keeps only the pointer to progress, which stays valid because the archive is closed or
  // discarded before this function returns.
  if (progress)
    zip_register_progress_callback_with_state(archive, 0.01, &report_progress, nullptr,
                                              const_cast<Progress*>(&progress));

  const bool added = fs::is_directory(source_status) ? add_tree(archive, source_path)
                                                     : add_file(archive, source_path, source_path.filename().string());
  if (!added) {
    zip_discard(archive);
    return false;
  }
  // Counted before closing, because a successful zip_close frees the handle.
  const bool empty = zip_get_num_entries(archive, 0) == 0;
  // A failed close leaves the handle valid, so its error text can still be read and it must then
  // be discarded.
  if (zip_close(archive) != 0) {
    log_error("Failed to write zip file {}, error {}", archive_path.string(), zip_strerror(archive));
    zip_discard(archive);
    return false;
  }
  if (empty) {
    if (!write_empty_archive(archive_path)) return false;
    if (progress) progress(1.0);
  }
  return true;
}

} // namespace virel
