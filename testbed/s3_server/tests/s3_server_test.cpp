// The object store checked from outside: requests are made and signed by
// curl (--aws-sigv4), digests come from sha256sum, md5sum and openssl, and
// TLS closes are read by openssl s_client.
#include "testbed/s3_server/s3_server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/private_folder.h"
#include "common/process.h"
#include "testbed/tls/test_pki.h"

namespace testbed {
namespace {

using ::testing::HasSubstr;

constexpr char kKeyId[] = "AKIDTESTBED0001";
constexpr char kSecret[] = "testbed/secret+key=0001";
constexpr char kBucket[] = "bkt";
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr uint64_t kMiB = 1024 * 1024;

std::string run(const std::vector<std::string>& command, uint32_t* exit_code = nullptr) {
  uint32_t code = 0;
  std::string output = virel::execute_shell_command(command, code);
  if (exit_code)
    *exit_code = code;
  else if (code != 0)
    ADD_FAILURE() << command[0] << " failed with " << code << ": " << output;
  return output;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string pattern_bytes(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t word = random();
    for (size_t j = 0; j < 8 && i + j < size; j++) bytes[i + j] = static_cast<char>(word >> (8 * j));
  }
  return bytes;
}

std::string sha256_hex(const std::filesystem::path& file) { return run({"sha256sum", file.string()}).substr(0, 64); }
std::string md5_hex(const std::filesystem::path& file) { return run({"md5sum", file.string()}).substr(0, 32); }

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// base64(SHA-256(file)), as x-amz-checksum-sha256 carries it.
std::string sha256_base64(const std::filesystem::path& file) {
  return trimmed(run({"/bin/sh", "-c", "openssl dgst -sha256 -binary \"$1\" | base64 -w0", "sh", file.string()}));
}

// base64(SHA-256(SHA-256(part 1) || SHA-256(part 2) || ...)), S3's composite.
std::string composite_sha256(const std::vector<std::filesystem::path>& parts) {
  std::vector<std::string> command = {
      "/bin/sh", "-c",
      "for f; do openssl dgst -sha256 -binary \"$f\"; done | openssl dgst -sha256 -binary | base64 -w0", "sh"};
  for (const auto& part : parts) command.push_back(part.string());
  return trimmed(run(command));
}

// Percent-encoding of everything but unreserved characters, as SigV4's
// canonical query wants it (curl 7.88 signs the query exactly as written).
std::string uri_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::vector<std::string> xml_values(const std::string& xml, const std::string& tag) {
  std::vector<std::string> out;
  const std::regex pattern("<" + tag + ">([\\s\\S]*?)</" + tag + ">");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), pattern); it != std::sregex_iterator(); ++it) {
    std::string value = (*it)[1];
    for (const auto& [entity, plain] : {std::pair<std::string, std::string>{"&quot;", "\""},
                                        {"&lt;", "<"},
                                        {"&gt;", ">"},
                                        {"&apos;", "'"},
                                        {"&amp;", "&"}}) {
      for (size_t at; (at = value.find(entity)) != std::string::npos;) value.replace(at, entity.size(), plain);
    }
    out.push_back(value);
  }
  return out;
}

std::string xml_value(const std::string& xml, const std::string& tag) {
  const auto values = xml_values(xml, tag);
  return values.empty() ? std::string("<none>") : values.front();
}

// Seconds since the epoch of an RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT")
// or of 2013-05-24T00:00:00Z; -1 when it does not parse.
int64_t parse_time(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end) {
    tm = {};
    end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  }
  return end && !*end ? static_cast<int64_t>(::timegm(&tm)) : -1;
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct CurlReply {
  std::filesystem::path body_file;
  uint32_t exit_code = 0;
  int status = 0;
  std::map<std::string, std::string> headers; // of the final response; lower-case names
  std::string body;

  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Request {
  std::string method = "GET";
  std::string host = S3ServerProcess::virtual_host(kBucket);
  std::string target = "/"; // path and query, percent-encoded as they are to be signed
  std::vector<std::string> headers;
  std::filesystem::path upload;                           // sent with -T
  std::optional<std::string> data;                        // sent with --data-binary
  std::string payload_sha256 = kEmptySha256;              // x-amz-content-sha256; empty: left out
  std::string user = std::string(kKeyId) + ":" + kSecret; // empty: an unsigned request
  std::string region = "us-east-1";
  int max_time_seconds = 60;
  bool read_body = true; // else the body stays in CurlReply::body_file
};

class S3ServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::error_code error;
    std::optional<virel::PrivateFolder> folder = virel::PrivateFolder::create("dxq-s3-test-", error);
    ASSERT_TRUE(folder) << error.message();
    folder_.emplace(std::move(*folder));
    start_server();
  }

  void start_server(std::filesystem::path data_folder = {}) {
    S3ServerOptions options;
    options.buckets = {kBucket};
    options.credentials = {{kKeyId, kSecret}};
    options.data_folder = std::move(data_folder);
    server_.reset();
    server_ = std::make_unique<S3ServerProcess>(std::move(options));
  }

  std::filesystem::path temp(const std::string& name) const { return folder_->path() / name; }

  CurlReply curl(const Request& r) {
    // Files of their own: tests run curl from several threads.
    const int n = ++curl_runs_;
    const auto body_file = temp("curl-body-" + std::to_string(n));
    const auto header_file = temp("curl-headers-" + std::to_string(n));
    std::vector<std::string> command = {"curl",       "-s",
                                        "--max-time", std::to_string(r.max_time_seconds),
                                        "-o",         body_file.string(),
                                        "-D",         header_file.string(),
                                        "-w",         "%{http_code}"};
    for (const auto& argument : server_->curl_connect_arguments(r.host)) command.push_back(argument);
    if (!r.user.empty()) {
      command.insert(command.end(), {"--aws-sigv4", "aws:amz:" + r.region + ":s3", "--user", r.user});
    }
    if (r.method == "HEAD")
      command.push_back("--head");
    else if (!(r.method == "PUT" && !r.upload.empty()) && !(r.method == "POST" && r.data)) {
      command.insert(command.end(), {"-X", r.method});
    }
    if (!r.upload.empty()) command.insert(command.end(), {"-T", r.upload.string()});
    if (r.data) command.insert(command.end(), {"--data-binary", *r.data, "-H", "Content-Type: application/xml"});
    if (!r.payload_sha256.empty()) command.insert(command.end(), {"-H", "x-amz-content-sha256: " + r.payload_sha256});
    for (const auto& header : r.headers) command.insert(command.end(), {"-H", header});
    command.push_back("https://" + r.host + r.target);

    CurlReply reply;
    const std::string status = run(command, &reply.exit_code);
    reply.status = std::atoi(status.c_str());
    reply.body_file = body_file;
    if (r.read_body) {
      reply.body = read_file(body_file);
      std::filesystem::remove(body_file);
    }
    std::istringstream lines(read_file(header_file));
    for (std::string line; std::getline(lines, line);) {
      line = trimmed(line);
      if (line.rfind("HTTP/", 0) == 0) {
        reply.headers.clear(); // 100 Continue comes first
        continue;
      }
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    std::filesystem::remove(header_file);
    return reply;
  }

  CurlReply get(const std::string& target, std::vector<std::string> headers = {}) {
    Request r;
    r.target = target;
    r.headers = std::move(headers);
    return curl(r);
  }

  CurlReply put_file(const std::string& target, const std::filesystem::path& file,
                     std::vector<std::string> headers = {}, std::string payload_sha256 = "") {
    Request r;
    r.method = "PUT";
    r.target = target;
    r.upload = file;
    r.headers = std::move(headers);
    r.payload_sha256 = payload_sha256.empty() ? sha256_hex(file) : payload_sha256;
    return curl(r);
  }

  CurlReply post(const std::string& target, const std::string& body, std::vector<std::string> headers = {}) {
    write_file(temp("post-body"), body);
    Request r;
    r.method = "POST";
    r.target = target;
    r.data = body;
    r.headers = std::move(headers);
    r.payload_sha256 = sha256_hex(temp("post-body"));
    return curl(r);
  }

  std::optional<virel::PrivateFolder> folder_;
  std::unique_ptr<S3ServerProcess> server_;
  std::atomic<int> curl_runs_{0};
};

