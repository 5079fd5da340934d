#pragma once
// The workflow pages of the program, as the navigator makes them: one
// factory per dialog id.

#include <optional>
#include <string>
#include <vector>

#include "app/app_navigator.h"
#include "disk/storage_layout.h"

namespace vrui::pages {

WorkflowPageFactories program_workflow_pages();

// The folder picker over the volumes, modal over parent: a browser gives a
// page no paths of the machine, so every Browse goes through it. None when
// the user cancels or picks nothing.
std::optional<std::u16string> pick_folder(PageNavigator& navigator, PageBase& parent,
                                          const std::vector<virel::StorageDiskVolume>& volumes);

} // namespace vrui::pages
