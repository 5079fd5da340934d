// Volumes of both image kinds restored onto a simulated disk from the
// loopback object store through the tool's whole client stack: the restore
// key is checked and the job registered at the testbed's backup service, the
// job's plan and temporary credentials come from its files reply, the object
// store's requests are signed with them, and the storage-format backup is
// read under the service's storage lock. The disk is checked with outside
// tools (cmp for the volume's range, sha256sum around it, sgdisk for the
// table), the service's record for the road the restore took.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "disk/disk_identity.h"
#include "platform/testing/disk_image_tools.h"
#include "restore/image_to_disk_restorer.h"
#include "restore/tests/restorer_fixture.h"
#include "s3/aws_connection_pool.h"
#include "s3/request_signing.h"
#include "service/image_restore_node_storage_lock.h"
#include "service/replicator_calls.h"
#include "service/storage_credentials.h"
#include "testbed/backup/backup_writer.h"
#include "testbed/backup/bld_backup_writer.h"
#include "testbed/backup/bld_vhdx_image.h"
#include "testbed/backup/virel_backup_places.h"
#include "testbed/backup_service/backup_service.h"
#include "testbed/backup_service/tests/tool_client.h"
#include "testbed/s3_server/s3_server_process.h"

namespace ImageRestoreLib {
namespace {

using platform::disk_testing::quoted;
using platform::disk_testing::run;
namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1024 * 1024;
const std::string kToken = "object-store-restore-key-1";
constexpr int64_t kPlan = 4294967311;
constexpr int64_t kJob = 91;
const std::string kBucket = "dxq-restore-objects";
const std::string kRegion = "us-east-1";
const std::string kVirelPrefix = "dxqtest/division-1/1001/node";

int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const testbed::StorageCredentials& credentials() {
  static const testbed::StorageCredentials made{"AKIDOBJECTRESTORE0001", "wJalrXUtnFEMI-object-restore-secret",
                                                "ObjectRestoreSessionTokenIQoJb3JpZ2lu", wall_now() + 3600};
  return made;
}

// A backup placed for the restore: the job's plan and the file it names.
struct Placed {
  vrk::ImageRestorePlan plan;
  std::string file_name;
  fs::path expected;                   // the image the plan restores
  uint64_t expected_offset = 0;        // where the volume starts in it
  uint64_t size = 0;                   // the volume's size
  std::vector<fs::path> share_objects; // objects on the share that a test may break
  fs::path header_object;              // block-level: the share's object of the VHDX's own structures
  // Block-level: one byte inside a volume block that no later revision
  // changes, in the share's object and in the store's copy of it.
  fs::path lone_block_share, lone_block_store;
  uint64_t lone_block_byte = 0;
  uint64_t lone_block_offset = 0; // the block's offset in the image
};

class ObjectStoreRestoreTest : public testing::PartitionedDiskTest {
protected:
  void SetUp() override {
    PartitionedDiskTest::SetUp();
    if (HasFatalFailure()) return;
    clock_.set_auto_advance(true);
    config_->bytes_per_task = 2 * kMiB;
    auto record = std::make_shared<AllocateVolumeActionExecutionInfo>("alloc", 0, allocated_, offset_);
    record->disk_identity = identity_;
    records_["alloc"] = record;
    fs::create_directories(data_);
  }

  void TearDown() override {
    stop_servers();
    virel::reset_server_time_offset();
    MachineFolderTest::TearDown();
  }

  // The client stack (and the services pushed onto it) before the servers
  // it talks to.
  void stop_servers() {
    client_.reset();
    service_.reset();
    store_.reset();
  }

  // An encrypted storage-format backup of mixed blocks with repeats and
  // overlay patches, in the object store and, when asked, on the share
  // (its block objects there are share_objects).
  Placed storage_format_backup(uint64_t size, bool on_share, double repeat_share = 0.3) {
    const fs::path root = temp_.path() / "virel";
    fs::create_directories(root);
    testbed::BackupOptions options;
    options.encrypt = true;
    options.compression = testbed::BlockCompression::mixed;
    options.repeat_share = repeat_share;
    options.patch_share = 0.3;
    options.block_size = 256 * 1024;
    options.seed = 17;
    testbed::VirelPlaces places;
    places.s3_data = data_;
    places.bucket = kBucket;
    places.region = kRegion;
    places.node_s3_prefix = kVirelPrefix;
    if (on_share) places.share_root = share_;
    const fs::path staging = root / "staging";
    const fs::path folder = testbed::virel_store_folder(places, staging);
    fs::create_directories(folder);
    testbed::make_image(root / "source.img", size, options.seed);
    Placed placed;
    placed.expected = root / "expected.img";
    placed.size = size;
    const testbed::BackupResult result = testbed::write_backup(root / "source.img", folder, options, placed.expected);
    EXPECT_GT(result.repeated_positions, 0u);
    EXPECT_GT(result.patch_count, 0u);
    placed.plan = testbed::place_virel_backup(folder, result, places).plan;
    placed.file_name = places.file_name;
    if (on_share) {
      for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.path().string().find("/blocks/") != std::string::npos)
          placed.share_objects.push_back(entry.path());
    }
    return placed;
  }