TEST_F(S3ServerTest, ObjectsRoundTripUnderEveryAddressingStyle) {
  struct Style {
    const char* name;
    std::string host;
    std::string prefix; // of the path before the key
    std::string region;
  };
  const std::vector<Style> styles = {
      {"aws regional", "bkt.s3.us-east-1.amazonaws.com", "/", "us-east-1"},
      {"aws global", "bkt.s3.amazonaws.com", "/", "us-east-1"},
      {"aws fips", "bkt.s3-fips.us-west-2.amazonaws.com", "/", "us-west-2"},
      {"wasabi", "bkt.s3.eu-central-1.wasabisys.com", "/", "eu-central-1"},
      {"path style", "s3.dxq.test", "/bkt/", "us-east-1"},
      {"path style on localhost", "localhost", "/bkt/", "us-east-1"},
  };
  const std::string key = "dir/a b+c~(1).bin";
  const std::string encoded_key = "dir/a%20b%2Bc~%281%29.bin";
  uint64_t seed = 1;
  for (const Style& style : styles) {
    SCOPED_TRACE(style.name);
    const std::string content = pattern_bytes(10000, seed++);
    write_file(temp("object"), content);
    Request r;
    r.host = style.host;
    r.region = style.region;
    r.target = style.prefix + encoded_key;

    Request put = r;
    put.method = "PUT";
    put.upload = temp("object");
    put.payload_sha256 = sha256_hex(temp("object"));
    CurlReply reply = curl(put);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("etag"), "\"" + md5_hex(temp("object")) + "\"");
    const std::optional<S3ObjectInfo> info = server_->stat_object(kBucket, key);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, content.size());

    Request head = r;
    head.method = "HEAD";
    reply = curl(head);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-length"), std::to_string(content.size()));
    EXPECT_EQ(reply.header("etag"), info->etag);
    EXPECT_NEAR(parse_time(reply.header("last-modified")), now_seconds(), 120);

    reply = curl(r);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body == content);

    Request remove = r;
    remove.method = "DELETE";
    EXPECT_EQ(curl(remove).status, 204);
    reply = curl(r);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(xml_value(reply.body, "Code"), "NoSuchKey");
    EXPECT_EQ(xml_value(reply.body, "Key"), key);
    EXPECT_FALSE(server_->stat_object(kBucket, key));
  }
}

TEST_F(S3ServerTest, RangedGetsAnswerAsS3Does) {
  const std::string content = pattern_bytes(1000, 7);
  server_->put_object(kBucket, "obj", content);
  struct Case {
    std::string range; // empty: no Range header
    int status;
    std::string content_range;
    size_t start;
    size_t length;
  };
  const std::vector<Case> cases = {
      {"bytes=0-9", 206, "bytes 0-9/1000", 0, 10},
      {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=-5", 206, "bytes 995-999/1000", 995, 5},
      {"bytes=500-5000", 206, "bytes 500-999/1000", 500, 500},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
      {"bytes=0-1,5-6", 200, "", 0, 1000}, // several ranges: S3 sends the whole object
      {"", 200, "", 0, 1000},
  };
  std::string last_modified;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const CurlReply reply =
        get("/obj", c.range.empty() ? std::vector<std::string>{} : std::vector{"Range: " + c.range});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("content-range"), c.content_range);
    if (c.status == 416) {
      EXPECT_EQ(xml_value(reply.body, "Code"), "InvalidRange");
      EXPECT_EQ(xml_value(reply.body, "ActualObjectSize"), "1000");
      continue;
    }
    EXPECT_TRUE(reply.body == content.substr(c.start, c.length)) << reply.body.size();
    EXPECT_EQ(reply.header("accept-ranges"), "bytes");
    if (last_modified.empty()) last_modified = reply.header("last-modified");
    EXPECT_EQ(reply.header("last-modified"), last_modified);
  }
  EXPECT_NE(parse_time(last_modified), -1);
}

