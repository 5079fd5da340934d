#pragma once
// Settings of the backup-service gRPC client, read from the registered
// Config at each use (the defaults when none is registered).

#include <cstdint>

#include "common/settings.h"

namespace virel {

// Largest message a call accepts, as a parse_size text; above the library's
// own 4 MiB it raises the channel's limit.
inline constexpr const Setting& kReplicatorMaxReceiveSizeSetting =
    setting("replication_server.max_receive_message_size");
// Deadline of every call, the sign-in included, and of a whole stream.
inline constexpr const Setting& kReplicatorDeadlineSetting = setting("replication_server.deadline_seconds");
// Longest wait for the next message of a stream.
inline constexpr const Setting& kReplicatorStreamReadTimeoutSetting =
    setting("replication_server.stream_read_timeout_seconds");

// The configured seconds under the rule of duration settings (1 s to 31
// days, else logged and the default used).
int64_t replicator_deadline_seconds();
int64_t replicator_stream_read_timeout_seconds();

} // namespace virel
