// Phase 4's execution log and progress display: the plan observer's display
// half (on the run thread: log lines and figures only) and the painters
// that write them into the page (user-interface thread).
#include <cmath>
#include <regex>

#include <fmt/format.h>

#include "ui/localized_strings.h"
#include "ui/readable_size.h"
#include "common/logging.h"
#include "common/text.h"
#include "common/time_text.h"
#include "pages/restore/image_restore.h"
#include "plan/action_state.h"
#include "plan/disk_actions.h"

namespace vrui::pages {

using ImageRestoreLib::ImageRestoreActionType;
using ImageRestoreLib::ImageRestoreStep;

namespace {

constexpr uint32_t kStringOperationAborted = 3004;
constexpr uint32_t kStringCheckingVolume = 3141;
constexpr uint32_t kStringVolumeFailed = 3150;
constexpr uint32_t kStringRestoreBegin = 3270;
constexpr uint32_t kStringRestoreEnd = 3271;
constexpr uint32_t kStringActionBegin = 3272;
constexpr uint32_t kStringActionInProcess = 3273;
constexpr uint32_t kStringActionComplete = 3274;
constexpr uint32_t kStringActionFailed = 3280;
constexpr uint32_t kStringUserCanceled = 3301;
constexpr uint32_t kStringWaitingForStore = 3500;
constexpr uint32_t kStringStoreAnswers = 3501;
constexpr const char* kIndent = " : <br /> &nbsp;&nbsp;&nbsp;&nbsp;";

// The first "volume{xxxx" of the id once its path part is gone.
std::string short_volume_text(const std::string& id) {
  static const std::regex path_part(R"(\\{1,}(.*)?\\)", std::regex::ECMAScript);
  static const std::regex short_volume(R"(volume\{[a-z0-9]{4})", std::regex::ECMAScript | std::regex::icase);
  const std::string rest = std::regex_replace(id, path_part, "");
  std::smatch match;
  return std::regex_search(rest, match, short_volume) ? match.str() : std::string();
}

// The first six letters or digits of the id's GUID.
std::string six_characters(const std::string& id) {
  static const std::regex path_part(R"(\\{1,}(.*)?\\(.*)\{)", std::regex::ECMAScript);
  static const std::regex six(R"([a-z0-9]{6})", std::regex::ECMAScript | std::regex::icase);
  const std::string rest = std::regex_replace(id, path_part, "");
  std::smatch match;
  return std::regex_search(rest, match, six) ? match.str() : std::string();
}

std::string error_part(const ImageRestoreLib::ImageRestoreError& error) {
  return error.code == 0 ? std::string() : " | " + to_html_char_refs(error.system_message_utf8);
}

std::string percent_text(double done, double total) {
  const double scaled = done / total * 100.0;
  const int percent = std::isfinite(scaled) && scaled >= 0.0 ? static_cast<int>(std::min(scaled, 100.0)) : 0;
  return fmt::format("{}%", percent);
}

} // namespace

bool ImageRestore::on_run_step(ImageRestoreLib::ImageRestoreAction& action, const ImageRestoreStep& step,
                               const ImageRestoreLib::ImageRestoreError& error, const std::atomic<bool>& stop,
                               const std::shared_ptr<const ImageRestoreLib::ImageRestorerState>& state) {
  std::string line;
  // The run's end is posted after its line (the session posts it when this
  // returns true): Done never shows beside a log that lacks the end.
  bool ended = false;
  switch (step) {
    case ImageRestoreStep::RestoreBegin:
      line = "<span style='color:#555;'>" + load_string_html(kStringRestoreBegin) + "</span> ";
      break;
    case ImageRestoreStep::ActionBegin:
      line = load_string_html(kStringActionBegin) + " ";
      if (state) {
        std::lock_guard lock(progress_mutex);
        ++actions_begun_;
      }
      break;
    case ImageRestoreStep::ActionInProcess: line = load_string_html(kStringActionInProcess) + " "; break;
    case ImageRestoreStep::ActionComplete:
      line = load_string_html(error.code != 0 ? kStringActionFailed : kStringActionComplete) + " ";
      break;
    case ImageRestoreStep::RestoreEnd: {
      line = "<span style='color:#555;'>" + load_string_html(kStringRestoreEnd) + "</span> ";
      bool all_begun = false;
      {
        std::lock_guard lock(progress_mutex);
        all_begun = actions_begun_.load() == actions_total_.load();
      }
      ended = all_begun || stop.load();
      if (session_.stop_requested()) line += "<br /><strong>" + load_string_html(kStringUserCanceled) + "</strong> ";
      break;
    }
    case ImageRestoreStep::RestoreAbort: {
      const bool volume = action.type == ImageRestoreActionType::RestoreVolume ||
                          action.type == ImageRestoreActionType::RestoreVolumeFromLocal;
      // A stop ends in RestoreAbort too: it says so, not that a volume failed.
      const bool stopped = session_.stop_requested();
      line = "<span style='color:#555;'>" +
             load_string_html(volume && !stopped ? kStringVolumeFailed : kStringOperationAborted) + "</span> ";
      if (stopped) line += "<br /><strong>" + load_string_html(kStringUserCanceled) + "</strong> ";
      ended = true;
      break;
    }
    default: virel::log_error("Unknown step {}", step); return false;
  }

  if (step != ImageRestoreStep::RestoreEnd) {
    switch (action.type) {
      case ImageRestoreActionType::DeleteVolume: {
        const auto& remove = static_cast<const ImageRestoreLib::DeleteVolumeAction&>(action);
        line += " - " + load_string_html(kStringDeleteVolume) + kIndent +
                to_html_char_refs(remove.volume_to_remove.label_wide) + " " +
                short_volume_text(remove.volume_to_remove.id) + error_part(error);
        break;
      }
      case ImageRestoreActionType::FormatDisk: {
        const auto& format = static_cast<const ImageRestoreLib::FormatDiskAction&>(action);
        line += " - " + load_string_html(kStringFormatDisk) + kIndent + load_string_html(kStringDiskWord) + " " +
                std::to_string(format.target_disk.disk_number) + error_part(error);
        break;
      }
      case ImageRestoreActionType::CreateVolume:
        line += " - " + load_string_html(kStringCheckingVolume) + kIndent + load_string_html(kStringDiskWord) + " " +
                to_html_char_refs(action.id) + error_part(error);
        break;
      case ImageRestoreActionType::RestoreVolume:
      case ImageRestoreActionType::RestoreVolumeFromLocal: {
        auto* counters = dynamic_cast<ImageRestoreLib::ImageRestoreActionState*>(action.get_state());
        const auto take_figures = [&] {
          const uint64_t written = counters->bytes_written.load();
          const uint64_t total = counters->total_bytes.load();
          {
            std::lock_guard lock(progress_mutex);
            bytes_done = static_cast<double>(written);
            bytes_total_ = static_cast<double>(total);
          }
          transfer.add(written, total);
        };
        if (step == ImageRestoreStep::ActionBegin || step == ImageRestoreStep::ActionComplete) {
          virel::StorageDisk disk;
          virel::StorageDiskVolume volume;
          describe_volume_action(action, error, line, disk, volume);
          if (step == ImageRestoreStep::ActionBegin) {
            std::lock_guard lock(progress_mutex);
            current_volume = std::make_unique<ImageRestoreLib::RestoreVolumeAction>(disk, volume);
            bytes_done = 0;
            if (counters != nullptr) {
              if (counters->resumed) {
                const uint64_t staked = counters->staked_offset.load();
                bytes_done = static_cast<double>(staked);
                counters->bytes_written.store(staked);
              }
              bytes_total_ = static_cast<double>(counters->total_bytes.load());
            }
          } else if (counters != nullptr) {
            // A restorer reports while its tasks run, not once they are
            // done: a volume restored within one report interval would keep
            // the figures of its first report, nothing written.
            take_figures();
          }
        } else if (step == ImageRestoreStep::ActionInProcess) {
          line.clear();
          if (counters != nullptr) take_figures();
          transfer.trim_when_due(
              trim_interval_, [this] { return services_.trim_working_set(); },
              "Successfully performed cleanup of working set memory.", "failed to cleanup working set");
        }
        break;
      }
      case ImageRestoreActionType::AllocateVolume:
      case ImageRestoreActionType::AdjustBCD:
      case ImageRestoreActionType::AuthorizeNAS:
      case ImageRestoreActionType::None: break;
      default: virel::log_error("Unknown action {}", action.type); return ended;
    }
  }
  // A volume restored with blocks that stayed bad counts as done, but must
  // not pass for a clean one: its item stands out in the error colour.
  if (step == ImageRestoreStep::ActionComplete && error.code == kCompletedWithErrors && !line.empty()) {
    line = "<span style='color:#c00;'>" + line + "</span>";
  }
  if (!line.empty()) {
    std::lock_guard lock(log_mutex);
    log_queue.push_back(std::move(line));
  }
  post_thread_message(kMsgRefreshProgress);
  return ended;
}

// --- painters

void ImageRestore::refresh_progress() {
  // With no browser there is nothing to paint: the figures and the log wait
  // in the page until a document comes back (on_document_recreated).
  if (!navigator().host().document_ready(frame())) return;
  if (painting_) {
    repaint_ = true;
    return;
  }
  painting_ = true;
  do {
    repaint_ = false;
    update_restore_ticker();
    update_store_notice();
    update_total_progress();
    update_item_progress();
  } while (repaint_);
  painting_ = false;
  if (run_end_waiting_) {
    run_end_waiting_ = false;
    on_run_ended();
  }
}

void ImageRestore::update_restore_ticker() {
  std::string added;
  {
    std::lock_guard lock(log_mutex);
    for (const std::string& line : log_queue) added += "<p>" + line + "</p>";
    log_queue.clear();
  }
  if (added.empty()) return;
  // The page keeps the whole log, so that a document made again (the
  // browser came back) shows it from its first line.
  ticker_html_ += added;
  set_inner_html("p4_restore_msg_ticker", virel::to_wstring(ticker_html_));
}

void ImageRestore::on_document_recreated() {
  ++documents_made_;
  if (!run_shown_) {
    repaint_before_run();
    return;
  }
  if (!run_end_shown_) call_script("disableLogoNav");
  call_script("resumeRunningPhase");
  set_inner_text("p4_company_val", virel::to_wstring(session_.choice().device.companyName));
  set_inner_text("p4_org_val", virel::to_wstring(session_.choice().device.organizationName));
  set_inner_text("p4_device_val", virel::to_wstring(session_.choice().device.deviceName));
  set_inner_html("p4_plan_val", virel::to_wstring(to_html_char_refs(session_.choice().plan_name)));
  set_inner_html("p4_restore_msg_ticker", virel::to_wstring(ticker_html_));
  update_total_ops();
  refresh_progress();
  if (connection_lost_shown_) show_connection_condition();
  if (run_end_shown_) {
    update_phase4_buttons();
  } else if (session_.stop_requested()) {
    set_disabled("p4_abort", true);
  }
}

bool ImageRestore::paint_bar(std::string_view element_id, std::string_view name, double done, double total) {
  if (!get_element(element_id)) {
    // With no document (the browser went, or the one it came back with is
    // not ready yet) there is nothing to paint, and nothing is wrong: the
    // document made again is painted from the members.
    if (navigator().host().document_ready(frame())) virel::log_error("Failed to get with for : {}", name);
    return false;
  }
  if (!set_style(element_id, "width", virel::to_wstring(percent_text(done, total)))) {
    virel::log_error("Failed to set with for : {}", name);
  }
  return true;
}

void ImageRestore::update_total_progress() {
  // Copied out, not held while painting: a document request serves the
  // queue, and what it serves may paint again or want the lock.
  int64_t begun = 0;
  int64_t total = 0;
  {
    std::lock_guard lock(progress_mutex);
    begun = actions_begun_.load();
    total = actions_total_.load();
  }
  if (!paint_bar("p4_loading_bar_total_progress_move", "PHASE_4_TOTAL_PROGRESS_BAR", static_cast<double>(begun),
                 static_cast<double>(total))) {
    return;
  }
  set_inner_html("p4_total_progress_percent_left",
                 virel::to_wstring(percent_text(static_cast<double>(begun), static_cast<double>(total))));
  set_inner_html("p4_total_progress_ops_1", virel::to_wstring(std::to_string(begun)));
}

void ImageRestore::update_item_progress() {
  double done = 0;
  double total = 1.0;
  std::string label;
  std::string disk;
  {
    std::lock_guard lock(progress_mutex);
    done = bytes_done;
    total = bytes_total_;
    if (current_volume) {
      const virel::StorageDiskVolume& volume = current_volume->targetVolume;
      label = volume.label.empty() ? six_characters(volume.id) : to_html_char_refs(volume.label);
      disk = std::to_string(current_volume->targetDisk.disk_number);
    }
  }
  if (!paint_bar("p4_loading_bar_item_progress_move", "PHASE_4_VOLUME_REST_PROGRESS_BAR", done, total)) return;
  set_inner_html("p4_item_loading_header_part_2", virel::to_wstring(label));
  set_inner_html("p4_item_loading_header_part_4", virel::to_wstring(disk));
  // Time left is known once bytes move, and nil once the volume is whole;
  // before either, or while the store is waited for, it is not known,
  // which a 00:00 would misstate.
  const bool whole = total > 0 && done >= total;
  const std::string left = whole || (transfer.rate() != 0 && !store_notice_.waiting())
                               ? virel::to_utf8(virel::format_duration(whole ? 0 : transfer.seconds_left()))
                               : std::string("--:--");
  set_inner_html("p4_item_progress_bytes_left",
                 virel::to_wstring(readable_rate_text(transfer.rate()) + "&nbsp;&nbsp;" + left));
  set_inner_html("p4_item_progress_bytes_1",
                 virel::to_wstring(readable_size_text(static_cast<uint64_t>(std::max(0.0, done)))));
  set_inner_html("p4_item_progress_bytes_2",
                 virel::to_wstring(readable_size_text(static_cast<uint64_t>(std::max(0.0, total)))));
}

void ImageRestore::update_store_notice() {
  if (!run_shown_ || run_end_shown_) return;
  uint64_t seconds = 0;
  switch (store_notice_.poll(seconds)) {
    case workflows::StoreWaitNotice::Change::waiting: {
      const std::string format = virel::to_utf8(load_localized_string(
          kStringWaitingForStore, u"Waiting for the object store, retrying in {} s", navigator().ui_language()));
      std::string text;
      try {
        text = fmt::format(fmt::runtime(format), seconds);
      } catch (const fmt::format_error&) {
        text = format;
      }
      call_script_text("setNotificationArea", virel::to_wstring(to_html_char_refs(text)));
      break;
    }
    case workflows::StoreWaitNotice::Change::answered:
      notify(kStringStoreAnswers, u"The object store answers again; the run goes on.", true);
      break;
    case workflows::StoreWaitNotice::Change::none: break;
  }
}

void ImageRestore::update_total_ops() {
  int64_t begun = 0;
  int64_t total = 0;
  {
    std::lock_guard lock(progress_mutex);
    begun = actions_begun_.load();
    total = actions_total_.load();
  }
  set_inner_html("p4_total_progress_ops_1", virel::to_wstring(std::to_string(begun)));
  set_inner_html("p4_total_progress_ops_2", virel::to_wstring(std::to_string(total)));
}

void ImageRestore::update_phase4_buttons() {
  // A failed run's colours come before the buttons: whoever sees Done sees
  // the run as it ended.
  if (session_.run_failed()) {
    refresh_progress();
    if (!set_style("p4_loading_bar_total_progress_move", "background-color", u"red")) {
      virel::log_error("Failed to set background failure color for : PHASE_4_TOTAL_PROGRESS_BAR");
    }
    if (!set_style("p4_loading_bar_item_progress_move", "background-color", u"red")) {
      virel::log_error("Failed to set background failure color for : PHASE_4_VOLUME_REST_PROGRESS_BAR");
    }
  }
  if (!set_style("p4_abort", "display", u"none")) virel::log_error("Failed to set display for : PHASE_4_ABORT_BTN");
  if (!set_style("p4_done", "display", u"block")) virel::log_error("Failed to set display for : PHASE_4_DONE_BTN");
}

} // namespace vrui::pages
