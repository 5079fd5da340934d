// A storage-format volume restored from a share folder onto a simulated
// disk's partition, checked with outside tools: cmp for the volume's range,
// sha256sum for every byte around it, sgdisk for the partition table. Then
// the refusals that must leave the disk as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <system_error>

#include "common/testing/fake_clock.h"
#include "disk/disk_identity.h"
#include "platform/testing/disk_image_tools.h"
#include "plan/restore_plan_file_lookup.h"
#include "restore/image_to_disk_restorer.h"
#include "restore/plan_image_restorer_virel.h"
#include "restore/reader_streambuf.h"
#include "storage/device_reader.h"
#include "storage/node_storage_lock.h"
#include "testbed/backup/bld_backup_writer.h"
#include "testbed/backup/bld_vhdx_image.h"
#include "restore/tests/restorer_fixture.h"

namespace ImageRestoreLib {
namespace {

using platform::disk_testing::quoted;
using platform::disk_testing::run;
namespace fs = std::filesystem;

// Runs restores against partition B of a simulated disk and judges them from the disk image
// itself. Most tests generate a backup, record an allocation at B's offset under "alloc", and run
// an ImageToDiskRestorer whose action names that record and the "nas" one; the restorer finds both
// in the records_ map. A hash of the surrounding bytes has to be taken before the restore, since
// it is compared with the same range afterwards. The storage lock test leaves the disk alone and
// reads from the plan restorer's stream directly.
constexpr uint64_t kMiB = 1024 * 1024;

// Adds the restore side to the partitioned disk: a configuration on a fake clock, the records of
// earlier actions, and what the last run reported.
class VirelDiskRestoreTest : public testing::PartitionedDiskTest {
protected:
  void SetUp() override {
    PartitionedDiskTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the setup would go on with a disk that is not ready.
    if (HasFatalFailure()) return;
    clock_.set_auto_advance(true);
    // Small enough to split the volumes here: 10 MiB + 64 KiB becomes tasks of 4 MiB, 4 MiB and 2
    // MiB + 64 KiB.
    config_->bytes_per_task = 4 * kMiB;
  }

  // The fixed seed and shares make the generated backup repeatable. It lies in the test's temp
  // folder, off the simulated disk, so writing it does not disturb the hashes taken of the disk.
  testing::ShareBackup backup(uint64_t size, std::optional<int64_t> plan_revision_size = std::nullopt) {
    testbed::BackupOptions options;
    options.encrypt = true;
    options.compression = testbed::BlockCompression::mixed;
    options.repeat_share = 0.3;
    options.patch_share = 0.3;
    options.seed = 7;
    return testing::make_share_backup(temp_.path() / "backup", size, options, plan_revision_size);
  }

  // Stands for the result of an earlier allocate action on disk 0 at B's offset. Each call makes a
  // new record, so a test can alter the identity or size of one without touching another. The
  // caller stores it in records_ under "alloc", the name the restore action refers to.
  std::shared_ptr<AllocateVolumeActionExecutionInfo> allocation(uint64_t size) {
    auto record = std::make_shared<AllocateVolumeActionExecutionInfo>("alloc", 0, size, offset_);
    record->disk_identity = identity_;
    return record;
  }

  // Runs one restore with a new action and restorer, so no action state carries over between calls
  // in a test. The counters are copied out because the action ends with this function; if
  // restore() throws, they keep the values of the run before.
  ActionResult restore(const testing::ShareBackup& backup, int32_t validate = 0) {
    RestoreVolumeAction action("alloc", virel::StorageDisk{}, virel::StorageDiskVolume{}, backup.plan_data,
                               testing::kVolumeFileName, "nas", backup.share.string());
    ImageToDiskRestorer restorer(observer(), action, records_, config_, validate);
    restorer.set_marker_folder(temp_.path());
    ActionResult result = restorer.restore();
    bytes_written_ = action.state.bytes_written;
    staked_ = action.state.staked_offset;
    return result;
  }

