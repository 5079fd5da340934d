#pragma once
// Facts about the running process that Windows gives through its loader and
// kernel calls.

#include <cstdint>
#include <string>

namespace platform {

// Full path of the running executable (from /proc/self/exe); "" on failure.
std::string executable_path();

// The mask of processors the system offers this process (the second mask of
// GetProcessAffinityMask). On failure returns 0 and sets error to a Windows
// error number.
uint64_t system_affinity_mask(int32_t& error) noexcept;

} // namespace platform