  // The VHDX of a volume stored as revisions of every encryption and
  // compression, the later ones changing volume bytes only.
  // On the share as well: the objects of revisions after the first are
  // share_objects.
  Placed block_level_backup(uint64_t size, bool on_share) {
    const fs::path root = temp_.path() / "bld";
    fs::create_directories(root);
    testbed::make_image(root / "volume.img", size, 9);
    const testbed::BldVhdxImage vhdx = testbed::write_bld_vhdx(root / "volume.img", root / "volume.vhdx", kMiB, "", 9);
    testbed::BldBackupOptions options;
    options.revisions = {{0, 0, 0, 0, {}}, {1, 1, 0.3, 0, {}}, {2, 5, 0.3, 0, {}}, {3, 3, 0.3, 0, {}}};
    options.changeable =
        testbed::BldChangeableBlocks::of_bytes(vhdx.volume_offset, vhdx.volume_offset + vhdx.volume_size, kMiB);
    options.bucket = kBucket;
    options.region = kRegion;
    options.s3_data = data_;
    if (on_share) {
      // The VHDX's own structures, which the restore reads before its
      // tasks, stay in the first revision; the later ones hold inner
      // volume blocks only, which the share loses below.
      options.share_root = share_;
      const uint64_t first = options.changeable.first;
      for (size_t r = 1; r < options.revisions.size(); ++r)
        options.revisions[r].changed_blocks = {first + r, first + 3};
    }
    Placed placed;
    placed.expected = root / "expected.vhdx";
    placed.expected_offset = vhdx.volume_offset;
    placed.size = size;
    const testbed::BldBackupResult result = testbed::write_bld_backup(root / "volume.vhdx", options, placed.expected);
    placed.plan = result.plan;
    placed.file_name = result.file_name;
    if (on_share) {
      for (size_t r = 1; r < result.revisions.size(); ++r)
        placed.share_objects.push_back(share_ / result.revisions[r].share_path);
      placed.header_object = share_ / result.revisions.front().share_path;
      const testbed::BldRevisionResult& first = result.revisions.front();
      const uint64_t block = options.changeable.first + 4;
      const auto found = std::find(first.blocks.begin(), first.blocks.end(), block);
      EXPECT_NE(found, first.blocks.end());
      placed.lone_block_share = share_ / first.share_path;
      placed.lone_block_store = testbed::s3_data_file(data_, kBucket, first.path);
      placed.lone_block_byte = first.offsets.at(static_cast<size_t>(found - first.blocks.begin())) + 100;
      placed.lone_block_offset = block * kMiB;
    }
    return placed;
  }

