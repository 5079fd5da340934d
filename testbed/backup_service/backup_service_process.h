#pragma once
// BackupServiceProcess: the backup_service command run as a child process,
// for tests and tools. The constructor starts it with the arguments given
// and returns once its ports line has been read (throws std::runtime_error
// when the command cannot start or ends first); the destructor closes its
// standard input, which ends it, and kills it if it has not ended within a
// few seconds. Its standard error is this process's.
//
// Control calls talk to it over its standard input and output, one JSON line
// each way (README.md beside this file lists the commands). Any thread may
// call them; calls are serialised. A refused command or a command that has
// gone throws std::runtime_error.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "testbed/child/controlled_child.h"

namespace testbed {

// The command as built beside this library.
std::filesystem::path backup_service_executable();

class BackupServiceProcess {
public:
  explicit BackupServiceProcess(std::vector<std::string> arguments = {},
                                std::filesystem::path executable = backup_service_executable());

  // The fields of the ports line.
  const nlohmann::json& ports() const noexcept { return child_.announcement(); }
  pid_t process_id() const noexcept { return child_.process_id(); }

  // Sends one command ({"op": ...}) and returns the reply's fields. Throws
  // std::runtime_error with the command's text when refused.
  nlohmann::json control(nlohmann::json command, std::chrono::seconds timeout = std::chrono::seconds(60));

  // Ends the command's input (control calls fail from then on).
  void close_input();
  // The exit status once the command has ended within the timeout (128 plus
  // the signal number when a signal ended it), else nullopt.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

private:
  ControlledChild child_;
};

} // namespace testbed
