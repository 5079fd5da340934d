// The restore page's skeleton: construction, the data exchange, the source
// step, the start of a run, the message tables and the notifications that
// follow the collections. Plans and jobs are in image_restore_plans.cpp, the
// collection workers in image_restore_collections.cpp.
#include "pages/restore/image_restore.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "ui/localized_strings.h"
#include "common/logging.h"
#include "common/text.h"
#include "pages/restore/restore_texts.h"

namespace vrui::pages {

using nlohmann::json;

ImageRestore::ImageRestore(PageNavigator& navigator, PageBase* parent, RestoreServices& services)
    : PageBase(navigator, kRestorePageTemplate, kRestorePageHtml, parent, Placement{}),
      transfer(navigator.queue().clock(), navigator.queue().clock().steady_now()),
      ui_thread_id(std::this_thread::get_id()),
      services_(services),
      disk_worker_("disk collection", [this] { post_window_message(kMsgDisksCollected); }),
      file_worker_("backup file collection", [this] { post_window_message(kMsgBackupFilesCollected); }),
      session_(services, navigator.queue().clock(), *this, *this,
               static_cast<int32_t>(services.download_thread_override())) {}

ImageRestore::~ImageRestore() {
  answer_waiting_boxes(true);
  join_run_threads();
  // The tasks write members declared after their futures.
  if (plans_task_.valid()) plans_task_.wait();
  if (jobs_task_.valid()) jobs_task_.wait();
}

bool ImageRestore::on_init_dialog() {
  if (initialised()) return true;
  PageBase::on_init_dialog();
  message_window_.store(window());
  // Every visit shows the key the application keeps.
  update_page(false);
  return true;
}

void ImageRestore::set_thread_starter(ThreadStarter starter) {
  disk_worker_.set_starter(starter);
  file_worker_.set_starter(std::move(starter));
}

// --- data exchange

void ImageRestore::do_data_exchange(DataExchange& exchange) {
  if (exchange_phase_.load() == 0) {
    exchange.text("restore_key", restore_token_);
    exchange.inner_text("p1_status_msg", status_text_);
    exchange.text("loc_select_val_nas_entry_txt", selected_files_text);
    return;
  }
  // Read back, these only overwrite the copies below.
  exchange.inner_text("p2_company_val", company_text_);
  exchange.inner_text("p2_org_val", organization_text_);
  exchange.inner_text("p2_device_val", device_text_);
  exchange.inner_text("p2_os_val", device_class_text_);
  exchange.text("job_select_box", session_.choice().job_guid);
  exchange.text("plan_select_box", plan_id_text_);
}

bool ImageRestore::update_page(bool saving) {
  const int32_t phase = exchange_phase_.load();
  if (phase == 0) {
    const std::string kept = services_.stored_restore_token();
    if (!kept.empty()) restore_token_ = virel::to_wstring(kept);
  } else {
    company_text_ = virel::to_wstring(session_.choice().device.companyName);
    organization_text_ = virel::to_wstring(session_.choice().device.organizationName);
    device_text_ = virel::to_wstring(session_.choice().device.deviceName);
    device_class_text_ = virel::to_wstring(session_.choice().device.deviceClass);
    plan_id_text_ = virel::to_wstring(std::to_string(session_.choice().plan_id));
  }
  const bool ok = update_data(saving);
  if (phase == 0) {
    services_.store_restore_token(virel::to_utf8(restore_token_));
    // The next service call signs in with this key.
    services_.reset_session();
  } else {
    const std::string text = virel::to_utf8(plan_id_text_);
    int64_t parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    session_.choice().plan_id = error == std::errc() && end == text.data() + text.size() ? parsed : 0;
  }
  return ok;
}

void ImageRestore::repaint_before_run() {
  // Phase 1: the key as last exchanged (one typed and not yet submitted
  // went with its document), its status and the local choice.
  set_value("restore_key", restore_token_);
  set_inner_text("p1_status_msg", status_text_);
  set_value("loc_select_val_nas_entry_txt", selected_files_text);
  const auto running = [](const std::future<void>& task) {
    return task.valid() && task.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  };
  if (running(plans_task_) || local_preparation_busy(false)) {
    set_disabled("p1_submit", true);
    set_sources_disabled(true);
  }
  // Phase 2 once the plans came: the lists as they were filled, the choice
  // in them, and the preview of the point as it came from the service (the
  // job's layout may hold ad-hoc partitions of phase 3 by now). Points
  // still being fetched fill the new list when they arrive.
  if (exchange_phase_.load() == 1) {
    for (const virel::BackupPlan& plan : session_.choice().device.plans) {
      call_script("add_plan_to_list",
                  {virel::to_wstring(std::to_string(plan.planId)), virel::to_wstring(plan_list_text(plan))});
    }
    const bool jobs_listed = !running(jobs_task_);
    if (jobs_listed) {
      for (const virel::PlanJob& job : session_.choice().job_layouts) add_job_list_item(job);
    }
    update_page(false);
    if (virel::PlanJob* job = jobs_listed ? chosen_job_layout() : nullptr) {
      virel::PlanJob shown = *job;
      for (const virel::PlanJob& saved : session_.choice().saved_job_layouts) {
        if (saved.id == job->id) shown = saved;
      }
      show_job_preview(shown);
    }
    set_disabled("p2_submit", session_.choice().job_guid.empty() || !disks_collected_.load());
  }
  set_disabled("p3_submit", !files_collected_.load());
  // The review of a mapping that was submitted.
  if (!review_text.empty()) {
    set_inner_text("p4_company_val", virel::to_wstring(session_.choice().device.companyName));
    set_inner_text("p4_org_val", virel::to_wstring(session_.choice().device.organizationName));
    set_inner_text("p4_device_val", virel::to_wstring(session_.choice().device.deviceName));
    set_inner_html("p4_plan_val", virel::to_wstring(to_html_char_refs(session_.choice().plan_name)));
    set_inner_html("p4_review_and_confirm", review_text);
    update_total_ops();
    set_disabled("p4_confirm", true);
  }
  // The phase, the source choice and the mapping view are the script's.
  if (!page_state_.empty()) call_script_text("restorePageState", virel::to_wstring(page_state_));
}

// --- maps

std::vector<PageBase::DispatchEntry> ImageRestore::dispatch_map() {
  // The framework's own first, then the mapping view's and the ad-hoc
  // partitions'.
  std::vector<DispatchEntry> entries = PageBase::dispatch_map();
  for (auto& entry : mapping_dispatch_entries()) entries.push_back(std::move(entry));
  for (auto& entry : adhoc_partition_methods()) entries.push_back(std::move(entry));
  return entries;
}

std::vector<PageBase::EventEntry> ImageRestore::event_map() {
  auto cancel = [this](const std::string&) { cancel_page(); };
  std::vector<EventEntry> entries = PageBase::event_map();
  std::vector<EventEntry> own = {
      {{"p1_cancel", false, "onclick"}, cancel},
      {{"p1_submit", false, "onclick"}, [this](const std::string&) { on_p1_submit(); }},
      {{"p2_cancel", false, "onclick"}, cancel},
      {{"p3_cancel", false, "onclick"}, cancel},
      {{"p4_submit", false, "onclick"}, [this](const std::string&) { on_p4_submit(); }},
      {{"p4_done", false, "onclick"}, cancel},
      {{"p4_abort", false, "onclick"}, [this](const std::string&) { on_p4_abort(); }},
      {{"plan_select_box", false, "onchange"}, [this](const std::string&) { on_plan_select_box_change(); }},
      {{"job_select_box", false, "onchange"}, [this](const std::string&) { on_job_select_box_change(); }},
      {{std::string(kGlobalStringTable), true, "onclick"}, [this](const std::string&) { load_global_string_table(); }},
      {{std::string(kPageStringTable), true, "onclick"}, [this](const std::string&) { load_string_table(); }},
      {{"header_icon_left_img", false, "onclick"}, cancel},
  };
  for (auto& entry : own) entries.push_back(std::move(entry));
  for (auto& entry : plan_building_events()) entries.push_back(std::move(entry));
  return entries;
}

// --- phase 1

void ImageRestore::on_p1_submit() {
  // Before anything else: a refused submit leaves alone what the running
  // fetch writes.
  if (is_task_busy(plans_task_, true) || local_preparation_busy(true)) return;
  session_.choice().device = virel::DeviceInfo{};
  session_.choice().job_layouts.clear();
  call_script("clear_plan_list");
  services_.reset_session();
  exchange_phase_.store(0);
  update_page(true);

  if (!local_image_files.empty()) {
    start_local_preparation();
    return;
  }
  restore_token_ = trim_script_white_space(restore_token_);
  // Every phase-1 exchange copies the application's key into the page: the
  // application keeps the trimmed key, or the next write would bring the
  // blanks back and the fetch would send them.
  services_.store_restore_token(get_restore_token_utf8());
  if (restore_token_.empty()) {
    status_text_ = load_string(kStringKeyInvalid);
    update_page(false);
    return;
  }
  status_text_ = load_string(kStringAlreadyInProgress);
  update_page(false);
  plans_task_ = std::async(std::launch::async, [this, token = get_restore_token_utf8()] { fetch_plans(token); });
  set_disabled("p1_submit", true);
  set_sources_disabled(true);
}

void ImageRestore::on_p4_submit() {
  if (is_element_disabled("p4_submit")) return;
  // Only plans of a submission that went through may run.
  if (session_.run_failed() || !destructive_plan() || !restoration_plan()) {
    virel::log_error("No restore plans to run");
    return;
  }
  call_script("disableLogoNav");
  session_.choice().job_id =
      services_.job_id_by_guid(get_job_id_utf8(), services_.machine_identifier(), services_.stored_restore_token());
  post_thread_message(kMsgRunDestructivePhase);
}

// --- messages

void ImageRestore::post_thread_message(uint32_t message) {
  navigator().queue().post_thread_message(message, reinterpret_cast<uint64_t>(this), 0);
}

void ImageRestore::post_window_message(uint32_t message) {
  // A window that went (the user left the page) takes nothing.
  const WindowId target = message_window_.load();
  if (target != 0) navigator().queue().post_message(target, message);
}

bool ImageRestore::pre_translate_message(const UiMessage& message) {
  const bool ours = message.window == 0 && message.wparam == reinterpret_cast<uint64_t>(this);
  if (ours && visible()) {
    switch (message.message) {
      case kMsgCollectDisks: start_disk_collection(); break;
      case kMsgCollectBackupFiles: start_file_collection(); break;
      case kMsgRunDestructivePhase:
        run_shown_ = true;
        set_timer(kRunRepaintTimer, kRunRepaintPeriod);
        run_in_progress_.store(true);
        session_.set_run_source(get_restore_token_utf8(), cloud_restore());
        session_.start_destructive_phase();
        break;
      case kMsgRunRestorationPhase: session_.start_restoration_phase(); break;
      case kMsgResumeRun:
        run_shown_ = true;
        set_timer(kRunRepaintTimer, kRunRepaintPeriod);
        run_in_progress_.store(true);
        session_.set_run_source(get_restore_token_utf8(), cloud_restore());
        session_.start_resume();
        break;
      case kMsgRefreshProgress: refresh_progress(); break;
      case kMsgRunEnded: on_run_ended(); break;
      default: break;
    }
  }
  return PageBase::pre_translate_message(message);
}

void ImageRestore::window_proc(const UiMessage& message) {
  if (message.message == kTimerMessage && message.wparam == kRunRepaintTimer) {
    refresh_progress();
    return;
  }
  switch (message.message) {
    case kMsgPlansReady: on_plans_ready(); return;
    case kMsgJobsReady: on_jobs_ready(); return;
    case kMsgDisksCollected: on_disks_collected(); return;
    case kMsgBackupFilesCollected: on_backup_files_collected(); return;
    case kMsgNetworkDown: on_network_down(); return;
    case kMsgNetworkBack: on_network_back(); return;
    case kMsgNotification: on_notification(); return;
    case kMsgTokenReused: on_token_reused(); return;
    case kMsgLocalSourceReady: on_local_source_prepared(); return;
    default: PageBase::window_proc(message);
  }
}

void ImageRestore::notify(uint32_t string_id, const char16_t* built_in, bool fade) {
  const std::u16string text = load_localized_string(string_id, built_in, navigator().ui_language());
  call_script_text(fade ? "setNotificationAreaFade" : "setNotificationArea",
                   virel::to_wstring(to_html_char_refs(text)));
}

void ImageRestore::set_disabled(std::string_view element_id, bool disabled) {
  // As the shared element-state command does it: the attribute and the
  // colour of a disabled or an enabled control.
  if (disabled)
    set_attribute(element_id, "disabled", u"disabled");
  else
    remove_attribute(element_id, "disabled");
  set_style(element_id, "background-color", disabled ? u"#CFCFCF" : u"#2E3F50");
}

void ImageRestore::set_sources_disabled(bool disabled) {
  for (const char* id : {"restore_source", "restore_source_local", "loc_restore_file_browser"}) {
    if (disabled) {
      set_attribute(id, "disabled", u"disabled");
    } else {
      remove_attribute(id, "disabled");
    }
  }
}

int64_t ImageRestore::on_disks_collected() {
  std::optional<DiskCollection> collected = disk_worker_.take();
  if (!collected) return 0; // a newer collection is on its way
  discovered_layout_ = std::move(collected->discovered);
  target_layout_ = std::move(collected->sorted);
  working_layout_ = target_layout_;
  if (target_layout_.physical_disks.empty()) {
    notify(kStringNoDisks, u"Collecting local disk information failed. Please ensure at least one disk is present.",
           false);
    return 0;
  }
  disks_collected_.store(true);
  notify(kStringDisksCollected, u"Collecting local disk information completed", true);
  // The chosen restore point is the member the lists' change handlers
  // keep, not a read of the form: such a read serves the queue while it
  // waits for the browser, and a restore point chosen meanwhile (the
  // plan's jobs arriving) would be overwritten by what the read saw
  // before, leaving the submit disabled for good.
  set_disabled("p2_submit", session_.choice().job_guid.empty() || !disks_collected_.load());
  return 0;
}

int64_t ImageRestore::on_backup_files_collected() {
  std::optional<FileCollection> collected = file_worker_.take();
  if (!collected) return 0; // a newer collection is on its way
  session_.choice().backup_files = std::move(collected->files);
  if (session_.choice().backup_files.files.empty()) {
    notify(kStringNoBackupFiles, u"There are no backup files associated with this revision.", false);
    set_disabled("p3_submit", true);
    return 0;
  }
  files_collected_.store(true);
  notify(kStringFilesCollected, u"Backup files have been collected.", true);
  set_disabled("p3_submit", false);
  return 0;
}

int64_t ImageRestore::on_network_down() {
  // A report the watch sent just before the run's end stands for nothing
  // that is still checked.
  if (!local_image_files.empty() || run_end_shown_) return 0;
  connection_lost_shown_ = true;
  show_connection_condition();
  return 0;
}

int64_t ImageRestore::on_network_back() {
  if (!connection_lost_shown_) return 0;
  connection_lost_shown_ = false;
  show_connection_condition();
  return 0;
}

void ImageRestore::show_connection_condition() {
  call_script_text(
      "setNotificationCondition",
      connection_lost_shown_ ? virel::to_wstring(to_html_char_refs(load_string(kStringNoInternet))) : std::u16string());
}

bool ImageRestore::collection_running() const { return disk_worker_.busy() || file_worker_.busy(); }

// --- archive extraction

void ImageRestore::report_extraction_progress(const std::shared_ptr<virel::ZipDecompressCtx>& context) {
  const char* name = context->current_name.load();
  const std::u16string text =
      extraction_progress_text(load_string(kStringTaskCompleted), name ? name : "", context->entry_percent.load());
  {
    std::lock_guard lock(notification_mutex);
    pending_notification = text;
  }
  post_window_message(kMsgNotification);
}

int64_t ImageRestore::on_notification() {
  std::u16string text;
  {
    std::lock_guard lock(notification_mutex);
    text = pending_notification;
  }
  call_script_text("setNotificationArea", virel::to_wstring(to_html_char_refs(text)));
  return 0;
}

// --- accessors

std::string ImageRestore::get_restore_token_utf8() const { return virel::to_utf8(restore_token_); }
std::string ImageRestore::get_job_id_utf8() const { return virel::to_utf8(session_.choice().job_guid); }

virel::PlanJob* ImageRestore::chosen_job_layout() {
  const std::string chosen = get_job_id_utf8();
  const auto found = std::find_if(session_.choice().job_layouts.begin(), session_.choice().job_layouts.end(),
                                  [&](const virel::PlanJob& job) { return job.id == chosen; });
  return found == session_.choice().job_layouts.end() ? nullptr : &*found;
}
std::string ImageRestore::get_plan_id_utf8() const { return virel::to_utf8(session_.choice().plan_uid); }
std::string ImageRestore::get_plan_name_utf8() const { return virel::to_utf8(session_.choice().plan_name); }
std::string ImageRestore::get_plan_destination_utf8() const {
  return virel::to_utf8(session_.choice().plan_destination);
}

} // namespace vrui::pages
