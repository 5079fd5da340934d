#pragma once
// A byte count as the restore and download pages show it beside disks,
// volumes and progress: a value and its binary unit. Up to 1,048,575 bytes
// the value is in KiB (also below one KiB, so a small file never reads as
// bytes), up to 1,073,741,823 in MiB, above 1,099,511,627,775 in TiB, GiB in
// between. Plain functions; any thread.

#include <cstdint>
#include <string>
#include <utility>

namespace vrui::pages {

std::pair<double, std::string> to_readable_size(uint64_t bytes);
std::pair<double, std::u16string> to_readable_size_w(uint64_t bytes);

// The progress texts of a count and of a rate: the value to two decimals,
// a blank and the unit ("40.00 MiB"); a rate's unit is followed by "/s"
// ("1.50 MiB/s").
std::string readable_size_text(uint64_t bytes);
std::string readable_rate_text(uint64_t bytes_per_second);

// The value in its shortest decimal form that reads back to the same
// double ("465.7617416381836", "256"), as the disk texts print it.
std::string shortest_decimal(double value);

} // namespace vrui::pages
