// The restore page's collections natively: one run of a kind at a time, the
// last request's result reported once, the files of a local source without
// a fetch, a refused files request, and a worker thread that cannot start.
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "pages/restore/image_restore.h"
#include "pages/restore/tests/restore_page_fixture.h"

namespace vrui::pages {
namespace {

using testing::from_char_refs;

// The tests post a thread message to the page and pump until the expected state shows. Where
// nothing should happen there is no change to pump for, so they call barrier() first and check
// afterwards.
class ImageRestoreCollectionsTest : public testing::RestorePageFixture {
protected:
  // A chosen plan and point as phase 2 leaves them.
  void choose(const std::u16string& job) {
    // The token, plan and job set here come back in the repository's recorded call, such as "files
    // RK-1 plan-uid job-1". Only the job differs between requests, so it tells them apart.
    chosen().plan_uid = u"plan-uid";
    chosen().plan_destination = u"CLOUD";
    testing::RestorePageProbe::set_restore_token(*page, u"RK-1");
    chosen().job_guid = job;
  }
  std::size_t fades(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& call : browser->script_calls("setNotificationAreaFade")) {
      // The script receives its text as character references, so it is decoded before the exact
      // comparison. The emptiness test must come first, as it keeps args[0] from being read on a
      // call without arguments.
      n += !call.args.empty() && from_char_refs(call.args[0]) == text;
    }
    return n;
  }
  static virel::BackupFilesReply files_reply(std::size_t count) {
    virel::BackupFilesReply reply;
    reply.status = {200, {}};
    reply.files.protobuf = "encoded";
    // A count of 2 gives "file0" with ids 1 and "file1" with ids 2.
    for (std::size_t i = 0; i < count; ++i)
      reply.files.files.push_back({i + 1, i + 1, "file" + std::to_string(i), 0, 1});
    return reply;
  }
};

TEST_F(ImageRestoreCollectionsTest, TwoFileCollectionsInARowRunOneAfterTheOtherAndOnlyTheLastIsReported) {
  // The two jobs answer with different numbers of files, so a final size of 2 can only come from
  // job-2.
  services.repo.files["job-1"] = files_reply(1);
  services.repo.files["job-2"] = files_reply(2);
  // The hold has to be in place before the first request is posted, or that run could end before
  // the second request arrives.
  services.repo.hold("files");
  open_page();
  choose(u"job-1");
  post_thread(kMsgCollectBackupFiles);
  ASSERT_TRUE(pump_until([&] { return services.repo.waiting("files") == 1; }));
  EXPECT_TRUE(disabled("p3_submit"));
  EXPECT_TRUE(page->collection_running());
  // The application's exit waits while it runs.
  EXPECT_TRUE(page->job_running());

  // The user went back and chose another point: the request waits for the
  // run under way.
  choose(u"job-2");
  post_thread(kMsgCollectBackupFiles);
  barrier();
  EXPECT_EQ(services.repo.count("files"), 1u);

  // Only one fetch is let go. The second is held in turn, which leaves time to look at the page
  // between the two runs.
  services.repo.release_one("files");
  ASSERT_TRUE(pump_until([&] { return services.repo.count("files") == 2; }));
  barrier();
  // The first point's files never reach the page.
  EXPECT_TRUE(chosen().backup_files.files.empty());
  EXPECT_TRUE(disabled("p3_submit"));
  // The first run has ended by now, but a newer request replaced it, so its success is not
  // announced.
  EXPECT_EQ(fades("Backup files have been collected."), 0u);

  services.repo.release("files");
  ASSERT_TRUE(pump_until([&] { return !disabled("p3_submit"); }));
  barrier();
  EXPECT_EQ(services.repo.calls(),
            (std::vector<std::string>{"files RK-1 plan-uid job-1", "files RK-1 plan-uid job-2"}));
  EXPECT_EQ(services.repo.most_at_once("files"), 1u);
  EXPECT_EQ(chosen().backup_files.files.size(), 2u);
  EXPECT_TRUE(page->files_collected());
  EXPECT_EQ(fades("Backup files have been collected."), 1u);
  // Each request announces its start, including the one that had to wait, while only the last
  // announces its end.
  EXPECT_EQ(fades("Collecting required backup files..."), 2u);
  EXPECT_FALSE(page->collection_running());
  EXPECT_FALSE(page->job_running());
}

TEST_F(ImageRestoreCollectionsTest, ARefusedFilesRequestLeavesNoFilesAndTheMappingUnsubmittable) {
  testing::LogFile log;
  open_page();
  // No reply is stored for job-404, which makes the repository refuse it.
  choose(u"job-404");
  post_thread(kMsgCollectBackupFiles);
  ASSERT_TRUE(pump_until([&] { return !browser->script_calls("setNotificationArea").empty(); }));
  barrier();
  EXPECT_EQ(from_char_refs(last_arg("setNotificationArea")),
            "There are no backup files associated with this revision.");
  EXPECT_TRUE(disabled("p3_submit"));
  EXPECT_FALSE(page->files_collected());
  const std::string text = log.text();
  const auto error = text.find("Error fetching backup files for Plan: plan-uid | Job: job-404");
  const auto got = text.find("Got 0 files for plan: plan-uid job: job-404");
  // Both lines must be found before their order is compared: npos is the largest value, so a
  // missing "Got 0 files" line would otherwise pass as the later one.
  ASSERT_NE(error, std::string::npos);
  ASSERT_NE(got, std::string::npos);
  EXPECT_LT(error, got);
}

TEST_F(ImageRestoreCollectionsTest, LocalImageFilesNeedNoFetchAndAreReportedAtOnce) {
  testing::LogFile log;
  open_page();
  // A non-empty list of chosen files marks the source as local even with the archive and folder
  // left empty. The "local" entry added next is the one phase 1 creates for such a source.
  page->set_local_choice({"", "", {"/images/disk0.vhdx"}});
  chosen().backup_files.files.push_back({1, 1, "local", 0, 0});
  post_thread(kMsgCollectBackupFiles);
  ASSERT_TRUE(pump_until([&] { return page->files_collected(); }));
  barrier();
  EXPECT_EQ(services.repo.count("files"), 0u);
  EXPECT_FALSE(disabled("p3_submit"));
  ASSERT_EQ(chosen().backup_files.files.size(), 1u);
  EXPECT_EQ(chosen().backup_files.files[0].name, "local");
  EXPECT_TRUE(log.has("Restoring from archive, files available."));
}

TEST_F(ImageRestoreCollectionsTest, AWorkerThatCannotStartIsLoggedAndReportsNothing) {
  testing::LogFile log;
  services.machine_layout.physical_disks.push_back({});
  open_page();
  // This is the error std::thread itself throws when the system can give no more threads.
  page->set_thread_starter([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  chosen().job_guid = u"job-1";
  post_thread(kMsgCollectDisks);
  barrier();
  EXPECT_TRUE(log.has("Unable to start the disk collection thread"));
  // The layout is read on the worker, so a thread that never started leaves the count at 0.
  EXPECT_EQ(services.layout_reads, 0);
  EXPECT_FALSE(page->disks_collected());
  // A run still marked as under way would make the next request wait for it for good.
  EXPECT_FALSE(page->collection_running());
  EXPECT_TRUE(browser->script_calls("setNotificationAreaFade").empty());

  // The next request tries again.
  page->set_thread_starter(start_std_thread);
  post_thread(kMsgCollectDisks);
  ASSERT_TRUE(pump_until([&] { return page->disks_collected(); }));
  EXPECT_EQ(services.layout_reads, 1);
}

TEST_F(ImageRestoreCollectionsTest, TheDiskLayoutIsSortedForTheTargetsAndCopiedForPlanBuilding) {
  virel::StorageLayout layout;
  // Disk 2 comes first and is the only removable one. After sorting it must be last and still
  // removable, which shows that whole records move and not just their numbers.
  for (uint32_t number : {2u, 0u, 1u}) {
    virel::StorageDisk disk;
    disk.disk_number = number;
    disk.is_removable = number == 2;
    layout.physical_disks.push_back(disk);
  }
  // The ids carry the offsets, so v300, v100, v200 must come out as v100, v200, v300.
  for (uint64_t offset : {300u, 100u, 200u}) {
    virel::StorageDiskVolume volume;
    volume.id = "v" + std::to_string(offset);
    volume.disk_extents.push_back({0, offset, 1});
    layout.volumes.push_back(volume);
  }
  services.machine_layout = layout;
  testing::LogFile log;
  open_page();
  post_thread(kMsgCollectDisks);
  ASSERT_TRUE(pump_until([&] { return page->disks_collected(); }));
  // The discovered layout keeps the machine's order; sorting happens on a copy.
  EXPECT_EQ(page->discovered_layout(), layout);
  std::vector<uint32_t> numbers;
  for (const auto& disk : page->target_layout().physical_disks) numbers.push_back(disk.disk_number);
  EXPECT_EQ(numbers, (std::vector<uint32_t>{0, 1, 2}));
  std::vector<std::string> ids;
  for (const auto& volume : page->target_layout().volumes) ids.push_back(volume.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"v100", "v200", "v300"}));
  EXPECT_EQ(page->working_layout(), page->target_layout());
  EXPECT_TRUE(page->target_layout().physical_disks.back().is_removable);
  // Disk 0 leads the logged text although the machine listed disk 2 first, so it is the sorted
  // layout that is logged.
  EXPECT_TRUE(log.has("Disks on host : {\"backup_type\":1,\"physical_disks\":[{\"disk_number\":0"));
}

} // namespace
} // namespace vrui::pages
