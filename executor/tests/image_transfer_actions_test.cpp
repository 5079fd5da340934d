// The executor's restore, download and free-space operations over a
// storage-format backup in a share folder: an allocation followed by the
// volume's restore onto a simulated disk, the file restorer kept with each
// DownloadFile action, and the free-space arithmetic.
#include <gtest/gtest.h>

#include <string>

#include "common/testing/fake_clock.h"
#include "disk/disk_free_space.h"
#include "executor/windows_action_executor.h"
#include "plan/action_executor_factory.h"
#include "plan/disk_actions.h"
#include "plan/image_restore_plan.h"
#include "platform/testing/disk_image_tools.h"
#include "restore/image_to_file_restorer.h"
#include "restore/tests/restorer_fixture.h"

namespace ImageRestoreLib {
namespace {

using platform::disk_testing::quoted;
using platform::disk_testing::run;
namespace fs = std::filesystem;

// Runs the transfer operations on disk image files and a generated encrypted backup, with the
// clock and the reported free space under the test's control. Operations are linked through shared
// state: a restore finds its target through the record filed under the allocation's action id, and
// a free-space check leaves on each download action the file restorer that the download then uses.
// The order of calls therefore matters, with the allocation before its restore and the check
// before its downloads. The fixture replaces two global hooks, the free-space provider and the
// executor factory, and undoes both after each test.
constexpr uint64_t kMiB = 1024 * 1024;

// The expected values fit 2.05 times the images, cut to whole bytes, when the archive is counted.
// 20 gives 41, but 100 gives 204 and not 205, because 2.05 has no exact double and the product
// lands just below 205. Rounding or integer arithmetic would break the cases 100 and
// 15'000'000'000. Without the archive the size is returned as it is.
TEST(FreeSpaceNeeded, AddsTheArchivesShareInDoublePrecision) {
  struct Case {
    uint64_t images;
    bool archive;
    uint64_t needed;
  };
  for (const Case& c : {Case{1, true, 2}, Case{20, true, 41}, Case{100, true, 204}, Case{100, false, 100},
                        Case{15'000'000'000, true, 30'749'999'999}, Case{0, true, 0}}) {
    EXPECT_EQ(free_space_needed(c.images, c.archive), c.needed) << c.images;
  }
}

class ImageTransferActionsTest : public platform::disk_testing::MachineFolderTest {
protected:
  void SetUp() override {
    MachineFolderTest::SetUp();
    clock_.set_auto_advance(true);
    // Kept for TearDown: the provider is a global, and the replacement below captures this
    // fixture, so it must not outlive it.
    saved_free_space_ = virel::disk_free_space_provider;
    // Reads free_space_ at the time of the call, so a test changes the answer by assigning the
    // member, even between two checks.
    virel::disk_free_space_provider = [this](const std::string&, uint64_t& total, uint64_t& free, uint64_t& code) {
      code = 0;
      total = free = free_space_;
      return true;
    };
    testbed::BackupOptions options;
    options.encrypt = true;
    options.repeat_share = 0.2;
    options.patch_share = 0.2;
    backup_ = testing::make_share_backup(temp_.path() / "backup", 3 * kMiB, options);
    // The plans below only hold the actions; the checks run on executor_.
    install_action_executor_factory([] { return make_windows_action_executor(); });
    // Files the NAS authorization up front under the id that the restore and download actions
    // name, so no test has to run that action itself.
    executor_.store_execution_info(
        std::make_shared<ActionExecutionInfo>("nas", ImageRestoreActionType::AuthorizeNAS, 1));
  }
  void TearDown() override {
    install_action_executor_factory(nullptr);
    virel::disk_free_space_provider = saved_free_space_;
    MachineFolderTest::TearDown();
  }

  // The actions differ only in their plan data, which is how a test gets a download whose restorer
  // cannot be prepared.
  std::shared_ptr<DownloadFileAction> download(const std::string& plan_data) {
    auto action = std::make_shared<DownloadFileAction>();
    action->filename = testing::kVolumeFileName;
    action->working_directory = (temp_.path() / "downloads" / "job").u16string();
    action->restore_plan_data = plan_data;
    action->nas_authentication_id = "nas";
    action->nas_path = backup_.share.string();
    return action;
  }