  // Counts the validation steps and ignores the others. The callback holds the fixture's this
  // pointer, so it must not be called after the test has ended.
  ImageRestoreObserver observer() {
    return [this](ImageRestoreAction&, const ImageRestoreStep& step, const ImageRestoreError&, const std::string&,
                  std::atomic<bool>&, std::shared_ptr<const ImageRestorerState>) {
      if (step == ImageRestoreStep::ActionValidate) ++validate_events_;
    };
  }

  // Decides by sgdisk's text, not by its exit status.
  bool sgdisk_clean() { return run("sgdisk -v " + quoted(image(0))).find("No problems found.") != std::string::npos; }

  // Must stay declared before config_, which is constructed with it.
  virel::FakeClock clock_;
  std::shared_ptr<RestoreStateManagementConfig> config_ = std::make_shared<RestoreStateManagementConfig>(clock_);
  testing::RestorerServices services_;
  // Starts with the share's authorization alone. A test adds "alloc" itself, and leaving it out is
  // one of the refusals tested.
  ActionExecutionInfoMap records_{
      {"nas", std::make_shared<ActionExecutionInfo>("nas", ImageRestoreActionType::AuthorizeNAS, 1)}};
  uint64_t bytes_written_ = 0;
  uint64_t staked_ = 0;
  int validate_events_ = 0;
};

// A storage lock on its own clock that grants a read lock and refuses every
// prolong: the lock runs out at its end.
class UnprolongedLock final : public virel::NodeStorageLock {
public:
  // Uses the lock settings of the image restore, so the lock has the same length as in a real
  // restore, but takes its time from the clock the test passes in.
  explicit UnprolongedLock(virel::Clock& clock) : NodeStorageLock(virel::kImageRestoreLockSettings, clock) {}
  virel::ErrorOr<int64_t> create_lock(const virel::NodeStorageLockRequest&, virel::LockType, int64_t) override {
    return int64_t{7};
  }
  std::error_code extend_lock(const virel::NodeStorageLockRequest&, int64_t, int64_t) override {
    return virel::make_error_code(virel::VR_STORAGE_LOCK_FAILURE);
  }
  std::error_code release_lock(const virel::NodeStorageLockRequest&, int64_t) override { return {}; }
};

TEST_F(VirelDiskRestoreTest, AStreamStopsReadingOnceTheStorageLockHasLapsed) {
  const testing::ShareBackup made = backup(6 * kMiB);
  RestorePlanFileLookup lookup = find_file_in_restore_plan(made.plan_data, testing::kVolumeFileName);
  ASSERT_TRUE(lookup.virel_file.has_value());
  // Kept apart from the fixture's clock, which advances by itself; this one moves when the test
  // advances it, so the first read falls within the lock's time.
  virel::FakeClock lock_clock;
  UnprolongedLock lock(lock_clock);
  PlanImageRestorerVirel restorer(lock, *lookup.virel_file, virel::S3Location{}, lookup.plan.encryption_key(), true, 1);
  restorer.use_nas_storage(made.share.string(), nullptr);
  auto stream = restorer.create_stream([] { return false; });
  std::vector<uint8_t> buffer(64 * 1024);
  stream->seek(0, 0);
  // A full read while the lock still holds, which shows that the failures below come from the
  // lapse and not from the backup or the share.
  ASSERT_EQ(stream->read(buffer.data(), static_cast<int64_t>(buffer.size())), static_cast<int64_t>(buffer.size()));

  // Past the lock's end, with its prolongs refused.
  lock_clock.advance(std::chrono::minutes(10));
  EXPECT_THROW(stream->read(buffer.data(), static_cast<int64_t>(buffer.size())), storage_lock_lapsed);
  EXPECT_FALSE(stream->ok());
  EXPECT_THROW(stream->seek(0, 0), storage_lock_lapsed);
  // The lapse is not tied to one stream: a new stream from the same restorer throws at its first
  // byte too.
  EXPECT_THROW(restorer.create_stream([] { return false; })->read(buffer.data(), 1), storage_lock_lapsed);
}

TEST_F(VirelDiskRestoreTest, RestoresTheVolumeIntoItsPartitionAndNothingElse) {
  // Encrypted, mixed raw and compressed blocks, repeated blocks and overlay
  // patches; a last block shorter than the others; three tasks.
  const uint64_t size = 10 * kMiB + 64 * 1024;
  const auto made = backup(size);
  // Guards the test's own input: without repeated positions and patches the restore would pass
  // without going through those paths.
  ASSERT_GT(made.result.repeated_positions, 0u);
  ASSERT_GT(made.result.patch_count, 0u);
  records_["alloc"] = allocation(allocated_);
  // The hashed range starts again at the volume's end, not the partition's, so the unused rest of
  // the 24 MiB allocation must stay unchanged as well.
  const std::string around = outside(offset_, offset_ + size);

  const ActionResult result = restore(made, 1);
  ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
  EXPECT_EQ(result.code, 0);

  int status = 0;
  // Skips offset_ bytes of the disk image and none of the expected file, then compares exactly
  // size bytes.
  run(fmt::format("cmp -n {} -i {}:0 {} {}", size, offset_, quoted(image(0)), quoted(made.expected)), &status);
  EXPECT_EQ(status, 0) << "the volume's range differs from the expected volume";
  EXPECT_EQ(outside(offset_, offset_ + size), around);
  EXPECT_TRUE(sgdisk_clean());
  // Exact equality: repeated blocks and patches must not be counted twice, and the short last
  // block must not be rounded up.
  EXPECT_EQ(bytes_written_, size);
  EXPECT_EQ(validate_events_, 1);
}

TEST_F(VirelDiskRestoreTest, RefusesBeforeWritingAnything) {
  const uint64_t size = 6 * kMiB;
  const auto made = backup(size);
  // The hash covers the whole image, partition table included, so a write anywhere on the disk
  // shows.
  const std::string whole = platform::disk_testing::sha256(image(0));

  virel::DiskIdentity other = identity_;
  // One flipped bit in the GPT disk id makes this a different disk, though its number is still 0.
  other.gpt_disk_id.Data1 ^= 1;
  auto moved = allocation(allocated_);
  moved->disk_identity = other;
  // 4 KiB less than the volume needs.
  auto small = allocation(size - 4096);
  auto old_document = allocation(allocated_);
  old_document->disk_identity.reset();

  struct Case {
    const char* name;
    std::shared_ptr<AllocateVolumeActionExecutionInfo> record;
    int32_t code;
  };
  for (const Case& c :
       {Case{"another disk under the number", moved, virel::kErrorMediaChanged},
        Case{"an image larger than its allocation", small, 112}, Case{"no allocation recorded", nullptr, 1359}}) {
    SCOPED_TRACE(c.name);
    // Removes the record of the case before; the case with a null record then runs with no "alloc"
    // entry at all.
    records_.erase("alloc");
    if (c.record) records_["alloc"] = c.record;
    const ActionResult result = restore(made);
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.code, c.code) << result.message;
    EXPECT_EQ(platform::disk_testing::sha256(image(0)), whole);
    EXPECT_EQ(bytes_written_, 0u);
  }

