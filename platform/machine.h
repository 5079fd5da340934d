#pragma once
// The Windows machine the program runs on, as far as the program asks about
// it: its registry keys and values, its volumes and their files, its disks
// and their Virtual Disk Service, its firmware tables, its adapters, network
// configuration, wireless and network shares, its system tools, clock,
// display and UI languages, and its shell (shutdown, programs opened, disk
// arrival notices).
//
// There is one current machine per process. It is either the host, which has
// no registry keys and no volumes, or a simulated machine kept in a folder
// (see platform/README.md), chosen by the DXQ_MACHINE environment variable on
// first use or by set_machine_folder, or any machine given to set_machine
// (such as the in-memory one of testing/memory_machine.h). Answers keep
// Windows error numbers; key and value names are UTF-8 and compare without
// regard to (ASCII) case.
//
// Threads: any thread may ask current_machine(); a Machine is safe to call
// from several threads. set_machine_folder and set_machine are for start-up
// and tests; callers holding the previous machine keep a working object. A
// RegistryKeyHandle belongs to one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/adapters.h"
#include "platform/disk_device.h"
#include "platform/image_files.h"
#include "platform/system_time.h"
#include "platform/vds.h"
#include "platform/shares.h"
#include "platform/volumes.h"
#include "platform/wlan.h"
#include "platform/wmi_services.h"

namespace platform {

enum class RegistryRoot { classes_root, current_user, local_machine, users };

// Access rights of a registry key open (RegOpenKeyEx's samDesired).
inline constexpr uint32_t kKeyQueryValue = 0x0001;
inline constexpr uint32_t kKeySetValue = 0x0002;
inline constexpr uint32_t kKeyCreateSubKey = 0x0004;
inline constexpr uint32_t kKeyEnumerateSubKeys = 0x0008;
inline constexpr uint32_t kKeyNotify = 0x0010;
inline constexpr uint32_t kKeyRead = 0x20019;
inline constexpr uint32_t kKeyAllAccess = 0xf003f;
// The registry view of an open (a 64-bit program sees the 64-bit view
// unless it asks for the 32-bit one).
inline constexpr uint32_t kKeyWow64_64Key = 0x0100;
inline constexpr uint32_t kKeyWow64_32Key = 0x0200;

// Value types, in the registry's own numbering.
inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegDwordBigEndian = 5;
inline constexpr uint32_t kRegLink = 6;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

// ERROR_MORE_DATA: a value does not fit the buffer given for it.
inline constexpr int32_t kErrorMoreData = 234;

// A value as the registry keeps it: its type and its raw bytes (strings as
// UTF-16LE with whatever terminators were stored, numbers little-endian).
struct RegistryValue {
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

// "HKEY_LOCAL_MACHINE" and so on.
const char* registry_root_name(RegistryRoot root) noexcept;

// A display mode as the display-settings calls give it.
struct DisplayMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frequency = 0; // Hz
};
inline constexpr int32_t kDisplayChangeSuccessful = 0;
inline constexpr int32_t kDisplayChangeFailed = -1;
inline constexpr int32_t kDisplayChangeBadMode = -2;

struct VolumeInfo {
  std::string name;      // the volume GUID path, "\\?\Volume{...}\"
  std::string root_path; // the folder through which this process reaches the volume's files, ending in '/'
  std::string label;     // the file system label; may be empty
};

class Machine {
public:
  virtual ~Machine() = default;

  // Opens and at once closes the key sub_key ("System\ControlSet001\...",
  // case-insensitive) under root with the given rights. Returns 0, or
  // ERROR_FILE_NOT_FOUND for a missing key, ERROR_ACCESS_DENIED when the
  // rights are refused, or another Windows error. kKeyWow64_32Key in access
  // opens the key of the 32-bit view.
  virtual int32_t open_registry_key(RegistryRoot root, std::string_view sub_key, uint32_t access) const = 0;

