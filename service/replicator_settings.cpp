#include "service/replicator_settings.h"

namespace virel {

int64_t replicator_deadline_seconds() { return setting_seconds(kReplicatorDeadlineSetting).count(); }

int64_t replicator_stream_read_timeout_seconds() {
  return setting_seconds(kReplicatorStreamReadTimeoutSetting).count();
}

} // namespace virel
