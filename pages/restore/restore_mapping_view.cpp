#include "pages/restore/restore_mapping_view.h"

#include <regex>

#include <fmt/format.h>

#include "ui/localized_strings.h"
#include "ui/readable_size.h"
#include "disk/layout_json.h"
#include "pages/restore/restore_texts.h"

namespace vrui::pages {

namespace {

// Sizes in the trees are printed with six significant digits until the
// first volume size or free space, and with five from there on to the end
// of the tree, so a tree's first disk keeps the longer form.
class TreeSizes {
public:
  std::string disk(uint64_t bytes) const { return text(bytes); }
  std::string volume(uint64_t bytes) {
    significant_ = 5;
    return text(bytes);
  }

private:
  std::string text(uint64_t bytes) const {
    const auto [value, unit] = to_readable_size(bytes);
    return format_significant(value, significant_) + " " + unit;
  }
  int significant_ = 6;
};

std::string mount_text(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c != '\\') out.push_back(c);
  }
  return out;
}

bool first_extent_on(const virel::StorageDiskVolume& volume, uint32_t disk) {
  return !volume.disk_extents.empty() && volume.disk_extents.front().disk_number == disk;
}

// Discovery fills the label's 8-bit form only, a job's layout both.
std::string label_html(const virel::StorageDiskVolume& volume) {
  return volume.label_wide.empty() ? to_html_char_refs(volume.label) : to_html_char_refs(volume.label_wide);
}

std::string disk_identity(const virel::StorageDisk& disk) {
  if (disk.vendor_id.empty()) return disk.product_id;
  return disk.vendor_id + " " + disk.product_id;
}

} // namespace

std::string volume_element_id(std::string_view volume_id) {
  static const std::regex leading_path(R"(\\{1,}(.*)?\\)", std::regex::ECMAScript);
  std::string id(volume_id);
  while (!id.empty() && id.back() == '\\') id.pop_back();
  return std::regex_replace(id, leading_path, "");
}

std::string short_volume_text(std::string_view element_id) {
  static const std::regex short_volume("volume\\{[a-z0-9]{4}", std::regex::ECMAScript | std::regex::icase);
  const std::string id(element_id);
  std::smatch match;
  if (std::regex_search(id, match, short_volume)) return match.str();
  return id;
}

std::string source_tree_html(const virel::StorageLayout& layout, const MappingWords& words) {
  TreeSizes sizes;
  std::string html;
  for (const virel::StorageDisk& disk : layout.physical_disks) {
    const std::string n = std::to_string(disk.disk_number);
    html += "<ul class='tree-root'>";
    html +=
        "<li class='drag-source' style='margin-left: 5px;' "
        "onmousedown='dnd_dragObjectRegister(this, setDiskDragShadow)' id='disk_" +
        n + "'>";
    html += "<strong>" + words.disk_html + n + " (" + std::string(partition_style_text(disk.style)) + ") " +
            sizes.disk(disk.size) + "</strong></li>";
    for (const virel::StorageDiskVolume& volume : layout.volumes) {
      if (!first_extent_on(volume, disk.disk_number)) continue;
      html += "<li class='drag-source' onmousedown='dnd_dragObjectRegister(this, setVolumeDragShadow)' id='" +
              to_html_char_refs(volume_element_id(volume.id)) + "'>";
      html += to_html_char_refs(mount_text(volume.name)) + " " + label_html(volume) + " (" +
              to_html_char_refs(volume.file_system) + " | " + sizes.volume(volume.size) + ")</li>";
    }
    html += "</ul>";
  }
  return html;
}

std::set<uint32_t> spanned_disks(const virel::StorageLayout& layout) {
  std::set<uint32_t> disks;
  for (const virel::StorageDiskVolume& volume : layout.volumes) {
    if (!volume.multipart || volume.disk_extents.size() < 2) continue;
    for (const virel::StorageDiskVolumeExtent& extent : volume.disk_extents) disks.insert(extent.disk_number);
  }
  return disks;
}

