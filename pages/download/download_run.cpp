// The running side of the page: the session's reports as messages, the
// outcome's finish, the progress display and the resume of an interrupted
// download.
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "ui/localized_strings.h"
#include "ui/readable_size.h"
#include "common/logging.h"
#include "common/text.h"
#include "common/time_text.h"
#include "pages/download/download_image.h"

namespace vrui::pages {

namespace {

constexpr uint32_t kStringWaitingForStore = 3500;
constexpr uint32_t kStringStoreAnswers = 3501;
constexpr uint32_t kStringNotEnoughSpace = 3502;

uint32_t check_string(workflows::DownloadCheck check) {
  return check == workflows::DownloadCheck::verification_failed ? 3440u : 3439u;
}

// The localized format filled in; the format itself when it does not take
// the values.
template <typename... Values>
std::string fill(const std::u16string& format, const Values&... values) {
  const std::string text = virel::to_utf8(format);
  try {
    return fmt::format(fmt::runtime(text), values...);
  } catch (const fmt::format_error&) {
    return text;
  }
}

} // namespace

// --- messages

bool DownloadImage::pre_translate_message(const UiMessage& message) {
  if (message.window == 0 && message.wparam == reinterpret_cast<uint64_t>(this)) {
    dispatch_page_message(message.message);
  } else if (message.window != 0 && message.window == window()) {
    if (message.message == kTimerMessage && message.wparam == kDlRepaintTimer) {
      update_download_progress();
      return true;
    }
    switch (message.message) {
      case kDlPlansReady: on_plans_ready(); return true;
      case kDlJobsReady: on_jobs_ready(); return true;
      case kDlFilesCollected: on_backup_files_collected(); return true;
      case kDlCompressing: notify(3342, u"Compressing backup files. This is a long operation..."); return true;
      case kDlTokenReused: on_token_reused(); return true;
      case kDlRunFailed:
      case kDlCheckFailed: dispatch_page_message(message.message); return true;
      default: break;
    }
  }
  return PageBase::pre_translate_message(message);
}

void DownloadImage::dispatch_page_message(uint32_t message) {
  switch (message) {
    case kDlStartRun:
    case kDlProgress:
    case kDlFinish:
    case kDlRunning:
    case kDlCollectFiles:
    case kDlRunFailed:
    case kDlStartResume:
    case kDlCheckFailed: break;
    default:
      // After a refused share sign-in, what would follow names the failure.
      if (session_.error_value() == kNasSignInFailed) {
        notify(3380, u"Failed to authenticate against specified NAS server.");
        return;
      }
  }
  // A page that is not shown starts no worker.
  if ((message == kDlStartRun || message == kDlCollectFiles || message == kDlStartResume) && !visible()) return;
  switch (message) {
    case kDlStartRun:
      set_timer(kDlRepaintTimer, kDlRepaintPeriod);
      session_.start_run();
      break;
    case kDlProgress: update_download_progress(); break;
    case kDlFinish:
      kill_timer();
      on_finish();
      break;
    case kDlRunning: show_running_buttons(); break;
    case kDlCollectFiles:
      set_element_disabled("p3_submit", true);
      session_.collect_files();
      notify(3302, u"Collecting needed backup files started ...");
      break;
    case kDlRunFailed: notify(3280, u"Action Failed"); break;
    case kDlValidating: notify(3418, u"Validating File"); break;
    case kDlFileBegins: call_script_text("setNotificationArea", u"", u""); break;
    case kDlStartResume:
      set_timer(kDlRepaintTimer, kDlRepaintPeriod);
      session_.start_resume();
      break;
    case kDlResumedDestination: {
      const std::u16string destination = session_.destination();
      context_.set_download_folder(destination);
      set_inner_text("p3_dl_location_file_selection", destination);
      break;
    }
    case kDlCheckFailed:
      if (session_.check() != workflows::DownloadCheck::none) notify(check_string(session_.check()), u"");
      break;
    default: break;
  }
}

void DownloadImage::notify(uint32_t string_id, const char16_t* fallback, bool fade) {
  call_script_text(fade ? "setNotificationAreaFade" : "setNotificationArea", load_localized_string(string_id, fallback),
                   u"");
}

void DownloadImage::on_download_event(workflows::DownloadEvent event) {
  using workflows::DownloadEvent;
  const uint64_t page = reinterpret_cast<uint64_t>(this);
  UiQueue& queue = navigator().queue();
  // The window's messages are lost once the window is gone; the page's own
  // reach it wherever it is.
  switch (event) {
    case DownloadEvent::plans_ready: queue.post_message(window(), kDlPlansReady); break;
    case DownloadEvent::jobs_ready: queue.post_message(window(), kDlJobsReady); break;
    case DownloadEvent::token_reused: queue.post_message(window(), kDlTokenReused); break;
    case DownloadEvent::files_collected: queue.post_message(window(), kDlFilesCollected); break;
    case DownloadEvent::compressing: queue.post_message(window(), kDlCompressing); break;
    case DownloadEvent::run_failed: queue.post_message(window(), kDlRunFailed); break;
    case DownloadEvent::check_failed: queue.post_message(window(), kDlCheckFailed); break;
    case DownloadEvent::running: queue.post_thread_message(kDlRunning, page); break;
    case DownloadEvent::validating: queue.post_thread_message(kDlValidating, page); break;
    case DownloadEvent::file_begins: queue.post_thread_message(kDlFileBegins, page); break;
    case DownloadEvent::resumed_destination: queue.post_thread_message(kDlResumedDestination, page); break;
    case DownloadEvent::progress: queue.post_thread_message(kDlProgress, page); break;
    case DownloadEvent::finished: queue.post_thread_message(kDlFinish, page); break;
  }
}

void DownloadImage::on_download_warning(workflows::DownloadWarning warning) {
  switch (warning) {
    case workflows::DownloadWarning::nas_sign_in_failed:
      worker_message_box(load_localized_string(3380, u"Failed to authenticate against specified NAS server."),
                         BoxIcon::error);
      break;
    case workflows::DownloadWarning::verification_failed:
      worker_message_box(load_localized_string(3440, u""), BoxIcon::warning);
      break;
    case workflows::DownloadWarning::archive_failed:
      worker_message_box(load_localized_string(3439, u""), BoxIcon::warning);
      break;
  }
}

int DownloadImage::worker_message_box(const std::u16string& text, BoxIcon icon) {
  auto answer = std::make_shared<std::promise<int>>();
  std::future<int> future = answer->get_future();
  navigator().queue().post_task([this, answer, text, icon] { answer->set_value(message_box(text, icon)); });
  return future.get();
}

void DownloadImage::on_backup_files_collected() {
  if (session_.files().files.empty()) {
    notify(3382, u"There are no backup files associated with this revision.", true);
    set_element_disabled("p3_submit", true);
  } else {
    notify(3303, u"Backup files have been collected.", true);
    set_element_disabled("p3_submit", false);
  }
}

// --- the display

void DownloadImage::update_download_progress() {
  // A document request serves the queue while it waits, so a progress
  // message can arrive inside a paint: it only asks the paint under way to
  // run again, with the numbers of then, so that an older paint never
  // finishes over a newer one.
  if (painting_) {
    repaint_ = true;
    return;
  }
  painting_ = true;
  do {
    repaint_ = false;
    paint_progress();
  } while (repaint_);
  painting_ = false;
}

void DownloadImage::paint_progress() {
  if (!get_element("p3_loading_bar_total_progress_move")) {
    // No document (the browser went or its new one is not ready yet):
    // nothing to paint; the document made again is painted from the session.
    if (navigator().host().document_ready(frame())) {
      virel::log_error("Failed to get with for : PHASE_3_TOTAL_PROGRESS_BAR");
    }
    return;
  }
  // Copied out, not held: the requests below serve the queue, and what they
  // serve may want the lock.
  const workflows::DownloadSession::Progress progress = session_.progress();
  const double scaled = progress.fraction * 100.0;
  const int percent = std::isfinite(scaled) && scaled >= 0.0 && scaled <= 100.0 ? static_cast<int>(scaled) : 0;
  std::string text = fmt::format("{}%", percent);
  if (!set_style("p3_loading_bar_total_progress_move", "width", virel::to_wstring(text))) {
    virel::log_error("Failed to set with for : PHASE_3_TOTAL_PROGRESS_BAR");
  }
  // As on the restore page: the rate of what moves now, and a time left
  // only while something moves (00:00 would say it is done).
  if (session_.download_running()) update_store_notice();
  if (const uint64_t written = progress.bytes_written; percent < 100 && written > 0) {
    const std::string left = progress.rate != 0 && !store_notice_.waiting()
                                 ? virel::to_utf8(virel::format_duration(progress.seconds_left))
                                 : std::string("--:--");
    text += " &nbsp;&nbsp;&nbsp;" + readable_size_text(written) + "&nbsp;(" + readable_rate_text(progress.rate) +
            ")&nbsp; " + left;
  }
  set_inner_html("p3_total_progress_percent_left", virel::to_wstring(text));
}

void DownloadImage::update_store_notice() {
  uint64_t seconds = 0;
  switch (store_notice_.poll(seconds)) {
    case workflows::StoreWaitNotice::Change::waiting:
      call_script_text("setNotificationArea",
                       virel::to_wstring(fill(load_localized_string(kStringWaitingForStore,
                                                                    u"Waiting for the object store, retrying in {} s"),
                                              seconds)),
                       u"");
      break;
    case workflows::StoreWaitNotice::Change::answered:
      notify(kStringStoreAnswers, u"The object store answers again; the run goes on.", true);
      break;
    case workflows::StoreWaitNotice::Change::none: break;
  }
}

std::u16string DownloadImage::failure_message() const {
  const std::optional<workflows::SpaceShortage>& shortage = session_.space_shortage();
  if (!shortage) return virel::to_wstring(session_.failure_text());
  return virel::to_wstring(
      fill(load_localized_string(kStringNotEnoughSpace, u"Not enough space in {}: {} free, {} more needed."),
           virel::to_utf8(shortage->folder), readable_size_text(shortage->free), readable_size_text(shortage->needed)));
}

void DownloadImage::show_running_buttons() {
  for (const auto& [id, name, display] :
       {std::tuple{"p3_submit", "PHASE_3_SUBMIT_BTN", u"none"}, std::tuple{"p3_cancel", "PHASE_3_CANCEL_BTN", u"none"},
        std::tuple{"p3_abort", "PHASE_3_ABORT_BTN", u"block"}}) {
    if (!set_style(id, "display", display)) virel::log_error("Failed to set display for : {}", name);
  }
}

void DownloadImage::show_finished_buttons() {
  call_script_text("setNotificationArea", u"", u"");
  // The bar as the run left it, and its colour, before Done: who sees Done
  // sees the outcome.
  if (session_.aborted() || session_.outcome() == DownloadOutcome::failed) {
    update_download_progress();
    if (!set_style("p3_loading_bar_total_progress_move", "background-color", u"red")) {
      virel::log_error("Failed to set background failure color for : PHASE_3_TOTAL_PROGRESS_BAR");
    }
  } else if (!session_.create_archive()) {
    update_download_progress();
  }
  for (const auto& [id, name, display] :
       {std::tuple{"p3_submit", "PHASE_3_SUBMIT_BTN", u"none"}, std::tuple{"p3_abort", "PHASE_3_ABORT_BTN", u"none"},
        std::tuple{"p3_cancel", "PHASE_3_CANCEL_BTN", u"none"}, std::tuple{"p3_done", "PHASE_3_DONE_BTN", u"block"}}) {
    if (!set_style(id, "display", display)) virel::log_error("Failed to set display for : {}", name);
  }
}

void DownloadImage::on_finish() {
  session_.conclude();
  const DownloadOutcome outcome = session_.outcome();
  // The finished form clears the notification area: what the outcome says
  // comes after it, so that it stays.
  show_finished_buttons();
  if (outcome == DownloadOutcome::failed) {
    if (const std::u16string failure = failure_message(); failure.size() > 1) {
      call_script_text("setNotificationArea", failure, u"");
      message_box(failure, BoxIcon::error, BoxButtons::ok);
    }
  } else if (outcome == DownloadOutcome::completed) {
    if (session_.check() != workflows::DownloadCheck::none) notify(check_string(session_.check()), u"");
    context_.show_folder(context_.download_folder() + u"\\");
  }
}

// --- resume

void DownloadImage::resume_from_record() {
  call_script("disableLogoNav");
  session_.resume_from_record();
  phase_ = 2;
  write_page();
  update_download_progress();
  call_script("resumeRunningPhase");
  navigator().queue().post_thread_message(kDlStartResume, reinterpret_cast<uint64_t>(this));
}

} // namespace vrui::pages
