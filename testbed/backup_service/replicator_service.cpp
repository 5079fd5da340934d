/*
 * Runs a Replicator gRPC server over TLS on a loopback port, with its records in memory and knobs
 * for faults, delays and broken streams. gRPC's threads and the test's own calls meet in one
 * State, guarded by its mutex. A client signs in first and gets a session token; later calls carry
 * it as "token" metadata. Every handler passes through admit(), which logs the call, applies a
 * planned fault and checks the session, and then takes the mutex again to work on the records. An
 * interceptor reports the start and end of calls to an observer.
 */
#include "testbed/backup_service/replicator_service.h"

#include <condition_variable>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_interceptor.h>

#include "testbed/tls/test_pki.h"

namespace testbed {

// Shared by the server object, the service and the interceptors through a shared_ptr, so it lives
// until the last of them is gone.
struct ReplicatorTestServer::State {
  struct Fault {
    // Calls still to fail. A positive count goes down with each failure, zero lets calls through,
    // and a negative count fails every call until the entry is replaced.
    int count = 0;
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string message;
  };
  struct StreamEnd {
    // Messages written before the stream ends: 0 ends it before the first.
    int after = 0;
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string text;
  };

  explicit State(virel::Clock& clock) : clock(clock) {}

  // The service's time of its job records, in seconds since 1970.
  int64_t now_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  }

  virel::Clock& clock;
  // Guards the fields below it. It is not recursive, so a handler must not hold it when calling
  // admit() or stream(), which lock it themselves.
  mutable std::mutex mutex;
  std::condition_variable wake; // stopping or a knob changed
  bool stopping = false;

  std::set<std::string> restore_tokens;
  // Holds sessions of both kinds; one opened without a key has an entry in machine_sessions as
  // well.
  std::set<std::string> sessions;
  // Sessions opened without a restore key: the machine each is bound to,
  // and the locks such sessions took, with the session.
  std::map<std::string, std::string> machine_sessions;
  // Entries stay after a release. As next_lock never repeats an id, an old entry cannot match a
  // later lock.
  std::map<int64_t, std::string> lock_sessions;
  int next_session = 1;
  bool empty_session_tokens = false;
  // Counted from the arrival of the sign-in, in real time and not by the clock above.
  std::chrono::milliseconds sign_in_delay{0};
  std::vector<vrk::AuthenticateImageRestoreToolRequest> sign_ins;

  std::map<std::string, Fault> faults;
  // Messages written before the stream hangs. Unlike a stream_ends entry, a stall is not used up
  // by the stream it hits.
  std::map<std::string, int> stalls;
  std::map<std::string, StreamEnd> stream_ends;
  std::chrono::milliseconds stream_pause{0};

  // Tokens set by the test, by machine; they win over the token of an unfinished job.
  std::map<std::string, std::string> active_tokens;
  std::vector<vrk::Job> plan_jobs;
  std::map<std::string, vrk::ImageRestoreJob> restore_jobs;
  // Needed because restore_jobs is sorted by guid, while the newest unfinished job is found by
  // order of registration.
  std::vector<std::string> restore_job_order; // guids, first registration first
  std::map<std::string, int64_t> job_ids;

  int64_t next_lock = 7001;
  std::map<int64_t, ReplicatorLock> locks;
  // Locks seen past their end while still held. Membership keeps a lapse from being reported twice
  // and bars the lock from being extended.
  std::set<int64_t> lapsed;

  std::vector<ReplicatorCall> calls;
  std::vector<ReplicatorUpdate> updates;
  // The restore_job of each StartImageRestoreJob request, as it came.
  std::vector<vrk::ImageRestoreJob> job_starts;
  std::vector<ReplicatorLockCall> lock_calls;
  std::vector<std::string> violations;
  ReplicatorCallObserver observer;

  // Caller holds mutex. A guid registered again keeps its first place.
  void register_restore_job(const vrk::ImageRestoreJob& job) {
    // insert_or_assign reports true for a new guid only, so replacing a record adds no second
    // entry to the order.
    if (restore_jobs.insert_or_assign(job.guid(), job).second) restore_job_order.push_back(job.guid());
  }

