// The road of a streaming restore through the backup service clients, run
// against the testbed's whole backup service and its object store: the
// restore key is checked over REST, the plan's jobs come over gRPC, the job
// is registered, the credentials cache fetches the job's restore plan once
// and its credentials read the backup from the object store, the storage
// lock is created, prolonged and released at the service, the job's state is
// reported until COMPLETED. The service's record must show that sequence.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "s3/aws_connection_pool.h"
#include "s3/request_signing.h"
#include "s3/virel_s3_storage_provider.h"
#include "service/image_restore_node_storage_lock.h"
#include "service/replicator_calls.h"
#include "service/storage_credentials.h"
#include "storage/node_storage_read_lock_guard.h"
#include "testbed/backup_service/backup_service.h"
#include "testbed/backup_service/tests/tool_client.h"
#include "testbed/s3_server/s3_server_process.h"

namespace virel {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "restore-path-key-1";
constexpr int64_t kPlan = 4294967301;
constexpr int64_t kJob = 88;
constexpr int64_t kLocalJob = 89;
const std::string kBucket = "restore-path-bucket";
const std::string kRegion = "us-east-1";
const std::string kPrefix = "node-7f3a";
const std::string kSecret = "wJalrXUtnFEMI-restore-path-secret";

int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

testbed::StorageCredentials store_credentials(int generation, int64_t expires) {
  const std::string n = std::to_string(generation);
  return {"AKIDRESTOREPATH0000" + n, kSecret + n, "RestorePathSessionToken" + n + "IQoJb3JpZ2lu", expires};
}

// The object store of these tests, knowing generations 1 to 4.
testbed::S3ServerProcess& object_store() {
  static testbed::S3ServerProcess store = [] {
    testbed::S3ServerOptions options;
    options.buckets = {kBucket};
    for (int n = 1; n <= 4; ++n) {
      const testbed::StorageCredentials c = store_credentials(n, 0);
      options.credentials.emplace_back(c.access_key_id, c.secret_access_key, c.session_token);
    }
    return testbed::S3ServerProcess(std::move(options));
  }();
  return store;
}

vrk::Job plan_job(int64_t job_id) {
  vrk::Job job;
  job.set_id(job_id);
  job.set_plan_id(kPlan);
  return job;
}

class RestorePathTest : public ::testing::Test {
protected:
  RestorePathTest()
      : client_(service_.pki().ca(), service_.grpc_port(), service_.connect_to()), repository_(client_.repository()) {
    reset_server_time_offset();
    object_store().set_clock_offset(0ms);
    service_.add_token(kToken);
    service_.add_plan(kToken, testbed::ServicePlan{kPlan, "plan-uid", "Image plan"});
    for (const int64_t id : {kJob, kLocalJob}) {
      testbed::ServiceJob job;
      job.job = plan_job(id);
      job.files.push_back(testbed::ServiceFile{1, 2, "disk0", 3, 4});
      job.restore_plan.set_provider(id == kLocalJob ? vrk::LOCAL_S3 : vrk::AMAZON);
      job.restore_plan.set_region(kRegion);
      job.restore_plan.set_bucket(kBucket);
      service_.add_job(job);
    }
    service_.set_credentials(store_credentials(1, wall_now() + 3600));

    AwsConnectionPoolOptions pool_options;
    pool_options.connect_overrides =
        S3ConnectOverrides::parse("*:443=127.0.0.1:" + std::to_string(object_store().port()));
    pool_ = std::make_unique<AwsConnectionPool>(get_service<IoService>()->get_executor(),
                                                testbed::shared_test_pki().ca(), std::move(pool_options));
  }
  ~RestorePathTest() override { reset_server_time_offset(); }

  size_t files_requests() const {
    const testbed::ServiceRecord record = service_.record();
    return static_cast<size_t>(std::count_if(record.begin(), record.end(),
                                             [](const testbed::ServiceEvent& e) { return e.endpoint == "files"; }));
  }

  // The object's bytes, read through a storage provider over the access
  // object the adapters make.
  std::string read_backup_object(ImageRestoreS3StorageProvider& storage, const std::string& name) {
    VirelS3StorageProvider provider(storage.create_storage_access(nullptr), storage.get_bucket(), kPrefix, *pool_,
                                    1000);
    auto reader = provider.create_storage_reader({}, name, ObjectKind::file_meta);
    if (!reader.has_value()) return "<" + reader.error().message() + ">";
    std::string bytes;
    uint8_t buffer[4096];
    for (;;) {
      const ErrorOr<size_t> got = (*reader)->read(buffer, sizeof buffer);
      if (!got.has_value()) return "<" + got.error().message() + ">";
      if (*got == 0) return bytes;
      bytes.append(reinterpret_cast<const char*>(buffer), *got);
    }
  }

