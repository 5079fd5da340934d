// The navigator on a fake clock, with a page host and no browser: which
// pages exist when, what leaving a workflow page throws away, and the re-
// creation a quarter of a second later.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_navigator.h"
#include "app/workflow_stand_in_page.h"
#include "common/testing/fake_clock.h"

namespace vrui::pages {
namespace {

class RecordingApp : public NavigatorApp {
public:
  uint32_t ui_language() const override { return 1033; }
  bool eulas_accepted() const override { return true; }
  void register_page_window(WindowId window) override { windows.push_back(window); }
  void forget_restore_key() override { ++forgotten_keys; }
  void clear_session_token() override { ++cleared_sessions; }

  std::vector<WindowId> windows;
  int forgotten_keys = 0;
  int cleared_sessions = 0;
};

// The main menu's part the navigator relies on: it precreates the workflow
// pages when it initialises.
class MainPage : public PageBase {
public:
  explicit MainPage(AppNavigator& navigator)
      : PageBase(navigator, kMainMenuDialog, 103, nullptr, Placement{}), navigator_(navigator) {}
  bool on_init_dialog() override {
    if (initialised()) return true;
    const bool result = PageBase::on_init_dialog();
    navigator_.precreate_pages();
    return result;
  }

private:
  AppNavigator& navigator_;
};

// A stand-in that counts how often each id was made and shown.
class CountedPage : public WorkflowStandInPage {
public:
  CountedPage(AppNavigator& navigator, int id, PageBase& parent, std::map<int, int>& shown)
      : WorkflowStandInPage(navigator, id, 0, parent), id_(id), shown_(shown) {}
  void on_page_shown() override { ++shown_[id_]; }

private:
  int id_;
  std::map<int, int>& shown_;
};

class AppNavigatorTest : public ::testing::Test {
protected:
  AppNavigatorTest() : queue_(clock_), host_(queue_, {}) {
    WorkflowPageFactories factories;
    for (const int id : {kBootMediaDialog, kRestoreDialog, kDownloadDialog, kDriverInstallDialog}) {
      factories[id] = [this, id](AppNavigator& navigator, PageBase& parent) -> std::unique_ptr<PageBase> {
        ++made_[id];
        return std::make_unique<CountedPage>(navigator, id, parent, shown_);
      };
    }
    navigator_ = std::make_unique<AppNavigator>(
        app_, queue_, host_, [](AppNavigator& navigator) { return std::make_unique<MainPage>(navigator); },
        std::move(factories));
    navigator_->answer_boxes_with([this](const std::u16string& text, BoxIcon, BoxButtons) {
      boxes_.push_back(text);
      return kIdOk;
    });
  }

  // Runs the main menu's loop with `script` inside it; the loop's result.
  int run(std::function<void()> script) {
    queue_.post_task([this, script = std::move(script)] {
      script();
      navigator_->main_page()->end_modal(kIdOk);
    });
    return navigator_->run_main_page();
  }

  // Serves whatever is due now, timers included.
  void settle() { queue_.run_until([] { return false; }, clock_.steady_now()); }

