#pragma once
// The pieces of StorageLayout::read_dynamic_volumes_with_vds
// (disk/storage_layout.h) that walk one level of the Virtual Disk Service
// each, and its log-and-throw routine. The VDS objects are the current
// machine's (platform/vds.h); runs on the caller's thread.

#include <cstdint>
#include <string>

#include "disk/storage_layout.h"
#include "platform/vds.h"

namespace virel {

// Nothing for 0; otherwise logs "<message> <error text>" at error and
// throws std::runtime_error with the same text.
void throw_on_error(uint32_t code, const std::string& message);

// The packs of one software provider: each pack's volumes go to
// update_volume_sizes_from_vds; a pack whose volumes cannot be listed is
// logged (VDS_E_INVALID_PACK silently) and passed over.
void read_vds_pack_volumes(StorageLayout& layout, const platform::VdsObjects& packs);

// The volumes of one pack: a usable volume's device name is resolved to its
// id, and the first layout volume of that id still at size 0 takes VDS's
// size. Throws (through throw_on_error) when a volume's properties fail
// other than as deleted.
void update_volume_sizes_from_vds(StorageLayout& layout, const platform::VdsObjects& volumes);

} // namespace virel
