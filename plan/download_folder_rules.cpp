/*
 * Refuses a list of plan actions whose file and folder names break the one-folder rule. The first
 * pass goes over the downloads, settles their common working folder and refuses a second one; the
 * next pass holds archives and free-space checks against it. Folders are compared as normalised
 * paths, and the first mismatch throws.
 */
#include "plan/download_folder_rules.h"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/text.h"
#include "plan/restore_actions.h"
#include "plan/system_actions.h"

namespace ImageRestoreLib {
namespace {

template <typename Char>
bool plain(std::basic_string_view<Char> name) {
  if (name.empty()) return false;
  // Up to two characters that are all dots means "." or ".."; a name such as ".a" goes on to the
  // loop.
  if (name.size() <= 2 && name.find_first_not_of(Char('.')) == std::basic_string_view<Char>::npos) return false;
  for (Char c : name) {
    // A negative char becomes a very large number here, so the bytes of non-ASCII UTF-8 text pass
    // the control-character test.
    const auto unit = static_cast<uint32_t>(c);
    if (unit < 0x20 || unit == 0x7F) return false;
    switch (unit) {
      case '\\':
      case '/':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|': return false;
      default: break;
    }
  }
  return true;
}

// A folder without trailing separators, compared as the paths it names.
std::filesystem::path folder_path(const std::u16string& text) {
  // A trailing separator would make filename() empty and the folder look nameless: "/dl/job/"
  // becomes "/dl/job", with the filename "job". A lone "/" is kept.
  std::string utf8 = virel::to_utf8(text);
  while (utf8.size() > 1 && utf8.back() == '/') utf8.pop_back();
  return std::filesystem::path(utf8).lexically_normal();
}

[[noreturn]] void refuse(const std::string& what) {
  throw virel::zuz_error(fmt::format("the plan document names an unsafe download folder: {}", what));
}

} // namespace

bool is_plain_file_name(std::string_view name) { return plain(name); }
bool is_plain_file_name(std::u16string_view name) { return plain(name); }

void check_download_folders(const std::vector<std::shared_ptr<ImageRestoreAction>>& actions) {
  std::optional<std::filesystem::path> working;
  for (const auto& action : actions) {
    const auto* download = dynamic_cast<const DownloadFileAction*>(action.get());
    if (download == nullptr) continue;
    if (!is_plain_file_name(download->filename)) refuse(fmt::format("file name \"{}\"", download->filename));
    const auto folder = folder_path(download->working_directory);
    if (!is_plain_file_name(folder.filename().string())) refuse(fmt::format("working folder \"{}\"", folder.string()));
    if (working && *working != folder)
      refuse(fmt::format("working folders \"{}\" and \"{}\"", working->string(), folder.string()));
    working = folder;
  }
  // A separate pass, because an archive or check may stand before the first download in the list.
  for (const auto& action : actions) {
    if (const auto* compress = dynamic_cast<const CompressFolderAction*>(action.get())) {
      if (!is_plain_file_name(compress->zip_name)) refuse(fmt::format("archive name \"{}\"", compress->zip_name));
      const auto folder = folder_path(compress->folder);
      // With downloads the archive must pack their folder; without them there is nothing to
      // compare, so its folder's own name must be plain.
      if (working ? folder != *working : !is_plain_file_name(folder.filename().string()))
        refuse(fmt::format("archive folder \"{}\"", folder.string()));
      // For the folder "/dl/job" this accepts "/dl" and "/dl/" alike.
      if (folder_path(compress->output_folder) != folder.parent_path())
        refuse(fmt::format("archive output folder \"{}\"", virel::to_utf8(compress->output_folder)));
    } else if (const auto* check = dynamic_cast<const CheckFreeSpaceAction*>(action.get())) {
      if (working && folder_path(check->download_path) != working->parent_path())
        refuse(fmt::format("download path \"{}\"", virel::to_utf8(check->download_path)));
    }
  }
}

} // namespace ImageRestoreLib
