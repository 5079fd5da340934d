// ZipUtils::extract and ZipUtils::extract_with_progress: unpacking below a
// destination folder that no entry may leave.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <zip.h>

#include "common/logging.h"
#include "common/unique_fd.h"
#include "common/zip_utils.h"
#include "platform/machine.h"

namespace virel {
namespace {

namespace fs = std::filesystem;

constexpr size_t kExtractBuffer = 15 * 1024 * 1024;
constexpr uint64_t kMinProgressBuffer = 2 * 64 * 1024;

bool is_folder_entry(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// The destination of one extraction, held open: entries are placed by
// walking down from it one folder at a time, never through a link, so what
// an entry names cannot lie outside it, whatever the folders below hold.
class Destination {
public:
  bool open(const fs::path& destination) {
    folder_ = destination;
    fd_ = UniqueFd(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) {
      log_error("Failed to convert destination path {} to canonical: {}", destination.string(), std::strerror(errno));
      return false;
    }
    return true;
  }

  // What an entry becomes: its parent folder (made where missing) and, for
  // a file entry, the file created or truncated there. False after logging
  // why: the path leaves the destination, or a folder or the file cannot
  // be made. `file` stays closed for a folder entry.
  bool place(const std::string& name, UniqueFd& file) {
    file.reset();
    std::vector<std::string> parts;
    if (!resolve(name, parts)) {
      log_error("Incorrect path found for parent path in zip file : {}", (folder_ / name).string());
      return false;
    }
    const bool folder_entry = is_folder_entry(name) || parts.empty();
    const size_t folders = folder_entry ? parts.size() : parts.size() - 1;
    UniqueFd at(::dup(fd_.get()));
    fs::path walked = folder_;
    for (size_t i = 0; i < folders && at; ++i) {
      walked /= parts[i];
      int next = ::openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT) {
        if (::mkdirat(at.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
          log_error("Failed to create {} directory", walked.string());
          return false;
        }
        next = ::openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0) {
        struct stat status;
        if (::fstatat(at.get(), parts[i].c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
          log_error("Incorrect path found for parent path in zip file : {}", walked.string());
        } else {
          log_error("Failed to create {} directory", walked.string());
        }
        return false;
      }
      at = UniqueFd(next);
    }
    if (!at) {
      log_error("Failed to create {} directory", walked.string());
      return false;
    }
    if (folder_entry) return true;
    // O_NOFOLLOW: a link planted at the file's name is not written through.
    file =
        UniqueFd(::openat(at.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) {
      log_error("Failed to create file `{}` ...", name);
      return false;
    }
    return true;
  }

  // Removes a file place() made (after a cancel), through the same walk.
  bool remove(const std::string& name) {
    std::vector<std::string> parts;
    if (!resolve(name, parts) || parts.empty()) return false;
    UniqueFd at(::dup(fd_.get()));
    for (size_t i = 0; i + 1 < parts.size() && at; ++i) {
      at = UniqueFd(::openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return at && ::unlinkat(at.get(), parts.back().c_str(), 0) == 0;
  }

private:
  // The entry's path relative to the destination, lexically: "/" and "\"
  // both separate, "." goes, ".." takes back one folder and may not climb
  // above the destination; an absolute name is refused.
  static bool resolve(const std::string& name, std::vector<std::string>& parts) {
    parts.clear();
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    size_t start = 0;
    while (start <= name.size()) {
      size_t end = name.find_first_of("/\\", start);
      if (end == std::string::npos) end = name.size();
      const std::string part = name.substr(start, end - start);
      if (part == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      start = end + 1;
    }
    return true;
  }

  fs::path folder_;
  UniqueFd fd_;
};

// Steps 1 and 2 of both extractions: the destination made, both present.
bool prepare(const fs::path& archive_path, const fs::path& destination) {
  std::error_code error;
  fs::create_directories(destination, error);
  const bool destination_exists = fs::is_directory(destination, error);
  if (!destination_exists || !fs::exists(archive_path, error)) {
    if (destination_exists) {
      log_error("Zip file {} does not exists.", archive_path.string());
    } else {
      log_error("Destination directory {} does not exists.", destination.string());
    }
    return false;
  }
  return true;
}

zip_t* open_archive(const fs::path& archive_path, int flags) {
  int error = 0;
  zip_t* archive = zip_open(archive_path.c_str(), flags, &error);
  if (archive == nullptr) log_error("Can't open zip archive `{}`, error <{}>", archive_path.string(), error);
  return archive;
}

void close_archive(zip_t* archive, const fs::path& archive_path) {
  // Opened read-only, the archive has nothing to write; a failure changes
  // no result.
  if (zip_close(archive) != 0) {
    log_error("Can't close zip archive `{}`", archive_path.string());
    zip_discard(archive);
  }
}

void log_lack_of_space() { log_error("Destination does not have enough free space to accommodate the file"); }

// The archive unpacks to no more than the destination's free space (free
// to the caller), by the sizes its entries declare; false after logging the
// lack of space. A destination whose free space cannot be read is not
// refused for it. The writes are held to those sizes (an entry that
// unpacks to more than it declares fails), so that what was measured here
// bounds what the extraction writes.
bool fits(zip_t* archive, const fs::path& destination) {
  uint64_t needed = 0;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t stat;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) continue;
    if (stat.valid & ZIP_STAT_SIZE) needed = stat.size > UINT64_MAX - needed ? UINT64_MAX : needed + stat.size;
  }
  platform::DiskFreeSpace space;
  if (platform::current_machine()->get_disk_free_space(destination.string(), space) != 0) {
    log_warning("failed to get free disk space for path '{}'", destination.string());
    return true;
  }
  log_info("free disk space - available:{}, needed:{} bytes", space.free_to_caller, needed);
  if (needed > space.free_to_caller) {
    log_lack_of_space();
    return false;
  }
  return true;
}

// The bytes an entry declares it unpacks to; none when libzip does not know.
std::optional<uint64_t> declared_size(const zip_stat_t& stat) {
  if (!(stat.valid & ZIP_STAT_SIZE)) return std::nullopt;
  return stat.size;
}

void log_oversized(const std::string& name, uint64_t declared) {
  log_error("Failed to uncompress file {} ...: it unpacks to more than the {} bytes it declares", name, declared);
}

bool extract_archive(const fs::path& archive_path, const fs::path& destination) {
  zip_t* archive = open_archive(archive_path, ZIP_RDONLY | ZIP_CHECKCONS);
  if (archive == nullptr) return false;
  Destination target;
  bool ok = target.open(destination) && fits(archive, destination);
  std::vector<char> buffer;
  if (ok) buffer.resize(kExtractBuffer);
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t index = 0; ok && index < count; ++index) {
    zip_stat_t stat;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME)) {
      log_error("Failed to get info of {} file", index);
      ok = false;
      break;
    }
    const std::string name = stat.name;
    UniqueFd file;
    if (!target.place(name, file)) {
      ok = false;
      break;
    }
    if (!file) continue; // a folder entry
    zip_file_t* entry = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (entry == nullptr) {
      log_error("Failed to open file `{}` from zip archive, error: {}", name, zip_strerror(archive));
      ok = false;
      break;
    }
    const std::optional<uint64_t> declared = declared_size(stat);
    uint64_t unpacked = 0;
    zip_int64_t got = 0;
    bool written = true;
    bool oversized = false;
    int write_errno = 0;
    while ((got = zip_fread(entry, buffer.data(), buffer.size())) > 0) {
      unpacked += static_cast<uint64_t>(got);
      if (declared && unpacked > *declared) {
        oversized = true;
        break;
      }
      if ((write_errno = write_all(file.get(), buffer.data(), static_cast<size_t>(got))) != 0) {
        written = false;
        break;
      }
    }
    if (file.close() != 0 && written) {
      written = false;
      write_errno = errno;
    }
    if (oversized) {
      log_oversized(name, *declared);
      ok = false;
    } else if (got < 0) {
      log_error("Failed to uncompress file {} ...", name);
      ok = false;
    } else if (!written) {
      // A full disk must not pass for a complete file.
      log_error("Failed to write file `{}` ...: {}", name, std::strerror(write_errno));
      if (write_errno == ENOSPC) log_lack_of_space();
      ok = false;
    }
    zip_fclose(entry);
  }
  close_archive(archive, archive_path);
  return ok;
}

// The two threads of an extraction with progress and what they share.
class ProgressExtraction {
public:
  ProgressExtraction(std::shared_ptr<ZipDecompressCtx> ctx, uint64_t half)
      : ctx_(std::move(ctx)), read_(half), write_(half) {}

  bool run(zip_t* archive, Destination& target) {
    std::thread writer([this] { write_worker(); });
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    ctx_->total_entries.store(count);
    for (zip_int64_t j = 0; j < count; ++j) {
      ctx_->total_percent.store(static_cast<double>(j + 1) / static_cast<double>(count) * 100.0);
      ctx_->current_entry.store(j);
      if (failed() || cancelled() || writer_gone()) break;
      if (!extract_entry(archive, target, j)) break;
    }
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    writer.join();
    ctx_->current_name.store(nullptr);
    return !failed();
  }

private:
  bool cancelled() const { return ctx_->cancel_flag != nullptr && ctx_->cancel_flag->load(); }
  bool failed() const {
    std::lock_guard lock(mutex_);
    return failed_;
  }
  bool writer_gone() const {
    std::lock_guard lock(mutex_);
    return writer_done_;
  }
  void fail() {
    {
      std::lock_guard lock(mutex_);
      failed_ = true;
    }
    changed_.notify_all();
  }
  // Waits for `ready` under the lock. The caller's cancel flag changes
  // without a notification: the wait looks at it again every second.
  template <typename Ready>
  void wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready()) changed_.wait_for(lock, std::chrono::seconds(1));
  }

