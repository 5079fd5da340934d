#include "common/logging.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/app_environment.h"
#include "common/errors.h"
#include "platform/machine.h"
#include "platform/testing/temp_folder.h"
#include "platform/thread.h"

// An argument that counts how often it is formatted.
struct CountedArgument {};
std::atomic<int> g_counted_formats{0};

template <>
struct fmt::formatter<CountedArgument> : fmt::formatter<std::string_view> {
  auto format(const CountedArgument&, fmt::format_context& ctx) const {
    ++g_counted_formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

// An argument whose formatting fails.
struct ThrowingArgument {};

template <>
struct fmt::formatter<ThrowingArgument> : fmt::formatter<std::string_view> {
  auto format(const ThrowingArgument&, fmt::format_context&) const -> fmt::format_context::iterator {
    throw std::runtime_error("cannot format");
  }
};

namespace virel {
namespace {

namespace fs = std::filesystem;

// The line shape every record has with time format 0.
const std::regex kLine(R"(^\d\d:\d\d:\d\d\.\d{3} [TDIWEF] .{13}.*)");
const std::regex kAppFileName(
    R"(PemvoDxqApp_(\d{8})_(\d{2})(\d{2})(\d{2})_(\d{8})T(\d{2})\.(\d{2})\.(\d{2})\.(\d+)\.log)");

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test configures logging anew into its own folder and stops it again,
// so the cases run in one process in any order.
class LoggingTest : public ::testing::Test {
protected:
  void SetUp() override { log_detail::set_pauses_for_testing(0, 0); }
  void TearDown() override {
    stop_logging(get_logger());
    platform::set_machine_folder("");
    testing_hooks::reset_is_winpe();
  }

  // One file "test.log" in dir_, written through at once.
  void init_single_file(SeverityLevel min = SeverityLevel::trace, bool banners = false, int time_format = 0) {
    LogOptions options;
    options.rotation_size = 1'000'000;
    options.max_files = 5;
    options.max_total_size = 10'000'000;
    options.time_format = time_format;
    options.file_naming = 0;
    options.banners = banners;
    init_logging(get_logger(), dir_.string(), "test", "1.2.3.4", min, true, options);
  }
  fs::path single_file() const { return dir_ / "test.log"; }

  void init_app_naming(uint32_t rotation_size, uint32_t max_files, uint32_t max_total_size, bool banners = false,
                       bool auto_flush = true) {
    LogOptions options;
    options.rotation_size = rotation_size;
    options.max_files = max_files;
    options.max_total_size = max_total_size;
    options.file_naming = 2;
    options.banners = banners;
    init_logging(get_logger(), dir_.string(), "PemvoDxqApp_%Y%m%d_%H%M%S", "1.2.3.4", SeverityLevel::info, auto_flush,
                 options);
  }

  std::vector<fs::path> files_in(const fs::path& dir) const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  // The collector keeps 100 MiB free; with less room it deletes every file.
  bool enough_room() const { return fs::space(dir_).available >= 200ull * 1024 * 1024; }

  testing::TempFolder temp_{"dxq-logging-"};
  const fs::path dir_ = temp_.path();
};

#define SKIP_WITHOUT_ROOM() \
  if (!enough_room()) GTEST_SKIP() << "less than 200 MiB free in " << dir_ << "; the log collector needs 100 MiB free"

// The label a line of the calling thread shows, padded as the line pads it.
std::string padded_label() {
  return fmt::format("{:<13}", fmt::format("{}:{}", thread_tag(), platform::current_thread_id()));
}

TEST_F(LoggingTest, LinesCarryTimeLetterLabelAndMessage) {
  init_single_file(SeverityLevel::trace);
  log_trace("t {}", 1);
  log_debug("d {}", 2);
  log_info("i {}", 3);
  log_warning("w {}", 4);
  log_error("e {}", 5);
  log_critical("c {}", 6);
  const std::time_t now = std::time(nullptr);

  const auto lines = read_lines(single_file());
  ASSERT_EQ(lines.size(), 6u);
  const char* letters = "TDIWEF";
  const char* messages[] = {"t 1", "d 2", "i 3", "w 4", "e 5", "c 6"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], kLine)) << lines[i];
    EXPECT_EQ(lines[i].substr(12), fmt::format(" {} {}{}", letters[i], padded_label(), messages[i]));
  }
  // The time of day is the local time of writing.
  std::tm local{};
  ::localtime_r(&now, &local);
  const int written = std::stoi(lines[0].substr(0, 2)) * 3600 + std::stoi(lines[0].substr(3, 2)) * 60 +
                      std::stoi(lines[0].substr(6, 2));
  const int expected = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  // Either way round: std::time reads the coarse clock, which can still show
  // the previous second when the line already carries the next one.
  const int behind = (expected - written + 86400) % 86400;
  const int difference = std::min(behind, 86400 - behind);
  EXPECT_LE(difference, 2) << lines[0];
}

TEST_F(LoggingTest, DateTimeFormat) {
  init_single_file(SeverityLevel::info, false, /*time_format=*/1);
  log_info("dated");
  const auto lines = read_lines(single_file());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} I .{13}dated$)")))
      << lines[0];
  init_single_file(SeverityLevel::info, false, /*time_format=*/0);
  log_info("timed");
  EXPECT_TRUE(std::regex_match(read_lines(single_file()).back(), kLine));
}

