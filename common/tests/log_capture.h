#pragma once
// Test helper: sends the one logger to a file in a fresh temporary folder for
// the helper's life, so that a test can read what was logged.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/logging.h"

namespace virel::testing {

class LogCapture {
public:
  LogCapture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dxq-log-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
    log_detail::set_pauses_for_testing(0, 0);
    init_logging(get_logger(), folder_.string(), "capture", "test", SeverityLevel::debug, true, LogOptions{});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    stop_logging(get_logger());
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Everything logged so far.
  std::string text() const {
    std::ifstream file(folder_ / "capture.log", std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
  }

private:
  std::filesystem::path folder_;
};

} // namespace virel::testing