  // Caller holds mutex. The machine's jobs that may still be resumed, in
  // registration order.
  std::vector<const vrk::ImageRestoreJob*> unfinished_jobs(const std::string& machine_uuid) const {
    // The pointers lead into restore_jobs, so they may be used only while the caller still holds
    // the mutex.
    std::vector<const vrk::ImageRestoreJob*> found;
    for (const std::string& guid : restore_job_order) {
      const vrk::ImageRestoreJob& job = restore_jobs.at(guid);
      if (job.machine_uuid() != machine_uuid) continue;
      if (job.status() != vrk::ImageRestoreJob::PROCESSING && job.status() != vrk::ImageRestoreJob::RUNNING) continue;
      found.push_back(&job);
    }
    return found;
  }

  // Caller holds mutex.
  bool holds_jobs_of(const std::string& machine_uuid) const {
    // Jobs of any status count here, finished ones too, unlike in unfinished_jobs(). A machine
    // whose jobs have all ended can therefore still sign in without a key.
    for (const auto& [guid, job] : restore_jobs) {
      if (job.machine_uuid() == machine_uuid) return true;
    }
    return false;
  }

  // Caller holds mutex.
  void note_lapsed_locks() {
    const auto now = clock.steady_now();
    for (const auto& [id, lock] : locks) {
      // A lock is good up to and including its end. Lapses are noticed only when this runs: with
      // an end at 30 s and the next look at 31 s the violation is recorded then, and later looks
      // add nothing. A lock released before a look is never reported.
      if (lock.end < now && lapsed.insert(id).second) {
        violations.push_back("lock " + std::to_string(id) + " lapsed while held");
      }
    }
  }
};

namespace {

using State = ReplicatorTestServer::State;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns nullopt when the client sent no such entry, which differs from an entry without text.
// The value is not NUL-terminated, hence the copy by length.
std::optional<std::string> token_metadata(const grpc::ServerContext& context) {
  const auto& metadata = context.client_metadata();
  const auto it = metadata.find("token");
  if (it == metadata.end()) return std::nullopt;
  return std::string(it->second.data(), it->second.size());
}

// Tells the observer of a call's arrival and of its status, for every
// method the server serves or refuses.
class ObservingInterceptor final : public grpc::experimental::Interceptor {
public:
  ObservingInterceptor(std::shared_ptr<State> state, std::string method)
      : state_(std::move(state)), method_(std::move(method)) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    // The observer is copied when the call arrives, so its end goes to the observer that saw its
    // start even if observe() has put in another one meanwhile. The callbacks run without the
    // mutex and may therefore call the server's own methods.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      {
        std::lock_guard lock(state_->mutex);
        observer_ = state_->observer;
      }
      if (observer_.started) tag_ = observer_.started(method_);
    }
    // Without a tag from the start there is nothing to match the end to, so such a call is not
    // reported.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS) && tag_ && observer_.finished) {
      observer_.finished(*tag_, methods->GetSendStatus().error_code());
    }
    // Needed on every path: gRPC holds the batch until the interceptor lets it proceed.
    methods->Proceed();
  }

private:
  std::shared_ptr<State> state_;
  std::string method_;
  ReplicatorCallObserver observer_;
  std::optional<uint64_t> tag_;
};

class ObservingInterceptorFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
public:
  explicit ObservingInterceptorFactory(std::shared_ptr<State> state) : state_(std::move(state)) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    // "/vrk.Replicator/GetJobIdByGuid" -> "GetJobIdByGuid"
    std::string method = info->method() ? info->method() : "";
    if (const size_t slash = method.rfind('/'); slash != std::string::npos) method.erase(0, slash + 1);
    // gRPC takes ownership of the interceptor and uses it for this one call, which is why it can
    // keep the call's observer and tag in members.
    return new ObservingInterceptor(state_, std::move(method));
  }

private:
  std::shared_ptr<State> state_;
};

} // namespace

class ReplicatorTestServer::Service final : public vrk::Replicator::Service {
public:
  explicit Service(std::shared_ptr<State> state) : state_(std::move(state)) {}

