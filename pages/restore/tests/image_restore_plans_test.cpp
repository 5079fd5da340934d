// Phase 2 of the restore page natively: the plan list with its marks, the
// restore points that qualify, the preview rows, a key that no longer opens
// a session, and the volume part of an execution-log line.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/localized_strings.h"
#include "pages/restore/image_restore.h"
#include "pages/restore/tests/restore_page_fixture.h"
#include "plan/disk_actions.h"
#include "plan/restore_actions.h"

namespace vrui::pages {
namespace {

using testing::from_char_refs;

// Drives the restore page's second phase through a fake browser and fake services, and checks what
// the page wrote, chose and logged. The small builders make volumes, disks and restore points, and
// a test puts them into the fake replies before submit_key() runs the first phase. After that the
// page fetches plans, jobs and disks by itself, so each test that expects rows pumps the queue
// until they appear. Replies and machine disks therefore have to be set before submit_key(). The
// last test needs no key: it calls the page's log text method directly with hand-made actions.
virel::StorageDiskVolume volume_on(uint32_t disk, uint64_t offset, std::string id, std::string name,
                                   std::u16string label, uint64_t size) {
  virel::StorageDiskVolume volume;
  volume.id = std::move(id);
  volume.name = std::move(name);
  volume.label_wide = std::move(label);
  volume.file_system = "NTFS";
  volume.size = size;
  // One extent covering the whole volume. A spanning volume gets its further extents from the
  // test, and the first one decides under which disk it is listed.
  volume.disk_extents.push_back({disk, offset, size});
  return volume;
}

// In the preview, style 1 reads as GPT and style 0 as MBR; the size is in bytes.
virel::StorageDisk disk_of(uint32_t number, uint64_t size, uint32_t style) {
  virel::StorageDisk disk;
  disk.disk_number = number;
  disk.size = size;
  disk.style = style;
  return disk;
}

// With with_disk false the layout stays empty, with neither disks nor volumes. That makes either a
// point the page must skip or a blank layout that a test fills itself.
virel::PlanJob job_of(std::string id, uint64_t uploaded, bool with_disk) {
  virel::PlanJob job;
  job.id = std::move(id);
  job.completed = 1'700'000'000; // 2023-11-14 22:13:20 UTC
  job.uploadedFiles = uploaded;
  if (with_disk) {
    job.layout.physical_disks.push_back(disk_of(0, 64ull << 30, 1));
    job.layout.volumes.push_back(
        volume_on(0, 1 << 20, "\\\\?\\Volume{aaaa0000-0000-0000-0000-000000000001}\\", "C:\\", u"Sys", 1 << 30));
  }
  return job;
}

// Holds a device reply that every test starts from, without plans. Tests add plans and jobs to it
// before they submit the key.
class ImageRestorePlansTest : public testing::RestorePageFixture {
protected:
  ImageRestorePlansTest() {
    services.repo.plans_reply.status = {200, {}};
    // Markup characters in the names show whether the page writes them as text: a name set as HTML
    // would not read back the same.
    services.repo.plans_reply.device.companyName = "Acme <b>Co</b>";
    services.repo.plans_reply.device.organizationName = "Org & Sons";
    services.repo.plans_reply.device.deviceName = "srv-01";
    services.repo.plans_reply.device.deviceClass = "WINDOWS";
    services.repo.plans_reply.device.divisionUid = "division-9";
    services.repo.plans_reply.device.nodeId = 1001;
  }

  // Plans stand in the reply in the order of these calls. Id 7 gives the uid "uid-7", so a mix-up
  // of the two ids shows in the checks.
  void add_plan(int64_t id, std::string name, std::string destination) {
    virel::BackupPlan plan;
    plan.planId = id;
    plan.id = "uid-" + std::to_string(id);
    plan.name = std::move(name);
    plan.destination = std::move(destination);
    services.repo.plans_reply.device.plans.push_back(plan);
  }

  // Phase 1 with a key, until the plans arrived and the collection of the
  // machine's disks reported.
  void submit_key() {
    // A failed ASSERT in this helper returns from the helper alone; the calling test goes on and
    // fails in its later checks too.
    open_page();
    browser->set_value(frame, "restore_key", "RK-1");
    ASSERT_TRUE(browser->send_event(frame, "p1_submit"));
    ASSERT_TRUE(pump_until([&] { return !browser->script_calls("p1moveToPhase2").empty(); }));
    // Both conditions matter: the layout has been read once and the collection has ended. The
    // submit button and the last notice depend on its result, so reading them earlier would be a
    // race.
    ASSERT_TRUE(pump_until([&] { return services.layout_reads == 1 && !page->collection_running(); }));
    barrier();
  }

