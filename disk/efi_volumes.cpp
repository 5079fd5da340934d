/*
 * Walks the disks already read into the layout and sees to it that the first EFI system partition
 * of a GPT disk has a volume record. It derives the volume's name from the partition GUID, skips a
 * volume that is already listed, then tries the normal volume reader and builds a record by hand
 * when that adds none. The disks and their partitions must therefore be in the layout before the
 * call.
 */
#include "disk/efi_volumes.h"

#include <algorithm>

#include "common/logging.h"
#include "common/text.h"
#include "disk/layout_queries.h"

namespace virel {

void add_missing_efi_volumes(const std::vector<std::string>& asr_ids, const DedupVolumeSet& dedup,
                             StorageLayout& layout) {
  for (const auto& disk : layout.physical_disks) {
    auto esp = std::find_if(disk.partitions.begin(), disk.partitions.end(), [](const StoragePartition& partition) {
      return partition.style == static_cast<int32_t>(kPartitionStyleGpt) && partition.type == kEfiSystemPartitionType;
    });
    // The first and last characters of the GUID text are cut off below, so "{ab}" gives "ab"; with
    // fewer than two characters, size() - 2 would wrap around.
    if (esp == disk.partitions.end() || esp->guid.size() < 2) continue;
    const std::string volume_name = make_volume_path(esp->guid.substr(1, esp->guid.size() - 2));
    const std::string id = volume_name.substr(0, volume_name.size() - 1);
    if (std::any_of(layout.volumes.begin(), layout.volumes.end(),
                    [&](const StorageDiskVolume& volume) { return volume.id == id; })) {
      continue;
    }
    log_info("EFI partition volume was not added in gather_volumes_information for disk: {}. So adding {}",
             disk.disk_number, volume_name);
    // A grown volume count is the sign that the reader added a record; otherwise the partition's
    // own offset and length have to serve.
    const size_t before = layout.volumes.size();
    std::vector<uint32_t> ignored;
    read_volume_information(to_wstring(volume_name), asr_ids, layout, "", ignored, u"", dedup, std::nullopt, true);
    if (layout.volumes.size() != before) continue;

    log_info("adding by using EFI partition");
    StorageDiskVolume record;
    record.size = esp->length;
    record.file_system = "FAT32";
    record.added_using_partition = true;
    record.id = id;
    record.disk_extents.push_back({disk.disk_number, esp->start_offset, esp->length});
    record.location = fmt::format("Disk {}", disk.disk_number);
    log_info("adding volume: {} filesystem: {:5.5} multipart: {} path <{}> label: <{}>", record.id, record.file_system,
             record.multipart ? "Y" : "N", record.name, record.label);
    layout.volumes.insert(layout.volumes.begin(), std::move(record));
  }
}

} // namespace virel
