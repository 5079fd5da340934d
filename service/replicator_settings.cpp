#include "service/replicator_settings.h"

#include <chrono>

#include "common/configured_seconds.h"

namespace virel {

int64_t replicator_deadline_seconds() {
  return configured_seconds(kReplicatorDeadlineKey, std::chrono::seconds(kDefaultReplicatorDeadlineSeconds)).count();
}

int64_t replicator_stream_read_timeout_seconds() {
  return configured_seconds(kReplicatorStreamReadTimeoutKey,
                            std::chrono::seconds(kDefaultReplicatorStreamReadTimeoutSeconds))
      .count();
}

} // namespace virel
