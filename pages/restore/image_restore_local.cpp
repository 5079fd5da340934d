// The restore page's side of a local source: the choice handed to the
// session's preparation, its notifications while it unpacks, and its end
// turned into the page's records (or the reason phase 1 stays).
#include "ui/localized_strings.h"
#include "common/logging.h"
#include "common/text.h"
#include "pages/restore/image_restore.h"
#include "pages/restore/restore_texts.h"

namespace vrui::pages {

namespace {

constexpr uint32_t kStringOpeningVolumeFailed = 3134; // "Error opening volume "
constexpr uint32_t kStringDecompressing = 3397;
constexpr uint32_t kStringArchiveDamaged = 3480;

} // namespace

void ImageRestore::start_local_preparation() {
  // Unpacking an archive takes minutes: the session does it, and its
  // progress notifications show meanwhile.
  set_disabled("p1_submit", true);
  set_sources_disabled(true);
  session_.prepare_local_source(local_choice(), isWinPE());
}

bool ImageRestore::local_preparation_busy(bool warn) {
  if (!session_.preparing()) return false;
  if (warn) message_box(load_string(kStringAlreadyInProgress));
  return true;
}

void ImageRestore::on_unpack_started() {
  {
    std::lock_guard lock(notification_mutex);
    pending_notification = load_localized_string(kStringDecompressing, u"Decompressing", navigator().ui_language());
  }
  post_window_message(kMsgNotification);
}

void ImageRestore::on_unpack_progress(const std::shared_ptr<virel::ZipDecompressCtx>& context) {
  report_extraction_progress(context);
}

void ImageRestore::on_local_source_ready() { post_window_message(kMsgLocalSourceReady); }

void ImageRestore::cancel_page() {
  // Leaving the page ends its unpack: nobody is left to restore from it.
  session_.stop_preparation();
  PageBase::cancel_page();
}

int64_t ImageRestore::on_local_source_prepared() {
  using workflows::LocalSourceResult;
  const LocalSourceResult result = session_.local_result();
  if (result == LocalSourceResult::stopped) {
    set_disabled("p1_submit", false);
    set_sources_disabled(false);
    return 0;
  }
  const workflows::LocalSource& source = session_.local_source();
  if (result == LocalSourceResult::ready || result == LocalSourceResult::no_backup_files) {
    session_.choice().device = source.device;
    session_.choice().job_layouts.push_back(source.point);
    session_.choice().backup_files = source.files;
    session_.choice().division_uid = source.division_uid;
    session_.choice().node_id = source.node_id;
  }
  switch (result) {
    case LocalSourceResult::ready: status_text_.clear(); break;
    case LocalSourceResult::no_backup_files: status_text_ = load_string(kStringNoBackupFiles); break;
    case LocalSourceResult::damaged_archive: status_text_ = load_string(kStringArchiveDamaged); break;
    case LocalSourceResult::refused: status_text_ = virel::to_wstring(session_.refusal()); break;
    default: status_text_ = load_string(kStringOpeningVolumeFailed); break;
  }
  if (!archive_path.empty()) {
    // The unpack's last notification goes; a failure's reason stays in it.
    const bool unpack_failed = result == LocalSourceResult::cannot_open || result == LocalSourceResult::damaged_archive;
    call_script_text("setNotificationArea",
                     virel::to_wstring(to_html_char_refs(unpack_failed ? status_text_ : std::u16string())));
  }
  return on_plans_ready();
}

} // namespace vrui::pages
