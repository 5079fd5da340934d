#include "s3/credentials_provider.h"

#include "common/errors.h"
#include "common/service_registry.h"

namespace virel {

AwsCredentials CredentialsCacheToCredentialsProvider::get_credentials(const std::string&) {
  return cache_->get_credentials();
}

void CredentialsCacheToCredentialsProvider::invalidate(const std::string& access_key_id) {
  cache_->invalidate(access_key_id);
}

namespace {

// The registry hands out null once the holder released the instance (at exit).
AwsCredentialsCache& credentials_cache() {
  AwsCredentialsCache* cache = get_service<AwsCredentialsCache>();
  if (cache == nullptr) throw zuz_error("the credentials cache is no longer available");
  return *cache;
}

} // namespace

AwsCredentials CachedCredentialsProvider::get_credentials(const std::string&) {
  return credentials_cache().get_credentials();
}

void CachedCredentialsProvider::invalidate(const std::string& access_key_id) {
  credentials_cache().invalidate(access_key_id);
}

} // namespace virel