  // One entry per call, in call order. A call with too few arguments gives an empty string instead
  // of being dropped, so positions still match the calls.
  std::vector<std::string> args_of(const std::string& function, std::size_t index) const {
    std::vector<std::string> found;
    for (const auto& call : browser->script_calls(function)) {
      found.push_back(index < call.args.size() ? call.args[index] : std::string());
    }
    return found;
  }
};

// The mark follows the exact spelling of the destination: LOCAL gives (L), CLOUD gives (C), and
// the other two, HYBRID and lower-case "local", give (H). Ids out of numeric order prove that the
// list is not sorted.
TEST_F(ImageRestorePlansTest, PlansAreListedInReplyOrderWithTheirDestinationMarksAndTheFirstIsChosen) {
  add_plan(7, "Local", "LOCAL");
  add_plan(3, "Cloud", "CLOUD");
  add_plan(9, "Lower", "local");
  add_plan(4, "Hybrid", "HYBRID");
  // Jobs are keyed by plan id. Plan 7 is the first in the reply, so its jobs are the ones fetched
  // without a click.
  services.repo.jobs[7] = {job_of("job-a", 2, true)};
  // Without a disk on this machine the submit would stay disabled even with a restore point
  // chosen.
  services.machine_layout.physical_disks.push_back(disk_of(0, 1ull << 40, 1));
  submit_key();
  ASSERT_TRUE(pump_until([&] { return !browser->script_calls("add_job_to_list").empty(); }));
  barrier();

  EXPECT_EQ(args_of("add_plan_to_list", 0), (std::vector<std::string>{"7", "3", "9", "4"}));
  EXPECT_EQ(args_of("add_plan_to_list", 1),
            (std::vector<std::string>{"Local (L)", "Cloud (C)", "Lower (H)", "Hybrid (H)"}));
  EXPECT_EQ(chosen().plan_id, 7);
  EXPECT_EQ(chosen().plan_uid, u"uid-7");
  // The chosen name carries the mark as shown in the list, while the destination below keeps the
  // raw word from the reply.
  EXPECT_EQ(chosen().plan_name, u"Local (L)");
  EXPECT_EQ(chosen().plan_destination, u"LOCAL");
  EXPECT_EQ(chosen().division_uid, "division-9");
  EXPECT_EQ(services.division_uid, "division-9");
  EXPECT_EQ(chosen().node_id, 1001);
  // The check, the plans read again, then the first plan's jobs.
  EXPECT_EQ(services.repo.calls(), (std::vector<std::string>{"check RK-1", "plans RK-1", "jobs 7 machine-1 RK-1"}));

  // The device's texts are text content, whatever they hold.
  for (const auto& op : browser->operations()) {
    // Operation and element are joined without a separator, so "set_html" on "p2_company_val"
    // gives exactly this string. Finding it would mean the company name went in as markup.
    EXPECT_NE(op.request.value("op", "") + op.request.value("element", ""), "set_htmlp2_company_val");
  }
  EXPECT_EQ(browser->element(frame, "p2_company_val").text, "Acme <b>Co</b>");
  EXPECT_EQ(browser->element(frame, "p2_org_val").text, "Org & Sons");
  EXPECT_EQ(browser->element(frame, "p2_device_val").text, "srv-01");
  EXPECT_EQ(browser->element(frame, "p2_os_val").text, "WINDOWS");
  EXPECT_EQ(browser->element(frame, "plan_select_box").value, "7");

  // The disk collection started with 3304 and reported 3305; a job and the
  // disks enable the phase's submit.
  EXPECT_EQ(watch.count(kMsgCollectDisks), 1u);
  EXPECT_EQ(from_char_refs(last_arg("setNotificationArea")), "Collecting local disk information...");
  EXPECT_EQ(from_char_refs(last_arg("setNotificationAreaFade")), "Collecting local disk information completed");
  EXPECT_FALSE(disabled("p2_submit"));
}

// A point needs at least one uploaded file and at least one disk in its layout. "no-files" fails
// the first condition, "no-disk" the second, and the order of the remaining two is kept.
TEST_F(ImageRestorePlansTest, OnlyPointsWithFilesAndDisksAreListedAndTheFirstOfThemIsChosen) {
  add_plan(5, "Nightly", "CLOUD");
  services.repo.jobs[5] = {job_of("no-files", 0, true), job_of("no-disk", 4, false), job_of("first-good", 3, true),
                           job_of("second-good", 1, true)};
  // Created before the key is submitted, because the lines looked for below are written while the
  // job list is handled.
  testing::LogFile log;
  submit_key();
  ASSERT_TRUE(pump_until([&] { return browser->script_calls("add_job_to_list").size() == 2; }));
  barrier();

  EXPECT_EQ(args_of("add_job_to_list", 0), (std::vector<std::string>{"first-good", "second-good"}));
  // The row is built from the completion time and the file count: 1700000000 reads 2023/11/14
  // 22:13:20, and 3 uploaded files give "files: 3".
  EXPECT_EQ(args_of("add_job_to_list", 1), (std::vector<std::string>{"Completed on 2023/11/14 22:13:20 files: 3",
                                                                     "Completed on 2023/11/14 22:13:20 files: 1"}));
  EXPECT_EQ(chosen().job_guid, u"first-good");
  EXPECT_EQ(browser->element(frame, "job_select_box").value, "first-good");
  const std::string text = log.text();
  // Matches just the head of the logged JSON, up to the id. That tells which job was skipped
  // without fixing the rest of the document's form.
  EXPECT_NE(text.find("Skipping job:, {\"completed\":1700000000,\"created\":0,\"id\":\"no-files\""), std::string::npos);
  EXPECT_NE(text.find("Skipping job:, {\"completed\":1700000000,\"created\":0,\"id\":\"no-disk\""), std::string::npos);
  EXPECT_NE(text.find("Jobs from server [{"), std::string::npos);
  // No disks on this machine: the submit stays disabled though a point is chosen.
  EXPECT_TRUE(disabled("p2_submit"));
  EXPECT_EQ(from_char_refs(last_arg("setNotificationArea")),
            "Collecting local disk information failed. Please ensure at least one disk is present.");
}

// A row's key is the part of the volume id after its last backslash: "\\?\Volume{5555}" gives
// "Volume{5555}", and an id that ends in a backslash gives an empty key.
TEST_F(ImageRestorePlansTest, TheChosenPointsPreviewListsEachDisksOwnVolumesOnceInLayoutOrder) {
  add_plan(5, "Nightly", "CLOUD");
  // Starts from an empty layout, so the rows come from the disks and volumes set below and from
  // nothing in the builder.
  virel::PlanJob job = job_of("point", 2, false);
  // Given out of order: the preview sorts disks by number and volumes by
  // the start of their first extent.
  job.layout.physical_disks = {disk_of(1, 500'107'862'016ull, 0), disk_of(0, 256ull << 30, 1),
                               disk_of(2, 1ull << 40, 1)};
  const std::string guid = "\\\\?\\Volume{1a2b3c4d-0000-0000-0000-000000000001}";
  job.layout.volumes = {
      // Its id ends in a backslash: an empty key.
      volume_on(0, 300ull << 20, guid + "\\", "C:\\", u"Windows <i>", 123'456'789'012ull),
      volume_on(0, 1ull << 20, "\\\\?\\Volume{efefefef-0000-0000-0000-000000000002}", "", u"EFI", 104'857'600),
      // The same key as the first one of disk 0 above: listed once.
      volume_on(1, 2ull << 20, "\\\\?\\Volume{efefefef-0000-0000-0000-000000000002}", "D:\\", u"Again", 1 << 20),
      // Empty keys (an id ending in a backslash) are never merged.
      volume_on(1, 4ull << 20, "\\\\?\\Volume{0000}\\", "", u"first", 2048),
      volume_on(1, 8ull << 20, "\\\\?\\Volume{1111}\\", "", u"second", 1'073'741'824),
  };
  // A volume spanning disks 1 and 2 sits under disk 1; disk 2 has none of
  // its own and is left out.
  virel::StorageDiskVolume spanning = volume_on(1, 16ull << 20, "\\\\?\\Volume{5555}", "E:\\", u"Span", 3ull << 40);
  // The second extent lies on disk 2, yet the volume is grouped by its first extent alone. If
  // extents were matched one by one, disk 2 would appear with a second Span row.
  spanning.disk_extents.push_back({2, 0, 1ull << 40});
  job.layout.volumes.push_back(spanning);
  services.repo.jobs[5] = {job};
  submit_key();
  ASSERT_TRUE(pump_until([&] { return !browser->script_calls("add_volume_to_preview").empty(); }));
  barrier();

  std::vector<std::string> rows;
  // Walks the calls of both functions in one pass, since the order between disk rows and volume
  // rows is what is checked. args_of() would lose it, as it looks at one function at a time.
  for (const auto& call : browser->script_calls()) {
    if (call.name == "add_disk_to_preview") rows.push_back("disk " + from_char_refs(call.args.at(0)));
    if (call.name == "add_volume_to_preview") {
      rows.push_back("volume [" + call.args.at(0) + "] " + from_char_refs(call.args.at(1)));
    }
  }
  // EFI starts at 1 MiB and C: at 300 MiB, so EFI comes first although it was given second. "C:\"
  // loses its backslash, and an empty name leaves just the space before the label. Sizes are in
  // binary units: 123456789012 / 2^30 is 114.98 GiB and 500107862016 / 2^30 is 465.762 GiB.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "disk Disk0 (GPT) 256 GiB",
                      "volume [Volume{efefefef-0000-0000-0000-000000000002}]  EFI (NTFS | 100 MiB)",
                      "volume [] C: Windows <i> (NTFS | 114.98 GiB)",
                      "disk Disk1 (MBR) 465.762 GiB",
                      "volume []  first (NTFS | 2 KiB)",
                      "volume []  second (NTFS | 1 GiB)",
                      "volume [Volume{5555}] E: Span (NTFS | 3 TiB)",
                  }));
  // The label and name reach the markup as references only.
  for (const auto& call : browser->script_calls("add_volume_to_preview")) {
    // The raw argument is searched, before any decoding. The label "Windows <i>" would put a '<'
    // here if it were passed on unescaped.
    EXPECT_EQ(call.args.at(1).find('<'), std::string::npos) << call.args.at(1);
  }
}

// The device reply is good but lists no plan, so nothing can be chosen and the plan id stays 0.
// The disk collection does not depend on a plan and runs all the same.
TEST_F(ImageRestorePlansTest, NoPlansMeansNoJobFetchButTheDiskCollectionStillStarts) {
  submit_key();
  EXPECT_TRUE(browser->script_calls("add_plan_to_list").empty());
  EXPECT_EQ(services.repo.count("jobs"), 0u);
  EXPECT_FALSE(testing::RestorePageProbe::holds_jobs_task(*page));
  EXPECT_EQ(watch.count(kMsgCollectDisks), 1u);
  EXPECT_EQ(chosen().plan_id, 0);
}

// Covers a selection whose value matches no listed job, as when the list changed under the user.
TEST_F(ImageRestorePlansTest, APointNoLongerInTheListHasNoPreviewAndDisablesTheSubmit) {
  add_plan(5, "Nightly", "CLOUD");
  services.repo.jobs[5] = {job_of("point", 2, true)};
  services.machine_layout.physical_disks.push_back(disk_of(0, 1ull << 40, 1));
  submit_key();
  ASSERT_TRUE(pump_until([&] { return !browser->script_calls("add_volume_to_preview").empty(); }));
  barrier();
  // The button has to be enabled first; otherwise the disabled state checked at the end would
  // prove nothing about the change event.
  ASSERT_FALSE(disabled("p2_submit"));

  // The value is set before the event is sent, because the handler reads the select box when the
  // event arrives.
  browser->set_value(frame, "job_select_box", "gone");
  ASSERT_TRUE(browser->send_event(frame, "job_select_box", "onchange"));
  ASSERT_TRUE(pump_until([&] { return !browser->script_calls("clear_preview_no_content").empty(); }));
  EXPECT_TRUE(disabled("p2_submit"));
}

// An empty job list makes the page check whether the key still opens a session. If not, it shows
// one box, forgets the key and goes home; if it does, the visit goes on with an empty list.
TEST_F(ImageRestorePlansTest, APlanWithoutJobsWhoseKeyOpensNoSessionEndsTheVisit) {
  add_plan(5, "Nightly", "CLOUD");
  services.session_usable = false;
  // Filled in advance so that the check for an empty key below sees it being cleared, not merely
  // unset.
  navigator.restore_key = "RK-1";
  submit_key();
  ASSERT_TRUE(pump_until([&] { return navigator.went_home == 1; }));
  ASSERT_EQ(navigator.boxes.size(), 1u);
  EXPECT_EQ(navigator.boxes[0].text, load_page_string(1033, kStringTokenReused));
  EXPECT_TRUE(navigator.restore_key.empty());
  EXPECT_TRUE(navigator.session_token.empty());
  EXPECT_EQ(services.credential_checks, (std::vector<std::string>{"RK-1"}));

  // With a session, an empty plan only leaves the list empty.
  page.reset();
  navigator.went_home = 0;
  navigator.boxes.clear();
  services.session_usable = true;
  submit_key();
  // Waits for the second visit's own credential check. The checks that nothing happened would
  // otherwise pass before the answer was there.
  ASSERT_TRUE(pump_until([&] { return services.credential_checks.size() == 2; }));
  barrier();
  EXPECT_EQ(navigator.went_home, 0);
  EXPECT_TRUE(navigator.boxes.empty());
  EXPECT_TRUE(browser->script_calls("add_job_to_list").empty());
}

// With a label the line shows the label and the first eleven characters of the key, "Volume{1a2b".
// Without one it shows the six letters after the brace, "1a2b3c".
TEST_F(ImageRestorePlansTest, TheExecutionLogNamesTheRestoredVolumeByLabelOrByItsFirstSixLetters) {
  open_page();
  const std::string header = " - Restore Volume : <br /> &nbsp;&nbsp;&nbsp;&nbsp;";
  struct Case {
    std::u16string label;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {u"System", header + "System Volume{1a2b"},
      {u"", header + "1a2b3c"},
  };
  for (const Case& c : cases) {
    virel::StorageDisk disk = disk_of(3, 1ull << 30, 1);
    virel::StorageDiskVolume volume =
        volume_on(3, 1 << 20, "\\\\?\\Volume{1a2b3c4d-5e6f-7a8b-9c0d-1e2f3a4b5c6d}", "", c.label, 1 << 20);
    ImageRestoreLib::RestoreVolumeAction action(disk, volume);
    std::string line = "Step 1";
    virel::StorageDisk out_disk;
    virel::StorageDiskVolume out_volume;
    // The text is appended, so the "Step 1" already in the line stays in front. Disk and volume
    // are handed back through the last two arguments.
    page->describe_volume_action(action, ImageRestoreLib::ImageRestoreError{}, line, out_disk, out_volume);
    EXPECT_EQ(from_char_refs(line), "Step 1" + c.expected);
    EXPECT_EQ(out_disk.disk_number, 3u);
    EXPECT_EQ(out_volume.id, volume.id);
  }

  // A label with markup stays text; an error adds its system text.
  ImageRestoreLib::RestoreVolumeAction marked(disk_of(1, 1, 1),
                                              volume_on(1, 0, "\\\\?\\Volume{abcd1234}", "", u"<b>x</b>", 1));
  std::string line;
  virel::StorageDisk d;
  virel::StorageDiskVolume v;
  // The error has two texts, and the line shows the system text set below, not "denied".
  ImageRestoreLib::ImageRestoreError error(5, "denied");
  error.system_message_utf8 = "Access is denied.";
  page->describe_volume_action(marked, error, line, d, v);
  EXPECT_EQ(line.find("<b>"), std::string::npos);
  EXPECT_EQ(from_char_refs(line), header + "<b>x</b> Volume{abcd | Access is denied.");

  // An allocation hands out only its ad-hoc flag; other kinds append nothing.
  ImageRestoreLib::AllocateVolumeAction allocate(2, 1 << 20, true);
  line.clear();
  // Filled with other content first, so that the empty id afterwards proves the volume was
  // replaced and not just flagged.
  v = volume_on(1, 0, "x", "", u"kept?", 1);
  page->describe_volume_action(allocate, {}, line, d, v);
  EXPECT_TRUE(line.empty());
  EXPECT_TRUE(v.is_adhoc_partition);
  EXPECT_TRUE(v.id.empty());
}

} // namespace
} // namespace vrui::pages
