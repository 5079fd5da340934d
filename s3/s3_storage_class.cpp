/*
 * Maps a storage class number to its header text by indexing a table, with a logged fallback for
 * numbers outside it.
 */
#include "s3/s3_storage_class.h"

#include "common/logging.h"

namespace virel {

namespace {

// Indexed by the enum value, so the order must follow S3StorageClass.
constexpr const char* kStorageClassNames[] = {
    "STANDARD", "REDUCED_REDUNDANCY", "STANDARD_IA", "ONEZONE_IA", "INTELLIGENT_TIERING",
    "GLACIER",  "DEEP_ARCHIVE",       "OUTPOSTS",    "GLACIER_IR",
};

} // namespace

const char* storage_class_name(int32_t value) noexcept {
  if (value >= 0 && value < static_cast<int32_t>(std::size(kStorageClassNames))) return kStorageClassNames[value];
  log_error("Invalid value given: {}. Returning default value kGlacierIR.", value);
  return kStorageClassNames[kGlacierIR];
}

} // namespace virel
