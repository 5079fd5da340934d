// The restore session's plans without a page: what a mapping turns into,
// what the review is told, and that a build that fails keeps no plans,
// not even the previous build's.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/fake_clock.h"
#include "plan/restore_actions.h"
#include "plan/restore_state_management_config.h"
#include "workflows/restore_session.h"
#include "workflows/testing/recording_executor.h"
#include "workflows/testing/recording_restore_run.h"

namespace vrui::workflows {
namespace {

// The session's constructor requires a local source listener, but these tests only build plans and
// never prepare a local source, so the callbacks stay empty.
class NoListener final : public LocalSourceListener {
public:
  void on_unpack_started() override {}
  void on_unpack_progress(const std::shared_ptr<virel::ZipDecompressCtx>&) override {}
  void on_local_source_ready() override {}
};

// Flattens the review callbacks into one list of texts, so a single comparison checks content and
// order together. Nothing clears the list: a second build with the same review appends to the
// first one's lines.
class RecordingReview final : public PlanReviewListener {
public:
  void disk_header(const virel::StorageDisk& disk) override {
    lines.push_back("disk " + std::to_string(disk.disk_number));
  }
  void cross_line(const virel::StorageDiskVolume& volume) override { lines.push_back("- " + volume.id); }
  // The note flag shows up only as a suffix: "+ x (note)" against "+ x".
  void plus_line(const virel::StorageDiskVolume& volume, bool note) override {
    lines.push_back("+ " + volume.id + (note ? " (note)" : ""));
  }
  void end_disk(bool line_break) override { lines.push_back(line_break ? "end <br>" : "end"); }
  std::vector<std::string> lines;
};

// A volume of 1 MiB in a single extent that starts 1 MiB into the disk. The extent's disk number
// is the only thing that ties the volume to a disk, so it has to match a disk of the layout the
// volume is put into.
virel::StorageDiskVolume volume_on(uint32_t disk, const std::string& id) {
  virel::StorageDiskVolume volume;
  volume.id = id;
  volume.size = 1 << 20;
  virel::StorageDiskVolumeExtent extent;
  extent.disk_number = disk;
  extent.start_offset = 1 << 20;
  extent.length = 1 << 20;
  volume.disk_extents = {extent};
  return volume;
}

// Two disks of this machine, one volume on each.
PlanSources machine_sources() {
  PlanSources sources;
  // The disks are numbered 0 and 1 and no others, which is what makes disk 7 an unknown one in the
  // failing cases below.
  for (uint32_t number : {0u, 1u}) {
    virel::StorageDisk disk;
    disk.disk_number = number;
    disk.size = 64ull << 20;
    disk.style = 1;
    sources.target_layout.physical_disks.push_back(disk);
  }
  sources.target_layout.volumes = {volume_on(0, "vol-0"), volume_on(1, "vol-1")};
  sources.machine = "machine-1";
  sources.plan_uid = "plan-uid";
  sources.plan_id = 5;
  sources.job_guid = "job-1";
  sources.destination = "CLOUD";
  return sources;
}

// The record carries its own disk number beside the key it is stored under in the mapping. The
// tests pass the same number for both, as in mapping[0] = format_of(0).
DestinationDiskActions format_of(int32_t disk) {
  DestinationDiskActions record;
  record.disk_number = disk;
  record.format = true;
  record.init_type = 1;
  return record;
}

class RestoreSessionPlansTest : public ::testing::Test {
protected:
  // Each call of the returned factory makes a new plan with its own state configuration, while the
  // executor and the clock are shared by all of them. The lambda captures this, so it must not be
  // used after the fixture is gone.
  PlanFactory factory() {
    return [this] {
      return std::make_unique<ImageRestoreLib::ImageRestorePlan>(
          ImageRestoreLib::ImageRestoreObserver{}, std::make_shared<ImageRestoreLib::RestoreStateManagementConfig>(),
          executor, clock);
    };
  }

