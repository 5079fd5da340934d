#pragma once
// Layout discovery: the one entry that reads the running machine's storage
// (the current platform machine) into a StorageLayout, its disks with their
// partitions and its volumes with their extents, chaining the discovery
// steps in a fixed order and, on request, dropping removable disks and the
// volumes on them.
//
// Every step logs its failures and leaves out what it could not read, with
// one exception: a failed Virtual Disk Service pass (the sizes of volumes
// over several extents) throws its std::runtime_error to the caller, with
// the layout holding what was read so far (removable disks not yet dropped),
// since those volumes would otherwise look empty. Runs on the caller's
// thread, which owns the layout for the call; no state survives between
// calls.

#include <string>
#include <vector>

#include "disk/storage_layout.h"

namespace virel {

// Replaces layout with what discovery finds. asr_ids: volume ids whose
// volumes get `asr` (every caller passes none).
void read_storage_layout(StorageLayout& layout, const std::vector<std::string>& asr_ids, bool enumerate_all_disks,
                         bool exclude_removable);

} // namespace virel
