#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/logging.h"
#include "common/unique_fd.h"
#include "platform/machine.h"
#include "platform/win_error.h"

extern char** environ;

namespace virel {
namespace {

// ERROR_GEN_FAILURE: what a failure reads as when errno has no better name.
constexpr uint32_t kErrorGenFailure = 31;

uint32_t error_number(int errno_value) {
  int32_t code = platform::win_error_from_errno(errno_value);
  return code == 0 ? kErrorGenFailure : static_cast<uint32_t>(code);
}

// The pieces of a posix_spawn call, released on every path.
class SpawnSetup {
public:
  SpawnSetup() {
    error_ = ::posix_spawn_file_actions_init(&actions_);
    if (error_ != 0) return;
    actions_ready_ = true;
    error_ = ::posix_spawnattr_init(&attributes_);
    if (error_ != 0) return;
    attributes_ready_ = true;
    // A child starts with an empty signal mask and the default action for
    // SIGPIPE, whatever this process blocks or ignores (ignored signals would
    // otherwise survive the exec).
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    check(::posix_spawnattr_setsigmask(&attributes_, &none));
    check(::posix_spawnattr_setsigdefault(&attributes_, &defaults));
    check(::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (attributes_ready_) ::posix_spawnattr_destroy(&attributes_);
    if (actions_ready_) ::posix_spawn_file_actions_destroy(&actions_);
  }

  void open(int fd, const char* path, int flags) { check(::posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0)); }
  void dup2(int from, int to) { check(::posix_spawn_file_actions_adddup2(&actions_, from, to)); }
  // Only the standard streams reach the child: descriptors another thread
  // opened without close-on-exec stay in this process.
  void close_others() { check(::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)); }

  // 0 or the errno value of the first failure (set-up or start).
  int spawn(pid_t& pid, const char* program, char* const argv[], bool search_path) {
    if (error_ != 0) return error_;
    return search_path ? ::posix_spawnp(&pid, program, &actions_, &attributes_, argv, environ)
                       : ::posix_spawn(&pid, program, &actions_, &attributes_, argv, environ);
  }

private:
  void check(int result) {
    if (error_ == 0) error_ = result;
  }

  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ready_ = false;
  bool attributes_ready_ = false;
  int error_ = 0;
};

std::vector<char*> make_argv(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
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
  std::vector<char*> argv = make_argv(command);

  SpawnSetup setup;
  if (no_std_handles) {
    setup.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    setup.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
    setup.open(STDERR_FILENO, "/dev/null", O_WRONLY);
  }
  setup.close_others();
  pid_t pid = 0;
  int error = setup.spawn(pid, command[0].c_str(), argv.data(), false);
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

std::string execute_command(const std::function<void(std::string)>& on_output, const std::vector<std::string>& command,
                            uint32_t& exit_code) {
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

  std::vector<char*> argv = make_argv(command);
  pid_t pid = 0;
  {
    SpawnSetup setup;
    setup.open(STDIN_FILENO, "/dev/null", O_RDONLY);
    setup.dup2(write_end.get(), STDOUT_FILENO);
    setup.dup2(write_end.get(), STDERR_FILENO);
    setup.close_others();
    int error = setup.spawn(pid, command[0].c_str(), argv.data(), true);
    if (error != 0) {
      exit_code = error_number(error);
      return {};
    }
  }
  // Only the child holds the write end now, so a read sees the pipe's end
  // once the child and whatever it started have closed it.
  write_end.reset();
  int flags = ::fcntl(read_end.get(), F_GETFL);
  if (flags >= 0) ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK);

  std::string output;
  try {
    for (;;) {
      pollfd ready{read_end.get(), POLLIN, 0};
      ::poll(&ready, 1, 100);
      if (drain(read_end.get(), on_output, output) == DrainResult::end) {
        exit_code = wait_for_exit(pid);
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

std::string execute_shell_command(const std::vector<std::string>& command, uint32_t& exit_code) {
  return execute_command([](std::string) {}, command, exit_code);
}

std::string run_system_command(const std::vector<std::string>& command, uint32_t& exit_code) {
  std::string output;
  if (platform::current_machine()->run_system_tool(command, output, exit_code)) return output;
  return execute_shell_command(command, exit_code);
}

CommandRunner command_runner = &run_system_command;

} // namespace virel
