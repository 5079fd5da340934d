// The page, its maps and data exchange, and phases 1 and 2: the key, the
// plans of the device, the restore points of a plan and their preview.
#include "pages/download/download_image.h"

#include <algorithm>
#include <ctime>
#include <regex>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "ui/localized_strings.h"
#include "ui/readable_size.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/text.h"

namespace vrui::pages {

using nlohmann::json;

namespace {

// The white space of the script's String.prototype.trim, so that the key
// the page checks and the key native code sends agree.
bool is_script_space(char16_t c) {
  switch (c) {
    case u'\t':
    case u'\n':
    case u'\v':
    case u'\f':
    case u'\r':
    case u' ':
    case 0x00a0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
    case 0xfeff: return true;
    // The run from 0x2000 to 0x200a is tested as a range; 0x200b lies outside it and is not
    // trimmed.
    default: return c >= 0x2000 && c <= 0x200a;
  }
}

// Cuts both ends and leaves white space inside the text alone. The second loop stops at begin, so
// a text of nothing but white space gives an empty one.
std::u16string trim_script_space(const std::u16string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_script_space(text[begin])) ++begin;
  while (end > begin && is_script_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::u16string decimal(int64_t value) { return virel::to_wstring(std::to_string(value)); }

} // namespace

// disk_word is already HTML and goes in as it is; escaping it here would show its character
// references literally. The size keeps its shortest exact decimal, where a volume's is rounded to
// three places.
std::string disk_preview_text(const std::string& disk_word, const virel::StorageDisk& disk) {
  const auto [value, unit] = to_readable_size(disk.size);
  return fmt::format("{}{} ({}) {} {}", disk_word, disk.disk_number, partition_style_text(disk.style),
                     shortest_decimal(value), unit);
}

// The pattern is greedy and removes everything from the first backslash to the last.
// "\\?\Volume{G}\" first loses its closing backslash, then the leading "\\?\", which leaves
// "Volume{G}". An id without backslashes comes back unchanged.
std::string volume_element_id(const std::string& volume_id) {
  static const std::regex leading_path(R"(\\{1,}(.*)?\\)", std::regex::ECMAScript);
  // Discovery writes the volume path with its closing backslash, which the
  // pattern would take for the last one and so leave nothing.
  std::string id = volume_id;
  while (!id.empty() && id.back() == '\\') id.pop_back();
  return std::regex_replace(id, leading_path, "");
}

// Backslashes are dropped from the name before it is escaped, so "C:\" shows as "C:".
std::string volume_preview_text(const virel::StorageDiskVolume& volume) {
  static const std::regex backslashes(R"(\\{1,})", std::regex::ECMAScript);
  const auto [value, unit] = to_readable_size(volume.size);
  // The name and file system come from the backed-up machine: as character
  // references, like the label, so that no text of theirs becomes markup.
  return fmt::format("{} {} ({} | {:.3f} {})", to_html_char_refs(std::regex_replace(volume.name, backslashes, "")),
                     to_html_char_refs(std::u16string_view(volume.label_wide)), to_html_char_refs(volume.file_system),
                     value, unit);
}

// Flattens the lists of all disks into one. {"0": ["Volume{A}", 5]} gives "{A}" and a warning for
// the 5. A bad entry costs only itself, and a selection that is no object gives an empty list
// without a warning.
std::vector<std::string> selected_volume_guids(const json& selection) {
  static const std::regex word("volume", std::regex::ECMAScript | std::regex::icase);
  std::vector<std::string> guids;
  if (!selection.is_object()) return guids;
  for (const auto& [disk, ids] : selection.items()) {
    if (!ids.is_array()) {
      virel::log_warning("Selected partitions of {} are no list; skipped", disk);
      continue;
    }
    for (const json& id : ids) {
      if (!id.is_string()) {
        virel::log_warning("Selected partition {} of {} is no text; skipped", id.dump(), disk);
        continue;
      }
      guids.push_back(std::regex_replace(id.get<std::string>(), word, ""));
    }
  }
  return guids;
}

// The context is held by reference, here and by the session, so it must outlive the page and the
// workers its destructor waits for.
DownloadImage::DownloadImage(PageNavigator& navigator, DownloadContext& context, PageBase* parent)
    : PageBase(navigator, kDownloadTemplateId, kDownloadHtmlId, parent, {}), context_(context) {}

DownloadImage::~DownloadImage() = default;

std::vector<PageBase::DispatchEntry> DownloadImage::dispatch_map() {
  return {
      {"onLoadPhase3",
       [this](const json&) {
         on_load_phase3();
         return json(nullptr);
       }},
      {"AlertNoDlLoc",
       [this](const json&) {
         alert_no_download_location();
         return json(nullptr);
       }},
      {"AlertNoRestoreKey",
       [this](const json&) {
         alert_no_restore_key();
         return json(nullptr);
       }},
  };
}

// The handlers capture this, so the entries must not be used after the page is gone. The cancel
// buttons, the done button and the header icon share one handler.
std::vector<PageBase::EventEntry> DownloadImage::event_map() {
  const auto cancel = [this](const std::string&) { cancel_page(); };
  std::vector<EventEntry> events;
  for (const char* id : {"p1_cancel", "p2_cancel", "p3_cancel", "p3_done", "header_icon_left_img"}) {
    events.push_back({{id, false, "onclick"}, cancel});
  }
  events.push_back({{"p1_submit", false, "onclick"}, [this](const std::string&) { on_p1_submit(); }});
  events.push_back(
      {{"p1_dl_location_file_btn", false, "onclick"}, [this](const std::string&) { on_p1_dl_location_file_btn(); }});
  events.push_back(
      {{"plan_select_box", false, "onchange"}, [this](const std::string&) { on_plan_select_box_change(); }});
  events.push_back({{"job_select_box", false, "onchange"}, [this](const std::string&) { on_job_select_box_change(); }});
  // The checkbox handlers need an element id to work on, so an event that brings none falls back
  // to the checkbox's own id.
  events.push_back({{"create_pva_checkbox", false, "onclick"}, [this](const std::string& id) {
                      on_create_pva_checkbox(id.empty() ? "create_pva_checkbox" : id);
                    }});
  events.push_back({{"compute_hash_validation_checkbox", false, "onclick"}, [this](const std::string& id) {
                      on_compute_hash_validation_checkbox(id.empty() ? "compute_hash_validation_checkbox" : id);
                    }});
  events.push_back({{"p3_execute", false, "onclick"}, [this](const std::string&) { on_p3_execute(); }});
  events.push_back({{"p3_abort", false, "onclick"}, [this](const std::string&) { on_p3_abort(); }});
  events.push_back(
      {{"load-global-stringtable", true, "onclick"}, [this](const std::string&) { load_global_string_table(); }});
  events.push_back({{"load-stringtable", true, "onclick"}, [this](const std::string&) { load_string_table(); }});
  return events;
}

void DownloadImage::alert_no_download_location() {
  message_box(load_localized_string(3289, u"Please select a download location"), BoxIcon::information, BoxButtons::ok);
}

void DownloadImage::alert_no_restore_key() {
  message_box(load_localized_string(3290, u"You have not entered a Restore Authorization Key"), BoxIcon::information,
              BoxButtons::ok);
}

// Phase 1 moves the key both ways and shows the application's download
// folder (never read back: the picker sets it); phase 2 moves the plan and
// restore point choices. Texts of the service, the machine and the user go
// in as text (set_inner_text), never as markup.
void DownloadImage::do_data_exchange(DataExchange& exchange) {
  // phase_ counts from 0, so case 0 is phase 1 of the page. Phase 3 exchanges nothing here;
  // write_page fills its summary.
  switch (phase_) {
    case 0:
      // On the way to the page the application's key replaces the member's, unless it is empty.
      // While saving this is skipped, or it would compete with what the user typed.
      if (!exchange.saving() && !context_.token_text().empty()) restore_key_ = virel::to_wstring(context_.token_text());
      if (!context_.download_folder().empty()) {
        // The exchange works on a copy, so nothing it does can change the application's folder.
        folder_shown_ = context_.download_folder();
        exchange.text("p1_dl_location_file_selection_txt", folder_shown_);
      }
      exchange.text("restore_key", restore_key_);
      break;
    case 1:
      exchange.text("job_select_box", job_guid_text_);
      // Towards the page the session's plan decides. Towards the members the text stays as read,
      // and read_page hands it to the session.
      if (!exchange.saving()) plan_select_text_ = decimal(session_.plan_id());
      exchange.text("plan_select_box", plan_select_text_);
      break;
    default: break;
  }
}

// Reads the fields of the current phase, and in phase 2 also passes the plan on to the session.
// Text that doesn't start with a number gives plan 0, which the change handler takes as no plan.
// After a failed exchange the session keeps its plan.
bool DownloadImage::read_page() {
  const bool ok = update_data(true);
  if (phase_ == 1 && ok) {
    const std::string text = virel::to_utf8(plan_select_text_);
    session_.choose_plan(text.empty() ? 0 : std::strtoll(text.c_str(), nullptr, 10));
  }
  return ok;
}

bool DownloadImage::write_page() {
  const bool ok = update_data(false);
  if (phase_ == 0) set_inner_text("p1_status_msg", status_text_);
  if (phase_ == 2) write_phase3_summary();
  return ok;
}

void DownloadImage::on_document_recreated() {
  // A reloaded browser shows phase 1 again; a page that runs a download
  // shows its running phase and progress from its members.
  if (phase_ == 2) {
    write_phase3_summary();
    call_script("resumeRunningPhase");
    update_download_progress();
  }
}

// --- phase 1

void DownloadImage::on_p1_submit() {
  // A refused second submit touches nothing that the running task writes.
  if (session_.plans_busy()) {
    message_box(load_string(kStringAlreadyInProgress));
    return;
  }
  // phase_ decides which fields are exchanged. A reloaded browser shows phase 1 while phase_ may
  // still hold a later value, so it is set back before the key is read.
  phase_ = 0;
  read_page();
  restore_key_ = trim_script_space(restore_key_);
  // False means the key was refused at once, and the page stays in phase 1 with the message. After
  // true the answer comes later, through on_plans_ready.
  if (!session_.fetch_plans(virel::to_utf8(restore_key_))) {
    status_text_ = load_localized_string(
        3256,
        u"This Restore Authorization Key appears to be invalid. Please ensure that you entered it correctly and "
        u"that the key has not expired.");
    set_inner_text("p1_status_msg", status_text_);
    return;
  }
  status_text_ = load_localized_string(kStringAlreadyInProgress, u"This is already in progress. Please wait.");
  write_page();
}

// Runs once the plans request has ended. A refusal keeps phase 1, so the user can correct the key
// and submit again; an empty refusal text is replaced by the invalid key message.
void DownloadImage::on_plans_ready() {
  if (const std::optional<std::string> refusal = session_.plans_refusal()) {
    status_text_ = refusal->empty() ? load_localized_string(3256, u"") : virel::to_wstring(*refusal);
    write_page();
    return;
  }
  status_text_.clear();
  call_script("p1MoveToPhase2");
  // Set before the list is filled, because the exchanges started from fill_plan_list must move the
  // phase 2 fields.
  phase_ = 1;
  const virel::DeviceInfo& device = session_.device();
  for (const auto& [id, text] :
       std::initializer_list<std::pair<const char*, const std::string*>>{{"p2_company_val", &device.companyName},
                                                                         {"p2_org_val", &device.organizationName},
                                                                         {"p2_device_val", &device.deviceName},
                                                                         {"p2_os_val", &device.deviceClass}}) {
    set_inner_text(id, virel::to_wstring(*text));
  }
  fill_plan_list();
}

void DownloadImage::fill_plan_list() {
  for (const virel::BackupPlan& plan : session_.device().plans) {
    // The id is written with the same decimal() that the exchange uses for plan_select_box, so the
    // chosen value matches an entry.
    call_script("add_plan_to_list",
                {decimal(plan.planId), virel::to_wstring(plan.name + plan_destination_suffix(plan.destination))});
  }
  // The first plan is written to the page before the handler runs, because the handler reads the
  // choice back from there. Without a plan no restore points are fetched.
  if (session_.choose_first_plan()) {
    write_page();
    on_plan_select_box_change();
  }
}

// --- phase 2

void DownloadImage::on_plan_select_box_change() {
  // While restore points are still being fetched a new choice is refused: write_page puts the box
  // back to the session's plan.
  if (session_.jobs_busy()) {
    write_page();
    return;
  }
  read_page();
  if (session_.plan_id() == 0) return;
  // The old restore point and its list go before the fetch. on_jobs_ready picks a default only
  // while this text is empty.
  job_guid_text_.clear();
  call_script("clear_job_list");
  session_.fetch_jobs();
}

void DownloadImage::on_jobs_ready() {
  const std::string files_format = virel::to_utf8(load_string(3031));
  for (const virel::PlanJob& job : session_.jobs()) {
    // A restore point without uploaded files or without disks is logged and left out, so it can't
    // become the default choice either.
    if (job.uploadedFiles == 0 || job.layout.physical_disks.empty()) {
      json skipped;
      virel::to_json(skipped, job);
      virel::log_warning("Skipping job:, {}", skipped.dump());
      continue;
    }
    std::string files;
    // The format comes from the string table. If its placeholder doesn't suit an int, the text is
    // shown unformatted and the restore point is still listed.
    try {
      files = fmt::sprintf(files_format, static_cast<int>(job.uploadedFiles));
    } catch (const fmt::format_error&) {
      files = files_format;
    }
    const std::u16string text = format_completed_time(job.completed) + u" " + virel::to_wstring(files);
    call_script("add_job_to_list", {virel::to_wstring(job.id), text});
    // The first restore point that was not skipped becomes the choice. write_page then selects it
    // in the box, and the change handler reads it back and builds the preview.
    if (job_guid_text_.empty()) job_guid_text_ = virel::to_wstring(job.id);
  }
  write_page();
  if (!job_guid_text_.empty()) on_job_select_box_change();
}

void DownloadImage::on_job_select_box_change() {
  // Emptied first, so that a read that brings nothing doesn't keep the earlier restore point. The
  // submit button is enabled only at the end, once a restore point was found and its preview is
  // built.
  job_guid_text_.clear();
  read_page();
  call_script("clear_preview");
  session_.choose_job(virel::to_utf8(job_guid_text_));
  const virel::PlanJob* job = session_.chosen_job();
  if (job == nullptr) {
    set_element_disabled("p2_submit", true);
    call_script("clear_preview_no_content", {load_localized_string(3350, u"No Content to Preview"), u""});
    return;
  }
  const std::string disk_word = load_string_html(3045);
  for (const virel::StorageDisk& disk : job->layout.physical_disks) {
    bool first = true;
    for (const virel::StorageDiskVolume& volume : job->layout.volumes) {
      // A volume is listed under the disk of its first extent only. One that spans disks 0 and 1,
      // with the extent on 0 first, appears once, under disk 0. A volume without extents is not
      // shown.
      if (volume.disk_extents.empty() || volume.disk_extents.front().disk_number != disk.disk_number) continue;
      // The disk's heading is added with its first volume, so a disk without volumes doesn't
      // appear.
      if (first) {
        call_script("add_disk_to_preview",
                    {decimal(disk.disk_number), virel::to_wstring(disk_preview_text(disk_word, disk))});
        first = false;
      }
      call_script("add_volume_to_preview", {decimal(disk.disk_number), virel::to_wstring(volume_element_id(volume.id)),
                                            virel::to_wstring(volume_preview_text(volume))});
    }
  }
  set_element_disabled("p2_submit", false);
}

// Cancel leaves the folder as it was. The field is refilled from the context in either case, so it
// shows what the application holds.
void DownloadImage::on_p1_dl_location_file_btn() {
  if (const std::optional<std::u16string> folder = context_.pick_folder(*this)) context_.set_download_folder(*folder);
  if (get_element("p1_dl_location_file_selection_txt")) {
    set_value("p1_dl_location_file_selection_txt", context_.download_folder());
  }
}

} // namespace vrui::pages
