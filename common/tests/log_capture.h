#pragma once
// Test helper: sends the one logger to a file in a fresh temporary folder for
// the helper's life, so that a test can read what was logged (from debug
// level up, or from the level given).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/logging.h"
#include "platform/testing/temp_folder.h"

namespace virel::testing {

class LogCapture {
public:
  explicit LogCapture(SeverityLevel level = SeverityLevel::debug) {
    log_detail::set_pauses_for_testing(0, 0);
    init_logging(get_logger(), folder_.string(), "capture", "test", level, true, LogOptions{});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { stop_logging(get_logger()); }

  // Everything logged so far.
  std::string text() const {
    std::ifstream file(folder_ / "capture.log", std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
  }

  // How often needle stands in the log.
  size_t count(const std::string& needle) const {
    const std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

private:
  const TempFolder folder_{"dxq-log-"};
};

} // namespace virel::testing