  grpc::Status AuthenticateImageRestoreTool(grpc::ServerContext* context,
                                            const vrk::AuthenticateImageRestoreToolRequest* request,
                                            vrk::AuthenticateImageRestoreToolResponse* response) override {
    // Taken before any locking, so time spent waiting for the mutex counts towards the delay.
    const auto arrived = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(state_->mutex);
      // Recorded ahead of admit(), so sign_ins() also lists requests that a planned fault or an
      // invalid token turns away.
      state_->sign_ins.push_back(*request);
    }
    if (grpc::Status status = admit(*context, "AuthenticateImageRestoreTool", true); !status.ok()) return status;
    std::unique_lock lock(state_->mutex);
    // The delay as it stands now: a test that shortens it lets a waiting
    // sign-in answer at once, and the server's stop ends every wait.
    while (!state_->stopping) {
      // Worked out anew after each wake-up. If a delay of 500 ms is cut to 100 ms at 200 ms after
      // arrival, the answer time already lies in the past and the loop ends.
      const auto answer_at = arrived + state_->sign_in_delay;
      if (std::chrono::steady_clock::now() >= answer_at) break;
      state_->wake.wait_until(lock, answer_at);
    }
    // A tool started again after a crash signs in before anyone enters a
    // key; the machine's own job records are what it may then reach.
    const bool keyless = request->dxq_token().empty();
    // Checked after the delay, so a token accepted or revoked during the wait decides the answer.
    if (keyless ? !state_->holds_jobs_of(request->machine_id())
                : state_->restore_tokens.count(request->dxq_token()) == 0) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid restore token");
    }
    if (state_->empty_session_tokens) {
      // The sign-in succeeds but registers no session, which shows how a client copes with a
      // useless answer.
      response->set_session_token("");
    } else {
      // Names count up from "session-1" and are not used again, even after expire_sessions().
      const std::string session = "session-" + std::to_string(state_->next_session++);
      state_->sessions.insert(session);
      if (keyless) state_->machine_sessions.emplace(session, request->machine_id());
      response->set_session_token(session);
    }
    return grpc::Status::OK;
  }

  grpc::Status GetActiveRestoreToken(grpc::ServerContext* context,
                                     const vrk::GetActiveImageRestoreTokenRequest* request,
                                     vrk::GetActiveImageRestoreTokenResponse* response) override {
    std::optional<std::string> bound;
    if (grpc::Status status = admit(*context, "GetActiveRestoreToken", false, &bound); !status.ok()) return status;
    std::lock_guard lock(state_->mutex);
    // bound is set for keyless sessions only; a session opened with a restore token may ask about
    // any machine.
    if (bound && *bound != request->machine_uuid()) return other_machine();
    const auto it = state_->active_tokens.find(request->machine_uuid());
    if (it != state_->active_tokens.end()) {
      // The test's token comes first, then that of the machine's unfinished job registered last.
      // With neither, the call still succeeds and the response has no token set.
      response->set_token(it->second);
    } else if (const auto jobs = state_->unfinished_jobs(request->machine_uuid()); !jobs.empty()) {
      response->set_token(jobs.back()->token());
    }
    return grpc::Status::OK;
  }

  grpc::Status GetImageJobsWithData(grpc::ServerContext* context, const vrk::GetImageJobsWithDataRequest* request,
                                    grpc::ServerWriter<vrk::GetImageJobsWithDataResponse>* writer) override {
    if (grpc::Status status = admit(*context, "GetImageJobsWithData"); !status.ok()) return status;
    std::vector<vrk::GetImageJobsWithDataResponse> messages;
    {
      // The matching jobs are copied under the mutex, and the block ends before stream() locks it
      // again. Changes made during the stream do not reach it.
      std::lock_guard lock(state_->mutex);
      for (const vrk::Job& job : state_->plan_jobs) {
        if (job.plan_id() != request->plan_id()) continue;
        messages.emplace_back();
        *messages.back().mutable_job() = job;
      }
    }
    return stream("GetImageJobsWithData", *context, *writer, messages);
  }

  grpc::Status GetImageRestoreJobs(grpc::ServerContext* context, const vrk::GetImageRestoreJobRequest* request,
                                   grpc::ServerWriter<vrk::GetImageRestoreJobResponse>* writer) override {
    std::optional<std::string> bound;
    if (grpc::Status status = admit(*context, "GetImageRestoreJobs", false, &bound); !status.ok()) return status;
    std::vector<vrk::GetImageRestoreJobResponse> messages;
    {
      std::lock_guard lock(state_->mutex);
      if (bound && *bound != request->machine_uuid()) return other_machine();
      // Finished jobs are left out even when asked for by guid. A request without a guid gets all
      // the machine's unfinished jobs, oldest registration first.
      for (const vrk::ImageRestoreJob* job : state_->unfinished_jobs(request->machine_uuid())) {
        if (!request->job_guid().empty() && job->guid() != request->job_guid()) continue;
        messages.emplace_back();
        messages.back().set_status(true);
        *messages.back().mutable_restore_job() = *job;
      }
    }
    return stream("GetImageRestoreJobs", *context, *writer, messages);
  }

  grpc::Status GetJobIdByGuid(grpc::ServerContext* context, const vrk::GetJobIdByGuidRequest* request,
                              vrk::GetJobIdByGuidResponse* response) override {
    if (grpc::Status status = admit(*context, "GetJobIdByGuid"); !status.ok()) return status;
    std::lock_guard lock(state_->mutex);
    // Numbers given through set_job_id() win over the ids of the plan jobs.
    const auto it = state_->job_ids.find(request->job_guid());
    if (it != state_->job_ids.end()) {
      response->set_job_id(it->second);
      return grpc::Status::OK;
    }
    // The backup jobs the service holds are known by their GUIDs too: the
    // tool asks for the number of the restore point it runs.
    for (const vrk::Job& job : state_->plan_jobs) {
      // A plan job without a guid must not match a request that leaves its guid out.
      if (!job.guid().empty() && job.guid() == request->job_guid()) {
        response->set_job_id(job.id());
        return grpc::Status::OK;
      }
    }
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such job");
  }

  grpc::Status StartImageRestoreJob(grpc::ServerContext* context, const vrk::StartImageRestoreJobRequest* request,
                                    vrk::StartImageRestoreJobResponse* response) override {
    std::optional<std::string> bound;
    if (grpc::Status status = admit(*context, "StartImageRestoreJob", false, &bound); !status.ok()) return status;
    std::lock_guard lock(state_->mutex);
    const vrk::ImageRestoreJob& job = request->restore_job();
    // A restore from image files on the machine needs no key (it reads no
    // backup of the service's): a keyless session registers that one
    // kind of job, for its own machine.
    if (bound && (job.restore_type() != vrk::LOCAL_OFFLINE || job.machine_uuid() != *bound)) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "the session holds no restore key");
    }
    // Kept as it came, before the times below are filled in, so a test can see what the tool
    // really sent.
    state_->job_starts.push_back(job);
    // The service keeps the times of its records: the job starts now.
    vrk::ImageRestoreJob stored = job;
    // A start time sent by the tool is kept; 0 counts as not set. The update time starts out equal
    // to the start time, whatever the request held.
    if (stored.start_time() == 0) stored.set_start_time(state_->now_seconds());
    stored.set_updated_time(stored.start_time());
    state_->register_restore_job(stored);
    // The guid is the tool's own; none is made up here. A guid already known replaces the stored
    // record.
    response->set_job_guid(job.guid());
    response->set_status(true);
    return grpc::Status::OK;
  }

  grpc::Status UpdateImageRestoreJob(grpc::ServerContext* context, const vrk::UpdateImageRestoreJobRequest* request,
                                     vrk::UpdateImageRestoreJobResponse* response) override {
    // The three update methods share update(), where the method name decides how much of the
    // record changes and labels the entry in updates().
    return update(*context, "UpdateImageRestoreJob", *request, *response);
  }
  grpc::Status UpdateImageRestoreJobResumeCount(grpc::ServerContext* context,
                                                const vrk::UpdateImageRestoreJobRequest* request,
                                                vrk::UpdateImageRestoreJobResponse* response) override {
    return update(*context, "UpdateImageRestoreJobResumeCount", *request, *response);
  }
  grpc::Status UpdateImageRestoreState(grpc::ServerContext* context, const vrk::UpdateImageRestoreJobRequest* request,
                                       vrk::UpdateImageRestoreJobResponse* response) override {
    return update(*context, "UpdateImageRestoreState", *request, *response);
  }

  grpc::Status CreateNodeStorageLock(grpc::ServerContext* context, const vrk::CreateNodeStorageLockRequest* request,
                                     vrk::CreateNodeStorageLockResponse* response) override {
    // Filled from the request and logged at the end whatever the outcome, so a refused call shows
    // in lock_calls() with granted false and lock id 0.
    ReplicatorLockCall call{"CreateNodeStorageLock", 0,    request->namespace_id(), request->lock_type(),
                            request->seconds(),      false};
    std::optional<std::string> bound;
    // Called before the mutex is taken, as admit() locks it. The status is carried along instead
    // of returned at once, so that a refusal reaches the log below.
    grpc::Status status = admit(*context, call.method, false, &bound);
    std::lock_guard lock(state_->mutex);
    // A resumed run reads the backup its job was started on; a keyless
    // session takes nothing else.
    if (status.ok() && bound && (request->lock_type() != vrk::READ_LOCK || state_->unfinished_jobs(*bound).empty())) {
      status = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "the session holds no restore key");
    }
    if (status.ok()) {
      // Must come before next_lock moves on in the next statement: at 7001 both the owner's entry
      // and the lock get 7001, and the counter then stands at 7002. A set bound implies that
      // admit() found a token, so there is one to read.
      if (bound) state_->lock_sessions[state_->next_lock] = *token_metadata(*context);
      ReplicatorLock held{state_->next_lock++, request->namespace_id(), request->lock_type(),
                          lock_end(request->seconds())};
      call.lock_id = held.lock_id;
      call.granted = true;
      state_->locks[held.lock_id] = held;
      response->set_lock_id(held.lock_id);
    }
    state_->lock_calls.push_back(call);
    return status;
  }

  grpc::Status ExtendNodeStorageLock(grpc::ServerContext* context, const vrk::ExtendNodeStorageLockRequest* request,
                                     vrk::ExtendNodeStorageLockResponse*) override {
    // Namespace and type are placeholders until the lock is found; a refused call keeps READ_LOCK
    // in the log whatever the lock's type.
    ReplicatorLockCall call{"ExtendNodeStorageLock", request->lock_id(), {}, vrk::READ_LOCK, request->seconds(), false};
    std::optional<std::string> bound;
    grpc::Status status = admit(*context, call.method, false, &bound);
    std::lock_guard lock(state_->mutex);
    // Ownership is checked first, so a keyless session asking for an unknown lock gets
    // PERMISSION_DENIED, not the FAILED_PRECONDITION that a keyed one would get.
    if (status.ok() && bound && !own_lock(*context, request->lock_id())) status = other_machine();
    if (status.ok()) {
      const auto it = state_->locks.find(request->lock_id());
      // admit() has just noted the locks past their end, so a lapsed lock cannot be revived by
      // extending it late.
      if (it == state_->locks.end() || state_->lapsed.count(request->lock_id()) != 0) {
        status = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "lock not held");
      } else {
        // The new end counts from now, not from the old end: a lock ending at 30 s that is
        // extended by 60 at 20 s ends at 80 s.
        it->second.end = lock_end(request->seconds());
        call.namespace_id = it->second.namespace_id;
        call.type = it->second.type;
        call.granted = true;
      }
    }
    state_->lock_calls.push_back(call);
    return status;
  }

  grpc::Status ReleaseNodeStorageLock(grpc::ServerContext* context, const vrk::ReleaseNodeStorageLockRequest* request,
                                      vrk::ReleaseNodeStorageLockResponse*) override {
    ReplicatorLockCall call{"ReleaseNodeStorageLock", request->lock_id(), {}, vrk::READ_LOCK, 0, false};
    std::optional<std::string> bound;
    grpc::Status status = admit(*context, call.method, false, &bound);
    std::lock_guard lock(state_->mutex);
    if (status.ok() && bound && !own_lock(*context, request->lock_id())) status = other_machine();
    if (status.ok()) {
      const auto it = state_->locks.find(request->lock_id());
      // A lapsed lock can still be released, since only its presence is checked; the violation
      // recorded for it remains. A second release finds nothing and gets NOT_FOUND.
      if (it == state_->locks.end()) {
        status = grpc::Status(grpc::StatusCode::NOT_FOUND, "no such lock");
      } else {
        call.namespace_id = it->second.namespace_id;
        call.type = it->second.type;
        call.granted = true;
        state_->locks.erase(it);
      }
    }
    state_->lock_calls.push_back(call);
    return status;
  }