TEST_F(S3ServerTest, BadCredentialsAndSignaturesAreRefused) {
  server_->put_object(kBucket, "obj", "content");
  struct Case {
    const char* name;
    std::string user;
    std::string region;
    std::string payload_sha256;
    int status;
    std::string code;
    std::pair<std::string, std::string> element; // one element the reply carries
  };
  const std::vector<Case> cases = {
      {"wrong secret",
       std::string(kKeyId) + ":wrong",
       "us-east-1",
       kEmptySha256,
       403,
       "SignatureDoesNotMatch",
       {"AWSAccessKeyId", kKeyId}},
      {"unknown key",
       "AKIDUNKNOWN:secret",
       "us-east-1",
       kEmptySha256,
       403,
       "InvalidAccessKeyId",
       {"AWSAccessKeyId", "AKIDUNKNOWN"}},
      {"no signature", "", "us-east-1", kEmptySha256, 403, "AccessDenied", {"Message", "Access Denied"}},
      {"wrong region",
       std::string(kKeyId) + ":" + kSecret,
       "eu-west-1",
       kEmptySha256,
       400,
       "AuthorizationHeaderMalformed",
       {"Region", "us-east-1"}},
      {"no payload hash",
       std::string(kKeyId) + ":" + kSecret,
       "us-east-1",
       "",
       400,
       "InvalidRequest",
       {"Message", "Missing required header for this request: x-amz-content-sha256"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.target = "/obj";
    r.user = c.user;
    r.region = c.region;
    r.payload_sha256 = c.payload_sha256;
    const CurlReply reply = curl(r);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(xml_value(reply.body, "Code"), c.code);
    EXPECT_EQ(xml_value(reply.body, c.element.first), c.element.second);
  }
  // The refusal of a wrong secret carries what the server signed.
  Request r;
  r.target = "/obj";
  r.user = std::string(kKeyId) + ":wrong";
  const CurlReply reply = curl(r);
  EXPECT_THAT(xml_value(reply.body, "CanonicalRequest"),
              HasSubstr("GET\n/obj\n\nhost:bkt.s3.us-east-1.amazonaws.com\n"));
  EXPECT_THAT(xml_value(reply.body, "StringToSign"), HasSubstr("/us-east-1/s3/aws4_request\n"));
}

TEST_F(S3ServerTest, BodiesThatDoNotMatchTheirDigestsAreNotStored) {
  write_file(temp("object"), "the real content");
  write_file(temp("other"), "something else");
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string payload_sha256;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"x-amz-content-sha256", {}, sha256_hex(temp("other")), "XAmzContentSHA256Mismatch"},
      {"Content-MD5",
       {"Content-MD5: " +
        trimmed(run({"/bin/sh", "-c", "openssl dgst -md5 -binary \"$1\" | base64 -w0", "sh", temp("other").string()}))},
       "UNSIGNED-PAYLOAD",
       "BadDigest"},
      {"x-amz-checksum-sha256", {"x-amz-checksum-sha256: " + sha256_base64(temp("other"))}, "", "BadDigest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CurlReply reply = put_file("/obj", temp("object"), c.headers, c.payload_sha256);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(xml_value(reply.body, "Code"), c.code);
    EXPECT_FALSE(server_->stat_object(kBucket, "obj"));
  }
  // With the right checksum the object is stored and the checksum echoed.
  const CurlReply reply = put_file("/obj", temp("object"), {"x-amz-checksum-sha256: " + sha256_base64(temp("object"))});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("x-amz-checksum-sha256"), sha256_base64(temp("object")));
}

