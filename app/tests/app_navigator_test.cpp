// The navigator on a fake clock, with a page host and no browser: which
// pages exist when, what leaving a workflow page throws away, and the re-
// creation a quarter of a second later.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_navigator.h"
#include "common/testing/fake_clock.h"

namespace vrui::pages {
namespace {

// Stands in for the application behind the navigator. It answers from plain fields that a test can
// set, and counts calls that reach it, so a test can tell what the navigator or a page command
// asked for.
class RecordingApp : public NavigatorApp {
public:
  uint32_t ui_language() const override { return language; }
  bool eulas_accepted() const override { return true; }
  void register_page_window(WindowId window) override { windows.push_back(window); }
  void forget_restore_key() override { ++forgotten_keys; }
  void clear_session_token() override { ++cleared_sessions; }
  void set_ui_language(uint32_t langid) override { language = langid; }
  std::vector<std::pair<uint32_t, uint32_t>> language_table() const override { return {}; }
  bool network_connected() const override { return connected; }
  void shutdown_services() override { ++shutdowns; }
  bool check_for_update() override { return update_started; }
  std::string log_file_path() const override { return "/logs/dxq.log"; }
  std::future<void> start_log_upload() override {
    ++uploads;
    return {};
  }

  uint32_t language = 1033;
  bool connected = false;
  int shutdowns = 0;
  bool update_started = false;
  int uploads = 0;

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
    // A repeated call must not precreate the pages again; the guard returns before that.
    if (initialised()) return true;
    const bool result = PageBase::on_init_dialog();
    // Runs after the base's initialisation, so the menu is set up by the time the workflow pages
    // are made with it as their parent.
    navigator_.precreate_pages();
    return result;
  }

private:
  AppNavigator& navigator_;
};

// A workflow page that counts how often each id was made, shown and told of
// a device change, and that may report a running job.
class CountedPage : public PageBase {
public:
  CountedPage(AppNavigator& navigator, int id, PageBase& parent, std::map<int, int>& shown)
      : PageBase(navigator, id, 0, &parent, Placement{}), id_(id), shown_(shown) {}
  void on_page_shown() override { ++shown_[id_]; }
  void on_device_change() override { ++device_changes; }
  bool job_running() override { return running; }

