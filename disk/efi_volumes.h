#pragma once
// Layout discovery's EFI step: every GPT disk's first EFI system partition
// gets a volume record. The volume walk may not list it; then it is read
// through its own name like any other volume and, when that adds nothing, a
// FAT32 record is built from the partition and put first in the layout's
// volumes. Changes only layout.volumes; nothing fails. Caller's thread.

#include <string>
#include <vector>

#include "disk/storage_layout.h"
#include "disk/volume_enumeration.h"

namespace virel {

void add_missing_efi_volumes(const std::vector<std::string>& asr_ids, const DedupVolumeSet& dedup,
                             StorageLayout& layout);

} // namespace virel
