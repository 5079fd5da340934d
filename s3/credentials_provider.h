#pragma once
// Where the credentials of an object-storage request come from.
//
// AwsCredentialsCache is the process-wide cache of temporary credentials that
// the backup service clients own and register as a service; this library
// uses only its interface. The providers here hold no state of their own:
// concurrent calls are serialised by the cache's lock, so any thread may call
// them. Whatever the cache throws passes through unchanged.

#include <string>

#include "s3/aws_credentials.h"

namespace virel {

class AwsCredentialsCache {
public:
  virtual ~AwsCredentialsCache() = default;
  // The held credentials while they are valid, else fresh ones.
  virtual AwsCredentials get_credentials() = 0;
  // Drops the held credentials only when their access_key_id equals the
  // argument (a key that was already replaced leaves the new one alone).
  virtual void invalidate(const std::string& access_key_id) = 0;
};

class CredentialsProvider {
public:
  virtual ~CredentialsProvider() = default;
  virtual AwsCredentials get_credentials(const std::string& bucket) = 0;
  // Drops the held credentials if, and only if, their access_key_id equals
  // the argument, so that the next get_credentials obtains fresh ones.
  virtual void invalidate(const std::string& access_key_id) = 0;
};

// Adapter over a cache that the caller owns and that outlives the adapter.
// The bucket is not passed on.
class CredentialsCacheToCredentialsProvider final : public CredentialsProvider {
public:
  explicit CredentialsCacheToCredentialsProvider(AwsCredentialsCache* cache) : cache_(cache) {}
  AwsCredentials get_credentials(const std::string& bucket) override;
  void invalidate(const std::string& access_key_id) override;

private:
  AwsCredentialsCache* cache_;
};

// Forwards to the registered AwsCredentialsCache service, looked up at each
// call: a service never registered ends the process as get_service does, one
// already released (at exit) throws zuz_error. The bucket is not passed on.
class CachedCredentialsProvider final : public CredentialsProvider {
public:
  AwsCredentials get_credentials(const std::string& bucket) override;
  void invalidate(const std::string& access_key_id) override;
};

} // namespace virel
