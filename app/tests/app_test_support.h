#pragma once
// What the shell's tests share: a log captured into a temporary folder, and a
// process environment (TMPDIR, DXQ_MACHINE, DXQ_SETTINGS) set for one test
// and put back after it.

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "common/config.h"
#include "common/logging.h"
#include "platform/testing/temp_folder.h"

namespace virel::testing {

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Sends the process's log into a file of its own until the object goes.
class LogCapture {
public:
  LogCapture() {
    init_logging(get_logger(), folder_.string(), "app_test", "test", SeverityLevel::debug, true, LogOptions{});
  }
  ~LogCapture() { stop_logging(get_logger()); }
  std::string text() const {
    flush_log();
    const std::string file = current_log_file_name();
    return file.empty() ? std::string() : read_whole_file(file);
  }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
  TempFolder folder_{"dxq-app-log-"};
};

// Sets or unsets environment variables and restores them on destruction.
class ScopedEnvironment {
public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

private:
  std::map<std::string, std::optional<std::string>> saved_;
};

} // namespace virel::testing
