/*
 * Builds the records from small inline pieces: the disk holds the sample partition, the layout
 * holds the disk and the volume, and the action list draws on all of them. Each call returns new
 * objects, so a test may change what it gets without disturbing another. Ids tie the actions
 * together: one that depends on another stores sample_id of that other action's type number, so
 * the list's order, the ids and these references have to change together.
 */
#pragma once
// Test support: one action of every kind with every member set, with fixed
// ids, so that tests and golden documents can name them. The disk records
// are small but have every optional part (a GPT disk with a partition, a
// volume with an extent).

#include <memory>
#include <string>
#include <vector>

#include "disk/storage_layout.h"
#include "plan/disk_actions.h"
#include "plan/restore_actions.h"
#include "plan/system_actions.h"

namespace ImageRestoreLib::testing {

inline virel::StoragePartition sample_partition() {
  virel::StoragePartition partition;
  partition.guid = "{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}";
  partition.name = "Basic data partition";
  partition.start_offset = 1048576;
  partition.length = 1073741824;
  partition.number = 1;
  partition.style = 1;
  partition.type = "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}";
  return partition;
}

inline virel::StorageDisk sample_disk() {
  virel::StorageDisk disk;
  disk.disk_number = 1;
  disk.size = 2147483648;
  disk.style = 1;
  disk.partitions_count = 1;
  // What the partition and the gap before it leave: 2147483648 - 1073741824 - 1048576 =
  // 1072693248. Change it along with the disk's size or the partition.
  disk.unallocated_space = 1072693248;
  disk.partitions = {sample_partition()};
  disk.guid = "{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102}";
  return disk;
}

inline virel::StorageDiskVolume sample_volume() {
  virel::StorageDiskVolume volume;
  volume.size = 1073741824;
  volume.file_system = "NTFS";
  volume.label = "Données";
  // Same text as label, with a character outside ASCII, so both string forms carry more than plain
  // letters.
  volume.label_wide = u"Données";
  volume.id = "\\\\?\\Volume{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}";
  volume.name = "D:\\";
  volume.partitionStyle = "GPT";
  volume.location = "Disk 1";
  // Repeats the disk's number and the partition's offset and length, so that volume, partition and
  // disk describe one place.
  volume.disk_extents = {{1, 1048576, 1073741824}};
  return volume;
}

inline virel::StorageLayout sample_layout() {
  virel::StorageLayout layout;
  layout.machine_uuid = "{4c4c4544-0042-3510-8051-c7c04f4e3232}";
  layout.physical_disks = {sample_disk()};
  layout.volumes = {sample_volume()};
  return layout;
}

// Pads to two digits so that the last group has twelve: 6 ends in 06, 11 in 11. The form holds for
// 0 to 99 only; 100 would make the text one character too long.
inline std::string sample_id(int n) {
  return "00000000-0000-4000-8000-0000000000" + std::string(n < 10 ? "0" : "") + std::to_string(n);
}

template <typename T>
std::shared_ptr<T> with_id(std::shared_ptr<T> action, int n) {
  // Replaces the id the action was made with. The pointer keeps its concrete type, so the result
  // can go straight into the list.
  action->id = sample_id(n);
  return action;
}

// One action per kind, in type order (0 to 11), ids sample_id(type).
inline std::vector<std::shared_ptr<ImageRestoreAction>> one_action_of_each_kind() {
  std::vector<std::shared_ptr<ImageRestoreAction>> actions;
  actions.push_back(with_id(std::make_shared<DeleteVolumeAction>(sample_disk(), sample_volume()), 0));

  auto restore = std::make_shared<RestoreVolumeAction>(sample_id(6), sample_disk(), sample_volume(),
                                                       "UExBTg==", "disk1_part1.img", sample_id(8), "\\\\nas\\backups");
  // Three different values, 1 GiB in total, 512 MiB written and 448 MiB staked, so that counters
  // mixed up in the document would show.
  restore->state.total_bytes = 1073741824;
  restore->state.bytes_written = 536870912;
  restore->state.staked_offset = 469762048;
  actions.push_back(with_id(restore, 1));

  actions.push_back(with_id(std::make_shared<FormatDiskAction>(sample_disk(), 1), 2));

  auto download = std::make_shared<DownloadFileAction>(nullptr);
  download->source_layout = sample_layout();
  download->filename = "disk0.img";
  download->restore_plan_data = "UExBTg==";
  download->working_directory = u"/downloads/Büro";
  download->filesize = 1073741824;
  download->validate = true;
  download->nas_authentication_id = sample_id(8);
  download->nas_path = "\\\\nas\\backups";
  download->division_uid = "div-7";
  // 2^32 + 5, which does not fit in 32 bits: cut down to them it would come back as 5.
  download->node_id = 4294967301;
  download->state.total_bytes = 1073741824;
  download->state.bytes_written = 1073741824;
  download->state.bytes_validated = 1048576;
  actions.push_back(with_id(download, 3));

  actions.push_back(
      with_id(std::make_shared<CreateVolumeAction>(sample_id(6), false, sample_partition(), sample_volume(), "D"), 4));

  auto local = std::make_shared<RestoreVolumeFromLocalAction>(sample_id(6), u"/downloads/disk0.vhdx");
  local->volume = sample_volume();
  local->disk = sample_disk();
  actions.push_back(with_id(local, 5));

  actions.push_back(with_id(std::make_shared<AllocateVolumeAction>(1, 1073741824, false), 6));
  actions.push_back(with_id(std::make_shared<AdjustBCDAction>(sample_id(4), sample_id(4), "", "", 1), 7));
  // WhatIsNeverWritten searches the written document for these share and login words, so a change
  // here has to be made there too.
  actions.push_back(with_id(std::make_shared<AuthorizeNASAction>(
                                virel::BackupNetworkStorage{"\\\\nas\\backups", "ops", "s3cret", "CORP"}, true),
                            8));
  actions.push_back(with_id(std::make_shared<CompressFolderAction>("backup.pva", u"/downloads/Büro", "/downloads"), 9));
  actions.push_back(with_id(
      std::make_shared<ConfigurePemvoAgentAction>(sample_id(4), true, "{4c4c4544-0042-3510-8051-c7c04f4e3232}"), 10));
  actions.push_back(with_id(std::make_shared<CheckFreeSpaceAction>("/downloads", true, nullptr), 11));
  return actions;
}

} // namespace ImageRestoreLib::testing
