// The NAS source step over plans encoded by the Debian tools, and the
// destination checks and the job-layout edit of the restore page.

#include "plan/nas_source_step.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/tests/log_capture.h"
#include "plan/destination_checks.h"
#include "plan/disk_actions.h"
#include "plan/system_actions.h"
#include "plan/tests/restore_plan_text.h"

namespace ImageRestoreLib {
namespace {

using virel::testing::le_blob;
using virel::testing::restore_plan_text;

// Checks three plan helpers against hand-built inputs and the lines they log.
// add_revision_source_step reads the encoded text from plan_data, decides between share and cloud,
// and either appends an AuthorizeNAS action, leaves the plan without one or refuses.
// check_duplicate_partitions compares GUIDs on a target disk with those of a source disk or
// volume, taking into account what a linked destructive plan removes. update_job_layout edits one
// job in a list in place, or leaves the layouts as they were when it cannot find the job or disk.
std::unique_ptr<ImageRestorePlan> empty_plan() {
  return std::make_unique<ImageRestorePlan>(ImageRestoreObserver{}, std::make_shared<RestoreStateManagementConfig>(),
                                            nullptr);
}

// A full revision stores both blocks of its entry with their hashes; a delta
// one stores block 1 only, without hashes.
std::string full_revision(int id, const std::string& flags) {
  // The path ends in the revision id, so an expected log line such as "physical corrupted on NAS :
  // p/4" also shows which revision was blamed. The flags are appended as given; a source that is
  // not named in them is left unset in the text.
  return "revisions { id: " + std::to_string(id) + " path: \"p/" + std::to_string(id) +
         "\" physical_size: 100 block_bitmap: \"\\003\\006\" block_offsets: " + le_blob({0, 50}) +
         " block_hashes: " + le_blob({1, 2}) + " " + flags + " }";
}
std::string delta_revision(int id, const std::string& flags) {
  return "revisions { id: " + std::to_string(id) + " path: \"p/" + std::to_string(id) +
         "\" physical_size: 100 block_bitmap: \"\\002\\006\" block_offsets: " + le_blob({0}) + " " + flags + " }";
}
std::string entry(const std::string& name, const std::string& indexes, const std::string& revisions) {
  // With size 8192 and block_size 4096 an entry has two blocks, and block_indexes names a position
  // in the revisions list for each. "[0, 1]" takes block 0 from the first revision and block 1
  // from the second, so both are needed; "[0, 0]" takes both blocks from the first.
  return "restore_plans { name: \"" + name +
         "\" revision_id: 77 block_size: 4096 size: 8192 block_indexes: " + indexes + " " + revisions + " }\n";
}

const std::string& plan_data() {
  // Each name stands for one case of availability. "split" is the one where the full revision is
  // on the share and the delta in the cloud, so neither place can supply both blocks. The
  // virel_restore_plans entries carry a node storage path per source in place of revisions.
  static const std::string text = restore_plan_text(
      entry("both", "[0, 1]",
            full_revision(1, "on_nas: true on_s3: true") + delta_revision(2, "on_nas: true on_s3: true")) +
      entry("cloud", "[0, 0]", full_revision(1, "on_s3: true")) +
      entry("nas", "[0, 0]", full_revision(1, "on_nas: true")) +
      entry("nas_corrupt", "[0, 1]",
            full_revision(1, "on_nas: true") + delta_revision(3, "on_nas: true corrupted_on_nas: true")) +
      entry("both_corrupt", "[0, 0]", full_revision(4, "on_nas: true on_s3: true corrupted_on_nas: true")) +
      entry("split", "[0, 1]", full_revision(1, "on_nas: true") + delta_revision(2, "on_s3: true")) +
      "restore_plans { name: \"norev\" revision_id: 9 block_size: 4096 size: 0 }\n"
      "restore_plans { name: \"bad\" block_size: 0 }\n"
      "virel_restore_plans { file_name: \"vs3\" block_size: 4096 node_s3_storage_path: \"nodes/1\" }\n"
      "virel_restore_plans { file_name: \"vnas\" block_size: 4096 node_nas_storage_path: \"n1\" }\n"
      "virel_restore_plans { file_name: \"vboth\" block_size: 4096 node_nas_storage_path: \"n1\" "
      "node_s3_storage_path: \"nodes/1\" }\n"
      "virel_restore_plans { file_name: \"vnone\" block_size: 4096 }\n");
  return text;
}

TEST(NasSourceStepTest, AvailabilityTable) {
  const virel::BackupNetworkStorage share{"\\\\nas\\share", "user", "pw", "DOM"};
  // The credentials are kept and the path alone is empty, so the rows without a share show that
  // the path decides whether NAS data counts as provided.
  const virel::BackupNetworkStorage no_share{"", "user", "pw", "DOM"};
  // Where a case must change nas_auth_failed, flag_before holds the opposite of flag_after: "both"
  // starts at true and must end at false, "nas" without a share goes from false to true. In the
  // rows split, vnone, missing and bad the flag ends as it started, although the step refuses.
  struct Row {
    const char* file;
    bool with_path;
    bool ok;
    bool adds_auth;
    // True for "both" and "vboth", where the cloud also has the data and a failed sign-in need not
    // end the restore. It is false for "nas" and "vnas", which have no second source.
    bool allow_failures;
    bool flag_before;
    bool flag_after;
    std::string log;
  } rows[] = {
      {"both", true, true, true, true, true, false, "restore will be performed from NAS location: \\\\nas\\share"},
      {"both", false, true, false, false, true, false,
       "No NAS data provided. Will attempt cloud restore for this revision. 77"},
      {"cloud", true, true, false, false, true, false, "Will attempt cloud restore for this revision. 77"},
      {"nas", true, true, true, false, true, false, "restore will be performed from NAS location"},
      {"nas", false, false, false, false, false, true,
       "restorable revision only on NAS, unable to authorize against NAS storage:false"},
      {"nas_corrupt", true, false, false, false, false, true, "delta revision 3 physical corrupted on NAS : p/3"},
      {"nas_corrupt", true, false, false, false, false, true,
       "restorable revision only on NAS, related physical(s) corrupted on NAS"},
      {"both_corrupt", true, true, false, false, true, false, "full revision 4 physical corrupted on NAS : p/4"},
      {"both_corrupt", true, true, false, false, true, false, "Will attempt cloud restore for this revision. 77"},
      {"split", true, false, false, false, true, true,
       "physicals are missing or split between different sources:\nrevision 1 (FULL) on_nas = true on_s3 = false\n"
       "revision 2 (DELTA) on_nas = false on_s3 = true"},
      {"norev", true, true, false, false, true, false,
       "No NAS data provided. Restore plan for revision 9 contains no revision data."},
      {"vs3", true, true, false, false, true, false, "No NAS data provided. Will attempt cloud restore"},
      {"vnas", true, true, true, false, true, false, "restore will be performed from NAS location"},
      {"vnas", false, false, false, false, false, true, "unable to authorize against NAS storage:false"},
      {"vboth", true, true, true, true, true, false, "restore will be performed from NAS location"},
      {"vnone", true, false, false, false, false, false, "physicals are missing or split between different sources:"},
      {"missing", true, false, false, false, true, true, "unable to get restore plan for missing"},
      {"bad", true, false, false, false, false, false,
       "unable to read the restore plan for bad: invalid block plan: block_size 0"},
  };
  const std::string& text = plan_data();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.file) + (row.with_path ? " with a share" : " without a share"));
    virel::testing::LogCapture log;
    auto plan = empty_plan();
    plan->nas_auth_failed = row.flag_before;
    RevisionSourceResult result;
    // The "bad" entry has a block_size of 0, which makes its block plan invalid. That has to
    // arrive as ok == false with a log line, not as an exception to the caller.
    EXPECT_NO_THROW(result = add_revision_source_step(*plan, row.file, text, row.with_path ? share : no_share));
    EXPECT_EQ(result.ok, row.ok);
    EXPECT_EQ(plan->nas_auth_failed, row.flag_after);
    // The count must be exactly one. nas_corrupt and both_corrupt with a share appear in two rows
    // each because one call logs two lines: the corrupted physical, then the decision drawn from
    // it.
    EXPECT_EQ(log.count(row.log), 1u) << log.text();
    // No action goes with an empty auth_action_id, whether the step succeeded through the cloud or
    // refused. A caller can therefore tell from the id whether there is an authentication step to
    // link to.
    if (!row.adds_auth) {
      EXPECT_TRUE(plan->actions.empty());
      EXPECT_EQ(result.auth_action_id, "");
      continue;
    }
    ASSERT_EQ(plan->actions.size(), 1u);
    const auto* authorize = dynamic_cast<const AuthorizeNASAction*>(plan->actions[0].get());
    ASSERT_NE(authorize, nullptr);
    EXPECT_EQ(result.auth_action_id, authorize->id);
    EXPECT_FALSE(authorize->id.empty());
    EXPECT_EQ(authorize->allow_failures, row.allow_failures);
    EXPECT_EQ(authorize->path, share.path);
    EXPECT_EQ(authorize->username, "user");
    EXPECT_EQ(authorize->password, "pw");
    EXPECT_EQ(authorize->domain, "DOM");
    EXPECT_EQ(log.count("Adding step AuthorizeNAS"), 1u) << log.text();
  }
  // Text that is no plan at all is a file the plan does not list.
  auto plan = empty_plan();
  EXPECT_FALSE(add_revision_source_step(*plan, "both", "%%%", share).ok);
  EXPECT_TRUE(plan->actions.empty());
}

