#pragma once
// RestoreTarget: the open destination of a restore, a physical disk
// ("\\.\PHYSICALDRIVEn", opened through the current machine) or a file, with
// the calls the restorers make of a Windows handle: seek from the start,
// write, flush, set the end of a file and the disk's properties update.
//
// Errors are Windows numbers (0 is success). A disk accepts only whole
// sectors (platform/disk_device.h). One thread per target; each restore task
// opens its own.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/disk_device.h"

namespace ImageRestoreLib {

class RestoreTarget {
public:
  // access: platform::kGenericRead and/or kGenericWrite. create: a file is
  // created when missing, truncate: emptied first (files only).
  static int32_t open(const std::string& path, uint32_t access, bool create, bool truncate,
                      std::unique_ptr<RestoreTarget>& target);

  virtual ~RestoreTarget() = default;
  virtual int32_t seek(uint64_t offset, uint64_t& reached) = 0;
  virtual int32_t write(const uint8_t* data, uint32_t count, uint32_t& done) = 0;
  virtual int32_t read(uint8_t* data, uint32_t count, uint32_t& done) = 0;
  virtual int32_t flush() = 0;
  // Files: the file ends at the current position, its bytes allocated on
  // the file system (112 when it cannot hold them). Disks: not supported.
  virtual int32_t set_end() = 0;
  // Disks: IOCTL_DISK_UPDATE_PROPERTIES. Files: nothing to do.
  virtual int32_t update_properties() = 0;
  // The unit of seeks and transfers: the disk's sector size, 1 for a file.
  virtual uint32_t sector_size() { return 1; }
};

// The bytes a file holds on its file system (holes not counted); 0 when
// there is no such file.
uint64_t allocated_file_bytes(const std::string& path);

// Writes count bytes at offset, whatever their alignment: on a disk the
// sectors around them are read, changed and written back.
int32_t write_range(RestoreTarget& target, uint64_t offset, const uint8_t* data, size_t count);

} // namespace ImageRestoreLib