// The examples of AWS's Signature Version 4 documentation for S3, sent
// verbatim (with the server's clock at their date): the SDK's signer must
// accept them, and refuse one with a header changed.
TEST_F(S3ServerTest, AwsPublishedSignatureExamplesVerify) {
  server_->set_credentials({{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"}});
  server_->create_bucket("examplebucket");
  server_->put_object("examplebucket", "test.txt", "0123456789abcdefghij");
  const auto example_time = std::chrono::system_clock::time_point(std::chrono::seconds(1369353600)); // 2013-05-24
  server_->set_clock_offset(
      std::chrono::duration_cast<std::chrono::milliseconds>(example_time - std::chrono::system_clock::now()));
  const std::string credential = "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,";
  Request get_object;
  get_object.host = "examplebucket.s3.amazonaws.com";
  get_object.target = "/test.txt";
  get_object.user = "";
  get_object.headers = {"Authorization: " + credential +
                            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
                            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41",
                        "x-amz-date: 20130524T000000Z", "Range: bytes=0-9"};
  CurlReply reply = curl(get_object);
  EXPECT_EQ(reply.status, 206) << reply.body;
  EXPECT_EQ(reply.body, "0123456789");

  Request list = get_object;
  list.target = "/?max-keys=2&prefix=J";
  list.headers = {"Authorization: " + credential +
                      "SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
                      "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7",
                  "x-amz-date: 20130524T000000Z"};
  reply = curl(list);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(xml_value(reply.body, "Prefix"), "J");

  Request tampered = get_object;
  tampered.headers.back() = "Range: bytes=0-8";
  reply = curl(tampered);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(xml_value(reply.body, "Code"), "SignatureDoesNotMatch");
  EXPECT_THAT(xml_value(reply.body, "CanonicalRequest"), HasSubstr("\nrange:bytes=0-8\n"));
}

TEST_F(S3ServerTest, SessionTokensAreCheckedAndCanExpire) {
  server_->set_credentials({{kKeyId, kSecret}, {"ASIATEMPORARY", "temporary-secret", "token-1"}});
  server_->put_object(kBucket, "obj", "content");
  const auto attempt = [&](const std::string& token) {
    Request r;
    r.target = "/obj";
    r.user = "ASIATEMPORARY:temporary-secret";
    if (!token.empty()) r.headers = {"x-amz-security-token: " + token};
    return curl(r);
  };
  struct Step {
    const char* name;
    std::optional<bool> expire; // set the token's expiry first
    std::string token;
    int status;
    std::string code;
  };
  const std::vector<Step> steps = {
      {"valid token", std::nullopt, "token-1", 200, ""},
      {"no token", std::nullopt, "", 403, "InvalidAccessKeyId"},
      {"wrong token", std::nullopt, "token-2", 400, "InvalidToken"},
      {"expired token", true, "token-1", 400, "ExpiredToken"},
      {"token valid again", false, "token-1", 200, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.expire) server_->set_token_expired("token-1", *step.expire);
    const CurlReply reply = attempt(step.token);
    EXPECT_EQ(reply.status, step.status);
    if (!step.code.empty()) {
      EXPECT_EQ(xml_value(reply.body, "Code"), step.code);
    }
    if (step.code == "ExpiredToken" || step.code == "InvalidToken") {
      EXPECT_EQ(xml_value(reply.body, "Token-0"), step.token);
    }
  }
}

TEST_F(S3ServerTest, SkewedRequestsAreRefusedWithTheServerTime) {
  server_->put_object(kBucket, "obj", "content");
  struct Case {
    int offset_minutes;
    int status;
  };
  for (const Case& c : std::vector<Case>{{20, 403}, {-20, 403}, {14, 200}, {-14, 200}}) {
    SCOPED_TRACE(c.offset_minutes);
    server_->set_clock_offset(std::chrono::minutes(c.offset_minutes));
    server_->clear_requests();
    const CurlReply reply = get("/obj");
    EXPECT_EQ(reply.status, c.status);
    const int64_t server_now = now_seconds() + c.offset_minutes * 60;
    EXPECT_NEAR(parse_time(reply.header("date")), server_now, 60);
    if (c.status != 403) continue;
    EXPECT_EQ(xml_value(reply.body, "Code"), "RequestTimeTooSkewed");
    EXPECT_NEAR(parse_time(xml_value(reply.body, "ServerTime")), server_now, 60);
    EXPECT_EQ(xml_value(reply.body, "MaxAllowedSkewMilliseconds"), "900000");
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(xml_value(reply.body, "RequestTime"), requests[0].headers.at("x-amz-date"));
  }
}

TEST_F(S3ServerTest, ListingPagesThrough2500Objects) {
  std::vector<std::string> keys;
  for (int i = 0; i < 2500; i++) {
    char name[32];
    std::snprintf(name, sizeof name, "backups/obj-%04d", i);
    keys.push_back(name);
  }
  server_->put_objects(kBucket, keys, "x");
  server_->put_objects(kBucket, {"backups-other/x", "backups", "zzz"}, "y");

  std::vector<std::string> listed;
  std::vector<int> key_counts;
  std::string token;
  for (int page = 0; page < 10; page++) {
    const std::string query = (token.empty() ? "" : "continuation-token=" + uri_encode(token) + "&") +
                              "list-type=2&prefix=" + uri_encode("backups/");
    const CurlReply reply = get("/?" + query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto contents = xml_values(reply.body, "Key");
    listed.insert(listed.end(), contents.begin(), contents.end());
    key_counts.push_back(std::stoi(xml_value(reply.body, "KeyCount")));
    EXPECT_EQ(key_counts.back(), static_cast<int>(contents.size()));
    EXPECT_EQ(xml_value(reply.body, "MaxKeys"), "1000");
    if (!token.empty()) {
      EXPECT_EQ(xml_value(reply.body, "ContinuationToken"), token);
    }
    const bool truncated = xml_value(reply.body, "IsTruncated") == "true";
    const auto next = xml_values(reply.body, "NextContinuationToken");
    EXPECT_EQ(next.size(), truncated ? 1u : 0u);
    if (!truncated) break;
    token = next.at(0);
  }
  EXPECT_EQ(key_counts, (std::vector<int>{1000, 1000, 500}));
  EXPECT_EQ(listed, keys);
}

TEST_F(S3ServerTest, ListingHonoursDelimiterStartAfterAndMaxKeys) {
  server_->put_objects(kBucket, {"a/1", "a/2", "b/1", "c", "d/x/y"});
  struct Case {
    std::string query;
    std::vector<std::string> keys;
    std::vector<std::string> prefixes;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"delimiter=%2F&list-type=2", {"c"}, {"a/", "b/", "d/"}, false},
      {"delimiter=%2F&list-type=2&max-keys=2", {}, {"a/", "b/"}, true},
      {"list-type=2&prefix=a%2F", {"a/1", "a/2"}, {}, false},
      {"delimiter=%2F&list-type=2&prefix=d%2F", {}, {"d/x/"}, false},
      {"list-type=2&start-after=b%2F1", {"c", "d/x/y"}, {}, false},
      {"list-type=2&max-keys=0", {}, {}, false},
      {"list-type=2&prefix=nothing", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const CurlReply reply = get("/?" + c.query);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(xml_values(reply.body, "Key"), c.keys);
    std::vector<std::string> prefixes;
    const std::regex common("<CommonPrefixes><Prefix>([^<]*)</Prefix></CommonPrefixes>");
    for (auto it = std::sregex_iterator(reply.body.begin(), reply.body.end(), common); it != std::sregex_iterator();
         ++it) {
      prefixes.push_back((*it)[1]);
    }
    EXPECT_EQ(prefixes, c.prefixes);
    EXPECT_EQ(xml_value(reply.body, "IsTruncated"), c.truncated ? "true" : "false");
    EXPECT_EQ(xml_value(reply.body, "KeyCount"), std::to_string(c.keys.size() + c.prefixes.size()));
  }

  // One item a page with a delimiter: every common prefix once, in order.
  std::vector<std::string> items;
  std::string token;
  for (int page = 0; page < 10; page++) {
    const CurlReply reply = get("/?" + (token.empty() ? "" : "continuation-token=" + uri_encode(token) + "&") +
                                "delimiter=%2F&list-type=2&max-keys=1");
    ASSERT_EQ(reply.status, 200);
    for (const auto& key : xml_values(reply.body, "Key")) items.push_back(key);
    for (const auto& prefix : xml_values(reply.body, "Prefix")) {
      if (!prefix.empty()) items.push_back(prefix);
    }
    if (xml_value(reply.body, "IsTruncated") != "true") break;
    token = xml_value(reply.body, "NextContinuationToken");
  }
  EXPECT_EQ(items, (std::vector<std::string>{"a/", "b/", "c", "d/"}));

  for (const char* query : {"continuation-token=bogus&list-type=2", "list-type=2&max-keys=many"}) {
    SCOPED_TRACE(query);
    const CurlReply reply = get(std::string("/?") + query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(xml_value(reply.body, "Code"), "InvalidArgument");
  }
}

TEST_F(S3ServerTest, MultipartUploadEchoesPartChecksumsAndReturnsTheComposite) {
  const std::vector<std::filesystem::path> parts = {temp("part1"), temp("part2")};
  write_file(parts[0], pattern_bytes(5 * kMiB, 11));
  write_file(parts[1], pattern_bytes(1000, 12));
  write_file(temp("whole"), read_file(parts[0]) + read_file(parts[1]));
  const std::vector<std::string> checksums = {sha256_base64(parts[0]), sha256_base64(parts[1])};
  const std::vector<std::string> etags = {"\"" + md5_hex(parts[0]) + "\"", "\"" + md5_hex(parts[1]) + "\""};

  CurlReply reply = post("/big/object?uploads=", "", {"x-amz-checksum-algorithm: SHA256"});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("x-amz-checksum-algorithm"), "SHA256");
  const std::string upload_id = xml_value(reply.body, "UploadId");
  const auto part_target = [&](int n) {
    return "/big/object?partNumber=" + std::to_string(n) + "&uploadId=" + uri_encode(upload_id);
  };

  reply = put_file(part_target(1), parts[0], {"x-amz-checksum-sha256: " + checksums[0]}, "UNSIGNED-PAYLOAD");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("x-amz-checksum-sha256"), checksums[0]);
  EXPECT_EQ(reply.header("etag"), etags[0]);
  reply = put_file(part_target(2), parts[1], {"x-amz-checksum-sha256: " + checksums[0]});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(xml_value(reply.body, "Code"), "BadDigest");
  reply = put_file(part_target(2), parts[1], {"x-amz-checksum-sha256: " + checksums[1]});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("x-amz-checksum-sha256"), checksums[1]);

  const auto part_xml = [&](int n, const std::string& etag, const std::string& checksum) {
    return "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + etag + "</ETag>" +
           (checksum.empty() ? "" : "<ChecksumSHA256>" + checksum + "</ChecksumSHA256>") + "</Part>";
  };
  const auto complete_xml = [](const std::string& inner) {
    return "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" + inner +
           "</CompleteMultipartUpload>";
  };
  struct Refusal {
    const char* name;
    std::string body;
    std::string code;
  };
  const std::vector<Refusal> refusals = {
      {"wrong etag", complete_xml(part_xml(1, etags[0], checksums[0]) + part_xml(2, etags[0], checksums[1])),
       "InvalidPart"},
      {"wrong checksum", complete_xml(part_xml(1, etags[0], checksums[0]) + part_xml(2, etags[1], checksums[0])),
       "InvalidPart"},
      {"missing part", complete_xml(part_xml(1, etags[0], checksums[0]) + part_xml(3, etags[1], checksums[1])),
       "InvalidPart"},
      {"descending", complete_xml(part_xml(2, etags[1], checksums[1]) + part_xml(1, etags[0], checksums[0])),
       "InvalidPartOrder"},
      {"no checksum", complete_xml(part_xml(1, etags[0], "") + part_xml(2, etags[1], checksums[1])), "InvalidRequest"},
      {"not xml", "parts 1 and 2", "MalformedXML"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    reply = post("/big/object?uploadId=" + uri_encode(upload_id), refusal.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(xml_value(reply.body, "Code"), refusal.code);
  }

  reply = post("/big/object?uploadId=" + uri_encode(upload_id),
               complete_xml(part_xml(1, etags[0], checksums[0]) + part_xml(2, etags[1], checksums[1])));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string composite = composite_sha256(parts) + "-2";
  EXPECT_EQ(xml_value(reply.body, "ChecksumSHA256"), composite);
  EXPECT_THAT(xml_value(reply.body, "ETag"), ::testing::EndsWith("-2\""));
  EXPECT_EQ(xml_value(reply.body, "Key"), "big/object");

  const std::optional<S3ObjectInfo> info = server_->stat_object(kBucket, "big/object", true);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->sha256, sha256_hex(temp("whole")));
  EXPECT_EQ(info->checksum_sha256, composite);
  reply = get("/big/object");
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body == read_file(temp("whole")));

  reply = put_file(part_target(3), parts[1], {"x-amz-checksum-sha256: " + checksums[1]});
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(xml_value(reply.body, "Code"), "NoSuchUpload");
}

TEST_F(S3ServerTest, ChecksumEchoFaultsAlterOnlyTheReply) {
  write_file(temp("part"), pattern_bytes(2000, 21));
  const std::string checksum = sha256_base64(temp("part"));
  CurlReply reply = post("/obj?uploads=", "", {"x-amz-checksum-algorithm: SHA256"});
  ASSERT_EQ(reply.status, 200);
  const std::string id = uri_encode(xml_value(reply.body, "UploadId"));
  const std::string part = "/obj?partNumber=1&uploadId=" + id;

  server_->inject({{"match", {{"operation", "UploadPart"}}}, {"wrong_checksum", true}});
  reply = put_file(part, temp("part"), {"x-amz-checksum-sha256: " + checksum});
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.header("x-amz-checksum-sha256"), checksum);
  EXPECT_EQ(reply.header("x-amz-checksum-sha256").size(), checksum.size());
  server_->inject({{"match", {{"operation", "UploadPart"}}}, {"omit_checksum", true}});
  reply = put_file(part, temp("part"), {"x-amz-checksum-sha256: " + checksum});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.count("x-amz-checksum-sha256"), 0u);

  server_->inject({{"match", {{"operation", "CompleteMultipartUpload"}}}, {"wrong_checksum", true}});
  reply = post("/obj?uploadId=" + id, "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"" +
                                          md5_hex(temp("part")) + "\"</ETag><ChecksumSHA256>" + checksum +
                                          "</ChecksumSHA256></Part></CompleteMultipartUpload>");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string composite = composite_sha256({temp("part")}) + "-1";
  EXPECT_NE(xml_value(reply.body, "ChecksumSHA256"), composite);
  EXPECT_THAT(xml_value(reply.body, "ChecksumSHA256"), ::testing::EndsWith("-1"));
  // The object itself is whole, with the true composite.
  const std::optional<S3ObjectInfo> info = server_->stat_object(kBucket, "obj", true);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->checksum_sha256, composite);
  EXPECT_EQ(info->sha256, sha256_hex(temp("part")));
}

