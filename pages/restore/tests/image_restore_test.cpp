// The restore page's skeleton: the source step, the start of a run, the
// thread messages of a shown and a hidden page, a revisit, and the
// archive-extraction progress text.
#include "pages/restore/image_restore.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/localized_strings.h"
#include "pages/restore/tests/restore_page_fixture.h"

namespace vrui::pages {
namespace {

using testing::from_char_refs;

class ImageRestoreTest : public testing::RestorePageFixture {};

TEST_F(ImageRestoreTest, TheKeyIsTrimmedAsThePageScriptTrimsIt) {
  struct Case {
    const char* typed;
    const char* sent; // "" : no request, string 3256 shown
  };
  // Blanks the script's trim() removes, the ideographic space and the byte
  // order mark among them; a key inside them stays whole.
  const std::vector<Case> cases = {
      {"  RK-42\t", "RK-42"},         {"\u3000\u00a0RK 42\u2028", "RK 42"}, {"\ufeff\u200a\r\n", ""},
      {"\u1680\u205f\u202f\v\f", ""}, {"\u200bRK\u200b", "\u200bRK\u200b"}, // a zero-width space is no white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    services.restore_key.clear();
    services.repo.check_reply = {"Nope", {404, {}}};
    open_page();
    browser->set_value(frame, "restore_key", c.typed);
    const std::size_t checks = services.repo.count("check");
    ASSERT_TRUE(browser->send_event(frame, "p1_submit"));
    if (std::string(c.sent).empty()) {
      barrier();
      EXPECT_FALSE(testing::RestorePageProbe::holds_plans_task(*page));
      EXPECT_EQ(services.repo.count("check"), checks);
      EXPECT_EQ(page->status_text(), load_page_string(1033, kStringKeyInvalid));
      EXPECT_EQ(browser->element(frame, "p1_status_msg").text, virel::to_utf8(page->status_text()));
    } else {
      ASSERT_TRUE(pump_until([&] { return services.repo.count("check") == checks + 1; }));
      EXPECT_EQ(services.repo.calls().back(), std::string("check ") + c.sent);
      // The refusal's own message comes back into phase 1.
      ASSERT_TRUE(pump_until([&] { return browser->element(frame, "p1_status_msg").text == "Nope"; }));
    }
    page.reset();
  }
}

TEST_F(ImageRestoreTest, ARefusedKeyShowsTheServicesMessageAsTextOrTheInvalidKeyString) {
  struct Case {
    std::string message;
    int32_t code;
    std::string shown;
  };
  const std::string invalid = virel::to_utf8(load_page_string(1033, kStringKeyInvalid));
  const std::vector<Case> cases = {
      {"<img src=x onerror=alert(1)>", 403, "<img src=x onerror=alert(1)>"},
      {"Something went wrong", 500, invalid}, // the repository's text for a reply without one
      {"", 500, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    services.repo.check_reply = {c.message, {c.code, {}}};
    open_page();
    browser->set_value(frame, "restore_key", "RK-1");
    browser->clear_records();
    ASSERT_TRUE(browser->send_event(frame, "p1_submit"));
    ASSERT_TRUE(pump_until([&] { return browser->element(frame, "p1_status_msg").text == c.shown; }));
    barrier();
    // As text, never as markup; the page stays in phase 1 with its submit
    // enabled again.
    for (const auto& op : browser->operations()) {
      EXPECT_FALSE(op.request.value("op", "") == "set_html" && op.request.value("element", "") == "p1_status_msg");
    }
    EXPECT_TRUE(browser->script_calls("p1moveToPhase2").empty());
    EXPECT_FALSE(disabled("p1_submit"));
    EXPECT_EQ(page->exchange_phase(), 0);
    page.reset();
  }
}

TEST_F(ImageRestoreTest, ASecondSubmitWhileThePlansAreFetchedMeetsTheBusyBoxAndChangesNothing) {
  open_page();
  services.repo.hold("check");
  browser->set_value(frame, "restore_key", "RK-7");
  ASSERT_TRUE(browser->send_event(frame, "p1_submit"));
  ASSERT_TRUE(pump_until([&] { return services.repo.waiting("check") == 1; }));
  EXPECT_TRUE(disabled("p1_submit"));
  const std::size_t cleared = browser->script_calls("clear_plan_list").size();

  ASSERT_TRUE(browser->send_event(frame, "p1_submit"));
  barrier();
  ASSERT_EQ(navigator.boxes.size(), 1u);
  EXPECT_EQ(navigator.boxes[0].text, load_page_string(1033, kStringAlreadyInProgress));
  // Nothing the running fetch writes was touched.
  EXPECT_EQ(browser->script_calls("clear_plan_list").size(), cleared);

  services.repo.release("check");
  ASSERT_TRUE(pump_until([&] { return !browser->script_calls("p1moveToPhase2").empty(); }));
  EXPECT_EQ(services.repo.count("check"), 1u);
  EXPECT_EQ(services.repo.count("plans"), 1u);
  EXPECT_EQ(page->exchange_phase(), 1);
  EXPECT_FALSE(disabled("p1_submit"));
}

// Browse during a key's plan fetch would choose local files while the
// fetch goes on to move the page to phase 2 with the key's device: the
// page refuses it as it refuses a second submit, and the sources cannot be
// changed until the fetch reported.
TEST_F(ImageRestoreTest, BrowseWhileThePlansAreFetchedIsRefusedAndTheFetchEndsAsACloudChoice) {
  open_page();
  bool dialog_opened = false;
  page->set_file_dialog([&](ImageRestore&) {
    dialog_opened = true;
    return std::optional<FileDialogAnswer>(
        FileDialogAnswer{"D:\\Backups", {"D:\\Backups\\layout.json", "D:\\Backups\\a.vhdx"}});
  });
  services.repo.hold("check");
  browser->set_value(frame, "restore_key", "RK-7");
  ASSERT_TRUE(browser->send_event(frame, "p1_submit"));
  ASSERT_TRUE(pump_until([&] { return services.repo.waiting("check") == 1; }));
  for (const char* id : {"restore_source", "restore_source_local", "loc_restore_file_browser"}) {
    EXPECT_TRUE(disabled(id)) << id;
  }

  browser->send_call(frame, "on_select_restore_file", nlohmann::json::array());
  barrier();
  EXPECT_FALSE(dialog_opened);
  ASSERT_EQ(navigator.boxes.size(), 1u);
  EXPECT_EQ(navigator.boxes[0].text, load_page_string(1033, kStringAlreadyInProgress));

  services.repo.release("check");
  ASSERT_TRUE(pump_until([&] { return !browser->script_calls("p1moveToPhase2").empty(); }));
  EXPECT_EQ(page->exchange_phase(), 1);
  EXPECT_TRUE(page->local_choice().files.empty());
  EXPECT_EQ(services.restore_key, "RK-7");
  for (const char* id : {"restore_source", "restore_source_local", "loc_restore_file_browser"}) {
    EXPECT_FALSE(disabled(id)) << id;
  }
}

TEST_F(ImageRestoreTest, ThreadMessagesOfAHiddenPageStartNothing) {
  services.machine_layout.physical_disks.push_back({});
  open_page(false);
  post_thread(kMsgCollectDisks);
  post_thread(kMsgCollectBackupFiles);
  barrier();
  EXPECT_EQ(watch.count(kMsgCollectDisks), 1u);
  EXPECT_EQ(services.layout_reads, 0);
  EXPECT_EQ(services.repo.count("files"), 0u);
  EXPECT_TRUE(browser->script_calls("setNotificationArea").empty());
  EXPECT_FALSE(page->collection_running());

  // Shown, the same message starts the collection; a message for another
  // page object starts nothing either.
  page->show(true);
  queue.post_thread_message(kMsgCollectDisks, 0, 0);
  post_thread(kMsgCollectDisks);
  ASSERT_TRUE(pump_until([&] { return page->disks_collected(); }));
  EXPECT_EQ(services.layout_reads, 1);
}

TEST_F(ImageRestoreTest, P4SubmitDoesNothingWhileDisabledAndPostsOneRunStartWhenEnabled) {
  services.job_id = 77;
  services.restore_key = "RK-4";
  open_page();
  chosen().job_guid = u"job-guid-1";
  // The plans a submission built.
  const auto plan = [&] {
    return std::make_unique<ImageRestoreLib::ImageRestorePlan>(ImageRestoreLib::ImageRestoreObserver{},
                                                               testing::RestorePageProbe::state_config(*page), nullptr);
  };
  page->set_run_plans(plan(), plan());
  browser->set_attribute(frame, "p4_submit", "disabled", "");
  ASSERT_TRUE(browser->send_event(frame, "p4_submit"));
  barrier();
  EXPECT_EQ(watch.count(kMsgRunDestructivePhase), 0u);
  EXPECT_TRUE(services.job_id_lookups.empty());
  EXPECT_TRUE(browser->script_calls("disableLogoNav").empty());

  // Enabled: the attribute gone.
  ASSERT_TRUE(page->remove_attribute("p4_submit", "disabled"));
  ASSERT_FALSE(disabled("p4_submit"));
  ASSERT_TRUE(browser->send_event(frame, "p4_submit"));
  barrier();
  EXPECT_EQ(watch.count(kMsgRunDestructivePhase), 1u);
  EXPECT_EQ(chosen().job_id, 77);
  ASSERT_EQ(services.job_id_lookups.size(), 1u);
  EXPECT_EQ(services.job_id_lookups[0], "job-guid-1 machine-1 RK-4");
  EXPECT_EQ(browser->script_calls("disableLogoNav").size(), 1u);
}

TEST_F(ImageRestoreTest, ARevisitStartsFreshAndShowsTheKeyTheApplicationKeeps) {
  services.restore_key = "RK-kept";
  services.machine_layout.physical_disks.push_back({});
  open_page();
  EXPECT_EQ(browser->element(frame, "restore_key").value, "RK-kept");
  post_thread(kMsgCollectDisks);
  ASSERT_TRUE(pump_until([&] { return page->disks_collected(); }));
  testing::RestorePageProbe::set_status_text(*page, u"left over");

  // The navigator destroys the window and makes a new object.
  page->destroy();
  ImageRestore& again = open_page();
  EXPECT_EQ(browser->element(frame, "restore_key").value, "RK-kept");
  EXPECT_FALSE(again.disks_collected());
  EXPECT_FALSE(again.files_collected());
  EXPECT_TRUE(again.status_text().empty());
  EXPECT_EQ(again.exchange_phase(), 0);
  EXPECT_TRUE(again.target_layout().physical_disks.empty());
  EXPECT_EQ(testing::RestorePageProbe::bytes_total(again), 1.0);
  EXPECT_EQ(testing::RestorePageProbe::trim_interval(again), std::chrono::seconds(300));
}

TEST_F(ImageRestoreTest, TheExtractionProgressNamesTheEntryAndItsPercentToFiveDigits) {
  open_page();
  struct Case {
    const char* name;
    double percent;
    const char* shown;
  };
  const std::vector<Case> cases = {
      {"disk0.vhdx", 45.5, "Task disk0.vhdx | 45.5% completed"},
      {"disk1.vhdx", 12.3456789, "Task disk1.vhdx | 12.346% completed"},
      {"<b>x</b>", 100.0, "Task <b>x</b> | 100% completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto context = std::make_shared<virel::ZipDecompressCtx>();
    context->current_name = c.name;
    context->entry_percent = c.percent;
    const std::size_t before = browser->script_calls("setNotificationArea").size();
    page->report_extraction_progress(context);
    ASSERT_TRUE(pump_until([&] { return browser->script_calls("setNotificationArea").size() > before; }));
    // The name is the archive's: it reaches the notification as references.
    const std::string html = last_arg("setNotificationArea");
    EXPECT_EQ(html.find('<'), std::string::npos);
    EXPECT_EQ(from_char_refs(html), c.shown);
  }
}

} // namespace
} // namespace vrui::pages
