#pragma once
// What a download plan may name on disk. File names from the job's list and
// the folder and archive names become paths in the user's download folder,
// and a resumed plan takes them from a stored document, where the archive
// step packs `folder` and deletes what it holds. So every name must be one
// plain file name, and a plan's downloads, archive and free-space check
// must all concern one working folder that is a direct child of the
// download folder. Stateless; any thread.

#include <memory>
#include <string_view>
#include <vector>

#include "plan/image_restore_action.h"

namespace ImageRestoreLib {

// Not empty, not "." or "..", no control character and none of
// \ / : * ? " < > |.
bool is_plain_file_name(std::string_view name);
bool is_plain_file_name(std::u16string_view name);

// Throws virel::zuz_error naming the first broken rule: a DownloadFile
// action's filename or working folder name that is not plain, two working
// folders, a CompressFolder action whose zip_name is not plain, whose folder
// is not the working folder or whose output folder is not its parent, a
// CheckFreeSpace action whose download path is not that parent.
void check_download_folders(const std::vector<std::shared_ptr<ImageRestoreAction>>& actions);

} // namespace ImageRestoreLib