  // Declared ahead of executor_ and config_, which are both constructed from it; members are
  // initialized in order of declaration.
  virel::FakeClock clock_;
  WindowsActionExecutor executor_{clock_};
  std::shared_ptr<RestoreStateManagementConfig> config_ = std::make_shared<RestoreStateManagementConfig>(clock_);
  testing::RestorerServices services_;
  testing::ShareBackup backup_;
  // 1 TiB, so space is no limit unless a test lowers it.
  uint64_t free_space_ = uint64_t{1} << 40;
  virel::DiskFreeSpaceFunction saved_free_space_;
};

TEST_F(ImageTransferActionsTest, RestoresAVolumeAtTheOffsetItsAllocationReserved) {
  write_state(R"({"disks": [{"number": 0}]})");
  make_image(0, 32 * kMiB);
  int status = 0;
  // A 4 MiB partition takes the start of the disk, so the allocation has to land behind it and a
  // restore that ignored the offset would be noticed.
  run("sgdisk -o -n 1:0:+4M " + quoted(image(0)), &status);
  ASSERT_EQ(status, 0);
  AllocateVolumeAction allocate(0, 3 * kMiB, false);
  ASSERT_TRUE(executor_.allocate_volume({}, allocate).succeeded);
  const auto allocation =
      find_execution_info<AllocateVolumeActionExecutionInfo>(executor_.execution_info(), allocate.id);
  ASSERT_NE(allocation, nullptr);

  // Gets the allocation's action id and no offset; the operation has to look that up in the
  // executor's records.
  RestoreVolumeAction restore(allocate.id, virel::StorageDisk{}, virel::StorageDiskVolume{}, backup_.plan_data,
                              testing::kVolumeFileName, "nas", backup_.share.string());
  const ActionResult result = executor_.restore_volume({}, restore, config_, true);
  ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
  // Compares 3 MiB, skipping the allocated offset in the disk image and nothing in the expected
  // file.
  run(fmt::format("cmp -n {} -i {}:0 {} {}", 3 * kMiB, allocation->offset, quoted(image(0)), quoted(backup_.expected)),
      &status);
  EXPECT_EQ(status, 0);
  // The copy must also have left the partition table intact.
  EXPECT_NE(run("sgdisk -v " + quoted(image(0))).find("No problems found."), std::string::npos);
}

TEST_F(ImageTransferActionsTest, TheFreeSpaceCheckSizesEveryDownloadWithItsOwnRestorer) {
  ImageRestorePlan plan({}, config_);
  // A plan text with nothing but a region, from which no restorer can be prepared.
  const std::string missing = virel::testing::restore_plan_text("region: \"r\"");
  auto first = download(backup_.plan_data), second = download(missing), third = download(backup_.plan_data);
  plan.add_action(first);
  plan.add_action(second);
  plan.add_action(third);
  CheckFreeSpaceAction check((temp_.path() / "downloads").string(), true, &plan);

  // The second cannot prepare its restorer: the check fails with its
  // record; the first keeps its restorer, the third was never reached.
  ActionResult result = executor_.check_free_space({}, check, config_);
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.code, 2);
  EXPECT_NE(first->file_restorer, nullptr);
  EXPECT_EQ(second->file_restorer, nullptr);
  EXPECT_EQ(third->file_restorer, nullptr);

  // Without it: two images, and the archive's share on top.
  ImageRestorePlan two({}, config_);
  two.add_action(first);
  two.add_action(third);
  // The check refers to its plan by pointer, so the same action can be aimed at another plan.
  check.plan = &two;
  // Both downloads use the same backup, so twice the first one's size stands for the sum of the
  // two.
  const uint64_t image = first->file_restorer->image_size();
  const uint64_t needed = free_space_needed(2 * image, true);
  struct Case {
    uint64_t free;
    bool succeeded;
  };
  // The limit is inclusive: exactly the needed size passes and one byte less fails with 112. A
  // reported free space of 0 passes as well, so it does not count as a shortage.
  for (const Case& c : {Case{needed, true}, Case{needed - 1, false}, Case{0, true}}) {
    SCOPED_TRACE(c.free);
    free_space_ = c.free;
    result = executor_.check_free_space({}, check, config_);
    EXPECT_EQ(result.succeeded, c.succeeded);
    if (!c.succeeded) {
      EXPECT_EQ(result.code, 112);
    }
  }

  // The downloads go on with the restorers the check made.
  free_space_ = uint64_t{1} << 40;
  // Held to show that the download uses this very object and does not prepare a new one in its
  // place.
  const auto prepared = first->file_restorer;
  EXPECT_TRUE(executor_.download_file({}, *first, config_).succeeded);
  EXPECT_EQ(first->file_restorer, prepared);
  int status = -1;
  // Has qemu-img check the structure of the downloaded VHDX; status starts at -1 so that only a
  // real exit code of 0 passes.
  run("qemu-img check -q -f vhdx " + quoted(fs::path(prepared->vhdx_path())), &status);
  EXPECT_EQ(status, 0);
  // One whose preparation failed tries again, and fails again.
  result = executor_.download_file({}, *second, config_);
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.code, 2);
}

// With no downloads the need is 0. One byte is reported as free, not zero, because a report of 0
// passes whatever is needed and would prove nothing.
TEST_F(ImageTransferActionsTest, APlanWithoutDownloadsNeedsNothing) {
  ImageRestorePlan plan({}, config_);
  CheckFreeSpaceAction check((temp_.path() / "downloads").string(), true, &plan);
  free_space_ = 1;
  EXPECT_TRUE(executor_.check_free_space({}, check, config_).succeeded);
}

} // namespace
} // namespace ImageRestoreLib
