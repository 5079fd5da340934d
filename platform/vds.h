#pragma once
// The Virtual Disk Service as the program reaches it: a loader that loads
// the service of the local machine, its software providers, their packs and
// the packs' disks and volumes, with the calls the disk layer makes of them.
//
// COM's shapes are kept where callers depend on them: results are HRESULTs
// (negative is failure; VDS_S_PROPERTIES_INCOMPLETE is a success that says
// some fields are missing), enumerations hand out objects that callers ask
// for the interface they want (`vds_as<T>`: null is E_NOINTERFACE), and every
// change runs as a job whose VdsAsync the caller waits for. Objects are
// shared (a counted reference each) and stay usable after their machine
// stops being current; they belong to one thread at a time. The objects are
// a snapshot taken when they were handed out: a change made through them
// shows in the objects handed out afterwards.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/guid.h"

namespace platform {

using HResult = int32_t;

inline constexpr HResult kSOk = 0;
inline constexpr HResult kSFalse = 1;
inline constexpr HResult kENotImpl = static_cast<HResult>(0x80004001);
inline constexpr HResult kENoInterface = static_cast<HResult>(0x80004002);
inline constexpr HResult kEInvalidArg = static_cast<HResult>(0x80070057);
inline constexpr HResult kVdsSPropertiesIncomplete = 0x00042715;
inline constexpr HResult kVdsEObjectNotFound = static_cast<HResult>(0x80042405);
inline constexpr HResult kVdsEObjectDeleted = static_cast<HResult>(0x8004240B);
inline constexpr HResult kVdsENotEnoughSpace = static_cast<HResult>(0x8004240F);
inline constexpr HResult kVdsEDiskNotEmpty = static_cast<HResult>(0x80042414);
inline constexpr HResult kVdsEBadLabel = static_cast<HResult>(0x80042429);
inline constexpr HResult kVdsEInvalidPack = static_cast<HResult>(0x8004251A);

// Query flags, status, health, flags and types, in VDS's numbering.
inline constexpr uint32_t kVdsQuerySoftwareProviders = 1;
inline constexpr uint32_t kVdsVsOnline = 1;
inline constexpr uint32_t kVdsVsFailed = 5;
inline constexpr uint32_t kVdsHHealthy = 1;
inline constexpr uint32_t kVdsHFailed = 8;
inline constexpr uint32_t kVdsVfHidden = 0x10;
inline constexpr uint32_t kVdsPstUnknown = 0;
inline constexpr uint32_t kVdsPstMbr = 1;
inline constexpr uint32_t kVdsPstGpt = 2;
inline constexpr uint32_t kVdsVtSimple = 10;
inline constexpr uint32_t kVdsVtSpan = 11;
inline constexpr uint32_t kVdsVtMirror = 13;
inline constexpr uint32_t kVdsFstFat32 = 3;
inline constexpr uint32_t kVdsAsyncoutCreatevolume = 1;

struct VdsVolumeProperties {
  GUID id;
  uint32_t type = kVdsVtSimple;
  uint32_t status = kVdsVsOnline;
  uint32_t health = kVdsHHealthy;
  uint64_t size = 0;
  uint32_t flags = 0;
  std::string name; // the device name, "\\?\GLOBALROOT\Device\HarddiskVolumeN"; may be empty
};

struct VdsDiskProperties {
  GUID id;
  uint32_t partition_style = kVdsPstUnknown;
  uint64_t size = 0;
  std::string name; // "\\?\PhysicalDriveN"
};

// VDS_INPUT_DISK.
struct VdsInputDisk {
  GUID disk_id;
  uint64_t size = 0;
  GUID plex_id;
  uint32_t member_index = 0;
};

class VdsObject {
public:
  virtual ~VdsObject() = default;
};
using VdsObjects = std::vector<std::shared_ptr<VdsObject>>;

// QueryInterface: the object as T, or null (E_NOINTERFACE).
template <typename T>
std::shared_ptr<T> vds_as(const std::shared_ptr<VdsObject>& object) {
  return std::dynamic_pointer_cast<T>(object);
}

class VdsVolume;

// VDS_ASYNC_OUTPUT as far as callers read it.
struct VdsAsyncOutput {
  uint32_t type = 0;
  std::shared_ptr<VdsObject> volume; // kVdsAsyncoutCreatevolume
};

// IVdsAsync: one started change.
class VdsAsync {
public:
  virtual ~VdsAsync() = default;
  // Blocks until the job ends: the job's own result and output.
  virtual HResult wait(HResult& job_result, VdsAsyncOutput& output) = 0;
};

// IVdsVolume, with IVdsVolumeMF (format) and IVdsVolumeMF3 (GUID paths).
class VdsVolume : public VdsObject {
public:
  virtual HResult get_properties(VdsVolumeProperties& properties) = 0;
  virtual HResult delete_volume(bool force) = 0;
  virtual HResult query_volume_guid_pathnames(std::vector<std::string>& paths) = 0;
  virtual HResult format(uint32_t file_system, const std::u16string& label, uint32_t unit_allocation_size, bool force,
                         bool quick, bool enable_compression, std::unique_ptr<VdsAsync>& async) = 0;
};

class VdsPack;

class VdsDisk : public VdsObject {
public:
  virtual HResult get_properties(VdsDiskProperties& properties) = 0;
  // Synchronous.
  virtual HResult convert_style(uint32_t style) = 0;
  virtual HResult get_pack(std::shared_ptr<VdsPack>& pack) = 0;
};

class VdsPack : public VdsObject {
public:
  virtual HResult query_disks(VdsObjects& disks) = 0;
  virtual HResult query_volumes(VdsObjects& volumes) = 0;
  virtual HResult create_volume(uint32_t type, const std::vector<VdsInputDisk>& disks, uint32_t stripe_size,
                                std::unique_ptr<VdsAsync>& async) = 0;
};

class VdsSwProvider : public VdsObject {
public:
  virtual HResult query_packs(VdsObjects& packs) = 0;
};

class VdsService {
public:
  virtual ~VdsService() = default;
  virtual HResult wait_for_service_ready() = 0;
  virtual HResult query_providers(uint32_t mask, VdsObjects& providers) = 0;
};

class VdsServiceLoader {
public:
  virtual ~VdsServiceLoader() = default;
  // The local machine's service (no machine name).
  virtual HResult load_service(std::shared_ptr<VdsService>& service) = 0;
};

} // namespace platform
