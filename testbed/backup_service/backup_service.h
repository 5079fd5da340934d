#pragma once
// BackupService: the testbed's whole backup service in one object. Its REST
// side (a RoutedHttpsServer under the backend and agent host names) and its
// gRPC side (a ReplicatorTestServer) share one state:
//
// - a restore token is accepted on both sides: the plans, jobs, files,
//   keep-alive and create-activity endpoints of the token, and the gRPC
//   sign-in with it;
// - a plan belongs to the device of one or more tokens; a job of the plan is
//   one record, listed over REST (plans/{plan}/jobs) and over gRPC
//   (GetImageJobsWithData), whose files reply carries the job's file list,
//   its network-share record and its restore plan (with the storage
//   credentials of the moment: set_credentials changes what the next files
//   request gets);
// - one record of what the client did on both sides, in arrival order.
//
// REST replies: plans 200 (the device and its plans), jobs 200 (a JSON
// array), files 200, keep-alive 204, create-activity 201, the agent signal
// endpoint the status set (200 at first), the clock (GET "/ws/clock", also
// over plain HTTP at clock_host()) 200 with the service's time in
// milliseconds since 1970 as decimal digits. The jobs and files paths name
// a plan by its number or its "id" text and a job by its number or its
// guid. An unknown token, plan or job gets 404 with an "errorMessage"; a known endpoint asked with another method gets
// 405; any other path the server's 404 "no route". fail_next() replaces the
// replies of an endpoint before anything else is looked at.
//
// All servers listen on 127.0.0.1 with the server leaf of the PKI given,
// which must name kRestBackendHost, kRestAgentHost and 127.0.0.1
// (backup_service_test_pki() does). Clients reach the REST side through the
// connect-to lines of connect_to() and the gRPC side at 127.0.0.1:grpc_port().
//
// Threads: every public member may be called from any thread, also while
// requests are served. The destructor stops both servers (waiting for the
// calls in progress) before the state goes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "protocol/common.pb.h"
#include "protocol/rest.pb.h"
#include "testbed/backup_service/backup_service_rest.h"
#include "testbed/backup_service/replicator_service.h"
#include "testbed/backup_service/routed_https_server.h"
#include "testbed/tls/test_pki.h"

namespace testbed {

// A PKI made once per process (removed at exit) whose server leaf names the
// backend and agent hosts, kTestPkiExtraName and the script's own names.
// Throws std::runtime_error when it cannot be made.
const TestPki& backup_service_test_pki();
// Removes that PKI's folder now, for a program that ends with _Exit, which
// runs no destructor of statics. Nothing may use the PKI afterwards.
void remove_backup_service_test_pki() noexcept;

// The device a restore token opens (the plans reply).
struct ServiceDevice {
  std::string company_name = "DXQ Test Company";
  std::string organization_name = "DXQ Test Organization";
  std::string device_name = "restore-target";
  std::string device_type = "SERVER";
  std::string device_class = "WINDOWS";
  std::string device_backup_status = "OK";
  std::string division_uid;
  int64_t node_id = 0;
};

// A backup plan of the device.
struct ServicePlan {
  int64_t plan_id = 0; // "planId", and the plan of the jobs and files paths
  std::string uid;     // "id"
  std::string name;
  std::string type = "IMAGE";
  std::string destination = "CLOUD";
};

// One entry of a job's file list.
struct ServiceFile {
  uint64_t id = 0;
  uint64_t revision_id = 0;
  std::string name;
  int64_t date = 0;
  uint64_t size = 0;
};

struct ServiceNetworkShare {
  std::string path;
  std::string username;
  std::string password;
  std::string domain;
};

// A backup job: job.plan_id() and job.id() name it.
struct ServiceJob {
  vrk::Job job; // as GetImageJobsWithData sends it
  std::vector<ServiceFile> files;
  ServiceNetworkShare network_share;
  // The restore plan of the files reply. When its access key id is empty,
  // the credentials of the last set_credentials() for all jobs fill it.
  vrk::ImageRestorePlan restore_plan;
};

// Temporary object-storage credentials as a restore plan carries them.
struct StorageCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  int64_t expires = 0; // seconds since 1970 on the service's clock
};

// One request or call the service received.
struct ServiceEvent {
  uint64_t seq = 0;   // 1, 2, ... over both sides, in arrival order
  std::string side;   // "rest" or "grpc"
  std::string method; // "GET", "PATCH", ... or the RPC name
  // REST: "plans", "jobs", "files", "keep-alive", "create-activity",
  // "signal"; "" for any other path.
  std::string endpoint;
  std::string target; // REST: path and query, the restore token as "***********"
  std::string host;   // REST: the Host header
  std::string token;  // REST: the restore token of the path
  int64_t plan = 0;   // REST: the ids of the path, 0 when none
  int64_t job = 0;
  std::string body; // REST: the request body
  // REST: the HTTP status sent; gRPC: the status code, -1 while the call runs.
  int status = -1;

  // "GET plans", "PATCH keep-alive", "AuthenticateImageRestoreTool", or for
  // a path of no endpoint the method and the path ("GET /favicon.ico").
  std::string name() const;
};

using ServiceRecord = std::vector<ServiceEvent>;

// The names of the events, in order.
std::vector<std::string> event_names(const ServiceRecord& record);

class BackupService {
public:
  // Listens at once. Throws when a server cannot start or the PKI's files
  // cannot be read.
  explicit BackupService(const TestPki& pki = backup_service_test_pki());
  ~BackupService();
  BackupService(const BackupService&) = delete;
  BackupService& operator=(const BackupService&) = delete;

