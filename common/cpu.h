#pragma once
// Processor counts for sizing worker pools. Safe on any thread.

#include <cstdint>

namespace virel {

// The number of processors the system offers this process, or `fallback`
// when it cannot be determined. The first non-zero count is kept for the
// life of the process; concurrent first calls compute it once.
unsigned get_cpu_count(unsigned fallback);

// The system's processor mask for this process, or 0 after logging why it
// could not be determined.
uint64_t get_system_cpu_mask();

} // namespace virel
