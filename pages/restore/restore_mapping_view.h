#pragma once
// What phase 3 of the restore page draws: the tree of the backup's disks and
// volumes (the drag sources), the tree of this machine's disks and volumes
// (the drop zones), the job layout's JSON that the page script maps from,
// and the small rules around them (which destination disks are left out,
// the volume's element id, the local source's path on a volume). Pure
// functions over plain layout records; any thread.
//
// Every text that comes from the backup or the machine (volume ids, mount
// names, labels, file systems, vendor and product) is written as numeric
// character references, also inside attribute values, so that no such
// text becomes markup. The string-table words arrive as references already.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "disk/storage_layout.h"

namespace vrui::pages {

// The element id of a volume: its id without the closing backslashes that
// discovery writes, then everything from the first backslash to the last
// one removed, so "\\?\Volume{GUID}\" and "\\?\Volume{GUID}" both give
// "Volume{GUID}".
std::string volume_element_id(std::string_view volume_id);

// The first "Volume{" and four letters or digits of an element id (case
// aside), the way an unmounted volume is named in the trees; the element
// id itself when it holds no such text.
std::string short_volume_text(std::string_view element_id);

// The strings the trees carry, already as references.
struct MappingWords {
  std::string disk_html;      // "Disk"
  std::string available_html; // "Available"
};

// The source tree: one list per disk of the layout, in layout order, each
// holding the disk and the volumes whose first extent lies on it.
std::string source_tree_html(const virel::StorageLayout& layout, const MappingWords& words);

// The disks of every volume that spans several disks (multipart with more
// than one extent): none of them may be a destination.
std::set<uint32_t> spanned_disks(const virel::StorageLayout& layout);

// The destination tree of the layout's disks less `excluded`; the volume
// whose element id is `grey_volume` (the one holding the local restore
// source) is drawn grey. "<br />" follows the first disk's list when the
// layout has more than one disk.
std::string target_tree_html(const virel::StorageLayout& layout, const std::set<uint32_t>& excluded,
                             std::string_view grey_volume, const MappingWords& words);

// {"disks": [...], "volumes": [...]} of the job's layout, every volume once
// in layout order; null for both when there is no job.
nlohmann::json job_layout_json(const virel::StorageLayout* layout);

// The part of the first local file's full path from its first backslash
// on ("C:\Backups\layout.json" gives "\Backups\layout.json"): what a volume
// of this machine must hold for the restore source to lie on it. None for
// a source on a share (a folder beginning with a backslash), no source, or
// a path without a backslash.
std::optional<std::string> local_source_on_volume(std::string_view local_folder, std::string_view first_file);

} // namespace vrui::pages