  uint16_t rest_port() const noexcept { return rest_->port(); }
  uint16_t grpc_port() const noexcept { return replicator_->port(); }
  const TestPki& pki() const noexcept { return pki_; }
  // "HOST:443:127.0.0.1:PORT" for the backend and the agent host.
  std::vector<std::string> connect_to() const;

  // The two sides, for their own knobs and records (routes added to the
  // REST server take precedence and are recorded too).
  RoutedHttpsServer& rest_server() noexcept { return *rest_; }
  ReplicatorTestServer& replicator() noexcept { return *replicator_; }

  // Accepts the token on both sides; a known token gets the new device.
  void add_token(const std::string& token, const ServiceDevice& device = {});
  // Both sides refuse the token from now on (open gRPC sessions stay).
  void remove_token(const std::string& token);
  std::vector<std::string> tokens() const;

  // Adds (or replaces) the plan and lists it in the token's device. Throws
  // std::invalid_argument for an unknown token or a plan id below 1.
  void add_plan(const std::string& token, const ServicePlan& plan);
  // Adds the job under its plan on both sides. Throws std::invalid_argument
  // for an unknown plan, a job id below 1 or a job that is there already.
  void add_job(const ServiceJob& job);

  // The credentials of every job's restore plan from now on (and of jobs
  // added later without credentials of their own).
  void set_credentials(const StorageCredentials& credentials);
  // The credentials of one job's restore plan.
  void set_credentials(int64_t plan_id, int64_t job_id, const StorageCredentials& credentials);
  // Replaces a job's restore plan as given.
  void set_restore_plan(int64_t plan_id, int64_t job_id, const vrk::ImageRestorePlan& plan);
  // The restore plan the next files request of the job gets.
  vrk::ImageRestorePlan restore_plan(int64_t plan_id, int64_t job_id) const;

  // Status of the agent signal endpoint's replies.
  void set_signal_status(unsigned status);
  // The reply of a backend host's component endpoint for one component id
  // (host as the client names it, kRestBackendHost or kRestAgentHost);
  // nullopt: 404 again. Any reply works: a body that is no JSON, an empty
  // one, a delay, a reset (no answer).
  void set_component_reply(const std::string& host, const std::string& id, std::optional<RouteReply> reply);
  // The folder whose files the resources host serves by path ("/tools/x"
  // is <folder>/tools/x); none: every file is 404. fail_next("resource")
  // and fail_next("component") change the next replies as for the others.
  void set_resources_folder(std::filesystem::path folder);
  // "127.0.0.1:PORT" of the plain HTTP listener, which serves the clock.
  std::string clock_host() const;
  // The clock's time from now on (empty: the system clock); it is called on
  // the serving threads under the service's lock.
  void set_clock_source(std::function<std::chrono::system_clock::time_point()> source);
  // The clock's replies from now on, status and body as given (nullopt:
  // the time again).
  void set_clock_reply(std::optional<RouteReply> reply);
  // The next count requests to endpoint (an ServiceEvent::endpoint name) get
  // reply; a negative count: every request from now on; 0 clears. Throws
  // std::invalid_argument for an unknown endpoint.
  void fail_next(const std::string& endpoint, int count, RouteReply reply);
  // The next count requests of the endpoint wait delay, then get their usual
  // reply (count as for fail_next).
  void delay_next(const std::string& endpoint, int count, std::chrono::milliseconds delay);
  // gRPC: every open session is forgotten (their calls get UNAUTHENTICATED).
  void expire_sessions();

  // The events after seq since.
  ServiceRecord record(uint64_t since = 0) const;
  void clear_record();
  // Waits until predicate (called under the service's lock: it must not
  // call back) holds for the whole record, or the timeout passes.
  bool wait_for_record(const std::function<bool(const ServiceRecord&)>& predicate,
                       std::chrono::milliseconds timeout) const;

private:
  struct Token {
    ServiceDevice device;
    std::vector<int64_t> plans; // in the order added
  };
  struct Fault {
    int count = 0;
    RouteReply reply;
    // Only reply.delay counts: the request is then answered as usual.
    bool pass_on = false;
  };
  using JobKey = std::pair<int64_t, int64_t>;

  RouteReply handle(const RoutedRequest& request);
  // A path's plan text (the plan's uid) and job text (the job's guid) as
  // the numbers they stand for; ids already known stay. The caller holds
  // mutex_.
  void resolve_ids(int64_t& plan, int64_t& job, const std::string& plan_text, const std::string& job_text) const;
  RouteReply handle_known(const RoutedRequest& request, const std::string& endpoint, const std::string& token,
                          int64_t plan, int64_t job);
  void note_rest(const RoutedRequest& request, const RouteReply& reply);
  uint64_t note_call_started(const std::string& method);
  // Caller holds mutex_.
  RouteReply resource_reply(const std::string& path) const;
  void note_call_finished(uint64_t seq, grpc::StatusCode code);
  // Caller holds mutex_.
  uint64_t append(ServiceEvent event);

  const TestPki pki_;

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::map<std::string, Token> tokens_;
  std::map<int64_t, ServicePlan> plans_;
  std::map<JobKey, ServiceJob> jobs_;
  std::optional<StorageCredentials> credentials_;
  unsigned signal_status_ = 200;
  std::map<std::pair<std::string, std::string>, RouteReply> components_;
  std::filesystem::path resources_folder_;
  std::function<std::chrono::system_clock::time_point()> clock_source_;
  std::optional<RouteReply> clock_reply_;
  std::map<std::string, Fault> faults_;
  ServiceRecord record_;
  uint64_t next_seq_ = 1;

  // Last, so that they stop before the state above goes.
  std::unique_ptr<RoutedHttpsServer> rest_;
  std::unique_ptr<ReplicatorTestServer> replicator_;
};

} // namespace testbed
