#pragma once
// ControlledChild: a testbed server run as a child process and driven over
// its standard input and output, one JSON line each way. The child announces
// itself with a first line (its ports and the like) once it serves; each
// later line it writes answers one command: {"id": n, "ok": true, ...} or
// {"id": n, "ok": false, "error": "..."}. Lines without the id asked for are
// skipped. The end of its standard input tells the child to end.
//
// The constructor starts the child and returns once the announcement has
// been read (throws std::runtime_error when the child cannot start or ends
// first); the destructor closes the child's input and kills it if it has
// not ended within the stop timeout. The child's standard error is this
// process's. Failures are std::runtime_error texts led by the child's name.
//
// Threads: control, close_input and wait_for_exit may be called from any
// thread; control calls are serialised.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace testbed {

struct ControlledChildOptions {
  std::string name;              // leads every failure text: "<name>: ..."
  std::vector<std::string> argv; // the program first
  bool search_path = false;      // look the program up in PATH
  std::chrono::seconds start_timeout{60};
  std::chrono::seconds stop_timeout{10};
};

class ControlledChild {
public:
  explicit ControlledChild(ControlledChildOptions options);
  ~ControlledChild();
  ControlledChild(const ControlledChild&) = delete;
  ControlledChild& operator=(const ControlledChild&) = delete;

  // The first line, parsed.
  const nlohmann::json& announcement() const noexcept { return announcement_; }
  pid_t process_id() const noexcept { return pid_; }

  // Sends one command ({"op": ...}; "id" is set here) and returns the
  // reply's fields without "id" and "ok". A refusal throws with the child's
  // error text.
  nlohmann::json control(nlohmann::json command, std::chrono::seconds timeout);

  // Ends the child's input (control calls fail from then on).
  void close_input();
  // The exit status once the child has ended within the timeout (128 plus
  // the signal number when a signal ended it), else nullopt.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

  std::runtime_error failure(const std::string& what) const;

private:
  std::string read_line(std::chrono::steady_clock::time_point deadline);
  void stop() noexcept;

  const ControlledChildOptions options_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  int to_child_ = -1;   // the child's standard input
  int from_child_ = -1; // the child's standard output
  std::string buffered_;
  nlohmann::json announcement_;
  uint64_t next_id_ = 1;
  std::mutex mutex_;
};

} // namespace testbed
