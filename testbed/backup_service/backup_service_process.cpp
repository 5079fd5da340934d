/*
 * Starts the backup_service executable as a child process and passes control commands to it. The
 * process handling is left to ControlledChild; what is added here is the command line, the two
 * time limits and a check of the child's first line.
 */
#include "testbed/backup_service/backup_service_process.h"

namespace testbed {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(120); // the object store's start included
constexpr auto kStopTimeout = std::chrono::seconds(15);

std::vector<std::string> command_line(std::vector<std::string> arguments, const std::filesystem::path& executable) {
  arguments.insert(arguments.begin(), executable.string());
  return arguments;
}

} // namespace

std::filesystem::path backup_service_executable() { return DXQ_BACKUP_SERVICE_EXECUTABLE; }

BackupServiceProcess::BackupServiceProcess(std::vector<std::string> arguments, std::filesystem::path executable)
    : child_(ControlledChildOptions{"backup_service", command_line(std::move(arguments), executable), false,
                                    kStartTimeout, kStopTimeout}) {
  // An announcement without the REST port did not come from a service that is ready. The throw
  // destroys child_, which is complete by now.
  if (!child_.announcement().contains("rest_port")) throw child_.failure("the first line is no ports line");
}

nlohmann::json BackupServiceProcess::control(nlohmann::json command, std::chrono::seconds timeout) {
  return child_.control(std::move(command), timeout);
}

void BackupServiceProcess::close_input() { child_.close_input(); }

std::optional<int> BackupServiceProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  return child_.wait_for_exit(timeout);
}

} // namespace testbed
