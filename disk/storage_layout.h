#pragma once
// The disk layout model: the physical disks of one machine with their
// partitions, and its volumes with the disk extents they occupy. Discovery
// fills it, layout.json files, backup jobs and plan documents carry it
// (disk/layout_json.h), and restore and download decisions read it.
//
// Plain value records. A layout owns its disks and volumes, a disk its
// partitions, a volume its extents; a copy is deep and a moved-from record
// keeps no texts or lists. No record points at another: a
// volume extent names its disk by `disk_number` and its partition by
// `start_offset`, and GUID texts and volume ids name partitions and volumes.
// The model keeps the order it was filled in and never sorts itself.
//
// No synchronisation: one thread at a time fills or edits a layout, which is
// then handed on by copy or move. Texts are UTF-8 unless said otherwise.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace virel {

// The one text form of a GUID in the model and its log lines: braced, lower
// case, "{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}" (format_guid of
// common/guid.h).
using GuidText = std::string;

// Partition styles, in Windows' numbering.
inline constexpr uint32_t kPartitionStyleMbr = 0;
inline constexpr uint32_t kPartitionStyleGpt = 1;
inline constexpr uint32_t kPartitionStyleRaw = 2;

// "MBR" for 0, "GPT" for 1, "RAW" for every other value.
const char* partition_style_name(uint32_t style) noexcept;

// The type GUID of an EFI system partition, as `StoragePartition::type`.
inline constexpr const char* kEfiSystemPartitionType = "{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}";

struct StoragePartition {
  GuidText guid;                     // GPT: the partition's unique GUID; empty on MBR
  std::string name;                  // GPT: the partition name; empty on MBR
  uint64_t start_offset = 0;         // bytes from the start of the disk
  uint64_t length = 0;               // bytes
  uint32_t number = 0;               // the system's partition number, from 1
  int32_t style = 0;                 // style of this entry (0 MBR, 1 GPT, 2 RAW)
  std::string type;                  // GPT: type GUID as GuidText; MBR: the type byte in decimal ("7")
  bool boot = false;                 // MBR: the active partition
  bool recognized_partition = false; // MBR: the system knows the type
  uint32_t hidden_sectors = 0;       // MBR
  uint64_t attributes = 0;           // GPT attribute bits

  bool is_gpt() const noexcept { return style == static_cast<int32_t>(kPartitionStyleGpt); }
  // `type` is kEfiSystemPartitionType byte for byte: an upper-case or
  // brace-less text is not.
  bool is_efi_system_partition() const noexcept;

  bool operator==(const StoragePartition&) const = default;
};

struct StorageDisk {
  // In memory only: the JSON form carries none of these five.
  bool is_removable = false; // removable media on the USB bus
  bool is_cd_dvd = false;    // removable media on the ATAPI or ATA bus
  std::string product_id;
  std::string vendor_id;

  uint32_t disk_number = 0;      // the N of \\.\PHYSICALDRIVEN
  uint64_t size = 0;             // bytes
  uint32_t style = 0;            // 0 MBR, 1 GPT, 2 RAW
  uint32_t partitions_count = 0; // entries of `partitions`, kept so by discovery and the edits
  uint64_t unallocated_space = 0;
  std::string media_type;                   // "Removable media other than floppy", "Fixed Hard Disk" or "UNKNOWN"
  std::vector<StoragePartition> partitions; // numbered partitions in drive-layout order
  std::optional<GuidText> guid;             // GPT disk identifier
  std::optional<uint32_t> serial;           // MBR disk signature

  // `size` less the partitions' lengths; 0 when they add up to `size` or
  // more (never a wrapped value).
  uint64_t compute_unallocated_space() const noexcept;
  // Sets `size` to the sum of the partitions' lengths; `unallocated_space`
  // stays as it was.
  void size_from_partitions() noexcept;

  bool operator==(const StorageDisk&) const = default;
};

struct StorageDiskVolumeExtent {
  uint32_t disk_number = 0;
  uint64_t start_offset = 0; // bytes on that disk; a basic volume's equals its partition's
  uint64_t length = 0;