  // Reads value `name` ("" is the key's default value) of the key sub_key
  // under root, in the view that access selects (its rights are not
  // checked here: RegistryKeyHandle does that). Returns 0 and sets value,
  // or ERROR_FILE_NOT_FOUND for a missing key or value, or another Windows
  // error; value is left alone on failure.
  virtual int32_t read_registry_value(RegistryRoot root, std::string_view sub_key, uint32_t access,
                                      std::string_view name, RegistryValue& value) const = 0;

  // The machine's volumes in enumeration order. On failure returns a Windows
  // error and leaves volumes empty.
  virtual int32_t list_volumes(std::vector<VolumeInfo>& volumes) const = 0;

  // The system UUID of the firmware's SMBIOS system-information structure
  // (type 1) as the firmware reports it, as text (any case, braces as
  // stored). Returns 0 and sets uuid, or ERROR_FILE_NOT_FOUND when the
  // firmware tables hold none (the default for machines without firmware
  // tables), ERROR_ACCESS_DENIED when they cannot be read, ERROR_INVALID_DATA
  // for a malformed machine state; uuid is left alone on failure. The host
  // reads /sys/class/dmi/id/product_uuid, which only root may read.
  virtual int32_t read_firmware_system_uuid(std::string& uuid) const;

  // GetSystemFirmwareTable: the raw table of this provider and id (the form
  // is in platform/firmware_table.h). Returns 0 and sets table, or
  // ERROR_PROC_NOT_FOUND when the machine has no such call (the default),
  // ERROR_FILE_NOT_FOUND when the firmware holds no such table,
  // ERROR_ACCESS_DENIED, ERROR_INVALID_DATA; table is left alone on failure.
  virtual int32_t read_firmware_table(uint32_t provider, uint32_t table_id, std::vector<uint8_t>& table) const;

  // GetAdaptersAddresses and GetAdaptersInfo (platform/adapters.h), in the
  // system's order. Return 0 and set the list, or ERROR_NO_DATA for a
  // machine without adapters (the default), or another Windows error; the
  // list is left alone on failure.
  virtual int32_t list_adapter_addresses(std::vector<AdapterAddresses>& adapters) const;
  virtual int32_t list_adapter_ipv4_info(std::vector<AdapterIpv4Info>& adapters) const;

  // The disk device interfaces in enumeration order (the set-up API's class
  // list of GUID_DEVINTERFACE_DISK with its interfaces). Returns 0, or the
  // error of opening the class list with devices left empty. The host (and a
  // machine without disks) lists none.
  virtual int32_t list_disk_devices(std::vector<DiskDeviceInfo>& devices) const;
  // SPDRP_REMOVAL_POLICY of the device at this enumeration index.
  // ERROR_FILE_NOT_FOUND for an index that is not listed.
  virtual int32_t read_disk_removal_policy(uint32_t device_index, uint32_t& policy) const;
  // CreateFile on a device path from list_disk_devices or on
  // "\\.\PHYSICALDRIVEn", with kGenericRead and optionally kGenericWrite.
  // Returns 0 and sets disk, or ERROR_FILE_NOT_FOUND for a disk that is not
  // there, ERROR_ACCESS_DENIED, ...; disk is left alone on failure.
  virtual int32_t open_disk(const std::string& path, uint32_t access, std::unique_ptr<DiskHandle>& disk) const;
  // The image file that holds disk n and its sector size, for the
  // read-only device layer. ERROR_FILE_NOT_FOUND when the machine has none.
  virtual int32_t find_disk_image(uint32_t number, std::string& path, uint32_t& sector_size) const;

