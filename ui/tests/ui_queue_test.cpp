// The user-interface queue: the road of a window message through the
// pre-translation of its window and its parents, thread messages, timers on
// a fake clock, nested loops and the quit that ends them all.
#include "ui/ui_queue.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/fake_clock.h"

namespace vrui::pages {
namespace {

// Records what reached it; handles the messages listed in `handles`.
class Recorder : public UiWindow {
public:
  Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
  bool pre_translate_message(const UiMessage& message) override {
    log_.push_back(name_ + " pre " + std::to_string(message.message));
    for (const uint32_t handled : handles) {
      if (handled == message.message) return true;
    }
    return false;
  }
  void window_proc(const UiMessage& message) override {
    log_.push_back(name_ + " proc " + std::to_string(message.message) + " " + std::to_string(message.wparam));
  }
  std::vector<uint32_t> handles;

private:
  std::string name_;
  std::vector<std::string>& log_;
};

TEST(UiQueueTest, WindowMessagesPassTheirWindowThenEachParentThenReachTheProcedure) {
  UiQueue queue;
  std::vector<std::string> log;
  Recorder main("main", log), child("child", log), popup("popup", log);
  const WindowId main_id = queue.add_window(main);
  const WindowId child_id = queue.add_window(child, main_id);
  const WindowId popup_id = queue.add_window(popup, child_id);
  main.handles = {2000};

  EXPECT_TRUE(queue.post_message(popup_id, 1925));
  EXPECT_TRUE(queue.post_message(popup_id, 2000));
  queue.post_task([&] { queue.post_quit(0); });
  EXPECT_EQ(queue.run(), 0);
  EXPECT_EQ(log, (std::vector<std::string>{"popup pre 1925", "child pre 1925", "main pre 1925", "popup proc 1925 0",
                                           "popup pre 2000", "child pre 2000", "main pre 2000"}));

  // A window that went gets nothing more; posting to it is refused.
  queue.remove_window(popup_id);
  EXPECT_FALSE(queue.post_message(popup_id, 1));
  EXPECT_EQ(queue.parent_of(child_id), main_id);
}

TEST(UiQueueTest, ThreadMessagesAreOfferedToWindowsInRegistrationOrderUntilOneHandlesThem) {
  UiQueue queue;
  std::vector<std::string> log;
  Recorder first("first", log), second("second", log), third("third", log);
  queue.add_window(first);
  queue.add_window(second);
  queue.add_window(third);
  second.handles = {1127};
  queue.post_thread_message(1127, 42);
  queue.run_until([&] { return log.size() >= 2; });
  EXPECT_EQ(log, (std::vector<std::string>{"first pre 1127", "second pre 1127"}));
}

TEST(UiQueueTest, TimersFireOnTheClockRepeatAndStopWhenKilled) {
  virel::FakeClock clock;
  UiQueue queue(clock);
  std::vector<std::string> log;
  Recorder page("page", log);
  const WindowId id = queue.add_window(page);
  queue.set_timer(id, 7, std::chrono::seconds(5));

  // Nothing is due: the loop waits on the clock until the deadline.
  EXPECT_FALSE(queue.run_until([&] { return !log.empty(); }, clock.steady_now()));
  EXPECT_TRUE(log.empty());

  std::thread driver([&] {
    for (int i = 0; i < 2; ++i) clock.advance_to_next_wait();
  });
  queue.run_until([&] { return log.size() >= 4; });
  driver.join();
  EXPECT_EQ(log, (std::vector<std::string>{"page pre 275", "page proc 275 7", "page pre 275", "page proc 275 7"}));
  EXPECT_EQ(clock.elapsed(), std::chrono::seconds(10));

  queue.kill_timer(id, 7);
  log.clear();
  clock.advance(std::chrono::seconds(60));
  EXPECT_FALSE(queue.run_until([&] { return !log.empty(); }, clock.steady_now()));
  EXPECT_TRUE(log.empty());
}

TEST(UiQueueTest, NestedLoopsServeTheSameQueueAndAQuitEndsEveryLoop) {
  UiQueue queue;
  std::vector<std::string> order;
  bool inner_done = false;
  bool inner_result = true;
  bool later_result = true;
  queue.post_task([&] {
    order.push_back("outer task");
    // A modal loop inside a handler: it serves what comes after.
    queue.post_task([&] { order.push_back("served inside"); });
    queue.post_task([&] { queue.post_quit(3); });
    inner_result = queue.run_until([&] { return inner_done; });
    order.push_back("inner ended");
    // A loop begun after the quit ends at once.
    later_result = queue.run_until([] { return false; });
  });
  EXPECT_EQ(queue.run(), 3);
  EXPECT_FALSE(inner_result);
  EXPECT_FALSE(later_result);
  EXPECT_EQ(order, (std::vector<std::string>{"outer task", "served inside", "inner ended"}));
}

TEST(UiQueueTest, OtherThreadsPostAndWakeTheWaitingLoop) {
  UiQueue queue;
  std::vector<std::string> log;
  Recorder page("page", log);
  const WindowId id = queue.add_window(page);
  std::thread worker([&] { queue.post_message(id, 1130, 5); });
  queue.run_until([&] { return log.size() >= 2; });
  worker.join();
  EXPECT_EQ(log.back(), "page proc 1130 5");
}

} // namespace
} // namespace vrui::pages
