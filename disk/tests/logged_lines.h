#pragma once
// Test helper: the logged lines of log_lines.h without the line break that
// an error text brings along, and that text as it then stands.

#include <string>
#include <vector>

#include "common/errors.h"
#include "disk/tests/log_lines.h"

namespace virel::testing {

inline std::string error_text(int32_t code) {
  std::string text = win_error_text(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

inline std::vector<LogLine> logged(const LogCapture& log) {
  auto lines = log_lines(log);
  for (auto& line : lines) {
    while (!line.message.empty() && line.message.back() == '\r') line.message.pop_back();
  }
  return lines;
}

inline std::vector<LogLine> logged(const LogCapture& log, char severity) {
  std::vector<LogLine> kept;
  for (auto& line : logged(log)) {
    if (line.severity == severity) kept.push_back(line);
  }
  return kept;
}

} // namespace virel::testing