  // A document without the identity still restores onto the same disk.
  records_["alloc"] = old_document;
  // Has to come last, because it does write to the disk and whole would no longer match.
  EXPECT_TRUE(restore(made).succeeded);
}

TEST_F(VirelDiskRestoreTest, APatchPastTheVolumeWritesNothingThere) {
  // The patch stream names a position 4 KiB past the volume, which on this
  // disk is still inside the allocation: it must not be written there.
  const uint64_t size = 6 * kMiB;
  testbed::BackupOptions options;
  options.patch_share = 0.5;
  options.seed = 3;
  const auto made = testing::make_share_backup(temp_.path() / "backup", size, options);
  // Makes sure that this backup has patches, so the stream replaced below is one the restore has a
  // use for.
  ASSERT_GT(made.result.patch_count, 0u);
  // Builds a patch stream by hand: the byte 01, then 512 as 00 00 02 00, then a zstd frame with a
  // single record. Its 512 bytes of AB are aimed at position 6295552, which is 6 MiB + 4096.
  std::string patches(1, '\x01');
  testbed::put_be32(patches, 512);
  patches += testbed::zstd_frame(testbed::encode_patch_records({{size + 4096, std::string(512, '\xAB')}}), 3);
  testbed::write_file(testbed::patch_path(made.store, made.result.file_id), patches);
  records_["alloc"] = allocation(allocated_);
  // tail counts bytes from 1, hence the + 1. The range runs from the volume's end to the disk's
  // end and so includes the position the patch names.
  const std::string past = run(fmt::format("tail -c +{} {} | sha256sum", offset_ + size + 1, quoted(image(0))));

  // This failure arrives as an exception, not as a failed ActionResult. The volume's own range is
  // not compared, since blocks may have been written before the patch was met.
  EXPECT_THROW((void)restore(made), std::system_error);
  EXPECT_EQ(run(fmt::format("tail -c +{} {} | sha256sum", offset_ + size + 1, quoted(image(0)))), past);
}

TEST_F(VirelDiskRestoreTest, RestoresWhatMkbackupPlacedOnAShareWithThePlanItPrinted) {
  // One command writes the backup into the share's node folder and the
  // object store's data folder and prints the job's restore plan.
  const fs::path root = temp_.path() / "placed";
  const fs::path source = root / "source.img", expected = root / "expected.img";
  fs::create_directories(root);
  testbed::make_image(source, 5 * kMiB, 21);
  // Starts as a failure, so the assertion cannot pass on a status that was not set.
  int status = -1;
  const std::string out =
      run(fmt::format("{} --source {} --share {} --s3-data {} --encrypt --repeat-share 0.3 "
                      "--patch-share 0.3 --compression mixed --expected {} --bucket b1 "
                      "--prefix dxqtest/d/1/n",
                      DXQ_MKBACKUP, quoted(source), quoted(root / "share"), quoted(root / "s3"), quoted(expected)),
          &status);
  ASSERT_EQ(status, 0) << out;
  const size_t at = out.find("restore_plan_base64 ");
  ASSERT_NE(at, std::string::npos) << out;
  // 20 is the length of "restore_plan_base64 " with its space. The text up to the line's end goes
  // to the action as it was printed.
  std::string plan = out.substr(at + 20);
  plan = plan.substr(0, plan.find('\n'));
  // The object store holds every object of the folder store under the prefix.
  size_t stored = 0, uploaded = 0;
  for (const auto& e : fs::recursive_directory_iterator(root / "share" / "node1")) {
    // The manifest is left out of the count because it is not expected among the uploaded objects.
    if (e.is_regular_file() && e.path().filename() != "manifest.json") ++stored;
  }
  for (const auto& e : fs::directory_iterator(root / "s3" / "b1")) {
    // The bucket's folder is flat: the slashes of an object key appear as %2F in the file name.
    // rfind at position 0 is a test for the prefix.
    if (e.path().filename().string().rfind("dxqtest%2Fd%2F1%2Fn%2F", 0) == 0) ++uploaded;
  }
  // Keeps the equality below from holding with nothing, or next to nothing, on both sides.
  EXPECT_GT(stored, 3u);
  EXPECT_EQ(uploaded, stored);

  records_["alloc"] = allocation(allocated_);
  RestoreVolumeAction action("alloc", virel::StorageDisk{}, virel::StorageDiskVolume{}, plan,
                             "6f1d2c3b-4a59-4e68-9d7c-0b1a2f3e4d5c", "nas", (root / "share").string());
  ImageToDiskRestorer restorer(observer(), action, records_, config_, 1);
  restorer.set_marker_folder(temp_.path());
  const ActionResult result = restorer.restore();
  ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
  run(fmt::format("cmp -n {} -i {}:0 {} {}", 5 * kMiB, offset_, quoted(image(0)), quoted(expected)), &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(sgdisk_clean());
}

TEST_F(VirelDiskRestoreTest, RestoresABlockLevelImagesVolumeAndVerifiesItsBlocks) {
  // The volume inside a VHDX stored as revisions of every encryption and
  // compression, the later ones changing volume blocks only.
  const fs::path root = temp_.path() / "bld";
  fs::create_directories(root);
  const fs::path volume = root / "volume.img", vhdx = root / "volume.vhdx", expected = root / "expected.vhdx";
  const uint64_t size = 6 * kMiB + 64 * 1024;
  testbed::make_image(volume, size, 9);
  // Wraps the volume in a VHDX and reports where the volume lies in it; that offset limits the
  // changeable blocks and later locates the volume in the expected file.
  const testbed::BldVhdxImage vhdx_image = testbed::write_bld_vhdx(volume, vhdx, kMiB, "", 9);
  testbed::BldBackupOptions options;
  options.revisions = {{0, 0, 0, 0, {}}, {2, 5, 0.3, 0, {}}, {3, 1, 0.3, 0, {}}};
  options.share_root = root / "share";
  options.changeable = testbed::BldChangeableBlocks::of_bytes(vhdx_image.volume_offset,
                                                              vhdx_image.volume_offset + vhdx_image.volume_size, kMiB);
  const testbed::BldBackupResult backup = testbed::write_bld_backup(vhdx, options, expected);
  records_["alloc"] = allocation(allocated_);
  const std::string around = outside(offset_, offset_ + size);

  RestoreVolumeAction action("alloc", virel::StorageDisk{}, virel::StorageDiskVolume{}, backup.plan_text,
                             backup.file_name, "nas", (root / "share").string());
  // Built here and not through restore(), because the plan restorer is needed again after the run
  // and the plan comes from another writer.
  ImageToDiskRestorer restorer(observer(), action, records_, config_, 1);
  restorer.set_marker_folder(temp_.path());
  const ActionResult result = restorer.restore();
  ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
  EXPECT_EQ(validate_events_, 1);
  int status = -1;
  // The two files are skipped by different amounts: the disk by B's offset, the expected VHDX by
  // the volume's offset inside it. The container around the volume must not reach the partition.
  run(fmt::format("cmp -n {} -i {}:{} {} {}", size, offset_, vhdx_image.volume_offset, quoted(image(0)),
                  quoted(expected)),
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(outside(offset_, offset_ + size), around);
  EXPECT_TRUE(sgdisk_clean());

  // The same check finds a changed block of the restored volume.
  auto plan_restorer = restorer.plan_restorer();
  auto byte = platform::disk_testing::read_bytes(image(0), offset_ + 2 * kMiB + 7, 1);
  // An XOR with a nonzero value changes the byte whatever it was, so the damage is certain.
  byte[0] ^= 0x10;
  platform::disk_testing::write_bytes(image(0), offset_ + 2 * kMiB + 7, byte);
  // Opened at offset_, so stream position 0 is the volume's first byte and positions in the check
  // are relative to the volume.
  auto device = virel::create_device_reader(platform::physical_drive_path(0), offset_, std::nullopt, {});
  ASSERT_TRUE(device.has_value());
  ReaderStreamBuf buffer(std::move(device).value());
  std::istream stream(&buffer);
  // The message names the start of the damaged block, not the byte: the change at 2 MiB + 7 is
  // reported as 2097152.
  EXPECT_EQ(plan_restorer->validate_data(stream), fmt::format("failed to verify data @ offset : {}", 2 * kMiB));
}

} // namespace
} // namespace ImageRestoreLib
