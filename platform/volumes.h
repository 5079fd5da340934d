#pragma once
// What the machine tells about its volumes beyond their list: the free space
// behind a path, the edition it runs (workstation or server) and what the
// data deduplication service's WMI provider answers about its volumes.
//
// Plain values; errors are Windows numbers (free space) or HRESULTs (WMI),
// as the system gives them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// GetDiskFreeSpaceEx's three numbers.
struct DiskFreeSpace {
  uint64_t free_to_caller = 0; // quotas applied
  uint64_t total = 0;          // as the caller sees it
  uint64_t total_free = 0;
};

// The host's answer for a host path: statvfs (free f_bavail x f_frsize,
// total f_blocks x f_frsize, total free f_bfree x f_frsize). A missing path
// gives ERROR_PATH_NOT_FOUND, EACCES ERROR_ACCESS_DENIED.
int32_t host_disk_free_space(const std::string& path, DiskFreeSpace& space);

// OSVERSIONINFOEX's wProductType.
inline constexpr uint8_t kProductTypeWorkstation = 1;
inline constexpr uint8_t kProductTypeDomainController = 2;
inline constexpr uint8_t kProductTypeServer = 3;

// A VARIANT of a WMI property as far as the readers look at it.
inline constexpr uint16_t kVtEmpty = 0;
inline constexpr uint16_t kVtNull = 1;
inline constexpr uint16_t kVtI4 = 3;
inline constexpr uint16_t kVtBstr = 8;
inline constexpr uint16_t kVtBool = 11;
struct WmiValue {
  uint16_t vt = kVtEmpty;
  std::string text;               // kVtBstr, UTF-8
  int64_t number = 0;             // kVtBool (0 or 1), kVtI4
  std::vector<std::string> texts; // VT_ARRAY | VT_BSTR (platform/wmi_services.h), UTF-8
};

// One MSFT_DedupVolume object: each property's Get result and value.
struct WmiDedupVolume {
  int32_t volume_id_result = 0; // an HRESULT; 0 is S_OK
  WmiValue volume_id;
  int32_t enabled_result = 0;
  WmiValue enabled;
};

// The run of "SELECT VolumeId, Enabled FROM MSFT_DedupVolume" in
// "ROOT\Microsoft\Windows\Deduplication": the HRESULT of each step in turn
// (a failed step ends the run; the later ones stay 0) and the objects the
// enumerator hands out.
struct WmiDedupQuery {
  int32_t locator_result = 0;
  int32_t connect_result = 0;
  int32_t query_result = 0;
  std::vector<WmiDedupVolume> volumes;
};

// HRESULTs of a WMI run that cannot get going.
inline constexpr int32_t kRegdbEClassNotReg = static_cast<int32_t>(0x80040154);
inline constexpr int32_t kWbemEInvalidNamespace = static_cast<int32_t>(0x8004100E);

// ExpandEnvironmentStrings' rule: every "%NAME%" whose variable lookup
// finds is replaced by its value; an unknown name and a lone "%" stay as
// they are. Names compare without regard to case (the lookup's concern).
std::string expand_environment_text(const std::string& text,
                                    const std::function<std::optional<std::string>(const std::string&)>& lookup);

// STORAGE_BUS_TYPE of a virtual disk: a VHD attached by the system (14) or
// a file-backed one (15).
inline constexpr uint32_t kBusTypeVirtual = 14;
inline constexpr uint32_t kBusTypeFileBackedVirtual = 15;

// One STORAGE_DEPENDENCY_INFO_TYPE_2 record: what the volume's virtual disk
// stands on (UTF-8; a missing text is empty).
struct StorageDependencyEntry {
  std::string dependent_volume_name;          // the host volume, "\\?\Volume{...}\"
  std::string dependent_volume_relative_path; // the backing file below it, "\dir\file.vhdx"
};

// The bytes GetStorageDependencyInformation needs for these records (the
// head, a 64-byte record each, and their texts in UTF-16 with terminators).
uint32_t storage_dependency_bytes(const std::vector<StorageDependencyEntry>& entries);

// Errors of the volume calls, by Windows' names.
inline constexpr int32_t kErrorInvalidFunction = 1;
inline constexpr int32_t kErrorNoMoreFiles = 18;
inline constexpr int32_t kErrorInvalidName = 123;
inline constexpr int32_t kErrorFilenameExcedRange = 206;
inline constexpr int32_t kErrorUnrecognizedVolume = 1005;

