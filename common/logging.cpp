#include "common/logging.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <ios>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/log/attributes/attribute_value_impl.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>
#include <boost/smart_ptr/weak_ptr.hpp>

#include "common/app_environment.h"
#include "common/errors.h"
#include "common/media_log_folder.h"
#include "platform/process_info.h"
#include "platform/thread.h"

#ifndef DXQ_VERSION
#define DXQ_VERSION ""
#endif

namespace virel {

namespace blog = boost::log;
using FileSink = blog::sinks::synchronous_sink<blog::sinks::text_file_backend>;
using LineFormatter = void (*)(const blog::record_view&, blog::formatting_ostream&);

class Logger {
public:
  Logger() : core_(blog::core::get()) {
    // LineID, TimeStamp, ProcessID and ThreadID: the line format prints none
    // of them, but they are there for any other sink.
    blog::add_common_attributes();
  }
  ~Logger() { stop_logging(*this); }

  blog::core& core() { return *core_; }
  blog::sources::severity_logger_mt<SeverityLevel>& source() { return source_; }
  std::atomic<bool> initialised{false};

private:
  boost::shared_ptr<blog::core> core_;
  blog::sources::severity_logger_mt<SeverityLevel> source_;
};

namespace {

constexpr uintmax_t kDefaultRotationSize = 10'000'000;
constexpr uintmax_t kMinFreeSpace = 104'857'600;
const char* const kSeverityAttribute = "Severity";
const char* const kMessageAttribute = "Message";

void format_line_time(const blog::record_view& record, blog::formatting_ostream& stream);

// Process-wide state besides the logger. Built before the logger (see
// get_logger) so that it is destroyed after the logger's destructor has
// stopped logging.
struct LoggingState {
  std::mutex mutex; // guards everything below
  std::string banner_version;
  LineFormatter formatter = &format_line_time;
  boost::shared_ptr<FileSink> sink;
  uint32_t stop_pause_ms = 100;
  uint32_t restart_pause_ms = 1000;
};

LoggingState& state() {
  static LoggingState instance;
  return instance;
}

boost::shared_ptr<FileSink> current_sink() {
  std::lock_guard lock(state().mutex);
  return state().sink;
}

enum class Pause { stop, restart };

void pause(Pause which) {
  uint32_t ms;
  {
    std::lock_guard lock(state().mutex);
    ms = which == Pause::stop ? state().stop_pause_ms : state().restart_pause_ms;
  }
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

struct LocalTime {
  std::tm tm{};
  long milliseconds = 0;
};

LocalTime local_now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  LocalTime result;
  ::localtime_r(&now.tv_sec, &result.tm);
  result.milliseconds = now.tv_nsec / 1'000'000;
  return result;
}

void write_label_and_message(const blog::record_view& record, blog::formatting_ostream& stream,
                             fmt::memory_buffer& line) {
  const auto level = blog::extract<SeverityLevel>(kSeverityAttribute, record);
  const char letter = level ? severity_letter(*level) : '?';
  fmt::format_to(std::back_inserter(line), "{} {:<13}", letter, thread_log_label());
  stream.write(line.data(), static_cast<std::streamsize>(line.size()));
  if (auto message = blog::extract<std::string>(kMessageAttribute, record)) stream << *message;
}

void format_line_time(const blog::record_view& record, blog::formatting_ostream& stream) {
  const LocalTime now = local_now();
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "{:02d}:{:02d}:{:02d}.{:03d} ", now.tm.tm_hour, now.tm.tm_min, now.tm.tm_sec,
                 now.milliseconds);
  write_label_and_message(record, stream, line);
}

void format_line_datetime(const blog::record_view& record, blog::formatting_ostream& stream) {
  const LocalTime now = local_now();
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d} ", now.tm.tm_year + 1900,
                 now.tm.tm_mon + 1, now.tm.tm_mday, now.tm.tm_hour, now.tm.tm_min, now.tm.tm_sec, now.milliseconds);
  write_label_and_message(record, stream, line);
}

std::string simple_local_time() {
  return boost::posix_time::to_simple_string(boost::posix_time::microsec_clock::local_time());
}

// The file-open handler runs inside the sink's write, which already holds the
// backend's (recursive) lock; the sink is reached through a weak pointer so
// that the handler does not keep its own sink alive.
void write_start_banner(const boost::weak_ptr<FileSink>& weak_sink, std::ostream& file) {
  const std::string when = simple_local_time();
  boost::filesystem::path name;
  if (auto sink = weak_sink.lock()) name = sink->locked_backend()->get_current_file_name();
  boost::system::error_code ec;
  const bool continued = !name.empty() && boost::filesystem::file_size(name, ec) > 0 && !ec;
  std::string version;
  {
    std::lock_guard lock(state().mutex);
    version = state().banner_version;
  }
  file << fmt::format("{}=============== Started at {}({}), version {}\n", continued ? "\n\n\n\n\n\n\n\n\n" : "", when,
                      static_cast<long long>(std::time(nullptr)), version);
}

