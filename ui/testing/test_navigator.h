#pragma once
// A navigator for tests and the test page program: a real page host on the
// queue, with the application's side recorded (boxes, go-home, forgotten
// keys) instead of acted on. Boxes are answered at once with `box_answer`
// unless `boxes_to_host` sends them to the browser; `on_box` sees each one
// before it is answered. User-interface thread.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ui/page_host.h"
#include "ui/page_navigator.h"
#include "ui/ui_queue.h"

namespace vrui::pages::testing {

class TestNavigator : public PageNavigator {
public:
  struct Box {
    std::u16string text;
    BoxIcon icon;
    std::thread::id thread = std::this_thread::get_id(); // the thread that showed it
  };

  explicit TestNavigator(UiQueue& queue, PageHost::Options options = {})
      : queue_(queue), host_(std::make_unique<PageHost>(queue, std::move(options))) {}

  PageHost& host() override { return *host_; }
  UiQueue& queue() override { return queue_; }
  uint32_t ui_language() const override { return language; }
  bool eulas_accepted() const override { return eulas; }
  std::string app_version() const override { return "1.2.3.4"; }
  void register_page_window(WindowId window) override { page_windows.push_back(window); }
  void go_home() override { ++went_home; }
  void forget_restore_key() override { restore_key.clear(); }
  void clear_session_token() override { session_token.clear(); }
  void release_mouse_capture(FrameId frame) override {
    captures_released.push_back(frame);
    PageNavigator::release_mouse_capture(frame);
  }
  int message_box(const std::u16string& text, BoxIcon icon, BoxButtons buttons) override {
    boxes.push_back({text, icon, std::this_thread::get_id()});
    if (on_box) on_box(boxes.back());
    if (boxes_to_host) return host_->message_box(text, icon, buttons);
    return box_answer;
  }

  uint32_t language = 1033;
  bool eulas = false;
  bool boxes_to_host = false;
  int box_answer = kIdOk;
  std::function<void(const Box&)> on_box;
  std::vector<WindowId> page_windows;
  std::vector<FrameId> captures_released;
  std::vector<Box> boxes;
  int went_home = 0;
  std::string restore_key = "RK-1";
  std::string session_token = "session";

private:
  UiQueue& queue_;
  std::unique_ptr<PageHost> host_;
};

} // namespace vrui::pages::testing