  bool operator==(const StorageDiskVolumeExtent&) const = default;
};

struct StorageDiskVolume {
  uint64_t size = 0; // bytes
  bool asr = false;
  uint32_t serial_number = 0; // the file system's volume serial number
  uint32_t fs_flags = 0;
  std::string file_system; // "NTFS", "FAT32", ...
  uint32_t fs_major_version = 0;
  uint32_t fs_minor_version = 0;
  std::string label;
  std::u16string label_wide;          // the label in UTF-16
  bool multipart = false;             // on more than one extent
  std::string id;                     // the volume GUID path, "\\?\Volume{...}\"
  std::string name;                   // first mount path upper-cased ("C:\"), or empty
  std::string partitionStyle;         // "MBR", "GPT" or "RAW" of the partition holding the volume
  std::string location;               // "Disk {}" on one extent, "Dynamic" on several
  bool windows_disk = false;          // mounted at the root of the running Windows
  bool added_using_partition = false; // made from an EFI system partition no volume listed
  bool is_adhoc_partition = false;    // a boot partition added for a restore
  bool deduplication_enabled = false;
  std::vector<StorageDiskVolumeExtent> disk_extents; // in the order the system gives them

  bool operator==(const StorageDiskVolume&) const = default;
};

// The lookups hand out copies; the two edits change the layout in place
// (disk/layout_queries.cpp). None of them fails unless said so.
struct StorageLayout {
  int32_t backup_type = 1;  // carried unchanged
  std::string machine_uuid; // the backed-up machine; empty from discovery
  std::vector<StorageDisk> physical_disks;
  std::vector<StorageDiskVolume> volumes;

  // The first disk with that number.
  [[nodiscard]] std::optional<StorageDisk> find_disk(uint32_t disk_number) const;
  // The first volume whose `id` (or `name`) holds text as a byte-wise,
  // case-sensitive substring; so "" finds the first volume.
  [[nodiscard]] std::optional<StorageDiskVolume> find_volume_by_id(const std::string& text) const;
  [[nodiscard]] std::optional<StorageDiskVolume> find_volume_by_name(const std::string& text) const;
  // Every volume with an extent on the disk, each once, in layout order.
  [[nodiscard]] std::vector<StorageDiskVolume> volumes_on_disk(const StorageDisk& disk) const;

  // Cuts the layout down to the GPT partitions and the volumes that one of
  // the texts names (same_braced_guid); an MBR volume that goes takes its
  // partitions with it. Disks left without partitions go, and so do MBR
  // disks that no kept volume's location names. Disks whose partition list
  // shrank get their `size` from the partitions left. Throws std::out_of_range for a volume `location` whose
  // number does not fit 32 signed bits (discovery writes disk numbers only).
  void keep_partitions(const std::vector<std::string>& selected);

  // A layout whose volumes are all two-extent mirrors (same offset and
  // length on two disks) is turned into one-extent volumes on the lower
  // disk, and the higher disk is removed; any other layout is left as it
  // was, with nothing logged.
  void reconcile_mirrored_dynamic_volumes();

  // Layout discovery's passes (disk/volume_linking.cpp): every volume gets
  // the `partitionStyle` of the partition holding it ("GPT" for a multipart
  // one); linking never fails, it logs and leaves the style as it was.
  void link_volumes_to_partitions();
  // Sizes the volumes still at `size` 0 from what the Virtual Disk Service
  // reports for them (matched by id). Throws std::runtime_error when a VDS
  // call of its chain fails; sizes set before stay set.
  void read_dynamic_volumes_with_vds();
  // A fresh layout (backup_type 1, no machine_uuid) of the disks that are
  // neither removable nor CD/DVD and the volumes lying only on them (and
  // those without extents); each dropped volume is logged.
  [[nodiscard]] StorageLayout without_removable_disks() const;

  bool operator==(const StorageLayout&) const = default;
};

} // namespace virel