  void put_backup_object(const std::string& name, const std::string& content) {
    object_store().put_object(kBucket, kPrefix + "/files/" + name + ".meta", content);
  }

  testing::LogCapture log_;
  testbed::BackupService service_;
  testbed::testing::ToolClient client_;
  std::unique_ptr<BackupRepository> repository_;
  std::unique_ptr<AwsConnectionPool> pool_;
};

TEST_F(RestorePathTest, AStreamingRestoreRunsItsWholeRoadThroughTheService) {
  const std::string content = "the backed-up file's metadata, stored in the cloud";
  put_backup_object("disk0", content);

  // The restore key is checked and the plan's jobs are listed.
  const DeviceFetchResult device = repository_->get_device_plans(kToken);
  ASSERT_EQ(device.status.code, 200);
  const std::vector<ImageJobRecord> jobs = get_image_jobs_with_data(kPlan, client_.machine(), kToken);
  ASSERT_EQ(jobs.size(), 2u);

  // The job is registered and named to the credentials cache.
  const StartedImageRestoreJob started =
      start_image_restore_job(kToken, kPlan, kJob, client_.machine(), "Starting", vrk::STREAMING, "10.0.0.7");
  ASSERT_TRUE(started.status);
  auto shared_repository = std::shared_ptr<IBackupRepository>(std::move(repository_));
  ImageRestoreAwsCredentialsCache credentials(shared_repository);
  ImageRestoreS3StorageProvider storage(&credentials);
  ImageRestoreBucketCache buckets(&credentials);
  credentials.set_job(kToken, std::to_string(kPlan), std::to_string(kJob));

  // The storage lock is held while the backup is read, with the program's
  // lock settings on a fake clock: the refresh comes when the test moves
  // the clock, not after a wait that a loaded machine may stretch past the
  // lock's life. The calls' deadlines are read from that clock as well, so
  // it starts at this machine's time.
  FakeClock lock_time(std::chrono::time_point_cast<Clock::WallTime::duration>(std::chrono::system_clock::now()));
  ImageRestoreNodeStorageLock lock([] { return kToken; }, kImageRestoreLockSettings, lock_time);
  {
    auto guard = NodeStorageReadLockGuard::create(lock, NodeStorageLockRequest{1, kPrefix});
    ASSERT_TRUE(guard.has_value()) << guard.error().message();
    EXPECT_EQ(read_backup_object(storage, "disk0"), content);
    EXPECT_EQ(buckets.get_bucket_region("any-bucket"), kRegion);
    const std::optional<Clock::Duration> refreshed = lock_time.advance_to_next_wait(20s);
    ASSERT_TRUE(refreshed.has_value()) << "the refresher never waited";
    EXPECT_EQ(*refreshed, std::chrono::seconds(180)) << "the refresh interval";
    ASSERT_TRUE(service_.wait_for_record(
        [](const testbed::ServiceRecord& record) {
          return std::any_of(record.begin(), record.end(),
                             [](const testbed::ServiceEvent& e) { return e.method == "ExtendNodeStorageLock"; });
        },
        20s));
  }

  ImageRestoreJobRecord job;
  job.token = kToken;
  job.guid = started.job_guid;
  job.plan_id = kPlan;
  job.job_id = kJob;
  job.machine_uuid = client_.machine();
  job.restore_type = vrk::STREAMING;
  job.state = "Restoring disk 0";
  EXPECT_TRUE(update_image_restore_state(job));
  job.status = vrk::ImageRestoreJob::COMPLETED;
  job.state = "Done";
  EXPECT_TRUE(update_image_restore_job_state(job));

  // The service saw the road in this order (the keep-alive runs beside it,
  // and the lock may be prolonged more than once).
  std::vector<std::string> names = testbed::event_names(service_.record());
  names.erase(std::remove(names.begin(), names.end(), "PATCH keep-alive"), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"GET plans", "AuthenticateImageRestoreTool", "GetImageJobsWithData",
                                             "StartImageRestoreJob", "CreateNodeStorageLock", "GET files",
                                             "ExtendNodeStorageLock", "ReleaseNodeStorageLock",
                                             "UpdateImageRestoreState", "UpdateImageRestoreJob"}))
      << ::testing::PrintToString(names);
  EXPECT_EQ(files_requests(), 1u) << "one fetch of the restore plan serves the whole restore";
  EXPECT_EQ(service_.replicator().image_restore_jobs().at(started.job_guid).status(), vrk::ImageRestoreJob::COMPLETED);
  EXPECT_TRUE(service_.replicator().held_locks().empty());
  EXPECT_TRUE(service_.replicator().violations().empty())
      << ::testing::PrintToString(service_.replicator().violations());

  const std::string log = log_.text();
  for (const std::string& secret : {kToken, kSecret, store_credentials(1, 0).session_token})
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log shows " << secret;
}

