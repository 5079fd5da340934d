/*
 * Answers the platform's Machine calls from a folder whose state.json describes a whole computer.
 * The helpers ahead of SimMachine turn stored JSON into typed values and refuse malformed input.
 * Its methods load the state anew when called, so an edit to the file shows at the next call; many
 * also ask for a scripted fault before they answer, and changes go through SimState::update.
 * Larger areas such as volumes, tools and networks are handed to functions of the sim namespace
 * together with the shared state. make_sim_machine builds the object, and simulated_machine_state
 * gives its state back to code that holds only a Machine.
 */
#include "platform/sim_machine.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/firmware_table.h"
#include "platform/registry_path.h"
#include "platform/sim_adapters.h"
#include "platform/sim_disks.h"
#include "platform/host_files.h"
#include "platform/sim_boot_tools.h"
#include "platform/sim_format_tool.h"
#include "platform/sim_dism_tool.h"
#include "platform/sim_media_script.h"
#include "platform/sim_network_config.h"
#include "platform/sim_shares.h"
#include "platform/sim_shell.h"
#include "platform/sim_wlan.h"
#include "platform/sim_vds.h"
#include "platform/sim_volumes.h"
#include "platform/win_error.h"

namespace platform {
namespace {

using Json = nlohmann::json;
using registry_detail::ascii_lower;
using registry_detail::is_prefix;
using registry_detail::key_components;
using registry_detail::parse_root;

// A key split into its root and the components below it. Stored and requested paths both pass
// through key_components, so their components can be compared directly.
struct StoredKey {
  RegistryRoot root;
  std::vector<std::string> components;
};

// A "HKEY_...\a\b" path from the state file; nullopt when its root is unknown.
std::optional<StoredKey> parse_stored_key(std::string_view path) {
  auto parts = key_components(path);
  if (parts.empty()) return std::nullopt;
  auto root = parse_root(parts.front());
  if (!root) return std::nullopt;
  // The root is kept apart from the components. A path that names only a root leaves none, which
  // stands for the root key itself.
  parts.erase(parts.begin());
  return StoredKey{*root, std::move(parts)};
}

// The typed form's type: a name of the table or the registry's number.
std::optional<uint32_t> parse_value_type(const Json& type) {
  // A number need not be in the table below, so a value can carry a type that has no name here.
  // Negative and fractional numbers fail this test and the string test after it.
  if (type.is_number_unsigned()) {
    const auto number = type.get<uint64_t>();
    // Checked at 64 bits before narrowing, or 4294967297 would pass as type 1.
    if (number > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(number);
  }
  if (!type.is_string()) return std::nullopt;
  static constexpr std::pair<std::string_view, uint32_t> kTypes[] = {
      {"REG_NONE", kRegNone},          {"REG_SZ", kRegSz},
      {"REG_EXPAND_SZ", kRegExpandSz}, {"REG_BINARY", kRegBinary},
      {"REG_DWORD", kRegDword},        {"REG_DWORD_BIG_ENDIAN", kRegDwordBigEndian},
      {"REG_LINK", kRegLink},          {"REG_MULTI_SZ", kRegMultiSz},
      {"REG_QWORD", kRegQword},
  };
  const auto& name = type.get_ref<const std::string&>();
  // The names must match exactly, upper case included.
  for (const auto& [known, number] : kTypes) {
    if (name == known) return number;
  }
  return std::nullopt;
}

// "00 00 01 02" or "00000102": pairs of hex digits, blanks between bytes.
bool parse_hex_bytes(const std::string& text, std::vector<uint8_t>& out) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  // Each turn consumes one blank or one pair of digits. A blank inside a pair ("0 1") and a single
  // digit at the end ("000") are refused; an empty text is valid and gives no bytes.
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return false;
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<uint8_t>(high * 16 + low));
    i += 2;
  }
  return true;
}

// A string as RegSetValueEx stores it: UTF-16LE with one terminator.
bool append_string(const Json& text, std::vector<uint8_t>& out) {
  if (!text.is_string()) return false;
  // Converted apart from out, so a text that fails to convert adds nothing to it. "AB" adds 41 00
  // 42 00 00 00.
  std::vector<uint8_t> units;
  if (!registry_detail::utf8_to_utf16le(text.get_ref<const std::string&>(), units)) return false;
  out.insert(out.end(), units.begin(), units.end());
  out.push_back(0);
  out.push_back(0);
  return true;
}

