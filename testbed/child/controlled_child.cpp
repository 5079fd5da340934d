/*
 * Runs a program with its standard input and output tied to two pipes and exchanges JSON lines
 * with it. The announcement and all replies come through read_line, which keeps surplus bytes in
 * one buffer, so no other code may read from that pipe. Commands and replies are matched by a
 * rising id. Ending goes in steps: close the input, wait, kill if needed, then collect the exit
 * status. A descriptor or process id of -1 means there is none, which lets the clean-up run more
 * than once.
 */
#include "testbed/child/controlled_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/file_descriptor_stream.h"

// Handed to the spawn call unchanged, so the child inherits this process's environment.
extern char** environ;

namespace testbed {

namespace {

// Takes the descriptor by reference and sets it to -1, so a second call cannot close a number that
// has since been given to another file.
void close_if_open(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// An exit with code 3 gives 3; an end by SIGKILL, signal 9, gives 137. Anything else gives -1.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

} // namespace

std::runtime_error ControlledChild::failure(const std::string& what) const {
  return std::runtime_error(options_.name + ": " + what);
}

// The destructor does not run when a constructor throws, so every failing path here has to release
// its own descriptors and, once started, the child.
ControlledChild::ControlledChild(ControlledChildOptions options) : options_(std::move(options)) {
  if (options_.argv.empty()) throw failure("no program to start");
  int in_pipe[2];
  int out_pipe[2];
  // O_CLOEXEC keeps the original pipe ends out of the child; the copies made by dup2 lose the flag
  // and stay open as 0 and 1. If the child inherited the write end of its own input, it would
  // never see that input end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw failure(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    // Saved first, because the close calls may overwrite errno.
    const int saved = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw failure(std::string("pipe: ") + std::strerror(saved));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // posix_spawn wants writable char pointers and options_ is const, hence the copy. argv points
  // into these strings, so the vector must not change until the spawn call is done.
  std::vector<std::string> arguments = options_.argv;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Both calls return the error number instead of setting errno, so the failure text below is made
  // from spawned.
  const int spawned = options_.search_path ? ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ)
                                           : ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  // The child's pipe ends are closed here as well: while this process held the write end of the
  // output, read_line would never see its end.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  if (spawned != 0) {
    // After a failed spawn the value of pid_ is unspecified; -1 keeps it from being waited for or
    // killed.
    pid_ = -1;
    close_if_open(to_child_);
    close_if_open(from_child_);
    throw failure("cannot start " + options_.argv.front() + ": " + std::strerror(spawned));
  }
  try {
    announcement_ = nlohmann::json::parse(read_line(std::chrono::steady_clock::now() + options_.start_timeout));
    if (!announcement_.is_object()) throw failure("the first line is no JSON object");
  } catch (const std::exception& error) {
    stop();
    throw failure(std::string("did not start: ") + error.what());
  }
}

ControlledChild::~ControlledChild() { stop(); }

// Takes the same lock as control, so the descriptor is not closed in the middle of a command; the
// call waits until a running one is done.
void ControlledChild::close_input() {
  std::lock_guard<std::mutex> lock(mutex_);
  close_if_open(to_child_);
}

std::optional<int> ControlledChild::wait_for_exit(std::chrono::milliseconds timeout) {
  // A child can be collected only once, so later calls answer from the stored status.
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_status_ = decode_status(status);
      pid_ = -1;
      return exit_status_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    // Tested after waitpid, so even a timeout of zero looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // waitpid offers no timeout; the child's end is polled.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ControlledChild::stop() noexcept {
  close_if_open(to_child_); // the end of its input ends the child
  if (pid_ > 0 && !wait_for_exit(options_.stop_timeout)) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The loop above has collected the killed child, so no zombie is left. This path stores no
    // exit status.
    pid_ = -1;
  }
  // Closed last, because a child still writing while it shuts down would otherwise get SIGPIPE.
  close_if_open(from_child_);
}

std::string ControlledChild::read_line(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // One read may bring several lines or part of one: from "a\nb" this returns "a" and leaves "b"
    // for the next call. The deadline is not looked at while a full line is waiting.
    const size_t newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw failure("no reply in time");
    pollfd entry{from_child_, POLLIN, 0};
    // The cap of 1000 ms keeps the value within an int; the remaining time is worked out anew on
    // each round.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) throw failure(std::string("poll: ") + std::strerror(errno));
    if (ready <= 0) continue;
    char chunk[65536];
    const ssize_t got = ::read(from_child_, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw failure(std::string("read: ") + std::strerror(errno));
    }
    // The end of the output: a last piece without a newline is not returned as a line.
    if (got == 0) throw failure("it has ended");
    buffered_.append(chunk, static_cast<size_t>(got));
  }
}

nlohmann::json ControlledChild::control(nlohmann::json command, std::chrono::seconds timeout) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (to_child_ < 0) throw failure("its input is closed");
  const uint64_t id = next_id_++;
  command["id"] = id;
  const std::string line = command.dump() + "\n";
  std::error_code error;
  virel::FileDescriptorStream pipe(to_child_, false);
  if (pipe.write(line.data(), line.size(), error) != line.size()) {
    throw failure("cannot write a command: " + error.message());
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    nlohmann::json reply = nlohmann::json::parse(read_line(deadline));
    // Passes over lines that answer something else, such as the late reply to command 3, which
    // timed out, while command 4 is waiting.
    if (!reply.is_object() || reply.value("id", nlohmann::json()) != nlohmann::json(id)) continue;
    // A reply without "ok" counts as a refusal.
    if (!reply.value("ok", false)) {
      throw failure(command.value("op", std::string("?")) + ": " + reply.value("error", std::string("refused")));
    }
    reply.erase("id");
    reply.erase("ok");
    return reply;
  }
}

} // namespace testbed
