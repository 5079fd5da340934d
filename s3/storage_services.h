#pragma once
// The registered services through which object-storage readers find the
// bucket of the backup being restored and an access object for its service.
// The backup service clients implement them (from the job's restore plan) and
// register them at start-up; this library uses only the interfaces.
//
// Implementations are called from the I/O threads and the restore workers at
// the same time and guard their own state. A failure to learn the bucket (the
// backup service unreachable, a plan that cannot be read) is thrown as
// zuz_error; nothing is returned half filled.

#include <memory>
#include <string>

#include "s3/credentials_provider.h"
#include "s3/s3_location.h"
#include "s3/s3_storage_access.h"

namespace virel {

class BucketCache {
public:
  virtual ~BucketCache() = default;
  // The region of the backup's bucket, asked by readers whose own location
  // has none. Implementations may serve one bucket only and ignore the name.
  virtual std::string get_bucket_region(const std::string& bucket) = 0;
  // Provider, region and bucket of the backup being restored.
  virtual S3Location get_bucket() = 0;
};

class S3StorageProvider {
public:
  virtual ~S3StorageProvider() = default;
  // Provider, region and bucket of the backup being restored.
  virtual S3Location get_bucket() = 0;
  // An access object with the endpoint rules of the bucket's service. The
  // provider passed in (normally empty) is the caller's offer; an
  // implementation may sign with credentials of its own and release it.
  virtual std::shared_ptr<S3StorageAccess> create_storage_access(std::unique_ptr<CredentialsProvider> provider) = 0;
};

} // namespace virel
