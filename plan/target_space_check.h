#pragma once
// The builders' space check: a dry run of the partition placement search
// (disk/partition_placement.h) over the target disk as the plans will leave
// it when the next AllocateVolume action runs. The target's partitions less
// those the destructive plan deletes (none, and the FormatDisk action's
// style, when it formats the disk), plus a partition for every
// AllocateVolume action of the plan on that disk, placed in plan order as
// the executor will place them. So a plan whose volumes cannot all be
// placed fails before its destructive plan wipes anything: the first MiB,
// the GPT backup area, room for an EBR before a logical partition, the MBR
// limits and fragmented free space all count, as they do at run time.
//
// A dry run reads the layout records only; it touches no disk. Same thread
// rules as the plans it reads.

#include <cstdint>

#include "disk/storage_layout.h"
#include "plan/image_restore_plan.h"

namespace ImageRestoreLib {

struct TargetSpaceCheck {
  bool fits = false;
  // The largest free stretch left before the volume, for the refusal's text.
  uint64_t largest_free = 0;
};

TargetSpaceCheck check_target_space(const ImageRestorePlan& plan, const virel::StorageDisk& target_disk,
                                    uint64_t volume_size);

} // namespace ImageRestoreLib
