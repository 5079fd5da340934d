#pragma once
// How much space the volume behind a path offers: disk_free_space forwards
// to the process-wide disk_free_space_provider, which holds
// get_disk_free_space from static initialisation on and is never reassigned
// by the program. Any thread may call.
//
// get_disk_free_space asks the current machine (platform/machine.h) for the
// volume that holds path (UTF-8; given its long-path form when it needs
// one). On success it sets total_bytes (as the caller sees the volume) and
// free_bytes (available to the caller) and returns true. On failure it logs
// "failed to read free space for <path>" with the system's error text, sets
// error_code to 309 when access was denied (else 0), leaves the two numbers
// alone and returns false. It never throws.

#include <cstdint>
#include <functional>
#include <string>

namespace virel {

using DiskFreeSpaceFunction =
    std::function<bool(const std::string& path, uint64_t& total_bytes, uint64_t& free_bytes, uint64_t& error_code)>;

extern DiskFreeSpaceFunction disk_free_space_provider;

// Throws std::bad_function_call only after the provider's destruction at exit.
bool disk_free_space(const std::string& path, uint64_t& total_bytes, uint64_t& free_bytes, uint64_t& error_code);

bool get_disk_free_space(const std::string& path, uint64_t& total_bytes, uint64_t& free_bytes, uint64_t& error_code);

} // namespace virel
