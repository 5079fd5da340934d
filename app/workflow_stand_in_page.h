#pragma once
// WorkflowStandInPage: what the navigator shows for a workflow page whose
// class the program does not carry yet: the page's dialog template and
// document ids, a text input, the header's way back to the main menu, and
// the resume call recorded instead of acted on. It lets the main menu's
// navigation run end to end before the real pages exist.
//
// Threads: the user-interface thread, as every page.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app_navigator.h"
#include "app/pemvo_dxq_app.h"
#include "ui/page_base.h"

namespace vrui::pages {

class WorkflowStandInPage : public PageBase {
public:
  // The ids of the page it stands in for: (104, 105), (107, 106), (108, 109)
  // or (110, 111).
  WorkflowStandInPage(PageNavigator& navigator, uint32_t template_id, uint32_t html_id, PageBase& parent);

  std::vector<EventEntry> event_map() override;
  void do_data_exchange(DataExchange& exchange) override { exchange.text("stand_in_input", input_); }
  void on_page_shown() override;

  // What the real page would resume from; kept for the caller to see.
  void resume_from_record(const virel::ResumeJobInfo& record) { resumed_.push_back(record); }
  const std::vector<virel::ResumeJobInfo>& resumed() const noexcept { return resumed_; }

private:
  std::u16string input_;
  std::vector<virel::ResumeJobInfo> resumed_;
};

// The four stand-ins as the navigator's factories.
WorkflowPageFactories workflow_stand_in_factories();

} // namespace vrui::pages