  // The order of these members matters: the session is constructed from the clock, the run
  // services and both listeners, so they are declared before it. Destruction runs in reverse, so
  // the session goes before the things it was given.
  virel::FakeClock clock;
  std::shared_ptr<testing::RecordingExecutor> executor = std::make_shared<testing::RecordingExecutor>();
  NoListener listener;
  testing::RecordingRunServices run_services{clock};
  testing::RecordingRunListener run_listener;
  RestoreSession session{run_services, clock, listener, run_listener};
  RecordingReview review;
};

TEST_F(RestoreSessionPlansTest, AFormatAndADeletionBecomeTheDestructivePlanAndTheReview) {
  DiskMapping mapping;
  // Only the format is asked for here. That vol-0 is lost with it is not in the mapping, yet the
  // review must cross it out, so that line has to come from the target layout.
  mapping[0] = format_of(0);
  mapping[1].disk_number = 1;
  mapping[1].volumes_to_remove = {volume_on(1, "vol-1")};

  const PlanBuildResult built = session.build_plans(mapping, machine_sources(), factory(), review);

  ASSERT_EQ(built.error, PlanBuildError::none);
  ASSERT_TRUE(session.destructive_plan() && session.restoration_plan());
  // Nothing is added to either disk, so the restoration plan exists but holds no action.
  EXPECT_TRUE(session.restoration_plan()->is_empty());
  const auto& actions = session.destructive_plan()->get_actions();
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0]->type, ImageRestoreLib::ImageRestoreActionType::FormatDisk);
  EXPECT_EQ(actions[1]->type, ImageRestoreLib::ImageRestoreActionType::DeleteVolume);
  // The two plans refer to each other, and both links must lead to the very plans the session
  // holds.
  EXPECT_EQ(session.restoration_plan()->destructive_plan, session.destructive_plan());
  EXPECT_EQ(session.destructive_plan()->restoration_plan, session.restoration_plan());
  // The line break separates disks: it follows disk 0 because disk 1 comes after it, and is absent
  // after the last one.
  EXPECT_EQ(review.lines, (std::vector<std::string>{"disk 0", "- vol-0", "end <br>", "disk 1", "- vol-1", "end"}));
}

TEST_F(RestoreSessionPlansTest, AFailedBuildKeepsNoPlans) {
  struct Case {
    const char* name;
    DiskMapping mapping;
    PlanBuildError error;
    std::string volume_id;
  };
  // Disk 7 is the mapping's only entry and is not in the layout, so no work is left and the error
  // is nothing_to_restore.
  DiskMapping unknown_disk;
  unknown_disk[7] = format_of(7);
  DiskMapping volume_without_files;
  volume_without_files[0].disk_number = 0;
  // The sources name no backup file for this volume, so the build fails and its result carries the
  // volume's id.
  volume_without_files[0].volumes_to_add = {volume_on(0, "backed-up")};
  DiskMapping disk_without_files;
  disk_without_files[1].disk_number = 1;
  // For a whole disk there is no single volume to blame, so the same error comes with an empty
  // volume id.
  disk_without_files[1].disk_to_disk = true;
  disk_without_files[1].source_disk_number = 0;
  const std::vector<Case> cases = {
      {"a disk this machine does not have", unknown_disk, PlanBuildError::nothing_to_restore, ""},
      {"a volume with no backup file", volume_without_files, PlanBuildError::missing_files, "backed-up"},
      {"a whole disk with no backup file", disk_without_files, PlanBuildError::missing_files, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskMapping good;
    good[0] = format_of(0);
    // A good build goes first in each case. Without it the null checks below would also pass for a
    // session that never had plans, and would not show that the failed build dropped the earlier
    // ones.
    ASSERT_EQ(session.build_plans(good, machine_sources(), factory(), review).error, PlanBuildError::none);
    const PlanBuildResult built = session.build_plans(c.mapping, machine_sources(), factory(), review);
    EXPECT_EQ(built.error, c.error);
    EXPECT_EQ(built.volume_id, c.volume_id);
    EXPECT_FALSE(session.destructive_plan());
    EXPECT_FALSE(session.restoration_plan());
  }
}

} // namespace
} // namespace vrui::workflows
