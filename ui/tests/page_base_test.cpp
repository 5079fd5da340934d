// The page base without a browser: placement, the drag strip's rules (kept
// natively, since a browser lets no page move its window), the language
// change reaching a page once, the background-task check and the
// token-reused path. With no browser every document operation fails as the
// header says, which these tests also rely on.
#include "ui/page_base.h"

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/localized_strings.h"
#include "ui/testing/test_navigator.h"
#include "ui/ui_language.h"
#include "common/testing/fake_clock.h"

namespace vrui::pages {
namespace {

using testing::TestNavigator;

// Counts its reloads and the caption presses it receives.
class CountingPage : public PageBase {
public:
  using PageBase::PageBase;
  void load_global_string_table() override { ++global_loads; }
  void load_string_table() override { ++page_loads; }
  void refresh_language_hook() override { ++hooks; }
  void window_proc(const UiMessage& message) override {
    if (message.message == kNcLeftButtonDown || message.message == kNcLeftButtonUp) {
      captions.push_back(message.message);
    }
  }
  int global_loads = 0;
  int page_loads = 0;
  int hooks = 0;
  std::vector<uint32_t> captions;
};

// Loads its texts as a page with a browser does: it waits for the answer in
// a nested loop, which serves the messages queued behind it meanwhile.
class WaitingPage : public CountingPage {
public:
  WaitingPage(UiQueue& queue, PageNavigator& navigator, uint32_t template_id, uint32_t html_id, PageBase* parent)
      : CountingPage(navigator, template_id, html_id, parent, {}), queue_(queue) {}
  void load_global_string_table() override {
    CountingPage::load_global_string_table();
    bool answered = false;
    queue_.post_task([&] { answered = true; });
    queue_.run_until([&] { return answered; });
  }

private:
  UiQueue& queue_;
};

class PageBaseTest : public ::testing::Test {
protected:
  PageBaseTest() : queue(clock), navigator(queue) {}

  // Delivers what is queued now, then what that posted (a page's own
  // reload after a language change).
  void pump() {
    for (int round = 0; round < 2; ++round) {
      bool done = false;
      queue.post_task([&] { done = true; });
      queue.run_until([&] { return done; });
    }
  }
  // A left-button mouse move at a screen point, as the platform posts it.
  void drag_at(WindowId window, int32_t x, int32_t y) {
    queue.post_message(UiMessage{window, kMouseMoveMessage, kLeftButtonHeld, 0, x, y});
    pump();
  }

