/*
 * Runs a table of URL strings through parse_s3_url and compares each result with the expected host
 * and port, or with a refusal. Scheme, port and one closing slash may be left out, while a path, a
 * query, an empty host or a malformed port refuses the whole string. Refused rows yield an empty
 * optional, so the loop skips their host and port columns.
 */
#include "s3/s3_url.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace virel {
namespace {

TEST(ParseS3Url, FollowsTheEndpointGrammar) {
  struct Case {
    std::string url;
    bool valid;
    std::string host;
    std::optional<uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"https://b.s3.us-east-1.amazonaws.com:8443", true, "b.s3.us-east-1.amazonaws.com", 8443},
      {"b.s3.us-east-1.amazonaws.com", true, "b.s3.us-east-1.amazonaws.com", std::nullopt},
      {"http://b.s3.us-east-1.amazonaws.com/", true, "b.s3.us-east-1.amazonaws.com", std::nullopt},
      {"https://host:0443", true, "host", 443},
      {"host:65535", true, "host", 65535},
      {"host:0", true, "host", 0},
      {"https://host:443/", true, "host", 443},
      // Scheme matching restarts at the first character: these are hosts.
      {"httpbin.example", true, "httpbin.example", std::nullopt},
      {"https.example", true, "https.example", std::nullopt},
      {"http:/x", false, "", std::nullopt},
      {"https://host/path", false, "", std::nullopt},
      {"https://host/?q=1", false, "", std::nullopt},
      {"https://host:", false, "", std::nullopt},
      {"https://host:70000", false, "", std::nullopt},
      {"https://host:65536", false, "", std::nullopt},
      {"https://host:99999999999999999999", false, "", std::nullopt},
      {"https://:443", false, "", std::nullopt},
      {"https://host//", false, "", std::nullopt},
      {"https://host:443x", false, "", std::nullopt},
      {"https://host:abc", false, "", std::nullopt},
      {"", false, "", std::nullopt},
      {"https://", false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<S3Url> parsed = parse_s3_url(c.url);
    ASSERT_EQ(parsed.has_value(), c.valid) << c.url;
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
  }
}

} // namespace
} // namespace virel
