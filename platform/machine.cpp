/*
 * Supplies the answers a machine gives when it has nothing Windows-like to offer, the host machine
 * built on those defaults, and the choice of the process's current machine. current_machine
 * creates the selection on first use from DXQ_MACHINE, and the two setters replace it under the
 * same mutex. Registry key handles sit on top: a root handle looks up the current machine at each
 * call, while a key opened below it keeps the machine that opened it. Near the end, desktop
 * programs are started for the shell calls, and UI-language settings are kept in variables shared
 * by all machine objects that use the defaults.
 */
#include "platform/machine.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/child_process.h"
#include "platform/firmware_table.h"
#include "platform/host_files.h"
#include "platform/registry_path.h"
#include "platform/sim_machine.h"
#include "platform/win_error.h"

namespace platform {
namespace {} // namespace

int32_t read_product_uuid_file(const std::string& path, std::string& uuid) {
  // A failed stream gives no reason, so errno is cleared here and read right after the open. A
  // stale EACCES from an earlier call would otherwise turn a missing file into access denied.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno == EACCES || errno == EPERM ? kErrorAccessDenied : kErrorFileNotFound;
  std::string text;
  std::getline(in, text);
  if (in.bad()) return kErrorAccessDenied;
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  // A first line made only of blanks counts as empty. uuid is assigned after this last check, so a
  // failure never changes it.
  if (text.empty()) return kErrorFileNotFound;
  uuid = std::move(text);
  return kErrorSuccess;
}

namespace {

// This host is no Windows machine: it has no registry and the program sees
// none of its volumes.
class HostMachine final : public Machine {
public:
  int32_t open_registry_key(RegistryRoot, std::string_view, uint32_t) const override { return kErrorFileNotFound; }
  int32_t read_registry_value(RegistryRoot, std::string_view, uint32_t, std::string_view,
                              RegistryValue&) const override {
    return kErrorFileNotFound;
  }
  int32_t list_volumes(std::vector<VolumeInfo>& volumes) const override {
    volumes.clear();
    return kErrorSuccess;
  }
  int32_t read_firmware_system_uuid(std::string& uuid) const override {
    return read_product_uuid_file("/sys/class/dmi/id/product_uuid", uuid);
  }
  int32_t read_firmware_table(uint32_t provider, uint32_t table_id, std::vector<uint8_t>& table) const override {
    // Only table 0 of the RSMB provider is answered; any other pair is reported as not found
    // without reading the host's files.
    if (provider != kFirmwareProviderRsmb || table_id != 0) return kErrorFileNotFound;
    return read_dmi_tables("/sys/firmware/dmi/tables", table);
  }
  int32_t list_adapter_addresses(std::vector<AdapterAddresses>& adapters) const override {
    return host_adapter_addresses(adapters);
  }
  int32_t list_adapter_ipv4_info(std::vector<AdapterIpv4Info>& adapters) const override {
    return host_adapter_ipv4_info(adapters);
  }
  int32_t add_share_connection(const ShareConnectRequest& request) const override { return shares_->add(request); }
  int32_t cancel_share_connection(const std::string& name, uint32_t, bool) const override {
    return shares_->cancel(name);
  }
  int32_t list_share_folder(const std::string& path, std::vector<std::string>& names) const override {
    return shares_->list_folder(path, names);
  }
  int32_t open_share_file(const std::string& path, std::unique_ptr<ShareFile>& file) const override {
    return shares_->open_file(path, file);
  }
  int32_t get_share_file_size(const std::string& path, uint64_t& size) const override {
    return shares_->file_size(path, size);
  }

private:
  // Created with the machine, so each HostMachine has its own connections and a share added
  // through one is not in another's set. The const methods may still change it, since constness
  // stops at the pointer.
  std::shared_ptr<ShareConnections> shares_ = std::make_shared<ShareConnections>();
};

// A network without resources: the first step is the end.
class EmptyEnumeration final : public NetworkEnumeration {
public:
  // Leaves the resource list untouched; the return code alone ends the walk.
  int32_t next(uint32_t, uint32_t, std::vector<NetResource>&) override { return kErrorNoMoreItems; }
  int32_t close() override { return kErrorSuccess; }
};

constexpr int32_t kErrorNoNetwork = 1222;

// A static inside a function is built on first use, so the selection also works when it is needed
// during another file's static initialisation.
std::mutex& selection_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by selection_mutex(); empty until the first use or selection.
std::shared_ptr<const Machine>& selected() {
  static std::shared_ptr<const Machine> machine;
  return machine;
}

std::shared_ptr<const Machine> machine_for_folder(const std::string& folder) {
  return folder.empty() ? make_host_machine() : make_sim_machine(folder);
}

} // namespace

const char* registry_root_name(RegistryRoot root) noexcept {
  switch (root) {
    case RegistryRoot::classes_root: return "HKEY_CLASSES_ROOT";
    case RegistryRoot::current_user: return "HKEY_CURRENT_USER";
    case RegistryRoot::local_machine: return "HKEY_LOCAL_MACHINE";
    case RegistryRoot::users: return "HKEY_USERS";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; the result is an
  // empty string, never null.
  return "";
}

int32_t Machine::read_firmware_system_uuid(std::string&) const { return kErrorFileNotFound; }

void Machine::connect_wmi(const std::string&, WmiConnection& connection) const {
  // Reset first, so that no result of an earlier connection remains beside the new locator error.
  connection = WmiConnection{};
  connection.locator_result = kRegdbEClassNotReg;
}

int32_t Machine::set_volume_mount_point(const std::string&, const std::string&) const { return kErrorNotSupported; }
int32_t Machine::delete_volume_mount_point(const std::string&) const { return kErrorNotSupported; }
int32_t Machine::get_logical_drive_strings(std::vector<std::string>& drives) const {
  drives.clear();
  return kErrorSuccess;
}
bool Machine::run_system_tool(const std::vector<std::string>&, std::string&, uint32_t&) const { return false; }

// This and the four file methods that follow take path as a host path and pass it on unchanged. A
// machine that accepts drive or volume paths has to override them.
int32_t Machine::volume_file_status(const std::string& path, FileKind& kind) const {
  return host_file_status(path, kind);
}
int32_t Machine::read_volume_file(const std::string& path, std::string& bytes) const {
  return read_host_file(path, bytes);
}
int32_t Machine::write_volume_file(const std::string& path, std::string_view bytes) const {
  return write_host_file(path, bytes);
}
int32_t Machine::create_volume_folders(const std::string& path) const { return create_host_folders(path); }
int32_t Machine::remove_volume_file(const std::string& path) const { return remove_host_file(path); }

int32_t Machine::get_system_time(SystemTime& time) const {
  auto now = to_system_time(host_wall_now());
  // The host's clock may have no SystemTime form; time is then left alone.
  if (!now) return kErrorInvalidData;
  time = *now;
  return kErrorSuccess;
}

int32_t Machine::set_system_time(const SystemTime&) const { return kErrorPrivilegeNotHeld; }

int32_t Machine::open_wlan(uint32_t, std::unique_ptr<WlanClient>&) const { return kErrorModNotFound; }

int32_t Machine::read_firmware_table(uint32_t, uint32_t, std::vector<uint8_t>&) const { return kErrorProcNotFound; }

// An error with the list untouched, unlike list_disk_devices, where having no devices is a success
// with an emptied list.
int32_t Machine::list_adapter_addresses(std::vector<AdapterAddresses>&) const { return kErrorNoData; }

int32_t Machine::list_adapter_ipv4_info(std::vector<AdapterIpv4Info>&) const { return kErrorNoData; }

int32_t Machine::list_disk_devices(std::vector<DiskDeviceInfo>& devices) const {
  devices.clear();
  return kErrorSuccess;
}

int32_t Machine::read_disk_removal_policy(uint32_t, uint32_t&) const { return kErrorFileNotFound; }

int32_t Machine::open_disk(const std::string&, uint32_t, std::unique_ptr<DiskHandle>&) const {
  return kErrorFileNotFound;
}

int32_t Machine::find_disk_image(uint32_t, std::string&, uint32_t&) const { return kErrorFileNotFound; }

int32_t Machine::add_share_connection(const ShareConnectRequest&) const { return kErrorNoNetwork; }

int32_t Machine::cancel_share_connection(const std::string&, uint32_t, bool) const { return kNerrUseNotFound; }

int32_t Machine::get_last_network_error(ExtendedNetworkError& error) const {
  error = {};
  return kErrorSuccess;
}

int32_t Machine::list_share_folder(const std::string&, std::vector<std::string>&) const { return kNerrUseNotFound; }
int32_t Machine::open_share_file(const std::string&, std::unique_ptr<ShareFile>&) const { return kNerrUseNotFound; }
int32_t Machine::get_share_file_size(const std::string&, uint64_t&) const { return kNerrUseNotFound; }

int32_t Machine::open_network_enumeration(uint32_t, uint32_t, uint32_t, const NetResource*,
                                          std::unique_ptr<NetworkEnumeration>& enumeration) const {
  // Opening succeeds even without a network, so callers need no special case: they get an
  // enumeration whose first step reports the end.
  enumeration = std::make_unique<EmptyEnumeration>();
  return kErrorSuccess;
}

int32_t Machine::enum_net_sessions(uint32_t&, std::vector<SessionInfo502>& sessions) const {
  // Success, as opposed to kErrorMoreData, marks this as the last page, so resume_handle needs no
  // change.
  sessions.clear();
  return kErrorSuccess;
}

int32_t Machine::get_net_session_info(const std::u16string&, const std::u16string&, SessionInfo10&) const {
  return kNerrClientNameNotFound;
}

int32_t Machine::enum_net_connections(const std::u16string&, const std::u16string&,
                                      std::vector<ConnectionInfo1>& connections) const {
  connections.clear();
  return kErrorSuccess;
}

int32_t Machine::get_dns_host_name(std::string& name) const { return host_dns_host_name(name); }

std::string physical_drive_path(uint32_t number) { return "\\\\.\\PHYSICALDRIVE" + std::to_string(number); }

// Accepts what physical_drive_path produces, with the prefix in any ASCII case, and sets number
// only on success. Leading zeros are allowed, so a final "007" gives 7.
bool parse_physical_drive_path(const std::string& path, uint32_t& number) {
  static constexpr std::string_view kPrefix = "\\\\.\\physicaldrive";
  // At least one digit and at most ten, the length of 4294967295. Ten digits cannot overflow the
  // 64-bit sum below, which leaves the range test to the end: 4294967296 gets that far and is
  // refused there.
  if (path.size() <= kPrefix.size() || path.size() > kPrefix.size() + 10) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    const char c = path[i] >= 'A' && path[i] <= 'Z' ? static_cast<char>(path[i] - 'A' + 'a') : path[i];
    if (c != kPrefix[i]) return false;
  }
  uint64_t value = 0;
  for (size_t i = kPrefix.size(); i < path.size(); ++i) {
    if (path[i] < '0' || path[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(path[i] - '0');
  }
  if (value > UINT32_MAX) return false;
  number = static_cast<uint32_t>(value);
  return true;
}

std::shared_ptr<const Machine> make_host_machine() { return std::make_shared<HostMachine>(); }

std::shared_ptr<const Machine> current_machine() {
  // Held while the machine is created, so two threads making the first call get the same object.
  // The mutex is not recursive: nothing that machine_for_folder calls may ask for
  // current_machine().
  std::lock_guard lock(selection_mutex());
  auto& machine = selected();
  if (!machine) {
    const char* env = std::getenv("DXQ_MACHINE");
    machine = machine_for_folder(env ? env : "");
  }
  return machine;
}

void set_machine_folder(const std::string& folder) {
  // Built before the lock is taken, so other threads can go on using the old selection meanwhile.
  auto machine = machine_for_folder(folder);
  std::lock_guard lock(selection_mutex());
  selected() = std::move(machine);
}

void set_machine(std::shared_ptr<const Machine> machine) {
  if (!machine) machine = make_host_machine();
  std::lock_guard lock(selection_mutex());
  selected() = std::move(machine);
}

std::unique_ptr<RegistryKeyHandle> RegistryKeyHandle::predefined(RegistryRoot root) {
  return std::unique_ptr<RegistryKeyHandle>(new RegistryKeyHandle(nullptr, root, {}, kKeyAllAccess));
}

std::unique_ptr<RegistryKeyHandle> RegistryKeyHandle::predefined(std::shared_ptr<const Machine> machine,
                                                                 RegistryRoot root) {
  // A null machine gives the same handle as the other overload, one that follows later changes of
  // the current machine.
  if (!machine) return predefined(root);
  return std::unique_ptr<RegistryKeyHandle>(new RegistryKeyHandle(std::move(machine), root, {}, kKeyAllAccess));
}

std::shared_ptr<const Machine> RegistryKeyHandle::machine() const { return machine_ ? machine_ : current_machine(); }

int32_t RegistryKeyHandle::open_sub_key(std::string_view sub_key, uint32_t access,
                                        std::unique_ptr<RegistryKeyHandle>& key) const {
  using namespace registry_detail;
  // Both paths are split and joined as one list before the view is applied, so the view is worked
  // out on the full path below the root and not on sub_key alone.
  auto components = key_components(path_);
  for (auto& part : key_components(sub_key)) components.push_back(std::move(part));
  // The view is settled here, once, as Windows settles it at the open: the
  // new handle's path is the key it reached.
  const std::string path = join_components(view_components(root_, std::move(components), access));
  // The path is already the one reached in the chosen view, so the view flags are dropped and
  // cannot be applied a second time: 0x20219 (kKeyRead with the 32-bit view) leaves 0x20019.
  // query_value passes 0 as access for the same reason.
  const uint32_t rights = access & ~(kKeyWow64_32Key | kKeyWow64_64Key);
  // Fetched once, so the machine that checks the key is the one the new handle keeps, even if the
  // selection changes in between.
  std::shared_ptr<const Machine> owner = machine();
  if (int32_t error = owner->open_registry_key(root_, path, rights)) return error;
  key.reset(new RegistryKeyHandle(std::move(owner), root_, path, rights));
  return kErrorSuccess;
}

int32_t RegistryKeyHandle::query_value(std::string_view name, uint32_t* type, uint8_t* data, uint32_t* size) const {
  if ((access_ & kKeyQueryValue) == 0) return kErrorAccessDenied;
  // Without a size the capacity of data is unknown, so nothing could be copied within bounds.
  if (data != nullptr && size == nullptr) return kErrorInvalidParameter;
  RegistryValue value;
  if (int32_t error = machine()->read_registry_value(root_, path_, 0, name, value)) return error;
  if (value.data.size() > UINT32_MAX) return kErrorInvalidData;
  const auto needed = static_cast<uint32_t>(value.data.size());
  // Set before the size is compared, so a caller told kErrorMoreData still learns the type.
  if (type != nullptr) *type = value.type;
  if (data == nullptr) {
    if (size != nullptr) *size = needed;
    return kErrorSuccess;
  }
  // For a value of 6 bytes and *size 4, *size becomes 6, data stays untouched and the caller can
  // retry with a larger buffer.
  if (*size < needed) {
    *size = needed;
    return kErrorMoreData;
  }
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (needed > 0) std::memcpy(data, value.data.data(), needed);
  *size = needed;
  return kErrorSuccess;
}

namespace testing_hooks {
// Code that already holds the old machine keeps it alive through its own shared_ptr; only the next
// lookup chooses anew.
void forget_machine_selection() {
  std::lock_guard lock(selection_mutex());
  selected().reset();
}
} // namespace testing_hooks

} // namespace platform

namespace platform {

namespace {
// The host keeps the process's UI-language settings for itself: nothing
// outside the process reads them.
std::mutex g_ui_language_mutex;
// Guarded by g_ui_language_mutex and shared by the whole process, whichever Machine object the
// call came through.
std::string g_process_preferred_ui_languages;
// One value per thread, starting at 0, so it needs no lock; a value set on one thread is not seen
// on another.
thread_local uint32_t t_thread_ui_language = 0;
} // namespace

int32_t Machine::set_registry_string(RegistryRoot, std::string_view, uint32_t, std::string_view,
                                     const std::string&) const {
  return kErrorFileNotFound;
}

int32_t Machine::read_display_mode(DisplayMode&) const { return kErrorNotSupported; }

// False already at index 0, which ends a caller's loop over the modes before the first one.
bool Machine::enum_display_mode(uint32_t, DisplayMode&) const { return false; }

int32_t Machine::change_display_mode(const DisplayMode&) const { return kDisplayChangeFailed; }

std::optional<uint32_t> Machine::user_default_ui_language() const { return std::nullopt; }

namespace {

// Looks for an executable entry of this name in the folders of PATH. "/bin::/usr/bin" is split
// into "/bin", "" and "/usr/bin", and the empty part is skipped rather than read as the working
// directory.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string folders = path;
  std::size_t start = 0;
  while (start <= folders.size()) {
    // The last folder has no ':' after it; min turns npos into the string's length, and start then
    // moves past the end and stops the loop.
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string folder = folders.substr(start, end - start);
    if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A program of this host's desktop, in a session of its own with no
// standard streams of ours; a thread reaps it. It is the user's, as a
// window opened from the tool is elsewhere: it stays when the tool goes.
int32_t start_desktop_program(const std::vector<std::string>& arguments) {
  // The emptiness test must come first, since arguments[0] is read right after it. Searching PATH
  // beforehand reports a missing program without starting a child.
  if (arguments.empty() || !on_path(arguments[0])) return kErrorFileNotFound;
  ChildOptions options;
  options.search_path = true;
  options.stdin_fd = kNullStream;
  options.stdout_fd = kNullStream;
  options.stderr_fd = kNullStream;
  options.group = ChildOptions::Group::new_session;
  options.death_signal = 0;
  pid_t pid = -1;
  if (const int error = start_child(arguments, options, pid)) {
    return error == ENOENT ? kErrorFileNotFound : kErrorAccessDenied;
  }
  // Without a waitpid the finished child would stay a zombie. The thread is detached so that the
  // caller returns at once, and it takes pid by value because the local is gone by then.
  std::thread([pid] {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return 0;
}

} // namespace

int32_t Machine::initiate_system_shutdown(bool /*reboot*/) const { return kErrorPrivilegeNotHeld; }

int32_t Machine::shell_open(const std::string& file) const {
  if (file == "cmd") return start_desktop_program({"x-terminal-emulator"});
  return start_desktop_program({"xdg-open", file});
}

int32_t Machine::show_file_in_folder(const std::string& path) const {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // "/a/b.txt" opens "/a"; a bare "b.txt" has no parent path, so the working directory is opened
  // instead.
  return start_desktop_program({"xdg-open", folder.empty() ? "." : folder});
}

std::unique_ptr<Machine::DeviceWatch> Machine::watch_device_changes(std::function<void()> /*notice*/) const {
  // There is no watch to hold and notice is never called, so callers must accept null.
  return nullptr;
}

int32_t Machine::set_process_preferred_ui_languages(const std::string& list) const {
  std::lock_guard lock(g_ui_language_mutex);
  g_process_preferred_ui_languages = list;
  return 0;
}

int32_t Machine::set_thread_ui_language(uint32_t langid) const {
  t_thread_ui_language = langid;
  return 0;
}

std::string Machine::process_preferred_ui_languages() const {
  std::lock_guard lock(g_ui_language_mutex);
  // Returns a copy made under the lock; a reference could be read while another thread replaces
  // the string.
  return g_process_preferred_ui_languages;
}

uint32_t Machine::thread_ui_language() const { return t_thread_ui_language; }

} // namespace platform
