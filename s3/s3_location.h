#pragma once
// S3Location: the bucket that holds a backup. Fixed once built; every holder
// keeps its own copy.

#include <string>

#include "s3/provider_kind.h"

namespace virel {

struct S3Location {
  // Chooses the S3StorageAccess variant (Amazon S3 or Wasabi).
  ProviderKind provider = ProviderKind::amazon;
  // Part of the endpoint host and of the signature scope.
  std::string region;
  // First label of the endpoint host; the argument of get_credentials.
  std::string bucket;
};

} // namespace virel