// Appends number as exactly that many bytes, refusing negatives, fractions and anything above max.
// For 1 in four bytes the shifts 0, 8, 16, 24 give 01 00 00 00; big-endian they run 24, 16, 8, 0
// and give 00 00 00 01.
bool append_number(const Json& number, uint64_t max, int bytes, bool big_endian, std::vector<uint8_t>& out) {
  if (!number.is_number_unsigned()) return false;
  const auto n = number.get<uint64_t>();
  if (n > max) return false;
  for (int i = 0; i < bytes; ++i) {
    const int shift = 8 * (big_endian ? bytes - 1 - i : i);
    out.push_back(static_cast<uint8_t>(n >> shift));
  }
  return true;
}

// One value of state.json (the forms are in platform/README.md).
bool decode_value(const Json& stored, RegistryValue& value) {
  // Filled apart from value, so a refused entry leaves the caller's value as it was.
  RegistryValue decoded;
  if (stored.is_string()) {
    decoded.type = kRegSz;
    if (!append_string(stored, decoded.data)) return false;
  } else if (stored.is_number_unsigned()) {
    decoded.type = kRegDword;
    if (!append_number(stored, UINT32_MAX, 4, false, decoded.data)) return false;
  } else if (stored.is_object()) {
    for (const auto& [field, ignored] : stored.items()) {
      // An unknown field makes the entry invalid, so a misspelt name shows as an error instead of
      // being passed over.
      if (field != "type" && field != "data" && field != "hex") return false;
    }
    auto type = stored.find("type");
    if (type == stored.end()) return false;
    const std::optional<uint32_t> number = parse_value_type(*type);
    if (!number) return false;
    decoded.type = *number;
    auto data = stored.find("data");
    auto hex = stored.find("hex");
    // The two tests are equal when both fields are missing or both are present; exactly one of
    // them must be there.
    if ((data == stored.end()) == (hex == stored.end())) return false;
    if (hex != stored.end()) {
      // Bytes given as "hex" are taken for any type and their count is not compared with it, so a
      // state file can describe a REG_DWORD of three bytes.
      if (!hex->is_string() || !parse_hex_bytes(hex->get_ref<const std::string&>(), decoded.data)) return false;
    } else {
      switch (decoded.type) {
        case kRegSz:
        case kRegExpandSz:
        case kRegLink:
          if (!append_string(*data, decoded.data)) return false;
          break;
        case kRegMultiSz:
          if (!data->is_array()) return false;
          // Each item brings its own terminator, and the list ends with one more: ["a", "b"]
          // becomes 61 00 00 00 62 00 00 00 00 00. An empty list is just the two closing zero
          // bytes.
          for (const auto& item : *data) {
            if (!append_string(item, decoded.data)) return false;
          }
          decoded.data.push_back(0);
          decoded.data.push_back(0);
          break;
        case kRegDword:
        case kRegDwordBigEndian:
          // A big-endian type changes the order of the stored bytes, not the number written in
          // state.json.
          if (!append_number(*data, UINT32_MAX, 4, decoded.type == kRegDwordBigEndian, decoded.data)) return false;
          break;
        case kRegQword:
          if (!append_number(*data, UINT64_MAX, 8, false, decoded.data)) return false;
          break;
        default: return false; // other types give their bytes with "hex"
      }
    }
  } else {
    return false;
  }
  value = std::move(decoded);
  return true;
}

// Requires all three fields as non-negative whole numbers and sets mode only then. The check comes
// first because operator[] on a constant object must not be used with a missing key.
bool parse_display_mode(const Json& stored, DisplayMode& mode) {
  if (!stored.is_object()) return false;
  for (const char* key : {"width", "height", "frequency"}) {
    if (!stored.contains(key) || !stored[key].is_number_unsigned()) return false;
  }
  mode = {stored["width"].get<uint32_t>(), stored["height"].get<uint32_t>(), stored["frequency"].get<uint32_t>()};
  return true;
}

