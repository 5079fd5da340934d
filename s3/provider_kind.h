#pragma once
// Which object-storage service holds a bucket. The numbers are the backup
// service's (its protocol's Provider: AMAZON 0, WASABI 1, LOCAL_S3 -1); the
// service client maps the protocol's value onto this one, so that the
// object-storage client does not depend on the protocol. Any other number
// is kept as it came: it has no endpoint rules and is refused where an
// access object is made.

#include <cstdint>

namespace virel {

enum class ProviderKind : int32_t { amazon = 0, wasabi = 1, local_s3 = -1 };

} // namespace virel
