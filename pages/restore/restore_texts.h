#pragma once
// The texts the restore page builds from service and machine data: list
// entries, preview rows, the volume key, the archive-extraction progress and
// the restore key's trimming. Pure functions, any thread. Texts meant for
// inner HTML say so; everything else is plain text.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "ui/readable_size.h"
#include "disk/storage_layout.h"
#include "service/repository_models.h"

namespace vrui::pages {

// printf's "%.*g": `significant` significant digits, trailing zeros dropped.
std::string format_significant(double value, int significant);

// A volume id with everything from its first backslash to its last one
// removed: "\\?\Volume{GUID}\" gives "" and "\\?\Volume{GUID}" gives
// "Volume{GUID}"; an id with fewer than two backslashes stays as it is.
std::string volume_key(std::string_view volume_id);

// The plan's name and its destination mark: " (L)" for exactly "LOCAL",
// " (C)" for exactly "CLOUD", " (H)" for anything else.
std::string plan_list_text(const virel::BackupPlan& plan);

// A preview row of a disk, for inner HTML: disk_word_html (already
// references), the number, " (", the style, ") ", the size to six
// significant digits and its unit.
std::string disk_preview_html(std::string_view disk_word_html, const virel::StorageDisk& disk);
// A preview row of a volume, for inner HTML: the volume's name without its
// backslashes, its label, " (", the file system, " | ", the size to five
// significant digits and its unit, ")"; the service's texts as references.
std::string volume_preview_html(const virel::StorageDiskVolume& volume);

// "<name> | <percent to five significant digits>%", put into the task
// text's "%i".
std::u16string extraction_progress_text(std::u16string_view task_format, std::string_view entry_name,
                                        double entry_percent);

// The key without the white space that the page script's trim() removes
// from both ends (the ECMAScript white-space and line-terminator sets), so
// that native code and the script agree on an empty key.
std::u16string trim_script_white_space(std::u16string_view text);

} // namespace vrui::pages