  // GetDiskFreeSpaceEx on a UTF-8 path (a drive path such as "D:\dir", its
  // "\\?\" form, or a host path). Returns 0 and sets space, or a Windows
  // error with space left alone. The host (and this default) answers for
  // host paths by statvfs.
  virtual int32_t get_disk_free_space(const std::string& path, DiskFreeSpace& space) const;
  // The edition's product type (kProductTypeWorkstation unless the machine
  // says otherwise).
  virtual uint8_t product_type() const;
  // Runs the deduplication provider's volume query. The default (the host)
  // has no WMI: the locator cannot be created (REGDB_E_CLASSNOTREG).
  virtual void query_dedup_volumes(WmiDedupQuery& query) const;
  // The value of a system environment variable (names compare without
  // regard to case); nullopt when it is not set. The default has none.
  virtual std::optional<std::string> read_environment_variable(const std::string& name) const;
  // ExpandEnvironmentStrings with this machine's variables.
  std::string expand_environment_strings(const std::string& text) const;
  // GetVolumePathNamesForVolumeName: the mount paths of a volume GUID path
  // (with its trailing backslash), drive letters first, each ending in a
  // backslash. capacity is the caller's buffer in UTF-16 characters: a list
  // that does not fit (each path terminated, then one more terminator)
  // gives ERROR_MORE_DATA with needed the characters wanted. An unknown
  // volume gives ERROR_FILE_NOT_FOUND. The default knows no volume.
  virtual int32_t get_volume_path_names(const std::string& volume_name, uint32_t capacity,
                                        std::vector<std::string>& paths, uint32_t& needed) const;
  // SetVolumeMountPointW: mounts the volume (a volume GUID path with its
  // trailing backslash) at a drive root "E:\" or an empty folder, both
  // ending in a backslash. ERROR_INVALID_NAME without the backslashes,
  // ERROR_DIR_NOT_EMPTY for a mount point another volume holds,
  // ERROR_FILE_NOT_FOUND for an unknown volume. The default (the host)
  // mounts nothing: ERROR_NOT_SUPPORTED.
  virtual int32_t set_volume_mount_point(const std::string& mount_point, const std::string& volume_name) const;
  // DeleteVolumeMountPointW: the mount point (ending in a backslash) no
  // longer reaches its volume. ERROR_FILE_NOT_FOUND when nothing is mounted
  // there; the default ERROR_NOT_SUPPORTED.
  virtual int32_t delete_volume_mount_point(const std::string& mount_point) const;
  // GetLogicalDriveStringsA: the drive roots in use ("C:\", "E:\"), in
  // letter order. The default (the host) has none.
  virtual int32_t get_logical_drive_strings(std::vector<std::string>& drives) const;
  // FindFirstVolumeW: the first volume GUID path (with its trailing
  // backslash, into capacity characters) and the walk that goes on from it.
  // A machine without volumes gives ERROR_NO_MORE_FILES, as does the
  // default; name and walk are left alone on failure.
  virtual int32_t find_first_volume(uint32_t capacity, std::string& name, std::unique_ptr<VolumeWalk>& walk) const;
  // CreateFile on a volume device: a volume GUID path without its trailing
  // backslash, or "\\.\X:". Volumes open for reading only here. Returns 0
  // and sets volume, or ERROR_FILE_NOT_FOUND for no such volume (the
  // default), ERROR_ACCESS_DENIED, ...
  virtual int32_t open_volume(const std::string& path, uint32_t access, std::unique_ptr<VolumeHandle>& volume) const;
  // GetVolumeNameForVolumeMountPointW: the volume GUID path (with its
  // trailing backslash) of a mount point that ends in a backslash: a drive
  // root "D:\", a folder mount, a volume GUID path or a volume device name
  // ("\\?\GLOBALROOT\Device\HarddiskVolumeN\"). ERROR_INVALID_NAME
  // without the backslash, ERROR_FILE_NOT_FOUND for nothing mounted there
  // (the default), ERROR_FILENAME_EXCED_RANGE for capacity below
  // kVolumeNameCharacters.
  virtual int32_t get_volume_name_for_mount_point(const std::string& mount_point, uint32_t capacity,
                                                  std::string& name) const;
  // The host file behind a Windows path: a drive path ("D:\dir", its
  // "\\?\" form) reaches the folder of the volume with the longest
  // mount path holding it, a volume GUID path with the rest
  // ("\\?\Volume{...}\dir") that volume's folder, mounted or not;
  // ERROR_PATH_NOT_FOUND when no volume holds it,
  // ERROR_NOT_SUPPORTED when that volume keeps its files inside its
  // partition (no folder stands for them), ERROR_ACCESS_DENIED for a path
  // with a ".." part (it never leaves the volume's folder). Any other path is a host path
  // and comes back as it is (the default, for every path).
  virtual int32_t resolve_windows_path(const std::string& path, std::string& host_path) const;
  // Files on the machine's volumes, named by a volume GUID path with the
  // rest ("\\?\Volume{...}\ProgramData\x"), a drive path ("E:\Windows")
  // or a host path (the default's only kind): a volume with a folder keeps
  // them there, one without inside its partition (platform/image_files.h,
  // FAT and NTFS). Errors as image_files.h gives them, and those of
  // locating the volume (ERROR_PATH_NOT_FOUND for none).
  virtual int32_t volume_file_status(const std::string& path, FileKind& kind) const;
  virtual int32_t read_volume_file(const std::string& path, std::string& bytes) const;
  // Creates or replaces the file; its folder must exist.
  virtual int32_t write_volume_file(const std::string& path, std::string_view bytes) const;
  // Creates every missing folder along path.
  virtual int32_t create_volume_folders(const std::string& path) const;
  // Removes a file (ERROR_FILE_NOT_FOUND when there is none).
  virtual int32_t remove_volume_file(const std::string& path) const;
  // GetWindowsDirectoryA and GetProfilesDirectoryW ("C:\Windows",
  // "C:\Users" unless the machine says otherwise). The default (the host,
  // which runs no Windows) fails both with ERROR_FILE_NOT_FOUND.
  virtual int32_t get_windows_directory(std::string& directory) const;
  virtual int32_t get_profiles_directory(std::string& directory) const;

