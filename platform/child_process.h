#pragma once
// Starting another program as a child of this process, by argument vector
// (argv[0] is the program; no shell ever parses it). Every program the tool
// starts goes through start_child, so that each gets the same set-up: an
// empty signal mask and SIGPIPE at its default action (whatever this
// process blocks or ignores), only the standard streams open, and, unless
// the caller says otherwise, a death signal: the child is sent SIGKILL when
// the thread that started it ends, which covers this process dying by any
// means, SIGKILL included. Without it a 7-Zip or a browser the tool started
// would outlive a tool that was killed, still writing into the folders it
// was given.
//
// The death signal follows the starting thread, not the process (Linux
// ties it to the thread that forked): a caller that does not wait for its
// child on the thread that started it either lets that thread live as
// long as the child (the user-interface thread, say), or asks for no death
// signal (a program meant to outlive the tool, such as its own successor).
//
// Threads: any thread; nothing is shared between calls. The child runs
// only async-signal-safe calls between its vfork and exec, so a lock
// another thread holds meanwhile cannot hang it.

#include <sys/types.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A standard stream of the child: this process's own (kInheritStream), the
// null device (kNullStream), or a descriptor of the caller's, which stays
// open in the caller.
inline constexpr int kInheritStream = -1;
inline constexpr int kNullStream = -2;

struct ChildOptions {
  // Look argv[0] up on PATH when it holds no '/'.
  bool search_path = false;
  int stdin_fd = kInheritStream;
  int stdout_fd = kInheritStream;
  int stderr_fd = kInheritStream;
  // A process group of its own (killing the group reaches whatever the
  // child starts), or a session of its own (no terminal of ours).
  enum class Group { same, new_group, new_session };
  Group group = Group::same;
  // Sent to the child when the starting thread ends; 0 for none.
  int death_signal = SIGKILL;
  // "NAME=value" texts in place of this process's environment.
  std::optional<std::vector<std::string>> environment;
};

// Starts the program; 0 with pid set, or the errno value of why it did not
// start (ENOENT for a program that is not there or not on PATH, EACCES for
// one that may not be run, ...). A child that started is the caller's to
// wait for.
int start_child(const std::vector<std::string>& argv, const ChildOptions& options, pid_t& pid);

// Runs argv (looked up on PATH when argv[0] holds no '/') with no input and
// its output discarded, and waits for it: its exit status, or -1 when it did
// not start or ended by a signal.
int run_quietly(const std::vector<std::string>& argv);

} // namespace platform