TEST_F(LoggingTest, BelowMinimumSeverityFormatsNothing) {
  init_single_file(SeverityLevel::info);
  g_counted_formats = 0;
  log_trace("{}", CountedArgument{});
  log_debug("{}", CountedArgument{});
  EXPECT_EQ(g_counted_formats.load(), 0);
  log_info("{}", CountedArgument{});
  EXPECT_EQ(g_counted_formats.load(), 1);
  const auto lines = read_lines(single_file());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" counted"));
}

TEST_F(LoggingTest, FailingStatementPrintsFallbackAndGoesOn) {
  init_single_file(SeverityLevel::trace);
  ::testing::internal::CaptureStdout();
  log_trace(fmt::runtime("{} {}"), 1);
  log_debug(fmt::runtime("{} {}"), 1);
  log_info(fmt::runtime("{} {}"), 1);
  log_warning(fmt::runtime("{} {}"), 1);
  log_error(fmt::runtime("{} {}"), 1);
  log_critical("arg {}", ThrowingArgument{});
  log_error_code(5, fmt::runtime("code {} {}"), 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "FIX ME! Failed to log trace message! {} {}\n"
            "FIX ME! Failed to log debug message! {} {}\n"
            "FIX ME! Failed to log info message! {} {}\n"
            "FIX ME! Failed to log warning message! {} {}\n"
            "FIX ME! Failed to log error message! {} {}\n"
            "FIX ME! Failed to log critical message! arg {}\n"
            "FIX ME! Failed to log error code! code {} {}\n");
  log_info("still logging");
  const auto lines = read_lines(single_file());
  ASSERT_EQ(lines.size(), 1u); // no line of the failed statements
  EXPECT_THAT(lines[0], ::testing::EndsWith("still logging"));
}

TEST_F(LoggingTest, ErrorCodeStatementAppendsTheSystemText) {
  init_single_file(SeverityLevel::info);
  log_error_code(5, "open {} failed", "disk0");
  const std::string content = read_file(single_file());
  EXPECT_THAT(content, ::testing::HasSubstr(" E "));
  EXPECT_THAT(content, ::testing::EndsWith("open disk0 failed " + win_error_text(5) +
                                           (win_error_text(5).ends_with("\n") ? "" : "\n")));
}

