// The Signature Version 4 signer against the published S3 examples, its
// canonical forms, percent-encoding, and the server clock correction.

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/logging.h"
#include "common/testing/fake_clock.h"
#include "common/tests/test_files.h"
#include "s3/request_signing.h"

namespace virel {
namespace {

namespace http = boost::beast::http;

constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr int64_t k20130524 = 1369353600; // 2013-05-24T00:00:00Z

AwsCredentials example_credentials(std::string token = {}) {
  AwsCredentials credentials;
  credentials.access_key_id = "AKIAIOSFODNN7EXAMPLE";
  credentials.secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  credentials.session_token = std::move(token);
  return credentials;
}

std::string field(const S3RequestHeader& request, const char* name) {
  auto it = request.find(name);
  return it == request.end() ? std::string("<none>") : std::string(it->value());
}

size_t field_count(const S3RequestHeader& request, const char* name) { return request.count(name); }

std::string signature_of(const std::string& authorization) {
  const size_t at = authorization.rfind("Signature=");
  return at == std::string::npos ? std::string() : authorization.substr(at + 10);
}

std::string signed_headers_of(const std::string& authorization) {
  const size_t at = authorization.find("SignedHeaders=");
  if (at == std::string::npos) return {};
  return authorization.substr(at + 14, authorization.find(',', at) - at - 14);
}

http::request<http::empty_body> example_request(http::verb method, const std::string& target) {
  http::request<http::empty_body> request(method, target, 11);
  request.set(http::field::host, "examplebucket.s3.amazonaws.com");
  request.set("x-amz-content-sha256", kEmptyHash);
  return request;
}

class RequestSigningTest : public ::testing::Test {
protected:
  void SetUp() override {
    reset_server_time_offset();
    set_signing_clock(nullptr);
  }
  void TearDown() override {
    reset_server_time_offset();
    set_signing_clock(nullptr);
  }
};

TEST_F(RequestSigningTest, ReproducesPublishedExamples) {
  struct Case {
    const char* target;
    const char* signature;
  };
  const Case cases[] = {
      {"/?lifecycle", "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"/?max-keys=2&prefix=J", "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto request = example_request(http::verb::get, c.target);
    sign_request_v4_at(request, kEmptyHash, "us-east-1", "s3", example_credentials(), k20130524);
    EXPECT_EQ(field(request, "x-amz-date"), "20130524T000000Z");
    EXPECT_EQ(field(request, "Authorization"),
              std::string("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                          "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature=") +
                  c.signature);
    EXPECT_EQ(field_count(request, "x-amz-security-token"), 0u);
  }
}

TEST_F(RequestSigningTest, CanonicalRequestLayout) {
  http::request<http::string_body> request(http::verb::put, "/node/blocks/k.blk?uploadId=a%2Fb&partNumber=3", 11);
  request.insert("Host", "bucket.s3.eu-west-1.amazonaws.com");
  request.insert("User-Agent", "dxq");
  request.insert("Range", "bytes=0-9");
  request.insert("Content-Length", "5");
  // Inner blanks are signed as they stand (the HTTP library itself drops
  // surrounding ones when a field is set).
  request.insert("X-Amz-Meta-Note", "two  inner  blanks");
  request.insert("x-amz-content-sha256", "abc");
  request.insert("Content-Type", "application/octet-stream");
  request.body() = "hello";

  const CanonicalRequest canonical = build_canonical_request(request, "abc");
  EXPECT_EQ(canonical.signed_headers, "content-length;content-type;host;x-amz-content-sha256;x-amz-meta-note");
  EXPECT_EQ(canonical.text,
            "PUT\n"
            "/node/blocks/k.blk\n"
            "partNumber=3&uploadId=a%2Fb\n"
            "content-length:5\n"
            "content-type:application/octet-stream\n"
            "host:bucket.s3.eu-west-1.amazonaws.com\n"
            "x-amz-content-sha256:abc\n"
            "x-amz-meta-note:two  inner  blanks\n"
            "\n"
            "content-length;content-type;host;x-amz-content-sha256;x-amz-meta-note\n"
            "abc");
}

TEST_F(RequestSigningTest, SignedHeaderSelection) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string token;
    std::string signed_headers;
  };
  const std::vector<Case> cases = {
      {{{"Host", "h"}, {"User-Agent", "ua"}, {"Range", "bytes=0-1"}, {"x-amz-content-sha256", kEmptyHash}},
       "",
       "host;x-amz-content-sha256;x-amz-date"},
      {{{"Host", "h"}, {"User-Agent", "ua"}, {"Range", "bytes=0-1"}, {"x-amz-content-sha256", kEmptyHash}},
       "token",
       "host;x-amz-content-sha256;x-amz-date;x-amz-security-token"},
      {{{"content-length", "3"}, {"content-type", "text/plain"}, {"Host", "h"}, {"x-amz-content-sha256", "x"}},
       "",
       "content-length;content-type;host;x-amz-content-sha256;x-amz-date"},
      {{{"HOST", "h"},
        {"X-AMZ-Storage-Class", "STANDARD"},
        {"Content-MD5", "m"},
        {"Accept", "*/*"},
        {"Expect", "100-continue"}},
       "",
       "content-md5;host;x-amz-date;x-amz-storage-class"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signed_headers);
    http::request<http::empty_body> request(http::verb::get, "/k", 11);
    for (const auto& [name, value] : c.fields) request.insert(name, value);
    sign_request_v4_at(request, kEmptyHash, "us-east-1", "s3", example_credentials(c.token), k20130524);
    EXPECT_EQ(signed_headers_of(field(request, "Authorization")), c.signed_headers);
  }
}

TEST_F(RequestSigningTest, CanonicalizeTarget) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"", "", ""},
      {"/node/blocks/k.blk", "/node/blocks/k.blk", ""},
      {"/k?uploads", "/k", "uploads="},
      {"/?max-keys=2&prefix=J&list-type=2", "/", "list-type=2&max-keys=2&prefix=J"},
      {"/?b&&a=1", "/", "=&a=1&b="},
      {"/k?", "/k", "="},
      {"/k?x=1?y=2", "/k", "x=1?y=2"},
      {"/k?token=a%2Bb%3D&a=%2F", "/k", "a=%2F&token=a%2Bb%3D"},
      {"/a%20b/c?Z=1&a=1", "/a%20b/c", "Z=1&a=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto [path, query] = canonicalize_target(c.target);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

TEST_F(RequestSigningTest, UriEncode) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"ABCXYZabcxyz0189-_.~", "ABCXYZabcxyz0189-_.~"},
      {"a/b", "a%2Fb"},
      {"a b+c=d&e", "a%20b%2Bc%3Dd%26e"},
      {"!*'()%", "%21%2A%27%28%29%25"},
      {"\xc3\xbc", "%C3%BC"},
      {std::string("\0\x7f", 2), "%00%7F"},
  };
  for (const Case& c : cases) EXPECT_EQ(uri_encode(c.in), c.out) << c.in;

  for (int byte = 128; byte < 256; ++byte) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", byte);
    EXPECT_EQ(uri_encode(std::string(1, static_cast<char>(byte))), hex);
  }
}

