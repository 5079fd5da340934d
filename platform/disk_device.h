#pragma once
// The machine's disks as Windows shows them to a program: the disk device
// interfaces of the Plug and Play manager (in enumeration order, each with
// its removal policy) and an open disk handle with the control codes the
// disk layer uses (device number, geometry, length, device descriptor, get,
// set and delete drive layout, create disk, update properties) and its raw
// seek, read, write and flush.
//
// Records are plain values in Windows's own numbering. Errors are Windows
// numbers (0 is success). A DiskHandle belongs to one thread at a time; it
// keeps working after the machine that opened it stops being current.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/drive_layout.h"
#include "platform/guid.h"

namespace platform {

// CreateFile's access rights.
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;

// STORAGE_DEVICE_NUMBER.
inline constexpr uint32_t kFileDeviceDisk = 7;
inline constexpr uint32_t kFileDeviceCdRom = 2;
inline constexpr uint32_t kNoDeviceNumber = 0xFFFFFFFF;
struct StorageDeviceNumber {
  uint32_t device_type = 0;
  uint32_t device_number = 0;
  uint32_t partition_number = 0;
};

// SPDRP_REMOVAL_POLICY values.
inline constexpr uint32_t kRemovalPolicyExpectNoRemoval = 1;
inline constexpr uint32_t kRemovalPolicyExpectOrderlyRemoval = 2;
inline constexpr uint32_t kRemovalPolicyExpectSurpriseRemoval = 3;

// DISK_GEOMETRY_EX (without the partition and detection tails). MediaType
// 12 is fixed media, 11 removable media other than floppy.
inline constexpr uint32_t kMediaTypeRemovable = 11;
inline constexpr uint32_t kMediaTypeFixed = 12;
struct DiskGeometryEx {
  int64_t cylinders = 0;
  uint32_t media_type = 0;
  uint32_t tracks_per_cylinder = 0;
  uint32_t sectors_per_track = 0;
  uint32_t bytes_per_sector = 0;
  int64_t disk_size = 0;
};

// STORAGE_DEVICE_DESCRIPTOR as IOCTL_STORAGE_QUERY_PROPERTY returns it: a
// 40-byte head, then the texts its offsets point at. The reader gets the
// raw bytes, since what it must survive (offsets of 0 or past the returned
// bytes, another Version) lives in them.
inline constexpr uint32_t kStorageDeviceDescriptorSize = 40;
namespace descriptor_offset {
inline constexpr size_t kVersion = 0;         // uint32
inline constexpr size_t kSize = 4;            // uint32
inline constexpr size_t kRemovableMedia = 10; // uint8
inline constexpr size_t kVendorIdOffset = 12; // uint32
inline constexpr size_t kProductIdOffset = 16;
inline constexpr size_t kProductRevisionOffset = 20;
inline constexpr size_t kSerialNumberOffset = 24;
inline constexpr size_t kBusType = 28; // uint32 STORAGE_BUS_TYPE
} // namespace descriptor_offset
inline constexpr uint32_t kBusTypeAtapi = 2;
inline constexpr uint32_t kBusTypeAta = 3;
inline constexpr uint32_t kBusTypeUsb = 7;
inline constexpr uint32_t kBusTypeSata = 11;
inline constexpr uint32_t kBusTypeNvme = 17;

// The sizes by which IOCTL_DISK_GET_DRIVE_LAYOUT_EX measures its buffer:
// the DRIVE_LAYOUT_INFORMATION_EX head and each PARTITION_INFORMATION_EX.
inline constexpr uint32_t kDriveLayoutHeadBytes = 48;
inline constexpr uint32_t kPartitionEntryBytes = 144;

// CREATE_DISK: an empty GPT (with the given id and room for
// max_partition_count entries) or an empty MBR with the given signature.
struct CreateDiskParameters {
  uint32_t partition_style = kPartitionStyleGpt;
  uint32_t mbr_signature = 0;
  GUID gpt_disk_id;
  uint32_t gpt_max_partition_count = 128;
};

// One disk device interface of GUID_DEVINTERFACE_DISK, as the set-up API
// lists it: the device path to open, and the index of its device.
struct DiskDeviceInfo {
  uint32_t index = 0;
  std::string device_path;
};

// An open disk. Offsets and byte counts of seek, read and write are
// multiples of the sector size (else ERROR_INVALID_PARAMETER); reads stop at
// the end of the disk, and a write that would pass it writes nothing
// (ERROR_INVALID_PARAMETER). A handle opened without kGenericWrite refuses
// every change with ERROR_ACCESS_DENIED. A query never writes.
class DiskHandle {
public:
  virtual ~DiskHandle() = default;