// An error injected for a large upload is answered before the body is read;
// curl sees it and stops sending, with or without Expect: 100-continue.
TEST_F(S3ServerTest, EarlyErrorsStopLargeUploads) {
  {
    std::ofstream out(temp("large"), std::ios::binary);
    const std::string block = pattern_bytes(kMiB, 31);
    for (int i = 0; i < 50; i++) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  for (const bool expect_continue : {true, false}) {
    SCOPED_TRACE(expect_continue ? "Expect: 100-continue" : "no Expect");
    server_->inject({{"match", {{"operation", "PutObject"}}}, {"error", "AccessDenied"}});
    Request r;
    r.method = "PUT";
    r.target = "/large";
    r.upload = temp("large");
    r.payload_sha256 = "UNSIGNED-PAYLOAD";
    if (!expect_continue) r.headers = {"Expect:"};
    const CurlReply reply = curl(r);
    EXPECT_EQ(reply.exit_code, 0u);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(xml_value(reply.body, "Code"), "AccessDenied");
    EXPECT_FALSE(server_->stat_object(kBucket, "large"));
  }
}

TEST_F(S3ServerTest, MultipartRefusesSmallPartsAndForgetsAbortedUploads) {
  write_file(temp("small"), "ten bytes!");
  CurlReply reply = post("/obj?uploads=", "");
  ASSERT_EQ(reply.status, 200);
  const std::string id = uri_encode(xml_value(reply.body, "UploadId"));
  std::string parts_xml;
  for (int n = 1; n <= 2; n++) {
    reply = put_file("/obj?partNumber=" + std::to_string(n) + "&uploadId=" + id, temp("small"));
    ASSERT_EQ(reply.status, 200);
    parts_xml +=
        "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + reply.header("etag") + "</ETag></Part>";
  }
  // A part checksum on an upload made without a checksum algorithm.
  reply = put_file("/obj?partNumber=3&uploadId=" + id, temp("small"),
                   {"x-amz-checksum-sha256: " + sha256_base64(temp("small"))});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(xml_value(reply.body, "Code"), "InvalidRequest");
  reply = post("/obj?uploadId=" + id, "<CompleteMultipartUpload>" + parts_xml + "</CompleteMultipartUpload>");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(xml_value(reply.body, "Code"), "EntityTooSmall");
  EXPECT_EQ(xml_value(reply.body, "MinSizeAllowed"), std::to_string(5 * kMiB));

  Request abort;
  abort.method = "DELETE";
  abort.target = "/obj?uploadId=" + id;
  EXPECT_EQ(curl(abort).status, 204);
  reply = put_file("/obj?partNumber=1&uploadId=" + id, temp("small"));
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(xml_value(reply.body, "Code"), "NoSuchUpload");
  EXPECT_FALSE(server_->stat_object(kBucket, "obj"));
}

TEST_F(S3ServerTest, PartsInFlightAreCountedAsTheServerSeesThem) {
  write_file(temp("part"), pattern_bytes(4096, 3));
  const CurlReply created = post("/obj?uploads=", "");
  ASSERT_EQ(created.status, 200);
  const std::string id = uri_encode(xml_value(created.body, "UploadId"));
  server_->inject({{"match", {{"operation", "UploadPart"}}}, {"stall", true}, {"count", 3}});

  std::vector<int> statuses(3);
  std::vector<std::thread> uploads;
  for (int n = 1; n <= 3; n++) {
    uploads.emplace_back([&, n] {
      statuses[n - 1] = put_file("/obj?partNumber=" + std::to_string(n) + "&uploadId=" + id, temp("part")).status;
    });
  }
  // The three are held by the server until released.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server_->multipart_stats().in_flight < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server_->multipart_stats().in_flight, 3);
  EXPECT_EQ(server_->release_stalls(), 3);
  for (auto& upload : uploads) upload.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
  S3MultipartStats stats = server_->multipart_stats();
  EXPECT_EQ(stats.in_flight, 0);
  EXPECT_EQ(stats.max_in_flight, 3);

  server_->reset_multipart_stats();
  EXPECT_EQ(put_file("/obj?partNumber=4&uploadId=" + id, temp("part")).status, 200);
  EXPECT_EQ(server_->multipart_stats().max_in_flight, 1);
}

TEST_F(S3ServerTest, InjectedFaultsChangeTheNextMatchingReply) {
  const std::string content = pattern_bytes(64 * 1024, 5);
  server_->put_object(kBucket, "obj", content);
  struct Case {
    const char* name;
    nlohmann::json fault;
    uint32_t exit_code; // curl's
    int status;
    std::string code;                 // <Code> of the reply, if any
    size_t body_size;                 // bytes received; SIZE_MAX: the whole object
    std::vector<std::string> headers; // extra request headers
    int max_time_seconds = 60;
    std::string literal_body; // the body expected, when not a piece of the object
  };
  constexpr size_t kWhole = SIZE_MAX;
  const std::vector<Case> cases = {
      {"SlowDown", {{"error", "SlowDown"}}, 0, 503, "SlowDown", 0, {}, 60, ""},
      {"InternalError", {{"error", "InternalError"}}, 0, 500, "InternalError", 0, {}, 60, ""},
      {"RequestTimeout", {{"error", "RequestTimeout"}}, 0, 400, "RequestTimeout", 0, {}, 60, ""},
      {"ExpiredToken", {{"error", "ExpiredToken"}}, 0, 400, "ExpiredToken", 0, {}, 60, ""},
      {"RequestTimeTooSkewed", {{"error", "RequestTimeTooSkewed"}}, 0, 403, "RequestTimeTooSkewed", 0, {}, 60, ""},
      {"error inside a 200", {{"error", "InternalError"}, {"in_200", true}}, 0, 200, "InternalError", 0, {}, 60, ""},
      {"reset", {{"reset", true}}, 56, 0, "", 0, {}, 60, ""},
      {"dropped", {{"drop", true}}, 52, 0, "", 0, {}, 60, ""},
      {"cut body", {{"cut_body_after", 1000}}, 18, 200, "", 1000, {}, 60, ""},
      {"cleanly ended body", {{"end_body_after", 1000}}, 18, 200, "", 1000, {}, 60, ""},
      {"stalled body", {{"stall_body_after", 5000}}, 28, 200, "", 5000, {}, 2, ""},
      {"raw short reply", {{"raw", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}}, 18, 200, "", 3, {}, 60, "abc"},
      {"range ignored", {{"ignore_range", true}}, 0, 200, "", kWhole, {"Range: bytes=100-199"}, 60, ""},
      {"custom reply", {{"reply", {{"status", 200}, {"body", "hello"}}}}, 0, 200, "", 5, {}, 60, "hello"},
      {"delayed", {{"delay_ms", 10}}, 0, 200, "", kWhole, {}, 60, ""},
      {"padded error body",
       {{"error", "SlowDown"}, {"body_padding", 9 * kMiB}},
       0,
       503,
       "SlowDown",
       9 * kMiB,
       {},
       60,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->inject(c.fault);
    Request r;
    r.target = "/obj";
    r.headers = c.headers;
    r.max_time_seconds = c.max_time_seconds;
    const CurlReply reply = curl(r);
    EXPECT_EQ(reply.exit_code, c.exit_code);
    EXPECT_EQ(reply.status, c.status);
    if (!c.code.empty()) {
      EXPECT_EQ(xml_value(reply.body, "Code"), c.code);
      EXPECT_GE(reply.body.size(), c.body_size);
    } else if (!c.literal_body.empty()) {
      EXPECT_EQ(reply.body, c.literal_body);
    } else if (c.body_size == kWhole) {
      EXPECT_TRUE(reply.body == content);
    } else {
      EXPECT_TRUE(reply.body == content.substr(0, c.body_size)) << reply.body.size();
    }
    if (c.code == "RequestTimeTooSkewed") {
      EXPECT_NE(parse_time(xml_value(reply.body, "ServerTime")), -1);
    }
    // The fault is used up: the next request is answered as usual.
    const CurlReply next = get("/obj");
    EXPECT_EQ(next.status, 200);
    EXPECT_TRUE(next.body == content);
  }

  server_->inject({{"connection_close", true}});
  EXPECT_EQ(get("/obj").headers["connection"], "close");
  EXPECT_EQ(get("/obj").headers["connection"], "keep-alive");
}

TEST_F(S3ServerTest, FaultsMatchCountAndSkip) {
  server_->put_object(kBucket, "obj", "content");
  server_->put_object(kBucket, "other", "content");
  const uint64_t id = server_->inject(
      {{"match", {{"operation", "GetObject"}, {"key", "obj"}}}, {"error", "SlowDown"}, {"count", 2}, {"skip", 1}});
  EXPECT_EQ(get("/other").status, 200);
  std::vector<int> statuses;
  for (int i = 0; i < 4; i++) statuses.push_back(get("/obj").status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 503, 503, 200}));
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[2].fault, id);
  EXPECT_EQ(requests[1].fault, 0u);

  server_->inject({{"match", {{"method", "PUT"}}}, {"error", "InternalError"}, {"count", -1}});
  write_file(temp("object"), "new");
  EXPECT_EQ(get("/obj").status, 200);
  EXPECT_EQ(put_file("/obj", temp("object")).status, 500);
  EXPECT_EQ(put_file("/obj", temp("object")).status, 500);
  server_->clear_faults();
  EXPECT_EQ(put_file("/obj", temp("object")).status, 200);

  EXPECT_THROW(server_->inject({{"error", "SlowDown"}, {"bogus", 1}}), std::runtime_error);
  EXPECT_THROW(server_->inject({{"reset", true}, {"drop", true}}), std::runtime_error);
  EXPECT_THROW(server_->inject({{"match", {{"operation", "GetObject"}}}}), std::runtime_error);
}

