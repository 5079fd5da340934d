/*
 * Reads one setting through the registered Config and range-checks it before it becomes a
 * duration.
 */
#include "common/configured_seconds.h"

#include <cstdint>

#include "common/config.h"
#include "common/logging.h"
#include "common/service_registry.h"

namespace virel {

std::chrono::seconds configured_seconds(const char* key, std::chrono::seconds default_value) {
  if (!has_service<Config>()) return default_value;
  Config* config = get_service<Config>();
  if (config == nullptr) return default_value;
  const uint64_t value = config->get_int(key, static_cast<uint64_t>(default_value.count()));
  // Compared while still unsigned: an environment "-1" arrives as 2^64 - 1, above 31 * 86400 =
  // 2678400, and is refused.
  if (value == 0 || value > static_cast<uint64_t>(kLongestConfiguredDuration.count())) {
    log_warning("{} = {} is out of range, using {} seconds", key, value, default_value.count());
    return default_value;
  }
  return std::chrono::seconds(static_cast<int64_t>(value));
}

} // namespace virel