  // Connects to a WMI namespace (such as "\\.\ROOT\CIMV2"), step by
  // step (platform/wmi_services.h). The default (the host) has no WMI: its
  // locator cannot be created (REGDB_E_CLASSNOTREG).
  virtual void connect_wmi(const std::string& wmi_namespace, WmiConnection& connection) const;
  // The machine's own system tools: true when this machine runs command
  // itself (a simulated machine's stand-in for a Windows tool), with the
  // tool's output and exit code; false when the command is not one of its
  // tools and is the host's to run (the default).
  virtual bool run_system_tool(const std::vector<std::string>& command, std::string& output, uint32_t& exit_code) const;
  // GetSystemTime and SetSystemTime (UTC). The default (the host) reads the
  // host's clock and refuses to set it (ERROR_PRIVILEGE_NOT_HELD).
  virtual int32_t get_system_time(SystemTime& time) const;
  virtual int32_t set_system_time(const SystemTime& time) const;
  // Loads the wireless LAN library and opens a client session
  // (WlanOpenHandle with this client version). ERROR_MOD_NOT_FOUND when the
  // machine has no wireless library (the default, and the host's answer);
  // otherwise the open's error, with client left alone.
  virtual int32_t open_wlan(uint32_t client_version, std::unique_ptr<WlanClient>& client) const;
  // CoCreateInstance of the VDS loader (a local server). An HRESULT: the
  // default (the host) has no VDS (REGDB_E_CLASSNOTREG).
  virtual HResult create_vds_loader(std::shared_ptr<VdsServiceLoader>& loader) const;
  // Network shares (platform/shares.h). The host and the simulated machine
  // connect for real, over their own ShareConnections; this default (the
  // in-memory machine) has no network: ERROR_NO_NETWORK (1222).
  // WNetAddConnection2A.
  virtual int32_t add_share_connection(const ShareConnectRequest& request) const;
  // WNetCancelConnection2A (flags and force change nothing here).
  virtual int32_t cancel_share_connection(const std::string& name, uint32_t flags, bool force) const;
  // WNetGetLastErrorA: 0 and the provider's last error (code 0 and empty
  // texts when there is none).
  virtual int32_t get_last_network_error(ExtendedNetworkError& error) const;
  // The entries of a share folder through the connection that covers it
  // (ShareConnections::list_folder).
  virtual int32_t list_share_folder(const std::string& path, std::vector<std::string>& names) const;
  // CreateFile and GetFileSizeEx on a file of a connected share, opened
  // for reading (ShareConnections::open_file and file_size). The default
  // has no network: NERR_UseNotFound, as for a share never connected.
  virtual int32_t open_share_file(const std::string& path, std::unique_ptr<ShareFile>& file) const;
  virtual int32_t get_share_file_size(const std::string& path, uint64_t& size) const;
  // WNetOpenEnumW (usage 0: all) below container (null: the network's
  // root). The default is a network without resources.
  virtual int32_t open_network_enumeration(uint32_t scope, uint32_t type, uint32_t usage, const NetResource* container,
                                           std::unique_ptr<NetworkEnumeration>& enumeration) const;
  // NetSessionEnum at level 502 on this machine, one page per call from
  // resume_handle (0 first): 0 for the last page, ERROR_MORE_DATA when more
  // follow. The default lists none.
  virtual int32_t enum_net_sessions(uint32_t& resume_handle, std::vector<SessionInfo502>& sessions) const;
  // NetSessionGetInfo at level 10 (client as "\\name"). The default knows
  // no session: NERR_ClientNameNotFound.
  virtual int32_t get_net_session_info(const std::u16string& client, const std::u16string& user,
                                       SessionInfo10& info) const;
  // NetConnectionEnum at level 1 (an empty server is this machine). The
  // default lists none.
  virtual int32_t enum_net_connections(const std::u16string& server, const std::u16string& qualifier,
                                       std::vector<ConnectionInfo1>& connections) const;
  // GetComputerNameExA(ComputerNameDnsHostname). The default is the host's
  // name (gethostname).
  virtual int32_t get_dns_host_name(std::string& name) const;