TEST_F(RequestSigningTest, SigningAgainReplacesItsHeaders) {
  auto request = example_request(http::verb::get, "/?lifecycle");
  request.insert("authorization", "stale");
  request.insert("X-Amz-Date", "stale");
  sign_request_v4_at(request, kEmptyHash, "us-east-1", "s3", example_credentials("token-1"), k20130524);
  const std::string first = field(request, "Authorization");
  sign_request_v4_at(request, kEmptyHash, "us-east-1", "s3", example_credentials("token-2"), k20130524 + 60);

  EXPECT_EQ(field_count(request, "Authorization"), 1u);
  EXPECT_EQ(field_count(request, "x-amz-date"), 1u);
  EXPECT_EQ(field_count(request, "x-amz-security-token"), 1u);
  EXPECT_EQ(field(request, "x-amz-date"), "20130524T000100Z");
  EXPECT_EQ(field(request, "x-amz-security-token"), "token-2");
  EXPECT_NE(field(request, "Authorization"), first);
  // The replaced fields went to the end of the list, after the caller's.
  std::vector<std::string> names;
  for (const auto& f : request) names.emplace_back(f.name_string());
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "x-amz-content-sha256", "x-amz-date", "x-amz-security-token",
                                             "Authorization"}));

  // The same inputs sign alike: the second signature depends on nothing else.
  auto fresh = example_request(http::verb::get, "/?lifecycle");
  sign_request_v4_at(fresh, kEmptyHash, "us-east-1", "s3", example_credentials("token-2"), k20130524 + 60);
  EXPECT_EQ(field(fresh, "Authorization"), field(request, "Authorization"));
}

