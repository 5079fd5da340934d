#pragma once
// What Windows' file-system recognisers would say about the bytes of one
// partition: the file system (libblkid at the partition's offset), its label,
// the volume serial number of its boot sector and, for NTFS, the version of
// its $Volume record. The simulated volumes answer their information queries
// from this.
//
// Reads only (the image is opened read-only); never changes a byte. No state;
// any thread. Errors are Windows numbers.

#include <cstdint>
#include <string>

namespace platform {

struct FileSystemProbe {
  // "NTFS", "FAT32", "FAT" (FAT12 and FAT16), "exFAT", or another
  // recogniser's name in upper case; empty when nothing was recognised.
  std::string file_system;
  std::string label;
  // FAT: the volume id of the boot sector; NTFS: the low 32 bits of its
  // 64-bit serial; exFAT: VolumeSerialNumber.
  uint32_t serial_number = 0;
  // NTFS only, from $Volume's $VOLUME_INFORMATION; 0.0 when unreadable.
  uint8_t ntfs_major_version = 0;
  uint8_t ntfs_minor_version = 0;
};

// Probes length bytes at offset of the image file at path. Returns 0 (with
// an empty file_system for bytes no recogniser knows), or the error of
// opening or reading the image.
int32_t probe_file_system(const std::string& path, uint64_t offset, uint64_t length, FileSystemProbe& probe);

// GetVolumeInformation's file-system flags for a file-system name: a fixed
// table (0 for a name it does not know).
uint32_t file_system_flags(const std::string& file_system);

} // namespace platform