// An empty GUID makes an MBR entry (style 0) and any other a GPT entry (style 1). The length is
// fixed at 1 MiB, so the tests place partitions by their start alone.
virel::StoragePartition partition(const std::string& guid, uint32_t number, uint64_t start) {
  virel::StoragePartition p;
  p.guid = guid;
  p.number = number;
  p.start_offset = start;
  p.length = 1 << 20;
  p.style = guid.empty() ? 0 : 1;
  return p;
}

// The id wraps the braced GUID as a Windows volume path, which lets a volume be matched to the
// partition with the same GUID. Its single extent names the disk, and the tests vary that number
// to put a volume elsewhere.
virel::StorageDiskVolume volume_of(const std::string& guid, uint32_t disk, uint64_t start) {
  virel::StorageDiskVolume v;
  v.id = "\\\\?\\Volume" + guid + "\\";
  v.size = 1 << 20;
  v.disk_extents = {{disk, start, 1 << 20}};
  return v;
}

TEST(DestinationChecksTest, MatchingGuidIsADuplicateUnlessTheDestructivePlanRemovesIt) {
  const std::string a = "{aaaaaaaa-0000-4000-8000-000000000001}";
  const std::string b = "{bbbbbbbb-0000-4000-8000-000000000002}";
  virel::StorageDisk target;
  target.disk_number = 2;
  // Target and source share GUID a and differ in the other partition, so exactly one collision is
  // possible. It sits second in both lists, which means that comparing the first entries would not
  // find it.
  target.partitions = {partition(b, 1, 1 << 20), partition(a, 2, 4 << 20)};
  virel::StorageDisk source;
  source.partitions = {partition("{cccccccc-0000-4000-8000-000000000003}", 1, 1 << 20), partition(a, 2, 4 << 20)};
  virel::StorageDisk other = target;
  other.disk_number = 3;

  struct Row {
    const char* what;
    std::shared_ptr<ImageRestoreAction> destructive; // null: no destructive plan
    bool duplicate;
  } rows[] = {
      {"no destructive plan", nullptr, true},
      {"the disk formatted", std::make_shared<FormatDiskAction>(target, 1), false},
      {"another disk formatted", std::make_shared<FormatDiskAction>(other, 1), true},
      {"the volume deleted", std::make_shared<DeleteVolumeAction>(target, volume_of(a, 2, 4 << 20)), false},
      {"another volume deleted", std::make_shared<DeleteVolumeAction>(target, volume_of(b, 2, 1 << 20)), true},
      {"that volume on another disk", std::make_shared<DeleteVolumeAction>(other, volume_of(a, 3, 4 << 20)), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    virel::testing::LogCapture log;
    auto plan = empty_plan();
    auto destructive = empty_plan();
    if (row.destructive) {
      destructive->add_action(row.destructive);
      // The plan gets a plain pointer while the unique_ptr keeps ownership, so the destructive
      // plan has to stay alive for both checks below.
      plan->destructive_plan = destructive.get();
    }
    EXPECT_EQ(check_duplicate_partitions(*plan, target, source), row.duplicate);
    // The same question through the volume overload, where the GUID has to come out of the volume
    // id. Both overloads must agree, which is why the log count below is 2 for a duplicate.
    EXPECT_EQ(check_duplicate_partitions(*plan, target, volume_of(a, 0, 4 << 20)), row.duplicate);
    EXPECT_EQ(log.count("Duplicate partition entry found in destination disk for GUID [ " + a + " ]"),
              row.duplicate ? 2u : 0u)
        << log.text();
  }
  auto plan = empty_plan();
  EXPECT_FALSE(check_duplicate_partitions(*plan, target, volume_of("{dddddddd-0000-4000-8000-000000000004}", 0, 0)));
  virel::StorageDisk blank;
  EXPECT_FALSE(check_duplicate_partitions(*plan, blank, source));
  // MBR entries have no GUID to collide.
  virel::StorageDisk mbr_target;
  mbr_target.partitions = {partition("", 1, 1 << 20)};
  virel::StorageDisk mbr_source;
  mbr_source.partitions = {partition("", 1, 1 << 20)};
  EXPECT_FALSE(check_duplicate_partitions(*plan, mbr_target, mbr_source));
}

// The edited job is the second of two, so it has to be found by its id. The disk's partitions
// start out numbered 3 and 7, to show that the numbers are assigned anew and not kept.
TEST(DestinationChecksTest, UpdateJobLayoutRenumbersAndOrders) {
  virel::PlanJob job;
  job.id = "job-1";
  virel::StorageDisk disk;
  disk.disk_number = 4;
  disk.partitions = {partition("{p3}", 3, 1 << 20), partition("{p7}", 7, 300 << 20)};
  disk.partitions_count = 2;
  job.layout.physical_disks = {disk};
  job.layout.volumes = {volume_of("{v1}", 4, 1 << 20), volume_of("{v2}", 4, 300 << 20)};
  std::vector<virel::PlanJob> jobs(2);
  jobs[0].id = "job-0";
  jobs[1] = job;

  virel::testing::LogCapture log;
  // The new entry starts at 100 MiB, between the existing ones at 1 MiB and 300 MiB. The partition
  // is appended after {p7} in spite of that, while the volume is put between {v1} and {v2}.
  ASSERT_TRUE(update_job_layout(jobs, "job-1", partition("{new}", 3, 100 << 20), volume_of("{vn}", 4, 100 << 20), 4));
  const auto& updated = jobs[1].layout.physical_disks[0];
  ASSERT_EQ(updated.partitions.size(), 3u);
  EXPECT_EQ(updated.partitions[0].guid, "{p3}");
  EXPECT_EQ(updated.partitions[0].number, 1u);
  EXPECT_EQ(updated.partitions[1].guid, "{p7}");
  EXPECT_EQ(updated.partitions[1].number, 2u);
  EXPECT_EQ(updated.partitions[2].guid, "{new}");
  EXPECT_EQ(updated.partitions_count, 3u);
  ASSERT_EQ(jobs[1].layout.volumes.size(), 3u);
  EXPECT_EQ(jobs[1].layout.volumes[1].id, "\\\\?\\Volume{vn}\\");
  EXPECT_EQ(jobs[1].layout.volumes[2].id, "\\\\?\\Volume{v2}\\");
  EXPECT_EQ(log.count("Updated the job layout.\nBefore:\n{"), 1u) << log.text();

  const auto before = jobs;
  // First an unknown job id with a known disk, then the known job with a disk number it lacks.
  // Each has its own log line, and both also log the common failure line, hence the count of 2.
  EXPECT_FALSE(update_job_layout(jobs, "job-9", partition("{x}", 1, 0), volume_of("{x}", 4, 0), 4));
  EXPECT_FALSE(update_job_layout(jobs, "job-1", partition("{x}", 1, 0), volume_of("{x}", 5, 0), 5));
  EXPECT_EQ(log.count("Unable to locate job id for disk [ 4 ]"), 1u);
  EXPECT_EQ(log.count("Unable to locate disk layout for disk [ 5 ]"), 1u);
  EXPECT_EQ(log.count("Failed to add partition to job layout"), 2u);
  // Both lists are compared with the copy taken before the calls, so a refusal that had already
  // added the volume or renumbered a partition would be noticed.
  EXPECT_EQ(jobs[1].layout.physical_disks, before[1].layout.physical_disks);
  EXPECT_EQ(jobs[1].layout.volumes, before[1].layout.volumes);
}

} // namespace
} // namespace ImageRestoreLib
