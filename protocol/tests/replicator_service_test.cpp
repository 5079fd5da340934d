// vrk.Replicator over a loopback channel: the client stub's method paths,
// and the server base that the testbed's backup service builds on.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/brennick.grpc.pb.h"

namespace virel {
namespace {

using Stub = vrk::Replicator::StubInterface;
using Call = std::function<grpc::Status(Stub&, grpc::ClientContext&)>;

// Runs the generated Replicator client stub against in-process gRPC servers on a loopback port.
// The adapters at the top turn stub methods of different call shapes into one Call type, so that a
// single table can drive them. The first test lets a generic service refuse each call and compares
// the paths it recorded, in call order, with the table. The second registers a subclass of the
// generated base and reads back which of its methods were reached. The recorder or service is
// registered by pointer, so each test declares it before its LoopbackServer and it is destroyed
// after the server.
template <typename Request, typename Response>
Call unary(grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*)) {
  // The request and response types are deduced from the member pointer, and both messages stay at
  // their defaults. The pointer belongs to the stub interface, so the call is dispatched virtually
  // to the real stub.
  return [method](Stub& stub, grpc::ClientContext& context) {
    Request request;
    Response response;
    return (stub.*method)(&context, request, &response);
  };
}

// Adapts a call whose response is a stream. The messages are thrown away, because the caller wants
// only the final status.
template <typename Request, typename Response>
Call server_stream(std::unique_ptr<grpc::ClientReaderInterface<Response>> (Stub::*method)(grpc::ClientContext*,
                                                                                          const Request&)) {
  return [method](Stub& stub, grpc::ClientContext& context) {
    Request request;
    auto reader = (stub.*method)(&context, request);
    Response response;
    // Read returns false at the end of the stream or when the call fails, so a refused call leaves
    // the loop at once. The stream has to be drained before Finish, which waits for the final
    // status.
    while (reader->Read(&response)) {
    }
    return reader->Finish();
  };
}

// PushEvents is the one table entry whose requests are streamed, so it has its own adapter. No
// event is sent: WritesDone closes the sending side, and Finish then waits for the status. The
// response is handed over at the start but filled in later, so it must live until Finish returns.
Call client_stream_push_events() {
  return [](Stub& stub, grpc::ClientContext& context) {
    vrk::PushEventsResponse response;
    auto writer = stub.PushEvents(&context, &response);
    writer->WritesDone();
    return writer->Finish();
  };
}

// Answers every call with UNIMPLEMENTED and notes the path it came on.
class PathRecorder : public grpc::CallbackGenericService {
public:
  // The gRPC library calls this on its own threads, hence the lock. The path is stored before the
  // reactor that answers exists, so by the time a client has its status the entry is already in
  // paths_.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    {
      std::lock_guard lock(mutex_);
      paths_.push_back(context->method());
    }
    class Refusal : public grpc::ServerGenericBidiReactor {
    public:
      // Finishing in the constructor answers the call without reading any request message, which
      // is why one class can refuse unary and streaming calls alike.
      Refusal() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "recorded")); }
      // OnDone is the last callback a reactor gets. The object deletes itself here because nothing
      // else owns it, so it must be created with new.
      void OnDone() override { delete this; }
    };
    return new Refusal;
  }

  // Returns a copy made under the lock, so the caller can compare it while the server is still
  // running.
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    return paths_;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

// Starts a server on a free loopback port and opens a channel to it. If the start fails, server
// stays null, and the tests assert on that before they make a call.
struct LoopbackServer {
  explicit LoopbackServer(const std::function<void(grpc::ServerBuilder&)>& add) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, so parallel test runs do not collide. The number
    // is written to port only when the server starts, so the channel has to be created after
    // BuildAndStart.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // Services must be registered before the server is built, so the caller's hook runs at this
    // point.
    add(builder);
    server = builder.BuildAndStart();
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  }
  ~LoopbackServer() {
    // The server is null if it could not start.
    if (server) server->Shutdown();
  }

  int port = 0;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
};

void set_deadline(grpc::ClientContext& context) {
  // The deadline is a point in time, not a duration, and so is worked out anew for each context. A
  // call that gets no answer then ends with an error after 30 seconds and does not hang the test.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
}

