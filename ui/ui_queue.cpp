/*
 * Serves posted messages, tasks and timers to registered windows from one loop that may be nested
 * inside its own handlers. Posting functions append under mutex_ and signal ready_; run_until
 * takes one item at a time from next and runs it with the mutex released, so handlers can post,
 * change windows or start another loop. The registrations, items, timers, quit code and wake flag
 * share that one mutex. A quit code stays set once posted, which is how it ends the inner loop and
 * then each outer one.
 */
#include "ui/ui_queue.h"

#include <utility>

namespace vrui::pages {

namespace {
// A loop with nothing to wait for still wakes now and then; a wake or a
// posted item ends the wait early.
constexpr virel::Clock::Duration kLongestWait = std::chrono::hours(1);
} // namespace

UiQueue::UiQueue(virel::Clock& clock) : clock_(clock), owner_(std::this_thread::get_id()) {}

// Stores the pointer without owning it, so the window must be removed before it is destroyed. A
// parent of 0 means none, as dispatch ends its walk there.
WindowId UiQueue::add_window(UiWindow& window, WindowId parent) {
  std::lock_guard lock(mutex_);
  const WindowId id = next_window_++;
  windows_.emplace(id, Registered{&window, parent});
  return id;
}

// Also drops the window's timers and its queued messages. Tasks and thread messages stay, since
// they belong to no window, and children keep the removed id as their parent.
void UiQueue::remove_window(WindowId window) {
  std::lock_guard lock(mutex_);
  windows_.erase(window);
  for (auto it = timers_.begin(); it != timers_.end();) {
    it = it->second.window == window ? timers_.erase(it) : std::next(it);
  }
  for (auto it = items_.begin(); it != items_.end();) {
    const auto* message = std::get_if<UiMessage>(&*it);
    it = message && message->window == window ? items_.erase(it) : std::next(it);
  }
}

bool UiQueue::has_window(WindowId window) const {
  std::lock_guard lock(mutex_);
  return windows_.count(window) != 0;
}

WindowId UiQueue::parent_of(WindowId window) const {
  std::lock_guard lock(mutex_);
  const auto found = windows_.find(window);
  // 0 stands both for a window without a parent and for one that is not registered.
  return found == windows_.end() ? 0 : found->second.parent;
}

bool UiQueue::post_message(WindowId window, uint32_t message, uint64_t wparam, int64_t lparam) {
  return post_message(UiMessage{window, message, wparam, lparam});
}

bool UiQueue::post_message(const UiMessage& message) {
  {
    // The check and the append share one lock, so a message is either refused or already queued
    // when remove_window clears the queue.
    std::lock_guard lock(mutex_);
    if (windows_.count(message.window) == 0) return false;
    items_.emplace_back(message);
  }
  ready_.notify_all();
  return true;
}

void UiQueue::post_thread_message(uint32_t message, uint64_t wparam, int64_t lparam) {
  {
    std::lock_guard lock(mutex_);
    // Window 0 makes dispatch offer the message to the registered windows instead of to one
    // target.
    items_.emplace_back(UiMessage{0, message, wparam, lparam, 0, 0});
  }
  ready_.notify_all();
}

void UiQueue::post_task(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    items_.emplace_back(std::move(task));
  }
  ready_.notify_all();
}

void UiQueue::wake() {
  {
    std::lock_guard lock(mutex_);
    // The flag outlasts the notification, so a wake sent while no loop is waiting still makes the
    // following call to next return empty.
    woken_ = true;
  }
  ready_.notify_all();
}

void UiQueue::set_timer(WindowId window, uint32_t timer_id, virel::Clock::Duration period) {
  // Setting a timer again replaces it. The call comes before the lock because kill_timer takes the
  // same mutex.
  kill_timer(window, timer_id);
  std::lock_guard lock(mutex_);
  // The sequence number keeps timers due at the same instant apart and fires them in the order
  // they were set.
  timers_.emplace(TimerKey{clock_.steady_now() + period, next_timer_seq_++}, Timer{window, timer_id, period});
}

void UiQueue::kill_timer(WindowId window, uint32_t timer_id) {
  std::lock_guard lock(mutex_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.window == window && it->second.id == timer_id) {
      timers_.erase(it);
      return;
    }
  }
}

void UiQueue::post_quit(int exit_code) {
  {
    std::lock_guard lock(mutex_);
    // The first code wins: post_quit(3) followed by post_quit(0) leaves 3.
    if (!quit_) quit_ = exit_code;
  }
  ready_.notify_all();
}

// Blocks without serving the queue. done runs with mutex_ held, so it must not call functions here
// that lock it; a condition that comes true counts even after a quit.
bool UiQueue::wait_unless_quit(const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return quit_.has_value() || done(); });
  return !quit_.has_value() || done();
}

