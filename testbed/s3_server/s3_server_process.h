#pragma once
// S3ServerProcess: the testbed's object store (testbed/s3_server/s3_server.mjs
// under Node.js) run as a child process on 127.0.0.1, for tests and
// benchmarks. It verifies AWS Signature V4 with the AWS SDK's signer and
// answers as S3 does; see testbed/s3_server/README.md for what it serves and
// for the faults it can inject.
//
// The constructor starts the server and returns once it listens (throws
// std::runtime_error when it cannot); the destructor closes the server's
// standard input, which ends it, and kills it if it has not ended within a
// few seconds. A server that loses its owner (the test process dies) ends by
// itself the same way.
//
// Control calls talk to the server over its standard input and output, one
// JSON line each way. Any thread may call them; calls are serialised. A
// refused command or a server that has gone throws std::runtime_error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "testbed/child/controlled_child.h"

namespace testbed {

struct S3Credential {
  S3Credential() = default;
  S3Credential(std::string key_id, std::string secret, std::string token = {}, bool is_expired = false)
      : access_key_id(std::move(key_id)),
        secret_access_key(std::move(secret)),
        session_token(std::move(token)),
        expired(is_expired) {}

  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token; // empty: a long-term key, sent without a token
  bool expired = false;      // the session token has expired
};

struct S3ServerOptions {
  std::filesystem::path certificate_chain; // empty: shared_test_pki().server_chain()
  std::filesystem::path private_key;       // empty: shared_test_pki().server_key()
  // Where objects are kept (and found again by a later server). Empty: a
  // private temporary folder of the server's own, removed when it ends.
  std::filesystem::path data_folder;
  std::vector<std::string> buckets;      // made at start
  std::vector<S3Credential> credentials; // handed over after start, never on the command line
  int keep_alive_timeout_seconds = 20;
  uint64_t min_part_size = 5 * 1024 * 1024; // of every multipart part but the last
  bool verbose = false;                     // one line per request on standard error
};

struct S3RecordedRequest {
  uint64_t seq = 0;
  uint64_t connection = 0; // S3ConnectionRecord::id
  int64_t time_ms = 0;     // the host's wall clock, not the server's offset clock
  std::string method;
  std::string path;      // as sent, still percent-encoded
  std::string query;     // as sent, without the '?'
  std::string operation; // "GetObject", "UploadPart", ... or "Unknown"
  std::string bucket;
  std::string key;
  std::map<std::string, std::string> headers; // lower-case names; repeats joined with ","
  int status = 0;                             // 0 while unanswered or when no reply was sent
  bool finished = false;                      // the whole reply was sent
  uint64_t fault = 0;                         // the id of the fault applied, 0 for none
};

struct S3ConnectionRecord {
  uint64_t id = 0;
  uint64_t requests = 0;
  bool open = false;
  int remote_port = 0;
};

struct S3MultipartStats {
  int in_flight = 0;     // UploadPart requests begun and not yet answered
  int max_in_flight = 0; // the most at any time since start or reset_multipart_stats
};

struct S3ObjectInfo {
  uint64_t size = 0;
  std::string etag;          // with its quotes
  std::string last_modified; // 2024-01-31T12:00:00Z
  std::string content_type;
  std::string checksum_sha256; // the stored x-amz-checksum-sha256 (composite "...-N" for multipart); may be empty
  std::string sha256;          // hex SHA-256 of the bytes, when asked for
  std::filesystem::path file;
};

class S3ServerProcess {
public:
  explicit S3ServerProcess(S3ServerOptions options = {});
  ~S3ServerProcess();
  S3ServerProcess(const S3ServerProcess&) = delete;
  S3ServerProcess& operator=(const S3ServerProcess&) = delete;

  uint16_t port() const { return port_; }
  const std::filesystem::path& data_folder() const { return data_folder_; }
  pid_t process_id() const { return child_->process_id(); }

  // "<bucket>.s3.<region>.amazonaws.com": a name the test PKI's server leaf
  // carries; connect it to 127.0.0.1:port().
  static std::string virtual_host(const std::string& bucket, const std::string& region = "us-east-1");
  // curl arguments that reach this server under host (port 443 of the URL)
  // and trust the test CA: --noproxy, --cacert, --connect-to.
  std::vector<std::string> curl_connect_arguments(const std::string& host) const;

  // Sends one command ({"op": ...}; see README.md) and returns the reply's
  // fields. Throws std::runtime_error with the server's text when refused.
  nlohmann::json control(nlohmann::json command, std::chrono::seconds timeout = std::chrono::seconds(300));

  void set_credentials(const std::vector<S3Credential>& credentials);
  void set_token_expired(const std::string& session_token, bool expired = true);
  // The server's clock becomes the host's clock plus offset.
  void set_clock_offset(std::chrono::milliseconds offset);
  void create_bucket(const std::string& bucket);
  void put_object(const std::string& bucket, const std::string& key, std::string_view content);
  // Copies a file's bytes as the object (large objects without a pipe copy).
  void put_object_from_file(const std::string& bucket, const std::string& key, const std::filesystem::path& file);
  // Many objects at once, each with the same content.
  void put_objects(const std::string& bucket, const std::vector<std::string>& keys, std::string_view content = {});
  std::optional<S3ObjectInfo> stat_object(const std::string& bucket, const std::string& key, bool with_sha256 = false);

  // Adds a fault (the JSON of README.md); returns its id.
  uint64_t inject(const nlohmann::json& fault);
  void clear_faults();
  // Lets requests held by a {"stall": true} fault go on; returns how many.
  int release_stalls();

  std::vector<S3RecordedRequest> requests(uint64_t since = 0);
  void clear_requests();
  std::vector<S3ConnectionRecord> connections();
  S3MultipartStats multipart_stats();
  void reset_multipart_stats();

private:
  std::optional<ControlledChild> child_;
  uint16_t port_ = 0;
  std::filesystem::path data_folder_;
};

} // namespace testbed