std::string target_tree_html(const virel::StorageLayout& layout, const std::set<uint32_t>& excluded,
                             std::string_view grey_volume, const MappingWords& words) {
  TreeSizes sizes;
  std::string html;
  for (std::size_t index = 0; index < layout.physical_disks.size(); ++index) {
    const virel::StorageDisk& disk = layout.physical_disks[index];
    if (excluded.count(disk.disk_number) != 0) continue;
    const std::string n = std::to_string(disk.disk_number);
    std::string disk_item = "<li style='margin-left: 5px; width: 100%;' id='disk_object_" + n +
                            "' onclick='existingDiskCtxMenu(event)'><strong>";
    const std::string identity = disk_identity(disk);
    if (!identity.empty()) disk_item += to_html_char_refs(identity) + "<br>";
    disk_item += words.disk_html + n + " (<span onclick='noShowDiskCtxMenu();' id='disk_num_style_" + n + "'>" +
                 std::string(partition_style_text(disk.style)) + "</span>) " + sizes.disk(disk.size) + " / ";
    disk_item += "<span id='disk_" + n + "_bytes_free' onclick='noShowDiskCtxMenu();'>" +
                 sizes.volume(disk.unallocated_space) + "</span> " + words.available_html + "</strong></li>";

    std::string volume_items;
    for (const virel::StorageDiskVolume& volume : layout.volumes) {
      if (!first_extent_on(volume, disk.disk_number)) continue;
      const std::string element_id = volume_element_id(volume.id);
      const std::string id_html = to_html_char_refs(element_id);
      const std::string details =
          " (" + to_html_char_refs(volume.file_system) + " | " + sizes.volume(volume.size) + ")";
      if (!volume.name.empty()) {
        const std::string grey = !grey_volume.empty() && element_id == grey_volume ? "color: #CFCFCF;" : "";
        volume_items += "<li style='" + grey + "' id='" + id_html + "' onclick='existingVolumeCtxMenu(event)'>" +
                        to_html_char_refs(mount_text(volume.name)) + details + "</li>";
      } else {
        volume_items += "<li id='" + id_html + "' onmousedown='existingVolumeCtxMenu(event)'>" +
                        to_html_char_refs(short_volume_text(element_id)) + " " + label_html(volume) + details + "</li>";
      }
    }
    html += "<ul id='disk_" + n + "' class='tree-root dz_register'>" + disk_item + volume_items + "</ul>";
    if (index == 0 && layout.physical_disks.size() > 1) html += "<br />";
  }
  return html;
}

nlohmann::json job_layout_json(const virel::StorageLayout* layout) {
  nlohmann::json out = {{"disks", nullptr}, {"volumes", nullptr}};
  if (layout == nullptr) return out;
  out["disks"] = nlohmann::json::array();
  out["volumes"] = nlohmann::json::array();
  for (const virel::StorageDisk& disk : layout->physical_disks) {
    nlohmann::json one;
    to_json(one, disk);
    out["disks"].push_back(std::move(one));
  }
  for (const virel::StorageDiskVolume& volume : layout->volumes) {
    nlohmann::json one;
    to_json(one, volume);
    out["volumes"].push_back(std::move(one));
  }
  return out;
}

std::optional<std::string> local_source_on_volume(std::string_view local_folder, std::string_view first_file) {
  if (local_folder.empty() || local_folder.front() == '\\' || first_file.empty()) return std::nullopt;
  const bool full = first_file.front() == '\\' || (first_file.size() > 1 && first_file[1] == ':');
  std::string path;
  if (full) {
    path = std::string(first_file);
  } else {
    path = std::string(local_folder);
    if (path.back() != '\\') path.push_back('\\');
    path += first_file;
  }
  const std::size_t slash = path.find('\\');
  if (slash == std::string::npos) return std::nullopt;
  return path.substr(slash);
}

} // namespace vrui::pages