void write_rotation_banner(std::ostream& file) {
  file << fmt::format("=============== Rotated log at {}.\n", simple_local_time());
}

struct FilePatterns {
  boost::filesystem::path file_name;
  boost::filesystem::path target_file_name;
};

std::optional<FilePatterns> file_patterns(const boost::filesystem::path& directory, const std::string& base,
                                          int file_naming) {
  switch (file_naming) {
    case 0: {
      auto name = directory / fmt::format("{}.log", base);
      return FilePatterns{name, name};
    }
    case 1:
      return FilePatterns{directory / fmt::format("{}.log", base),
                          directory / fmt::format("{}_{}.log", base, "%Y%m%d_%H%M%S")};
    case 2: return FilePatterns{directory / fmt::format("{}{}.log", base, "_%Y%m%dT%H.%M.%S.%1N"), {}};
    default: return std::nullopt;
  }
}

thread_local std::string t_tag;
thread_local std::string t_label_tag;
thread_local std::string t_label;

} // namespace

const char* severity_name(SeverityLevel level) noexcept {
  switch (level) {
    case SeverityLevel::trace: return "trace";
    case SeverityLevel::debug: return "debug";
    case SeverityLevel::info: return "info";
    case SeverityLevel::warning: return "warning";
    case SeverityLevel::error: return "error";
    case SeverityLevel::critical: return "critical";
  }
  return "unknown";
}

char severity_letter(SeverityLevel level) noexcept {
  switch (level) {
    case SeverityLevel::trace: return 'T';
    case SeverityLevel::debug: return 'D';
    case SeverityLevel::info: return 'I';
    case SeverityLevel::warning: return 'W';
    case SeverityLevel::error: return 'E';
    case SeverityLevel::critical: return 'F';
  }
  return '?';
}

Logger& get_logger() {
  state();
  static Logger logger;
  return logger;
}

void init_logging(Logger& logger, const std::string& directory, const std::string& base_pattern,
                  const std::string& version, SeverityLevel min_severity, bool auto_flush, const LogOptions& options) {
  const uintmax_t rotation_size = options.rotation_size == 0 ? kDefaultRotationSize : options.rotation_size;
  const boost::filesystem::path folder(directory);
  if (base_pattern.empty() || folder.empty()) return;
  const auto patterns = file_patterns(folder, base_pattern, options.file_naming);
  if (!patterns) {
    // Without a name pattern the library would write "%5N.log" files into the
    // working folder: keep the set-up that runs (if any) instead.
    log_error("init_logging: unknown file naming {}, logging set-up unchanged", options.file_naming);
    return;
  }

  if (logger.initialised.load()) {
    stop_logging(logger);
    pause(Pause::restart);
  }

  LineFormatter formatter;
  {
    std::lock_guard lock(state().mutex);
    state().banner_version = version;
    if (options.time_format == 0) state().formatter = &format_line_time;
    if (options.time_format == 1) state().formatter = &format_line_datetime;
    formatter = state().formatter;
  }

  namespace kw = blog::keywords;
  auto backend = boost::make_shared<blog::sinks::text_file_backend>(
      kw::file_name = patterns->file_name, kw::target_file_name = patterns->target_file_name,
      kw::open_mode = std::ios_base::out | std::ios_base::app, kw::rotation_size = rotation_size,
      kw::time_based_rotation = blog::sinks::file::rotation_at_time_point(0, 0, 0),
      kw::auto_newline_mode = blog::sinks::insert_if_missing, kw::enable_final_rotation = false);
  auto sink = boost::make_shared<FileSink>(backend);

  {
    auto locked = sink->locked_backend();
    locked->set_file_collector(blog::sinks::file::make_collector(
        kw::target = folder, kw::max_size = static_cast<uintmax_t>(options.max_total_size),
        kw::min_free_space = kMinFreeSpace, kw::max_files = static_cast<uintmax_t>(options.max_files)));
  }
  sink->set_formatter(formatter);
  {
    auto locked = sink->locked_backend();
    locked->scan_for_files(blog::sinks::file::scan_matching, /*update_counter=*/true);
    locked->auto_flush(auto_flush);
    if (options.banners) {
      boost::weak_ptr<FileSink> weak_sink(sink);
      locked->set_open_handler([weak_sink](std::ostream& file) { write_start_banner(weak_sink, file); });
      locked->set_close_handler(&write_rotation_banner);
    }
  }

  logger.core().set_filter([min_severity](const blog::attribute_value_set& values) {
    const auto level = blog::extract<SeverityLevel>(kSeverityAttribute, values);
    return level && *level >= min_severity;
  });
  {
    std::lock_guard lock(state().mutex);
    state().sink = sink;
  }
  // Added last, so that no record meets a half-configured sink.
  logger.core().add_sink(sink);
  logger.initialised.store(true);
}