  // Starts the object store on the data folder and the backup service with
  // the job, signs in, registers the job and puts the client stack in place
  // as the application does. Returns the plan text the job's files reply
  // carries, which the restore action is given.
  std::string sign_in(vrk::ImageRestorePlan plan) {
    testbed::S3ServerOptions options;
    options.data_folder = data_;
    options.credentials.emplace_back(credentials().access_key_id, credentials().secret_access_key,
                                     credentials().session_token);
    store_.emplace(std::move(options));

    service_.emplace();
    service_->add_token(kToken);
    service_->add_plan(kToken, testbed::ServicePlan{kPlan, "plan-uid", "Image plan"});
    testbed::ServiceJob job;
    job.job.set_id(kJob);
    job.job.set_plan_id(kPlan);
    job.files.push_back(testbed::ServiceFile{1, 2, "disk0", 3, 4});
    plan.set_provider(vrk::AMAZON);
    plan.set_region(kRegion);
    plan.set_bucket(kBucket);
    job.restore_plan = std::move(plan);
    service_->add_job(job);
    service_->set_credentials(credentials());

    client_.emplace(service_->pki().ca(), service_->grpc_port(), service_->connect_to());
    std::unique_ptr<virel::BackupRepository> repository = client_->repository();
    EXPECT_EQ(repository->get_device_plans(kToken).status.code, 200);
    EXPECT_EQ(virel::get_image_jobs_with_data(kPlan, client_->machine(), kToken).size(), 1u);
    const virel::StartedImageRestoreJob started =
        virel::start_image_restore_job(kToken, kPlan, kJob, client_->machine(), "Starting", vrk::STREAMING, "10.0.0.7");
    EXPECT_TRUE(started.status);
    const virel::BackupFilesReply files =
        repository->get_plan_files(kToken, std::to_string(kPlan), std::to_string(kJob));
    EXPECT_FALSE(files.files.protobuf.empty());

    virel::register_storage_credentials(std::move(repository))
        .set_job(kToken, std::to_string(kPlan), std::to_string(kJob));
    virel::AwsConnectionPoolOptions pool_options;
    pool_options.connect_overrides =
        virel::S3ConnectOverrides::parse("*:443=127.0.0.1:" + std::to_string(store_->port()));
    virel::push_service(std::make_unique<virel::Initializer<virel::AwsConnectionPool>>(
        std::make_unique<virel::AwsConnectionPool>(virel::get_service<virel::IoService>()->get_executor(),
                                                   testbed::shared_test_pki().ca(), std::move(pool_options))));
    // The lock's refresher waits on a clock of its own that the test never
    // moves; its calls' deadlines are read from it, so it shows this
    // machine's time.
    virel::push_service(std::make_unique<virel::Initializer<virel::ImageRestoreNodeStorageLock>>(
        std::make_unique<virel::ImageRestoreNodeStorageLock>([] { return kToken; }, virel::kImageRestoreLockSettings,
                                                             lock_clock_)));
    return files.files.protobuf;
  }

  ActionResult restore(const std::string& plan_text, const Placed& placed, bool from_share = false,
                       int32_t validate = 1) {
    if (from_share) {
      records_["nas"] = std::make_shared<ActionExecutionInfo>("nas", ImageRestoreActionType::AuthorizeNAS, 1);
    }
    RestoreVolumeAction action("alloc", virel::StorageDisk{}, virel::StorageDiskVolume{}, plan_text, placed.file_name,
                               from_share ? "nas" : "", from_share ? share_.string() : "");
    ImageToDiskRestorer restorer(nullptr, action, records_, config_, validate);
    restorer.set_marker_folder(temp_.path());
    const ActionResult result = restorer.restore();
    bytes_written_ = action.state.bytes_written;
    return result;
  }

  void expect_restored(const Placed& placed) {
    int status = -1;
    run(fmt::format("cmp -n {} -i {}:{} {} {}", placed.size, offset_, placed.expected_offset, quoted(image(0)),
                    quoted(placed.expected)),
        &status);
    EXPECT_EQ(status, 0) << "the volume's range differs from the expected volume";
    EXPECT_NE(run("sgdisk -v " + quoted(image(0))).find("No problems found."), std::string::npos);
  }

  // The object store's reads, each checked to be signed with the job's
  // credentials.
  size_t signed_reads() {
    size_t reads = 0;
    for (const testbed::S3RecordedRequest& request : store_->requests()) {
      if (request.operation != "GetObject") continue;
      ++reads;
      EXPECT_EQ(request.bucket, kBucket);
      const auto authorization = request.headers.find("authorization");
      EXPECT_TRUE(authorization != request.headers.end() &&
                  authorization->second.find("Credential=" + credentials().access_key_id + "/") != std::string::npos)
          << request.key;
      const auto token = request.headers.find("x-amz-security-token");
      EXPECT_TRUE(token != request.headers.end() && token->second == credentials().session_token) << request.key;
    }
    return reads;
  }

