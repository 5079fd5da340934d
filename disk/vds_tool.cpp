#include "disk/vds_tool.h"

#include <algorithm>

#include "common/errors.h"
#include "common/logging.h"
#include "common/text.h"
#include "disk/vds_error.h"
#include "platform/machine.h"
#include "platform/win_error.h"

namespace virel {
namespace {

using platform::HResult;

constexpr size_t kShortestNeedle = 30;
constexpr uint32_t kPathCharacters = 260;

// A failing HRESULT's log line: the message (whose last placeholder took
// vds_error_text), a blank and the Windows text of the same code.
template <typename... Args>
void log_vds_error(HResult code, fmt::format_string<Args...> format, Args&&... args) {
  log_error("{} {}", fmt::format(format, std::forward<Args>(args)...), win_error_text(code));
}

std::u16string lower(std::u16string text) {
  for (auto& c : text) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return text;
}

void erase_first(std::u16string& text, const std::u16string& part) {
  const size_t at = text.find(part);
  if (at != std::u16string::npos) text.erase(at, part.size());
}

void erase_all(std::u16string& text, const std::u16string& part) {
  for (size_t at; (at = text.find(part)) != std::u16string::npos;) text.erase(at, part.size());
}

// Waits for a started job: all three results must be non-negative.
HResult wait_for(HResult started, const std::unique_ptr<platform::VdsAsync>& async, platform::VdsAsyncOutput& output) {
  if (started < 0) return started;
  if (!async) return platform::kENotImpl;
  HResult job = platform::kSOk;
  const HResult waited = async->wait(job, output);
  return waited < 0 ? waited : job;
}

} // namespace

HResult VdsTool::init() {
  vds_loader_.reset();
  vds_service_.reset();
  sw_providers_.clear();
  const auto machine = platform::current_machine();
  if (HResult result = machine->create_vds_loader(vds_loader_); result < 0) return result;
  if (HResult result = vds_loader_->load_service(vds_service_); result < 0) return result;
  if (HResult result = vds_service_->wait_for_service_ready(); result < 0) return result;
  platform::VdsObjects providers;
  if (HResult result = vds_service_->query_providers(platform::kVdsQuerySoftwareProviders, providers); result < 0) {
    return result;
  }
  for (const auto& object : providers) {
    if (auto provider = platform::vds_as<platform::VdsSwProvider>(object)) sw_providers_.push_back(provider);
  }
  HResult result = platform::kSFalse;
  reload(result);
  return result;
}

void VdsTool::reload(HResult& result) {
  vds_volumes_.clear();
  vds_disks_.clear();
  vds_packs_.clear();
  result = platform::kSFalse;
  for (const auto& provider : sw_providers_) {
    platform::VdsObjects packs;
    result = provider->query_packs(packs);
    if (result < 0) continue;
    for (const auto& object : packs) {
      if (auto pack = platform::vds_as<platform::VdsPack>(object)) vds_packs_.push_back(pack);
    }
    result = platform::kSFalse; // the enumeration ran to its end
  }
  for (const auto& pack : vds_packs_) {
    platform::VdsObjects disks;
    if (pack->query_disks(disks) < 0) continue;
    for (const auto& object : disks) {
      if (auto disk = platform::vds_as<platform::VdsDisk>(object)) vds_disks_.push_back(disk);
    }
  }
  for (const auto& pack : vds_packs_) {
    platform::VdsObjects volumes;
    if (pack->query_volumes(volumes) < 0) continue;
    for (const auto& object : volumes) {
      if (auto volume = platform::vds_as<platform::VdsVolume>(object)) vds_volumes_.push_back(volume);
    }
  }
}

std::shared_ptr<platform::VdsDisk> VdsTool::find_disk(uint32_t disk_number) {
  const std::u16string wanted = to_wstring(fmt::format("physicaldrive{}", disk_number));
  for (const auto& disk : vds_disks_) {
    platform::VdsDiskProperties properties;
    if (disk->get_properties(properties) < 0) continue;
    std::u16string name = to_wstring(properties.name);
    erase_first(name, u"\\\\?\\");
    erase_first(name, u"\\\\.\\");
    if (lower(name) == wanted) return disk;
  }
  return nullptr;
}

std::shared_ptr<platform::VdsVolume> VdsTool::find_volume(const std::u16string& volume_path) {
  for (int pass = 0; pass < 2; ++pass) {
    std::u16string needle = lower(volume_path);
    if (pass == 1) {
      for (const char16_t* part : {u"volume", u"\\", u".", u"?"}) erase_all(needle, part);
    }
    if (needle.size() < kShortestNeedle) continue;
    for (const auto& volume : vds_volumes_) {
      std::vector<std::string> paths;
      if (volume->query_volume_guid_pathnames(paths) < 0 || paths.empty()) continue;
      for (const auto& path : paths) {
        if (lower(to_wstring(path)).find(needle) != std::u16string::npos) return volume;
      }
    }
  }
  return nullptr;
}

bool VdsTool::delete_volume(std::string volume_path) {
  auto volume = find_volume(to_wstring(volume_path));
  if (!volume) {
    log_error("failed to retrieve IVdsVolume pointer to volume {}", volume_path);
    return false;
  }
  if (HResult result = volume->delete_volume(true); result < 0) {
    log_vds_error(result, "unable to delete volume {}, {}", volume_path, vds_error_text(static_cast<uint32_t>(result)));
    return false;
  }
  log_info("volume {} has been deleted", volume_path);
  return true;
}

bool VdsTool::convert_style_to_mbr(uint32_t disk_number) {
  auto disk = find_disk(disk_number);
  if (!disk) {
    log_error("failed to retrieve IVdsDisk pointer to disk number {}", disk_number);
    return false;
  }
  if (HResult result = disk->convert_style(platform::kVdsPstMbr); result < 0) {
    log_vds_error(result, "unable to convert disk to MBR style, {}", vds_error_text(static_cast<uint32_t>(result)));
    return false;
  }
  log_info("disk {} has been converted to MBR style", disk_number);
  return true;
}

std::shared_ptr<platform::VdsVolume> VdsTool::create_volume(uint32_t disk_number, uint64_t size) {
  auto disk = find_disk(disk_number);
  if (!disk) {
    log_error("failed to retrieve IVdsDisk pointer to disk number {}", disk_number);
    return nullptr;
  }
  platform::VdsDiskProperties properties;
  if (HResult result = disk->get_properties(properties); result < 0) {
    log_vds_error(result, "unable to retrieve disk properties, {}", vds_error_text(static_cast<uint32_t>(result)));
    return nullptr;
  }
  std::shared_ptr<platform::VdsPack> pack;
  if (HResult result = disk->get_pack(pack); result < 0) {
    log_vds_error(result, "unable to retrieve IVdsPack pointer, {}", vds_error_text(static_cast<uint32_t>(result)));
    return nullptr;
  }
  platform::VdsInputDisk input;
  input.disk_id = properties.id;
  input.size = size;
  std::unique_ptr<platform::VdsAsync> async;
  platform::VdsAsyncOutput output;
  const HResult result = wait_for(pack->create_volume(platform::kVdsVtSimple, {input}, 0, async), async, output);
  if (result < 0) {
    log_vds_error(result, "error occured during creation of a new volume, {}",
                  vds_error_text(static_cast<uint32_t>(result)));
    return nullptr;
  }
  if (output.type != platform::kVdsAsyncoutCreatevolume) return nullptr;
  return platform::vds_as<platform::VdsVolume>(output.volume);
}

bool VdsTool::format_volume_fat32(std::string volume_path, std::string label, uint32_t allocation_unit) {
  auto volume = find_volume(to_wstring(volume_path));
  if (!volume) {
    log_error("unable to retrieve IVdsVolume pointer to volume {}", volume_path);
    return false;
  }
  // IVdsVolumeMF: the same object here.
  std::unique_ptr<platform::VdsAsync> async;
  const HResult started =
      volume->format(platform::kVdsFstFat32, to_wstring(label), allocation_unit, true, true, false, async);
  HResult job = platform::kSOk;
  HResult waited = started;
  platform::VdsAsyncOutput output;
  if (started >= 0) waited = async ? async->wait(job, output) : platform::kENotImpl;
  if (waited < 0) {
    log_vds_error(waited, "unable to format newly added volume, {}", vds_error_text(static_cast<uint32_t>(waited)));
    return false;
  }
  if (job < 0) {
    log_vds_error(job, "failed to format newly added volume, {}", vds_error_text(static_cast<uint32_t>(job)));
    return false;
  }
  return true;
}

bool get_volume_path_name(const std::u16string& volume_name, std::u16string& mount_path) {
  const auto machine = platform::current_machine();
  const std::string name = to_utf8(volume_name);
  std::vector<std::string> paths;
  uint32_t needed = 0;
  int32_t error = machine->get_volume_path_names(name, kPathCharacters, paths, needed);
  if (error == platform::kErrorMoreData) {
    if (needed == 0) return false;
    error = machine->get_volume_path_names(name, needed, paths, needed);
  }
  if (error != platform::kErrorSuccess) return false;
  if (needed <= 1 || paths.empty()) return true;
  const std::string* shortest = &paths.front();
  for (const auto& path : paths) {
    if (to_wstring(path).size() < to_wstring(*shortest).size()) shortest = &path;
  }
  mount_path = to_wstring(*shortest);
  return true;
}

} // namespace virel
