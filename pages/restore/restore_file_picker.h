#pragma once
// The open-file dialog of a restore from local image files: a popup page of
// the restore page (a browser gives a page no file paths) listing this
// machine's drives and, below each, its folders and the files the one
// filter lets through, with several files of one folder chosen together.
// Windows paths ("D:\Backups") reach the files through the machine's
// volumes (platform::Machine::resolve_windows_path).
//
// choose_local_files then applies the restore page's rules to what the
// dialog answered: which names are kept (relative to the folder), the text
// shown in phase 1, and whether the choice is an archive, raw images with
// their layout, or refused.
//
// Ownership: the dialog is built on its caller's stack with the calling
// page as parent and runs modally. Threads: the user-interface thread.
// Failures: a folder that cannot be listed shows nothing (logged); a
// cancelled dialog answers no choice.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/page_base.h"

namespace vrui::pages {

// What the dialog answered, as the system's dialog gives it: for one file
// its full path, for several their folder; then every chosen file's full
// path, in the order chosen.
struct FileDialogAnswer {
  std::string path_name;
  std::vector<std::string> files;
};

// The filter: the one entry of the dialog.
inline constexpr const char* kImageFilterName = "Image Archives files";
inline constexpr const char* kImageFilterPattern = "*.pva; *.json; *.vhdx";
// Whether a file name passes the filter (case aside).
bool passes_image_filter(const std::string& name);

inline constexpr uint32_t kStringArchiveOrImages = 3400;
inline constexpr uint32_t kStringImagesNeedLayout = 3401;

struct LocalFileChoice {
  enum class Kind { images, archive, refused };
  Kind kind = Kind::refused;
  // The string of the error box of a refused choice (3400 or 3401).
  uint32_t error_string = 0;
  std::string local_folder;
  std::string archive_path; // an archive choice only
  std::vector<std::string> files;
  std::string files_text;
};

// The rules: names relative to the folder (a single choice keeps its full
// path), the text "a, b, " (a single name unchanged), then one archive
// alone, or "layout.json" with at least one image, or refused: archives
// with a layout or an image, several archives (their folder is no archive)
// and images without their layout. A refused choice keeps no names.
LocalFileChoice choose_local_files(const FileDialogAnswer& answer);

class RestoreFilePicker : public PageBase {
public:
  static constexpr uint32_t kTemplate = 177;
  static constexpr uint32_t kHtml = 178;

  RestoreFilePicker(PageNavigator& navigator, PageBase* parent);

  // The drives of this machine, as "C:", into the page.
  void initDialog();
  // The folders and the files passing the filter of a Windows folder path,
  // as {"folders": [...], "files": [...]}, each list by name.
  nlohmann::json listFolder(const std::u16string& path);
  void on_submit();
  void on_cancel_picker();

  // After kIdOk: what was chosen; none after Cancel or an empty choice.
  const std::optional<FileDialogAnswer>& answer() const noexcept { return answer_; }

  std::vector<DispatchEntry> dispatch_map() override;
  std::vector<EventEntry> event_map() override;

private:
  std::optional<FileDialogAnswer> answer_;
};

} // namespace vrui::pages
