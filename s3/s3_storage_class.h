#pragma once
// The storage classes an upload can ask for, indexing the texts sent in the
// "x-amz-storage-class" header. There is no "not set" value.

#include <cstdint>

namespace virel {

enum S3StorageClass : int32_t {
  kStandard = 0,
  kReducedRedundancy = 1,
  kStandardIA = 2,
  kOneZoneIA = 3,
  kIntelligentTiering = 4,
  kGlacier = 5,
  kDeepArchive = 6,
  kOutposts = 7,
  kGlacierIR = 8,
};

// The header text of a value, a static NUL-terminated string. A value outside
// 0..8 logs an error naming it and gives "GLACIER_IR". Never fails.
const char* storage_class_name(int32_t value) noexcept;

} // namespace virel