  // RegSetValueEx of a REG_SZ value on the existing key sub_key, opened
  // with kKeySetValue in the view access selects. Returns 0, or the open's
  // error (ERROR_ACCESS_DENIED for a read-only key). The host has no
  // registry: ERROR_FILE_NOT_FOUND.
  virtual int32_t set_registry_string(RegistryRoot root, std::string_view sub_key, uint32_t access,
                                      std::string_view name, const std::string& value) const;

  // The display: the current mode (EnumDisplaySettings with
  // ENUM_CURRENT_SETTINGS), mode number index (false past the last one) and
  // a change for this session only (ChangeDisplaySettings with flags 0),
  // which answers a DISP_CHANGE code. The host reports no display: an error,
  // no modes, kDisplayChangeFailed.
  virtual int32_t read_display_mode(DisplayMode& mode) const;
  virtual bool enum_display_mode(uint32_t index, DisplayMode& mode) const;
  virtual int32_t change_display_mode(const DisplayMode& mode) const;

  // The user's default UI language (GetUserDefaultUILanguage), or none when
  // the machine leaves it to the caller: the host's is its POSIX locale,
  // which the user interface reads by its own table.
  virtual std::optional<uint32_t> user_default_ui_language() const;
  // SetProcessPreferredUILanguages with one list of language identifiers in
  // hexadecimal ("" clears it): 0 or the error. SetThreadUILanguage.
  virtual int32_t set_process_preferred_ui_languages(const std::string& list) const;
  virtual int32_t set_thread_ui_language(uint32_t langid) const;
  // What the two calls above set, for tests: the list and the language.
  virtual std::string process_preferred_ui_languages() const;
  virtual uint32_t thread_ui_language() const;