TEST_F(RequestSigningTest, ServerClockCorrection) {
  FakeClock clock{Clock::WallTime(std::chrono::seconds(k20130524))};
  set_signing_clock(&clock);
  EXPECT_EQ(signing_wall_clock(), k20130524);

  struct Case {
    std::string body;
    int64_t offset;
    const char* amz_date;
  };
  const std::vector<Case> cases = {
      {"<Error><Code>RequestTimeTooSkewed</Code><RequestTime>20130524T000000Z</RequestTime>"
       "<ServerTime>2013-05-24T00:05:00Z</ServerTime><MaxAllowedSkewMilliseconds>900000"
       "</MaxAllowedSkewMilliseconds></Error>",
       300, "20130524T000500Z"},
      {"<ServerTime>2013-05-23T23:59:55.000Z</ServerTime>", -5, "20130523T235955Z"},
      {"<Error><ServerTime>2013-05-24 01:00:00", 3600, "20130524T010000Z"}, // no closing tag
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(set_server_time_offset(c.body, k20130524), c.offset);
    EXPECT_EQ(server_time_offset(), c.offset);
    EXPECT_EQ(adjusted_time(1000), 1000 + c.offset);
    auto request = example_request(http::verb::get, "/?lifecycle");
    sign_request_v4(request, kEmptyHash, "us-east-1", "s3", example_credentials());
    EXPECT_EQ(field(request, "x-amz-date"), c.amz_date);
  }

  // A body without a usable server time changes nothing.
  for (const char* bad : {"<Error><Code>AccessDenied</Code></Error>", "<ServerTime>soon</ServerTime>", ""}) {
    SCOPED_TRACE(bad);
    try {
      set_server_time_offset(bad, k20130524);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "unable to parse");
    }
    EXPECT_EQ(server_time_offset(), 3600);
  }
}

TEST_F(RequestSigningTest, ScopeFollowsTheCorrectedClock) {
  // Local clock 23:59 on the 23rd, server two minutes ahead: the request
  // belongs to the 24th, and so does its scope. It then matches the
  // published example signed at the server's time.
  set_server_time_offset("<ServerTime>2013-05-24T00:00:00Z</ServerTime>", k20130524 - 120);
  auto request = example_request(http::verb::get, "/?lifecycle");
  sign_request_v4_at(request, kEmptyHash, "us-east-1", "s3", example_credentials(), k20130524 - 120);
  EXPECT_EQ(field(request, "x-amz-date"), "20130524T000000Z");
  EXPECT_EQ(signature_of(field(request, "Authorization")),
            "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");
}

TEST_F(RequestSigningTest, LogsNoCredentials) {
  testing::TempFolder folder;
  log_detail::set_pauses_for_testing(0, 0);
  init_logging(get_logger(), folder.path().string(), "sign", "test", SeverityLevel::trace, true, LogOptions{});
  const AwsCredentials credentials = example_credentials("FwoGZXIvYXdzEXAMPLETOKEN");
  auto request = example_request(http::verb::get, "/?lifecycle");
  sign_request_v4_at(request, kEmptyHash, "us-east-1", "s3", credentials, k20130524);
  set_server_time_offset("<ServerTime>2013-05-24T00:00:01Z</ServerTime>", k20130524);
  stop_logging(get_logger());

  const std::string log = testing::read_file(folder / "sign.log");
  EXPECT_NE(log.find("signing request with access key XXXXXXXXXX for service s3 scope "
                     "20130524/us-east-1/s3/aws4_request"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("server time 2013-05-24 00:00:01, set server offset to 1"), std::string::npos) << log;
  for (const std::string& secret : {credentials.access_key_id, credentials.secret_access_key, credentials.session_token,
                                    signature_of(field(request, "Authorization"))}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

} // namespace
} // namespace virel
