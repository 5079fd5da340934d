#pragma once
// RestorePageProbe: how the restore page's tests set up what the page
// otherwise gets from the backup service, the machine and the user: the
// choice of phase 2, this machine's layouts, the key, the count of actions
// a run starts from, and the run's configuration. The page names it its
// friend; nothing but tests uses it. User-interface thread, while no task
// or run thread of the page runs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <memory>
#include <string>
#include <utility>

#include "pages/restore/image_restore.h"

namespace vrui::pages::testing {

class RestorePageProbe {
public:
  static workflows::RestoreChoice& choice(ImageRestore& page) { return page.session_.choice(); }
  static virel::StorageLayout& target_layout(ImageRestore& page) { return page.target_layout_; }
  static virel::StorageLayout& working_layout(ImageRestore& page) { return page.working_layout_; }
  static void set_restore_token(ImageRestore& page, std::u16string key) { page.restore_token_ = std::move(key); }
  static void set_status_text(ImageRestore& page, std::u16string text) { page.status_text_ = std::move(text); }
  static void set_actions_total(ImageRestore& page, int64_t total) { page.actions_total_.store(total); }
  static const std::shared_ptr<ImageRestoreLib::RestoreStateManagementConfig>& state_config(ImageRestore& page) {
    return page.session_.state_config();
  }
  // The figures a run starts from.
  static double bytes_total(const ImageRestore& page) { return page.bytes_total_; }
  static std::chrono::seconds trim_interval(const ImageRestore& page) { return page.trim_interval_; }
  // The run threads' message boxes not yet shown.
  static std::size_t waiting_boxes(ImageRestore& page) {
    std::lock_guard lock(page.box_gate_->mutex);
    return page.box_gate_->waiting.size();
  }
  // Whether the page still holds a plans (or jobs) task.
  static bool holds_plans_task(const ImageRestore& page) { return page.plans_task_.valid(); }
  static bool holds_jobs_task(const ImageRestore& page) { return page.jobs_task_.valid(); }
  // The browser came back: its document is ready again.
  static void document_made_again(ImageRestore& page) { page.on_document_ready(); }
};

} // namespace vrui::pages::testing
