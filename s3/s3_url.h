#pragma once
// The endpoint URL of an object-storage lease: an optional "http://" or
// "https://", a host (one or more characters, neither ':' nor '/'), an
// optional ":port" (unsigned decimal that fits in 16 bits; leading zeros
// allowed) and an optional single trailing '/'. Nothing else: a path, a
// query, a second '/' or a ':' without a valid port make it invalid. The
// scheme is not kept; both lead to TLS connections.
//
// A text that begins with "http" but not with a full scheme is read as a host
// from its first character.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace virel {

struct S3Url {
  std::string host;
  std::optional<uint16_t> port;
};

std::optional<S3Url> parse_s3_url(std::string_view url);

} // namespace virel