private:
  // Caller holds the state's mutex.
  virel::Clock::SteadyTime lock_end(double seconds) const {
    // Goes by the injected clock's steady time, so a test's clock can make locks lapse and
    // wall-clock changes have no effect. The cast keeps fractions of a second down to the clock's
    // own tick.
    return state_->clock.steady_now() +
           std::chrono::duration_cast<virel::Clock::SteadyTime::duration>(std::chrono::duration<double>(seconds));
  }

  // Caller holds the state's mutex. Whether the call's keyless session
  // took the lock.
  bool own_lock(const grpc::ServerContext& context, int64_t lock_id) const {
    // Locks taken by keyed sessions have no entry, so a keyless session cannot extend or release
    // them.
    const auto it = state_->lock_sessions.find(lock_id);
    return it != state_->lock_sessions.end() && it->second == token_metadata(context);
  }

  static grpc::Status other_machine() {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "the session belongs to another machine");
  }

  // Records the call and checks what it carried; a status other than OK
  // ends the call. A session opened without a key is let through only
  // where the caller takes bound (and gets its machine there), for the
  // handler to hold the call to that machine's records.
  grpc::Status admit(const grpc::ServerContext& context, const std::string& method, bool sign_in = false,
                     std::optional<std::string>* bound = nullptr) {
    const std::optional<std::string> token = token_metadata(context);
    std::lock_guard lock(state_->mutex);
    // Logged before any check, so calls() includes the calls that are then refused or made to
    // fail.
    state_->calls.push_back(ReplicatorCall{method, token});
    state_->note_lapsed_locks();
    // Wrong metadata is noted for the test to find but does not end the call at this point: a
    // sign-in that carries a token goes ahead.
    if (sign_in && token) state_->violations.push_back(method + " carried \"token\" metadata");
    if (!sign_in && !token) state_->violations.push_back(method + " carried no \"token\" metadata");

    // Planned faults come before the session check, so they reach even a client without a valid
    // session. With a count of 2, two calls fail and the third goes on.
    if (auto it = state_->faults.find(method); it != state_->faults.end() && it->second.count != 0) {
      if (it->second.count > 0) --it->second.count;
      return grpc::Status(it->second.code, it->second.message);
    }
    // Past this check a call other than a sign-in has a token, which the lookup below relies on.
    if (!sign_in && (!token || state_->sessions.count(*token) == 0)) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid session");
    }
    if (!sign_in) {
      if (const auto it = state_->machine_sessions.find(*token); it != state_->machine_sessions.end()) {
        // Handlers that pass no bound cannot limit the call to one machine, so for them a keyless
        // session is refused outright.
        if (!bound) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "the session holds no restore key");
        *bound = it->second;
      }
    }
    return grpc::Status::OK;
  }

  grpc::Status update(const grpc::ServerContext& context, const std::string& method,
                      const vrk::UpdateImageRestoreJobRequest& request, vrk::UpdateImageRestoreJobResponse& response) {
    std::optional<std::string> bound;
    if (grpc::Status status = admit(context, method, false, &bound); !status.ok()) return status;
    // The mutex was free between admit() and here, so the record is looked up only now, under the
    // lock that covers its change.
    std::lock_guard lock(state_->mutex);
    const vrk::ImageRestoreJob& job = request.restore_job();
    const auto it = state_->restore_jobs.find(job.guid());
    // A keyless session neither reaches another machine's record nor hands
    // its own to another machine.
    if (bound &&
        ((it != state_->restore_jobs.end() && it->second.machine_uuid() != *bound) || job.machine_uuid() != *bound)) {
      return other_machine();
    }
    // Recorded before the record is known to exist, so updates() also lists updates that get
    // NOT_FOUND. Calls refused by admit() or aimed at another machine are not listed.
    state_->updates.push_back(ReplicatorUpdate{method, job});
    if (it == state_->restore_jobs.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such restore job");
    // Takes over the count alone and ignores the rest of the request. The other two methods
    // replace the whole record, so fields the tool leaves out are cleared, apart from the token
    // and the start time.
    if (method == "UpdateImageRestoreJobResumeCount") {
      it->second.set_resume_count(job.resume_count());
    } else {
      // The restore token is the service's from the job's start: the tool's
      // updates carry none, and the machine's active token stays that of
      // its unfinished job. So is the start time, which a record the tool
      // made itself does not hold.
      const std::string token = job.token().empty() ? it->second.token() : job.token();
      const int64_t started = job.start_time() == 0 ? it->second.start_time() : job.start_time();
      // Overwrites the record that token and started were read from, so both have to be taken
      // before it. A stored start of 100 survives an update carrying 0, while an update carrying
      // 200 changes it to 200.
      it->second = job;
      it->second.set_token(token);
      it->second.set_start_time(started);
    }
    // The service's own time replaces any update time the tool sent.
    it->second.set_updated_time(state_->now_seconds());
    response.set_status(true);
    return grpc::Status::OK;
  }

  // Writes the messages, with the stream knobs of method.
  template <typename Message>
  grpc::Status stream(const std::string& method, grpc::ServerContext& context, grpc::ServerWriter<Message>& writer,
                      const std::vector<Message>& messages) {
    // The knobs are looked at before every message and once more after the last, so a stream can
    // also be ended or stalled when everything has been sent. A position beyond the number of
    // messages is never reached, and the stream then ends normally.
    for (size_t sent = 0;; ++sent) {
      std::unique_lock lock(state_->mutex);
      // With three messages and after = 2, two are written and the third is replaced by the
      // planned status. This is checked before a stall, so it wins when both name the same
      // position.
      if (auto end = state_->stream_ends.find(method);
          end != state_->stream_ends.end() && static_cast<size_t>(end->second.after) == sent) {
        const grpc::Status status(end->second.code, end->second.text);
        // Used up here, so the client's next try of the method streams normally. The status is
        // built first because it copies from the entry.
        state_->stream_ends.erase(end);
        return status;
      }
      if (auto stall = state_->stalls.find(method);
          stall != state_->stalls.end() && static_cast<size_t>(stall->second) == sent) {
        // Until the client gives up; IsCancelled is polled as gRPC offers
        // no wake-up for a synchronous handler.
        while (!state_->stopping && !context.IsCancelled()) {
          // Waiting gives up the mutex, so other calls and the test's knobs go on working while
          // this stream hangs.
          state_->wake.wait_for(lock, std::chrono::milliseconds(10));
        }
        return grpc::Status(grpc::StatusCode::CANCELLED, "stalled stream given up");
      }
      if (sent == messages.size()) return grpc::Status::OK;
      const auto pause = state_->stream_pause;
      // Applies before every message, the first included. The predicate keeps other notifications,
      // such as a changed sign-in delay, from cutting the pause short.
      if (pause.count() > 0) state_->wake.wait_for(lock, pause, [&] { return state_->stopping; });
      // Write may block on a slow client, and holding the mutex through that would stop every
      // other call. The messages are the handler's own copies and need no lock.
      lock.unlock();
      if (!writer.Write(messages[sent])) return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
    }
  }

  std::shared_ptr<State> state_;
};

