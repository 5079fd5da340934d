#pragma once
// The second half of a crash: a separate process ("dxq /submitcrashdumps
// <report>") zips the report, keeps the archive as Base64 text in a payload
// file beside it, removes the report and sends the payload to the backup
// service as the agent signal "RESTORE_TOOL_CRASH_DUMP_UPLOAD". Once that
// is accepted it sends the payloads that earlier runs could not deliver:
// a payload stays on disk until the service has taken it, which is how a
// crash on an offline machine still reaches the service with a later one.
//
// Files, all in the crash folder:
//   <executable>_<seconds>.dmp               the report (CrashReportFolder)
//   <executable>_<seconds>.dmp.zip           while it is being encoded
//   <executable>_<seconds>.dmp.vrdxqsignal   the payload, until delivered
//
// Only a report of this tool in the crash folder is submitted: the uploader
// zips, uploads and deletes what it is given, so a path from its command
// line is checked before anything is read.
//
// Threads: one uploader per machine (the caller holds the uploader's lock);
// the calls block for the repository's retries.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace virel {

class IBackupRepository;

// "%Y-%m-%dT%T%z" of time in UTC: "2024-12-21T14:30:05+0000".
std::string signal_time_text(std::chrono::system_clock::time_point time);
// The signal time of now, as every signal of the tool carries it.
std::string get_signal_time();

class CrashUploader {
public:
  // folder: the crash folder; executable_name: the name reports start with.
  // division_uid is asked for the signal's "divisionUid" before each upload
  // (it reads the management agent's registry when the application has none
  // yet, and may give "").
  CrashUploader(IBackupRepository& repository, std::filesystem::path folder, std::string executable_name,
                std::function<std::string()> division_uid);

  // The uploader process's work for one report: payload, report removed,
  // upload, then the older payloads of the folder in name order, stopping
  // at the first that fails. A path that is not a report of this tool in
  // the crash folder is refused with a log line and left untouched.
  void submit_crash_dumps(const std::filesystem::path& dump_path);

  // Zips the report and writes the archive's Base64 text to
  // "<report>.vrdxqsignal", then checks the file's size; false after
  // logging why (a payload of the wrong size is removed).
  bool write_signal_payload(const std::filesystem::path& dump_path);
  // text = the Base64 text of a zip archive holding the report under its
  // own name; the archive file is removed again.
  bool zip_base64_dump(const std::filesystem::path& dump_path, std::string& text);
  // Sends one payload; true when the service answered 200, 201 or 202,
  // and the payload was then removed (a failed removal is only logged). An
  // empty or unreadable payload is not sent.
  bool upload_crash_signal(const std::filesystem::path& payload_path);

  static constexpr const char* kPayloadExtension = "vrdxqsignal";
  static constexpr const char* kSignalCode = "RESTORE_TOOL_CRASH_DUMP_UPLOAD";

private:
  bool is_own_report(const std::filesystem::path& dump_path) const;

  IBackupRepository& repository_;
  std::filesystem::path folder_;
  std::string executable_name_;
  std::function<std::string()> division_uid_;
};

} // namespace virel
