#pragma once
// The simulated machine's disks (inside the platform layer only): the
// "disks" and "faults" keys of state.json (see platform/README.md), the disk
// device list, and open handles on the disk images diskN.img.
//
// SimState is shared by a machine and the handles it opened: the folder,
// the state file read at every call, and the counters of the scripted
// faults (guarded, so any thread may ask).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/disk_device.h"
#include "platform/volumes.h"

namespace platform::sim {

using Json = nlohmann::json;

// One entry of "disks": a device of the disk interface class.
struct DiskConfig {
  uint32_t device_type = kFileDeviceDisk;
  uint32_t number = 0;
  uint32_t sector_size = 512;
  uint32_t bus_type = kBusTypeSata;
  bool removable_media = false;
  std::string vendor;
  std::string product = "Simulated Disk";
  std::string revision = "1.0";
  std::string serial;
  uint32_t descriptor_version = kStorageDeviceDescriptorSize;
  uint32_t removal_policy = kRemovalPolicyExpectNoRemoval;
  // Offsets to report in place of the texts' own (a careless driver's).
  std::optional<uint32_t> vendor_offset;
  std::optional<uint32_t> product_offset;
  // A virtual disk's (bus 14 or 15) backing file: the host volume's GUID
  // path and the file's path below it.
  std::optional<StorageDependencyEntry> backing;
  // A block device of this host standing in place of the image ("device"):
  // only one on the allow list is listed at all, its size and sector size
  // are the kernel's, and writes pass the guards of block_device.h.
  std::optional<std::string> device;

  // Only disk devices with a real number have an image.
  bool has_image() const { return device_type == kFileDeviceDisk && number != kNoDeviceNumber; }
};

class SimState {
public:
  explicit SimState(std::filesystem::path folder) : folder_(std::move(folder)) {}

  const std::filesystem::path& folder() const { return folder_; }
  // state.json; a missing file is an empty object, a malformed one
  // ERROR_INVALID_DATA.
  int32_t load(Json& state) const;
  // The devices of "disks" in enumeration order.
  int32_t disks(std::vector<DiskConfig>& disks) const;
  // The scripted outcome of this call of interface/operation (on disk, when
  // the call is about one): 0, or the error of the first fault entry that
  // matches it. Every matching entry counts the call. A matching entry with
  // "hold" (a file name) first stops the call: it writes "<hold>.held" into
  // the folder and waits, without a time-out, until "<hold>" exists there;
  // then the call answers the entry's error (0: it goes on as usual).
  int32_t fault(std::string_view interface, std::string_view operation, std::optional<uint32_t> disk) const;
  // The image of disk n, inside the folder.
  std::filesystem::path image_path(uint32_t number) const;
  // What holds the disk's sectors: its block device, or its image.
  std::filesystem::path disk_path(const DiskConfig& config) const;
  // The volume GUIDs of MBR partitions ("<signature>:<offset>" to a braced
  // GUID) after adding those of wanted that state.json lacks: a GUID once
  // kept is never replaced. Rewrites state.json (whole, by rename) only
  // when something was added.
  int32_t remember_volume_guids(const std::map<std::string, std::string>& wanted,
                                std::map<std::string, std::string>& kept) const;

  // Reads state.json, lets change edit it and, when change returns 0,
  // writes it back whole (by rename), one writer at a time. Returns the
  // load's error, change's, or the write's.
  int32_t update(const std::function<int32_t(Json&)>& change) const;

private:
  void wait_for_release(const std::string& name) const;

  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  mutable std::mutex write_mutex_;                // one writer of state.json at a time
  mutable std::map<std::string, uint64_t> calls_; // by the fault entry's place and text
};

// True when path is an image file or a block device.
bool disk_present(const std::filesystem::path& path);
// The length in bytes of an image file or a block device.
int32_t disk_bytes(const std::filesystem::path& path, uint64_t& size);

// The device path under which the set-up API lists device index i.
std::string device_interface_path(uint32_t index);
// The index of such a path; false for any other.
bool parse_device_interface_path(const std::string& path, uint32_t& index);

// Opens the device with this configuration; writes need kGenericWrite and an
// image that lies inside the machine folder.
int32_t open_sim_disk(std::shared_ptr<const SimState> state, const DiskConfig& config, uint32_t access,
                      std::unique_ptr<DiskHandle>& disk);

// The descriptor bytes the device reports (before any capacity cut).
std::vector<uint8_t> descriptor_bytes(const DiskConfig& config);

} // namespace platform::sim