TEST_F(RestorePathTest, ShortLivedCredentialsAreRenewedByTheObjectStoresClock) {
  put_backup_object("disk0", "bytes");
  auto shared_repository = std::shared_ptr<IBackupRepository>(std::move(repository_));
  ImageRestoreAwsCredentialsCache credentials(shared_repository);
  ImageRestoreS3StorageProvider storage(&credentials);
  credentials.set_job(kToken, std::to_string(kPlan), std::to_string(kJob));

  // The store's clock runs 20 minutes ahead; the plan's credentials expire
  // 100 s after the store's now: by this machine's clock they look good for
  // long, by the store's they are due for renewal.
  object_store().set_clock_offset(20min);
  service_.set_credentials(store_credentials(1, wall_now() + 1200 + 100));
  EXPECT_EQ(credentials.get_credentials().access_key_id, store_credentials(1, 0).access_key_id);
  EXPECT_EQ(credentials.get_credentials().access_key_id, store_credentials(1, 0).access_key_id);
  EXPECT_EQ(files_requests(), 1u);

  // The first request learns the store's clock (RequestTimeTooSkewed), and
  // the credentials are renewed from then on.
  service_.set_credentials(store_credentials(2, wall_now() + 1200 + 3600));
  EXPECT_EQ(read_backup_object(storage, "disk0"), "bytes");
  EXPECT_NEAR(static_cast<double>(server_time_offset()), 1200.0, 5.0);
  EXPECT_EQ(credentials.get_credentials().access_key_id, store_credentials(2, 0).access_key_id);
  EXPECT_EQ(files_requests(), 2u);
  EXPECT_NE(log_.text().find("credentials expired -- getting new temp credentials"), std::string::npos);

  // A server that refuses the key makes the cache fetch again.
  service_.set_credentials(store_credentials(3, wall_now() + 1200 + 3600));
  credentials.invalidate(store_credentials(2, 0).access_key_id);
  EXPECT_EQ(credentials.get_credentials().access_key_id, store_credentials(3, 0).access_key_id);
  EXPECT_EQ(files_requests(), 3u);
}

TEST_F(RestorePathTest, LocalStorageIsRefusedAndNetworkShareStorageTakesNoLock) {
  auto shared_repository = std::shared_ptr<IBackupRepository>(std::move(repository_));
  ImageRestoreAwsCredentialsCache credentials(shared_repository);
  ImageRestoreS3StorageProvider storage(&credentials);
  credentials.set_job(kToken, std::to_string(kPlan), std::to_string(kLocalJob));
  EXPECT_EQ(credentials.get_bucket().provider, ProviderKind::local_s3);
  try {
    storage.create_storage_access(nullptr);
    ADD_FAILURE() << "a LOCAL_S3 plan made an access object";
  } catch (const zuz_error& error) {
    EXPECT_STREQ(error.what(), "Invalid S3 storage provider: Local");
  }

  ImageRestoreNodeStorageLock lock([] { return kToken; });
  const NodeStorageLockRequest share{0, kPrefix};
  const ErrorOr<int64_t> id = lock.create_lock(share, LockType::read_lock, 3'000'000'000);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, 0);
  EXPECT_FALSE(lock.extend_lock(share, 0, 3'000'000'000));
  EXPECT_FALSE(lock.release_lock(share, 0));
  EXPECT_TRUE(service_.replicator().lock_calls().empty());
  for (const std::string& name : testbed::event_names(service_.record()))
    EXPECT_EQ(name.find("NodeStorageLock"), std::string::npos) << name;
}

} // namespace
} // namespace virel
