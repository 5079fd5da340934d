#pragma once
// Running other programs. Every program is named by an argument vector
// (argv[0] is the program; it is never parsed by a shell), so no text from
// outside can change which program runs or what it is told.
//
// Both calls keep no state between calls and block the calling thread until
// they return; several threads may run programs at the same time. Failures
// are Windows error numbers (ERROR_FILE_NOT_FOUND 2 for a missing program).
//
// A program this process waits for does not outlive it: it is killed when
// this process dies, however it dies (platform/child_process.h). Only a
// program launched without waiting goes on by itself.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace virel {

struct LaunchResult {
  bool started = false;
  // The program's exit code; set only when the caller waited for it. A
  // program ended by a signal reads as 128 plus the signal number.
  std::optional<uint32_t> exit_code;
  // Why it did not start (a Windows error number); 0 when it started.
  uint32_t error = 0;
};

// Starts executable (a path: no search of PATH) with arguments after it. With
// no_std_handles the program's standard input, output and error are the null
// device; otherwise it shares the caller's. On success process_id receives
// the new process's id; with wait the call returns once the program ended,
// without a time limit. Without wait the program is reaped in the background.
// A program that cannot be started is logged ("failed to create process" and
// the system text of the error) and gives started = false.
LaunchResult launch_process(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                            bool no_std_handles, uint32_t& process_id, bool wait);

// Runs command (command[0] is looked up on PATH unless it holds a '/') with
// standard output and error captured through one pipe and no standard input.
// Each piece of output is handed to on_output (which may be empty) as it
// arrives, on the calling thread; the whole output, zero bytes included, is
// returned. An exception from on_output ends the read (the program sees a
// broken pipe) and is passed on once the program has ended. Output is
// collected until the program itself has ended: what a program it started
// writes afterwards is not waited for.
//
// exit_code receives the program's exit code; when the program could not be
// started (or the pipe could not be made, or command is empty) it receives
// the Windows error number instead, never 0, and nothing is returned. Logs
// nothing.
std::string execute_command(const std::function<void(std::string)>& on_output, const std::vector<std::string>& command,
                            uint32_t& exit_code);

// execute_command that ends the program once *stop reads true (checked at
// least every 100 ms): the program and every program it started in its
// process group get SIGKILL, are waited for, and exit_code receives
// ERROR_CANCELLED (1223). The output read until then is returned.
std::string execute_command(const std::function<void(std::string)>& on_output, const std::vector<std::string>& command,
                            uint32_t& exit_code, const std::atomic<bool>& stop);

// execute_command without an output callback.
std::string execute_shell_command(const std::vector<std::string>& command, uint32_t& exit_code);

// Runs a system tool: the current machine's own when it has one by that
// name (a simulated machine's stand-in for a Windows tool, which acts on
// that machine), else the program through execute_shell_command.
std::string run_system_command(const std::vector<std::string>& command, uint32_t& exit_code);

// The process-wide runner of system tools, bound to run_system_command.
// The boot-configuration code copies it; tests may replace it on the main
// thread before other threads start.
using CommandRunner = std::function<std::string(const std::vector<std::string>& command, uint32_t& exit_code)>;
extern CommandRunner command_runner;

// run_system_command with each piece of output handed to on_output as it
// arrives, for a tool whose output the user watches while it runs (the
// boot-media script). A machine's own tool hands over its whole output once
// it has ended.
std::string run_system_command_streaming(const std::function<void(std::string)>& on_output,
                                         const std::vector<std::string>& command, uint32_t& exit_code);

// The process-wide streaming runner, bound to run_system_command_streaming;
// replaced as command_runner is.
using StreamingCommandRunner = std::function<std::string(const std::function<void(std::string)>& on_output,
                                                         const std::vector<std::string>& command, uint32_t& exit_code)>;
extern StreamingCommandRunner streaming_command_runner;

} // namespace virel
