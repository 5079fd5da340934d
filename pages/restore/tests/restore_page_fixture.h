#pragma once
// The restore page against a fake document browser, recording services and
// a fake clock: what the page's native code asks of its document, the
// backup service and the machine. A watchdog in real time only ends a test
// that is failing; nothing waits on it to show that nothing happened (the
// string-table click is the barrier for that: the page handles its
// document's events in order).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ui/testing/fake_document_browser.h"
#include "ui/testing/test_navigator.h"
#include "common/logging.h"
#include "common/testing/fake_clock.h"
#include "common/text.h"
#include "pages/restore/image_restore.h"
#include "pages/restore/testing/recording_restore_services.h"
#include "pages/restore/testing/restore_page_probe.h"
#include "platform/testing/temp_folder.h"

namespace vrui::pages::testing {

// The one logger into a file of the test's own while it lives.
class LogFile {
public:
  LogFile() {
    virel::init_logging(virel::get_logger(), folder_.string(), "restore_page", "test", virel::SeverityLevel::debug,
                        true, virel::LogOptions{});
  }
  ~LogFile() { virel::stop_logging(virel::get_logger()); }
  std::string text() const {
    virel::flush_log();
    std::ifstream file(folder_ / "restore_page.log", std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
  }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }

private:
  const virel::testing::TempFolder folder_{"dxq-restore-page-log-"};
};

// Records the thread messages that pass through the queue: registered
// before the page, it sees each one first and passes it on.
class ThreadMessageWatch : public UiWindow {
public:
  bool pre_translate_message(const UiMessage& message) override {
    if (message.window == 0) seen.push_back(message);
    return false;
  }
  std::size_t count(uint32_t number) const {
    std::size_t n = 0;
    for (const UiMessage& m : seen) n += m.message == number ? 1 : 0;
    return n;
  }
  std::vector<UiMessage> seen;
};

class RestorePageFixture : public ::testing::Test {
protected:
  RestorePageFixture() : queue(clock), navigator(queue) {
    clock.set_auto_advance(true);
    watch_window = queue.add_window(watch);
    browser = std::make_unique<FakeDocumentBrowser>(navigator.host().server());
    EXPECT_TRUE(pump_until([&] { return navigator.host().browser_connected(); }));
  }
  ~RestorePageFixture() override {
    page.reset();
    queue.remove_window(watch_window);
    browser.reset();
  }

  ImageRestore& open_page(bool visible = true) {
    page = std::make_unique<ImageRestore>(navigator, nullptr, services);
    page->create(visible);
    frame = browser->frame_of("/res/106");
    return *page;
  }

  // Serves the queue until done holds; false when the watchdog ended it.
  bool pump_until(const std::function<bool()>& done) {
    std::mutex mutex;
    std::condition_variable stop;
    bool finished = false;
    std::atomic<bool> expired{false};
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (!stop.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) {
        expired = true;
        queue.wake();
      }
    });
    // A task's post may come from another thread at any time: look again
    // after every message and every wake.
    std::atomic<bool> ticking{true};
    std::thread ticker([&] {
      while (ticking) {
        queue.wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    queue.run_until([&] { return done() || expired.load(); });
    ticking = false;
    ticker.join();
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    stop.notify_all();
    watchdog.join();
    return done();
  }

  // Every event the browser sent before this has been handled by the page.
  void barrier() {
    const auto loads = [&] {
      std::size_t n = 0;
      for (const auto& op : browser->operations()) {
        n += op.request.value("op", "") == "get_html" && op.request.value("element", "") == "load-stringtable";
      }
      return n;
    };
    const std::size_t before = loads();
    ASSERT_TRUE(browser->send_event(frame, "load-stringtable"));
    ASSERT_TRUE(pump_until([&] { return loads() > before; }));
  }

  // The page's choice of phase 2, as a test sets it up.
  workflows::RestoreChoice& chosen() { return RestorePageProbe::choice(*page); }

  void post_thread(uint32_t message) { queue.post_thread_message(message, reinterpret_cast<uint64_t>(page.get()), 0); }

  // The last text a script function got as its first argument, "" when none.
  std::string last_arg(const std::string& function) const {
    const auto calls = browser->script_calls(function);
    return calls.empty() || calls.back().args.empty() ? std::string() : calls.back().args[0];
  }
  bool disabled(const std::string& id) const { return browser->has_attribute(frame, id, "disabled"); }

  virel::FakeClock clock;
  UiQueue queue;
  TestNavigator navigator;
  ThreadMessageWatch watch;
  WindowId watch_window = 0;
  std::unique_ptr<FakeDocumentBrowser> browser;
  RecordingRestoreServices services;
  std::unique_ptr<ImageRestore> page;
  uint64_t frame = 0;
};

// Plain text from numeric character references ("&#65;" -> "A").
inline std::string from_char_refs(const std::string& html) {
  std::u16string out;
  std::string rest;
  for (std::size_t i = 0; i < html.size();) {
    if (html.compare(i, 2, "&#") == 0) {
      const std::size_t end = html.find(';', i);
      if (end != std::string::npos) {
        const unsigned long code = std::stoul(html.substr(i + 2, end - i - 2));
        if (code > 0xFFFF) {
          const unsigned long v = code - 0x10000;
          out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
          out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
          out.push_back(static_cast<char16_t>(code));
        }
        i = end + 1;
        continue;
      }
    }
    const std::size_t next = html.find("&#", i + 1);
    const std::string plain = html.substr(i, next == std::string::npos ? std::string::npos : next - i);
    out += virel::to_wstring(plain);
    i += plain.size();
  }
  return virel::to_utf8(out);
}

} // namespace vrui::pages::testing
