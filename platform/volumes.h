#pragma once
// What the machine tells about its volumes beyond their list: the free space
// behind a path, the edition it runs (workstation or server) and what the
// data deduplication service's WMI provider answers about its volumes.
//
// Plain values; errors are Windows numbers (free space) or HRESULTs (WMI),
// as the system gives them.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// GetDiskFreeSpaceEx's three numbers.
struct DiskFreeSpace {
  uint64_t free_to_caller = 0;  // quotas applied
  uint64_t total = 0;           // as the caller sees it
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
  std::string text;     // kVtBstr, UTF-8
  int64_t number = 0;   // kVtBool (0 or 1), kVtI4
};

// One MSFT_DedupVolume object: each property's Get result and value.
struct WmiDedupVolume {
  int32_t volume_id_result = 0;  // an HRESULT; 0 is S_OK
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

} // namespace platform
