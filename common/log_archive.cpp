#include "common/log_archive.h"

#include <cerrno>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <system_error>

#include <boost/filesystem/operations.hpp>
#include <fmt/format.h>

#include "common/app_environment.h"
#include "common/base64.h"
#include "common/file_list.h"
#include "common/logging.h"
#include "common/private_folder.h"
#include "common/zip_utils.h"

namespace virel {
namespace {

namespace bfs = boost::filesystem;

constexpr std::string_view kAppName = "PemvoDxqApp";
constexpr int64_t kTicksPerSecond = 10'000'000;

bool is_app_log_file(const bfs::path& name) {
  const std::string text = name.string();
  return text.size() >= kAppName.size() && text.compare(0, kAppName.size(), kAppName) == 0 &&
         name.extension() == ".log";
}

bool is_not_found(const boost::system::error_code& error) {
  return error.value() == ENOENT && error.category() == boost::system::system_category();
}

// The archive's whole content; nullopt when it cannot be read.
std::optional<std::string> read_archive(const bfs::path& archive) {
  boost::system::error_code error;
  const uintmax_t size = bfs::file_size(archive, error);
  if (error) return std::nullopt;
  if (size > static_cast<uintmax_t>(std::numeric_limits<int32_t>::max())) {
    log_error("zip_logs: the log archive {} is too large to send ({} bytes)", archive.string(), size);
    return std::nullopt;
  }
  std::ifstream file(archive.string(), std::ios::binary);
  std::string bytes(static_cast<size_t>(size), '\0');
  if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
  return bytes;
}

} // namespace

std::string zip_logs() {
  std::string result;
  const bfs::path log_file(get_log_file_path().string());
  if (log_file.empty()) {
    log_error("zip_logs: no log file is open, there are no logs to pack");
    return result;
  }
  const bfs::path log_folder = log_file.parent_path();
  const bfs::path archive = log_folder / fmt::format("{}_logs.zip", kAppName);

  boost::system::error_code error;
  bfs::remove(archive, error);
  if (error && !is_not_found(error)) {
    log_error("Error removing existing log zip archive : {}", error.message());
    return result;
  }

  // A folder of our own making: nothing the user keeps beside the logs can
  // be mistaken for it and removed with it.
  std::error_code create_error;
  std::optional<PrivateFolder> staging =
      PrivateFolder::create("zip_logs-", create_error, std::filesystem::path(log_folder.string()));
  if (!staging) {
    log_error("Unable to create zip archive root : {}", create_error.message());
    return result;
  }
  const bfs::path staging_path(staging->path().string());

  // The archive should hold every line logged so far.
  try {
    flush_log();
  } catch (const std::exception& e) {
    log_warning("zip_logs: flushing the log failed: {}", e.what());
  }

  bfs::directory_iterator entry(log_folder, bfs::directory_options::skip_permission_denied, error);
  if (error) {
    log_error("directory_iterator Failed to open the location : {}", error.message());
    return result;
  }
  for (const bfs::directory_iterator end; entry != end; ++entry) {
    const bfs::path name = entry->path().filename();
    if (!is_app_log_file(name)) continue;
    bfs::copy_file(entry->path(), staging_path / name, bfs::copy_options::none, error);
    if (error) log_error("copy_file Failed to copy the source logs : {}", error.message());
  }

  if (!ZipUtils::compress(std::filesystem::path(archive.string()), staging->path())) return result;

  if (std::optional<std::string> bytes = read_archive(archive)) result = base64_encode(*bytes);

  boost::system::error_code archive_error;
  boost::system::error_code staging_error;
  bfs::remove(archive, archive_error);
  bfs::remove_all(staging_path, staging_error);
  if (archive_error || staging_error) {
    log_error("Nonfatal in log file compression cleanup : {} , {}", staging_error.message(), archive_error.message());
  }
  return result;
}

void remove_old_files(const bfs::path& directory, const std::vector<std::string>& names, const std::string& pattern,
                      int64_t cutoff) {
  const int64_t cutoff_seconds = cutoff / kTicksPerSecond;

  std::set<std::string> produced;
  for (const std::string& name : names) {
    const bfs::path as_path(name);
    if (name.empty() || as_path.has_parent_path() || name == "." || name == "..") {
      log_error("remove_old_files: refusing {}, not a plain file name", name);
      continue;
    }
    produced.insert(name);
  }
  if (produced.empty()) return;

  std::vector<bfs::path> files;
  list_files(directory, files, pattern);
  for (const bfs::path& file : files) {
    if (produced.count(file.filename().string()) == 0) continue;
    const int64_t written = static_cast<int64_t>(bfs::last_write_time(file));
    if (written >= cutoff_seconds) continue;
    log_debug("removing {}", file.string());
    boost::system::error_code error;
    bfs::remove(file, error);
    if (error && !is_not_found(error)) log_error("failed to remove {}, error {}.", file.string(), error.message());
  }
}

} // namespace virel