  // False when the loop must end (a failure; a cancel ends it at the next
  // entry's look at the flag).
  bool extract_entry(zip_t* archive, Destination& target, zip_int64_t index) {
    zip_stat_t stat;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME)) {
      log_error("Failed to get info of {} file", index);
      fail();
      return false;
    }
    ctx_->current_name.store(stat.name);
    const std::string name = stat.name;
    const uint64_t size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
    const std::optional<uint64_t> declared = declared_size(stat);
    UniqueFd file;
    if (!target.place(name, file)) {
      fail();
      return false;
    }
    if (!file) return true;
    zip_file_t* entry = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (entry == nullptr) {
      log_error("Failed to open file `{}` from zip archive, error: {}", name, zip_strerror(archive));
      fail();
      return false;
    }
    {
      std::lock_guard lock(mutex_);
      out_ = file.get();
      written_ = 0;
    }
    uint64_t bytes_read = 0;
    bool entry_failed = false;
    zip_int64_t got = zip_fread(entry, read_.data(), read_.size());
    while (got > 0) {
      bytes_read += static_cast<uint64_t>(got);
      if (declared && bytes_read > *declared) {
        log_oversized(name, *declared);
        fail();
        entry_failed = true;
        break;
      }
      std::unique_lock lock(mutex_);
      wait(lock, [&] { return pending_ == 0 || failed_ || cancelled() || writer_done_; });
      if (failed_) {
        entry_failed = true;
        break;
      }
      if (cancelled() || writer_done_) break;
      ctx_->entry_percent.store(size == 0 ? 100.0
                                          : static_cast<double>(bytes_read) / static_cast<double>(size) * 100.0);
      read_.swap(write_);
      pending_ = static_cast<uint64_t>(got);
      lock.unlock();
      changed_.notify_all();
      got = zip_fread(entry, read_.data(), read_.size());
    }
    if (got < 0 && !entry_failed) {
      log_error("Failed to uncompress file {} ...", name);
      fail();
      entry_failed = true;
    }
    zip_fclose(entry);
    if (size == 0 && !entry_failed) ctx_->entry_percent.store(100.0);

