/*
 * Passes SIGTERM and SIGINT from the handler through a pipe to a watcher thread, which posts the
 * quit to the queue. The handler finds the pipe through a global, -1 when there is none, and a
 * different byte tells the thread to stop.
 */
#include "app/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/logging.h"

namespace virel {

namespace {

std::atomic<int> g_signal_pipe{-1};

constexpr char kStop = 's';
constexpr char kTerminate = 't';

extern "C" void on_termination_signal(int) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  const int fd = g_signal_pipe.load();
  if (fd >= 0) {
    const char byte = kTerminate;
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

} // namespace

TerminationSignals::TerminationSignals(vrui::pages::UiQueue& queue) : queue_(queue) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) {
    log_error("no termination watch: {}", std::strerror(errno));
    return;
  }
  // Set before the handlers go in, so the first signal already finds the pipe.
  g_signal_pipe.store(pipe_[1]);
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, &previous_term_);
  ::sigaction(SIGINT, &action, &previous_int_);
  installed_ = true;
  watcher_ = std::thread([this] { watch(); });
}

TerminationSignals::~TerminationSignals() {
  if (!installed_) {
    if (pipe_[0] >= 0) ::close(pipe_[0]);
    if (pipe_[1] >= 0) ::close(pipe_[1]);
    return;
  }
  ::sigaction(SIGTERM, &previous_term_, nullptr);
  ::sigaction(SIGINT, &previous_int_, nullptr);
  // Wakes the blocked read; without it join could wait forever. The pipe is closed only after the
  // thread has ended.
  const char byte = kStop;
  [[maybe_unused]] const ssize_t written = ::write(pipe_[1], &byte, 1);
  watcher_.join();
  g_signal_pipe.store(-1);
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

void TerminationSignals::watch() {
  for (;;) {
    char byte = 0;
    const ssize_t got = ::read(pipe_[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || byte == kStop) return;
    log_info("termination requested: taking the exit path");
    queue_.post_quit(0);
  }
}

} // namespace virel
