#pragma once
// The simulated machine's answers about its volumes beyond their list
// (inside the platform layer only): free space behind drive paths, the
// product type and the deduplication provider's WMI answers, all read from
// state.json at every call (keys in platform/README.md).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim_disks.h"
#include "platform/volumes.h"

namespace platform::sim {

int32_t disk_free_space(const SimState& state, const std::string& path, DiskFreeSpace& space);
uint8_t product_type(const SimState& state);
void query_dedup_volumes(const SimState& state, WmiDedupQuery& query);
std::optional<std::string> environment_variable(const SimState& state, const std::string& name);
int32_t volume_path_names(const SimState& state, const std::string& volume_name, uint32_t capacity,
                          std::vector<std::string>& paths, uint32_t& needed);

} // namespace platform::sim
