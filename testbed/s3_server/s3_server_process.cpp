/*
 * Runs the S3 test server, a Node script, as a child process and drives it from C++ tests. The
 * constructor turns the options into command-line arguments, starts the child and reads the port
 * and data folder from its announcement. After that, every method that talks to the server builds
 * a JSON command with an "op" name and sends it through control(), and the readers turn the reply
 * into plain structs. Required reply fields are read with at(), which throws when one is missing,
 * so a change in the script's replies shows up as an exception here.
 */
#include "testbed/s3_server/s3_server_process.h"

#include "common/base64.h"
#include "testbed/tls/test_pki.h"

namespace testbed {

namespace {

// Limits for the child to announce itself after its start and to end when it is stopped.
constexpr auto kStartTimeout = std::chrono::seconds(60);
constexpr auto kStopTimeout = std::chrono::seconds(10);

// The server may send null for a text it does not have; that becomes an empty string, where
// get<std::string>() would throw.
std::string text_or_empty(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

} // namespace

// Starts the server and returns once its announcement has been read, so port_ and data_folder_ are
// valid for the whole life of the object.
S3ServerProcess::S3ServerProcess(S3ServerOptions options) {
  // The chain and the key are filled in separately from the shared test PKI. A caller with a
  // certificate of its own therefore gives both, since a chain works only with its own key.
  if (options.certificate_chain.empty() || options.private_key.empty()) {
    const TestPki& pki = shared_test_pki();
    if (options.certificate_chain.empty()) options.certificate_chain = pki.server_chain();
    if (options.private_key.empty()) options.private_key = pki.server_key();
  }
  std::vector<std::string> arguments = {DXQ_NODE_EXECUTABLE,
                                        DXQ_S3_SERVER_SCRIPT,
                                        "--cert",
                                        options.certificate_chain.string(),
                                        "--key",
                                        options.private_key.string(),
                                        "--keep-alive-timeout",
                                        std::to_string(options.keep_alive_timeout_seconds),
                                        "--min-part-size",
                                        std::to_string(options.min_part_size)};
  // Without a folder the flag is left out, and the server's announcement tells which folder it
  // uses.
  if (!options.data_folder.empty()) {
    arguments.push_back("--data");
    arguments.push_back(options.data_folder.string());
  }
  // The flag is repeated for each bucket.
  for (const std::string& bucket : options.buckets) {
    arguments.push_back("--bucket");
    arguments.push_back(bucket);
  }
  if (options.verbose) arguments.push_back("--verbose");

  // The arguments are moved into the child's options, so the vector must not be used after this.
  child_.emplace(ControlledChildOptions{"s3 test server", std::move(arguments), true, kStartTimeout, kStopTimeout});
  const nlohmann::json& announcement = child_->announcement();
  // No port is passed on the command line; the server names the one it listens on.
  port_ = announcement.at("port").get<uint16_t>();
  data_folder_ = announcement.at("data").get<std::string>();
  // Comes last because it sends a command, which needs the running child.
  if (!options.credentials.empty()) set_credentials(options.credentials);
}

S3ServerProcess::~S3ServerProcess() = default;

// The single way to the server for all commands below. Callers can use it directly for an
// operation that has no method of its own.
nlohmann::json S3ServerProcess::control(nlohmann::json command, std::chrono::seconds timeout) {
  return child_->control(std::move(command), timeout);
}

// Builds the virtual-host form of an S3 address, in which the bucket is the first part of the host
// name.
std::string S3ServerProcess::virtual_host(const std::string& bucket, const std::string& region) {
  return bucket + ".s3." + region + ".amazonaws.com";
}

// Arguments that make curl reach this server under a real S3 host name. --connect-to changes only
// where the connection goes, so the TLS name and the Host header, which an S3 signature covers,
// still carry the given host. --noproxy keeps a proxy from the environment out of the way, and
// --cacert makes curl accept the test certificate authority.
std::vector<std::string> S3ServerProcess::curl_connect_arguments(const std::string& host) const {
  return {"--noproxy",    "*",
          "--cacert",     shared_test_pki().ca().string(),
          "--connect-to", host + ":443:127.0.0.1:" + std::to_string(port_)};
}

// Sends the whole list in one command.
void S3ServerProcess::set_credentials(const std::vector<S3Credential>& credentials) {
  nlohmann::json list = nlohmann::json::array();
  for (const S3Credential& c : credentials) {
    nlohmann::json entry = {
        {"access_key_id", c.access_key_id}, {"secret_access_key", c.secret_access_key}, {"expired", c.expired}};
    // Left out for long-term credentials, so that the server sees no token instead of an empty
    // one.
    if (!c.session_token.empty()) entry["session_token"] = c.session_token;
    list.push_back(std::move(entry));
  }
  control({{"op", "set_credentials"}, {"credentials", std::move(list)}});
}

void S3ServerProcess::set_token_expired(const std::string& session_token, bool expired) {
  control({{"op", "set_token_expired"}, {"session_token", session_token}, {"expired", expired}});
}

void S3ServerProcess::set_clock_offset(std::chrono::milliseconds offset) {
  // Dividing as a double keeps fractions and the sign: 1500 ms becomes 1.5 seconds and -250 ms
  // becomes -0.25.
  control({{"op", "set_clock_offset"}, {"seconds", static_cast<double>(offset.count()) / 1000.0}});
}

void S3ServerProcess::create_bucket(const std::string& bucket) {
  control({{"op", "create_bucket"}, {"bucket", bucket}});
}

void S3ServerProcess::put_object(const std::string& bucket, const std::string& key, std::string_view content) {
  // Base64 keeps any bytes intact through the JSON line.
  control({{"op", "put_object"}, {"bucket", bucket}, {"key", key}, {"content_base64", virel::base64_encode(content)}});
}

void S3ServerProcess::put_object_from_file(const std::string& bucket, const std::string& key,
                                           const std::filesystem::path& file) {
  // Sends the path and not the bytes, so a large file does not pass through the JSON line. The
  // server opens the file itself, and a relative path would depend on its working folder.
  control({{"op", "put_object"}, {"bucket", bucket}, {"key", key}, {"from_file", file.string()}});
}

// Stores the same content under each key with a single command, which suits tests that need many
// objects.
void S3ServerProcess::put_objects(const std::string& bucket, const std::vector<std::string>& keys,
                                  std::string_view content) {
  nlohmann::json objects = nlohmann::json::array();
  // The content travels as JSON text here and not as Base64, so it has to be valid UTF-8;
  // put_object takes any bytes.
  for (const std::string& key : keys) objects.push_back({{"key", key}, {"content", std::string(content)}});
  control({{"op", "put_objects"}, {"bucket", bucket}, {"objects", std::move(objects)}});
}

// Returns nothing for an object that does not exist, so callers can tell that from an empty
// object, whose size is 0.
std::optional<S3ObjectInfo> S3ServerProcess::stat_object(const std::string& bucket, const std::string& key,
                                                         bool with_sha256) {
  const nlohmann::json reply =
      control({{"op", "stat_object"}, {"bucket", bucket}, {"key", key}, {"sha256", with_sha256}});
  // Has to come before the reads below, which throw when a field is missing.
  if (!reply.value("exists", false)) return std::nullopt;
  S3ObjectInfo info;
  info.size = reply.at("size").get<uint64_t>();
  info.etag = text_or_empty(reply.at("etag"));
  info.last_modified = text_or_empty(reply.at("last_modified"));
  info.content_type = text_or_empty(reply.at("content_type"));
  info.checksum_sha256 = text_or_empty(reply.at("checksum_sha256"));
  // Read with a default, unlike its neighbours, because the field may be absent; sha256 is then
  // empty.
  info.sha256 = text_or_empty(reply.value("sha256", nlohmann::json()));
  info.file = text_or_empty(reply.at("file"));
  return info;
}

uint64_t S3ServerProcess::inject(const nlohmann::json& fault) {
  // The reply holds a list of ids; a single fault is sent, so the first one is its id.
  return control({{"op", "inject"}, {"fault", fault}}).at("ids").at(0).get<uint64_t>();
}

void S3ServerProcess::clear_faults() { control({{"op", "clear_faults"}}); }

// Returns how many stalled requests the server let go.
int S3ServerProcess::release_stalls() { return control({{"op", "release_stalls"}}).at("released").get<int>(); }

// Fetches the server's request log from the point given by since and keeps the order of the reply.
std::vector<S3RecordedRequest> S3ServerProcess::requests(uint64_t since) {
  const nlohmann::json reply = control({{"op", "requests"}, {"since", since}});
  std::vector<S3RecordedRequest> out;
  for (const nlohmann::json& r : reply.at("requests")) {
    S3RecordedRequest request;
    request.seq = r.at("seq").get<uint64_t>();
    request.connection = r.at("connection").get<uint64_t>();
    request.time_ms = r.at("time_ms").get<int64_t>();
    request.method = text_or_empty(r.at("method"));
    request.path = text_or_empty(r.at("path"));
    request.query = text_or_empty(r.at("query"));
    request.operation = text_or_empty(r.at("operation"));
    request.bucket = text_or_empty(r.at("bucket"));
    request.key = text_or_empty(r.at("key"));
    for (const auto& [name, value] : r.at("headers").items()) request.headers[name] = text_or_empty(value);
    // 0 stands for a request that has no status number, for example one sent as null.
    request.status = r.at("status").is_number() ? r.at("status").get<int>() : 0;
    request.finished = r.value("finished", false);
    // 0 means that no fault is recorded for the request.
    request.fault = r.at("fault").is_number() ? r.at("fault").get<uint64_t>() : 0;
    out.push_back(std::move(request));
  }
  return out;
}

void S3ServerProcess::clear_requests() { control({{"op", "clear_requests"}}); }

std::vector<S3ConnectionRecord> S3ServerProcess::connections() {
  const nlohmann::json reply = control({{"op", "connections"}});
  std::vector<S3ConnectionRecord> out;
  for (const nlohmann::json& c : reply.at("connections")) {
    // The third value is true while the connection is open, which the server shows by a null
    // closed_ms. The values are given by position, so their order must match the fields of
    // S3ConnectionRecord.
    out.push_back({c.at("id").get<uint64_t>(), c.at("requests").get<uint64_t>(), c.at("closed_ms").is_null(),
                   c.value("remote_port", 0)});
  }
  return out;
}

S3MultipartStats S3ServerProcess::multipart_stats() {
  const nlohmann::json reply = control({{"op", "multipart_stats"}});
  // By position as well: the current number first, then the highest.
  return {reply.at("in_flight").get<int>(), reply.at("max_in_flight").get<int>()};
}

void S3ServerProcess::reset_multipart_stats() { control({{"op", "reset_multipart_stats"}}); }

} // namespace testbed
