// The step into phase 3: the chosen volumes, the summary, the two options,
// the download plan and the abort.
#include <algorithm>

#include <fmt/format.h>

#include "ui/localized_strings.h"
#include "common/logging.h"
#include "common/text.h"
#include "pages/download/download_image.h"

namespace vrui::pages {

using nlohmann::json;

// A missing element counts as success, as there is nothing to change. Otherwise the attribute and
// the colour are both tried even when the first fails, and true means both took.
bool DownloadImage::set_element_disabled(std::string_view element_id, bool disabled) {
  if (!get_element(element_id)) return true;
  bool attribute = false;
  if (disabled) {
    attribute = set_attribute(element_id, "disabled", u"true");
    if (!attribute) virel::log_error("Failed to set disabled attribute for: {}", element_id);
  } else {
    attribute = remove_attribute(element_id, "disabled");
    if (!attribute) virel::log_error("Failed to remove disabled attribute for: {}", element_id);
  }
  const bool colour = set_style(element_id, "background-color", disabled ? u"#CFCFCF" : u"#2E3F50");
  if (!colour) virel::log_error("Failed to set BG color for: {}", element_id);
  return attribute && colour;
}

// Takes the selection from the document, hands it to the session and fills the summary and the
// preview; the move to phase 3 comes last, when the rows are in place.
void DownloadImage::on_load_phase3() {
  // A second Select of the same visit (a double click) would list the
  // volumes twice and collect the files twice.
  if (phase_ == 2) {
    virel::log_info("Phase 3 is already shown");
    return;
  }
  // Set before the first script call: a document request serves the queue while it waits, so a
  // second Select delivered inside it must already find 2 here.
  phase_ = 2;
  const json reply = call_script("get_selected_partitions");
  json selection = json::object();
  // The script may answer with a string that holds JSON or with a JSON value itself; dump() turns
  // the latter back into text, so one parse serves both.
  const std::string text = reply.is_string() ? reply.get<std::string>() : reply.dump();
  try {
    selection = json::parse(text);
    virel::log_info("Selected partitions to download: [{}]", selection.dump());
  } catch (const json::exception&) {
    virel::log_error("Failed to parse user selected partitions to download [{}]", text);
    selection = json::object();
  }
  session_.choose_plan(session_.plan_id());
  session_.choose_volumes(selected_volume_guids(selection));
  // Posted after the volumes are chosen, because the document requests below serve the queue and
  // may deliver it before this method ends. dispatch_page_message then disables p3_submit and
  // starts the collection, provided the page is visible.
  navigator().queue().post_thread_message(kDlCollectFiles, reinterpret_cast<uint64_t>(this));
  write_page();
  const std::string disk_word = load_string_html(3045);
  for (const virel::StorageDisk& disk : session_.layout().physical_disks) {
    call_script("p3_add_disk_to_preview", {virel::to_wstring(disk_preview_text(disk_word, disk))});
    const std::string location = fmt::format("Disk {}", disk.disk_number);
    for (const virel::StorageDiskVolume& volume : session_.layout().volumes) {
      // The whole text must match: disk 1 gives "Disk 1", which takes neither "Disk 10" nor a
      // location that names more than that one disk.
      if (volume.location != location) continue;
      call_script("p3_add_volume_to_preview",
                  {virel::to_wstring(volume_element_id(volume.id)), virel::to_wstring(volume_preview_text(volume))});
    }
  }
  call_script("p2MoveToPhase3");
}

// A value with no source is left as the page has it: with no plan of the session's id, or no
// chosen job, its element is not written.
void DownloadImage::write_phase3_summary() {
  const virel::DeviceInfo& device = session_.device();
  for (const auto& [id, text] :
       std::initializer_list<std::pair<const char*, const std::string*>>{{"p3_company_val", &device.companyName},
                                                                         {"p3_org_val", &device.organizationName},
                                                                         {"p3_device_val", &device.deviceName},
                                                                         {"p3_os_val", &device.deviceClass}}) {
    set_inner_text(id, virel::to_wstring(*text));
  }
  for (const virel::BackupPlan& plan : device.plans) {
    if (plan.planId == session_.plan_id()) set_inner_text("p3_plan_val", virel::to_wstring(plan.name));
  }
  if (const virel::PlanJob* job = session_.chosen_job()) {
    set_inner_text("p3_rest_point_val", format_completed_time(job->completed));
  }
  set_inner_text("p3_files_val", virel::to_wstring(std::to_string(session_.volume_count())));
  const std::u16string destination = session_.destination();
  // Until the session has a destination of its own, the folder held by the context stands in.
  set_inner_text("p3_dl_location_file_selection", destination.empty() ? context_.download_folder() : destination);
}

// Unticked or missing gives false with no question. A ticked box leads to the question: Yes keeps
// the tick and returns true, another answer unticks the box so that it agrees with the false
// returned.
bool DownloadImage::ask_option(const std::string& element_id, uint32_t string_id, const char16_t* fallback) {
  const std::optional<std::u16string> checked = get_value(element_id);
  if (!checked || *checked != u"true") return false;
  if (message_box(load_localized_string(string_id, fallback), BoxIcon::warning, BoxButtons::yes_no) == kIdYes) {
    return true;
  }
  set_value(element_id, u"false");
  return false;
}

void DownloadImage::on_create_pva_checkbox(const std::string& element_id) {
  session_.set_create_archive(ask_option(
      element_id, 3398,
      u"By saving to the PVA Archive format, you understand and accept the incurred extended download and compression "
      u"time to create the archive. You also understand and accept the disk space requirements to unpack the archive "
      u"when you wish to restore and or mount the disks and volumes within the PVA archive. If you wish to simply "
      u"download your image disks and volumes, then select no; otherwise, proceed with creating the PVA archive by "
      u"selecting yes."));
}

void DownloadImage::on_compute_hash_validation_checkbox(const std::string& element_id) {
  session_.set_validate_hashes(ask_option(
      element_id, 3420,
      u"Running a post transfer hash validation is a great way to ensure you're not short any bits. However, depending "
      u"on the size of your partitions this could significantly add to the overall runtime of your request."));
}

void DownloadImage::on_p3_execute() {
  if (is_element_disabled("p3_execute")) return;
  // One run per page: a second press while one runs (or after it) builds
  // nothing.
  if (session_.download_running() || session_.outcome() != DownloadOutcome::none) return;
  call_script("disableLogoNav");
  const ImageRestoreLib::ActionResult built = session_.build_plan();
  if (built.succeeded) {
    // The run starts from the queue, not from here: the kDlStartRun handler sets the repaint timer
    // before start_run, and drops the message if the page is hidden by then.
    navigator().queue().post_thread_message(kDlStartRun, reinterpret_cast<uint64_t>(this));
    return;
  }
  call_script_text("setNotificationArea", virel::to_wstring(built.message), u"");
  message_box(virel::to_wstring(built.message), BoxIcon::error, BoxButtons::ok);
}

void DownloadImage::on_p3_abort() {
  if (session_.stop_requested()) return;
  const std::u16string question =
      load_localized_string(3015, u"Cancel") + u" " + load_localized_string(3025, u"Download") + u"?";
  if (message_box(question, BoxIcon::warning, BoxButtons::yes_no) != kIdYes) return;
  session_.request_stop();
  call_script_text("setNotificationArea", load_localized_string(3301, u""), u"");
  // The stop is only requested at this point, so the button is greyed against a second press and
  // stays until show_finished_buttons hides it.
  set_element_disabled("p3_abort", true);
  virel::log_info("User Canceled Operation");
}

} // namespace vrui::pages
