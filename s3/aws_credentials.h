#pragma once
// AwsCredentials: one set of object-storage credentials, a plain value.
// An empty access_key_id means that no credentials are held. The secret and
// the session token are never logged; log texts show "XXXXXXXXXX" in place
// of the key id too.

#include <cstdint>
#include <string>

namespace virel {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  // Empty for long-term keys; sent as "x-amz-security-token" otherwise.
  std::string session_token;
  // Expiry in seconds since the Unix epoch on the S3 server's clock (compare
  // with adjusted_time); 0: never expires.
  int64_t expires = 0;
};

// What log lines show in place of a key id, an Authorization value or a
// session token.
inline constexpr const char* kMaskedCredential = "XXXXXXXXXX";

} // namespace virel
