/*
 * Builds the REST replies of the backup service and installs them as routes of a
 * RoutedHttpsServer. Most replies are fixed text under a path that begins with the restore token;
 * the files reply picks one of two prepared encodings of the restore plan per request. The
 * encoding goes from protobuf bytes through an optional Zstandard frame to Base64.
 */
#include "testbed/backup_service/backup_service_rest.h"

#include <stdexcept>

#include <zstd.h>

#include <openssl/evp.h>

namespace testbed {

namespace {

std::string base64(const std::string& bytes) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // appends: 4 bytes need 4 * 2 + 1 = 9. The resize below drops the NUL and leaves 8.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(size));
  return text;
}

std::string zstd_frame(const std::string& bytes) {
  // ZSTD_compressBound is the worst case, so the output always fits; the frame is cut to its real
  // size afterwards.
  std::string frame(ZSTD_compressBound(bytes.size()), '\0');
  const size_t size = ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 3);
  if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
  frame.resize(size);
  return frame;
}

} // namespace

std::vector<std::string> signal_test_names() { return {kRestBackendHost, kRestAgentHost, kResourcesHost}; }

std::string encode_restore_plan(const vrk::ImageRestorePlan& plan, bool compressed) {
  std::string bytes;
  if (!plan.SerializeToString(&bytes)) throw std::runtime_error("restore plan does not serialise");
  return base64(compressed ? zstd_frame(bytes) : bytes);
}

// Each entry sends a host's port 443 to the server's loopback port, so clients keep using the
// real-looking names in their URLs.
std::vector<std::string> BackupServiceRest::connect_to() const {
  const std::string target = ":443:127.0.0.1:" + std::to_string(server_.port());
  return {std::string(kRestBackendHost) + target, std::string(kRestAgentHost) + target,
          std::string(kResourcesHost) + target};
}

// The rest brings its own leading slash: token T and "/plans" give
// "/ws/backup/api/image-restore/T/plans".
std::string BackupServiceRest::token_path(const std::string& token, const std::string& rest) {
  return std::string(kRestBasePath) + "/" + token + rest;
}

void BackupServiceRest::add_token(const std::string& token, const std::string& device_json) {
  server_.route("GET", token_path(token, "/plans"), RouteReply::text(200, device_json));
  server_.route("PATCH", token_path(token, "/keep-alive"), RouteReply::text(204, ""));
  server_.route("POST", token_path(token, "/create-activity"), RouteReply::text(201, ""));
}

void BackupServiceRest::add_plan_jobs(const std::string& token, int64_t plan, const std::string& jobs_json) {
  server_.route("GET", token_path(token, "/plans/" + std::to_string(plan) + "/jobs"), RouteReply::text(200, jobs_json));
}

void BackupServiceRest::add_job_files(const std::string& token, int64_t plan, int64_t job,
                                      const vrk::ImageRestorePlan& plan_record, const std::string& files_json,
                                      const std::string& network_storage_json) {
  // Both forms are encoded at installation, so a plan that fails to encode throws here and not
  // while a request is served. The handler holds copies, as it outlives this call's arguments.
  const std::string compressed = encode_restore_plan(plan_record, true);
  const std::string plain = encode_restore_plan(plan_record, false);
  // Starts with the quote that closes the "protobuf" string. Base64 needs no JSON escaping, but
  // the two JSON arguments go in unchecked and must be valid as given.
  const std::string rest = "\",\"files\":" + files_json + ",\"backupNetworkStorage\":" + network_storage_json + "}";
  const std::string path =
      token_path(token, "/plans/" + std::to_string(plan) + "/jobs/" + std::to_string(job) + "/files");
  server_.route("GET", path, [compressed, plain, rest](const RoutedRequest& request) {
    const bool compress = request.target.find("?compress=true") != std::string::npos;
    return RouteReply::text(200, "{\"protobuf\":\"" + (compress ? compressed : plain) + rest);
  });
}

void BackupServiceRest::serve_signals(unsigned status) {
  server_.route("POST", kAgentSignalPath, RouteReply::text(status, ""));
}

} // namespace testbed
