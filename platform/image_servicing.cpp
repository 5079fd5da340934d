/*
 * Services WIM images through plain folders: an image is extracted into an empty folder, changed
 * there as ordinary files, and written back over the same image on a commit.
 * initialize_image_servicing picks the record store and hands out a WimServicing, whose
 * mount_image adds the record that sessions, commits and unmounts later look up by folder key.
 * Those records are the state the calls share, so a folder must be mounted before anything else
 * accepts it. Each operation asks for a scripted fault before it touches any file.
 */
#include "platform/image_servicing.h"

#include <wimlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/machine.h"
#include "platform/sim_disks.h"
#include "platform/sim_machine.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// image_file is stored as an absolute path, so a later commit finds the WIM even if the working
// directory has changed. index counts from 1, as wimlib numbers images.
struct MountRecord {
  std::string image_file;
  uint32_t index = 0;
};

// Where the mounts are recorded: the simulated machine's state.json, or a
// table of this process for the host.
class MountRecords {
public:
  // A null state selects the process-wide table. Copies share either state_ or that table, so a
  // session sees the same records as the object that opened it.
  explicit MountRecords(std::shared_ptr<const sim::SimState> state) : state_(std::move(state)) {}

  HResult fault(std::string_view operation) const {
    return state_ ? state_->fault("dism", operation, std::nullopt) : 0;
  }

  // 0 and the record when one is kept for folder; kServicingNotMounted when
  // none is.
  HResult find(const std::string& folder, MountRecord& record) const {
    if (!state_) {
      std::lock_guard lock(host_mutex());
      auto it = host_records().find(folder);
      if (it == host_records().end()) return kServicingNotMounted;
      record = it->second;
      return 0;
    }
    sim::Json state;
    if (int32_t error = state_->load(state)) return hresult(error);
    auto mounts = state.find("servicing_mounts");
    // A missing or non-object entry reads as no mounts rather than as an error, and record is left
    // untouched.
    if (mounts == state.end() || !mounts->is_object() || !mounts->contains(folder)) return kServicingNotMounted;
    const auto& entry = (*mounts)[folder];
    record.image_file = entry.value("image", "");
    record.index = entry.value("index", 0u);
    return 0;
  }

  // Records a mount unless one is kept already (kServicingAlreadyMounted).
  HResult add(const std::string& folder, const MountRecord& record) const {
    if (!state_) {
      std::lock_guard lock(host_mutex());
      if (!host_records().emplace(folder, record).second) return kServicingAlreadyMounted;
      return 0;
    }
    // The callback can hand only a number to update, so refused carries the real answer out. It is
    // tested before error, so that the callback's bare 1 is not reported as 0x80070001.
    HResult refused = 0;
    int32_t error = state_->update([&](sim::Json& state) -> int32_t {
      auto& mounts = state["servicing_mounts"];
      if (!mounts.is_object()) mounts = sim::Json::object();
      if (mounts.contains(folder)) {
        refused = kServicingAlreadyMounted;
        return 1;
      }
      mounts[folder] = {{"image", record.image_file}, {"index", record.index}};
      return 0;
    });
    if (refused) return refused;
    return error ? hresult(error) : 0;
  }

  HResult remove(const std::string& folder) const {
    if (!state_) {
      std::lock_guard lock(host_mutex());
      return host_records().erase(folder) ? 0 : kServicingNotMounted;
    }
    HResult missing = 0;
    int32_t error = state_->update([&](sim::Json& state) -> int32_t {
      auto mounts = state.find("servicing_mounts");
      if (mounts == state.end() || !mounts->is_object() || !mounts->contains(folder)) {
        missing = kServicingNotMounted;
        return 1;
      }
      mounts->erase(folder);
      return 0;
    });
    if (missing) return missing;
    return error ? hresult(error) : 0;
  }

  // Puts the low 16 bits of a Win32 error under 0x8007: 145 (0x91) becomes 0x80070091. Zero would
  // become a failure code, so callers test for success first.
  static HResult hresult(int32_t win_error) {
    return static_cast<HResult>(0x80070000u | (static_cast<uint32_t>(win_error) & 0xFFFFu));
  }

private:
  static std::mutex& host_mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::map<std::string, MountRecord>& host_records() {
    static std::map<std::string, MountRecord> records;
    return records;
  }

  std::shared_ptr<const sim::SimState> state_;
};

// The mount records use one spelling per folder.
std::string folder_key(const std::string& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) absolute = folder;
  // Works on the text alone, without resolving symbolic links. From /work, "mnt/a/../b/" becomes
  // "/work/mnt/b/" and the loop drops the last slash; the size test keeps a bare "/".
  std::string key = absolute.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