void stop_logging(Logger& logger) {
  const bool was_initialised = logger.initialised.exchange(false);
  // Give statements in flight on other threads time to finish their records.
  if (was_initialised) pause(Pause::stop);
  logger.core().remove_all_sinks();
  boost::shared_ptr<FileSink> sink;
  {
    std::lock_guard lock(state().mutex);
    sink.swap(state().sink);
  }
  if (sink) {
    // The last file keeps its name and gets no rotation banner.
    sink->locked_backend()->set_close_handler({});
  }
}

void flush_log() {
  if (auto sink = current_sink()) sink->flush();
}

std::string current_log_file_name() {
  auto sink = current_sink();
  if (!sink) return {};
  return sink->locked_backend()->get_current_file_name().string();
}

std::string application_log_folder() {
  auto strip_trailing_separators = [](std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  };
  std::string folder = platform::executable_path();
  const auto slash = folder.rfind('/');
  folder = slash == std::string::npos ? std::string() : strip_trailing_separators(folder.substr(0, slash + 1));
  if (is_winpe()) {
    std::string media = find_media_log_folder();
    if (!media.empty()) folder = strip_trailing_separators(std::move(media));
  }
  return folder;
}

void start_application_logging() {
  Logger& logger = get_logger();
  const std::string folder = application_log_folder();
  const std::string version = get_app_version();
  const std::string base_pattern = fmt::format("{}_%Y%m%d_%H%M%S", "PemvoDxqApp");
  LogOptions options;
  options.rotation_size = 20'971'520;
  options.max_files = 20;
  options.max_total_size = 262'144'000;
  options.time_format = 0;
  options.file_naming = 2;
  options.banners = false;
  init_logging(logger, folder, base_pattern, version, SeverityLevel::info, /*auto_flush=*/true, options);
  set_thread_tag(logger, "DXQAIN");
  log_info("starting application");
}

void set_thread_tag(Logger& logger, const std::string& tag) {
  (void)logger;
  const std::string applied = thread_tag(tag.c_str());
  log_info("{:#08x} will be represented as <{}>", platform::current_thread_id(), applied);
}

std::string thread_tag(const char* text) {
  if (text != nullptr && *text != '\0' && t_tag != text) {
    t_tag = fmt::format("{:6.6}", std::string_view(text));
  } else if (t_tag.empty()) {
    t_tag.assign(6, ' ');
  }
  return t_tag;
}

const std::string& thread_log_label() {
  get_logger();
  const std::string tag = thread_tag();
  if (!t_label_tag.empty() && t_label_tag == tag) return t_label;
  t_label = fmt::format("{}:{}", tag, platform::current_thread_id());
  t_label_tag = tag;
  return t_label;
}

std::string get_app_version() {
  // Linux executables carry no version resource: the build stamps it in.
  return DXQ_VERSION;
}

namespace log_detail {

struct Record::Impl {
  Logger* logger;
  blog::record record;
};

Record::Record() noexcept = default;
Record::Record(Record&&) noexcept = default;
Record& Record::operator=(Record&&) noexcept = default;
Record::~Record() = default;
Record::Record(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}

void Record::push(std::string message) {
  if (!impl_) return;
  impl_->record.attribute_values().insert(kMessageAttribute,
                                          blog::attributes::make_attribute_value(std::move(message)));
  auto impl = std::move(impl_);
  impl->logger->source().push_record(boost::move(impl->record));
}

Record open_record(SeverityLevel level) {
  Logger& logger = get_logger();
  blog::record record = logger.source().open_record(blog::keywords::severity = level);
  if (!record) return Record();
  return Record(std::make_unique<Record::Impl>(Record::Impl{&logger, std::move(record)}));
}

void print_fallback(std::string_view prefix, std::string_view format) noexcept {
  std::fwrite(prefix.data(), 1, prefix.size(), stdout);
  std::fwrite(format.data(), 1, format.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string fallback_prefix(SeverityLevel level) {
  return fmt::format("FIX ME! Failed to log {} message! ", severity_name(level));
}

std::string error_code_suffix(int32_t win_error) { return " " + win_error_text(win_error); }

void set_pauses_for_testing(uint32_t stop_ms, uint32_t restart_ms) {
  std::lock_guard lock(state().mutex);
  state().stop_pause_ms = stop_ms;
  state().restart_pause_ms = restart_ms;
}

} // namespace log_detail

} // namespace virel
