#pragma once
// The addressing rules of the two object-storage services. Both are
// addressed in virtual-hosted style: the bucket is the first label of the
// host name and never part of the request target.
//
// An access object owns exactly one CredentialsProvider, is fixed once built
// (the service domain is taken at construction) and is shared by every
// storage provider, reader, writer and block source that uses it; it is read
// from many threads at once without locks.

#include <memory>
#include <string>

#include "s3/credentials_provider.h"
#include "s3/s3_endpoint_settings.h"
#include "s3/s3_location.h"
#include "s3/s3_storage_class.h"

namespace virel {

class S3StorageAccess {
public:
  explicit S3StorageAccess(std::unique_ptr<CredentialsProvider> provider) : provider_(std::move(provider)) {}
  virtual ~S3StorageAccess() = default;
  S3StorageAccess(const S3StorageAccess&) = delete;
  S3StorageAccess& operator=(const S3StorageAccess&) = delete;

  // The host to connect to and to send in "Host". Joined verbatim from the
  // location: no validation, escaping or change of case.
  virtual std::string endpoint_host(const S3Location& location) const = 0;
  // The request target for "/" + key (query included): the path unchanged.
  virtual std::string request_target(const S3Location& location, const std::string& path) const;
  // Valid while the access object lives.
  virtual CredentialsProvider* credentials_provider() const { return provider_.get(); }
  // For block objects and multipart uploads.
  virtual S3StorageClass block_storage_class() const = 0;
  // For every other object kind.
  virtual S3StorageClass other_storage_class() const = 0;

private:
  std::unique_ptr<CredentialsProvider> provider_;
};

// Amazon S3: "<bucket>.s3.<region>.<domain>" ("s3-fips" while the process
// switch of s3_endpoint_settings.h is on). The domain defaults to the
// configured one. Without a provider it answers
// through the process-wide credentials cache (CachedCredentialsProvider).
class AwsS3StorageAccess final : public S3StorageAccess {
public:
  explicit AwsS3StorageAccess(std::unique_ptr<CredentialsProvider> provider, std::string domain = amazon_s3_domain());
  std::string endpoint_host(const S3Location& location) const override;
  S3StorageClass block_storage_class() const override { return kGlacierIR; }
  S3StorageClass other_storage_class() const override { return kStandard; }

private:
  const std::string domain_;
};

// Wasabi: "<bucket>.s3.<region>.<domain>". The provider must not be empty:
// an empty one throws zuz_error.
class WasabiS3StorageAccess final : public S3StorageAccess {
public:
  explicit WasabiS3StorageAccess(std::unique_ptr<CredentialsProvider> provider,
                                 std::string domain = wasabi_s3_domain());
  std::string endpoint_host(const S3Location& location) const override;
  S3StorageClass block_storage_class() const override { return kStandard; }
  S3StorageClass other_storage_class() const override { return kStandard; }

private:
  const std::string domain_;
};

// The access object for the location's provider: amazon or wasabi. Any other
// value (local_s3 included) throws zuz_error "unsupported object storage
// provider <n>".
std::shared_ptr<S3StorageAccess> create_s3_storage_access(const S3Location& location,
                                                          std::unique_ptr<CredentialsProvider> provider);

} // namespace virel