    // The writer drains what it holds, unless a failure or cancel stops it;
    // a write under way ends first, so that the file is not closed under it.
    uint64_t written = 0;
    bool writer_gone = false;
    {
      std::unique_lock lock(mutex_);
      wait(lock, [&] { return !writing_ && (pending_ == 0 || failed_ || cancelled() || writer_done_); });
      // Should the writer still hold a chunk (after a cancel), it drops it.
      pending_ = 0;
      out_ = -1;
      written = written_;
      writer_gone = writer_done_;
    }
    if (file.close() != 0 && !entry_failed) {
      log_error("Failed to write file `{}` ...: {}", name, std::strerror(errno));
      fail();
      entry_failed = true;
    }
    // Judged by what reached the file: a cancel after the last read can
    // still leave a chunk unwritten.
    if ((cancelled() || writer_gone) && written != size) {
      if (!target.remove(name) && errno != ENOENT) log_error("Error removing existing file: {}", std::strerror(errno));
    }
    return !entry_failed;
  }

  void write_worker() {
    std::unique_lock lock(mutex_);
    write_chunks(lock);
    // A reader that still waits (the caller cleared its cancel flag after
    // the writer saw it) must not wait for a writer that is gone.
    writer_done_ = true;
    changed_.notify_all();
  }

  void write_chunks(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      wait(lock, [&] { return stop_ || failed_ || cancelled() || pending_ > 0; });
      if (stop_ || failed_ || cancelled()) return;
      const uint64_t count = pending_;
      const int out = out_;
      // The reader leaves the write buffer and the file alone while a chunk
      // is pending and being written.
      writing_ = true;
      lock.unlock();
      const int write_errno = write_all(out, write_.data(), static_cast<size_t>(count));
      lock.lock();
      writing_ = false;
      if (write_errno != 0) {
        log_error("Failed to write file: {}", std::strerror(write_errno));
        if (write_errno == ENOSPC) log_lack_of_space();
        failed_ = true;
        changed_.notify_all();
        return;
      }
      written_ += count;
      if (ctx_->on_progress) {
        try {
          ctx_->on_progress(ctx_);
        } catch (...) {
          // An observer's failure is not the extraction's.
        }
      }
      pending_ = 0;
      changed_.notify_all();
    }
  }

  std::shared_ptr<ZipDecompressCtx> ctx_;
  std::vector<char> read_, write_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  uint64_t pending_ = 0;
  uint64_t written_ = 0;
  int out_ = -1;
  bool writing_ = false;
  bool writer_done_ = false;
  bool stop_ = false;
  bool failed_ = false;
};

} // namespace

