#pragma once
// Layout discovery's two passes over the machine's disk device interfaces
// (platform::Machine::list_disk_devices of the current machine):
// enumerate_disk_numbers adds the number of every present disk that the
// list lacks (disks without volumes, raw disks), in device enumeration
// order; enumerate_fixed_disk_numbers removes the numbers of disks whose
// removal policy says they may be pulled out without warning.
//
// Both change the list in place and report only through the program log:
// every failure is logged and skipped, and a failed class-list open leaves
// the list as it was. Run on the caller's thread; no shared state.

#include <cstdint>
#include <vector>

namespace virel {

// Appends, never removes; a number already listed is skipped silently.
void enumerate_disk_numbers(std::vector<uint32_t>& disk_numbers);

// Removes, never appends: afterwards the list holds the fixed disks (and
// those with orderly-removal policy, which are logged and kept).
void enumerate_fixed_disk_numbers(std::vector<uint32_t>& disk_numbers);

} // namespace virel
