#pragma once
// ReplicatorTestServer: the gRPC side of the testbed's backup service. A
// C++ gRPC server of vrk.Replicator on 127.0.0.1 (ephemeral port) over TLS
// with the shared test PKI's server leaf, serving the calls the tool makes:
// AuthenticateImageRestoreTool, GetImageJobsWithData, StartImageRestoreJob,
// UpdateImageRestoreJob, UpdateImageRestoreJobResumeCount,
// UpdateImageRestoreState, Create/Extend/ReleaseNodeStorageLock,
// GetActiveRestoreToken, GetImageRestoreJobs and GetJobIdByGuid. Every other
// method answers UNIMPLEMENTED (the generated base's answer).
//
// State: accepted restore tokens, sessions, plan jobs, image-restore jobs
// with their update history (the service stamps a job's start_time when it
// starts, keeps it through the tool's updates, and stamps updated_time at
// each update, on the server's clock), node storage locks; knobs to expire sessions,
// fail the next calls of a method with a chosen status, slow down the
// sign-in, stall or cut streams. Every call is recorded with the "token"
// metadata it carried. What the service asserts of its client is collected
// in violations(): the sign-in must carry no "token" metadata, every other
// call must carry one, and no lock may lapse while held.
//
// Sessions: a sign-in with an accepted restore token opens a session whose
// token is "session-<n>"; a call whose "token" is no open session is
// answered UNAUTHENTICATED. A sign-in with an empty restore token opens a
// session only for a machine_id that image-restore jobs are held for, and
// that session is bound to the machine: it may list the machine's jobs
// (GetImageRestoreJobs), ask its active restore token, update the
// machine's own job records (the three Update calls) and, while the machine
// has an unfinished job, take read locks and extend and release the locks
// it took itself; any other call, or one naming another machine or lock,
// is answered PERMISSION_DENIED. An unknown machine without a key is
// refused as a wrong key is.
//
// An observer, when set, is told of every call the server receives (the
// unimplemented methods too) when it arrives and when its status goes out.
//
// Threads: gRPC's server threads run the handlers; every public member may
// be called from any thread, also while calls are served. The destructor
// wakes stalled streams, shuts the server down and waits for its handlers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "protocol/brennick.grpc.pb.h"

namespace testbed {

struct ReplicatorCall {
  std::string method;               // "GetJobIdByGuid"
  std::optional<std::string> token; // the "token" metadata, when sent
};

struct ReplicatorUpdate {
  std::string method; // "UpdateImageRestoreJob", "UpdateImageRestoreJobResumeCount", ...
  vrk::ImageRestoreJob job;
};

struct ReplicatorLock {
  int64_t lock_id = 0;
  std::string namespace_id;
  vrk::LockType type = vrk::READ_LOCK;
  virel::Clock::SteadyTime end; // on the server's clock
};

// A lock request as the service received it.
struct ReplicatorLockCall {
  std::string method;  // "CreateNodeStorageLock", "ExtendNodeStorageLock", "ReleaseNodeStorageLock"
  int64_t lock_id = 0; // the request's, or the new lock's for a create
  std::string namespace_id;
  vrk::LockType type = vrk::READ_LOCK;
  double seconds = 0;
  bool granted = false;
};

struct ReplicatorTestServerOptions {
  // PEM chain (leaf first) and key; empty = the shared test PKI's server leaf.
  std::filesystem::path certificate_chain;
  std::filesystem::path private_key;
  // The time of lock ends and lapses and of the job records' times; null:
  // system_clock(). A test that
  // must not see a lock lapse while the machine is slow gives a FakeClock.
  // It outlives the server.
  virel::Clock* clock = nullptr;
};

// Both run on gRPC's threads without the server's lock. started gets the RPC
// name before the handler runs and returns a tag; finished gets that tag and
// the status code sent.
struct ReplicatorCallObserver {
  std::function<uint64_t(const std::string& method)> started;
  std::function<void(uint64_t tag, grpc::StatusCode code)> finished;
};

class ReplicatorTestServer {
public:
  // Listens at once; throws std::runtime_error when the server cannot start
  // or the certificate cannot be read.
  ReplicatorTestServer();
  explicit ReplicatorTestServer(ReplicatorTestServerOptions options);
  ~ReplicatorTestServer();
  ReplicatorTestServer(const ReplicatorTestServer&) = delete;
  ReplicatorTestServer& operator=(const ReplicatorTestServer&) = delete;

  uint16_t port() const noexcept;

  // Sessions.
  void accept_restore_token(const std::string& token);
  // Later sign-ins with the token are refused; open sessions stay.
  void revoke_restore_token(const std::string& token);
  // Every open session is forgotten: their calls get UNAUTHENTICATED.
  void expire_sessions();
  // Sign-ins hand out an empty session token (which opens no session).
  void issue_empty_session_tokens(bool empty);
  // Each sign-in takes this long from its arrival before it answers; a
  // change applies to the sign-ins waiting already (a shorter delay
  // answers them at once), and the server's stop ends their wait.
  void set_sign_in_delay(std::chrono::milliseconds delay);
  // The sign-in requests received, in order.
  std::vector<vrk::AuthenticateImageRestoreToolRequest> sign_ins() const;

  // The next count calls of method (its RPC name) are answered with code
  // and message before anything else is looked at; a negative count fails
  // every call from now on.
  void fail_next(const std::string& method, int count, grpc::StatusCode code, const std::string& message);

  // Streams: after `messages` messages of method's stream, wait until the
  // client cancels (or the deadline passes, or the server stops).
  void stall_stream_after(const std::string& method, int messages);
  // After `messages` messages, end the stream with this status (once).
  void end_stream_after(const std::string& method, int messages, grpc::StatusCode code, const std::string& text);
  // A pause before each streamed message.
  void set_stream_pause(std::chrono::milliseconds pause);

  // Service data. GetActiveRestoreToken answers the token set here for the
  // machine (an empty one too), else the token of the machine's newest
  // unfinished restore job, else "" (an update that carries no token keeps
  // the job's). GetImageRestoreJobs streams the
  // machine's unfinished (PROCESSING or RUNNING) jobs in the order they
  // were first registered, by this call or StartImageRestoreJob.
  void set_active_restore_token(const std::string& machine_uuid, const std::string& token);
  void add_plan_job(const vrk::Job& job); // listed under job.plan_id()
  void add_image_restore_job(const vrk::ImageRestoreJob& job);
  // GetJobIdByGuid answers the id set here, else that of the plan job with
  // the GUID (add_plan_job), else NOT_FOUND.
  void set_job_id(const std::string& job_guid, int64_t job_id);

  // What happened.
  std::vector<ReplicatorCall> calls() const;
  std::vector<ReplicatorUpdate> updates() const;
  // The restore_job of each StartImageRestoreJob request as it came (the
  // stored record also holds the times the service keeps).
  std::vector<vrk::ImageRestoreJob> job_starts() const;
  // Image-restore jobs as they stand now, by guid.
  std::map<std::string, vrk::ImageRestoreJob> image_restore_jobs() const;
  std::vector<ReplicatorLockCall> lock_calls() const;
  std::vector<ReplicatorLock> held_locks() const;
  std::vector<std::string> violations() const;

  // Replaces the observer (empty members: none).
  void observe(ReplicatorCallObserver observer);

  struct State;

private:
  std::shared_ptr<State> state_;
  class Service;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

} // namespace testbed
