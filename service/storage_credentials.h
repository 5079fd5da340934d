#pragma once
// What the object-storage client needs to reach the backup of a restore job,
// all taken from the job's restore plan: temporary credentials
// (ImageRestoreAwsCredentialsCache), the bucket and its region
// (ImageRestoreBucketCache) and an access object with the endpoint rules of
// the bucket's service (ImageRestoreS3StorageProvider).
//
// The credentials cache fetches the plan through the backup repository's
// job-files request when it holds no credentials, or when they come within
// 120 seconds of their expiry on the object-storage servers' clock (the
// signer's clock plus the server time offset of request_signing.h); credentials
// without an expiry are kept until invalidated. The page names the job with
// set_job before the restore or download reads from the cloud; that drops
// whatever was held for a former job.
//
// Threads: every operation may be called from any thread. One mutex guards
// the cache, and the fetch, a blocking request, runs under it: concurrent
// callers wait for one fetch and share its result.
//
// Failures are thrown as zuz_error and leave the held values as they were:
// a job-files reply other than 200, 201 or 202 ("failed to get data"), a plan
// that is missing, cannot be decoded or holds no access key id ("restore
// plan unreadable: <reason>"). Exceptions of the repository pass through.
//
// Secrets: the restore token, the secret key, the session token and the plan
// text are never logged.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "s3/aws_credentials.h"
#include "s3/credentials_provider.h"
#include "s3/s3_location.h"
#include "s3/storage_services.h"
#include "service/backup_repository.h"

namespace virel {

// The plan's provider as the object-storage client names it; a number
// outside the protocol's enumeration is kept as it came.
ProviderKind provider_kind(vrk::Provider provider);
// "AmazonCloud", "WasabiCloud", "Local"; "<UNKNOWN>" for any other value.
std::string provider_name(ProviderKind provider);

class ImageRestoreAwsCredentialsCache final : public AwsCredentialsCache {
public:
  // Credentials are renewed this many seconds before they expire.
  static constexpr int64_t kRenewalMargin = 120;

  // Expiry is judged on the object store's clock: the wall time of `clock`
  // plus the server-time correction. A null clock is the signer's
  // (s3/request_signing.h), the one that correction was measured against;
  // a given one outlives the cache. A null repository throws
  // std::logic_error.
  explicit ImageRestoreAwsCredentialsCache(std::shared_ptr<IBackupRepository> repository, Clock* clock = nullptr);

  // The held credentials, fetching the plan first when none are held or
  // they are due for renewal.
  AwsCredentials get_credentials() override;
  // Forgets the held credentials when their access key id is this one; the
  // bucket stays.
  void invalidate(const std::string& access_key_id) override;

  // The job whose plan later fetches read. Drops the credentials and bucket
  // held so far, so that the next request fetches for this job.
  void set_job(const std::string& token, const std::string& plan_id, const std::string& job_id);
  // The held bucket, fetching as get_credentials does.
  S3Location get_bucket();

private:
  struct Held {
    AwsCredentials credentials;
    S3Location location;
  };

  // Both run with mutex_ held.
  Held refresh();
  Held fetch_plan();
  // Seconds left before renewal is due: expires - (now + offset) - margin.
  int64_t remaining_seconds(int64_t expires) const;

  std::string token_;
  std::string plan_id_;
  std::string job_id_;
  AwsCredentials credentials_;
  S3Location location_;
  std::mutex mutex_;
  const std::shared_ptr<IBackupRepository> repository_;
  Clock* const clock_;
};

// Serves the credentials cache's bucket; the cache must outlive it.
class ImageRestoreBucketCache final : public BucketCache {
public:
  explicit ImageRestoreBucketCache(ImageRestoreAwsCredentialsCache* cache) : cache_(cache) {}
  // The region of the job's bucket; the name asked for is not looked at.
  std::string get_bucket_region(const std::string& bucket) override;
  S3Location get_bucket() override;

private:
  ImageRestoreAwsCredentialsCache* cache_;
};

// Makes access objects for the bucket's service that sign with the
// credentials cache's credentials; the cache must outlive it and the access
// objects.
class ImageRestoreS3StorageProvider final : public S3StorageProvider {
public:
  explicit ImageRestoreS3StorageProvider(ImageRestoreAwsCredentialsCache* cache) : cache_(cache) {}
  S3Location get_bucket() override;
  // AwsS3StorageAccess for AMAZON, WasabiS3StorageAccess for WASABI; any
  // other provider throws zuz_error "Invalid S3 storage provider: <name>".
  // The provider passed in is released unused.
  std::shared_ptr<S3StorageAccess> create_storage_access(std::unique_ptr<CredentialsProvider> provider) override;

private:
  ImageRestoreAwsCredentialsCache* cache_;
};

// Registers a credentials cache over `repository`, then the storage provider
// and the bucket cache that read it, in the top registration level. The
// registry owns the cache; the reference is for set_job and lasts as long as
// that level.
ImageRestoreAwsCredentialsCache& register_storage_credentials(std::shared_ptr<IBackupRepository> repository);

} // namespace virel
