#pragma once
// The downloads of NetworkRequest that are running now, so that an abort
// reaches exactly those: a download registers for its whole transfer, and
// abort_running_downloads marks every registered one. A download that starts
// after the abort is not touched, and an abort made while none runs is lost
// on purpose (it was meant for a download that has already ended).
//
// Any thread may register, test and abort; the list has one mutex, the
// abort mark of a download is an atomic that its transfer tests without it.

#include <atomic>

namespace virel {

class RunningDownload {
public:
  RunningDownload();
  ~RunningDownload();
  RunningDownload(const RunningDownload&) = delete;
  RunningDownload& operator=(const RunningDownload&) = delete;

  bool abort_requested() const noexcept { return abort_.load(std::memory_order_acquire); }

private:
  friend bool abort_running_downloads();
  std::atomic<bool> abort_{false};
};

// Asks every running download to stop. Returns true when one of them had
// already been asked (an abort was still pending), false otherwise.
bool abort_running_downloads();

} // namespace virel