struct WimCloser {
  void operator()(WIMStruct* wim) const { wimlib_free(wim); }
};
using Wim = std::unique_ptr<WIMStruct, WimCloser>;

HResult open_wim(const std::string& file, bool check_integrity, Wim& wim) {
  WIMStruct* opened = nullptr;
  int flags = check_integrity ? WIMLIB_OPEN_FLAG_CHECK_INTEGRITY : 0;
  if (wimlib_open_wim(file.c_str(), flags, &opened) != 0) return kServicingBadImage;
  wim.reset(opened);
  if (check_integrity) {
    // wimlib verifies an integrity table if there is one, but also opens a file that has none, so
    // its absence has to be caught here.
    wimlib_wim_info info{};
    if (wimlib_get_wim_info(wim.get(), &info) != 0 || !info.has_integrity_table) return kServicingBadImage;
  }
  return 0;
}

// An unreadable folder gives false, so it is never taken for an empty one.
bool folder_is_empty(const fs::path& folder, std::error_code& ec) {
  return fs::is_directory(folder, ec) && fs::is_empty(folder, ec) && !ec;
}

void empty_folder(const fs::path& folder) {
  std::error_code ec;
  for (auto& entry : fs::directory_iterator(folder, ec)) fs::remove_all(entry.path(), ec);
}

int collect_child(const wimlib_dir_entry* entry, void* names) {
  static_cast<std::vector<std::string>*>(names)->push_back(entry->filename);
  return 0;
}

// Image index of file replaced by the tree in folder, written back with an
// integrity table.
HResult write_image_from_tree(const MountRecord& record, const std::string& folder) {
  Wim wim;
  if (HResult error = open_wim(record.image_file, false, wim)) return error;
  std::vector<std::string> children;
  if (wimlib_iterate_dir_tree(wim.get(), static_cast<int>(record.index), "/", WIMLIB_ITERATE_DIR_TREE_FLAG_CHILDREN,
                              collect_child, &children) != 0)
    return kServicingBadImage;
  // The commands hold raw pointers into these strings, so paths is filled completely before any
  // pointer is taken; a later push_back could move the strings and leave the pointers dangling.
  std::vector<std::string> paths;
  for (auto& child : children) paths.push_back("/" + child);
  // wimlib runs the commands in order. Children Windows and Users give delete /Windows, delete
  // /Users, then add the folder at /. Without the deletes, files removed from the tree would
  // survive in the image.
  std::vector<wimlib_update_command> commands;
  for (auto& path : paths) {
    wimlib_update_command command{};
    command.op = WIMLIB_UPDATE_OP_DELETE;
    command.delete_.wim_path = path.data();
    command.delete_.delete_flags = WIMLIB_DELETE_FLAG_RECURSIVE;
    commands.push_back(command);
  }
  std::string source = folder;
  std::string root = "/";
  wimlib_update_command add{};
  add.op = WIMLIB_UPDATE_OP_ADD;
  add.add.fs_source_path = source.data();
  add.add.wim_target_path = root.data();
  add.add.add_flags = WIMLIB_ADD_FLAG_NORPFIX;
  commands.push_back(add);
  if (wimlib_update_image(wim.get(), static_cast<int>(record.index), commands.data(), commands.size(), 0) != 0)
    return kServicingBadImage;
  // The update has changed only the opened WIM in memory; this call is what alters the file, so
  // any earlier failure leaves it as it was.
  if (wimlib_overwrite(wim.get(), WIMLIB_WRITE_FLAG_CHECK_INTEGRITY | WIMLIB_WRITE_FLAG_REBUILD, 1) != 0)
    return MountRecords::hresult(29); // ERROR_WRITE_FAULT
  return 0;
}

// Compares with whitespace removed and letters lowered, at the start of a line only: "[ Version ]
// ; x" becomes "[version];x" and matches, "; [Version]" does not.
bool has_version_section(const fs::path& inf) {
  std::ifstream in(inf, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::string trimmed;
    for (char c : line)
      if (!std::isspace(static_cast<unsigned char>(c)))
        trimmed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (trimmed.rfind("[version]", 0) == 0) return true;
  }
  return false;
}

class WimSession final : public ServicingSession {
public:
  WimSession(MountRecords records, std::string folder, MountRecord record)
      : records_(std::move(records)), folder_(std::move(folder)), record_(std::move(record)) {}