ReplicatorTestServer::ReplicatorTestServer() : ReplicatorTestServer(ReplicatorTestServerOptions{}) {}

ReplicatorTestServer::ReplicatorTestServer(ReplicatorTestServerOptions options)
    : state_(std::make_shared<State>(options.clock != nullptr ? *options.clock : virel::system_clock())),
      service_(std::make_unique<Service>(state_)) {
  // If either path is missing, both are replaced, because a key and a chain from different sources
  // would not match.
  if (options.certificate_chain.empty() || options.private_key.empty()) {
    const TestPki& pki = shared_test_pki();
    options.certificate_chain = pki.server_chain();
    options.private_key = pki.server_key();
  }
  grpc::SslServerCredentialsOptions credentials;
  // The pair takes the private key first and the certificate chain second.
  credentials.pem_key_cert_pairs.push_back({read_file(options.private_key), read_file(options.certificate_chain)});
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port, so servers can run side by side; gRPC stores the
  // chosen one in port_ when the server starts.
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(credentials), &port_);
  builder.RegisterService(service_.get());
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<ObservingInterceptorFactory>(state_));
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  server_ = builder.BuildAndStart();
  // A failed bind shows as a null server or as a port that was not filled in.
  if (!server_ || port_ <= 0) throw std::runtime_error("the Replicator test server did not start");
}

