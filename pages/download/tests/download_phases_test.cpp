// Phases 1 and 2 of the download page against the testbed's backup service:
// the key and folder checks, the plans and restore points, the preview and
// the step into phase 3 with the chosen volumes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/localized_strings.h"
#include "common/text.h"
#include "pages/download/tests/download_page_fixture.h"

namespace vrui::pages::testing {
namespace {

using nlohmann::json;

std::string text(uint32_t id) { return virel::to_utf8(load_page_string(1033, id)); }

TEST_F(DownloadPageTest, BadInputStartsNothing) {
  open_page();
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string box;    // the box shown, "" for none
    std::string status; // phase 1's status line afterwards, "" to skip
  };
  const Case cases[] = {
      // The page script asks native code for these two before letting the
      // click through; native code only says so.
      {"no key", [&] { document->call("AlertNoRestoreKey"); }, text(3290), ""},
      {"no folder", [&] { document->call("AlertNoDlLoc"); }, text(3289), ""},
      {"a key of blanks",
       [&] {
         document->set_value("restore_key", " \t\u00a0 ");
         document->event("p1_submit");
       },
       "", text(3256)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    navigator.boxes.clear();
    c.act();
    if (!c.box.empty()) {
      ASSERT_TRUE(pump_until([&] { return !navigator.boxes.empty(); }));
      EXPECT_EQ(virel::to_utf8(navigator.boxes[0].text), c.box);
    } else {
      ASSERT_TRUE(pump_until([&] { return !document->element("p1_status_msg").content.empty(); }));
      EXPECT_TRUE(navigator.boxes.empty());
    }
    if (!c.status.empty()) {
      EXPECT_EQ(document->element("p1_status_msg").content, c.status);
    }
  }
  pump();
  EXPECT_EQ(count_of("GET plans"), 0u);
  EXPECT_EQ(page->phase(), 0);
  EXPECT_TRUE(document->calls_of("p1MoveToPhase2").empty());
}

TEST_F(DownloadPageTest, ASecondSubmitWhileThePlansAreFetchedSaysSoAndFetchesOnce) {
  open_page();
  gate->shut();
  document->set_value("restore_key", kKey);
  document->event("p1_submit");
  ASSERT_TRUE(pump_until([&] { return document->element("p1_status_msg").content == text(3285); }));
  document->event("p1_submit");
  ASSERT_TRUE(pump_until([&] { return !navigator.boxes.empty(); }));
  EXPECT_EQ(virel::to_utf8(navigator.boxes[0].text), text(3285));
  gate->open();
  ASSERT_TRUE(pump_until([&] { return page->phase() == 1; }));
  pump();
  EXPECT_EQ(document->calls_of("p1MoveToPhase2").size(), 1u);
  // One check and one read of the plans: the second submit sent nothing.
  EXPECT_EQ(count_of("GET plans"), 2u);
}

TEST_F(DownloadPageTest, ARefusedKeyStaysInPhaseOneAndSaysTheKeyIsInvalid) {
  open_page();
  testbed::RouteReply refused;
  refused.status = 403;
  refused.body = R"({"errorMessage": "Key expired"})";
  // The client asks again after a refusal; every ask is refused.
  service.fail_next("plans", -1, refused);
  document->set_value("restore_key", kKey);
  document->event("p1_submit");
  // The repository keeps no body of a refused request, so the service's own
  // text never arrives: the page says the key is invalid.
  ASSERT_TRUE(pump_until([&] { return document->element("p1_status_msg").content == text(3256); }));
  EXPECT_EQ(page->phase(), 0);
  EXPECT_TRUE(document->calls_of("p1MoveToPhase2").empty());
  EXPECT_TRUE(document->calls_of("add_plan_to_list").empty());
}

TEST_F(DownloadPageTest, TheKeyOpensTheDevicesPlansRestorePointsAndPreview) {
  open_page();
  reach_phase2(std::string("  ") + kKey + " ");
  // The trimmed key is the one the application keeps and the service got.
  EXPECT_EQ(context.token_text(), kKey);
  EXPECT_EQ(context.division, "division-9");
  // Device texts go in as text, never as markup.
  EXPECT_EQ(document->element("p2_company_val").content, "A/B");
  EXPECT_EQ(document->element("p2_org_val").content, "Org <i>");
  EXPECT_EQ(document->element("p2_device_val").content, "PC:1");
  EXPECT_EQ(document->element("p2_os_val").content, "Windows 11");

  std::vector<std::vector<std::string>> plans;
  for (const auto& call : document->calls_of("add_plan_to_list")) plans.push_back(call.args);
  EXPECT_EQ(plans, (std::vector<std::vector<std::string>>{{"7", "Nightly (C)"}, {"8", "Weekly (H)"}}));
  const auto jobs = document->calls_of("add_job_to_list");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].args, (std::vector<std::string>{kJobGuid, "Completed on 2023/11/14 22:13:20 files: 2"}));
  EXPECT_EQ(document->element("job_select_box").value, kJobGuid);