void UiQueue::notify_waiters() {
  { std::lock_guard lock(mutex_); }
  ready_.notify_all();
}

bool UiQueue::quitting() const {
  std::lock_guard lock(mutex_);
  return quit_.has_value();
}

std::optional<UiQueue::Item> UiQueue::next(std::optional<virel::Clock::SteadyTime> deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A quit comes before the queued items, which then stay unserved. Only woken_ is cleared here.
    if (quit_ || woken_) {
      woken_ = false;
      return std::nullopt;
    }
    if (!items_.empty()) {
      Item item = std::move(items_.front());
      items_.pop_front();
      return item;
    }
    const auto now = clock_.steady_now();
    // Timers are looked at only once items_ is empty, so posted work delays them.
    if (!timers_.empty() && timers_.begin()->first.first <= now) {
      auto node = timers_.extract(timers_.begin());
      // Copied because the node is moved back into the map below. With a period of 5 s, a timer
      // due at 10 s but served at 12 s is next due at 17 s.
      const Timer timer = node.mapped();
      // Repeats from now, as a late timer does not fire twice to catch up.
      node.key() = TimerKey{now + timer.period, next_timer_seq_++};
      timers_.insert(std::move(node));
      return Item(UiMessage{timer.window, kTimerMessage, timer.id, 0, 0, 0});
    }
    // Tested after items and timers, so work that is already due is still served when the deadline
    // has passed.
    if (deadline && *deadline <= now) return std::nullopt;
    // The wait ends at the earliest of three times: with a timer due in 5 s and a deadline in 2 s
    // it lasts 2 s, and the loop then looks again.
    auto until = now + kLongestWait;
    if (!timers_.empty() && timers_.begin()->first.first < until) until = timers_.begin()->first.first;
    if (deadline && *deadline < until) until = *deadline;
    clock_.wait_for(lock, ready_, until - now, [this] { return quit_ || woken_ || !items_.empty(); });
  }
}

void UiQueue::dispatch(const UiMessage& message) {
  if (message.window == 0) {
    std::vector<UiWindow*> windows;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, registered] : windows_) windows.push_back(registered.window);
    }
    for (UiWindow* window : windows) {
      // The first window that returns true ends the round; a thread message reaches no
      // window_proc.
      if (window->pre_translate_message(message)) return;
    }
    return;
  }
  UiWindow* target = nullptr;
  WindowId at = message.window;
  bool first = true;
  while (at != 0) {
    UiWindow* window = nullptr;
    WindowId parent = 0;
    {
      std::lock_guard lock(mutex_);
      const auto found = windows_.find(at);
      // A parent that is gone cuts the walk short, but the target still gets its message; if the
      // target itself is gone, target stays null.
      if (found == windows_.end()) break;
      window = found->second.window;
      parent = found->second.parent;
    }
    if (first) target = window;
    first = false;
    if (window->pre_translate_message(message)) return;
    at = parent;
  }
  // A window that went while its message passed its parents gets nothing.
  if (target && has_window(message.window)) target->window_proc(message);
}

// Runs the window's procedure at once on the calling thread, past the queue and pre-translation.
// An unregistered window is ignored.
void UiQueue::send_message(const UiMessage& message) {
  UiWindow* target = nullptr;
  {
    std::lock_guard lock(mutex_);
    const auto found = windows_.find(message.window);
    if (found != windows_.end()) target = found->second.window;
  }
  if (target) target->window_proc(message);
}

int UiQueue::run() {
  // With neither a condition nor a deadline, only a quit ends this loop.
  run_until(nullptr);
  std::lock_guard lock(mutex_);
  return quit_.value_or(0);
}

bool UiQueue::run_until(const std::function<bool()>& done, std::optional<virel::Clock::SteadyTime> deadline) {
  for (;;) {
    // Quit is tested before done, so after a quit the result is false even if the condition holds.
    // done runs without the mutex here and may use the queue.
    if (quitting()) return false;
    if (done && done()) return true;
    std::optional<Item> item = next(deadline);
    // No item means a quit, a wake or the deadline, so each is checked again. done comes before
    // the deadline, so a condition met just in time gives true; a mere wake goes round again.
    if (!item) {
      if (quitting()) return false;
      if (done && done()) return true;
      if (deadline && clock_.steady_now() >= *deadline) return false;
      continue;
    }
    if (auto* task = std::get_if<std::function<void()>>(&*item)) {
      (*task)();
    } else {
      dispatch(std::get<UiMessage>(*item));
    }
  }
}

} // namespace vrui::pages
