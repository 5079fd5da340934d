#pragma once
// The simulated machine's volumes (inside the platform layer only): one per
// data partition of its disk images, plus the `volumes` entries of
// state.json that stand on no partition of their own (folder-backed volumes,
// spanned and mirrored volumes), with the mount paths, folders and totals
// that state.json ties to them (keys in platform/README.md). Everything is
// read from the images and state.json at every call; the one thing written
// is the volume GUID an MBR partition gets when it first appears, kept in
// state.json as Windows keeps it in its mount manager's database.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image_files.h"
#include "platform/sim_disks.h"
#include "platform/volumes.h"

namespace platform::sim {

struct SimVolume {
  uint32_t device_number = 0;                  // N of "\Device\HarddiskVolumeN", from 1 in list order
  std::string name;                            // "\\?\Volume{...}\"
  bool listed = true;                          // in the volume walk
  bool readable = true;                        // opens as a device
  std::vector<std::string> mount_paths;        // "D:\", "C:\Mounts\Data\", as stored (normalised)
  std::optional<std::filesystem::path> folder; // the host folder standing for its files
  std::optional<uint64_t> total_bytes, free_bytes;
  std::vector<DiskExtent> extents;
  uint64_t size = 0; // what VDS reports: the partition, the mirror, or the extents' sum
  // The bytes the file system lies in (a partition volume)...
  std::optional<std::filesystem::path> image;
  uint64_t offset = 0, length = 0;
  // ...or what state.json says of it (entries on no partition of their own).
  VolumeInformation stated;
  uint16_t stated_ntfs_major = 0, stated_ntfs_minor = 0;
  bool efi_system = false;
  std::optional<size_t> entry; // its place in state.json's "volumes"
  // What VDS reports beyond the volume itself (state.json's "vds").
  uint32_t vds_status = 1, vds_health = 1, vds_flags = 0;
  bool vds_deleted = false, vds_incomplete = false, vds_device_name = true;
  std::optional<std::vector<std::string>> vds_guid_paths;
  uint32_t bus_type = kBusTypeSata;
  std::vector<StorageDependencyEntry> dependency;
};

// All volumes in walk order: partition volumes disk by disk in table order,
// then the entries on no partition of their own in state order.
int32_t machine_volumes(std::shared_ptr<const SimState> state, std::vector<SimVolume>& volumes);

// The host folder of a drive path ("D:\dir", "\\?\D:\dir") through the
// volume with the longest mount path holding it: ERROR_PATH_NOT_FOUND when
// none does, ERROR_NOT_SUPPORTED when that volume keeps its files inside its
// partition. Paths that are no drive paths come back as they are.
int32_t resolve_windows_path(std::shared_ptr<const SimState> state, const std::string& path, std::string& host_path);

// Where the file of a Windows path lives: a volume GUID path with the rest
// ("\\?\Volume{...}\dir\file", the name without regard to case) or a
// drive path reaches its volume's host folder, or the file system inside
// its partition (range, with inner the path below the volume's root).
// Other paths are host paths. ERROR_PATH_NOT_FOUND for no such volume,
// ERROR_ACCESS_DENIED for a path that climbs out of a volume's folder,
// ERROR_NOT_SUPPORTED for a volume with neither folder nor partition.
struct VolumeFileLocation {
  std::optional<std::filesystem::path> host;
  ImageRange range;
  std::string inner;
};
int32_t locate_volume_file(std::shared_ptr<const SimState> state, const std::string& path,
                           VolumeFileLocation& location);
// The same among volumes a caller listed (machine_volumes) for several
// paths at once: listing the machine's volumes reads every disk's table.
int32_t locate_volume_file(const std::vector<SimVolume>& volumes, const std::string& path,
                           VolumeFileLocation& location);

// A file's status, reading, writing and folder making wherever
// locate_volume_file finds the file; its errors, else the host's or the
// image file system's.
int32_t volume_file_status(const std::shared_ptr<const SimState>& state, const std::string& path, FileKind& kind);
int32_t volume_file_status(const std::vector<SimVolume>& volumes, const std::string& path, FileKind& kind);
int32_t read_volume_file(const std::shared_ptr<const SimState>& state, const std::string& path, std::string& bytes);
int32_t write_volume_file(const std::shared_ptr<const SimState>& state, const std::string& path,
                          std::string_view bytes);
int32_t create_volume_folders(const std::shared_ptr<const SimState>& state, const std::string& path);

int32_t disk_free_space(std::shared_ptr<const SimState> state, const std::string& path, DiskFreeSpace& space);
uint8_t product_type(const SimState& state);
void query_dedup_volumes(const SimState& state, WmiDedupQuery& query);
std::optional<std::string> environment_variable(const SimState& state, const std::string& name);
int32_t volume_path_names(std::shared_ptr<const SimState> state, const std::string& volume_name, uint32_t capacity,
                          std::vector<std::string>& paths, uint32_t& needed);
int32_t find_first_volume(std::shared_ptr<const SimState> state, uint32_t capacity, std::string& name,
                          std::unique_ptr<VolumeWalk>& walk);
int32_t open_volume(std::shared_ptr<const SimState> state, const std::string& path,
                    std::unique_ptr<VolumeHandle>& volume);
int32_t volume_name_for_mount_point(std::shared_ptr<const SimState> state, const std::string& mount_point,
                                    uint32_t capacity, std::string& name);
int32_t system_directory(const SimState& state, const char* key, const char* fallback, std::string& directory);

// SetVolumeMountPointW, DeleteVolumeMountPointW and GetLogicalDriveStringsA
// over the volumes' `mount_paths` in state.json (Machine's contract).
int32_t set_volume_mount_point(std::shared_ptr<const SimState> state, const std::string& mount_point,
                               const std::string& volume_name);
int32_t delete_volume_mount_point(std::shared_ptr<const SimState> state, const std::string& mount_point);
int32_t logical_drive_strings(std::shared_ptr<const SimState> state, std::vector<std::string>& drives);
} // namespace platform::sim