// Volume folders live inside the machine folder: a relative path that never
// climbs out of it.
bool is_contained_relative(const std::filesystem::path& path) {
  // The test looks at the text of the path alone. Any ".." part is refused, even in "a/../b",
  // which would end up inside the folder.
  if (path.empty() || path.is_absolute() || path.has_root_name()) return false;
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

// Holds no copy of state.json between calls. What lasts in memory is the shared state with its
// fault counters, and the share connections.
class SimMachine final : public Machine {
public:
  // folder_ is declared before state_ and so is initialised first: it copies the path before the
  // second initialiser moves it away. Swapping the two members would leave folder_ with a
  // moved-from path.
  explicit SimMachine(std::filesystem::path folder)
      : folder_(folder), state_(std::make_shared<sim::SimState>(std::move(folder))) {}

  std::shared_ptr<const sim::SimState> state() const { return state_; }

  // Checks that the key exists and, for write access, that it is not marked read-only. Nothing
  // stays open afterwards; set_registry_string uses this same check before it writes.
  int32_t open_registry_key(RegistryRoot root, std::string_view sub_key, uint32_t access) const override {
    Json state;
    if (int32_t error = load(state)) return error;
    // read_registry_value and set_registry_string derive the components by the same call with the
    // same access, so all three look at the same key.
    const auto wanted = registry_detail::view_components(root, key_components(sub_key), access);

    bool found = wanted.empty(); // a root key always opens
    if (auto it = state.find("registry"); it != state.end()) {
      if (!it->is_object()) return kErrorInvalidData;
      for (const auto& [path, values] : it->items()) {
        auto key = parse_stored_key(path);
        if (!key || !values.is_object()) return kErrorInvalidData;
        // A key also exists as the prefix of a deeper one: listing A\B\C makes A and A\B open as
        // well. The loop goes on after a match, so a malformed entry anywhere fails the call.
        if (key->root == root && is_prefix(wanted, key->components)) found = true;
      }
    }
    if (!found) return kErrorFileNotFound;

    constexpr uint32_t kWriteRights = kKeySetValue | kKeyCreateSubKey;
    // An open without write rights ends here and never looks at the read-only list.
    if ((access & kWriteRights) == 0) return kErrorSuccess;
    if (auto it = state.find("registry_read_only"); it != state.end()) {
      if (!it->is_array()) return kErrorInvalidData;
      for (const auto& entry : *it) {
        if (!entry.is_string()) return kErrorInvalidData;
        auto key = parse_stored_key(entry.get<std::string>());
        if (!key) return kErrorInvalidData;
        // The prefix test runs the other way round than above: an entry for A denies A and A\B,
        // while one for A\B leaves A writable.
        if (key->root == root && is_prefix(key->components, wanted)) return kErrorAccessDenied;
      }
    }
    return kErrorSuccess;
  }

  // A missing key and a missing value give the same kErrorFileNotFound. The entries are searched
  // in order, and the first value with the right name decides.
  int32_t read_registry_value(RegistryRoot root, std::string_view sub_key, uint32_t access, std::string_view name,
                              RegistryValue& value) const override {
    Json state;
    if (int32_t error = load(state)) return error;
    auto registry = state.find("registry");
    if (registry == state.end()) return kErrorFileNotFound;
    if (!registry->is_object()) return kErrorInvalidData;
    const auto wanted = registry_detail::view_components(root, key_components(sub_key), access);
    const std::string wanted_name = ascii_lower(name);

    // A key may be listed more than once (in different spellings); its
    // values are those of all its entries.
    for (const auto& [path, values] : registry->items()) {
      auto key = parse_stored_key(path);
      if (!key || !values.is_object()) return kErrorInvalidData;
      // The whole path must match here. A key that exists only as the prefix of a deeper one can
      // be opened but has no values.
      if (key->root != root || key->components != wanted) continue;
      for (const auto& [stored_name, stored] : values.items()) {
        if (ascii_lower(stored_name) != wanted_name) continue;
        // A value that is present but cannot be decoded is reported as invalid data, so it is not
        // mistaken for a missing one.
        return decode_value(stored, value) ? kErrorSuccess : kErrorInvalidData;
      }
    }
    return kErrorFileNotFound;
  }

  int32_t list_volumes(std::vector<VolumeInfo>& volumes) const override {
    // Emptied before anything can fail, so an error leaves no volumes from an earlier call.
    volumes.clear();
    std::vector<sim::SimVolume> all;
    if (int32_t error = sim::machine_volumes(state_, all)) return error;
    // The volumes whose files this process reaches, in state.json's order.
    std::vector<const sim::SimVolume*> reachable;
    for (const auto& volume : all) {
      // A volume without a folder has no files reachable by host path, and one without an entry
      // has no place in the order below.
      if (volume.folder && volume.entry) reachable.push_back(&volume);
    }
    // These are pointers into all, which must stay unchanged until the results are built. Sorting
    // by entry restores the file's order whatever order machine_volumes returned.
    std::sort(reachable.begin(), reachable.end(), [](auto* a, auto* b) { return *a->entry < *b->entry; });
    std::vector<VolumeInfo> found;
    for (const auto* volume : reachable) {
      VolumeInfo info;
      info.name = volume->name;
      info.root_path = volume->folder->string();
      // The root ends in a slash so that a file name can be appended directly.
      if (info.root_path.back() != '/') info.root_path += '/';
      info.label = volume->stated.label;
      found.push_back(std::move(info));
    }
    volumes = std::move(found);
    return kErrorSuccess;
  }

  // The text is returned as stored, without a check of its form. No "firmware" object and no
  // "system_uuid" in it both count as not found.
  int32_t read_firmware_system_uuid(std::string& uuid) const override {
    Json state;
    if (int32_t error = load(state)) return error;
    auto firmware = state.find("firmware");
    if (firmware == state.end()) return kErrorFileNotFound;
    if (!firmware->is_object()) return kErrorInvalidData;
    auto stored = firmware->find("system_uuid");
    if (stored == firmware->end()) return kErrorFileNotFound;
    if (!stored->is_string()) return kErrorInvalidData;
    uuid = stored->get<std::string>();
    return kErrorSuccess;
  }

  // The table comes from the file named by "smbios" or, without that field, is built from
  // "system_uuid". table is not assigned until the file has been read whole.
  int32_t read_firmware_table(uint32_t provider, uint32_t table_id, std::vector<uint8_t>& table) const override {
    Json state;
    if (int32_t error = load(state)) return error;
    auto firmware = state.find("firmware");
    if (firmware != state.end() && !firmware->is_object()) return kErrorInvalidData;
    if (firmware != state.end()) {
      if (auto call = firmware->find("table_call"); call != firmware->end()) {
        if (!call->is_boolean()) return kErrorInvalidData;
        // "table_call" set to false makes the function itself appear absent. This comes before the
        // fault question, so such calls are not counted against a fault entry.
        if (!call->get<bool>()) return kErrorProcNotFound;
      }
    }
    if (int32_t error = state_->fault("firmware", "table", std::nullopt)) return error;
    // Only table 0 of the one provider is answered. The test follows the fault question, so
    // requests for other tables count as calls too.
    if (provider != kFirmwareProviderRsmb || table_id != 0 || firmware == state.end()) return kErrorFileNotFound;
    if (auto file = firmware->find("smbios"); file != firmware->end()) {
      if (!file->is_string()) return kErrorInvalidData;
      const std::filesystem::path relative(file->get<std::string>());
      // Checked before the path is joined to the folder, because joining an absolute path would
      // replace the folder altogether.
      if (!is_contained_relative(relative)) return kErrorInvalidData;
      std::ifstream in(folder_ / relative, std::ios::binary);
      // A named file that cannot be opened ends the search; there is no falling back to
      // "system_uuid".
      if (!in) return kErrorFileNotFound;
      std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (in.bad()) return kErrorReadFault;
      table = std::move(bytes);
      return kErrorSuccess;
    }
    if (auto uuid = firmware->find("system_uuid"); uuid != firmware->end()) {
      if (!uuid->is_string()) return kErrorInvalidData;
      return build_uuid_smbios_table(uuid->get<std::string>(), table) ? kErrorSuccess : kErrorInvalidData;
    }
    return kErrorFileNotFound;
  }

  // Loads the state, then asks for the fault, then answers, as do several calls below. A state
  // file that cannot be loaded returns its error before the fault question.
  int32_t list_adapter_addresses(std::vector<AdapterAddresses>& adapters) const override {
    Json state;
    if (int32_t error = load(state)) return error;
    if (int32_t error = state_->fault("iphlpapi", "adapter_addresses", std::nullopt)) return error;
    return sim::adapter_addresses(state, adapters);
  }

  int32_t list_adapter_ipv4_info(std::vector<AdapterIpv4Info>& adapters) const override {
    Json state;
    if (int32_t error = load(state)) return error;
    if (int32_t error = state_->fault("iphlpapi", "adapter_info", std::nullopt)) return error;
    return sim::adapter_ipv4_info(state, adapters);
  }

  int32_t list_disk_devices(std::vector<DiskDeviceInfo>& devices) const override {
    devices.clear();
    std::vector<sim::DiskConfig> disks;
    if (int32_t error = state_->disks(disks)) return error;
    if (int32_t error = state_->fault("setupapi", "class_list", std::nullopt)) return error;
    // The index is the place in "disks", not the disk number. open_disk turns the same path back
    // into that index, so reordering the entries changes what a path means.
    for (uint32_t i = 0; i < disks.size(); ++i) devices.push_back({i, sim::device_interface_path(i)});
    return kErrorSuccess;
  }

  // device_index is one that list_disk_devices gave out. It is checked against the current list
  // before use, since state.json may have lost entries since then; the fault is then asked by the
  // disk's number.
  int32_t read_disk_removal_policy(uint32_t device_index, uint32_t& policy) const override {
    std::vector<sim::DiskConfig> disks;
    if (int32_t error = state_->disks(disks)) return error;
    if (device_index >= disks.size()) return kErrorFileNotFound;
    if (int32_t error = state_->fault("setupapi", "removal_policy", disks[device_index].number)) return error;
    policy = disks[device_index].removal_policy;
    return kErrorSuccess;
  }

  // Two kinds of path lead to a disk: an interface path holds an index into "disks", a physical
  // drive path a disk number. If the first entry has number 3, index 0 and drive 3 open the same
  // disk.
  int32_t open_disk(const std::string& path, uint32_t access, std::unique_ptr<DiskHandle>& disk) const override {
    std::vector<sim::DiskConfig> disks;
    if (int32_t error = state_->disks(disks)) return error;
    const sim::DiskConfig* found = nullptr;
    uint32_t number = 0;
    if (sim::parse_device_interface_path(path, number)) {
      // Works for entries without an image too, which a physical drive path cannot reach.
      if (number < disks.size()) found = &disks[number];
    } else if (parse_physical_drive_path(path, number)) {
      for (const auto& config : disks) {
        // Disk numbers need not be unique among devices without an image, so has_image is asked
        // before the number is compared.
        if (config.has_image() && config.number == number) {
          found = &config;
          break;
        }
      }
    }
    if (found == nullptr) return kErrorFileNotFound;
    // found points into the local list, which lives until this call has returned.
    return sim::open_sim_disk(state_, *found, access, disk);
  }

  int32_t find_disk_image(uint32_t number, std::string& path, uint32_t& sector_size) const override {
    std::vector<sim::DiskConfig> disks;
    if (int32_t error = state_->disks(disks)) return error;
    for (const auto& config : disks) {
      if (!config.has_image() || config.number != number) continue;
      const auto image = state_->disk_path(config);
      // An entry may stay in state.json while its image is gone, so presence is checked before
      // path and sector_size are set. On failure both keep their old values.
      if (!sim::disk_present(image)) return kErrorFileNotFound;
      path = image.string();
      sector_size = config.sector_size;
      return kErrorSuccess;
    }
    return kErrorFileNotFound;
  }

  int32_t get_disk_free_space(const std::string& path, DiskFreeSpace& space) const override {
    return sim::disk_free_space(state_, path, space);
  }
  uint8_t product_type() const override { return sim::product_type(*state_); }
  void query_dedup_volumes(WmiDedupQuery& query) const override { sim::query_dedup_volumes(*state_, query); }
  std::optional<std::string> read_environment_variable(const std::string& name) const override {
    return sim::environment_variable(*state_, name);
  }
  int32_t get_volume_path_names(const std::string& volume_name, uint32_t capacity, std::vector<std::string>& paths,
                                uint32_t& needed) const override {
    return sim::volume_path_names(state_, volume_name, capacity, paths, needed);
  }
  int32_t set_volume_mount_point(const std::string& mount_point, const std::string& volume_name) const override {
    return sim::set_volume_mount_point(state_, mount_point, volume_name);
  }
  int32_t delete_volume_mount_point(const std::string& mount_point) const override {
    return sim::delete_volume_mount_point(state_, mount_point);
  }
  int32_t get_logical_drive_strings(std::vector<std::string>& drives) const override {
    return sim::logical_drive_strings(state_, drives);
  }
  int32_t find_first_volume(uint32_t capacity, std::string& name, std::unique_ptr<VolumeWalk>& walk) const override {
    return sim::find_first_volume(state_, capacity, name, walk);
  }
  // The requested access is ignored and not passed on.
  int32_t open_volume(const std::string& path, uint32_t, std::unique_ptr<VolumeHandle>& volume) const override {
    return sim::open_volume(state_, path, volume);
  }
  int32_t get_volume_name_for_mount_point(const std::string& mount_point, uint32_t capacity,
                                          std::string& name) const override {
    return sim::volume_name_for_mount_point(state_, mount_point, capacity, name);
  }
  int32_t get_windows_directory(std::string& directory) const override {
    return sim::system_directory(*state_, "windows_directory", "C:\\Windows", directory);
  }
  int32_t get_profiles_directory(std::string& directory) const override {
    return sim::system_directory(*state_, "profiles_directory", "C:\\Users", directory);
  }
  HResult create_vds_loader(std::shared_ptr<VdsServiceLoader>& loader) const override {
    return sim::create_vds_loader(state_, loader);
  }
  int32_t resolve_windows_path(const std::string& path, std::string& host_path) const override {
    return sim::resolve_windows_path(state_, path, host_path);
  }
  int32_t volume_file_status(const std::string& path, FileKind& kind) const override {
    return sim::volume_file_status(state_, path, kind);
  }
  int32_t read_volume_file(const std::string& path, std::string& bytes) const override {
    return sim::read_volume_file(state_, path, bytes);
  }
  int32_t write_volume_file(const std::string& path, std::string_view bytes) const override {
    return sim::write_volume_file(state_, path, bytes);
  }
  int32_t create_volume_folders(const std::string& path) const override {
    return sim::create_volume_folders(state_, path);
  }
  int32_t remove_volume_file(const std::string& path) const override {
    sim::VolumeFileLocation at;
    if (int32_t error = sim::locate_volume_file(state_, path, at)) return error;
    // A volume's files are either in a host folder, where at.host is set, or in a file system
    // within a range of an image, where at.inner names the file.
    return at.host ? remove_host_file(*at.host) : remove_image_file(at.range, at.inner);
  }

  void connect_wmi(const std::string& wmi_namespace, WmiConnection& connection) const override {
    sim::connect_wmi(state_, wmi_namespace, connection);
  }
  bool run_system_tool(const std::vector<std::string>& command, std::string& output,
                       uint32_t& exit_code) const override {
    if (sim::run_format_tool(state_, command, output, exit_code)) return true;
    if (sim::run_boot_tool(state_, command, output, exit_code)) return true;
    if (sim::run_media_script(state_, command, output, exit_code)) return true;
    if (sim::run_dism_tool(state_, command, output, exit_code)) return true;
    if (sim::run_shell_tool(*state_, command, output, exit_code)) return true;
    return sim::run_system_tool(*state_, command, output, exit_code);
  }
  int32_t get_system_time(SystemTime& time) const override { return sim::get_system_time(*state_, time); }
  int32_t set_system_time(const SystemTime& time) const override { return sim::set_system_time(*state_, time); }
  int32_t open_wlan(uint32_t client_version, std::unique_ptr<WlanClient>& client) const override {
    return sim::open_wlan(state_, client_version, client);
  }

  // A scripted result stands for the whole call: the connection is then
  // neither made nor cancelled.
  int32_t add_share_connection(const ShareConnectRequest& request) const override {
    // The fault is asked before shares_ is touched; after the call a scripted failure could leave
    // a connection behind.
    if (int32_t error = shares_fault("mpr", "add_connection")) return error;
    return shares_->add(request);
  }
  // The unnamed flags and force arguments have no effect here: the name alone decides what is
  // cancelled.
  int32_t cancel_share_connection(const std::string& name, uint32_t, bool) const override {
    if (int32_t error = shares_fault("mpr", "cancel_connection")) return error;
    return shares_->cancel(name);
  }
  // error is the caller's result here, so the codes of the steps go by another name.
  int32_t get_last_network_error(ExtendedNetworkError& error) const override {
    Json state;
    if (int32_t failed = load(state)) return failed;
    if (int32_t failed = state_->fault("mpr", "last_error", std::nullopt)) return failed;
    return sim::last_network_error(state, error);
  }
  // This call and the two after it go straight to shares_, without loading state.json or asking
  // for a scripted fault.
  int32_t list_share_folder(const std::string& path, std::vector<std::string>& names) const override {
    return shares_->list_folder(path, names);
  }
  int32_t open_share_file(const std::string& path, std::unique_ptr<ShareFile>& file) const override {
    return shares_->open_file(path, file);
  }
  int32_t get_share_file_size(const std::string& path, uint64_t& size) const override {
    return shares_->file_size(path, size);
  }
  int32_t open_network_enumeration(uint32_t, uint32_t, uint32_t, const NetResource* container,
                                   std::unique_ptr<NetworkEnumeration>& enumeration) const override {
    Json state;
    if (int32_t error = load(state)) return error;
    if (int32_t error = state_->fault("mpr", "open_enum", std::nullopt)) return error;
    // The callback captures its own share of the state instead of this, so it stays valid even
    // when the enumeration outlives the machine. Through it each later step can ask for a fault
    // under its own operation name.
    auto machine_state = state_;
    return sim::open_network_enumeration(
        state, container,
        [machine_state](const char* operation) { return machine_state->fault("mpr", operation, std::nullopt); },
        enumeration);
  }
  int32_t enum_net_sessions(uint32_t& resume_handle, std::vector<SessionInfo502>& sessions) const override {
    Json state;
    if (int32_t error = load(state)) return error;
    if (int32_t error = state_->fault("netapi", "session_enum", std::nullopt)) return error;
    return sim::net_sessions(state, resume_handle, sessions);
  }
  int32_t get_net_session_info(const std::u16string& client, const std::u16string& user,
                               SessionInfo10& info) const override {
    Json state;
    if (int32_t error = load(state)) return error;
    if (int32_t error = state_->fault("netapi", "session_get_info", std::nullopt)) return error;
    return sim::net_session_info(state, client, user, info);
  }
  int32_t enum_net_connections(const std::u16string& server, const std::u16string& qualifier,
                               std::vector<ConnectionInfo1>& connections) const override {
    Json state;
    if (int32_t error = load(state)) return error;
    if (int32_t error = state_->fault("netapi", "connection_enum", std::nullopt)) return error;
    return sim::net_connections(state, server, qualifier, connections);
  }
  int32_t get_dns_host_name(std::string& name) const override {
    Json state;
    if (int32_t error = load(state)) return error;
    if (int32_t error = state_->fault("kernel32", "computer_name", std::nullopt)) return error;
    return sim::dns_host_name(state, name);
  }

private:
  // Writes a string value under an existing key and creates no new key path. The value is stored
  // as a JSON string, which decode_value reads back as REG_SZ.
  int32_t set_registry_string(RegistryRoot root, std::string_view sub_key, uint32_t access, std::string_view name,
                              const std::string& value) const override {
    // The write right is added whatever the caller asked for, so the read-only list is consulted
    // every time. An unknown key ends here with kErrorFileNotFound.
    if (int32_t error = open_registry_key(root, sub_key, access | kKeySetValue)) return error;
    const auto wanted = registry_detail::view_components(root, key_components(sub_key), access);
    const std::string wanted_name = ascii_lower(name);
    return state_->update([&](Json& state) -> int32_t {
      Json& registry = state["registry"];
      // A root key opens even without a "registry" object. The line above then makes a null entry,
      // and the error returned here keeps update from writing it.
      if (!registry.is_object()) return kErrorInvalidData;
      Json* entry = nullptr;
      for (auto& [path, values] : registry.items()) {
        const auto key = parse_stored_key(path);
        if (key && key->root == root && key->components == wanted) {
          entry = &values;
          break;
        }
      }
      if (!entry) {
        // The key exists only as the prefix of a deeper one: list it itself.
        entry = &registry[std::string(registry_root_name(root)) + "\\" + registry_detail::join_components(wanted)];
        *entry = Json::object();
      }
      // Names ignore case, so the old spelling is removed first; otherwise "Path" and "PATH" would
      // both be listed and a read would stop at whichever comes first. The loop must end after
      // erase, which makes the iterator invalid.
      for (auto it = entry->begin(); it != entry->end(); ++it) {
        if (ascii_lower(it.key()) == wanted_name) {
          entry->erase(it);
          break;
        }
      }
      (*entry)[std::string(name)] = value;
      return kErrorSuccess;
    });
  }

  // "display": {"current": {mode}, "modes": [{mode, "change_result": n}]}
  // with modes as {"width", "height", "frequency"}.
  int32_t read_display_mode(DisplayMode& mode) const override {
    Json state;
    if (int32_t error = load(state)) return error;
    const auto display = state.find("display");
    // A machine without a current mode counts as not supporting the call, while a mode that is
    // present but malformed is invalid data.
    if (display == state.end() || !display->is_object() || !display->contains("current")) return kErrorNotSupported;
    return parse_display_mode((*display)["current"], mode) ? kErrorSuccess : kErrorInvalidData;
  }

  // Callers count index up from 0 until this returns false. An unreadable state file or a
  // malformed mode gives false as well, so it ends the list early.
  bool enum_display_mode(uint32_t index, DisplayMode& mode) const override {
    Json state;
    if (load(state)) return false;
    const auto display = state.find("display");
    if (display == state.end() || !display->is_object()) return false;
    const auto modes = display->find("modes");
    if (modes == display->end() || !modes->is_array() || index >= modes->size()) return false;
    return parse_display_mode((*modes)[index], mode);
  }

  // Two results travel side by side: result is the display code for the caller, error tells how
  // the update went. A listed mode with a "change_result" other than success returns that code and
  // leaves "current" alone.
  int32_t change_display_mode(const DisplayMode& mode) const override {
    // Stands when no listed mode matches, which makes an unlisted mode a bad one.
    int32_t result = kDisplayChangeBadMode;
    const int32_t error = state_->update([&](Json& state) -> int32_t {
      Json& display = state["display"];
      if (!display.is_object() || !display.contains("modes") || !display["modes"].is_array()) return kErrorInvalidData;
      for (const auto& listed : display["modes"]) {
        DisplayMode known;
        // All three numbers must agree. A malformed entry is passed over here, although
        // enum_display_mode stops at it.
        if (!parse_display_mode(listed, known) || known.width != mode.width || known.height != mode.height ||
            known.frequency != mode.frequency) {
          continue;
        }
        // Without "change_result" the change succeeds.
        result = listed.value("change_result", kDisplayChangeSuccessful);
        if (result != kDisplayChangeSuccessful) return kErrorCancelled; // nothing is written
        display["current"] = {{"width", mode.width}, {"height", mode.height}, {"frequency", mode.frequency}};
        return kErrorSuccess;
      }
      // Any non-zero return keeps update from writing. This code serves as the signal for "no
      // change, but result is valid".
      return kErrorCancelled;
    });
    // kErrorCancelled came from the function above and is no failure of the update. Other errors
    // mean that the state could not be read, understood or written, so result does not count.
    if (error != kErrorSuccess && error != kErrorCancelled) return kDisplayChangeFailed;
    return result;
  }

  int32_t initiate_system_shutdown(bool reboot) const override {
    return sim::initiate_system_shutdown(*state_, reboot);
  }
  int32_t shell_open(const std::string& file) const override { return sim::shell_open(*state_, file); }
  int32_t show_file_in_folder(const std::string& path) const override {
    return sim::show_file_in_folder(*state_, path);
  }
  std::unique_ptr<DeviceWatch> watch_device_changes(std::function<void()> notice) const override {
    return sim::watch_disk_images(folder_.string(), std::move(notice));
  }

  // "ui_language": {"user_default": LANGID, "process_preferred": "411",
  // "thread": LANGID}; the last two are what the calls set.
  std::optional<uint32_t> user_default_ui_language() const override {
    Json state;
    // Every failure, from an unreadable file to a wrongly typed number, gives nullopt, so callers
    // cannot tell them apart.
    if (load(state)) return std::nullopt;
    const auto language = state.find("ui_language");
    if (language == state.end() || !language->is_object()) return std::nullopt;
    const auto stored = language->find("user_default");
    if (stored == language->end() || !stored->is_number_unsigned()) return std::nullopt;
    return stored->get<uint32_t>();
  }

  // The fault is asked before the update, so a scripted failure leaves the stored list as it was.
  // The inner block ends the first copy of the state before update loads its own.
  int32_t set_process_preferred_ui_languages(const std::string& list) const override {
    {
      Json state;
      if (int32_t error = load(state)) return error;
      if (int32_t error = state_->fault("ui_language", "set_process_preferred", std::nullopt)) return error;
    }
    return state_->update([&](Json& state) -> int32_t {
      state["ui_language"]["process_preferred"] = list;
      return kErrorSuccess;
    });
  }

  int32_t set_thread_ui_language(uint32_t langid) const override {
    return state_->update([&](Json& state) -> int32_t {
      // operator[] creates "ui_language" when it is missing, so the first call needs no prepared
      // state file.
      state["ui_language"]["thread"] = langid;
      return kErrorSuccess;
    });
  }

  // An empty text means that no list was stored or that the state could not be read.
  std::string process_preferred_ui_languages() const override {
    Json state;
    if (load(state)) return {};
    const auto language = state.find("ui_language");
    if (language == state.end() || !language->is_object()) return {};
    return language->value("process_preferred", std::string());
  }

  // 0 stands both for a language never set and for a state that could not be read.
  uint32_t thread_ui_language() const override {
    Json state;
    if (load(state)) return 0;
    const auto language = state.find("ui_language");
    if (language == state.end() || !language->is_object()) return 0;
    return language->value("thread", 0u);
  }

  int32_t load(Json& state) const { return state_->load(state); }
  // The loaded state is not used further: loading serves to report a broken state.json as the
  // call's error before the fault is asked.
  int32_t shares_fault(const char* interface, const char* operation) const {
    Json state;
    if (int32_t error = load(state)) return error;
    return state_->fault(interface, operation, std::nullopt);
  }

  std::filesystem::path folder_;
  std::shared_ptr<sim::SimState> state_;
  // Belongs to this machine object: a second SimMachine on the same folder shares state.json but
  // starts with its own ShareConnections.
  std::shared_ptr<ShareConnections> shares_ = std::make_shared<ShareConnections>();
};

} // namespace

std::shared_ptr<const Machine> make_sim_machine(const std::filesystem::path& folder) {
  std::error_code ec;
  // Made absolute once, so a later change of the working directory does not point the machine at
  // another folder. If that fails, the path is used as given.
  auto absolute = std::filesystem::absolute(folder, ec);
  return std::make_shared<SimMachine>(ec ? folder : absolute);
}

// Gives null for a Machine of another kind. The pointer shares ownership, so the state may outlive
// the machine it came from.
std::shared_ptr<const sim::SimState> simulated_machine_state(const Machine& machine) {
  auto* simulated = dynamic_cast<const SimMachine*>(&machine);
  return simulated ? simulated->state() : nullptr;
}

} // namespace platform