  virel::FakeClock clock;
  UiQueue queue;
  TestNavigator navigator;
};

TEST_F(PageBaseTest, APopupIsCentredOnItsParentWithThePlacementAsOffsets) {
  CountingPage main(navigator, 102, 103, nullptr, {});
  ASSERT_TRUE(main.create());
  main.move_window({100, 100, 1024, 600}); // (100, 100)-(1124, 700)
  CountingPage licence(navigator, 180, 181, &main, {0, 20, 1024, 546, true});
  ASSERT_TRUE(licence.create());
  EXPECT_TRUE(licence.is_popup());
  EXPECT_EQ(licence.window_rect().x, 100);
  EXPECT_EQ(licence.window_rect().y, 147);
  EXPECT_EQ(licence.window_rect().width, 1024);
  EXPECT_EQ(licence.window_rect().height, 546);

  // Not centred: the placement is the position. Full size: 1024 by 576 where
  // the parent is.
  CountingPage plain(navigator, 175, 176, &main, {5, 6, 500, 450, false});
  ASSERT_TRUE(plain.create());
  EXPECT_EQ(plain.window_rect().x, 5);
  EXPECT_EQ(plain.window_rect().y, 6);
  CountingPage restore(navigator, 107, 106, &main, {});
  ASSERT_TRUE(restore.create());
  EXPECT_FALSE(restore.is_popup());
  EXPECT_EQ(restore.window_rect().x, 100);
  EXPECT_EQ(restore.window_rect().width, kFullPageWidth);
  EXPECT_EQ(restore.window_rect().height, kFullPageHeight);
  // Each window registered once for the language messages.
  EXPECT_EQ(navigator.page_windows.size(), 4u);
}

TEST_F(PageBaseTest, TheDragStripMovesTheMainWindowOnlyAfterTheLicenceAndNeverFromAPopup) {
  CountingPage main(navigator, 102, 103, nullptr, {});
  ASSERT_TRUE(main.create());
  CountingPage restore(navigator, 107, 106, &main, {});
  ASSERT_TRUE(restore.create());
  CountingPage licence(navigator, 180, 181, &main, {0, 20, 1024, 546, true});
  ASSERT_TRUE(licence.create());

  // Before the licence was accepted the strip is only page.
  drag_at(main.window(), 10, 10);
  EXPECT_TRUE(main.captions.empty());
  EXPECT_TRUE(navigator.captures_released.empty());

  // The page's document lets go of the mouse before the caption press.
  navigator.eulas = true;
  drag_at(main.window(), 10, 10);
  EXPECT_EQ(main.captions, (std::vector<uint32_t>{kNcLeftButtonDown, kNcLeftButtonUp}));
  EXPECT_EQ(navigator.captures_released, std::vector<FrameId>{main.frame()});

  // From the workflow page, the press goes to the main window that holds it.
  main.captions.clear();
  drag_at(restore.window(), 868, 34);
  EXPECT_EQ(main.captions, (std::vector<uint32_t>{kNcLeftButtonDown, kNcLeftButtonUp}));
  EXPECT_TRUE(restore.captions.empty());
  EXPECT_EQ(navigator.captures_released, (std::vector<FrameId>{main.frame(), restore.frame()}));

  // Outside the strip, without the button, or on a popup: nothing.
  main.captions.clear();
  drag_at(main.window(), 869, 10);
  drag_at(main.window(), 10, 35);
  queue.post_message(UiMessage{main.window(), kMouseMoveMessage, 0, 0, 10, 10});
  pump();
  drag_at(licence.window(), licence.window_rect().x + 10, licence.window_rect().y + 10);
  EXPECT_TRUE(main.captions.empty());
  EXPECT_TRUE(licence.captions.empty());
  EXPECT_EQ(navigator.captures_released.size(), 2u);
}

TEST_F(PageBaseTest, ALanguageChangeReloadsEachPageOnceThoughItPassesThePageTwice) {
  CountingPage main(navigator, 102, 103, nullptr, {});
  ASSERT_TRUE(main.create());
  CountingPage restore(navigator, 107, 106, &main, {});
  ASSERT_TRUE(restore.create());

  // The application posts 1925 to every page window, then 1926; the child's
  // 1925 passes the main page's pre-translation as well.
  for (const WindowId window : navigator.page_windows) queue.post_message(window, kLanguageChangedMessage);
  for (const WindowId window : navigator.page_windows) queue.post_message(window, kLanguageChangedMessage);
  pump();
  EXPECT_EQ(main.global_loads, 1);
  EXPECT_EQ(main.page_loads, 1);
  EXPECT_EQ(main.hooks, 1);
  EXPECT_EQ(restore.global_loads, 1);

  for (const WindowId window : navigator.page_windows) queue.post_message(window, kLanguageChangeEndedMessage);
  queue.post_message(restore.window(), kLanguageChangedMessage);
  pump();
  EXPECT_EQ(main.global_loads, 2);
  EXPECT_EQ(restore.global_loads, 2);
}

TEST_F(PageBaseTest, ALanguageChangeReloadsTheMainPageOnceWhileAChildWaitsForItsBrowser) {
  CountingPage main(navigator, 102, 103, nullptr, {});
  ASSERT_TRUE(main.create());
  WaitingPage restore(queue, navigator, 107, 106, &main);
  ASSERT_TRUE(restore.create());
  WaitingPage download(queue, navigator, 108, 109, &main);
  ASSERT_TRUE(download.create());

  // While a child loads its texts the change-ended messages are served; the
  // child's 1925 still passes the main page afterwards.
  for (const WindowId window : navigator.page_windows) queue.post_message(window, kLanguageChangedMessage);
  for (const WindowId window : navigator.page_windows) queue.post_message(window, kLanguageChangeEndedMessage);
  pump();
  EXPECT_EQ(main.global_loads, 1);
  EXPECT_EQ(main.page_loads, 1);
  EXPECT_EQ(restore.global_loads, 1);
  EXPECT_EQ(download.global_loads, 1);
}

TEST_F(PageBaseTest, IsTaskBusyWarnsWhileTheTaskRunsThenReleasesIt) {
  CountingPage page(navigator, 102, 103, nullptr, {});
  clock.set_auto_advance(true);
  std::promise<void> finish;
  std::future<void> task = std::async(std::launch::async, [done = finish.get_future()]() mutable { done.wait(); });

  EXPECT_TRUE(page.is_task_busy(task, true));
  ASSERT_EQ(navigator.boxes.size(), 1u);
  EXPECT_EQ(navigator.boxes[0].text, load_page_string(1033, kStringAlreadyInProgress));
  EXPECT_TRUE(page.is_task_busy(task, false));
  EXPECT_EQ(navigator.boxes.size(), 1u);
  EXPECT_TRUE(task.valid());

  finish.set_value();
  task.wait();
  EXPECT_FALSE(page.is_task_busy(task, true));
  EXPECT_FALSE(task.valid());
  EXPECT_EQ(navigator.boxes.size(), 1u);
  // No task at all is not busy.
  EXPECT_FALSE(page.is_task_busy(task, true));
}

TEST_F(PageBaseTest, TokenReusedWarnsForgetsTheKeyAndTheSessionAndGoesHome) {
  CountingPage page(navigator, 107, 106, nullptr, {});
  EXPECT_EQ(page.on_token_reused(), 0);
  ASSERT_EQ(navigator.boxes.size(), 1u);
  EXPECT_EQ(navigator.boxes[0].text, load_page_string(1033, kStringTokenReused));
  EXPECT_EQ(navigator.boxes[0].icon, BoxIcon::warning);
  EXPECT_TRUE(navigator.restore_key.empty());
  EXPECT_TRUE(navigator.session_token.empty());
  EXPECT_EQ(navigator.went_home, 1);
  EXPECT_TRUE(page.cancelled());
}

TEST_F(PageBaseTest, WithoutABrowserEveryDocumentOperationFailsAtOnce) {
  CountingPage page(navigator, 102, 103, nullptr, {});
  ASSERT_TRUE(page.create());
  EXPECT_FALSE(page.get_element("heading"));
  EXPECT_EQ(page.call_script("anything"), nlohmann::json(false));
  EXPECT_FALSE(page.get_value("input").has_value());
  EXPECT_FALSE(page.set_inner_html("heading", u"x"));
  EXPECT_EQ(clock.elapsed(), std::chrono::nanoseconds(0));
}

// Its handlers fail as a page's may on input it did not expect.
class FailingPage : public CountingPage {
public:
  using CountingPage::CountingPage;
  using CountingPage::on_element_event;
  std::vector<EventEntry> event_map() override {
    return {{{"next", false, "onclick"}, [](const std::string&) { throw std::out_of_range("basic_string::substr"); }},
            {{"back", false, "onclick"}, [this](const std::string&) { ++backs; }}};
  }
  int backs = 0;
};

TEST_F(PageBaseTest, AFailingHandlerShowsItsReasonInAnErrorBoxAndThePageGoesOn) {
  FailingPage page(navigator, 102, 103, nullptr, {});
  ASSERT_TRUE(page.create());
  page.on_element_event(0, "next");
  page.on_element_event(1, "back");
  ASSERT_EQ(navigator.boxes.size(), 1u);
  EXPECT_EQ(navigator.boxes[0].text, u"basic_string::substr");
  EXPECT_EQ(navigator.boxes[0].icon, BoxIcon::error);
  EXPECT_EQ(page.backs, 1);
}

} // namespace
} // namespace vrui::pages