  int device_changes = 0;
  bool running = false;

private:
  int id_;
  std::map<int, int>& shown_;
};

class AppNavigatorTest : public ::testing::Test {
protected:
  // Every workflow id gets a factory that counts its calls, so made_ tells precreation (1) from a
  // later re-creation (2). The boxes are answered with OK at once and their texts kept, since
  // nobody is there to close one.
  AppNavigatorTest() : queue_(clock_), host_(queue_, {}) {
    WorkflowPageFactories factories;
    for (const int id : {kBootMediaDialog, kRestoreDialog, kDownloadDialog, kDriverInstallDialog}) {
      // The id is captured by value because the loop variable is gone when the factory runs. The
      // fixture pointer stays valid, as the fixture outlives its navigator.
      factories[id].make = [this, id](AppNavigator& navigator, PageBase& parent) -> std::unique_ptr<PageBase> {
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
    // Posted before the loop starts, so the script runs inside it, when the menu and its
    // precreated pages exist. Ending the modal loop afterwards lets run_main_page return; the
    // kIdOk given there becomes its result.
    queue_.post_task([this, script = std::move(script)] {
      script();
      navigator_->main_page()->end_modal(kIdOk);
    });
    return navigator_->run_main_page();
  }

  // Serves whatever is due now, timers included.
  void settle() {
    // The condition is never true and the deadline is the fake clock's present time, so the call
    // returns once nothing more is due; time moves only when a test advances the clock.
    queue_.run_until([] { return false; }, clock_.steady_now());
  }

  // Order matters: members are destroyed in reverse, so the navigator goes first, while the app,
  // host, queue and clock it was built on still exist.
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

// Each case goes from one workflow page to the menu or to another workflow page. Only the page
// left is replaced: in "restore, then download directly" restore is made a second time, 250
// milliseconds after the switch, while download stays shown.
TEST_F(AppNavigatorTest, LeavingAWorkflowPageDestroysItAndAFreshOneComes250MillisecondsLater) {
  struct Case {
    const char* name;
    int first;
    int then; // the page shown next: the main menu or another workflow page
  };
  const Case cases[] = {
      {"restore, then home", kRestoreDialog, kMainMenuDialog},
      {"restore, then download directly", kRestoreDialog, kDownloadDialog},
      {"boot media, then driver installation", kBootMediaDialog, kDriverInstallDialog},
      {"download, then home", kDownloadDialog, kMainMenuDialog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is reused for all cases, so the counts start at zero again and precreation
    // brings each one to 1.
    made_.clear();
    shown_.clear();
    run([&] {
      navigator_->show_page(c.first);
      EXPECT_EQ(navigator_->current(), c.first);
      // Kept to compare with the later page. As the old object still exists, a new one cannot have
      // the same address, which makes the inequality below a real check.
      PageBase* left = navigator_->page(c.first);
      ASSERT_NE(left, nullptr);
      EXPECT_EQ(navigator_->active_page(), left);
      EXPECT_EQ(shown_[c.first], 1);

      if (c.then == kMainMenuDialog)
        navigator_->go_home();
      else
        navigator_->show_page(c.then);
      EXPECT_EQ(navigator_->current(), c.then);
      EXPECT_EQ(navigator_->active_page(), navigator_->page(c.then));
      // The page left has no window and no entry; its object is kept.
      EXPECT_EQ(navigator_->page(c.first), nullptr);
      EXPECT_EQ(left->window(), 0u);
      EXPECT_TRUE(navigator_->recreation_pending());

      // One millisecond short of the delay, at 249, nothing may be made; the next one reaches 250
      // and the timer fires.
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
    // Empties the navigator so that the next case's run makes a new menu, whose initialisation
    // precreates the four pages again.
    navigator_->destroy_pages();
  }
}

// The second show_image_restore finds restore already shown. The same pointer, a count of 1 and no
// pending re-creation show that it was not taken as leaving the page.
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

// A reused token on the download page shows one box, returns to the menu, drops the restore key
// and the session, and sets the page's cancel flag.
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
    // The pointer is still usable although the page was left: the object is kept after its window
    // and entry go.
    EXPECT_TRUE(download->cancelled().load());
  });
}

// The count of 2 is precreation plus the making on demand. It must not become 3 when the clock
// passes the delay, as a late timer would replace the page on screen.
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

TEST_F(AppNavigatorTest, ADeviceChangeReachesTheWorkflowPageShownNeverTheMainMenu) {
  run([this] {
    auto* media = static_cast<CountedPage*>(navigator_->page(kBootMediaDialog));
    navigator_->forward_device_change();
    settle();
    // The page exists but is hidden behind the menu, so the notice passes it by.
    EXPECT_EQ(media->device_changes, 0);
    navigator_->show_make_bootable();
    navigator_->forward_device_change();
    settle();
    EXPECT_EQ(media->device_changes, 1);
    // The main menu's own notice goes to the page shown in its place.
    queue_.post_message(navigator_->main_page()->window(), kDeviceChangeMessage);
    settle();
    EXPECT_EQ(media->device_changes, 1);
  });
}

// Exit is tried with no job, with a running restore and with a running media job. Only the first
// shuts the services down, once, and quits the queue; the others show one box and leave both
// alone.
TEST_F(AppNavigatorTest, ExitWhileAJobRunsShows3285AndShutsNothingDown) {
  struct Case {
    const char* name;
    int running_page; // 0: none
    int shutdowns;
    bool quit;
  };
  for (const Case& c : {Case{"no job", 0, 1, true}, Case{"a restore runs", kRestoreDialog, 0, false},
                        Case{"a media job runs", kBootMediaDialog, 0, false}}) {
    SCOPED_TRACE(c.name);
    // Each case has a queue, host and app of its own, because the first case leaves its queue
    // quitting and its shutdown count at 1.
    UiQueue queue(clock_);
    PageHost host(queue, {});
    RecordingApp app;
    WorkflowPageFactories factories;
    std::map<int, int> shown;
    for (const int id : {kBootMediaDialog, kRestoreDialog, kDownloadDialog, kDriverInstallDialog}) {
      factories[id].make = [&shown, id](AppNavigator& navigator, PageBase& parent) -> std::unique_ptr<PageBase> {
        return std::make_unique<CountedPage>(navigator, id, parent, shown);
      };
    }
    AppNavigator navigator(
        app, queue, host, [](AppNavigator& n) { return std::make_unique<MainPage>(n); }, std::move(factories));
    std::vector<std::u16string> boxes;
    navigator.answer_boxes_with([&boxes](const std::u16string& text, BoxIcon, BoxButtons) {
      boxes.push_back(text);
      return kIdOk;
    });
    bool quit = false;
    queue.post_task([&] {
      if (c.running_page != 0) static_cast<CountedPage*>(navigator.page(c.running_page))->running = true;
      SharedPageCommands(*navigator.main_page(), navigator).app_exit();
      quit = queue.quitting();
      navigator.main_page()->end_modal(kIdOk);
    });
    navigator.run_main_page();
    EXPECT_EQ(app.shutdowns, c.shutdowns);
    EXPECT_EQ(quit, c.quit);
    if (c.running_page != 0) {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0], u"This is already in progress. Please wait.");
    } else {
      EXPECT_TRUE(boxes.empty());
    }
  }
}

TEST_F(AppNavigatorTest, CheckForUpdatesAtTheSameVersionShows3323AndAStartedUpdateEndsTheProcessWith0) {
  std::vector<int> exits;
  // The exit is replaced by a recorder, otherwise the started update would end the test process.
  // Since the recorder returns, the code after it runs on, and the box count still at 1 shows that
  // no second box follows.
  navigator_->set_process_exit([&exits](int code) { exits.push_back(code); });
  run([&] {
    SharedPageCommands commands(*navigator_->main_page(), *navigator_);
    EXPECT_FALSE(commands.check_for_updates());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0], u"App version is current, no update needed.");
    EXPECT_TRUE(exits.empty());
    app_.update_started = true;
    commands.check_for_updates();
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(boxes_.size(), 1u);
  });
}

