#include "service/replicator_settings.h"

#include <string>

#include "common/config.h"
#include "common/logging.h"
#include "common/service_registry.h"

namespace virel {
namespace {

constexpr uint64_t kMostSeconds = 31ull * 24 * 3600;

int64_t configured_seconds(const char* key, int64_t default_value) {
  if (!has_service<Config>()) return default_value;
  Config* config = get_service<Config>();
  if (config == nullptr) return default_value;
  const uint64_t value = config->get_int(key, static_cast<uint64_t>(default_value));
  if (value == 0 || value > kMostSeconds) {
    log_warning("{} = {} is out of range, using {} seconds", key, value, default_value);
    return default_value;
  }
  return static_cast<int64_t>(value);
}

} // namespace

int64_t replicator_deadline_seconds() {
  return configured_seconds(kReplicatorDeadlineKey, kDefaultReplicatorDeadlineSeconds);
}

int64_t replicator_stream_read_timeout_seconds() {
  return configured_seconds(kReplicatorStreamReadTimeoutKey, kDefaultReplicatorStreamReadTimeoutSeconds);
}

} // namespace virel