// The flag is set under the mutex so that no waiting handler can miss it, and the wake-up ends
// sign-in delays, stalls and pauses. Shutdown then gives running calls up to five seconds before
// it cancels them.
ReplicatorTestServer::~ReplicatorTestServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

uint16_t ReplicatorTestServer::port() const noexcept { return static_cast<uint16_t>(port_); }

void ReplicatorTestServer::accept_restore_token(const std::string& token) {
  std::lock_guard lock(state_->mutex);
  state_->restore_tokens.insert(token);
}

// Affects later sign-ins only; sessions already opened with the token go on until
// expire_sessions().
void ReplicatorTestServer::revoke_restore_token(const std::string& token) {
  std::lock_guard lock(state_->mutex);
  state_->restore_tokens.erase(token);
}

// Locks stay held. A keyless session's locks belong to its session name, so the same machine
// signing in again gets a new name and can no longer extend or release them.
void ReplicatorTestServer::expire_sessions() {
  std::lock_guard lock(state_->mutex);
  state_->sessions.clear();
  state_->machine_sessions.clear();
}

void ReplicatorTestServer::issue_empty_session_tokens(bool empty) {
  std::lock_guard lock(state_->mutex);
  state_->empty_session_tokens = empty;
}

void ReplicatorTestServer::set_sign_in_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->sign_in_delay = delay;
  // Wakes the sign-ins already waiting, which then reckon with the new delay.
  state_->wake.notify_all();
}