  virel::FakeClock clock_;
  UiQueue queue_;
  PageHost host_;
  RecordingApp app_;
  std::map<int, int> made_;
  std::map<int, int> shown_;
  std::vector<std::u16string> boxes_;
  std::unique_ptr<AppNavigator> navigator_;
};

TEST_F(AppNavigatorTest, TheMainMenuPrecreatesTheFourWorkflowPagesHidden) {
  EXPECT_EQ(navigator_->current(), -1);
  const int result = run([this] {
    EXPECT_EQ(navigator_->current(), kMainMenuDialog);
    EXPECT_EQ(navigator_->active_page(), navigator_->main_page());
    for (const int id : {kBootMediaDialog, kRestoreDialog, kDownloadDialog, kDriverInstallDialog}) {
      ASSERT_NE(navigator_->page(id), nullptr) << id;
      EXPECT_NE(navigator_->page(id)->window(), 0u);
      EXPECT_EQ(navigator_->page(id)->parent(), navigator_->main_page());
      EXPECT_EQ(made_[id], 1);
    }
    // Every page registered its window once for the language change.
    EXPECT_EQ(app_.windows.size(), 5u);
    // A second main loop while one runs is refused and makes nothing.
    EXPECT_EQ(navigator_->run_main_page(), -1);
    // 105 is a document, not a dialog: nothing is made for it.
    navigator_->create_page(105);
    navigator_->create_page(kRestoreDialog);
    EXPECT_EQ(made_[kRestoreDialog], 1);
  });
  EXPECT_EQ(result, kIdOk);
  navigator_->destroy_pages();
  EXPECT_EQ(navigator_->current(), -1);
  EXPECT_EQ(navigator_->page(kRestoreDialog), nullptr);
  EXPECT_EQ(navigator_->main_page(), nullptr);
}

TEST_F(AppNavigatorTest, LeavingAWorkflowPageDestroysItAndAFreshOneComes250MillisecondsLater) {
  struct Case {
    const char* name;
    int first;
    int then;  // the page shown next: the main menu or another workflow page
  };
  const Case cases[] = {
      {"restore, then home", kRestoreDialog, kMainMenuDialog},
      {"restore, then download directly", kRestoreDialog, kDownloadDialog},
      {"boot media, then driver installation", kBootMediaDialog, kDriverInstallDialog},
      {"download, then home", kDownloadDialog, kMainMenuDialog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    made_.clear();
    shown_.clear();
    run([&] {
      navigator_->show_page(c.first);
      EXPECT_EQ(navigator_->current(), c.first);
      PageBase* left = navigator_->page(c.first);
      ASSERT_NE(left, nullptr);
      EXPECT_EQ(navigator_->active_page(), left);
      EXPECT_EQ(shown_[c.first], 1);

      if (c.then == kMainMenuDialog) navigator_->go_home();
      else navigator_->show_page(c.then);
      EXPECT_EQ(navigator_->current(), c.then);
      EXPECT_EQ(navigator_->active_page(), navigator_->page(c.then));
      // The page left has no window and no entry; its object is kept.
      EXPECT_EQ(navigator_->page(c.first), nullptr);
      EXPECT_EQ(left->window(), 0u);
      EXPECT_TRUE(navigator_->recreation_pending());

      clock_.advance(kPageRecreateDelay - std::chrono::milliseconds(1));
      settle();
      EXPECT_EQ(navigator_->page(c.first), nullptr);
      clock_.advance(std::chrono::milliseconds(1));
      settle();
      ASSERT_NE(navigator_->page(c.first), nullptr);
      EXPECT_NE(navigator_->page(c.first), left);
      EXPECT_NE(navigator_->page(c.first)->window(), 0u);
      EXPECT_EQ(made_[c.first], 2);
      EXPECT_FALSE(navigator_->recreation_pending());
      // The timer was one-shot: nothing more is made later.
      clock_.advance(std::chrono::seconds(5));
      settle();
      EXPECT_EQ(made_[c.first], 2);
      // The page shown stayed.
      EXPECT_EQ(navigator_->current(), c.then);
    });
    navigator_->destroy_pages();
  }
}

TEST_F(AppNavigatorTest, GoHomeOnTheMainMenuAndShowingTheSamePageDestroyNothing) {
  run([this] {
    navigator_->go_home();
    EXPECT_EQ(navigator_->current(), kMainMenuDialog);
    EXPECT_FALSE(navigator_->recreation_pending());
    PageBase* restore = navigator_->page(kRestoreDialog);
    navigator_->show_image_restore();
    navigator_->show_image_restore();
    EXPECT_EQ(navigator_->page(kRestoreDialog), restore);
    EXPECT_FALSE(navigator_->recreation_pending());
    EXPECT_EQ(made_[kRestoreDialog], 1);
  });
}

TEST_F(AppNavigatorTest, ThePageBasesCancelGoesHomeAndTheTokenReuseForgetsTheKeys) {
  run([this] {
    navigator_->show_download_image();
    PageBase* download = navigator_->page(kDownloadDialog);
    download->on_token_reused();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_NE(boxes_[0].find(u"different machine"), std::u16string::npos);
    EXPECT_EQ(navigator_->current(), kMainMenuDialog);
    EXPECT_EQ(app_.forgotten_keys, 1);
    EXPECT_EQ(app_.cleared_sessions, 1);
    EXPECT_TRUE(download->cancelled().load());
  });
}

TEST_F(AppNavigatorTest, AShownPageComesBackOnDemandWhenItsEntryIsEmpty) {
  run([this] {
    navigator_->show_image_restore();
    navigator_->go_home();
    // Before the timer: showing it again makes it at once, and the pending
    // re-creation is dropped.
    navigator_->show_image_restore();
    EXPECT_EQ(made_[kRestoreDialog], 2);
    EXPECT_EQ(navigator_->current(), kRestoreDialog);
    clock_.advance(kPageRecreateDelay);
    settle();
    EXPECT_EQ(made_[kRestoreDialog], 2);
  });
}

} // namespace
} // namespace vrui::pages