// The characters of a volume GUID path with its trailing backslash and
// terminator: the least a name buffer must hold (FindFirstVolume,
// FindNextVolume, GetVolumeNameForVolumeMountPoint), else
// ERROR_FILENAME_EXCED_RANGE.
inline constexpr uint32_t kVolumeNameCharacters = 50;

// GetVolumeInformationByHandleW's answers (the maximum component length is
// not asked for).
struct VolumeInformation {
  std::string label; // UTF-8
  uint32_t serial_number = 0;
  uint32_t fs_flags = 0;
  std::string file_system; // "NTFS", "FAT32", "FAT", "exFAT", ...
};

// FSCTL_GET_NTFS_VOLUME_DATA's output as far as callers read it: the
// 96-byte NTFS_VOLUME_DATA_BUFFER, then NTFS_EXTENDED_VOLUME_DATA.
inline constexpr uint32_t kNtfsVolumeDataBytes = 96;
inline constexpr uint32_t kNtfsExtendedVolumeDataBytes = 32;
struct NtfsVolumeData {
  uint64_t volume_serial_number = 0;
  uint64_t total_clusters = 0;
  uint32_t bytes_per_sector = 0;
  uint32_t bytes_per_cluster = 0;
  uint32_t bytes_per_file_record_segment = 0;
  // The extended block (meaningful as far as bytes_returned reaches).
  uint32_t byte_count = 0;
  uint16_t major_version = 0;
  uint16_t minor_version = 0;
  uint32_t bytes_per_physical_sector = 0;
  uint16_t lfs_major_version = 0;
  uint16_t lfs_minor_version = 0;
};

// One DISK_EXTENT of IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, whose output is
// an 8-byte head (the count, padded) and 24 bytes per extent.
inline constexpr uint32_t kVolumeDiskExtentsHeadBytes = 8;
inline constexpr uint32_t kDiskExtentBytes = 24;
struct DiskExtent {
  uint32_t disk_number = 0;
  int64_t starting_offset = 0;
  int64_t extent_length = 0;
  bool operator==(const DiskExtent&) const = default;
};

// An open volume device ("\\.\X:" or a volume GUID path without its
// trailing backslash). Belongs to one thread at a time; keeps answering
// after its machine stops being current.
class VolumeHandle {
public:
  virtual ~VolumeHandle() = default;
  // GetVolumeInformationByHandleW. ERROR_UNRECOGNIZED_VOLUME for a volume
  // no file system claims (a partition never formatted).
  virtual int32_t get_volume_information(VolumeInformation& information);
  // FSCTL_GET_NTFS_VOLUME_DATA into capacity bytes: bytes_returned is what
  // fits (ERROR_INSUFFICIENT_BUFFER below 96 bytes; more than the extended
  // block is never returned). A volume other than NTFS gives
  // ERROR_INVALID_FUNCTION, as does the default.
  virtual int32_t get_ntfs_volume_data(uint32_t capacity, NtfsVolumeData& data, uint32_t& bytes_returned);
  // IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS into capacity bytes: ERROR_MORE_DATA
  // (extents left empty) when they do not fit; bytes_returned counts the
  // head and extents. The default is a volume on no disk (ERROR_INVALID_FUNCTION).
  virtual int32_t get_disk_extents(uint32_t capacity, std::vector<DiskExtent>& extents, uint32_t& bytes_returned);
  // IOCTL_STORAGE_QUERY_PROPERTY, StorageAdapterProperty: the bus type.
  virtual int32_t query_adapter_bus_type(uint32_t& bus_type) = 0;
  // GetStorageDependencyInformation (version 2, host volumes only) into a
  // buffer of capacity bytes: ERROR_INSUFFICIENT_BUFFER with needed set to
  // the bytes wanted when the records do not fit; entries empty for a
  // volume on no virtual disk.
  virtual int32_t get_storage_dependency(uint32_t capacity, std::vector<StorageDependencyEntry>& entries,
                                         uint32_t& needed) = 0;
};

// A walk of the machine's volumes (FindFirstVolumeW's handle; destroying it
// is FindVolumeClose). Belongs to one thread at a time.
class VolumeWalk {
public:
  virtual ~VolumeWalk() = default;
  // FindNextVolumeW: the next volume GUID path, with its trailing
  // backslash, into a buffer of capacity characters. ERROR_NO_MORE_FILES
  // after the last.
  virtual int32_t next(uint32_t capacity, std::string& name) = 0;
};

} // namespace platform
