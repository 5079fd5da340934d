#pragma once
// Random identifiers for the records the tool registers with the backup
// service, and for the temporary machine UUID.

#include <string>

namespace virel {

// A new version-4 UUID drawn from the system's random source, as 36
// lower-case hexadecimal characters with hyphens and without braces. Any
// thread; throws std::runtime_error (Boost's entropy_error) only when the
// system cannot supply random bytes.
std::string generate_uuid();

} // namespace virel