TEST_F(LoggingTest, ThreadTagsAndLabels) {
  init_single_file(SeverityLevel::info);
  struct Case {
    const char* tag;
    const char* expected;
  } cases[] = {{"KALIVE", "KALIVE"}, {"ABCDEFGH", "ABCDEF"}, {"AB", "AB    "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    // What follows "HH:MM:SS.mmm I " in each of the thread's three lines.
    std::vector<std::string> expected;
    std::thread([&] {
      const uint32_t tid = platform::current_thread_id();
      EXPECT_EQ(thread_tag(), "      "); // a new thread has six blanks
      EXPECT_EQ(thread_log_label(), fmt::format("      :{}", tid));
      log_info("untagged");
      expected.push_back(padded_label() + "untagged");

      set_thread_tag(get_logger(), c.tag);
      EXPECT_EQ(thread_tag(), c.expected);
      EXPECT_EQ(thread_log_label(), fmt::format("{}:{}", c.expected, tid));
      char hex[32];
      std::snprintf(hex, sizeof hex, "%#08x", tid);
      expected.push_back(fmt::format("{}{} will be represented as <{}>", padded_label(), hex, c.expected));

      log_info("tagged");
      expected.push_back(padded_label() + "tagged");
    }).join();

    const auto lines = read_lines(single_file());
    ASSERT_GE(lines.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(lines[lines.size() - 3 + i].substr(15), expected[i]);
    }
  }
}

TEST_F(LoggingTest, LongLabelRunsIntoTheMessage) {
  // A label of 13 or more characters gets no fill; the message follows at once.
  init_single_file(SeverityLevel::info);
  std::thread([] {
    set_thread_tag(get_logger(), "ABCDEF");
    log_info("msg");
  }).join();
  const auto lines = read_lines(single_file());
  ASSERT_EQ(lines.size(), 2u);
  const std::string after_letter = lines[1].substr(15);
  const std::string label = after_letter.substr(0, after_letter.find("msg"));
  const std::string trimmed = label.substr(0, label.find_last_not_of(' ') + 1);
  ASSERT_THAT(trimmed, ::testing::StartsWith("ABCDEF:"));
  if (trimmed.size() >= 13) {
    EXPECT_EQ(label, trimmed);
  } else {
    EXPECT_EQ(label.size(), 13u);
  }
}

TEST_F(LoggingTest, ConcurrentLinesNeverInterleave) {
  init_single_file(SeverityLevel::info);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) log_info("thread {} line {} {}", t, i, std::string(50, 'x'));
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = read_lines(single_file());
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  const std::regex whole(R"(^\d\d:\d\d:\d\d\.\d{3} I .{13}thread \d line \d+ x{50}$)");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST_F(LoggingTest, ApplicationFileNameAndCounterAfterExistingFiles) {
  SKIP_WITHOUT_ROOM();
  const std::string earlier = "PemvoDxqApp_20200101_000000_20200101T00.00.00.7.log";
  std::ofstream(dir_ / earlier) << "earlier\n";
  init_app_naming(1'000'000, 20, 100'000'000);
  EXPECT_EQ(current_log_file_name(), ""); // the file opens with its first record
  log_info("first");

  const fs::path name = current_log_file_name();
  EXPECT_EQ(get_log_file_path(), name);
  EXPECT_EQ(name.parent_path(), dir_);
  std::smatch m;
  const std::string file = name.filename().string();
  ASSERT_TRUE(std::regex_match(file, m, kAppFileName)) << file;
  // Both forms of the date and time are taken when the file opens.
  EXPECT_EQ(m[1], m[5]);
  EXPECT_EQ(m[2].str() + m[3].str() + m[4].str(), m[6].str() + m[7].str() + m[8].str());
  EXPECT_EQ(m[9], "8"); // the counter goes on after the highest one found
  EXPECT_EQ(read_file(dir_ / earlier), "earlier\n");
}

TEST_F(LoggingTest, CollectorKeepsItsLimits) {
  SKIP_WITHOUT_ROOM();
  struct Case {
    uint32_t max_files;
    uint32_t max_total_size;
  } cases[] = {{3, 100'000'000}, {100, 3'000}};
  constexpr uint32_t kRotation = 1'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("max_files {} max_total_size {}", c.max_files, c.max_total_size));
    for (const auto& f : files_in(dir_)) fs::remove(f);
    std::ofstream(dir_ / "other.txt") << "not a log file\n";
    init_app_naming(kRotation, c.max_files, c.max_total_size);
    for (int i = 0; i < 300; ++i) log_info("line {:04d} {}", i, std::string(60, 'y'));

    const fs::path current = current_log_file_name();
    size_t collected = 0;
    uintmax_t collected_bytes = 0;
    bool saw_other = false;
    for (const auto& f : files_in(dir_)) {
      if (f.filename() == "other.txt") {
        saw_other = true;
        continue;
      }
      EXPECT_TRUE(std::regex_match(f.filename().string(), kAppFileName)) << f;
      EXPECT_LE(fs::file_size(f), kRotation) << f;
      if (f == current) continue;
      ++collected;
      collected_bytes += fs::file_size(f);
    }
    EXPECT_TRUE(saw_other); // the collector touches only its own files
    EXPECT_GT(collected, 0u);
    EXPECT_LE(collected, c.max_files);
    EXPECT_LE(collected_bytes, c.max_total_size);
    // The newest lines survive.
    EXPECT_THAT(read_file(current), ::testing::HasSubstr("line 0299 "));
    stop_logging(get_logger());
  }
}

TEST_F(LoggingTest, ZeroRotationSizeMeansTenMillionBytes) {
  SKIP_WITHOUT_ROOM();
  init_app_naming(0, 10, 100'000'000, false, /*auto_flush=*/false);
  const std::string payload(1'000, 'z');
  for (int i = 0; i < 10'200; ++i) log_info("{}", payload);
  flush_log();
  const fs::path current = current_log_file_name();
  stop_logging(get_logger());

  std::vector<fs::path> rotated;
  for (const auto& f : files_in(dir_)) {
    if (f != current) rotated.push_back(f);
  }
  ASSERT_EQ(rotated.size(), 1u);
  const uintmax_t size = fs::file_size(rotated[0]);
  const size_t line = 12 + 3 + 13 + payload.size() + 1;
  EXPECT_LE(size, 10'000'000u);
  EXPECT_GT(size, 10'000'000u - line);
  EXPECT_EQ(size % line, 0u);
}

TEST_F(LoggingTest, ExistingFileIsContinued) {
  std::ofstream(single_file()) << "from an earlier run\n";
  init_single_file(SeverityLevel::info);
  log_info("appended");
  const auto lines = read_lines(single_file());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "from an earlier run");
  EXPECT_THAT(lines[1], ::testing::EndsWith("appended"));
}

TEST_F(LoggingTest, StartBannerOnNewAndContinuedFiles) {
  const std::regex banner(
      R"(=============== Started at \d{4}-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d\.\d{6}\((\d+)\), version 1\.2\.3\.4\n)");
  init_single_file(SeverityLevel::info, /*banners=*/true);
  const auto before = std::time(nullptr);
  log_info("one");
  stop_logging(get_logger());
  std::string content = read_file(single_file());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(content, m, banner)) << content;
  EXPECT_EQ(m.position(0), 0); // a new file starts with the banner, no blank lines
  EXPECT_LE(std::abs(std::stoll(m[1]) - static_cast<long long>(before)), 2);
  EXPECT_THAT(content, ::testing::Not(::testing::HasSubstr("Rotated log")));

  init_single_file(SeverityLevel::info, /*banners=*/true);
  log_info("two");
  stop_logging(get_logger());
  const size_t first_run = content.size();
  content = read_file(single_file());
  const std::string rest = content.substr(first_run);
  ASSERT_THAT(rest, ::testing::StartsWith("\n\n\n\n\n\n\n\n\n=")); // nine line ends, then the banner
  const std::string after_blank_lines = rest.substr(9);
  EXPECT_TRUE(std::regex_search(after_blank_lines, m, banner));
  EXPECT_EQ(m.position(0), 0);
  EXPECT_THAT(rest, ::testing::EndsWith("two\n"));
}

TEST_F(LoggingTest, RotationBannerClosesRotatedFiles) {
  SKIP_WITHOUT_ROOM();
  init_app_naming(2'000, 20, 100'000'000, /*banners=*/true);
  for (int i = 0; i < 40; ++i) log_info("line {:02d} {}", i, std::string(60, 'r'));
  const fs::path current = current_log_file_name();
  stop_logging(get_logger());
  const std::regex rotated_end(
      R"([\s\S]*=============== Rotated log at \d{4}-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d\.\d{6}\.\n$)");
  int rotated = 0;
  for (const auto& f : files_in(dir_)) {
    const std::string content = read_file(f);
    EXPECT_THAT(content, ::testing::StartsWith("=============== Started at ")) << f;
    if (f == current) {
      EXPECT_THAT(content, ::testing::Not(::testing::HasSubstr("Rotated log"))) << f;
    } else {
      ++rotated;
      EXPECT_TRUE(std::regex_match(content, rotated_end)) << f;
    }
  }
  EXPECT_GT(rotated, 0);
}

TEST_F(LoggingTest, SecondInitReplacesTheFirst) {
  init_single_file(SeverityLevel::info);
  log_info("first set-up");
  const fs::path second = dir_ / "second";
  fs::create_directory(second);
  LogOptions options;
  options.rotation_size = 1'000'000;
  options.max_files = 5;
  options.max_total_size = 10'000'000;
  init_logging(get_logger(), second.string(), "again", "", SeverityLevel::debug, true, options);
  log_debug("second set-up");
  EXPECT_EQ(current_log_file_name(), (second / "again.log").string());
  EXPECT_EQ(read_lines(single_file()).size(), 1u);
  ASSERT_EQ(read_lines(second / "again.log").size(), 1u);
  EXPECT_THAT(read_lines(second / "again.log")[0], ::testing::HasSubstr(" D "));
}

TEST_F(LoggingTest, IncompleteSetUpChangesNothing) {
  init_single_file(SeverityLevel::info);
  LogOptions options;
  init_logging(get_logger(), "", "name", "", SeverityLevel::trace, true, options);
  init_logging(get_logger(), dir_.string(), "", "", SeverityLevel::trace, true, options);
  options.file_naming = 3;
  init_logging(get_logger(), dir_.string(), "other", "", SeverityLevel::trace, true, options);
  log_debug("filtered");
  log_info("kept");
  EXPECT_EQ(current_log_file_name(), single_file().string());
  const auto lines = read_lines(single_file());
  ASSERT_EQ(lines.size(), 2u); // the report of the unknown naming, then "kept"
  EXPECT_THAT(lines[0], ::testing::HasSubstr(" E "));
  EXPECT_THAT(lines[1], ::testing::EndsWith("kept"));
  EXPECT_EQ(files_in(dir_).size(), 1u);
}

TEST_F(LoggingTest, WithoutSinkThereIsNoFile) {
  stop_logging(get_logger());
  EXPECT_EQ(current_log_file_name(), "");
  EXPECT_TRUE(get_log_file_path().empty());
  EXPECT_NO_THROW(flush_log());
}

TEST_F(LoggingTest, ApplicationStartOnBootMedium) {
  // A pre-installation environment whose second volume is the boot medium.
  const fs::path machine = dir_ / "machine";
  fs::create_directories(machine / "vol0");
  fs::create_directories(machine / "vol1");
  std::ofstream(machine / "state.json") << R"({
    "registry": {"HKEY_LOCAL_MACHINE\\System\\ControlSet001\\Control\\MiniNT": {}},
    "disks": [{"number": 1, "bus_type": 7, "removable_media": true}],
    "volumes": [{"folder": "vol0", "label": "DATA"},
                {"folder": "vol1", "label": "ZUVIRER-BOOT", "mount_paths": ["E:\\"],
                 "extents": [{"disk": 1, "offset": 1048576, "length": 1048576}]}]
  })";
  // The medium's disk: a blank image on the USB bus.
  std::ofstream(machine / "disk1.img", std::ios::binary).close();
  fs::resize_file(machine / "disk1.img", 4 << 20);
  platform::set_machine_folder(machine.string());
  testing_hooks::reset_is_winpe();
  const fs::path media_logs = machine / "vol1" / "pemvo_logs";
  EXPECT_EQ(application_log_folder(), media_logs.string());

  std::string main_tag;
  std::thread([&] {
    start_application_logging();
    g_counted_formats = 0;
    log_debug("{}", CountedArgument{});
    EXPECT_EQ(g_counted_formats.load(), 0);
    log_info("after start");
  }).join();

  const auto files = files_in(media_logs);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), kAppFileName)) << files[0];
  const auto lines = read_lines(files[0]);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  EXPECT_TRUE(std::regex_match(lines[0].substr(15),
                               std::regex(R"(DXQAIN:\d+ *0x[0-9a-f]{6,} will be represented as <DXQAIN>)")))
      << lines[0];
  EXPECT_THAT(lines[1], ::testing::EndsWith("starting application"));
  EXPECT_THAT(lines[2], ::testing::EndsWith("after start"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(" I DXQAIN:"));
}

TEST(ApplicationLogFolder, IsTheExecutablesFolderOutsideWinpe) {
  platform::set_machine_folder("");
  testing_hooks::reset_is_winpe();
  EXPECT_EQ(fs::path(application_log_folder()), fs::canonical(fs::path(DXQ_BINARY_DIR) / "common"));
}

TEST(AppVersion, IsTheProjectVersion) {
  EXPECT_TRUE(std::regex_match(get_app_version(), std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << get_app_version();
}

} // namespace
} // namespace virel
