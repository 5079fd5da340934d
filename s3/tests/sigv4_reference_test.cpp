// Differential check of the signer against an implementation that is not
// ours: the AWS SDK for JavaScript's Signature V4 signer (npm modules pinned
// in package-lock.json, installed by scripts/setup), driven by
// sigv4_reference.mjs. Requests of every shape the client sends are
// generated from a fixed seed; both signers must give the same Authorization.

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/base64.h"
#include "common/digest.h"
#include "common/tests/test_files.h"
#include "s3/request_signing.h"

namespace virel {
namespace {

namespace http = boost::beast::http;

// The payload hash of the shapes without a body: SHA-256 over zero bytes.
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// One request in a neutral form that both signers are fed from: to_beast builds the input of ours
// and to_json that of the reference. The headers are a list of pairs, so their order and the
// spelling of their names survive.
struct GeneratedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  // Equal to the value of the x-amz-content-sha256 header. The body itself is not kept, because
  // signing needs only its hash.
  std::string payload_hash;
  std::string region;
  int64_t time = 0;
  AwsCredentials credentials;
};

// Draws requests from one random engine, so each draw moves all later ones: adding or reordering a
// draw changes the requests that follow. The standard leaves the algorithm of its distributions
// open, so another standard library may give another set. That does no harm, since both signers
// get their requests from the same run.
class RequestGenerator {
public:
  explicit RequestGenerator(uint32_t seed) : random_(seed) {}