// openssl s_client reports a TLS connection that ends without close_notify.
TEST_F(S3ServerTest, CutBodiesEndWithoutTlsCloseNotify) {
  const auto fetch = [&](const nlohmann::json& fault) {
    server_->inject(fault);
    uint32_t exit_code = 0;
    // An unsigned request: its 403 reply is the body that is cut.
    return run({"/bin/sh", "-c",
                "printf 'GET /obj HTTP/1.1\\r\\nHost: bkt.s3.us-east-1.amazonaws.com\\r\\n\\r\\n' | "
                "timeout 30 openssl s_client -connect \"127.0.0.1:$1\" -CAfile \"$2\" "
                "-servername bkt.s3.us-east-1.amazonaws.com -quiet -ign_eof 2>&1",
                "sh", std::to_string(server_->port()), shared_test_pki().ca().string()},
               &exit_code);
  };
  const std::string cut = fetch({{"cut_body_after", 10}});
  EXPECT_THAT(cut, HasSubstr("\r\n\r\n<?xml vers"));
  EXPECT_THAT(cut, HasSubstr("unexpected eof"));
  const std::string ended = fetch({{"end_body_after", 10}});
  EXPECT_THAT(ended, HasSubstr("\r\n\r\n<?xml vers"));
  EXPECT_THAT(ended, ::testing::Not(HasSubstr("unexpected eof")));
  EXPECT_THAT(ended, ::testing::Not(HasSubstr("</Error>")));
}