  // Disk 1 has no volume of its own and is left out of the preview.
  const auto disks = document->calls_of("add_disk_to_preview");
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].args[0], "0");
  EXPECT_EQ(disks[0].args[1], to_html_char_refs(std::string_view("Disk")) + "0 (GPT) 465.7617416381836 GiB");
  const auto volumes = document->calls_of("add_volume_to_preview");
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].args[1], std::string("Volume") + kVolumeC);
  EXPECT_EQ(volumes[1].args[2], to_html_char_refs(std::string_view("D:")) + " " +
                                    to_html_char_refs(std::u16string_view(u"Données <b>")) + " (" +
                                    to_html_char_refs(std::string_view("NTFS")) + " | 100.000 MiB)");
  EXPECT_EQ(count_of("GetImageJobsWithData"), 1u);
}

TEST_F(DownloadPageTest, PhaseThreeListsTheKeptVolumesAndCollectsOnlyTheirFiles) {
  open_page();
  struct Case {
    const char* name;
    std::string selection; // what get_selected_partitions answers
    std::vector<std::string> volumes;
    size_t files;
    uint32_t notification;
  };
  const Case cases[] = {
      {"both, one spelt in capitals",
       std::string(R"({"disk_0":["Volume)") + kVolumeC + R"(","VOLUME)" + kVolumeD + R"("]})",
       {kVolumeC, kVolumeD},
       2,
       3303},
      {"one unticked", std::string(R"({"disk_0":["Volume)") + kVolumeD + R"("]})", {kVolumeD}, 1, 3303},
      {"none ticked", R"({"disk_0":[]})", {}, 0, 3382},
      {"not JSON", "{disk_0", {}, 0, 3382},
      {"a selection element that is no text", R"({"disk_0":[7]})", {}, 0, 3382},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Phase 3 is entered once per visit of phase 2.
    document->clear_calls();
    reach_phase2();
    document->clear_calls();
    document->on_script("get_selected_partitions", [&](const std::vector<std::string>&) { return json(c.selection); });
    document->call("onLoadPhase3");
    ASSERT_TRUE(pump_until([&] { return !document->calls_of("setNotificationAreaFade").empty(); }));
    pump();
    EXPECT_EQ(page->selected_volumes(), c.volumes);
    EXPECT_EQ(page->files_reply().files.size(), c.files);
    EXPECT_EQ(document->first_args_of("setNotificationAreaFade").back(), text(c.notification));
    EXPECT_EQ(document->element("p3_submit").attributes.count("disabled"), c.files == 0 ? 1u : 0u);
    EXPECT_EQ(document->element("p3_files_val").content, std::to_string(c.volumes.size()));
    EXPECT_EQ(document->element("p3_company_val").content, "A/B");
    EXPECT_EQ(document->element("p3_plan_val").content, "Nightly");
    // The summary lists the kept volumes, each under the disk it is on.
    EXPECT_EQ(document->calls_of("p3_add_volume_to_preview").size(), c.volumes.size());
    EXPECT_EQ(page->job_layout().volumes.size(), c.volumes.size());
    EXPECT_EQ(document->calls_of("p2MoveToPhase3").size(), 1u);
    // A second Select (a double click) lists nothing twice.
    document->clear_calls();
    document->call("onLoadPhase3");
    pump();
    EXPECT_TRUE(document->calls_of("p3_add_volume_to_preview").empty());
    EXPECT_TRUE(document->calls_of("p2MoveToPhase3").empty());
  }
}

TEST_F(DownloadPageTest, AnOptionAnsweredNoIsClearedAndYesKeepsIt) {
  open_page();
  struct Case {
    const char* element;
    int answer;
    bool kept;
  };
  const Case cases[] = {
      {"create_pva_checkbox", kIdNo, false},
      {"create_pva_checkbox", kIdYes, true},
      {"compute_hash_validation_checkbox", kIdNo, false},
      {"compute_hash_validation_checkbox", kIdYes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.element) + (c.kept ? " yes" : " no"));
    navigator.boxes.clear();
    navigator.box_answer = c.answer;
    document->set_checked(c.element, false);
    const auto option = [&] {
      return std::string(c.element) == "create_pva_checkbox" ? page->create_archive() : page->validate_hashes();
    };
    document->event(c.element); // ticks it
    // The handler has ended once the box was asked and both the box's state
    // and the option are what the answer makes them.
    EXPECT_TRUE(pump_until([&] {
      return !navigator.boxes.empty() && document->element(c.element).checked == c.kept && option() == c.kept;
    }));
    ASSERT_EQ(navigator.boxes.size(), 1u);
    EXPECT_EQ(navigator.boxes[0].icon, BoxIcon::warning);
  }
  // Unticking asks nothing and turns the option off.
  navigator.boxes.clear();
  document->event("create_pva_checkbox");
  EXPECT_TRUE(pump_until([&] { return !page->create_archive(); }));
  EXPECT_TRUE(navigator.boxes.empty());
}

} // namespace
} // namespace vrui::pages::testing
