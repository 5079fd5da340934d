#include "disk/storage_layout.h"

namespace virel {

const char* partition_style_name(uint32_t style) noexcept {
  switch (style) {
    case kPartitionStyleMbr: return "MBR";
    case kPartitionStyleGpt: return "GPT";
    default: return "RAW";
  }
}

bool StoragePartition::is_efi_system_partition() const noexcept { return type == kEfiSystemPartitionType; }

uint64_t StorageDisk::compute_unallocated_space() const noexcept {
  // Summed with a cap: lengths that add up past 2^64 must not wrap into a
  // small sum that leaves "free" space.
  uint64_t used = 0;
  for (const StoragePartition& partition : partitions) {
    if (partition.length >= size - used) return 0;
    used += partition.length;
  }
  return size - used;
}

void StorageDisk::size_from_partitions() noexcept {
  uint64_t sum = 0;
  for (const StoragePartition& partition : partitions) sum += partition.length;
  size = sum;
}

} // namespace virel