TEST(ReplicatorServiceTest, EveryStubCallTakesItsMethodPath) {
  struct Row {
    const char* path;
    Call call;
  };
  // Each row pairs a path with the stub method that should produce it. A row whose name and
  // pointer disagree shows up as a difference between the recorded and the expected paths.
  const Row rows[] = {
      {"/vrk.Replicator/Ping", unary(&Stub::Ping)},
      {"/vrk.Replicator/Authenticate", unary(&Stub::Authenticate)},
      {"/vrk.Replicator/AuthenticateImageRestoreTool", unary(&Stub::AuthenticateImageRestoreTool)},
      {"/vrk.Replicator/PushEvents", client_stream_push_events()},
      {"/vrk.Replicator/PushPhysical", unary(&Stub::PushPhysical)},
      {"/vrk.Replicator/GetRestorePlan", unary(&Stub::GetRestorePlan)},
      {"/vrk.Replicator/PushPlan", unary(&Stub::PushPlan)},
      {"/vrk.Replicator/PushJob", unary(&Stub::PushJob)},
      {"/vrk.Replicator/PushRestoreJob", unary(&Stub::PushRestoreJob)},
      {"/vrk.Replicator/PushUpsyncJob", unary(&Stub::PushUpsyncJob)},
      {"/vrk.Replicator/PushUpsyncPhysicals", unary(&Stub::PushUpsyncPhysicals)},
      {"/vrk.Replicator/PushIntegrityCheckJob", unary(&Stub::PushIntegrityCheckJob)},
      {"/vrk.Replicator/PushLogs", unary(&Stub::PushLogs)},
      {"/vrk.Replicator/PushIntegrityCheckLogs", unary(&Stub::PushIntegrityCheckLogs)},
      {"/vrk.Replicator/PushRestoreLogs", unary(&Stub::PushRestoreLogs)},
      {"/vrk.Replicator/CreateNode", unary(&Stub::CreateNode)},
      {"/vrk.Replicator/GetAwsCredentials", unary(&Stub::GetAwsCredentials)},
      {"/vrk.Replicator/GetRestoreJob", unary(&Stub::GetRestoreJob)},
      {"/vrk.Replicator/ListRestoreJobFilesFolders", server_stream(&Stub::ListRestoreJobFilesFolders)},
      {"/vrk.Replicator/SetRestoreJobStatus", unary(&Stub::SetRestoreJobStatus)},
      {"/vrk.Replicator/GetPlanVersion", unary(&Stub::GetPlanVersion)},
      {"/vrk.Replicator/CreatePlan", unary(&Stub::CreatePlan)},
      {"/vrk.Replicator/CreatePlanId", unary(&Stub::CreatePlanId)},
      {"/vrk.Replicator/GetPlans", unary(&Stub::GetPlans)},
      {"/vrk.Replicator/GetPlanEventsEx", server_stream(&Stub::GetPlanEventsEx)},
      {"/vrk.Replicator/GetNodeMaxIds", unary(&Stub::GetNodeMaxIds)},
      {"/vrk.Replicator/GetPlanJobs", server_stream(&Stub::GetPlanJobs)},
      {"/vrk.Replicator/LogNodeError", unary(&Stub::LogNodeError)},
      {"/vrk.Replicator/LogPlanError", unary(&Stub::LogPlanError)},
      {"/vrk.Replicator/GetPlanLogs", server_stream(&Stub::GetPlanLogs)},
      {"/vrk.Replicator/GetPlanUpsyncJobs", server_stream(&Stub::GetPlanUpsyncJobs)},
      {"/vrk.Replicator/GetPlanIntegrityCheckJobs", server_stream(&Stub::GetPlanIntegrityCheckJobs)},
      {"/vrk.Replicator/GetPlanIntegrityCheckLogs", server_stream(&Stub::GetPlanIntegrityCheckLogs)},
      {"/vrk.Replicator/GetVirelMetaReadCredentials", unary(&Stub::GetVirelMetaReadCredentials)},
      {"/vrk.Replicator/GetRestoreJobCredentials", unary(&Stub::GetRestoreJobCredentials)},
      {"/vrk.Replicator/GetRestoreJobKey", unary(&Stub::GetRestoreJobKey)},
      {"/vrk.Replicator/GetNasPhysicalsToTrim", unary(&Stub::GetNasPhysicalsToTrim)},
      {"/vrk.Replicator/PushNasTrimmedPhysicals", unary(&Stub::PushNasTrimmedPhysicals)},
      {"/vrk.Replicator/RequestS3Delete", unary(&Stub::RequestS3Delete)},
      {"/vrk.Replicator/GetSystemDefinitions", unary(&Stub::GetSystemDefinitions)},
      {"/vrk.Replicator/StartImageRestoreJob", unary(&Stub::StartImageRestoreJob)},
      {"/vrk.Replicator/GetImageRestoreJobs", server_stream(&Stub::GetImageRestoreJobs)},
      {"/vrk.Replicator/SetRestoreJobAuth", unary(&Stub::SetRestoreJobAuth)},
      {"/vrk.Replicator/UpdateImageRestoreJob", unary(&Stub::UpdateImageRestoreJob)},
      {"/vrk.Replicator/UpdateImageRestoreJobResumeCount", unary(&Stub::UpdateImageRestoreJobResumeCount)},
      {"/vrk.Replicator/UpdateImageRestoreState", unary(&Stub::UpdateImageRestoreState)},
      {"/vrk.Replicator/VerifyAvailabilityOfRevisions", unary(&Stub::VerifyAvailabilityOfRevisions)},
      {"/vrk.Replicator/GetActiveRestoreToken", unary(&Stub::GetActiveRestoreToken)},
      {"/vrk.Replicator/GetAgentTasks", unary(&Stub::GetAgentTasks)},
      {"/vrk.Replicator/GetAgentTasksEx", unary(&Stub::GetAgentTasksEx)},
      {"/vrk.Replicator/GetAgentTaskParams", server_stream(&Stub::GetAgentTaskParams)},
      {"/vrk.Replicator/GetAgentTasksCount", unary(&Stub::GetAgentTasksCount)},
      {"/vrk.Replicator/MarkAgentTaskAsExecuted", unary(&Stub::MarkAgentTaskAsExecuted)},
      {"/vrk.Replicator/GetPlanIdByGuid", unary(&Stub::GetPlanIdByGuid)},
      {"/vrk.Replicator/GetJobIdByGuid", unary(&Stub::GetJobIdByGuid)},
      {"/vrk.Replicator/GetFilesToForceFullForPlan", unary(&Stub::GetFilesToForceFullForPlan)},
      {"/vrk.Replicator/PushNasCheckingResult", unary(&Stub::PushNasCheckingResult)},
      {"/vrk.Replicator/GetImageJobsWithData", server_stream(&Stub::GetImageJobsWithData)},
      {"/vrk.Replicator/GetImagePlansWithData", unary(&Stub::GetImagePlansWithData)},
      {"/vrk.Replicator/ClearNodeActionRequired", unary(&Stub::ClearNodeActionRequired)},
      {"/vrk.Replicator/CreateNodeStorageLock", unary(&Stub::CreateNodeStorageLock)},
      {"/vrk.Replicator/ExtendNodeStorageLock", unary(&Stub::ExtendNodeStorageLock)},
      {"/vrk.Replicator/ReleaseNodeStorageLock", unary(&Stub::ReleaseNodeStorageLock)},
      {"/vrk.Replicator/PushVirelStorageUsageStats", unary(&Stub::PushVirelStorageUsageStats)},
      {"/vrk.Replicator/GetVirelDeletedFiles", unary(&Stub::GetVirelDeletedFiles)},
      {"/vrk.Replicator/GetPhysical", unary(&Stub::GetPhysical)},
      {"/vrk.Replicator/GetImageRestorePlan", server_stream(&Stub::GetImageRestorePlan)},
      {"/vrk.Replicator/PushCorruptedOnNasPhysicals", unary(&Stub::PushCorruptedOnNasPhysicals)},
  };
  // Catches a row that was lost or added by accident; the number must be changed together with the
  // table.
  ASSERT_EQ(std::size(rows), 68u);

  // Declared before the server, which keeps a pointer to it, and therefore destroyed after it.
  PathRecorder recorder;
  LoopbackServer loopback(
      [&recorder](grpc::ServerBuilder& builder) { builder.RegisterCallbackGenericService(&recorder); });
  ASSERT_TRUE(loopback.server);
  const std::unique_ptr<vrk::Replicator::Stub> stub = vrk::Replicator::NewStub(loopback.channel);
  std::vector<std::string> expected;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    // A ClientContext serves a single call and cannot be reused, so every row gets its own.
    grpc::ClientContext context;
    set_deadline(context);
    const grpc::Status status = row.call(*stub, context);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    // gRPC itself also answers unknown methods with UNIMPLEMENTED. The message proves that the
    // refusal came from PathRecorder.
    EXPECT_EQ(status.error_message(), "recorded");
    expected.push_back(row.path);
  }
  // The calls run one after another, so the recorded order is the table order and whole lists can
  // be compared. A path that is missing, repeated or wrong breaks the equality.
  EXPECT_EQ(recorder.paths(), expected);
}