TEST_F(S3ServerTest, ConnectionsAreKeptAliveAndRequestsRecorded) {
  server_->put_object(kBucket, "obj", "content");
  // One curl run, two requests: the second reuses the connection.
  std::vector<std::string> command = {"curl",        "-s",
                                      "--max-time",  "60",
                                      "--aws-sigv4", "aws:amz:us-east-1:s3",
                                      "--user",      std::string(kKeyId) + ":" + kSecret,
                                      "-H",          std::string("x-amz-content-sha256: ") + kEmptySha256,
                                      "-o",          "/dev/null",
                                      "-o",          "/dev/null",
                                      "-D",          temp("headers").string()};
  for (const auto& argument : server_->curl_connect_arguments(S3ServerProcess::virtual_host(kBucket))) {
    command.push_back(argument);
  }
  command.push_back("https://bkt.s3.us-east-1.amazonaws.com/obj");
  command.push_back("https://bkt.s3.us-east-1.amazonaws.com/obj?x-id=GetObject");
  run(command);
  EXPECT_THAT(read_file(temp("headers")), HasSubstr("Keep-Alive: timeout=20"));

  const auto connections = server_->connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].requests, 2u);
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.connection, connections[0].id);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.path, "/obj");
    EXPECT_EQ(request.operation, "GetObject");
    EXPECT_EQ(request.bucket, kBucket);
    EXPECT_EQ(request.key, "obj");
    EXPECT_EQ(request.status, 200);
    EXPECT_TRUE(request.finished);
    EXPECT_EQ(request.headers.at("host"), "bkt.s3.us-east-1.amazonaws.com");
    EXPECT_THAT(request.headers.at("authorization"), HasSubstr("Credential=AKIDTESTBED0001/"));
    EXPECT_NEAR(request.time_ms / 1000, now_seconds(), 120);
  }
  EXPECT_EQ(requests[0].query, "");
  EXPECT_EQ(requests[1].query, "x-id=GetObject");
  EXPECT_LT(requests[0].seq, requests[1].seq);
  EXPECT_EQ(server_->requests(requests[0].seq).size(), 1u);
}

