#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/logging.h"
#include "common/unique_fd.h"
#include "platform/child_process.h"
#include "platform/machine.h"
#include "platform/win_error.h"

namespace virel {
namespace {

// ERROR_GEN_FAILURE: what a failure reads as when errno has no better name.
constexpr uint32_t kErrorGenFailure = 31;

uint32_t error_number(int errno_value) {
  int32_t code = platform::win_error_from_errno(errno_value);
  return code == 0 ? kErrorGenFailure : static_cast<uint32_t>(code);
}

uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return kErrorGenFailure;
}

// Blocks until pid has ended; its exit code.
uint32_t wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return kErrorGenFailure;
  }
  return exit_code_of(status);
}

// wait_for_exit that kills pid's group once stop reads true; then
// ERROR_CANCELLED.
uint32_t wait_or_stop(pid_t pid, const std::atomic<bool>& stop) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return exit_code_of(status);
    if (done < 0 && errno != EINTR) return kErrorGenFailure;
    if (stop.load()) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      wait_for_exit(pid);
      return static_cast<uint32_t>(platform::kErrorCancelled);
    }
    ::poll(nullptr, 0, 50);
  }
}

enum class DrainResult { more, end };

// Reads what the pipe holds now. Every piece goes whole to the callback and
// the output, zero bytes included. end: no writer is left (or the pipe broke).
DrainResult drain(int fd, const std::function<void(std::string)>& on_output, std::string& output) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      std::string piece(buffer, static_cast<size_t>(n));
      output += piece;
      if (on_output) on_output(std::move(piece));
      continue;
    }
    if (n == 0) return DrainResult::end;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return DrainResult::more;
    return DrainResult::end;
  }
}

} // namespace

LaunchResult launch_process(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                            bool no_std_handles, uint32_t& process_id, bool wait) {
  std::vector<std::string> command;
  command.reserve(arguments.size() + 1);
  command.push_back(executable.string());
  command.insert(command.end(), arguments.begin(), arguments.end());

  platform::ChildOptions options;
  if (no_std_handles) {
    options.stdin_fd = platform::kNullStream;
    options.stdout_fd = platform::kNullStream;
    options.stderr_fd = platform::kNullStream;
  }
  // A program waited for ends with this process; one started to go on by
  // itself (the updated tool that takes over) must outlive it.
  if (!wait) options.death_signal = 0;
  pid_t pid = 0;
  int error = platform::start_child(command, options, pid);
  if (error != 0) {
    LaunchResult failed;
    failed.error = error_number(error);
    log_error_code(static_cast<int32_t>(failed.error), "failed to create process");
    return failed;
  }
  process_id = static_cast<uint32_t>(pid);
  LaunchResult result;
  result.started = true;
  if (wait) {
    result.exit_code = wait_for_exit(pid);
  } else {
    // Nobody else waits for it; reap it so that it leaves no zombie behind.
    std::thread([pid] { wait_for_exit(pid); }).detach();
  }
  return result;
}

namespace {

std::string run_captured(const std::function<void(std::string)>& on_output, const std::vector<std::string>& command,
                         uint32_t& exit_code, const std::atomic<bool>* stop) {
  if (command.empty() || command[0].empty()) {
    exit_code = static_cast<uint32_t>(platform::kErrorInvalidParameter);
    return {};
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    exit_code = error_number(errno);
    return {};
  }
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);

  pid_t pid = 0;
  platform::ChildOptions options;
  options.search_path = true;
  options.stdin_fd = platform::kNullStream;
  options.stdout_fd = write_end.get();
  options.stderr_fd = write_end.get();
  // A program that may be stopped leads a group of its own, so that what it
  // started ends with it.
  if (stop) options.group = platform::ChildOptions::Group::new_group;
  if (int error = platform::start_child(command, options, pid); error != 0) {
    exit_code = error_number(error);
    return {};
  }
  // Only the child holds the write end now, so a read sees the pipe's end
  // once the child and whatever it started have closed it.
  write_end.reset();
  int flags = ::fcntl(read_end.get(), F_GETFL);
  if (flags >= 0) ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK);

  std::string output;
  try {
    for (;;) {
      if (stop && stop->load()) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        wait_for_exit(pid);
        exit_code = static_cast<uint32_t>(platform::kErrorCancelled);
        break;
      }
      pollfd ready{read_end.get(), POLLIN, 0};
      ::poll(&ready, 1, 100);
      if (drain(read_end.get(), on_output, output) == DrainResult::end) {
        exit_code = stop ? wait_or_stop(pid, *stop) : wait_for_exit(pid);
        break;
      }
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) {
        // The last output the program wrote before it ended; a program it
        // started may keep the pipe open, so this drain does not wait.
        drain(read_end.get(), on_output, output);
        exit_code = done == pid ? exit_code_of(status) : kErrorGenFailure;
        break;
      }
    }
  } catch (...) {
    // The callback threw: stop reading (the child sees a broken pipe) and
    // leave no zombie behind.
    read_end.reset();
    wait_for_exit(pid);
    throw;
  }
  return output;
}

} // namespace

std::string execute_command(const std::function<void(std::string)>& on_output, const std::vector<std::string>& command,
                            uint32_t& exit_code) {
  return run_captured(on_output, command, exit_code, nullptr);
}

std::string execute_command(const std::function<void(std::string)>& on_output, const std::vector<std::string>& command,
                            uint32_t& exit_code, const std::atomic<bool>& stop) {
  return run_captured(on_output, command, exit_code, &stop);
}

std::string execute_shell_command(const std::vector<std::string>& command, uint32_t& exit_code) {
  return execute_command([](std::string) {}, command, exit_code);
}

std::string run_system_command(const std::vector<std::string>& command, uint32_t& exit_code) {
  std::string output;
  if (platform::current_machine()->run_system_tool(command, output, exit_code)) return output;
  return execute_shell_command(command, exit_code);
}

CommandRunner command_runner = &run_system_command;

std::string run_system_command_streaming(const std::function<void(std::string)>& on_output,
                                         const std::vector<std::string>& command, uint32_t& exit_code) {
  std::string output;
  if (platform::current_machine()->run_system_tool(command, output, exit_code)) {
    if (on_output && !output.empty()) on_output(output);
    return output;
  }
  return execute_command(on_output, command, exit_code);
}

StreamingCommandRunner streaming_command_runner = &run_system_command_streaming;

} // namespace virel