  std::vector<std::string> service_calls() const {
    std::vector<std::string> names = testbed::event_names(service_->record());
    names.erase(std::remove(names.begin(), names.end(), "PATCH keep-alive"), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }

  void expect_no_secret_logged() {
    const std::string log = log_.text();
    for (const std::string& secret : {kToken, credentials().secret_access_key, credentials().session_token})
      EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows a secret";
  }

  virel::testing::LogCapture log_;
  virel::FakeClock clock_;
  virel::FakeClock lock_clock_{
      std::chrono::time_point_cast<virel::Clock::WallTime::duration>(std::chrono::system_clock::now())};
  std::shared_ptr<RestoreStateManagementConfig> config_ = std::make_shared<RestoreStateManagementConfig>(clock_);
  ActionExecutionInfoMap records_;
  const fs::path data_ = temp_.path() / "s3data";
  const fs::path share_ = temp_.path() / "share";
  std::optional<testbed::S3ServerProcess> store_;
  std::optional<testbed::BackupService> service_;
  std::optional<testbed::testing::ToolClient> client_;
  uint64_t bytes_written_ = 0;
};

TEST_F(ObjectStoreRestoreTest, AStorageFormatVolumeComesFromTheObjectStoreUnderTheServicesLock) {
  const uint64_t size = 10 * kMiB + 64 * 1024;
  const Placed placed = storage_format_backup(size, false);
  const std::string plan_text = sign_in(placed.plan);
  const std::string around = outside(offset_, offset_ + size);

  const ActionResult result = restore(plan_text, placed);
  ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
  EXPECT_EQ(result.code, 0);
  expect_restored(placed);
  EXPECT_EQ(outside(offset_, offset_ + size), around);
  EXPECT_EQ(bytes_written_, size);
  EXPECT_GT(signed_reads(), 0u);

  // The lock was taken on the object store's namespace and given back.
  const std::vector<std::string> calls = service_calls();
  const auto at = [&](const char* name) { return std::find(calls.begin(), calls.end(), name) - calls.begin(); };
  ASSERT_LT(at("CreateNodeStorageLock"), static_cast<long>(calls.size())) << ::testing::PrintToString(calls);
  EXPECT_LT(at("StartImageRestoreJob"), at("CreateNodeStorageLock"));
  EXPECT_LT(at("CreateNodeStorageLock"), at("ReleaseNodeStorageLock")) << ::testing::PrintToString(calls);
  EXPECT_TRUE(service_->replicator().held_locks().empty());
  EXPECT_TRUE(service_->replicator().violations().empty())
      << ::testing::PrintToString(service_->replicator().violations());
  expect_no_secret_logged();
}

// Many tasks on several threads restore a volume of which most positions
// repeat earlier blocks: each block object's range is asked of the store
// once, the repeats come back from the disk.
TEST_F(ObjectStoreRestoreTest, NoBlockRangeIsFetchedTwiceWhileManyTasksRestoreRepeats) {
  const uint64_t size = 24 * kMiB;
  const Placed placed = storage_format_backup(size, false, 0.7);
  const std::string plan_text = sign_in(placed.plan);
  config_->bytes_per_task = kMiB;
  config_->thread_count = 6;

  const ActionResult result = restore(plan_text, placed);
  ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
  expect_restored(placed);

  std::map<std::string, int> fetched; // key and range -> GetObjects
  size_t block_reads = 0;
  for (const testbed::S3RecordedRequest& request : store_->requests()) {
    if (request.operation != "GetObject" || request.key.find("/blocks/") == std::string::npos) continue;
    ++block_reads;
    const auto range = request.headers.find("range");
    ++fetched[request.key + " " + (range == request.headers.end() ? "whole" : range->second)];
  }
  ASSERT_GT(block_reads, 0u);
  std::vector<std::string> twice;
  for (const auto& [what, count] : fetched)
    if (count > 1) twice.push_back(what + " x" + std::to_string(count));
  EXPECT_TRUE(twice.empty()) << twice.size() << " of " << fetched.size() << " ranges fetched again, " << block_reads
                             << " block GetObjects: " << ::testing::PrintToString(twice);
  // The repeats were many: far fewer objects than the volume's 96 positions.
  EXPECT_LT(fetched.size(), 60u);
}

TEST_F(ObjectStoreRestoreTest, ABlockLevelVolumeComesFromTheObjectStoreAndIsVerified) {
  const uint64_t size = 6 * kMiB + 64 * 1024;
  const Placed placed = block_level_backup(size, false);
  const std::string plan_text = sign_in(placed.plan);
  const std::string around = outside(offset_, offset_ + size);

  const ActionResult result = restore(plan_text, placed);
  ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
  EXPECT_EQ(result.code, 0);
  expect_restored(placed);
  EXPECT_EQ(outside(offset_, offset_ + size), around);
  EXPECT_EQ(bytes_written_, size);
  EXPECT_GT(signed_reads(), 0u);
  expect_no_secret_logged();
}

TEST_F(ObjectStoreRestoreTest, OnlyABlockLevelImageFailsOverFromABrokenShareToTheObjectStore) {
  // Both copies are placed and the share's objects of volume blocks are cut
  // to half, so that tasks' reads from the share fail.
  struct Case {
    const char* name;
    bool block_level;
    bool restored;
  };
  for (const Case& c :
       {Case{"block-level, every revision in the object store", true, true}, Case{"storage format", false, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::remove_all(share_);
    fs::create_directories(data_);
    const uint64_t size = 6 * kMiB;
    const Placed placed = c.block_level ? block_level_backup(size, true) : storage_format_backup(size, true);
    ASSERT_FALSE(placed.share_objects.empty());
    for (const fs::path& object : placed.share_objects) fs::resize_file(object, fs::file_size(object) / 2);
    const std::string plan_text = sign_in(placed.plan);

    const ActionResult result = restore(plan_text, placed, true);
    if (c.restored) {
      ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
      expect_restored(placed);
      EXPECT_GT(signed_reads(), 0u);
      EXPECT_NE(log_.text().find("attempting failover to S3"), std::string::npos);
    } else {
      EXPECT_FALSE(result.succeeded);
      EXPECT_EQ(result.code, 24) << result.message;
      EXPECT_EQ(signed_reads(), 0u) << "the storage format was read from the object store";
    }
    stop_servers();
  }
}

TEST_F(ObjectStoreRestoreTest, ABlockWithTheWrongBytesIsTakenFromTheOtherCopyOrEndsTheRestoreWithErrors) {
  // The policy of a disk target ignores checksum errors: a block whose check
  // value does not match must still not be written while a good copy exists.
  struct Case {
    const char* name;
    bool store_copy_bad;
    int32_t validate;
    int32_t code;
  };
  for (const Case& c : {Case{"the share's copy is bad, the store's intact", false, 1, 0},
                        Case{"both copies are bad, the volume checked after", true, 1, 1006},
                        Case{"both copies are bad, no check after", true, 0, 1003}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::remove_all(share_);
    fs::create_directories(data_);
    const size_t log_from = log_.text().size();
    const uint64_t size = 6 * kMiB;
    const Placed placed = block_level_backup(size, true);
    const auto flip = [&](const fs::path& object) {
      ASSERT_TRUE(fs::exists(object)) << object;
      auto byte = platform::disk_testing::read_bytes(object, placed.lone_block_byte, 1);
      byte[0] ^= 0x20;
      platform::disk_testing::write_bytes(object, placed.lone_block_byte, byte);
    };
    flip(placed.lone_block_share);
    if (c.store_copy_bad) flip(placed.lone_block_store);
    const std::string plan_text = sign_in(placed.plan);
    const std::string around = outside(offset_, offset_ + size);

    const ActionResult result = restore(plan_text, placed, true, c.validate);
    EXPECT_EQ(outside(offset_, offset_ + size), around);
    const std::string log = log_.text().substr(log_from);
    EXPECT_EQ(result.code, c.code) << result.message;
    EXPECT_GT(signed_reads(), 0u) << "the store's copy was asked";
    if (!c.store_copy_bad) {
      EXPECT_TRUE(result.succeeded);
      expect_restored(placed);
    } else {
      // Written as stored, since nothing better exists, and said so: the
      // check after the copy fails, or the copy ends with its errors.
      EXPECT_EQ(result.succeeded, c.code == 1003);
      if (c.code == 1003) {
        EXPECT_NE(result.message.find("1 blocks"), std::string::npos) << result.message;
        EXPECT_NE(result.message.find("offset " + std::to_string(placed.lone_block_offset)), std::string::npos)
            << result.message;
      }
      EXPECT_NE(log.find("offset " + std::to_string(placed.lone_block_offset)), std::string::npos);
      EXPECT_NE(log.find("restored as stored"), std::string::npos);
      EXPECT_NE(log.find("volume " + placed.file_name), std::string::npos);
    }
    stop_servers();
  }
}

TEST_F(ObjectStoreRestoreTest, ABlockLevelImageWhoseShareHeaderObjectIsBrokenComesFromTheObjectStore) {
  // The share's object of the VHDX's own structures is what the restore
  // reads first, to size the image and to open every task's stream.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> cut;
  };
  const Case cases[] = {
      {"missing", [](const fs::path& object) { fs::remove(object); }},
      {"of the wrong size", [](const fs::path& object) { fs::resize_file(object, fs::file_size(object) / 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::remove_all(share_);
    fs::create_directories(data_);
    const uint64_t size = 6 * kMiB;
    const Placed placed = block_level_backup(size, true);
    ASSERT_TRUE(fs::exists(placed.header_object));
    c.cut(placed.header_object);
    const std::string plan_text = sign_in(placed.plan);
    const std::string around = outside(offset_, offset_ + size);

    const ActionResult result = restore(plan_text, placed, true);
    ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
    EXPECT_EQ(result.code, 0);
    expect_restored(placed);
    EXPECT_EQ(outside(offset_, offset_ + size), around);
    EXPECT_GT(signed_reads(), 0u);
    EXPECT_NE(log_.text().find("sizing it from S3"), std::string::npos);
    EXPECT_NE(log_.text().find("attempting failover to S3"), std::string::npos);
    stop_servers();
  }
}

} // namespace
} // namespace ImageRestoreLib
