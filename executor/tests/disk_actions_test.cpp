// The disk and volume actions on simulated disk images, checked with the
// Debian partitioning tools rather than our own table reader.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/testing/fake_clock.h"
#include "disk/partition_deletion.h"
#include "disk/partition_placement.h"
#include "disk/physical_disk_reader.h"
#include "executor/windows_action_executor.h"
#include "plan/image_restore_plan.h"
#include "platform/testing/disk_image_tools.h"

namespace ImageRestoreLib {
namespace {

using platform::disk_testing::parted;
using platform::disk_testing::quoted;
using platform::disk_testing::run;
using platform::disk_testing::sha256;

constexpr uint64_t kMiB = 1024 * 1024;
// Both commands make three 8 MiB partitions, 24 MiB of the 64 MiB image, so free space remains
// behind them. The image path is appended as the last argument; in the MBR command that hands it
// to sfdisk, the last program of the pipe.
const std::string kGpt = "sgdisk -o -n 1:0:+8M -c 1:A -n 2:0:+8M -c 2:B -n 3:0:+8M -c 3:C";
const std::string kMbr = "printf 'label: dos\\n,8M,7\\n,8M,7\\n,8M,c\\n' | sfdisk -q";

// The verdict rests on the tool's printed sentence, not its exit status, so a tool that fails to
// start counts as a bad table too.
bool sgdisk_clean(const std::filesystem::path& image) {
  return run("sgdisk -v " + quoted(image)).find("No problems found.") != std::string::npos;
}
bool sfdisk_clean(const std::filesystem::path& image) {
  return run("sfdisk -V " + quoted(image)).find("No errors detected.") != std::string::npos;
}

class DiskActionsTest : public platform::disk_testing::MachineFolderTest {
protected:
  void SetUp() override {
    MachineFolderTest::SetUp();
    // With auto advance a wait moves the fake clock instead of blocking, so tests can measure
    // waits exactly and a five second settle costs no real time.
    clock_.set_auto_advance(true);
    write_state(R"({"disks": [{"number": 0}]})");
    make_image(0, 64 * kMiB);
  }
  // The assertion is fatal only inside this helper: on failure it returns to the test, which runs
  // on and may report follow-up errors.
  void partition(const std::string& command) {
    int status = 0;
    run(command + " " + quoted(image(0)), &status);
    ASSERT_EQ(status, 0) << command;
  }
  // Disk 0 as the plan builder's discovery records it.
  virel::StorageDisk discovered() {
    virel::StorageLayout layout;
    virel::read_physical_disks(layout, {0});
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value; the fallback below then avoids front() on an empty list.
    EXPECT_EQ(layout.physical_disks.size(), 1u);
    return layout.physical_disks.empty() ? virel::StorageDisk{} : layout.physical_disks.front();
  }
  // The volume on the disk's partition i, with a GUID path whose word
  // Volume is in upper case (the id reaches the partition as its GUID).
  virel::StorageDiskVolume volume_on(const virel::StorageDisk& disk, size_t i) {
    virel::StorageDiskVolume volume;
    const auto& p = disk.partitions.at(i);
    // An MBR partition has no GUID of its own, so a fixed one stands in the path, and the extent
    // has to identify the partition.
    const std::string guid = p.is_gpt() ? p.guid : "{6a5f3e2d-1c0b-4a98-8776-655443322110}";
    volume.id = "\\\\?\\VOLUME" + guid;
    // The extent repeats the partition's start and length exactly; the refusal cases show that a
    // length one byte off no longer matches.
    volume.disk_extents.push_back({disk.disk_number, p.start_offset, p.length});
    return volume;
  }
  // Declared before executor_ because members are built in order and the executor is constructed
  // with this clock.
  virel::FakeClock clock_;
  WindowsActionExecutor executor_{clock_};
};

TEST_F(DiskActionsTest, DeleteVolumeRemovesTheVolumesPartition) {
  for (const bool gpt : {true, false}) {
    SCOPED_TRACE(gpt ? "GPT" : "MBR");
    make_image(0, 64 * kMiB);
    partition(gpt ? kGpt : kMbr);
    const auto disk = discovered();
    ASSERT_TRUE(expected_disk_identity(disk).has_value());
    // The middle partition is the one deleted, so the survivors lie on both sides of the gap. Its
    // start is noted beforehand because the two remaining entries are told apart from it by
    // position.
    const uint64_t removed = disk.partitions.at(1).start_offset;
    DeleteVolumeAction action(disk, volume_on(disk, 1));
    const ActionResult result = executor_.delete_volume({}, action);
    ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
    EXPECT_EQ(result.code, 0);
    const auto left = parted(image(0));
    ASSERT_EQ(left.size(), 2u);
    for (const auto& entry : left) EXPECT_NE(entry.start, removed);
    EXPECT_TRUE(gpt ? sgdisk_clean(image(0)) : sfdisk_clean(image(0)));
  }
}

TEST_F(DiskActionsTest, DeleteVolumeRefusals) {
  struct Case {
    const char* name;
    std::function<void(DeleteVolumeAction&)> change;
    int32_t code;
    const char* message;
  };
  // The first three cases spoil the match between volume and partition and end with code 1. The
  // last two keep the extent intact and get a disk error code instead: one changes the disk's
  // GUID, the other names a volume GUID that no partition has.
  const std::vector<Case> cases = {
      {"empty volume id", [](DeleteVolumeAction& a) { a.volume_to_remove.id.clear(); }, 1, "Not implemented"},
      {"extent on another disk only", [](DeleteVolumeAction& a) { a.volume_to_remove.disk_extents[0].disk_number = 1; },
       1, "Not implemented"},
      {"extent one byte shorter", [](DeleteVolumeAction& a) { a.volume_to_remove.disk_extents[0].length -= 1; }, 1,
       "Not implemented"},
      {"another disk at the number",
       [](DeleteVolumeAction& a) { a.target_disk.guid = "{6a5f3e2d-1c0b-4a98-8776-655443322110}"; },
       virel::kErrorMediaChanged, "failed to delete volume"},
      {"unknown volume GUID",
       [](DeleteVolumeAction& a) { a.volume_to_remove.id = "\\\\?\\Volume{6a5f3e2d-1c0b-4a98-8776-655443322110}"; },
       virel::kErrorNoVolumeId, "failed to delete volume"},
  };
  partition(kGpt);
  const auto disk = discovered();
  // The disk is partitioned once for all cases. That holds because every case must leave the image
  // with this same hash, so none hands a changed disk to the next.
  const std::string before = sha256(image(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new action per case, so one case's change does not carry over into the next.
    DeleteVolumeAction action(disk, volume_on(disk, 1));
    c.change(action);
    const ActionResult result = executor_.delete_volume({}, action);
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(sha256(image(0)), before);
  }
}

struct SettleCase {
  const char* what;
  uint32_t style;
  // Of the check whether the system sees the table; each row's own text,
  // since the machine counts calls per entry text.
  const char* faults;
  // Fake time the format may take. Three failed looks cost 150 ms, which is 50 ms a look, and the
  // fourth look sees the table.
  std::chrono::milliseconds waited;
};

// The disk argument is a piece of JSON with its own trailing comma, or empty. With "disk": 0 and
// call 2 the entry has the fields interface, operation, disk, call and error; the doubled braces
// are fmt's escape for single ones.
std::string not_seen(const char* disk, int call) {
  return fmt::format(R"({{"interface": "disk", "operation": "table_seen", {}"call": {}, "error": 21}})", disk, call);
}

TEST_F(DiskActionsTest, FormatDiskLeavesAnEmptyTableAndWaitsUntilTheSystemSeesIt) {
  // These strings need names that live as long as the cases, which keep only the pointers from
  // c_str().
  const std::string three_gpt = "[" + not_seen(R"("disk": 0, )", 1) + "," + not_seen(R"("disk": 0, )", 2) + "," +
                                not_seen(R"("disk": 0, )", 3) + "]";
  const std::string three_mbr = "[" + not_seen("", 1) + "," + not_seen("", 2) + "," + not_seen("", 3) + "]";
  // Style 1 is GPT and 0 is MBR. The "never seen" entries carry no call number, so they hold for
  // every look; the wait then ends after 5 seconds and the format still succeeds.
  const std::vector<SettleCase> cases = {
      {"GPT: a disk image is seen at once", 1, "[]", std::chrono::milliseconds(0)},
      {"MBR: a disk image is seen at once", 0, "[]", std::chrono::milliseconds(0)},
      {"GPT: not seen at the first three looks", 1, three_gpt.c_str(), std::chrono::milliseconds(150)},
      {"MBR: not seen at the first three looks", 0, three_mbr.c_str(), std::chrono::milliseconds(150)},
      {"GPT: never seen, the settle bounds the wait", 1,
       R"([{"interface": "disk", "operation": "table_seen", "disk": 0, "error": 21}])", std::chrono::seconds(5)},
      {"MBR: never seen, the settle bounds the wait", 0,
       R"([{"interface": "disk", "operation": "table_seen", "error": 21}])", std::chrono::seconds(5)},
  };
  for (const SettleCase& c : cases) {
    SCOPED_TRACE(c.what);
    write_state(std::string(R"({"disks": [{"number": 0}], "faults": )") + c.faults + "}");
    make_image(0, 64 * kMiB);
    // Both styles start from a disk with three MBR partitions, so an empty listing afterwards
    // proves that the old table is gone.
    partition(kMbr);
    const auto start = clock_.steady_now();
    // discovered() runs after the start time was read, so fake time spent in discovery would count
    // towards the wait as well.
    const ActionResult result = executor_.format_disk({}, FormatDiskAction(discovered(), c.style));
    ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
    EXPECT_EQ(clock_.steady_now() - start, c.waited);
    EXPECT_TRUE(parted(image(0)).empty());
    EXPECT_TRUE(c.style == 1 ? sgdisk_clean(image(0)) : sfdisk_clean(image(0)));
  }
}

TEST_F(DiskActionsTest, FailedFormatDiskFailsTheAction) {
  partition(kGpt);
  auto other = discovered();
  other.size += 512; // a disk of another size now has the number
  const std::string before = sha256(image(0));
  // Copied after the size change, so this disk differs in size too, but its number 7 is not in the
  // machine's state.
  auto missing = other;
  missing.disk_number = 7;
  for (const auto& disk : {other, missing}) {
    const auto start = clock_.steady_now();
    const ActionResult result = executor_.format_disk({}, FormatDiskAction(disk, 1));
    EXPECT_FALSE(result.succeeded);
    EXPECT_NE(result.code, 0);
    EXPECT_EQ(result.message, "failed to format disk");
    // No fake time has passed: a failed format returns without entering the settle wait.
    EXPECT_EQ(clock_.steady_now(), start);
  }
  // Only the size mismatch has its exact code checked; for the absent disk the loop asks just for
  // a code other than 0.
  EXPECT_EQ(executor_.format_disk({}, FormatDiskAction(other, 1)).code, virel::kErrorMediaChanged);
  EXPECT_EQ(sha256(image(0)), before);
}

TEST_F(DiskActionsTest, AFailedFormatDiskEndsThePlan) {
  partition(kGpt);
  auto missing = discovered();
  missing.disk_number = 7;
  auto executor = std::make_shared<WindowsActionExecutor>(clock_);
  auto config = std::make_shared<RestoreStateManagementConfig>(clock_);
  std::vector<std::string> completed;
  ImageRestorePlan plan(
      [&](ImageRestoreAction& action, const ImageRestoreStep& step, const ImageRestoreError&, const std::string&,
          std::atomic<bool>&, std::shared_ptr<const ImageRestorerState>) {
        if (step == ImageRestoreStep::ActionComplete) completed.push_back(action.id);
      },
      config, executor, clock_);
  auto format = std::make_shared<FormatDiskAction>(missing, 1);
  // This allocation could succeed by itself: disk 0 exists and has room for 4 MiB behind its three
  // partitions. If it leaves no trace, the plan stopped before it.
  auto allocation = std::make_shared<AllocateVolumeAction>(0, 4 * kMiB, false);
  plan.add_action(format);
  plan.add_action(allocation);
  const ActionResult result = plan.run();
  EXPECT_FALSE(result.succeeded);
  EXPECT_NE(result.code, 0);
  EXPECT_EQ(result.message, "failed to format disk");
  // ActionComplete is reported for the failed format as well, so a callback must not take that
  // step as a sign of success. The allocation's id is absent because it never got that far.
  EXPECT_EQ(completed, std::vector<std::string>{format->id});
  EXPECT_TRUE(executor->execution_info().empty());
}

TEST_F(DiskActionsTest, AllocateVolumeRecordsTheOffsetAndTheDisk) {
  partition("sgdisk -o -n 1:0:+8M");
  AllocateVolumeAction action(0, 4 * kMiB, false);
  const ActionResult result = executor_.allocate_volume({}, action);
  ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
  EXPECT_EQ(result.message, "new volume created");
  auto record = find_execution_info<AllocateVolumeActionExecutionInfo>(executor_.execution_info(), action.id);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->disk_number, 0u);
  EXPECT_EQ(record->size, 4 * kMiB);
  // Partition 1 starts at 1 MiB and is 8 MiB long, so the first free offset is 1 + 8 = 9 MiB.
  EXPECT_EQ(record->offset, 9 * kMiB);
  virel::DiskIdentity identity;
  ASSERT_EQ(virel::read_disk_identity(0, identity), 0);
  ASSERT_TRUE(record->disk_identity.has_value());
  EXPECT_EQ(*record->disk_identity, identity);
  // The identity read at allocation equals the one derived from a discovered disk, so records from
  // either source can be compared.
  EXPECT_EQ(record->disk_identity, expected_disk_identity(discovered()));

  // The identity travels with the document; an older one has none.
  nlohmann::json document;
  executor_.save_execution_info(document);
  // A separate executor with no records of its own, so what it finds can only have come from the
  // document.
  WindowsActionExecutor resumed;
  resumed.load_execution_info(document);
  auto read = find_execution_info<AllocateVolumeActionExecutionInfo>(resumed.execution_info(), action.id);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->disk_identity, record->disk_identity);
  // Removing these three keys gives the form of an older document. It must still load, with the
  // offset kept and the identity left unset rather than filled with zeros.
  for (const char* key : {"disk_size", "disk_style", "disk_guid"}) document["execution_info"][0].erase(key);
  WindowsActionExecutor older;
  older.load_execution_info(document);
  read = find_execution_info<AllocateVolumeActionExecutionInfo>(older.execution_info(), action.id);
  ASSERT_NE(read, nullptr);
  EXPECT_FALSE(read->disk_identity.has_value());
  EXPECT_EQ(read->offset, 9 * kMiB);
}

TEST_F(DiskActionsTest, CreateVolumeMakesThePartitionAtTheAllocation) {
  partition("sgdisk -o -n 1:0:+8M");
  // The creation takes its disk and offset from the record this allocation leaves, looked up by
  // id, so both have to run on the same executor and in this order.
  AllocateVolumeAction allocate(0, 4 * kMiB, false);
  ASSERT_TRUE(executor_.allocate_volume({}, allocate).succeeded);
  virel::StoragePartition source;
  source.style = 1;
  source.guid = "{6a5f3e2d-1c0b-4a98-8776-655443322110}";
  source.type = "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}";
  source.name = "Restored";
  CreateVolumeAction create(allocate.id, true, source, std::nullopt, "");
  const ActionResult result = executor_.create_volume({}, create);
  ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
  EXPECT_EQ(result.message, "new volume created");
  EXPECT_TRUE(sgdisk_clean(image(0)));
  const auto info = platform::disk_testing::sgdisk_info(image(0), 2);
  // Parsing and formatting again brings the tool's spelling of the GUID, with its own case and no
  // braces, into the form used in source.
  EXPECT_EQ(virel::format_guid(virel::parse_guid(info.at("Partition unique GUID"))), source.guid);
  // sgdisk prints a description after the type code; the first 36 characters are the GUID text
  // alone.
  EXPECT_EQ(virel::format_guid(virel::parse_guid(info.at("Partition GUID code").substr(0, 36))), source.type);
  EXPECT_NE(info.at("Partition name").find("Restored"), std::string::npos);
  // The new partition is the second entry and starts where the first one ends, at 1 + 8 = 9 MiB.
  EXPECT_EQ(parted(image(0)).at(1).start, 9 * kMiB);
  auto record = find_execution_info<CreateVolumeActionExecutionInfo>(executor_.execution_info(), create.id);
  ASSERT_NE(record, nullptr);
  EXPECT_FALSE(record->create_volume_id.empty());
}

TEST_F(DiskActionsTest, CreateVolumeRefusesAnotherDiskAndAMissingAllocation) {
  partition("sgdisk -o -n 1:0:+8M");
  AllocateVolumeAction allocate(0, 4 * kMiB, false);
  ASSERT_TRUE(executor_.allocate_volume({}, allocate).succeeded);
  // The layout is the same as before, but sgdisk -o gives the table a new random disk GUID. The
  // recorded identity no longer fits, although disk number, size and free space still do.
  partition("sgdisk -o -n 1:0:+8M"); // a new table: another disk under the number
  const std::string before = sha256(image(0));
  ActionResult result =
      executor_.create_volume({}, CreateVolumeAction(allocate.id, true, std::nullopt, std::nullopt, ""));
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.code, virel::kErrorMediaChanged);
  EXPECT_EQ(result.message, "failed to create volume");
  // No allocation was recorded under this id, so there is no offset to create at, and the call
  // fails with a different code from the changed disk.
  result = executor_.create_volume({}, CreateVolumeAction("missing", true, std::nullopt, std::nullopt, ""));
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.code, 1359);
  EXPECT_EQ(sha256(image(0)), before);
  // The one record is the allocation's; neither failed creation added its own.
  EXPECT_EQ(executor_.execution_info().size(), 1u);
}

TEST_F(DiskActionsTest, AllocateVolumeStoresNothingWhenNothingFits) {
  // An end of 0 means the end of the free space, so partition 1 fills the disk and 4 MiB cannot
  // fit.
  partition("sgdisk -o -n 1:0:0");
  AllocateVolumeAction action(0, 4 * kMiB, false);
  const ActionResult result = executor_.allocate_volume({}, action);
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.code, virel::kErrorDiskTooFragmented);
  EXPECT_EQ(result.message, "failed to evalute where next volume starts");
  // Without a record, a later creation that names this allocation fails as for an unknown id
  // instead of using a wrong offset.
  EXPECT_TRUE(executor_.execution_info().empty());
}

} // namespace
} // namespace ImageRestoreLib
