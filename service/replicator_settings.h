#pragma once
// Settings of the backup-service gRPC client, read from the registered
// Config at each use (the defaults when none is registered).

#include <cstdint>

namespace virel {

// Largest message a call accepts, as a parse_size text; above the library's
// own 4 MiB it raises the channel's limit.
inline constexpr const char* kReplicatorMaxReceiveSizeKey = "replication_server.max_receive_message_size";
inline constexpr const char* kDefaultReplicatorMaxReceiveSize = "8M";
// Deadline of every call, the sign-in included, and of a whole stream.
inline constexpr const char* kReplicatorDeadlineKey = "replication_server.deadline_seconds";
inline constexpr int64_t kDefaultReplicatorDeadlineSeconds = 60;
// Longest wait for the next message of a stream.
inline constexpr const char* kReplicatorStreamReadTimeoutKey = "replication_server.stream_read_timeout_seconds";
inline constexpr int64_t kDefaultReplicatorStreamReadTimeoutSeconds = 60;

// The configured seconds under configured_seconds' rule (1 s to 31 days,
// else logged and the default used).
int64_t replicator_deadline_seconds();
int64_t replicator_stream_read_timeout_seconds();

} // namespace virel
