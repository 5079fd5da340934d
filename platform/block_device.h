#pragma once
// Raw reads of disks, volumes and disk image files: the device layer under
// the storage layer's device readers. A device is opened for reading only;
// nothing in the program writes through it.
//
// The host layer opens regular files and block devices by descriptor. A
// block device of this host opens only when it is on the allow list, the
// environment variable DXQ_BLOCK_DEVICES (device paths separated by ':',
// read at each open); anything else (a folder, a pipe, a character device)
// is refused. The current layer is the host's unless a test installs its own
// (a FaultInjectingBlockDeviceLayer, for instance) with set_block_device_layer.
//
// A disk of the simulated machine may be a block device of this host (its
// "device" entry): read_host_disk_facts tells its size and names, and
// host_disk_write_refusal holds the guards every write to one passes.
//
// Errors are Windows numbers (0 is success). Any thread may open devices; a
// device belongs to one thread at a time.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// ERROR_NOT_READY: the device is there but cannot answer now (a disk that is
// spinning up or being reset); a later read may work.
inline constexpr int32_t kErrorNotReady = 21;

// One open device; closed when destroyed.
class BlockDevice {
public:
  virtual ~BlockDevice() = default;

  // Reads up to count bytes at the device's position into buffer and moves
  // the position past them. Fewer bytes than asked only at the end of the
  // device; done 0 there. On failure done is 0 and the position unchanged.
  virtual int32_t read(void* buffer, uint64_t count, uint64_t& done) = 0;
  // Moves the position to offset from the start; reached is where it went.
  virtual int32_t seek(uint64_t offset, uint64_t& reached) = 0;
  // The logical sector size in bytes: the device's own for a block device,
  // 512 for an image file.
  virtual int32_t logical_sector_size(uint32_t& size) = 0;
  // Asks for the lowest I/O priority for this device's reads.
  virtual int32_t set_low_io_priority() = 0;
  // Lets reads reach every sector of a volume, past its file system's end.
  virtual int32_t allow_extended_dasd_io() = 0;
  // The descriptor, or -1 when the device has none.
  virtual int native_handle() const = 0;
};

class BlockDeviceLayer {
public:
  virtual ~BlockDeviceLayer() = default;
  // Opens an existing device or image file for reading, with the hint that
  // it will be read sequentially; others may go on reading and writing it.
  // Returns 0 and sets device, or ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND,
  // ERROR_ACCESS_DENIED (refused, a folder, a block device off the allow
  // list), ERROR_NOT_SUPPORTED (neither a file nor a block device), ...
  virtual int32_t open(const std::string& path, std::unique_ptr<BlockDevice>& device) = 0;
};

std::shared_ptr<BlockDeviceLayer> host_block_device_layer();

// The layer the program opens devices with; never null.
std::shared_ptr<BlockDeviceLayer> current_block_device_layer();
// Installs layer as the current one; null restores the host's. Devices
// already open keep working.
void set_block_device_layer(std::shared_ptr<BlockDeviceLayer> layer);

// A block device of this host that stands for a disk of the machine.
struct HostDiskFacts {
  uint64_t length = 0;               // BLKGETSIZE64
  uint32_t logical_sector_size = 0;  // BLKSSZGET
  uint32_t physical_sector_size = 0; // BLKPBSZGET
  bool removable = false;            // /sys/class/block/<name>/removable
  std::string vendor;                // /sys/class/block/<name>/device/vendor, trimmed; "" when absent
  std::string product;               // .../device/model
  std::string serial;                // .../device/serial
};

// True when path names a block device (after links).
bool is_host_block_device(const std::string& path);

// Reads what the kernel tells of the block device at path; it must be on
// the allow list. ERROR_ACCESS_DENIED off the list, the open's error else.
int32_t read_host_disk_facts(const std::string& path, HostDiskFacts& facts);

// Why the block device at path must not be written, or "" when it may be.
// Refused: a device off the allow list; one that is mounted (itself or any
// of its partitions), used as swap, held by another device (LVM, md,
// dm-crypt), or that holds the running system's root, this program's own
// files or any of also_protected. The reason names the device, as in
// "/dev/sdb is mounted (/dev/sdb1 on /media/usb)". The guards are
// compared by device number, never by name.
std::string host_disk_write_refusal(const std::string& path, const std::vector<std::string>& also_protected = {});

// The one gate for writing a path that may be a block device: 0 for
// anything that is not one, ERROR_ACCESS_DENIED (after writing the reason
// to standard error) for a device the guards refuse.
int32_t check_host_disk_writable(const std::string& path);

// Tells the kernel that the partition table of the block device fd changed
// (BLKRRPART). A refusal (the device is busy, or has no partition
// scanning) is written to standard error and is not an error: the program
// reaches partitions through ranges of the whole device.
void tell_kernel_partition_table_changed(int fd, const std::string& path);

// How many partitions the kernel shows of the block device numbered device
// (its sysfs entries that are partitions). A Windows error when sysfs has
// no entry for it.
int32_t kernel_partition_count(dev_t device, uint32_t& count);

} // namespace platform