std::vector<vrk::AuthenticateImageRestoreToolRequest> ReplicatorTestServer::sign_ins() const {
  std::lock_guard lock(state_->mutex);
  return state_->sign_ins;
}

void ReplicatorTestServer::fail_next(const std::string& method, int count, grpc::StatusCode code,
                                     const std::string& message) {
  std::lock_guard lock(state_->mutex);
  // Replaces any fault still pending for the method; a count of 0 therefore clears it. The method
  // is the bare name, such as "GetJobIdByGuid", and a misspelt one just never matches.
  state_->faults[method] = State::Fault{count, code, message};
}

void ReplicatorTestServer::stall_stream_after(const std::string& method, int messages) {
  std::lock_guard lock(state_->mutex);
  // Has an effect on the two streaming methods only, GetImageJobsWithData and GetImageRestoreJobs,
  // and stays in force for their later streams.
  state_->stalls[method] = messages;
}

void ReplicatorTestServer::end_stream_after(const std::string& method, int messages, grpc::StatusCode code,
                                            const std::string& text) {
  std::lock_guard lock(state_->mutex);
  // Holds for one stream; a second call before that stream replaces the first plan.
  state_->stream_ends[method] = State::StreamEnd{messages, code, text};
}

void ReplicatorTestServer::set_stream_pause(std::chrono::milliseconds pause) {
  std::lock_guard lock(state_->mutex);
  state_->stream_pause = pause;
}

