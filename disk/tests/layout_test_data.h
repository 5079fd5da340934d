#pragma once
// Test helper: the layout that disk/tests/data/layout_three_disks.json
// holds, built field by field, and a reader of test data files.

#include <fstream>
#include <sstream>
#include <string>

#include "disk/storage_layout.h"

namespace virel::testing {

inline std::string read_test_file(const std::string& name) {
  std::ifstream file(std::string(DXQ_TEST_DATA) + "/" + name, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// A GPT disk (an EFI system partition with attribute bits 0 and 63, a basic
// data partition), an MBR disk with signature 7 and one active partition,
// a RAW disk; a deduplicated NTFS volume with a non-ASCII label, and a
// volume without extents.
inline StorageLayout three_disk_layout() {
  StorageLayout layout;
  layout.backup_type = 2;
  layout.machine_uuid = "{4c4c4544-0042-3510-8051-c7c04f4e3232}";

  StorageDisk gpt;
  gpt.disk_number = 0;
  gpt.size = 1073741824;
  gpt.style = 1;
  gpt.partitions_count = 2;
  gpt.unallocated_space = 68884224;
  gpt.guid = "{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102}";
  StoragePartition esp;
  esp.guid = "{11111111-2222-3333-4444-555555555555}";
  esp.name = "EFI system partition";
  esp.start_offset = 1048576;
  esp.length = 104857600;
  esp.number = 1;
  esp.style = 1;
  esp.type = "{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}";
  esp.attributes = 0x8000000000000001ULL;
  StoragePartition data;
  data.guid = "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";
  data.name = "Basic data partition";
  data.start_offset = 105906176;
  data.length = 900000000;
  data.number = 2;
  data.style = 1;
  data.type = "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}";
  gpt.partitions = {esp, data};

  StorageDisk mbr;
  mbr.disk_number = 1;
  mbr.size = 536870912;
  mbr.style = 0;
  mbr.partitions_count = 1;
  mbr.unallocated_space = 1048576;
  mbr.serial = 7;
  StoragePartition active;
  active.start_offset = 1048576;
  active.length = 535822336;
  active.number = 1;
  active.style = 0;
  active.type = "7";
  active.boot = true;
  active.recognized_partition = true;
  active.hidden_sectors = 2048;
  mbr.partitions = {active};

  StorageDisk raw;
  raw.disk_number = 2;
  raw.size = 1048576;
  raw.style = 2;
  raw.unallocated_space = 1048576;
  layout.physical_disks = {gpt, mbr, raw};

  StorageDiskVolume c;
  c.id = "\\\\?\\Volume{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}\\";
  c.size = 900000000;
  c.serial_number = 305441741;
  c.fs_flags = 3080191;
  c.file_system = "NTFS";
  c.fs_major_version = 3;
  c.fs_minor_version = 1;
  c.label =
      "Donn\xc3\xa9"
      "es";
  c.label_wide = u"Donn\u00e9es";
  c.name = "C:\\";
  c.location = "Disk 0";
  c.partitionStyle = "GPT";
  c.windows_disk = true;
  c.deduplication_enabled = true;
  c.disk_extents = {{0, 105906176, 900000000}};
  StorageDiskVolume bare;
  bare.id = "\\\\?\\Volume{99999999-8888-7777-6666-555555555555}\\";
  bare.asr = true;
  bare.added_using_partition = true;
  bare.is_adhoc_partition = true;
  layout.volumes = {c, bare};
  return layout;
}

} // namespace virel::testing