  HResult add_driver(const std::string& inf_path, bool) override {
    if (HResult error = records_.fault("add_driver")) return error;
    fs::path inf(inf_path);
    std::error_code ec;
    if (!fs::is_regular_file(inf, ec)) return MountRecords::hresult(2); // ERROR_FILE_NOT_FOUND
    if (!has_version_section(inf)) return kServicingSectionNotFound;
    // The folder takes the INF's full name, so /drv/net.inf goes into FileRepository/net.inf
    // together with whatever lies beside it in /drv.
    fs::path target = fs::path(folder_) / "Windows" / "System32" / "DriverStore" / "FileRepository" / inf.filename();
    fs::create_directories(target, ec);
    if (ec) return MountRecords::hresult(5);
    fs::copy(inf.parent_path(), target, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) return MountRecords::hresult(29);
    return 0;
  }

  HResult commit(uint32_t) override {
    if (HResult error = records_.fault("commit")) return error;
    // Looked up afresh, so a commit after the folder was unmounted fails with kServicingNotMounted
    // instead of writing an emptied tree over the image.
    MountRecord current;
    if (HResult error = records_.find(folder_, current)) return error;
    return write_image_from_tree(current, folder_);
  }

private:
  MountRecords records_;
  std::string folder_;
  MountRecord record_;
};

class WimServicing final : public ImageServicing {
public:
  explicit WimServicing(MountRecords records) : records_(std::move(records)) {}

  HResult mount_image(const std::string& image_file, const std::string& mount_folder, uint32_t index,
                      uint32_t flags) override {
    if (HResult error = records_.fault("mount")) return error;
    std::string key = folder_key(mount_folder);
    MountRecord existing;
    // Tested before the folder itself, because a mounted folder normally has files in it and would
    // otherwise be reported as not empty.
    if (records_.find(key, existing) == 0) return kServicingAlreadyMounted;
    std::error_code ec;
    if (!fs::is_directory(key, ec)) return MountRecords::hresult(3);  // ERROR_PATH_NOT_FOUND
    if (!folder_is_empty(key, ec)) return MountRecords::hresult(145); // ERROR_DIR_NOT_EMPTY
    Wim wim;
    if (HResult error = open_wim(image_file, (flags & kMountCheckIntegrity) != 0, wim)) return error;
    wimlib_wim_info info{};
    if (wimlib_get_wim_info(wim.get(), &info) != 0 || index == 0 || index > info.image_count) return kServicingBadImage;
    if (wimlib_extract_image(wim.get(), static_cast<int>(index), key.c_str(), WIMLIB_EXTRACT_FLAG_NORPFIX) != 0) {
      // A failed extraction may leave part of the tree, which would make the next mount fail the
      // empty-folder check.
      empty_folder(key);
      return kServicingBadImage;
    }
    MountRecord record{fs::absolute(image_file, ec).string(), index};
    // add repeats the check made at the start, since another mount may have been recorded during
    // the extraction.
    if (HResult error = records_.add(key, record)) {
      empty_folder(key);
      return error;
    }
    return 0;
  }

  HResult unmount_image(const std::string& mount_folder, uint32_t flags) override {
    if (HResult error = records_.fault("unmount")) return error;
    std::string key = folder_key(mount_folder);
    MountRecord record;
    if (HResult error = records_.find(key, record)) return error;
    // kUnmountCommit is 0 and cannot be tested as a bit; a clear discard bit means commit.
    if ((flags & kUnmountDiscard) == 0) {
      // A commit that fails keeps the mount, as the servicing library does,
      // so that the caller can still discard it.
      if (HResult error = write_image_from_tree(record, key)) return error;
    }
    // Must follow a successful write-back, because the tree is the only copy of the changes.
    empty_folder(key);
    return records_.remove(key);
  }

  HResult open_session(const std::string& mount_folder, std::unique_ptr<ServicingSession>& session) override {
    if (HResult error = records_.fault("open_session")) return error;
    std::string key = folder_key(mount_folder);
    MountRecord record;
    if (HResult error = records_.find(key, record)) return error;
    session = std::make_unique<WimSession>(records_, key, record);
    return 0;
  }

private:
  MountRecords records_;
};

} // namespace

std::unique_ptr<ImageServicing> initialize_image_servicing(const std::string& log_file, HResult& error) {
  MountRecords records(simulated_machine_state(*current_machine()));
  error = records.fault("initialize");
  if (error) return nullptr;
  // Append mode creates a missing log and keeps the contents of an existing one; failing to open
  // it does not fail the call.
  if (!log_file.empty()) std::ofstream(log_file, std::ios::app);
  return std::make_unique<WimServicing>(std::move(records));
}

} // namespace platform
