// The restore plan builders: the chains of actions and their id links per
// builder, the letter and boot decisions, the agent and boot steps, and the
// refusals (duplicate partition, NAS source step, space) that leave what
// was appended before them. The space refusals are checked against the
// placement search itself on a simulated disk with real partition tables.

#include "plan/restore_plan_builders.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/testing/fake_clock.h"
#include "common/text.h"
#include "common/tests/log_capture.h"
#include "disk/layout_queries.h"
#include "disk/partition_placement.h"
#include "plan/restore_actions.h"
#include "plan/system_actions.h"
#include "plan/tests/restore_plan_text.h"
#include "platform/testing/disk_image_tools.h"

namespace ImageRestoreLib {
namespace {

using virel::testing::le_blob;
using virel::testing::restore_plan_text;
using T = ImageRestoreActionType;

// Builds restore plans from a made-up source machine and blank or occupied target disks, then
// inspects the actions appended. The helpers supply the layout, the target and the encoded plan
// text; types_of gives the order of the steps and at<A> opens one of them by index. Ids link the
// steps: a restore and a create name their allocate step, and the agent and boot steps name create
// steps. The space tests feed the same volume sizes to the builders and to the real placement
// search, and expect both to stop at the same volume.
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;
// The braced GUID ties a partition to its volume: partition() stores it as it is and volume()
// wraps it into the volume id. Builders have to find the source partition through this match, so a
// pair must use the same constant.
const std::string kEfiGuid = "{e0000000-0000-4000-8000-000000000001}";
const std::string kWinGuid = "{e0000000-0000-4000-8000-000000000002}";
const std::string kDataGuid = "{e0000000-0000-4000-8000-000000000003}";

// Each case starts from a plan without actions, so the positions the tests index, such as 0 for
// the authentication step, count from the first action the builder adds.
std::unique_ptr<ImageRestorePlan> empty_plan() {
  return std::make_unique<ImageRestorePlan>(ImageRestoreObserver{}, std::make_shared<RestoreStateManagementConfig>(),
                                            nullptr);
}

// The defaults describe a GPT partition that is not flagged as boot. MBR cases have to pass style
// 0 themselves, and the boot flag comes after it, so setting the flag means spelling out the style
// too.
virel::StoragePartition partition(const std::string& guid, uint32_t number, uint64_t start, uint64_t length,
                                  const std::string& type, int32_t style = 1, bool boot = false) {
  virel::StoragePartition p;
  p.guid = guid;
  p.number = number;
  p.start_offset = start;
  p.length = length;
  p.type = type;
  p.style = style;
  p.boot = boot;
  return p;
}

// The single extent lies on disk 0, the number of the source disk. A volume meant for another disk
// needs its extent changed afterwards, as SpaceLeftByTheDestructivePlan does.
virel::StorageDiskVolume volume(const std::string& guid, const std::string& name, uint64_t start, uint64_t size,
                                bool windows = false) {
  virel::StorageDiskVolume v;
  v.id = "\\\\?\\Volume" + guid + "\\";
  v.name = name;
  v.size = size;
  v.windows_disk = windows;
  v.disk_extents = {{0, start, size}};
  return v;
}

// The backed-up machine: a GPT disk with an EFI system partition, the
// Windows volume and a data volume, listed out of offset order.
virel::StorageLayout source_layout() {
  virel::StorageLayout layout;
  // Builders are given the current machine's identifier and compare it with this one. Passing
  // "machine-A" means the same machine; another value, such as "machine-B", makes the agent
  // register again.
  layout.machine_uuid = "machine-A";
  virel::StorageDisk disk;
  disk.disk_number = 0;
  disk.size = 64 * kGiB;
  disk.style = 1;
  // The partitions follow one another without gaps: EFI from 1 to 101 MiB, Windows from 101 to
  // 2149 MiB, data from 2149 to 3173 MiB. The volumes below repeat these starts and sizes.
  disk.partitions = {partition(kEfiGuid, 1, kMiB, 100 * kMiB, virel::kEfiSystemPartitionType),
                     partition(kWinGuid, 2, 101 * kMiB, 2 * kGiB, "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}"),
                     partition(kDataGuid, 3, 101 * kMiB + 2 * kGiB, kGiB, "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}")};
  disk.partitions_count = 3;
  layout.physical_disks = {disk};
  // The tests rely on these positions: index 0 is the data volume, 1 the EFI volume and 2 the
  // Windows volume. Changing the order here breaks them, and listing the volumes by offset would
  // hide whether the disk builders sort.
  layout.volumes = {volume(kDataGuid, "D:\\", 101 * kMiB + 2 * kGiB, kGiB), volume(kEfiGuid, "", kMiB, 100 * kMiB),
                    volume(kWinGuid, "C:\\", 101 * kMiB, 2 * kGiB, true)};
  return layout;
}

// The whole size is reported as unallocated and there are no partitions, so neither a GUID
// collision nor a lack of space can arise until a test fills the disk in.
virel::StorageDisk blank_target(uint32_t number, uint64_t size, uint32_t style = 1) {
  virel::StorageDisk disk;
  disk.disk_number = number;
  disk.size = size;
  disk.style = style;
  disk.unallocated_space = size;
  return disk;
}

const virel::BackupNetworkStorage kShare{"\\\\nas\\share", "u", "p", "d"};

// One file on both the share and the cloud.
const std::string& plan_data() {
  // The entry "disk0" is the file name the streaming builders are given. Since it is on the share
  // too, a call with kShare adds an AuthorizeNAS action ahead of the volume steps; a name that is
  // not listed here makes the source step refuse.
  static const std::string text = restore_plan_text(
      "restore_plans { name: \"disk0\" revision_id: 5 block_size: 4096 size: 4096 block_indexes: [0] "
      "revisions { id: 1 physical_size: 10 block_bitmap: \"\\001\\007\" block_offsets: " +
      le_blob({0}) + " on_nas: true on_s3: true } }");
  return text;
}

std::vector<T> types_of(const ImageRestorePlan& plan) {
  std::vector<T> types;
  for (const auto& action : plan.actions) types.push_back(action->type);
  return types;
}

// A wrong type throws, and so does an index past the end through vector::at, so a changed chain
// ends the test with a message and not with a null dereference. The reference points into the plan
// and is valid as long as the plan keeps the action.
template <typename A>
const A& at(const ImageRestorePlan& plan, size_t index) {
  const auto* action = dynamic_cast<const A*>(plan.actions.at(index).get());
  if (action == nullptr) throw std::logic_error("action of another type at " + std::to_string(index));
  return *action;
}

TEST(RestorePlanBuildersTest, StreamingDiskChainLinksEveryVolume) {
  const auto layout = source_layout();
  const auto target = blank_target(3, 64 * kGiB);
  auto plan = empty_plan();
  // The list goes in with a leftover entry. The builder has to replace the contents, not append to
  // them, or the size of 3 checked below would be 4.
  std::vector<virel::StorageDiskVolume> volumes{volume("{stale}", "", 0, 1)};
  // "machine-B" differs from the layout's "machine-A", which is what makes re_register_agent true
  // at the end of the chain.
  ASSERT_TRUE(build_streaming_disk_to_disk_plan(*plan, volumes, layout, layout.physical_disks[0], target, "disk0",
                                                plan_data(), "machine-B", false, kShare, true));
  EXPECT_TRUE(plan->validate);
  ASSERT_THAT(types_of(*plan),
              ::testing::ElementsAre(T::AuthorizeNAS, T::AllocateVolume, T::RestoreVolume, T::CreateVolume,
                                     T::AllocateVolume, T::RestoreVolume, T::CreateVolume, T::AllocateVolume,
                                     T::RestoreVolume, T::CreateVolume, T::ConfigurePemvoAgent, T::AdjustBCD));
  // In start-offset order: EFI, C:, D:.
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes[0].id, layout.volumes[1].id);
  EXPECT_EQ(volumes[1].id, layout.volumes[2].id);
  EXPECT_EQ(volumes[2].id, layout.volumes[0].id);
  const std::string auth = plan->actions[0]->id;
  // In the order of the sorted volumes: the EFI volume gets no letter, having both the EFI
  // partition type and an empty name, while C: and D: keep theirs.
  const bool avoid[] = {true, false, false};
  for (size_t v = 0; v < 3; ++v) {
    // Action 0 is the authentication and each volume then takes three places. For v = 2 the
    // allocate, restore and create steps are at 7, 8 and 9, which leaves 10 for the agent and 11
    // for the boot step.
    const auto& allocate = at<AllocateVolumeAction>(*plan, 1 + 3 * v);
    const auto& restore = at<RestoreVolumeAction>(*plan, 2 + 3 * v);
    const auto& create = at<CreateVolumeAction>(*plan, 3 + 3 * v);
    EXPECT_EQ(allocate.disk_number, 3u);
    EXPECT_EQ(allocate.volume_size, volumes[v].size);
    EXPECT_EQ(restore.allocateActionId, allocate.id);
    // The file name comes from the GUID of the volume, not from "disk0". That name served to look
    // up the source in the plan text.
    EXPECT_EQ(restore.fileName, virel::volume_guid_part(volumes[v]));
    EXPECT_EQ(restore.nasAuthenticationId, auth);
    EXPECT_EQ(restore.nasPath, kShare.path);
    EXPECT_EQ(restore.restore_plan_data, plan_data());
    EXPECT_EQ(restore.targetDisk, target);
    EXPECT_EQ(restore.targetVolume, volumes[v]);
    EXPECT_EQ(create.allocate_action_id, allocate.id);
    EXPECT_EQ(create.avoid_assign_letter, avoid[v]) << v;
    EXPECT_EQ(create.drive_letter, volumes[v].name);
    EXPECT_FALSE(create.is_without_restore);
    ASSERT_TRUE(create.source_partition.has_value());
    // The partition is found through the GUID in the volume id, so the create step can reproduce
    // the entry it had on the source disk.
    EXPECT_EQ(create.source_partition->guid, virel::braced_part(volumes[v].id));
  }
  const auto& agent = at<ConfigurePemvoAgentAction>(*plan, 10);
  // Action 6 is the create step of the second volume, 3 + 3 * 1, which is C:. The boot step names
  // it too, together with action 3, the create step of the EFI volume.
  EXPECT_EQ(agent.windows_create_volume_action_id, plan->actions[6]->id);
  EXPECT_TRUE(agent.re_register_agent);
  EXPECT_EQ(agent.machine_uuid, "machine-B");
  const auto& bcd = at<AdjustBCDAction>(*plan, 11);
  EXPECT_EQ(bcd.boot_create_volume_action_id, plan->actions[3]->id);
  EXPECT_EQ(bcd.windows_create_volume_action_id, plan->actions[6]->id);
  EXPECT_EQ(bcd.disk_style, 1u);
  // The boot volume does not exist while the plan is built, so the step refers to it by the id of
  // its create action and leaves the identifier empty.
  EXPECT_EQ(bcd.boot_volume_uuid, "");
}

// Runs the four builders over one layout and compares whole chains, so a step that is missing,
// added or moved fails. Leaving out the restore and marking the volumes ad-hoc both drop the
// restore steps, but a single volume keeps its agent step in the ad-hoc case alone.
TEST(RestorePlanBuildersTest, ChainsOfEachBuilderAndCase) {
  struct Row {
    const char* what;
    int builder; // 0 streaming disk, 1 local disk, 2 single volume, 3 local volume
    bool without_restore;
    bool adhoc;      // the volumes (or the one volume) are ad-hoc partitions
    bool no_windows; // no volume is flagged windows_disk
    std::vector<T> chain;
  } rows[] = {
      {"streaming disk, without restore",
       0,
       true,
       false,
       false,
       {T::AuthorizeNAS, T::AllocateVolume, T::CreateVolume, T::AllocateVolume, T::CreateVolume, T::AllocateVolume,
        T::CreateVolume, T::ConfigurePemvoAgent, T::AdjustBCD}},
      {"streaming disk, ad-hoc volumes",
       0,
       false,
       true,
       false,
       {T::AuthorizeNAS, T::AllocateVolume, T::CreateVolume, T::AllocateVolume, T::CreateVolume, T::AllocateVolume,
        T::CreateVolume, T::ConfigurePemvoAgent, T::AdjustBCD}},
      {"local disk",
       1,
       false,
       false,
       false,
       {T::AllocateVolume, T::RestoreVolumeFromLocal, T::CreateVolume, T::AllocateVolume, T::RestoreVolumeFromLocal,
        T::CreateVolume, T::AllocateVolume, T::RestoreVolumeFromLocal, T::CreateVolume, T::ConfigurePemvoAgent,
        T::AdjustBCD}},
      {"local disk without a Windows volume",
       1,
       false,
       false,
       true,
       {T::AllocateVolume, T::RestoreVolumeFromLocal, T::CreateVolume, T::AllocateVolume, T::RestoreVolumeFromLocal,
        T::CreateVolume, T::AllocateVolume, T::RestoreVolumeFromLocal, T::CreateVolume, T::AdjustBCD}},
      {"single volume",
       2,
       false,
       false,
       false,
       {T::AuthorizeNAS, T::AllocateVolume, T::RestoreVolume, T::CreateVolume, T::ConfigurePemvoAgent}},
      {"single volume without restore: no agent step",
       2,
       true,
       false,
       false,
       {T::AuthorizeNAS, T::AllocateVolume, T::CreateVolume}},
      {"single ad-hoc volume",
       2,
       false,
       true,
       false,
       {T::AuthorizeNAS, T::AllocateVolume, T::CreateVolume, T::ConfigurePemvoAgent}},
      {"local volume",
       3,
       false,
       false,
       false,
       {T::AllocateVolume, T::RestoreVolumeFromLocal, T::CreateVolume, T::ConfigurePemvoAgent}},
      {"local volume that is not Windows",
       3,
       false,
       false,
       true,
       {T::AllocateVolume, T::RestoreVolumeFromLocal, T::CreateVolume}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto layout = source_layout();
    for (auto& v : layout.volumes) {
      v.is_adhoc_partition = row.adhoc;
      if (row.no_windows) v.windows_disk = false;
    }
    const auto target = blank_target(1, 64 * kGiB);
    auto plan = empty_plan();
    std::vector<virel::StorageDiskVolume> volumes;
    // A reference into the layout, taken after the flags were changed so that the volume builders
    // see them. The layout must not be resized while it is in use.
    const auto& windows = layout.volumes[2];
    VolumePlanResult result;
    switch (row.builder) {
      case 0:
        ASSERT_TRUE(build_streaming_disk_to_disk_plan(*plan, volumes, layout, layout.physical_disks[0], target, "disk0",
                                                      plan_data(), "machine-A", row.without_restore, kShare, false));
        break;
      case 1:
        ASSERT_TRUE(build_local_disk_to_disk_plan(*plan, volumes, layout, layout.physical_disks[0], target, "/dl/job",
                                                  "machine-A", false));
        break;
      case 2:
        result = build_single_volume_plan(*plan, target, windows, "disk0", plan_data(), layout, "machine-A",
                                          row.without_restore, kShare, false);
        break;
      default: result = build_local_volume_plan(*plan, target, windows, layout, "/dl/job", "machine-A", false);
    }
    EXPECT_EQ(types_of(*plan), row.chain);
    // Bound by reference on purpose: the index of a neighbour is worked out below from the address
    // of this element inside the vector, which a copy would not have.
    for (const auto& action : plan->actions) {
      if (const auto* create = dynamic_cast<const CreateVolumeAction*>(action.get())) {
        // Ad-hoc volumes have no restore step either, yet their create steps must say false here.
        // The flag reflects the caller's choice and not the absence of a restore.
        EXPECT_EQ(create->is_without_restore, row.without_restore);
      }
      if (const auto* agent = dynamic_cast<const ConfigurePemvoAgentAction*>(action.get())) {
        EXPECT_FALSE(agent->re_register_agent); // same machine
      }
      if (const auto* local = dynamic_cast<const RestoreVolumeFromLocalAction*>(action.get())) {
        // A local restore sits between its allocate and create steps, so the next element must be
        // the create and the previous one supplies the id it links to.
        const auto& create = *plan->actions[&action - plan->actions.data() + 1];
        EXPECT_EQ(create.type, T::CreateVolume);
        EXPECT_EQ(local->allocate_action_id, plan->actions[&action - plan->actions.data() - 1]->id);
        EXPECT_EQ(virel::to_utf8(local->backup_filepath).rfind("/dl/job/{e0000000-", 0), 0u);
        // The two local builders fill this in differently: the disk builder puts in the source
        // disk, number 0, and the volume builder the target, number 1.
        EXPECT_EQ(local->disk.disk_number, row.builder == 3 ? 1u : 0u);
      }
    }
    if (row.builder >= 2) {
      ASSERT_TRUE(result.create_volume_action);
      // A single volume plan is authenticate, allocate, restore, create, so the create is at 3, or
      // at 2 when the restore is left out. The local volume plan has no authentication and ends
      // its chain with the create at 2. The result has to hold that same object, not a copy.
      EXPECT_EQ(result.create_volume_action,
                plan->actions[row.builder == 2 ? 3 - (row.without_restore || row.adhoc) : 2]);
      EXPECT_EQ(result.style, 1);
      EXPECT_EQ(result.windows_disk, !row.no_windows);
      EXPECT_FALSE(result.boot);
    }
  }
}

// A letter is withheld for an empty name, for the EFI type and for a GPT partition flagged as
// boot. An MBR boot partition keeps its letter although it counts as boot as well.
TEST(RestorePlanBuildersTest, LettersBootAndAgentDecisions) {
  struct Row {
    const char* what;
    virel::StoragePartition partition;
    std::string name;
    bool two_extents;
    bool avoid;
    bool boot;
    int32_t style;
  } rows[] = {
      {"named data volume", partition(kDataGuid, 1, kMiB, kGiB, "7", 0), "E:\\", false, false, false, 0},
      {"empty name", partition(kDataGuid, 1, kMiB, kGiB, "7", 0), "", false, true, false, 0},
      {"EFI system partition", partition(kDataGuid, 1, kMiB, kGiB, virel::kEfiSystemPartitionType), "S:\\", false, true,
       true, 1},
      {"MBR boot partition", partition(kDataGuid, 1, kMiB, kGiB, "7", 0, true), "S:\\", false, false, true, 0},
      {"GPT boot partition", partition(kDataGuid, 1, kMiB, kGiB, "{x}", 1, true), "S:\\", false, true, true, 1},
      {"two extents: no partition, the target's style", partition(kDataGuid, 1, kMiB, kGiB, "7", 0, true), "S:\\", true,
       false, false, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    virel::StorageLayout layout;
    virel::StorageDisk disk;
    disk.size = 8 * kGiB;
    disk.partitions = {row.partition};
    disk.partitions_count = 1;
    layout.physical_disks = {disk};
    auto v = volume(kDataGuid, row.name, kMiB, kGiB);
    // A second extent means that no single partition describes the volume. The partition is
    // flagged as boot in that row, yet boot must come out false because it is not consulted.
    if (row.two_extents) v.disk_extents.push_back({0, 3 * kGiB, kMiB});
    layout.volumes = {v};
    auto plan = empty_plan();
    // The target has style 2, which no partition in the rows uses. A resulting style of 2 can
    // therefore only have come from the target, and 0 or 1 from the source partition.
    const auto result = build_local_volume_plan(*plan, blank_target(1, 8 * kGiB, 2), v, layout, "/dl", "m", false);
    ASSERT_TRUE(result.create_volume_action);
    EXPECT_EQ(result.create_volume_action->avoid_assign_letter, row.avoid);
    EXPECT_EQ(result.create_volume_action->source_partition.has_value(), !row.two_extents);
    EXPECT_EQ(result.boot, row.boot);
    EXPECT_EQ(result.style, row.style);
  }

  // Two Windows volumes on one disk: the later one in offset order is the
  // agent's; an empty layout identifier re-registers.
  auto layout = source_layout();
  // The current identifier passed below is empty too. A plain comparison would call this the same
  // machine, so the case shows that an empty identifier leads to registering again.
  layout.machine_uuid = "";
  layout.volumes[0].windows_disk = true;
  auto plan = empty_plan();
  std::vector<virel::StorageDiskVolume> volumes;
  ASSERT_TRUE(build_local_disk_to_disk_plan(*plan, volumes, layout, layout.physical_disks[0],
                                            blank_target(1, 64 * kGiB), "/dl", "", false));
  const auto& agent = at<ConfigurePemvoAgentAction>(*plan, 9);
  // Without an authentication step the create steps are at 2, 5 and 8. The data volume has the
  // highest offset, so its create at 8 replaces the one of C: at 5, for the agent and for the boot
  // step alike.
  EXPECT_EQ(agent.windows_create_volume_action_id, plan->actions[8]->id);
  EXPECT_TRUE(agent.re_register_agent);
  EXPECT_EQ(at<AdjustBCDAction>(*plan, 10).windows_create_volume_action_id, plan->actions[8]->id);

  virel::testing::LogCapture log;
  auto same = empty_plan();
  (void)build_local_volume_plan(*same, blank_target(1, 64 * kGiB), source_layout().volumes[2], source_layout(), "/dl",
                                "machine-A", false);
  EXPECT_EQ(log.count("Re-register agent flag - [should not be created] ..."), 1u) << log.text();
  EXPECT_EQ(log.count("layout uuid [machine-A] current machine uuid [machine-A]"), 1u);
}

TEST(RestorePlanBuildersTest, RefusalsKeepWhatWasAppendedBefore) {
  const auto layout = source_layout();
  // A target holding the Windows partition's GUID.
  auto taken = blank_target(1, 64 * kGiB);
  // One shared GUID is enough to refuse the whole disk plan, although the EFI and data partitions
  // have no counterpart on the target.
  taken.partitions = {partition(kWinGuid, 1, kMiB, kGiB, "{t}")};
  {
    virel::testing::LogCapture log;
    auto plan = empty_plan();
    std::vector<virel::StorageDiskVolume> volumes;
    EXPECT_FALSE(build_streaming_disk_to_disk_plan(*plan, volumes, layout, layout.physical_disks[0], taken, "disk0",
                                                   plan_data(), "m", false, kShare, false));
    // The duplicate check has to come before the source step. In the other order an AuthorizeNAS
    // action would already be in the plan when the builder refuses.
    EXPECT_TRUE(plan->actions.empty());
    const auto result = build_single_volume_plan(*plan, taken, layout.volumes[2], "disk0", plan_data(), layout, "m",
                                                 false, kShare, false);
    // A refused volume plan is recognised by a style of -1 together with an empty create action;
    // callers must look at these before using the result.
    EXPECT_EQ(result.style, -1);
    EXPECT_FALSE(result.create_volume_action);
    EXPECT_EQ(log.count("Duplicate partition entry found in destination disk for GUID [ " + kWinGuid + " ]"), 2u);
  }
  {
    // The same target formatted by the destructive plan: no duplicate.
    auto destructive = empty_plan();
    destructive->add_action(std::make_shared<FormatDiskAction>(taken, 1));
    auto plan = empty_plan();
    plan->destructive_plan = destructive.get();
    std::vector<virel::StorageDiskVolume> volumes;
    // The target is passed with its old partition still listed. The builder has to learn from the
    // linked destructive plan that the entry will be gone by the time the restore runs.
    EXPECT_TRUE(build_streaming_disk_to_disk_plan(*plan, volumes, layout, layout.physical_disks[0], taken, "disk0",
                                                  plan_data(), "m", false, kShare, false));
  }
  {
    // A file the plan text does not list: the volume plan keeps the
    // second volume's actions before it.
    virel::testing::LogCapture log;
    auto plan = empty_plan();
    const auto target = blank_target(1, 64 * kGiB);
    // Puts the chain of the data volume into the plan first, so that the refusals below have
    // something they could damage. Both must leave the action count as it was.
    ASSERT_TRUE(
        build_local_volume_plan(*plan, target, layout.volumes[0], layout, "/dl", "m", false).create_volume_action);
    const size_t before = plan->actions.size();
    const auto result = build_single_volume_plan(*plan, target, layout.volumes[2], "missing", plan_data(), layout, "m",
                                                 false, kShare, false);
    EXPECT_EQ(result.style, -1);
    EXPECT_EQ(plan->actions.size(), before);
    std::vector<virel::StorageDiskVolume> volumes;
    EXPECT_FALSE(build_streaming_disk_to_disk_plan(*plan, volumes, layout, layout.physical_disks[0], target, "missing",
                                                   plan_data(), "m", false, kShare, false));
    EXPECT_EQ(plan->actions.size(), before);
    EXPECT_EQ(log.count("Failed to add authentication step. Invalid data."), 2u);
  }
}

// The placement search itself on a simulated disk: each size is searched
// for on the disk's real table and created there with sgdisk where found.
// The index of the first size that found no place, or the count.
class SpaceAgreementTest : public platform::disk_testing::MachineFolderTest {
protected:
  // Starts from an empty GPT and treats the sizes in order, creating each partition before it
  // searches for the next. The search thus meets the space already used, as it would while a plan
  // is carried out. A false return from the search ends the run with that index.
  size_t first_unplaceable(uint64_t disk_size, const std::vector<uint64_t>& sizes) {
    write_state(R"({"disks": [{"number": 0}]})");
    const auto path = make_image(0, disk_size);
    int status = 0;
    platform::disk_testing::run("sgdisk -o " + platform::disk_testing::quoted(path), &status);
    EXPECT_EQ(status, 0);
    clock_.set_auto_advance(true);
    for (size_t i = 0; i < sizes.size(); ++i) {
      int64_t offset = 0;
      std::error_code error;
      if (!virel::get_next_partition_offset(0, sizes[i], offset, error, clock_)) return i;
      // The search answers in bytes and sgdisk counts sectors of 512 bytes, with the last one
      // included. For 32 MiB at 1 MiB the first sector is 2048 and the last 2048 + 65536 - 1 =
      // 67583.
      const uint64_t first = static_cast<uint64_t>(offset) / 512;
      // Partition number 0 makes sgdisk take the next free one, and an alignment of 1 keeps it
      // from moving the start away from the offset that was found.
      platform::disk_testing::run("sgdisk -a 1 -n 0:" + std::to_string(first) + ":" +
                                      std::to_string(first + sizes[i] / 512 - 1) + " " +
                                      platform::disk_testing::quoted(path),
                                  &status);
      EXPECT_EQ(status, 0);
    }
    return sizes.size();
  }
  virel::FakeClock clock_;
};

// Checks the space arithmetic of the builders against the actual search, so a change to one that
// the other does not follow fails here. The sizes lie close to the limit: 32 + 30 MiB fit on 64
// MiB, while 32 + 32 MiB do not.
TEST_F(SpaceAgreementTest, SpaceRefusalsAgreeWithThePlacementSearch) {
  struct Row {
    const char* what;
    uint64_t disk_size;
    std::vector<uint64_t> sizes; // volumes of one source disk, in offset order
    bool one_plan_per_volume;    // volume builder calls instead of one disk builder call
    size_t refused;              // index of the refused volume; sizes.size() when all fit
    // The first MiB and the 33 sectors of the backup GPT are not available. After a 32 MiB volume
    // on a 64 MiB disk this leaves 67108864 - 33 * 512 - 34603008 = 32488960 bytes, less than the
    // 33554432 required. Rows where everything fits leave it at 0, and it is not read.
    uint64_t available;          // the refusal's largest free stretch
  } rows[] = {
      {"volumes summing to exactly the disk's size",
       64 * kMiB,
       {32 * kMiB, 32 * kMiB},
       false,
       1,
       64 * kMiB - 33 * 512 - 33 * kMiB},
      {"volumes that fit with the first MiB and the backup table", 64 * kMiB, {32 * kMiB, 30 * kMiB}, false, 2, 0},
      {"one volume of the disk's size", 64 * kMiB, {64 * kMiB}, false, 0, 64 * kMiB - 33 * 512 - kMiB},
      {"two volume plans that fit only one at a time",
       64 * kMiB,
       {40 * kMiB, 40 * kMiB},
       true,
       1,
       64 * kMiB - 33 * 512 - 41 * kMiB},
      {"three volume plans that all fit", 64 * kMiB, {20 * kMiB, 20 * kMiB, 20 * kMiB}, true, 3, 0},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    virel::StorageLayout layout;
    virel::StorageDisk source;
    source.style = 1;
    // Volumes are laid end to end from 1 MiB, so sorting them by offset keeps the order of sizes
    // and the index in refused stays meaningful.
    uint64_t at_offset = kMiB;
    for (size_t i = 0; i < row.sizes.size(); ++i) {
      // The index is the last digit of the GUID, which keeps the GUIDs distinct and well formed
      // for up to ten volumes.
      const std::string guid = "{f0000000-0000-4000-8000-00000000000" + std::to_string(i) + "}";
      source.partitions.push_back(partition(guid, static_cast<uint32_t>(i + 1), at_offset, row.sizes[i], "{d}"));
      layout.volumes.push_back(volume(guid, "", at_offset, row.sizes[i]));
      at_offset += row.sizes[i];
    }
    layout.physical_disks = {source};
    const auto target = blank_target(0, row.disk_size);

    virel::testing::LogCapture log;
    auto plan = empty_plan();
    size_t planned = 0;
    if (row.one_plan_per_volume) {
      for (const auto& v : layout.volumes) {
        // The calls share one plan while target goes on describing an empty disk. The second 40
        // MiB volume can be refused only if the builder counts the allocations already in the
        // plan.
        if (!build_local_volume_plan(*plan, target, v, layout, "/dl", "m", false).create_volume_action) break;
        ++planned;
      }
      if (row.refused < row.sizes.size()) {
        // The volume builder puts the numbers in brackets and the disk builder does not, so the
        // two branches need separate texts.
        EXPECT_EQ(log.count(fmt::format("not enough space on a disk to create volume, available [{}] required [{}]",
                                        row.available, row.sizes[row.refused])),
                  1u)
            << log.text();
      }
    } else {
      std::vector<virel::StorageDiskVolume> volumes;
      const bool built = build_local_disk_to_disk_plan(*plan, volumes, layout, source, target, "/dl", "m", false);
      EXPECT_EQ(built, row.refused == row.sizes.size());
      // A disk plan that is refused midway still holds the chains of the earlier volumes, so the
      // create steps are counted whether or not the call succeeded.
      for (const auto& action : plan->actions) planned += action->type == T::CreateVolume;
      if (row.refused < row.sizes.size()) {
        EXPECT_EQ(log.count(fmt::format("not enough space on a disk to create volume, available {} required {}",
                                        row.available, row.sizes[row.refused])),
                  1u)
            << log.text();
      }
    }
    EXPECT_EQ(planned, row.refused);
    // Every volume before the refused one keeps its chain.
    size_t allocations = 0;
    for (const auto& action : plan->actions) allocations += action->type == T::AllocateVolume;
    EXPECT_EQ(allocations, row.refused);
    // The same sizes now go through the real search on a disk image. Equal indexes mean that the
    // builders neither refuse a volume that would fit nor accept one that would not.
    EXPECT_EQ(first_unplaceable(row.disk_size, row.sizes), row.refused);
  }
}

TEST(RestorePlanBuildersTest, SpaceLeftByTheDestructivePlan) {
  // A 4 GiB MBR target full of one partition: no room until the
  // destructive plan deletes its volume or formats the disk.
  auto target = blank_target(2, 4 * kGiB, 0);
  // The partition runs from 1 MiB to the end of the disk and has no GUID. A refusal in this test
  // therefore comes from the lack of space and not from the duplicate check.
  target.partitions = {partition("", 1, kMiB, 4 * kGiB - kMiB, "7", 0)};
  target.unallocated_space = 0;
  auto layout = source_layout();
  const auto& data = layout.volumes[0]; // 1 GiB
  auto on_target = volume("{old}", "E:\\", kMiB, 4 * kGiB - kMiB);
  // volume() places its extent on disk 0, so the number has to be changed to that of the target
  // before the volume can count as lying on it.
  on_target.disk_extents[0].disk_number = 2;

  struct Row {
    const char* what;
    std::shared_ptr<ImageRestoreAction> destructive;
    bool fits;
  } rows[] = {
      {"nothing removed", nullptr, false},
      {"its volume deleted", std::make_shared<DeleteVolumeAction>(target, on_target), true},
      {"another disk's volume deleted", std::make_shared<DeleteVolumeAction>(blank_target(5, kGiB), on_target), false},
      {"the disk formatted", std::make_shared<FormatDiskAction>(target, 1), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto destructive = empty_plan();
    if (row.destructive) destructive->add_action(row.destructive);
    auto plan = empty_plan();
    // The plan is linked in every row. For "nothing removed" it is an empty destructive plan,
    // which must free no space.
    plan->destructive_plan = destructive.get();
    const auto result = build_local_volume_plan(*plan, target, data, layout, "/dl", "m", false);
    EXPECT_EQ(result.create_volume_action != nullptr, row.fits);
  }
}

// These two builders add one action each and work on the same plan here, so the type list also
// shows that the second appends after the first.
TEST(RestorePlanBuildersTest, SingleStepBuilders) {
  virel::testing::LogCapture log;
  auto plan = empty_plan();
  const auto target = blank_target(4, kGiB);
  const auto v = volume(kDataGuid, "D:\\", kMiB, kMiB);
  EXPECT_TRUE(build_delete_volumes_plan(*plan, target, v));
  // Unlike the boot step of the disk builders, this one is given volume identifiers along with the
  // action ids, and it has to carry both sets through unchanged.
  build_adhoc_bcd_step(*plan, "boot-id", "win-id", 0, "\\\\?\\Volume{b}", "\\\\?\\Volume{o}");
  ASSERT_THAT(types_of(*plan), ::testing::ElementsAre(T::DeleteVolume, T::AdjustBCD));
  EXPECT_EQ(at<DeleteVolumeAction>(*plan, 0).volume_to_remove, v);
  EXPECT_EQ(at<DeleteVolumeAction>(*plan, 0).target_disk, target);
  const auto& bcd = at<AdjustBCDAction>(*plan, 1);
  EXPECT_EQ(bcd.boot_create_volume_action_id, "boot-id");
  EXPECT_EQ(bcd.windows_create_volume_action_id, "win-id");
  EXPECT_EQ(bcd.boot_volume_uuid, "\\\\?\\Volume{b}");
  EXPECT_EQ(bcd.os_volume_uuid, "\\\\?\\Volume{o}");
  EXPECT_EQ(bcd.disk_style, 0u);
  EXPECT_EQ(log.count("Added DeleteVolumeAction for [ Disk Num: 4, Volume ID: " + v.id + " ]"), 1u);
}

} // namespace
} // namespace ImageRestoreLib
