#pragma once
// Test helper: the lines a LogCapture holds, as severity letter and message,
// with the time and the thread label cut off (the message keeps its own
// leading blanks).

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "common/tests/log_capture.h"

namespace virel::testing {

struct LogLine {
  char severity;
  std::string message;

  bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  return out << line.severity << " [" << line.message << "]";
}

// A line is "HH:MM:SS.mmm L <tag>:<thread id>" padded to 13 characters,
// then the message.
inline std::vector<LogLine> log_lines(const LogCapture& capture) {
  constexpr size_t kLabelStart = 15;
  constexpr size_t kLabelWidth = 13;
  std::vector<LogLine> lines;
  std::istringstream text(capture.text());
  for (std::string line; std::getline(text, line);) {
    if (line.size() < kLabelStart) continue;
    size_t label_end = line.find(':', kLabelStart);
    if (label_end == std::string::npos) continue;
    ++label_end;
    while (label_end < line.size() && std::isdigit(static_cast<unsigned char>(line[label_end]))) ++label_end;
    const size_t start = std::min(line.size(), std::max(kLabelStart + kLabelWidth, label_end));
    lines.push_back({line[13], line.substr(start)});
  }
  return lines;
}

} // namespace virel::testing
