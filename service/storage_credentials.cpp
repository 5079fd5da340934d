#include "service/storage_credentials.h"

#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/logging.h"
#include "common/service_registry.h"
#include "protocol/image_restore_plan_codec.h"
#include "s3/request_signing.h"

namespace virel {
namespace {

int64_t wall_seconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

// a - b, held at the 64-bit limits: the expiry comes from the service.
int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t result = 0;
  if (!__builtin_sub_overflow(a, b, &result)) return result;
  return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

bool accepted(int32_t code) { return code == 200 || code == 201 || code == 202; }

// The reason goes into the error and the log; it never quotes the plan.
[[noreturn]] void throw_unreadable(const std::string& reason, const std::string& plan_id, const std::string& job_id) {
  const std::string message = "restore plan unreadable: " + reason;
  log_error("{} (plan {} job {})", message, plan_id, job_id);
  throw zuz_error(message);
}

} // namespace

ProviderKind provider_kind(vrk::Provider provider) {
  switch (static_cast<int>(provider)) {
    case vrk::AMAZON: return ProviderKind::amazon;
    case vrk::WASABI: return ProviderKind::wasabi;
    case vrk::LOCAL_S3: return ProviderKind::local_s3;
    default: return static_cast<ProviderKind>(static_cast<int32_t>(provider));
  }
}

std::string provider_name(ProviderKind provider) {
  switch (provider) {
    case ProviderKind::amazon: return "AmazonCloud";
    case ProviderKind::wasabi: return "WasabiCloud";
    case ProviderKind::local_s3: return "Local";
  }
  return "<UNKNOWN>";
}

ImageRestoreAwsCredentialsCache::ImageRestoreAwsCredentialsCache(std::shared_ptr<IBackupRepository> repository,
                                                                 Clock* clock)
    : repository_(std::move(repository)), clock_(clock) {
  if (!repository_) throw std::logic_error("A backup repository is required.");
}

AwsCredentials ImageRestoreAwsCredentialsCache::get_credentials() {
  std::lock_guard<std::mutex> lock(mutex_);
  return refresh().credentials;
}

S3Location ImageRestoreAwsCredentialsCache::get_bucket() {
  std::lock_guard<std::mutex> lock(mutex_);
  return refresh().location;
}

void ImageRestoreAwsCredentialsCache::invalidate(const std::string& access_key_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (access_key_id == credentials_.access_key_id) credentials_ = AwsCredentials{};
}

void ImageRestoreAwsCredentialsCache::set_job(const std::string& token, const std::string& plan_id,
                                              const std::string& job_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  token_ = token;
  plan_id_ = plan_id;
  job_id_ = job_id;
  credentials_ = AwsCredentials{};
  location_ = S3Location{};
}

int64_t ImageRestoreAwsCredentialsCache::remaining_seconds(int64_t expires) const {
  // The signer's clock is looked up at each use: tests replace it.
  const int64_t now = wall_seconds(clock_ != nullptr ? *clock_ : signing_clock());
  return saturating_sub(saturating_sub(expires, adjusted_time(now)), kRenewalMargin);
}

ImageRestoreAwsCredentialsCache::Held ImageRestoreAwsCredentialsCache::refresh() {
  int64_t remaining = std::numeric_limits<int64_t>::max();
  if (credentials_.expires != 0) {
    remaining = remaining_seconds(credentials_.expires);
    log_trace("get credentials remaining seconds: {}", remaining);
  }

  bool fetch = false;
  if (credentials_.access_key_id.empty()) {
    log_info("getting initial aws credentials");
    fetch = true;
  } else if (remaining <= 0) {
    log_info("credentials expired -- getting new temp credentials");
    fetch = true;
  }

  if (fetch) {
    Held fetched = fetch_plan();
    credentials_ = std::move(fetched.credentials);
    location_ = std::move(fetched.location);
    if (credentials_.expires != 0)
      log_info("aws credentials will expire in {}", remaining_seconds(credentials_.expires));
  }
  return Held{credentials_, location_};
}

ImageRestoreAwsCredentialsCache::Held ImageRestoreAwsCredentialsCache::fetch_plan() {
  BackupFilesReply reply = repository_->get_plan_files(token_, plan_id_, job_id_);
  if (!accepted(reply.status.code)) {
    log_error("unable to get protobuf data for plan {} job {}", plan_id_, job_id_);
    throw zuz_error("failed to get data");
  }

  // An empty text would decode as a plan with every field empty.
  if (reply.files.protobuf.empty()) throw_unreadable("the reply holds no plan", plan_id_, job_id_);
  auto plan = decode_image_restore_plan(reply.files.protobuf);
  if (!plan.has_value()) {
    throw_unreadable(fmt::format("cannot decode it ({})", plan.error().message()), plan_id_, job_id_);
  }
  if (plan.value().aws_access_key_id().empty()) throw_unreadable("it holds no access key id", plan_id_, job_id_);

  Held held;
  held.credentials.access_key_id = plan.value().aws_access_key_id();
  held.credentials.secret_access_key = plan.value().aws_secret_access_key();
  held.credentials.session_token = plan.value().session_token();
  held.credentials.expires = plan.value().expires();
  held.location.provider = provider_kind(plan.value().provider());
  held.location.region = plan.value().region();
  held.location.bucket = plan.value().bucket();
  return held;
}

std::string ImageRestoreBucketCache::get_bucket_region(const std::string&) { return cache_->get_bucket().region; }

S3Location ImageRestoreBucketCache::get_bucket() { return cache_->get_bucket(); }

S3Location ImageRestoreS3StorageProvider::get_bucket() { return cache_->get_bucket(); }

std::shared_ptr<S3StorageAccess> ImageRestoreS3StorageProvider::create_storage_access(
    std::unique_ptr<CredentialsProvider>) {
  auto credentials = std::make_unique<CredentialsCacheToCredentialsProvider>(cache_);
  const ProviderKind provider = get_bucket().provider;
  switch (provider) {
    case ProviderKind::amazon: return std::make_shared<AwsS3StorageAccess>(std::move(credentials));
    case ProviderKind::wasabi: return std::make_shared<WasabiS3StorageAccess>(std::move(credentials));
    case ProviderKind::local_s3: break;
  }
  throw zuz_error(fmt::format("Invalid S3 storage provider: {}", provider_name(provider)));
}

ImageRestoreAwsCredentialsCache& register_storage_credentials(std::shared_ptr<IBackupRepository> repository) {
  auto cache = std::make_unique<ImageRestoreAwsCredentialsCache>(std::move(repository));
  ImageRestoreAwsCredentialsCache& held = *cache;
  push_service(
      std::make_unique<Initializer<AwsCredentialsCache>>(std::unique_ptr<AwsCredentialsCache>(std::move(cache))));
  push_service(
      std::make_unique<Initializer<S3StorageProvider>>(std::make_unique<ImageRestoreS3StorageProvider>(&held)));
  push_service(std::make_unique<Initializer<BucketCache>>(std::make_unique<ImageRestoreBucketCache>(&held)));
  return held;
}

} // namespace virel