bool ZipUtils::extract(const fs::path& archive_path, const fs::path& destination) {
  try {
    if (!prepare(archive_path, destination)) return false;
    return extract_archive(archive_path, destination);
  } catch (const std::exception&) {
    log_error("Failed to uncompress zip file: {}.", archive_path.string());
    return false;
  }
}

bool ZipUtils::extract_with_progress(const fs::path& archive_path, const fs::path& destination,
                                     std::shared_ptr<ZipDecompressCtx> ctx) {
  try {
    if (!ctx) return false;
    if (!prepare(archive_path, destination)) return false;
    // Checked as the plain extraction checks: an archive whose directory
    // and entries disagree (about sizes, say) is not opened.
    zip_t* archive = open_archive(archive_path, ZIP_RDONLY | ZIP_CHECKCONS);
    if (archive == nullptr) return false;
    Destination target;
    bool ok = target.open(destination) && fits(archive, destination);
    if (ok) {
      // Below two chunks of 64 KiB each buffer would hold too little to
      // read anything into.
      const uint64_t budget = std::max(ctx->buffer_size, kMinProgressBuffer);
      ProgressExtraction extraction(ctx, budget / 2);
      ok = extraction.run(archive, target);
    }
    close_archive(archive, archive_path);
    return ok;
  } catch (const std::exception&) {
    log_error("Failed to uncompress zip file: {}.", archive_path.string());
    return false;
  }
}

} // namespace virel
