#pragma once
// The call runners of vrk.Replicator: every call gets a client context with
// its deadline, the session's call credentials (signing in first when no
// session is held), a new stub, and one more try after a new sign-in when
// the service answers UNAUTHENTICATED. Any other failure, or UNAUTHENTICATED
// again, throws grpc_code_error; the exceptions of the sign-in
// (authentication_error) and of the channel set-up (std::runtime_error) pass
// through unchanged and are not retried.
//
// The RPC is a member of the generated stub:
//   call_replicator(request, response, &vrk::Replicator::Stub::GetJobIdByGuid, token, 60, "label");
// The deadline is either seconds for each try or one absolute time point for
// the whole call (what a caller needs that must be done by a given time).
//
// Both run on the caller's thread and block it; any number of threads may
// run calls at once. They use the registered ImageRestoreReplicatorManager,
// and read_replicator_stream the registered IoService for its read timers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include "common/io_service.h"
#include "common/service_registry.h"
#include "protocol/brennick.grpc.pb.h"
#include "service/grpc_errors.h"
#include "service/image_restore_replicator_manager.h"
#include "service/stream_read_timeouts.h"

namespace virel {

template <typename Request, typename Response>
using UnaryReplicatorRpc = grpc::Status (vrk::Replicator::Stub::*)(grpc::ClientContext*, const Request&, Response*);

template <typename Request, typename Response>
using StreamReplicatorRpc =
    std::unique_ptr<grpc::ClientReader<Response>> (vrk::Replicator::Stub::*)(grpc::ClientContext*, const Request&);

namespace replicator_detail {

inline std::chrono::system_clock::time_point deadline_after(int64_t seconds) {
  return std::chrono::system_clock::now() + std::chrono::seconds(seconds);
}

inline bool retry_after(const grpc::Status& status, bool retried) {
  return status.error_code() == grpc::StatusCode::UNAUTHENTICATED && !retried;
}

inline grpc_code_error call_failure(const std::string& label, const grpc::Status& status) {
  return grpc_code_error(fmt::format("{}: {}", label, status.error_message()), status.error_code(),
                         status.error_message(), status.error_details());
}

// One try of a unary call: credentials (signing in when needed, by
// sign_in_deadline when given), a new stub, the RPC by deadline.
template <typename Request, typename Response>
grpc::Status call_once(ImageRestoreReplicatorManager& manager, const Request& request, Response& response,
                       UnaryReplicatorRpc<Request, Response> rpc, const std::string& restore_token,
                       std::chrono::system_clock::time_point deadline,
                       std::optional<std::chrono::system_clock::time_point> sign_in_deadline) {
  grpc::ClientContext context;
  context.set_deadline(deadline);
  context.set_credentials(manager.create_credentials(restore_token, sign_in_deadline));
  const std::unique_ptr<vrk::Replicator::Stub> stub = manager.create_stub();
  return ((*stub).*rpc)(&context, request, &response);
}

} // namespace replicator_detail

// Fills response. label leads the failure message: "<label>: <status message>".
// Each try gets deadline_seconds from its start; a sign-in its own deadline.
template <typename Request, typename Response>
void call_replicator(const Request& request, Response& response, UnaryReplicatorRpc<Request, Response> rpc,
                     const std::string& restore_token, int64_t deadline_seconds, const std::string& label,
                     bool retried = false) {
  ImageRestoreReplicatorManager& manager = *get_service<ImageRestoreReplicatorManager>();
  const grpc::Status status =
      replicator_detail::call_once(manager, request, response, rpc, restore_token,
                                   replicator_detail::deadline_after(deadline_seconds), std::nullopt);
  if (status.ok()) return;
  if (replicator_detail::retry_after(status, retried)) {
    manager.reset_session();
    call_replicator(request, response, rpc, restore_token, deadline_seconds, label, true);
    return;
  }
  throw replicator_detail::call_failure(label, status);
}

// The same under one absolute deadline that bounds the whole call: waiting
// for and running a sign-in, both tries and the new sign-in between them.
// A deadline that passes ends the call with DEADLINE_EXCEEDED, or with
// authentication_error when it passes in a sign-in.
template <typename Request, typename Response>
void call_replicator(const Request& request, Response& response, UnaryReplicatorRpc<Request, Response> rpc,
                     const std::string& restore_token, std::chrono::system_clock::time_point deadline,
                     const std::string& label, bool retried = false) {
  ImageRestoreReplicatorManager& manager = *get_service<ImageRestoreReplicatorManager>();
  const grpc::Status status =
      replicator_detail::call_once(manager, request, response, rpc, restore_token, deadline, deadline);
  if (status.ok()) return;
  if (replicator_detail::retry_after(status, retried)) {
    manager.reset_session(deadline);
    call_replicator(request, response, rpc, restore_token, deadline, label, true);
    return;
  }
  throw replicator_detail::call_failure(label, status);
}

// Appends every message of the stream to list, reading each into buffer. The
// deadline covers the whole stream; a read that waits longer than
// read_timeout_seconds cancels the call. After a failure list may hold what
// arrived before it; a retry starts again from list's length on entry.
template <typename Request, typename Response>
void read_replicator_stream(const Request& request, Response& buffer, std::vector<Response>& list,
                            StreamReplicatorRpc<Request, Response> rpc, const std::string& restore_token,
                            int64_t deadline_seconds, int64_t read_timeout_seconds, bool retried = false) {
  ImageRestoreReplicatorManager& manager = *get_service<ImageRestoreReplicatorManager>();
  const size_t length_on_entry = list.size();
  grpc::Status status;
  {
    grpc::ClientContext context;
    context.set_deadline(replicator_detail::deadline_after(deadline_seconds));
    context.set_credentials(manager.create_credentials(restore_token));
    const std::unique_ptr<vrk::Replicator::Stub> stub = manager.create_stub();
    // After the context, so that its handlers are done before the context goes.
    StreamReadTimeouts timeouts(context, get_service<IoService>()->get_executor(),
                                std::chrono::seconds(read_timeout_seconds), *manager.clock);
    const std::unique_ptr<grpc::ClientReader<Response>> reader = ((*stub).*rpc)(&context, request);
    for (;;) {
      timeouts.arm();
      const bool received = reader->Read(&buffer);
      timeouts.read_done();
      if (!received) break;
      list.push_back(buffer);
    }
    status = reader->Finish();
  }
  if (status.ok()) return;
  if (replicator_detail::retry_after(status, retried)) {
    manager.reset_session();
    // The new pass delivers the whole stream again.
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(length_on_entry), list.end());
    read_replicator_stream(request, buffer, list, rpc, restore_token, deadline_seconds, read_timeout_seconds, true);
    return;
  }
  throw grpc_code_error(fmt::format("{}", status.error_message()), status.error_code(), status.error_message(),
                        status.error_details());
}

} // namespace virel
