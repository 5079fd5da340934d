#pragma once
// BackupServiceRest: the REST endpoints of the testbed's backup service,
// installed as routes of a RoutedHttpsServer: per restore token the plans
// reply, the keep-alive (204), create-activity (201), a plan's jobs and a
// job's files (the restore plan as Base64 of a Zstandard frame with
// "?compress=true", as Base64 of the plain serialised plan without), and the
// agent signal endpoint. Requests to an unknown token or job get the
// server's 404.
//
// The client reaches the server through a connect-to map: the backend host
// (it carries the "app." marker, so the signal goes to "agent-" + host) and
// the agent host both map to the server's port; the server's certificate
// must name both (signal_test_names()).
//
// Fault knobs are the server's own: replace a route with route() or
// route_sequence() after installing. The server records every request.
// Threads: as the server's; install routes before the client runs.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/rest.pb.h"
#include "testbed/backup_service/routed_https_server.h"

namespace testbed {

inline constexpr const char* kRestBackendHost = "app.backup.dxq.test";
inline constexpr const char* kRestAgentHost = "agent-app.backup.dxq.test";
inline constexpr const char* kRestBasePath = "/ws/backup/api/image-restore";
inline constexpr const char* kAgentSignalPath = "/ws/agent/signal";
inline constexpr const char* kClockPath = "/ws/clock";
// The component endpoint of the backend hosts:
// kComponentPathPrefix + <component id> + kComponentPathSuffix.
inline constexpr const char* kComponentPathPrefix = "/ws/infrastructure/component/";
inline constexpr const char* kComponentPathSuffix = "/default-version";
// The resources host: files of a folder the test fills (update builds,
// "/tools/", recovery images), on the same server and port.
inline constexpr const char* kResourcesHost = "resources.backup.dxq.test";

// The DNS names a server certificate needs for the hosts above.
std::vector<std::string> signal_test_names();

// The Base64 text of the plan, in a Zstandard frame when compressed.
std::string encode_restore_plan(const vrk::ImageRestorePlan& plan, bool compressed);

class BackupServiceRest {
public:
  explicit BackupServiceRest(RoutedHttpsServer& server) : server_(server) {}

  // "HOST:443:127.0.0.1:PORT" for the backend and agent hosts.
  std::vector<std::string> connect_to() const;

  // Plans (GET, 200 with device_json), keep-alive (PATCH, 204) and
  // create-activity (POST, 201) of the token.
  void add_token(const std::string& token, const std::string& device_json);
  void add_plan_jobs(const std::string& token, int64_t plan, const std::string& jobs_json);
  // The files reply: the revisions and network-share object as given, and
  // "protobuf" built from the plan by the request's compress flag.
  void add_job_files(const std::string& token, int64_t plan, int64_t job, const vrk::ImageRestorePlan& plan_record,
                     const std::string& files_json, const std::string& network_storage_json);
  // The agent signal endpoint, answering status.
  void serve_signals(unsigned status = 200);

  static std::string token_path(const std::string& token, const std::string& rest);

private:
  RoutedHttpsServer& server_;
};

} // namespace testbed
