#pragma once
// TerminationSignals: SIGTERM and SIGINT end the program through its exit
// path (a quit of the user-interface queue, which ends every page loop),
// instead of killing it with the services, the browser and the log still
// open. The handler only writes to a pipe; a thread of the watch posts the
// quit. The handlers before it are restored when the watch goes.
//
// One watch at a time per process. Construction and destruction on the
// queue's thread.

#include <signal.h>

#include <thread>

#include "ui/ui_queue.h"

namespace virel {

class TerminationSignals {
public:
  explicit TerminationSignals(vrui::pages::UiQueue& queue);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // False when the pipe or the handlers could not be set up (logged); the
  // program then runs without the watch.
  bool installed() const noexcept { return installed_; }

private:
  void watch();

  vrui::pages::UiQueue& queue_;
  int pipe_[2] = {-1, -1};
  struct sigaction previous_term_ {};
  struct sigaction previous_int_ {};
  bool installed_ = false;
  std::thread watcher_;
};

} // namespace virel
