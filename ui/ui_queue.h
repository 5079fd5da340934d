#pragma once
// UiQueue: the one message queue of the user-interface thread, standing in
// for the platform's thread and window messages. Windows are numbered by the
// queue and may have a parent. A window message passes the pre-translation
// of its window, then of each parent in turn, until one handles it; what none
// handles reaches the window's procedure. A thread message (window 0) is
// offered to the pre-translation of every window in registration order until
// one handles it. Timers are window timers on the queue's clock and arrive
// as kTimerMessage (wparam: the timer's id) when nothing else waits.
//
// Loops nest: run() is the main loop, run_until() a modal loop inside any
// handler, and both serve the same queue. A quit ends every loop that is
// running and every loop started after it.
//
// Threads: post_message, post_thread_message, post_task, post_quit and wake
// may be called from any thread; everything else belongs to the thread that
// made the queue. Windows must outlive their registration.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "common/clock.h"

namespace vrui::pages {

using WindowId = uint64_t;

struct UiMessage {
  WindowId window = 0; // 0: a thread message
  uint32_t message = 0;
  uint64_t wparam = 0;
  int64_t lparam = 0;
  // The cursor's position on the screen when the message was posted, as
  // the platform's message carries it.
  int32_t x = 0;
  int32_t y = 0;
};

inline constexpr uint32_t kTimerMessage = 0x0113;

class UiWindow {
public:
  virtual ~UiWindow() = default;
  // True when the message was handled and goes no further.
  virtual bool pre_translate_message(const UiMessage& /*message*/) { return false; }
  virtual void window_proc(const UiMessage& /*message*/) {}
};

class UiQueue {
public:
  explicit UiQueue(virel::Clock& clock = virel::system_clock());
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;

  virel::Clock& clock() const noexcept { return clock_; }
  bool on_ui_thread() const noexcept { return std::this_thread::get_id() == owner_; }

  WindowId add_window(UiWindow& window, WindowId parent = 0);
  // Drops the window, its timers and the messages still queued for it.
  void remove_window(WindowId window);
  bool has_window(WindowId window) const;
  WindowId parent_of(WindowId window) const;

  // False when the window does not exist (the message is dropped).
  bool post_message(WindowId window, uint32_t message, uint64_t wparam = 0, int64_t lparam = 0);
  bool post_message(const UiMessage& message);
  void post_thread_message(uint32_t message, uint64_t wparam = 0, int64_t lparam = 0);
  // Work for the user-interface thread, run in order with the messages.
  void post_task(std::function<void()> task);
  // Delivers at once, on the user-interface thread, as a posted message
  // would be delivered.
  void send_message(const UiMessage& message);
  // Wakes a waiting loop so that it tests its condition again.
  void wake();

  // A repeating timer; setting an id again restarts it.
  void set_timer(WindowId window, uint32_t timer_id, virel::Clock::Duration period);
  void kill_timer(WindowId window, uint32_t timer_id);

  void post_quit(int exit_code);
  bool quitting() const;
  // For another thread waiting on work it posted: blocks until done() holds
  // (true) or a quit came (false). done() is tested under the queue's lock,
  // after each notify_waiters() and at the quit.
  bool wait_unless_quit(const std::function<bool()>& done);
  void notify_waiters();
  // Serves the queue until a quit; returns its exit code.
  int run();
  // Serves the queue until done() holds (true), the deadline passes or a
  // quit comes (false). done() is tested before each message and after
  // every wake.
  bool run_until(const std::function<bool()>& done, std::optional<virel::Clock::SteadyTime> deadline = std::nullopt);

private:
  using Item = std::variant<UiMessage, std::function<void()>>;
  struct Timer {
    WindowId window;
    uint32_t id;
    virel::Clock::Duration period;
  };
  using TimerKey = std::pair<virel::Clock::SteadyTime, uint64_t>;

  // The next thing to do, or none when the wait ended first (deadline,
  // quit, wake).
  std::optional<Item> next(std::optional<virel::Clock::SteadyTime> deadline);
  void dispatch(const UiMessage& message);

  virel::Clock& clock_;
  const std::thread::id owner_;

  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<Item> items_;
  bool woken_ = false;
  std::optional<int> quit_;

  // user-interface thread only
  struct Registered {
    UiWindow* window;
    WindowId parent;
  };
  std::map<WindowId, Registered> windows_;
  WindowId next_window_ = 1;
  std::map<TimerKey, Timer> timers_;
  uint64_t next_timer_seq_ = 0;
};

} // namespace vrui::pages
