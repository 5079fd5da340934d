/*
 * Builds the host names under which the two storage services are reached and picks the access
 * class for a location. The subclasses differ in the host pattern and in how they treat a missing
 * credentials provider; both hand the provider to the S3StorageAccess base, which owns it.
 */
#include "s3/s3_storage_access.h"

#include "common/errors.h"

namespace virel {

std::string S3StorageAccess::request_target(const S3Location&, const std::string& path) const { return path; }

AwsS3StorageAccess::AwsS3StorageAccess(std::unique_ptr<CredentialsProvider> provider, std::string domain)
    : S3StorageAccess(provider ? std::move(provider) : std::make_unique<CachedCredentialsProvider>()),
      domain_(std::move(domain)) {}

// The FIPS switch is read at every call, while domain_ is fixed at construction: bucket "logs" in
// "eu-west-1" gives "logs.s3-fips.eu-west-1." plus the domain while it is on.
std::string AwsS3StorageAccess::endpoint_host(const S3Location& location) const {
  return location.bucket + "." + (s3_fips_endpoints() ? "s3-fips" : "s3") + "." + location.region + "." + domain_;
}

namespace {

// Runs inside the initializer list, so an empty provider throws before the base is built.
std::unique_ptr<CredentialsProvider> require_provider(std::unique_ptr<CredentialsProvider> provider) {
  if (!provider) throw zuz_error("WasabiS3StorageAccess needs a credentials provider");
  return provider;
}

} // namespace

WasabiS3StorageAccess::WasabiS3StorageAccess(std::unique_ptr<CredentialsProvider> provider, std::string domain)
    : S3StorageAccess(require_provider(std::move(provider))), domain_(std::move(domain)) {}

std::string WasabiS3StorageAccess::endpoint_host(const S3Location& location) const {
  return location.bucket + ".s3." + location.region + "." + domain_;
}

std::shared_ptr<S3StorageAccess> create_s3_storage_access(const S3Location& location,
                                                          std::unique_ptr<CredentialsProvider> provider) {
  switch (location.provider) {
    case ProviderKind::amazon: return std::make_shared<AwsS3StorageAccess>(std::move(provider));
    case ProviderKind::wasabi: return std::make_shared<WasabiS3StorageAccess>(std::move(provider));
    default:
      throw zuz_error("unsupported object storage provider " + std::to_string(static_cast<int>(location.provider)));
  }
}

} // namespace virel
