#pragma once
// The Windows machine the program runs on, as far as the program asks about
// it: its registry and its volumes (more to come: disks, VDS, adapters, ...).
//
// There is one current machine per process. It is either the host, which has
// no registry keys and no volumes, or a simulated machine kept in a folder
// (see platform/README.md), chosen by the DXQ_MACHINE environment variable on
// first use or by set_machine_folder. Answers keep Windows error numbers.
//
// Threads: any thread may ask current_machine(); a Machine is safe to call
// from several threads. set_machine_folder is for start-up and tests; callers
// holding the previous machine keep a working object.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class RegistryRoot { classes_root, current_user, local_machine, users };

// Access rights of a registry key open (RegOpenKeyEx's samDesired).
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeySetValue = 0x0002;
inline constexpr uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr uint32_t kKeyNotify = 0x0010;
inline constexpr uint32_t kKeyRead = 0x20019;

// "HKEY_LOCAL_MACHINE" and so on.
const char* registry_root_name(RegistryRoot root) noexcept;

struct VolumeInfo {
  std::string name;       // the volume GUID path, "\\?\Volume{...}\"
  std::string root_path;  // the folder through which this process reaches the volume's files, ending in '/'
  std::string label;      // the file system label; may be empty
};

class Machine {
public:
  virtual ~Machine() = default;

  // Opens and at once closes the key sub_key ("System\ControlSet001\...",
  // case-insensitive) under root with the given rights. Returns 0, or
  // ERROR_FILE_NOT_FOUND for a missing key, ERROR_ACCESS_DENIED when the
  // rights are refused, or another Windows error.
  virtual int32_t open_registry_key(RegistryRoot root, std::string_view sub_key,
                                    uint32_t access) const = 0;

  // The machine's volumes in enumeration order. On failure returns a Windows
  // error and leaves volumes empty.
  virtual int32_t list_volumes(std::vector<VolumeInfo>& volumes) const = 0;
};

// The machine of this process; never null.
std::shared_ptr<const Machine> current_machine();

// Makes the simulated machine in folder the current machine; an empty folder
// selects the host. Overrides DXQ_MACHINE.
void set_machine_folder(const std::string& folder);

std::shared_ptr<const Machine> make_host_machine();

namespace testing_hooks {
// Forgets the selection, so that the next current_machine() reads
// DXQ_MACHINE again. Tests only.
void forget_machine_selection();
} // namespace testing_hooks

} // namespace platform