// The pieces are split at commas and fill the placeholders in order. "a,,b" gives a, an empty
// piece and b: a names the volume, the empty piece leaves two spaces after "including", and b
// finds no placeholder. Five pieces exceed the limit of 4, so the box shows an error with the
// count. A known id shows its own string, as with 3323, and the text passed in serves only for an
// id without one.
TEST_F(AppNavigatorTest, FormattedAlertsAndConfirmationsShowTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(SharedPageCommands&)> call;
    std::u16string text;
  };
  // 3384 has two placeholders; the fallback texts are those of ids without
  // a string.
  const Case cases[] = {
      {"pieces a, empty and b", [](SharedPageCommands& c) { c.show_pemvo_alert_fmt(3384, "a,,b"); },
       u"Selected volume a is located on a disk partitioned in GPT style. To create bootable media the disk has to "
       u"be converted to MBR style. This operation will destroy all existing volumes located on this disk including "
       u" and all stored data will be lost. Do you want to proceed?"},
      {"fewer pieces than placeholders", [](SharedPageCommands& c) { c.show_pemvo_alert_fmt(3386, ""); },
       u"Errors while injecting drivers : "},
      {"five pieces", [](SharedPageCommands& c) { c.show_pemvo_alert_fmt(0, "1,2,3,4,5"); },
       u"Error: unsupported number of parameters extracted [5] from input. Current Supported is 4"},
      {"an alert of an id without a string", [](SharedPageCommands& c) { c.show_pemvo_alert(999999, u"fallback"); },
       u"fallback"},
      {"a confirm of an id without a string", [](SharedPageCommands& c) { c.show_pemvo_confirm(999999, u"Sure?"); },
       u"Sure?"},
      {"a confirm of an id without a string nor default",
       [](SharedPageCommands& c) { c.show_pemvo_confirm_ids(999999); }, u""},
      {"a text as it is", [](SharedPageCommands& c) { c.show_pemvo_alert_str(u"<b>as is</b>"); }, u"<b>as is</b>"},
      {"a localised alert", [](SharedPageCommands& c) { c.show_pemvo_alert(3323, u"unused"); },
       u"App version is current, no update needed."},
  };
  run([&] {
    SharedPageCommands commands(*navigator_->main_page(), *navigator_);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      boxes_.clear();
      c.call(commands);
      ASSERT_EQ(boxes_.size(), 1u);
      EXPECT_EQ(boxes_[0], c.text);
    }
  });
}

} // namespace
} // namespace vrui::pages