// A service built on the generated base: the three update RPCs share their
// messages and are told apart by their paths alone.
class RecordingReplicator final : public vrk::Replicator::Service {
public:
  // Each of the three update overrides gives note() its own name as a literal. As their signatures
  // are the same, a call sent to the wrong one would still succeed, and only the recorded name
  // would tell.
  grpc::Status UpdateImageRestoreJob(grpc::ServerContext*, const vrk::UpdateImageRestoreJobRequest* request,
                                     vrk::UpdateImageRestoreJobResponse* response) override {
    return note("UpdateImageRestoreJob", *request, response);
  }
  grpc::Status UpdateImageRestoreJobResumeCount(grpc::ServerContext*, const vrk::UpdateImageRestoreJobRequest* request,
                                                vrk::UpdateImageRestoreJobResponse* response) override {
    return note("UpdateImageRestoreJobResumeCount", *request, response);
  }
  grpc::Status UpdateImageRestoreState(grpc::ServerContext*, const vrk::UpdateImageRestoreJobRequest* request,
                                       vrk::UpdateImageRestoreJobResponse* response) override {
    return note("UpdateImageRestoreState", *request, response);
  }
  grpc::Status GetImageJobsWithData(grpc::ServerContext*, const vrk::GetImageJobsWithDataRequest* request,
                                    grpc::ServerWriter<vrk::GetImageJobsWithDataResponse>* writer) override {
    vrk::GetImageJobsWithDataResponse response;
    // mutable_job() creates the job on first use and returns the same one on the next line, so
    // both values land in one sub-message.
    response.mutable_job()->set_plan_id(request->plan_id());
    response.mutable_job()->set_id(1);
    writer->Write(response);
    writer->Write(vrk::GetImageJobsWithDataResponse()); // a response without its job
    return grpc::Status::OK;
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

private:
  // Records the method name and the job's guid as one entry, such as "UpdateImageRestoreJob g-1".
  // The lock is needed because handlers run on server threads while the test reads calls_ from its
  // own.
  grpc::Status note(const std::string& rpc, const vrk::UpdateImageRestoreJobRequest& request,
                    vrk::UpdateImageRestoreJobResponse* response) {
    std::lock_guard lock(mutex_);
    calls_.push_back(rpc + " " + request.restore_job().guid());
    response->set_status(true);
    return grpc::Status::OK;
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST(ReplicatorServiceTest, ServerBaseDispatchesEachPathToItsMethod) {
  // Must outlive the server below, which keeps a pointer to it.
  RecordingReplicator service;
  LoopbackServer loopback([&service](grpc::ServerBuilder& builder) { builder.RegisterService(&service); });
  ASSERT_TRUE(loopback.server);
  const auto stub = vrk::Replicator::NewStub(loopback.channel);

  vrk::UpdateImageRestoreJobRequest request;
  request.mutable_restore_job()->set_guid("g-1");
  using Update = grpc::Status (Stub::*)(grpc::ClientContext*, const vrk::UpdateImageRestoreJobRequest&,
                                        vrk::UpdateImageRestoreJobResponse*);
  // The order of this list is the order that the comparison of service.calls() expects.
  for (Update update :
       {static_cast<Update>(&Stub::UpdateImageRestoreJob), static_cast<Update>(&Stub::UpdateImageRestoreJobResumeCount),
        static_cast<Update>(&Stub::UpdateImageRestoreState)}) {
    grpc::ClientContext context;
    set_deadline(context);
    vrk::UpdateImageRestoreJobResponse response;
    // The stub is held by a unique_ptr, which has no ->* operator, so it is dereferenced before
    // the member pointer is applied.
    const auto status = ((*stub).*update)(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(response.status());
  }
  EXPECT_THAT(service.calls(),
              ::testing::ElementsAre("UpdateImageRestoreJob g-1", "UpdateImageRestoreJobResumeCount g-1",
                                     "UpdateImageRestoreState g-1"));

  grpc::ClientContext context;
  set_deadline(context);
  vrk::GetImageJobsWithDataRequest jobs_request;
  jobs_request.set_plan_id(7);
  auto reader = stub->GetImageJobsWithData(&context, jobs_request);
  std::vector<vrk::GetImageJobsWithDataResponse> jobs;
  // One message is reused for all reads. Read replaces its content, so the job of the first
  // response does not linger in the second, as the has_job() check below confirms.
  vrk::GetImageJobsWithDataResponse job;
  while (reader->Read(&job)) jobs.push_back(job);
  EXPECT_TRUE(reader->Finish().ok());
  // The indexed checks below need both elements, so a wrong count ends the test here.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].job().plan_id(), 7);
  EXPECT_FALSE(jobs[1].has_job());
  // Reading a job that is not set gives the default message, so id() is 0 and no presence check is
  // needed first.
  EXPECT_EQ(jobs[1].job().id(), 0);

  // What the service does not implement is answered UNIMPLEMENTED.
  grpc::ClientContext ping_context;
  set_deadline(ping_context);
  vrk::PingResponse pong;
  // RecordingReplicator does not override Ping, so the generated base class answers, not a generic
  // service as in the first test.
  EXPECT_EQ(stub->Ping(&ping_context, vrk::PingRequest(), &pong).error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

} // namespace
} // namespace virel
