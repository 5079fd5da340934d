// Phase 3 of the restore page, the disk mapping view: the two trees and the
// layouts' JSON that native code draws for the page script, the small
// methods the script calls while the user maps, and the local file choice
// of phase 1, which shares the script's method table.
#include <utility>

#include <nlohmann/json.hpp>

#include "ui/localized_strings.h"
#include "common/app_environment.h"
#include "common/logging.h"
#include "common/text.h"
#include "pages/restore/image_restore.h"
#include "pages/restore/restore_mapping_view.h"
#include "pages/restore/restore_texts.h"
#include "platform/image_files.h"
#include "platform/machine.h"

namespace vrui::pages {

using nlohmann::json;

namespace {

// A missing or non-string argument becomes empty text instead of throwing out of the dispatch, so
// the handler still runs, with an empty name or element id.
std::u16string text_arg(const json& args, std::size_t at) {
  if (!args.is_array() || at >= args.size() || !args[at].is_string()) return {};
  return virel::to_wstring(args[at].get<std::string>());
}

// Accepts a number or numeric text. std::stoll reads leading digits, so "12abc" gives 12, while
// "abc" or a value too large for it throws and gives 0. A caller can't tell a real 0 from a
// missing argument.
int64_t int_arg(const json& args, std::size_t at) {
  if (!args.is_array() || at >= args.size()) return 0;
  if (args[at].is_number()) return args[at].get<int64_t>();
  if (args[at].is_string()) {
    try {
      return std::stoll(args[at].get<std::string>());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

// Stricter than int_arg: numeric text is not converted, so the string "1.5" gives 0 and the number
// 1.5 gives 1.5.
double double_arg(const json& args, std::size_t at) {
  if (!args.is_array() || at >= args.size() || !args[at].is_number()) return 0;
  return args[at].get<double>();
}

// Strips the whole run of closing backslashes, not just one, so that a path can be appended to a
// volume id without doubling the separator. Text made of backslashes alone becomes empty.
std::string without_closing_backslashes(std::string path) {
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

} // namespace

// Needs target_layout_ filled and a restore point chosen. Both trees are drawn before the clicks
// near the end, since those make the script take over what is on the page, and the backup files
// are asked for last.
void ImageRestore::OnCollectDriveData() {
  const MappingWords words{load_string_html(kStringDiskWord), load_string_html(kStringAvailable)};
  const std::string no_content = load_string_html(kStringNoContent);

  // 1. The backup's side.
  const virel::PlanJob* job = chosen_job_layout();
  // Without a chosen job the tree text is empty and the page shows the "no content" words, while
  // job_layout_json still runs, with null, so that there is a JSON value to hand over below.
  const std::string source = job ? source_tree_html(job->layout, words) : std::string();
  const json jobs_json = job_layout_json(job ? &job->layout : nullptr);
  set_inner_html("p3_content_review_tree", virel::to_wstring(source.empty() ? no_content : source));

  // 2. Volumes spanning disks make all their disks unusable as targets.
  const std::set<uint32_t> excluded = spanned_disks(target_layout_);

  // 3. A local source on one of this machine's volumes: that volume and
  // its disk must survive the mapping.
  std::string source_volume;
  // The first image file stands for the whole local source, as the files of one choice share
  // local_folder. An empty result skips the volume search.
  const std::optional<std::string> on_volume =
      local_image_files.empty()
          ? std::nullopt
          : local_source_on_volume(virel::to_utf8(local_folder), virel::to_utf8(local_image_files.front()));
  if (on_volume) {
    for (const virel::StorageDiskVolume& volume : target_layout_.volumes) {
      // The disk number sent to the script comes from the first extent, so a volume without
      // extents can't be used here.
      if (volume.disk_extents.empty()) continue;
      platform::FileKind kind = platform::FileKind::missing;
      const std::string path = without_closing_backslashes(volume.id) + *on_volume;
      // Both tests are needed: the query must succeed, and what it finds must be a file, not a
      // folder of the same name. The first volume in layout order that passes is taken.
      if (platform::current_machine()->volume_file_status(path, kind) != 0 || kind != platform::FileKind::file)
        continue;
      // The same element id goes to the script and, through source_volume, into target_tree_html,
      // so both mark the same volume. It stays empty when the source is on none of these volumes.
      source_volume = volume_element_id(volume.id);
      call_script("setLocalRestoreSourceDiskInfo",
                  {virel::to_wstring(std::to_string(volume.disk_extents.front().disk_number)),
                   virel::to_wstring(source_volume)});
      break;
    }
  }

  // 4 and 5. This machine's side and both layouts for the script.
  const std::string target = target_tree_html(target_layout_, excluded, source_volume, words);
  if (!target.empty()) {
    json disks_json;
    to_json(disks_json, target_layout_);
    const std::string disks_text = disks_json.dump();
    const std::string jobs_text = jobs_json.dump();
    virel::log_debug("PHASE_3_JSON_DISK_LAYOUTS: {}", disks_text);
    virel::log_debug("PHASE_3_JSON_JOBS_LAYOUTS: {}", jobs_text);
    set_inner_html("p3_dest_drop_zones", virel::to_wstring(target));
    // Data, never markup: a label may hold anything.
    set_inner_text("json_disk_layouts", virel::to_wstring(disks_text));
    set_inner_text("json_jobs_layouts", virel::to_wstring(jobs_text));
    // WinPE runs from its own memory disk, so its Windows folder says nothing about the disks
    // being mapped, and the script gets no boot root there.
    if (!isWinPE()) {
      std::string windows;
      if (platform::current_machine()->get_windows_directory(windows) == 0) {
        if (windows.size() > 260) windows.resize(260);
        call_script("setBootRoot", {virel::to_wstring(windows)});
      } else {
        virel::log_error("The Windows folder of the running system could not be read");
      }
    }
  } else {
    // The JSON elements are emptied together with the tree, so the script can't pair an empty
    // target side with layouts left from an earlier drawing.
    set_inner_html("p3_dest_drop_zones", virel::to_wstring(no_content));
    set_inner_text("json_disk_layouts", u"");
    set_inner_text("json_jobs_layouts", u"");
  }

  // 6. The script saves the trees as drawn before the reset restores them.
  click_element("p3_dnd_force_dz_register");
  // The page moves on only after the trees and the JSON are in place. The message below is posted
  // rather than handled here, so this call returns to the script before the file collection
  // starts.
  click_element("p2_move_to_phase_3");
  // 7.
  post_thread_message(kMsgCollectBackupFiles);
}

// Waits for the user's answer. Anything but Yes counts as a refusal, so the script may go on with
// the deletion only on true.
bool ImageRestore::show_delete_volume_confirm(const std::u16string& text) {
  return message_box(load_string(kStringDeleteVolume) + u" :" + text, BoxIcon::warning, BoxButtons::yes_no) == kIdYes;
}

bool ImageRestore::show_format_disk_confirm(const std::u16string& text) {
  return message_box(load_string(kStringFormatDisk) + u" :" + text, BoxIcon::warning, BoxButtons::yes_no) == kIdYes;
}

// The order of the parts is fixed here and only the words are translated: disk word, number,
// "needs additional" text, amount, unit. The amount is formatted with 6 significant digits.
void ImageRestore::show_disk_space_needed_alert(int32_t disk_number, double amount, const std::u16string& unit) {
  const std::u16string text = load_string(kStringDiskWord) + u" " + virel::to_wstring(std::to_string(disk_number)) +
                              u" " + load_string(kStringNeedsAdditional) + u" " +
                              virel::to_wstring(format_significant(amount, 6)) + u" " + unit;
  message_box(text, BoxIcon::information, BoxButtons::ok);
}

// Uses the HTML form of the string because it is set as markup; the message boxes above take the
// plain form.
void ImageRestore::setDiskActionVolumeHeader(const std::u16string& element_id) {
  set_inner_html(virel::to_utf8(element_id), virel::to_wstring(load_string_html(kStringDeleteVolume)));
}

void ImageRestore::setDiskActionDiskFormatHeader(const std::u16string& element_id) {
  set_inner_html(virel::to_utf8(element_id), virel::to_wstring(load_string_html(kStringFormatDisk)));
}

// Puts back the copy that fetch_jobs saved. A local source saves no copy, so with an empty one the
// current layouts must stay, or its only restore point would be lost. The assignment replaces the
// vector's elements, so don't keep a pointer from chosen_job_layout across this call.
void ImageRestore::resetSelectedLayout() {
  if (!session_.choice().saved_job_layouts.empty()) session_.choice().job_layouts = session_.choice().saved_job_layouts;
}

bool ImageRestore::isWinPE() const { return virel::is_winpe(); }

void ImageRestore::on_select_restore_file() {
  // One source at a time: while a key's plans or a local source are being
  // read, that task writes what a choice here would, and then moves the
  // page on with its own.
  if (is_task_busy(plans_task_, true) || local_preparation_busy(true)) return;
  // Reads the page's fields into the members first, so that update_page(false) at the end doesn't
  // write older values over the user's input.
  update_page(true);
  local_image_files.clear();
  selected_files_text.clear();

  std::optional<FileDialogAnswer> answer;
  // When set, file_dialog_ answers in place of the picker. Both give the same FileDialogAnswer, so
  // the steps below don't depend on which one ran.
  if (file_dialog_) {
    answer = file_dialog_(*this);
  } else {
    RestoreFilePicker picker(navigator(), this);
    if (picker.run_modal() == kIdOk) answer = picker.answer();
  }
  if (!answer) return;

  const LocalFileChoice choice = choose_local_files(*answer);
  local_folder = virel::to_wstring(choice.local_folder);
  // Cleared before the switch, because a set archive_path marks the source as an archive: plain
  // images chosen after an archive must not keep the old path.
  archive_path.clear();
  for (const std::string& name : choice.files) local_image_files.push_back(virel::to_wstring(name));
  selected_files_text = virel::to_wstring(choice.files_text);
  switch (choice.kind) {
    case LocalFileChoice::Kind::refused:
      message_box(load_string(choice.error_string), BoxIcon::error, BoxButtons::ok);
      break;
    // An archive needs everything that images need plus its path, hence the fallthrough. A refused
    // choice leaves the restore key and the session as they were.
    case LocalFileChoice::Kind::archive: archive_path = virel::to_wstring(choice.archive_path); [[fallthrough]];
    case LocalFileChoice::Kind::images:
      // A local restore uses no restore key.
      services_.store_restore_token("");
      services_.reset_session();
      restore_token_.clear();
      status_text_.clear();
      break;
  }
  update_page(false);
}

// The reverse of local_choice, from UTF-8 to the page's UTF-16. A non-empty local_image_files is
// what the page tests to tell a local restore from one by key, so a choice without files reads as
// no local source.
void ImageRestore::set_local_choice(const workflows::LocalSourceChoice& choice) {
  local_folder = virel::to_wstring(choice.folder);
  archive_path = virel::to_wstring(choice.archive_path);
  local_image_files.clear();
  for (const std::string& name : choice.files) local_image_files.push_back(virel::to_wstring(name));
}

// Builds separate UTF-8 copies, so a preparation working from the result is not affected by later
// changes to the page's members.
workflows::LocalSourceChoice ImageRestore::local_choice() const {
  workflows::LocalSourceChoice choice;
  choice.folder = virel::to_utf8(local_folder);
  choice.archive_path = virel::to_utf8(archive_path);
  for (const std::u16string& name : local_image_files) choice.files.push_back(virel::to_utf8(name));
  return choice;
}

// The names are what the script calls, so renaming one here means changing the script as well. The
// handlers capture this and must not be called after the page is gone.
std::vector<PageBase::DispatchEntry> ImageRestore::mapping_dispatch_entries() {
  // Wraps a handler without a result so that it fits the table's signature; the script then gets a
  // JSON null.
  const auto none = [](auto body) {
    return [body](const json& args) {
      body(args);
      return json();
    };
  };
  return {
      {"OnCollectDriveData", none([this](const json&) { OnCollectDriveData(); })},
      {"show_delete_volume_confirm",
       [this](const json& args) { return json(show_delete_volume_confirm(text_arg(args, 0))); }},
      {"show_format_disk_confirm",
       [this](const json& args) { return json(show_format_disk_confirm(text_arg(args, 0))); }},
      {"show_disk_space_needed_alert", none([this](const json& args) {
         show_disk_space_needed_alert(static_cast<int32_t>(int_arg(args, 0)), double_arg(args, 1), text_arg(args, 2));
       })},
      {"on_select_restore_file", none([this](const json&) { on_select_restore_file(); })},
      {"setDiskActionVolumeHeader", none([this](const json& args) { setDiskActionVolumeHeader(text_arg(args, 0)); })},
      {"setDiskActionDiskFormatHeader",
       none([this](const json& args) { setDiskActionDiskFormatHeader(text_arg(args, 0)); })},
      {"resetSelectedLayout", none([this](const json&) { resetSelectedLayout(); })},
      {"isWinPE", [this](const json&) { return json(isWinPE()); }},
      // Kept as the script wrote it: only the script reads it.
      {"keepPageState", none([this](const json& args) {
         // A call without a text argument keeps the previous state instead of clearing it.
         if (args.is_array() && !args.empty() && args[0].is_string()) page_state_ = args[0].get<std::string>();
       })},
  };
}

} // namespace vrui::pages
