#include "pages/restore/restore_file_picker.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "ui/string_table_element.h"
#include "common/logging.h"
#include "common/text.h"
#include "platform/machine.h"

namespace vrui::pages {

using nlohmann::json;

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The system dialog's test of a name: found after its first character.
bool holds_after_first(const std::string& name, const std::string& part) {
  const std::size_t at = name.find(part);
  return at != std::string::npos && at > 0;
}

std::string with_backslash(std::string folder) {
  if (folder.empty() || folder.back() != '\\') folder.push_back('\\');
  return folder;
}

// "C:\Backups\a.pva" -> "C:\Backups"; a drive's root keeps its backslash.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('\\');
  if (slash == std::string::npos) return std::string();
  if (slash == 2 && path.size() > 1 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, slash);
}

} // namespace

bool passes_image_filter(const std::string& name) {
  const std::string l = lower(name);
  return ends_with(l, ".pva") || ends_with(l, ".json") || ends_with(l, ".vhdx");
}

LocalFileChoice choose_local_files(const FileDialogAnswer& answer) {
  LocalFileChoice choice;
  choice.local_folder = answer.path_name;
  const std::string prefix = with_backslash(answer.path_name);
  for (const std::string& path : answer.files) {
    const std::size_t at = path.find(prefix);
    choice.files.push_back(at == std::string::npos ? path : path.substr(at + prefix.size()));
  }
  if (choice.files.size() == 1) {
    choice.files_text = choice.files.front();
  } else {
    for (const std::string& name : choice.files) choice.files_text += name + ", ";
  }

  std::size_t archives = 0;
  bool layout = false;
  bool images = false;
  std::string archive;
  for (std::size_t i = 0; i < choice.files.size(); ++i) {
    const std::string& name = choice.files[i];
    if (holds_after_first(name, ".pva")) {
      ++archives;
      archive = answer.files[i];
    }
    layout = layout || name == "layout.json";
    images = images || holds_after_first(name, ".vhdx");
  }

  if (archives == 1 && !layout && !images) {
    // The archive's own path, also when names the filter let through came
    // with it: a folder is never an archive.
    choice.kind = LocalFileChoice::Kind::archive;
    choice.archive_path = archive;
    choice.local_folder = parent_of(archive);
    return choice;
  }
  if (archives == 0 && layout && images) {
    choice.kind = LocalFileChoice::Kind::images;
    return choice;
  }
  choice.kind = LocalFileChoice::Kind::refused;
  choice.error_string = archives > 0 ? kStringArchiveOrImages : kStringImagesNeedLayout;
  choice.files.clear();
  choice.files_text.clear();
  return choice;
}

// --- the dialog

RestoreFilePicker::RestoreFilePicker(PageNavigator& navigator, PageBase* parent)
    : PageBase(navigator, kTemplate, kHtml, parent, {0, 0, 640, 460, true}) {}

void RestoreFilePicker::initDialog() {
  std::vector<std::string> drives;
  if (platform::current_machine()->get_logical_drive_strings(drives) != 0) {
    virel::log_error("The drives of this machine could not be listed");
  }
  call_script("clearTree");
  for (std::string drive : drives) {
    while (!drive.empty() && drive.back() == '\\') drive.pop_back();
    if (!drive.empty()) call_script("addDrive", {virel::to_wstring(drive)});
  }
  call_script("setFilter", {virel::to_wstring(std::string(kImageFilterName) + " (" + kImageFilterPattern + ")")});
}

json RestoreFilePicker::listFolder(const std::u16string& path) {
  json listed = {{"folders", json::array()}, {"files", json::array()}};
  std::string lookup = virel::to_utf8(path);
  if (lookup.size() == 2 && lookup[1] == ':') lookup += '\\';
  std::string host_path;
  if (platform::current_machine()->resolve_windows_path(lookup, host_path) != 0) {
    virel::log_error("Directory does not exits [ {} ]", virel::to_utf8(path));
    return listed;
  }
  std::vector<std::string> folders;
  std::vector<std::string> files;
  std::error_code error;
  for (std::filesystem::directory_iterator it(host_path, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    std::error_code kind_error;
    if (it->is_directory(kind_error)) {
      folders.push_back(name);
    } else if (it->is_regular_file(kind_error) && passes_image_filter(name)) {
      files.push_back(name);
    }
  }
  if (error) virel::log_error("Listing {} stopped: {}", virel::to_utf8(path), error.message());
  std::sort(folders.begin(), folders.end());
  std::sort(files.begin(), files.end());
  for (const std::string& name : folders) listed["folders"].push_back(name);
  for (const std::string& name : files) listed["files"].push_back(name);
  return listed;
}

void RestoreFilePicker::on_submit() {
  const json selection = call_script("getChosenFiles");
  answer_.reset();
  if (selection.is_object() && selection.value("folder", json()).is_string() &&
      selection.value("files", json()).is_array()) {
    const std::string folder = selection["folder"].get<std::string>();
    FileDialogAnswer answer;
    for (const json& name : selection["files"]) {
      if (name.is_string()) answer.files.push_back(with_backslash(folder) + name.get<std::string>());
    }
    if (!answer.files.empty()) {
      answer.path_name = answer.files.size() == 1 ? answer.files.front() : folder;
      answer_ = std::move(answer);
    }
  }
  end_modal(answer_ ? kIdOk : kIdCancel);
}

void RestoreFilePicker::on_cancel_picker() {
  answer_.reset();
  end_modal(kIdCancel);
}

std::vector<PageBase::DispatchEntry> RestoreFilePicker::dispatch_map() {
  return {
      {"initDialog",
       [this](const json&) {
         initDialog();
         return json();
       }},
      {"listFolder",
       [this](const json& args) {
         const bool text = args.is_array() && !args.empty() && args[0].is_string();
         return listFolder(text ? virel::to_wstring(args[0].get<std::string>()) : std::u16string());
       }},
  };
}

std::vector<PageBase::EventEntry> RestoreFilePicker::event_map() {
  return {
      {{std::string(kPageStringTable), true, "onclick"}, [this](const std::string&) { load_string_table(); }},
      {{"fp_submit", false, "onclick"}, [this](const std::string&) { on_submit(); }},
      {{"fp_cancel", false, "onclick"}, [this](const std::string&) { on_cancel_picker(); }},
  };
}

} // namespace vrui::pages