TEST_F(S3ServerTest, ObjectsPersistInADataFolder) {
  const auto data = temp("data");
  start_server(data);
  EXPECT_EQ(server_->data_folder(), data);
  const std::string content = pattern_bytes(3000, 9);
  write_file(temp("object"), content);
  ASSERT_EQ(put_file("/dir/a%20b/..%2Fc", temp("object")).status, 200);
  const std::optional<S3ObjectInfo> before = server_->stat_object(kBucket, "dir/a b/../c");
  ASSERT_TRUE(before);
  // The key's file stays inside the bucket's folder.
  EXPECT_EQ(before->file.parent_path(), data / kBucket);

  start_server(data);
  const CurlReply reply = get("/dir/a%20b/..%2Fc");
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body == content);
  EXPECT_EQ(reply.header("etag"), before->etag);
  EXPECT_EQ(xml_values(get("/?list-type=2").body, "Key"), (std::vector<std::string>{"dir/a b/../c"}));
}

TEST_F(S3ServerTest, LargeObjectsStreamThroughFiles) {
  constexpr uint64_t kSize = 300 * kMiB;
  {
    std::ofstream out(temp("large"), std::ios::binary);
    std::mt19937_64 random(42);
    std::vector<uint64_t> block(kMiB / 8);
    for (uint64_t done = 0; done < kSize; done += kMiB) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), kMiB);
    }
  }
  const std::string expected = sha256_hex(temp("large"));
  ASSERT_EQ(put_file("/large", temp("large"), {}, "UNSIGNED-PAYLOAD").status, 200);
  const std::optional<S3ObjectInfo> info = server_->stat_object(kBucket, "large", true);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, kSize);
  EXPECT_EQ(info->sha256, expected);

  const CurlReply tail = get("/large", {"Range: bytes=" + std::to_string(kSize - kMiB) + "-"});
  EXPECT_EQ(tail.status, 206);
  std::ifstream in(temp("large"), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(kSize - kMiB));
  std::string last(kMiB, '\0');
  in.read(last.data(), static_cast<std::streamsize>(kMiB));
  EXPECT_TRUE(tail.body == last);

  Request whole;
  whole.target = "/large";
  whole.read_body = false;
  const CurlReply reply = curl(whole);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(sha256_hex(reply.body_file), expected);
}

// A stopped server: the open connections end (a held request gets no
// reply), new ones are refused, and once it listens again the same port
// serves the same objects.
TEST_F(S3ServerTest, AStoppedServerRefusesConnectionsUntilItListensAgainOnItsPort) {
  server_->put_object(kBucket, "obj", "content");
  server_->inject({{"match", {{"operation", "GetObject"}}}, {"stall", true}});
  std::future<CurlReply> held = std::async(std::launch::async, [&] { return get("/obj"); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server_->control({{"op", "stalled"}}).value("count", 0) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the GET was never held";
    std::this_thread::yield();
  }
  server_->control({{"op", "stop_listening"}});
  const CurlReply ended = held.get();
  EXPECT_EQ(ended.exit_code, 52u) << "an empty reply: " << ended.status;
  const CurlReply refused = get("/obj");
  EXPECT_EQ(refused.exit_code, 7u) << "could not connect: " << refused.status;
  EXPECT_NO_THROW(server_->control({{"op", "stop_listening"}})) << "a second stop changes nothing";

  server_->control({{"op", "listen_again"}});
  const CurlReply served = get("/obj");
  EXPECT_EQ(served.exit_code, 0u);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "content");
  EXPECT_NO_THROW(server_->control({{"op", "listen_again"}})) << "listening already";
}

TEST_F(S3ServerTest, ControlRefusesBadCommandsAndTheServerEndsWithItsOwner) {
  EXPECT_THROW(server_->control({{"op", "no-such-op"}}), std::runtime_error);
  EXPECT_THROW(server_->put_object("missing-bucket", "k", "v"), std::runtime_error);
  EXPECT_THROW(server_->set_credentials({{"bad/key", "secret"}}), std::runtime_error);
  EXPECT_NO_THROW(server_->control({{"op", "ping"}}));

  const uint16_t port = server_->port();
  const pid_t pid = server_->process_id();
  const std::filesystem::path data = server_->data_folder();
  EXPECT_TRUE(std::filesystem::exists(data));
  server_.reset();
  // Reaped, its temporary folder gone, its port closed.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(data));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

} // namespace
} // namespace testbed