  // What the pages' shell commands ask of the machine. A simulated machine
  // records each in its state ("shell_actions"); this host is never shut
  // down: its shutdown answers ERROR_PRIVILEGE_NOT_HELD.
  // InitiateSystemShutdownEx of the local machine: forced, no time-out,
  // restarting when reboot is set. 0 or the error.
  virtual int32_t initiate_system_shutdown(bool reboot) const;
  // ShellExecute "open" of a program with no parameters and no working
  // folder, shown normally ("cmd": the command interpreter; on the host
  // x-terminal-emulator when there is one). 0 or the error.
  virtual int32_t shell_open(const std::string& file) const;
  // The file's folder in the file browser with the file selected (on the
  // host the folder through xdg-open when there is one). 0 or the error.
  virtual int32_t show_file_in_folder(const std::string& path) const;
  // Calls notice (on a thread of the machine's) each time a disk is
  // attached or removed, until the returned watch goes; the host raises
  // none. A simulated machine watches its folder's disk images.
  class DeviceWatch {
  public:
    virtual ~DeviceWatch() = default;
  };
  virtual std::unique_ptr<DeviceWatch> watch_device_changes(std::function<void()> notice) const;
};

// An open registry key, the counterpart of an HKEY: the key is closed when
// the handle is destroyed. A predefined root's handle asks the current
// machine at every call (as HKEY_LOCAL_MACHINE does not belong to one
// open); every other handle stays with the machine that opened it and
// carries the rights and view it was opened with.
class RegistryKeyHandle {
public:
  // The handle of a predefined root key: of the current machine, or of the
  // given one. It holds every right.
  static std::unique_ptr<RegistryKeyHandle> predefined(RegistryRoot root);
  static std::unique_ptr<RegistryKeyHandle> predefined(std::shared_ptr<const Machine> machine, RegistryRoot root);

  // RegOpenKeyEx below this key with the given rights (and view flag).
  // Returns 0 and sets key, or the machine's error (ERROR_FILE_NOT_FOUND
  // for a missing key, ERROR_ACCESS_DENIED for refused rights); key is
  // left alone on failure.
  int32_t open_sub_key(std::string_view sub_key, uint32_t access, std::unique_ptr<RegistryKeyHandle>& key) const;

  // RegQueryValueEx: type and size (bytes) are set whenever the value
  // exists. With data null only they are asked for. Otherwise *size is the
  // buffer's capacity: a value that fits is copied (0); one that does not
  // gives ERROR_MORE_DATA with *size the bytes needed and data untouched.
  // A key opened without kKeyQueryValue gives ERROR_ACCESS_DENIED.
  int32_t query_value(std::string_view name, uint32_t* type, uint8_t* data, uint32_t* size) const;

  RegistryRoot root() const noexcept { return root_; }
  // The key's path below its root as reached in its view (lower case).
  const std::string& path() const noexcept { return path_; }

private:
  RegistryKeyHandle(std::shared_ptr<const Machine> machine, RegistryRoot root, std::string path, uint32_t access)
      : machine_(std::move(machine)), root_(root), path_(std::move(path)), access_(access) {}
  std::shared_ptr<const Machine> machine() const;

  std::shared_ptr<const Machine> machine_; // null: the current machine at each call
  RegistryRoot root_;
  std::string path_;
  uint32_t access_;
};

// The machine of this process; never null.
std::shared_ptr<const Machine> current_machine();

// Makes machine the current machine; null selects the host. Overrides
// DXQ_MACHINE.
void set_machine(std::shared_ptr<const Machine> machine);

// Makes the simulated machine in folder the current machine; an empty folder
// selects the host. Overrides DXQ_MACHINE.
void set_machine_folder(const std::string& folder);

std::shared_ptr<const Machine> make_host_machine();

// The host's answer to read_firmware_system_uuid from a file in the form of
// /sys/class/dmi/id/product_uuid: its first line without trailing blanks.
// ERROR_ACCESS_DENIED when the file may not be read, ERROR_FILE_NOT_FOUND
// when it is missing or empty.
int32_t read_product_uuid_file(const std::string& path, std::string& uuid);

namespace testing_hooks {
// Forgets the selection, so that the next current_machine() reads
// DXQ_MACHINE again. Tests only.
void forget_machine_selection();
} // namespace testing_hooks

} // namespace platform