void ReplicatorTestServer::set_active_restore_token(const std::string& machine_uuid, const std::string& token) {
  std::lock_guard lock(state_->mutex);
  state_->active_tokens[machine_uuid] = token;
}

void ReplicatorTestServer::add_plan_job(const vrk::Job& job) {
  std::lock_guard lock(state_->mutex);
  state_->plan_jobs.push_back(job);
}

void ReplicatorTestServer::add_image_restore_job(const vrk::ImageRestoreJob& job) {
  std::lock_guard lock(state_->mutex);
  // Stored as given, without the times that StartImageRestoreJob fills in. The record also lets
  // its machine sign in without a key.
  state_->register_restore_job(job);
}

void ReplicatorTestServer::set_job_id(const std::string& job_guid, int64_t job_id) {
  std::lock_guard lock(state_->mutex);
  state_->job_ids[job_guid] = job_id;
}

std::vector<ReplicatorCall> ReplicatorTestServer::calls() const {
  std::lock_guard lock(state_->mutex);
  // A copy made under the mutex, as in the getters below, so the caller can go through it while
  // calls keep arriving.
  return state_->calls;
}

std::vector<ReplicatorUpdate> ReplicatorTestServer::updates() const {
  std::lock_guard lock(state_->mutex);
  return state_->updates;
}

std::vector<vrk::ImageRestoreJob> ReplicatorTestServer::job_starts() const {
  std::lock_guard lock(state_->mutex);
  return state_->job_starts;
}

std::map<std::string, vrk::ImageRestoreJob> ReplicatorTestServer::image_restore_jobs() const {
  std::lock_guard lock(state_->mutex);
  // The records as they stand now, ordered by guid and not by registration.
  return state_->restore_jobs;
}

std::vector<ReplicatorLockCall> ReplicatorTestServer::lock_calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->lock_calls;
}

std::vector<ReplicatorLock> ReplicatorTestServer::held_locks() const {
  std::lock_guard lock(state_->mutex);
  // Lapsed locks are noted but not removed: they stay in the result until the client releases
  // them.
  state_->note_lapsed_locks();
  std::vector<ReplicatorLock> held;
  for (const auto& [id, lock] : state_->locks) held.push_back(lock);
  return held;
}

std::vector<std::string> ReplicatorTestServer::violations() const {
  std::lock_guard lock(state_->mutex);
  // Looks once more before answering, so a lock that lapsed after the last call is in the list
  // too.
  state_->note_lapsed_locks();
  return state_->violations;
}

void ReplicatorTestServer::observe(ReplicatorCallObserver observer) {
  std::lock_guard lock(state_->mutex);
  // Calls that have already started keep the observer they began with.
  state_->observer = std::move(observer);
}

} // namespace testbed