  GeneratedRequest make(int index) {
    GeneratedRequest r;
    r.region = pick({"us-east-1", "eu-central-1", "ap-southeast-2", "us-west-1", "eu-west-2"});
    r.time = range(1'400'000'000, 2'100'000'000);
    r.credentials.access_key_id = "AKIA" + text(16, "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
    r.credentials.secret_access_key = base64_encode(bytes(30));
    // Odd indexes carry a session token; with nine shapes, each shape gets both.
    if (index % 2 == 1) r.credentials.session_token = "FwoGZXIvYXdz" + base64_encode(bytes(range(40, 120)));

    const bool wasabi = range(0, 1) == 1;
    const std::string bucket = pick({"examplebucket", "dxq-backups", "b.with.dots", "node-store-01"});
    // add picks one of the spellings at random. Signature V4 lowercases header names, so the
    // choice must not lead the two signers apart.
    add(r, {"Host", "host", "HOST"}, bucket + ".s3." + r.region + (wasabi ? ".wasabisys.com" : ".amazonaws.com"));
    add(r, {"User-Agent", "user-agent"}, "dxq/1.0 (linux)");

    const std::string key = "/" + text(8, "0123456789abcdef") + "-" + text(4, "0123456789abcdef") + "/" +
                            pick({"blocks", "files", "overlays", "missing_file_blocks"}) + "/" +
                            text(12, "0123456789abcdef") + pick({".blk", ".meta", ".ovl", ""});
    // Stays in place for shapes without a body; PutObject, UploadPart and CompleteMultipartUpload
    // replace it.
    std::string body_hash = kEmptyHash;
    // The index alone selects the shape, so coverage of the shapes does not depend on the seed.
    // Indexes 4 and 13, for example, are both CreateMultipartUpload, the first without a session
    // token and the second with one.
    switch (index % 9) {
      case 0: { // ListObjectsV2, continuation tokens with + / =
        r.method = "GET";
        std::vector<std::string> query = {"list-type=2", "prefix=" + uri_encode(prefix())};
        if (range(0, 3) != 0) query.push_back("continuation-token=" + uri_encode(continuation_token()));
        if (range(0, 1) == 1) query.push_back("max-keys=" + std::to_string(range(1, 1000)));
        if (range(0, 1) == 1) query.push_back("delimiter=" + uri_encode("/"));
        // The blank in "z z" must be percent-encoded in the query, a place where encoders differ
        // between %20 and a plus sign.
        if (range(0, 2) == 0) query.push_back("start-after=" + uri_encode(prefix() + "z z"));
        // The canonical request sorts the query parameters, so a shuffled target tests that
        // sorting.
        r.target = "/?" + join_shuffled(query);
        break;
      }
      case 1: // ranged GET
        r.method = "GET";
        r.target = key;
        add(r, {"Range", "range"},
            "bytes=" + std::to_string(range(0, 1000)) + "-" + std::to_string(range(1001, 52428800)));
        break;
      case 2:
        r.method = "HEAD";
        r.target = key;
        break;
      case 3: { // PutObject
        r.method = "PUT";
        r.target = key;
        const std::string body = bytes(range(0, 4096));
        body_hash = hex(calc_sha256_string(body));
        add(r, {"Content-Length", "content-length"}, std::to_string(body.size()));
        add(r, {"Content-Type", "content-type"}, pick({"application/octet-stream", "text/plain; charset=utf-8"}));
        // Random bytes, not the MD5 of the body: nothing here is sent to a server, and a signer
        // treats the value as plain text. The checksum header below is filled the same way.
        if (range(0, 1) == 1) add(r, {"Content-MD5", "content-md5"}, base64_encode(bytes(16)));
        add(r, {"x-amz-storage-class", "X-Amz-Storage-Class"}, pick({"STANDARD", "GLACIER_IR"}));
        if (range(0, 1) == 1) add(r, {"x-amz-checksum-sha256", "X-Amz-Checksum-SHA256"}, base64_encode(bytes(32)));
        if (range(0, 1) == 1) add(r, {"X-Amz-Meta-Origin", "x-amz-meta-origin"}, "restore tool");
        if (range(0, 1) == 1) add(r, {"Expect"}, "100-continue");
        break;
      }
      case 4: // CreateMultipartUpload: the bare "uploads"
        r.method = "POST";
        // A parameter without "=". Its canonical form is "uploads=", so a signer that copies the
        // query as it stands gives another signature.
        r.target = key + "?uploads";
        add(r, {"x-amz-storage-class", "X-AMZ-STORAGE-CLASS"}, pick({"STANDARD", "GLACIER_IR"}));
        add(r, {"x-amz-checksum-algorithm", "X-Amz-Checksum-Algorithm"}, "SHA256");
        break;
      case 5: { // UploadPart
        r.method = "PUT";
        r.target =
            key + "?" +
            join_shuffled({"partNumber=" + std::to_string(range(1, 10000)), "uploadId=" + uri_encode(upload_id())});
        const std::string body = bytes(range(1, 8192));
        body_hash = hex(calc_sha256_string(body));
        add(r, {"Content-Length"}, std::to_string(body.size()));
        add(r, {"x-amz-checksum-sha256", "X-Amz-Checksum-Sha256"}, base64_encode(calc_sha256_string(body)));
        break;
      }
      case 6: { // CompleteMultipartUpload
        r.method = "POST";
        r.target = key + "?uploadId=" + uri_encode(upload_id());
        const std::string body =
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber></Part>"
            "</CompleteMultipartUpload>";
        body_hash = hex(calc_sha256_string(body));
        add(r, {"Content-Type", "content-type"}, "application/xml");
        add(r, {"Content-Length"}, std::to_string(body.size()));
        break;
      }
      case 7:
        r.method = "DELETE";
        r.target = key;
        break;
      case 8: // AbortMultipartUpload
        r.method = "DELETE";
        r.target = key + "?uploadId=" + uri_encode(upload_id());
        break;
    }
    if (range(0, 1) == 1) add(r, {"Accept", "accept"}, "*/*");
    // Added after the switch, when body_hash is final. The header and payload_hash must agree, as
    // both enter the canonical request.
    add(r, {"x-amz-content-sha256", "X-Amz-Content-Sha256", "X-AMZ-CONTENT-SHA256"}, body_hash);
    r.payload_hash = body_hash;
    // Signed headers are sorted by name, so their order in the request must not matter. The
    // shuffle covers all headers, Host included.
    std::shuffle(r.headers.begin(), r.headers.end(), random_);
    return r;
  }

private:
  // Both ends are included: range(0, 1) is an even choice between two values, and pick and text
  // subtract 1 from the size to stay inside their lists. low must not exceed high, so neither may
  // be given an empty list.
  int64_t range(int64_t low, int64_t high) { return std::uniform_int_distribution<int64_t>(low, high)(random_); }
  std::string pick(std::initializer_list<const char*> choices) {
    return *(choices.begin() + range(0, static_cast<int64_t>(choices.size()) - 1));
  }
  std::string text(size_t size, const std::string& alphabet) {
    std::string out;
    for (size_t i = 0; i < size; ++i) out += alphabet[static_cast<size_t>(range(0, alphabet.size() - 1))];
    return out;
  }
  std::string bytes(int64_t size) {
    std::string out;
    for (int64_t i = 0; i < size; ++i) out += static_cast<char>(range(0, 255));
    return out;
  }
  static std::string hex(const std::string& digest) { return testing::to_hex(digest); }
  void add(GeneratedRequest& r, std::initializer_list<const char*> names, const std::string& value) {
    r.headers.emplace_back(pick(names), value);
  }
  std::string join_shuffled(std::vector<std::string> parameters) {
    std::shuffle(parameters.begin(), parameters.end(), random_);
    std::string out;
    for (const std::string& p : parameters) out += (out.empty() ? "" : "&") + p;
    return out;
  }
  // Opaque Base64 text: the first bytes give "+++/", an odd length pads "=".
  std::string continuation_token() { return base64_encode("\xfb\xef\xbf" + bytes(3 * range(4, 40) + range(1, 2))); }
  // The Base64 part can hold "+", "/" and "=", which must be encoded, while the tail draws on "_",
  // "-" and "~", which must be left as they are.
  std::string upload_id() { return base64_encode(bytes(range(30, 60))) + "." + text(6, "abcdefXYZ_-~"); }
  std::string prefix() {
    // Covers an empty start, nested folders, UTF-8 letters outside ASCII, and "+" and "=" inside a
    // key. The digits at the end keep the prefix from ever being empty.
    return pick({"", "node-1/", "node-1/blocks/", "\xc3\x9cml\xc3\xa4ut/files/", "a+b=c/"}) + text(3, "0123456789");
  }

  std::mt19937 random_;
};

nlohmann::json to_json(const GeneratedRequest& r) {
  nlohmann::json headers = nlohmann::json::array();
  // Each header becomes a two-element array. An object keyed by name would lose the shuffled
  // order.
  for (const auto& [name, value] : r.headers) headers.push_back({name, value});
  return {{"method", r.method},
          {"target", r.target},
          {"headers", headers},
          {"region", r.region},
          {"service", "s3"},
          {"time", r.time},
          {"access_key_id", r.credentials.access_key_id},
          {"secret_access_key", r.credentials.secret_access_key},
          {"session_token", r.credentials.session_token}};
}

// Builds the request without its body, since the payload hash is handed to the signer separately.
// The result is unsigned, and each call gives a fresh copy.
http::request<http::empty_body> to_beast(const GeneratedRequest& r) {
  http::request<http::empty_body> request;
  request.method_string(r.method);
  request.target(r.target);
  for (const auto& [name, value] : r.headers) request.insert(name, value);
  return request;
}

TEST(SigV4ReferenceTest, MatchesTheSdkSigner) {
  const std::filesystem::path source = DXQ_SOURCE_DIR;
  // Checked first so that a missing installation is reported with its remedy, not as a failure of
  // the node script.
  for (const char* module : {"@smithy/signature-v4", "@aws-crypto/sha256-js"}) {
    ASSERT_TRUE(std::filesystem::exists(source / "node_modules" / module / "package.json"))
        << "npm module " << module << " is missing under " << (source / "node_modules")
        << ": run scripts/setup, which installs the pinned modules of package-lock.json with npm ci";
  }
  reset_server_time_offset();

  RequestGenerator generator(20240607);
  std::vector<GeneratedRequest> requests;
  std::vector<std::string> ours;
  testing::TempFolder folder;
  {
    // The block ends the stream's life, which flushes and closes the file before node reads it.
    std::ofstream input(folder / "requests.jsonl", std::ios::binary);
    // Six rounds of the nine shapes: each shape occurs six times, three of them with a session
    // token.
    for (int i = 0; i < 54; ++i) {
      GeneratedRequest r = generator.make(i);
      auto request = to_beast(r);
      // Signs for the generated time instead of the current one; the reference signer gets the
      // same time through the JSON.
      sign_request_v4_at(request, r.payload_hash, r.region, "s3", r.credentials, r.time);
      // Copied into a string of its own, because the request holding the header is gone after this
      // pass of the loop.
      ours.emplace_back(request["Authorization"]);
      // One request per line: dump without indentation writes no line breaks. It throws on text
      // that is not valid UTF-8, which is why random bytes enter a request only as Base64 or
      // through a hash.
      input << to_json(r).dump() << '\n';
      requests.push_back(std::move(r));
    }
  }

  // What the generated set covers; a generator change must keep it.
  std::set<std::string> methods;
  bool token_plus = false, token_slash = false, token_equals = false, mixed_case = false;
  size_t with_token = 0;
  for (const GeneratedRequest& r : requests) {
    methods.insert(r.method);
    if (r.target.find("continuation-token=") != std::string::npos) {
      token_plus |= r.target.find("%2B") != std::string::npos;
      token_slash |= r.target.find("%2F") != std::string::npos;
      token_equals |= r.target.find("%3D") != std::string::npos;
    }
    for (const auto& h : r.headers) {
      mixed_case |= std::any_of(h.first.begin(), h.first.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    }
    with_token += r.credentials.session_token.empty() ? 0 : 1;
  }
  EXPECT_EQ(methods, (std::set<std::string>{"DELETE", "GET", "HEAD", "POST", "PUT"}));
  EXPECT_TRUE(token_plus && token_slash && token_equals && mixed_case);
  // Both kinds must occur, with and without a token. With 54 requests and a token on the odd
  // indexes, the count is 27.
  EXPECT_GT(with_token, 0u);
  EXPECT_LT(with_token, requests.size());

  // The script is named relative to the source folder, hence the cd. The quotes keep paths with
  // blanks in one piece.
  const std::string command = "cd '" + source.string() + "' && node s3/tests/sigv4_reference.mjs < '" +
                              (folder / "requests.jsonl").string() + "'";
  std::istringstream output(testing::run_tool(command));
  std::vector<std::string> reference;
  for (std::string line; std::getline(output, line);) reference.push_back(line);
  // Output line i belongs to request i, so a lost or extra line would shift the pairs. Stopping
  // here also keeps the index into reference within bounds below.
  ASSERT_EQ(reference.size(), requests.size()) << "the reference signer failed (see its error output above)";

  for (size_t i = 0; i < requests.size(); ++i) {
    // A fresh copy, needed only for the failure message, which shows the generated input and our
    // canonical request next to the differing signatures.
    auto request = to_beast(requests[i]);
    EXPECT_EQ(ours[i], reference[i]) << "request " << i << ": " << to_json(requests[i]).dump()
                                     << "\nour canonical request:\n"
                                     << build_canonical_request(request, requests[i].payload_hash).text;
  }
}

} // namespace
} // namespace virel