  // IOCTL_STORAGE_GET_DEVICE_NUMBER.
  virtual int32_t get_device_number(StorageDeviceNumber& number) = 0;
  // IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: 255 tracks per cylinder, 63 sectors
  // per track, cylinders truncated, as Windows gives it.
  virtual int32_t get_geometry(DiskGeometryEx& geometry) = 0;
  // IOCTL_DISK_GET_LENGTH_INFO: the disk's length in bytes.
  virtual int32_t get_length(uint64_t& length) = 0;
  // IOCTL_STORAGE_QUERY_PROPERTY (StorageDeviceProperty, standard query)
  // with an output buffer of capacity bytes: bytes is what came back, at
  // most capacity bytes of the descriptor.
  virtual int32_t query_descriptor(uint32_t capacity, std::vector<uint8_t>& bytes) = 0;
  // IOCTL_DISK_GET_DRIVE_LAYOUT_EX with an output buffer of capacity bytes:
  // ERROR_INSUFFICIENT_BUFFER when the head and entries do not fit.
  virtual int32_t get_drive_layout(uint32_t capacity, DriveLayoutInformationEx& layout) = 0;
  // IOCTL_DISK_SET_DRIVE_LAYOUT_EX: writes the table (GPT: both copies and
  // their checksums; MBR: the entries inside the extended partition are its
  // logicals, their EBRs derived, link entries ignored). Overlaps, a fifth
  // primary entry and entries outside the disk (GPT: its usable range) give
  // ERROR_INVALID_PARAMETER with the disk unchanged.
  virtual int32_t set_drive_layout(const DriveLayoutInformationEx& layout) = 0;
  // IOCTL_DISK_DELETE_DRIVE_LAYOUT: clears the table and boot signature of
  // sector 0 and both GPT headers; the disk then reads RAW.
  virtual int32_t delete_drive_layout() = 0;
  // IOCTL_DISK_CREATE_DISK.
  virtual int32_t create_disk(const CreateDiskParameters& parameters) = 0;
  // IOCTL_DISK_UPDATE_PROPERTIES: the table is re-read at every query here,
  // so this only succeeds (or fails as scripted).
  virtual int32_t update_properties() = 0;
  // Whether the system sees the table now on the disk: at once for a disk
  // image, which nothing else keeps a view of; for a block device, once the
  // kernel shows as many partitions of it as the table has entries (after
  // its re-read of the table). Not the same as the table being right.
  virtual int32_t table_seen(bool& seen) = 0;

  // SetFilePointerEx from the start; ReadFile; WriteFile; FlushFileBuffers.
  virtual int32_t seek(uint64_t offset, uint64_t& reached) = 0;
  virtual int32_t read(void* buffer, uint32_t count, uint32_t& done) = 0;
  virtual int32_t write(const void* buffer, uint32_t count, uint32_t& done) = 0;
  virtual int32_t flush() = 0;
};

// The path Windows opens disk n by: "\\.\PHYSICALDRIVEn".
std::string physical_drive_path(uint32_t number);
// The n of "\\.\PHYSICALDRIVEn" (any case); false for any other path.
bool parse_physical_drive_path(const std::string& path, uint32_t& number);

} // namespace platform
