#pragma once
// The one process-wide logger. Every statement of the program goes through
// log_trace .. log_critical (or log_error_code) with a {fmt} format string:
//
//   virel::log_error("AesCtrReader::create() - bad key length ({})", key.size());
//
// A statement below the minimum severity stops at the core's filter and
// formats nothing. A statement never throws: when formatting or writing fails
// it prints "FIX ME! Failed to log <level> message! <format>" to stdout.
// Any thread may log at any time; set-up and stop belong to the main thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace virel {

enum class SeverityLevel : int { trace = 0, debug = 1, info = 2, warning = 3, error = 4, critical = 5 };

// "trace" .. "critical", and the letter a log line shows (T D I W E F).
const char* severity_name(SeverityLevel level) noexcept;
char severity_letter(SeverityLevel level) noexcept;

class Logger;
Logger& get_logger();

struct LogOptions {
  uint32_t rotation_size = 0;  // bytes; 0 means 10,000,000
  uint32_t max_files = 0;      // most files the collector keeps
  uint32_t max_total_size = 0; // most bytes of all collected files
  int time_format = 0;         // 0: time of day, 1: date and time
  int file_naming = 0;         // 0, 1 or 2 (see logging.cpp)
  bool banners = false;        // start and rotation banners
};

// Installs the rotating file sink. Does nothing when directory or
// base_pattern is empty, or (after logging an error) when file_naming is
// unknown; a call on a running set-up stops it first and waits a second.
// Until a sink is installed (and after stop_logging) records reach no file:
// the logging library prints them to standard error.
void init_logging(Logger& logger, const std::string& directory, const std::string& base_pattern,
                  const std::string& version, SeverityLevel min_severity, bool auto_flush, const LogOptions& options);
// The application's set-up: beside the executable (or on the boot medium's
// log folder), info and above, 20 MiB files, at most 20 files / 250 MiB.
void start_application_logging();
// The folder start_application_logging writes into: the executable's folder,
// or in a pre-installation environment the boot medium's log folder; no
// trailing separator. "" when the executable's path cannot be read.
std::string application_log_folder();
void stop_logging(Logger& logger);
// Throws when the sink's flush fails.
void flush_log();
// Full path of the file being written; "" when there is no sink or its
// file has not been opened yet (it opens with the first record).
std::string current_log_file_name();

// Thread tags: six characters that name the writing thread in each line.
void set_thread_tag(Logger& logger, const std::string& tag);
std::string thread_tag(const char* text = nullptr);
// "<tag>:<thread id>", cached per thread and tag.
const std::string& thread_log_label();

// The program's version, "major.minor.build.revision"; "" when unknown.
std::string get_app_version();

namespace log_detail {

// An open record, or none when the core filters the severity out.
class Record {
public:
  Record() noexcept;
  Record(Record&&) noexcept;
  Record& operator=(Record&&) noexcept;
  ~Record();
  explicit operator bool() const noexcept { return impl_ != nullptr; }
  // Writes the message into the record and pushes it to the core.
  void push(std::string message);

  struct Impl;
  explicit Record(std::unique_ptr<Impl> impl) noexcept;

private:
  std::unique_ptr<Impl> impl_;
};

Record open_record(SeverityLevel level);
void print_fallback(std::string_view prefix, std::string_view format) noexcept;
std::string fallback_prefix(SeverityLevel level);
std::string error_code_suffix(int32_t win_error);

// Tests only: the pauses of stop_logging (100 ms) and of an init_logging that
// replaces a running set-up (1,000 ms).
void set_pauses_for_testing(uint32_t stop_ms, uint32_t restart_ms);

// The format string as written, for the fallback line.
inline std::string_view format_text(fmt::string_view text) noexcept { return {text.data(), text.size()}; }

template <typename... Args>
void log(SeverityLevel level, fmt::format_string<Args...> format, Args&&... args) noexcept {
  try {
    Record record = open_record(level);
    if (!record) return;
    record.push(fmt::vformat(format, fmt::make_format_args(args...)));
  } catch (...) {
    try {
      print_fallback(fallback_prefix(level), format_text(format));
    } catch (...) {
    }
  }
}

} // namespace log_detail

template <typename... Args>
void log_trace(fmt::format_string<Args...> f, Args&&... a) noexcept {
  log_detail::log(SeverityLevel::trace, f, std::forward<Args>(a)...);
}
template <typename... Args>
void log_debug(fmt::format_string<Args...> f, Args&&... a) noexcept {
  log_detail::log(SeverityLevel::debug, f, std::forward<Args>(a)...);
}
template <typename... Args>
void log_info(fmt::format_string<Args...> f, Args&&... a) noexcept {
  log_detail::log(SeverityLevel::info, f, std::forward<Args>(a)...);
}
template <typename... Args>
void log_warning(fmt::format_string<Args...> f, Args&&... a) noexcept {
  log_detail::log(SeverityLevel::warning, f, std::forward<Args>(a)...);
}
template <typename... Args>
void log_error(fmt::format_string<Args...> f, Args&&... a) noexcept {
  log_detail::log(SeverityLevel::error, f, std::forward<Args>(a)...);
}
template <typename... Args>
void log_critical(fmt::format_string<Args...> f, Args&&... a) noexcept {
  log_detail::log(SeverityLevel::critical, f, std::forward<Args>(a)...);
}

// An error-severity statement followed by a blank and win_error_text(code).
// Its fallback prefix is "FIX ME! Failed to log error code! ".
template <typename... Args>
void log_error_code(int32_t win_error, fmt::format_string<Args...> format, Args&&... args) noexcept {
  try {
    log_detail::Record record = log_detail::open_record(SeverityLevel::error);
    if (!record) return;
    std::string message = fmt::vformat(format, fmt::make_format_args(args...));
    message += log_detail::error_code_suffix(win_error);
    record.push(std::move(message));
  } catch (...) {
    try {
      log_detail::print_fallback("FIX ME! Failed to log error code! ", log_detail::format_text(format));
    } catch (...) {
    }
  }
}

} // namespace virel
