/*
 * Turns one crash report into a Base64 payload file and delivers it, along with payloads left by
 * earlier runs, to the backup repository. submit_crash_dumps drives the work: is_own_report admits
 * the path, write_signal_payload stores the text that zip_base64_dump produces, and
 * upload_crash_signal sends the stored file. The files on disk are the only state carried from one
 * run to the next. The report is therefore deleted only after its payload has been written and
 * checked, and a payload only after the service has accepted it.
 */
#include "tools/crash_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/logging.h"
#include "common/unique_fd.h"
#include "common/zip_utils.h"
#include "service/backup_repository.h"
#include "tools/crash_report.h"

namespace virel {
namespace {

namespace fs = std::filesystem;

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // An empty file gives an empty string, not nullopt. zip_base64_dump and upload_crash_signal test
  // for empty text too, so both cases end as a failure there.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Replaces path's content with text, mode 0600, never through a link.
bool write_private_file(const fs::path& path, const std::string& text) {
  // O_NOFOLLOW makes open fail when the last component of path is a symbolic link. O_TRUNC drops
  // the old content, so a shorter text leaves no tail of a longer one.
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return false;
  const bool written = write_all(file.get(), text.data(), text.size()) == 0;
  // close stands first so that it runs even after a failed write; an error it reports also makes
  // the result false.
  return file.close() == 0 && written;
}

// Appends to the full name instead of replacing .dmp: tool_1734791405.dmp becomes
// tool_1734791405.dmp.vrdxqsignal. path::extension() then yields .vrdxqsignal, which the scan in
// submit_crash_dumps compares with.
fs::path payload_path_of(const fs::path& dump_path) {
  return fmt::format("{}.{}", dump_path.string(), CrashUploader::kPayloadExtension);
}

// symlink_status describes a link itself, where status would describe its target. A missing file
// or failed lookup has another type and gives false without throwing.
bool is_regular_file_not_link(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

} // namespace

std::string signal_time_text(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm broken{};
  // gmtime_r returns null when the year does not fit in tm; the result is then an empty text.
  if (gmtime_r(&seconds, &broken) == nullptr) return {};
  char buffer[128];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%T%z", &broken);
  return std::string(buffer, n);
}

std::string get_signal_time() { return signal_time_text(std::chrono::system_clock::now()); }

CrashUploader::CrashUploader(IBackupRepository& repository, fs::path folder, std::string executable_name,
                             std::function<std::string()> division_uid)
    : repository_(repository),
      folder_(std::move(folder)),
      executable_name_(std::move(executable_name)),
      division_uid_(std::move(division_uid)) {}

bool CrashUploader::is_own_report(const fs::path& dump_path) const {
  if (!is_crash_report_name(dump_path.filename().string(), executable_name_)) return false;
  if (!is_regular_file_not_link(dump_path)) return false;
  std::error_code error;
  // Only the parent is made canonical, so different spellings of the crash folder compare equal.
  // absolute gives a bare file name the current directory as its parent.
  const fs::path parent = fs::canonical(fs::absolute(dump_path, error).parent_path(), error);
  if (error) return false;
  const fs::path folder = fs::canonical(folder_, error);
  return !error && parent == folder;
}

void CrashUploader::submit_crash_dumps(const fs::path& dump_path) {
  if (!is_own_report(dump_path)) {
    log_error("refusing to submit {}: not a crash report of this tool in {}", dump_path.string(), folder_.string());
    return;
  }
  const fs::path payload = payload_path_of(dump_path);
  // Must succeed before the report is removed below: on failure the report is still there and can
  // be submitted again.
  if (!write_signal_payload(dump_path)) {
    log_error("not able to create signal file, {}", payload.string());
    return;
  }
  std::error_code error;
  // remove also returns false, without an error, when the file was already gone; that case is not
  // logged.
  if (!fs::remove(dump_path, error) && error) log_error("nonfatal failure to remvoe dump file : {}", error.message());
  // The new payload goes first. If it is not accepted, the older ones are not tried in this run
  // and stay on disk.
  if (!upload_crash_signal(payload)) {
    log_error("failed to submit {}, aborting other operations", payload.string());
    return;
  }

  const fs::path folder = dump_path.parent_path();
  log_info("checking for previous attempts of submitting signal files which failed in, {}", folder.string());
  // The paths are collected before any upload because upload_crash_signal deletes files from the
  // folder being iterated.
  std::vector<fs::path> earlier;
  for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
       !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    // Only our own payloads, and never one through a link.
    if (path.extension() == std::string(".") + kPayloadExtension && is_regular_file_not_link(path))
      earlier.push_back(path);
  }
  // While the seconds in the names have equal digit counts, name order for one executable is
  // oldest first.
  std::sort(earlier.begin(), earlier.end());
  for (const fs::path& path : earlier) {
    log_info("found previous attempt of submitting signal file which failed, uploading now. {}", path.string());
    if (!upload_crash_signal(path)) {
      log_error("failed to submit {}, aborting other operations", path.string());
      return;
    }
  }
  log_info("all crash dumps submitted, exiting");
}

bool CrashUploader::write_signal_payload(const fs::path& dump_path) {
  std::string text;
  if (!zip_base64_dump(dump_path, text)) {
    log_error("failed to create crash dump signal payload");
    return false;
  }
  const fs::path payload = payload_path_of(dump_path);
  log_info("creating signal payload file, {}", payload.string());
  (void)write_private_file(payload, text);
  std::error_code error;
  if (!fs::exists(payload, error)) {
    log_error("failed to write signal payload file");
    return false;
  }
  // Comparing sizes catches a short write, such as on a full disk, so the result of
  // write_private_file is not needed here.
  const std::uintmax_t size = fs::file_size(payload, error);
  if (error || size != text.size()) {
    log_error("failed to write signal payload file, size missmatch [ memory_size = {}, file_size = {} ]", text.size(),
              error ? 0 : size);
    // A truncated payload left behind would be picked up by the folder scan of a later run and
    // sent.
    fs::remove(payload, error);
    return false;
  }
  return true;
}

bool CrashUploader::zip_base64_dump(const fs::path& dump_path, std::string& text) {
  text.clear();
  const fs::path archive = fmt::format("{}.zip", dump_path.string());
  std::error_code error;
  const std::uintmax_t dump_size = fs::file_size(dump_path, error);
  log_info("creating crashdump zip archive {}", archive.string());
  log_info("dump file size, {}", error ? 0 : dump_size);
  if (!ZipUtils::compress(archive, dump_path)) {
    // compress logged its reason.
    log_error("failed to compress archive : {} , {}", dump_path.string(), "see the log above");
    return false;
  }
  if (const std::optional<std::string> bytes = read_whole_file(archive)) text = base64_encode(*bytes);
  // Removed before the text is checked, so the archive also goes away when it could not be read or
  // encoded.
  const bool removed = fs::remove(archive, error);
  if (text.empty()) {
    log_error("failed to base64 zip archive for dump file {}", dump_path.string());
    return false;
  }
  if (!removed) log_error("nonfatal in log file compression cleanup : {}", error.message());
  return true;
}

bool CrashUploader::upload_crash_signal(const fs::path& payload_path) {
  const std::string division = division_uid_ ? division_uid_() : std::string();
  log_info("Uploading crashdump");
  const std::optional<std::string> text = read_whole_file(payload_path);
  if (!text || text->empty()) return false;
  // The time is that of the upload, not of the crash, which may lie much earlier for an old
  // payload. The size in the message counts Base64 characters: a 300-byte archive is reported as
  // 400.
  const AgentSignal signal{get_signal_time(),
                           division,
                           fmt::format("Division UUID = {}, Image Tool Crash Dump Size {}", division, text->size()),
                           *text,
                           kSignalCode,
                           -1,
                           false};
  const RepositoryStatus status = repository_.submit_signal(signal);
  // With any other code the payload stays on disk for a later run.
  if (status.code != 200 && status.code != 201 && status.code != 202) {
    log_error("Submission of crash dump signal, failed");
    return false;
  }
  std::error_code error;
  if (!fs::remove(payload_path, error)) log_error("failed to remove {}", payload_path.string());
  return true;
}

} // namespace virel
