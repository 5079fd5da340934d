/*
 * Supplies placeholder pages for the four workflow dialogs, so that navigation has something to
 * show for each. The factory map ties a dialog id to a maker and a resume handler; the maker
 * builds a page over its parent, and the handler passes it the job record to keep.
 */
#include "app/workflow_stand_in_page.h"

#include <memory>

#include "common/text.h"

namespace vrui::pages {

WorkflowStandInPage::WorkflowStandInPage(PageNavigator& navigator, uint32_t template_id, uint32_t html_id,
                                         PageBase& parent)
    : PageBase(navigator, template_id, html_id, &parent, Placement{}) {}

std::vector<PageBase::EventEntry> WorkflowStandInPage::event_map() {
  // Starts from the base entries so that the base page's own events keep working.
  std::vector<EventEntry> entries = PageBase::event_map();
  entries.push_back({{"header_icon_left_img", false, "onclick"}, [this](const std::string&) { cancel_page(); }});
  entries.push_back(
      {{std::string(kGlobalStringTable), true, "onclick"}, [this](const std::string&) { load_global_string_table(); }});
  return entries;
}

void WorkflowStandInPage::on_page_shown() {
  // Html id 105 shows as "Page 105".
  set_inner_text("stand_in_page", u"Page " + virel::to_wstring(std::to_string(html_id())));
}

WorkflowPageFactories workflow_stand_in_factories() {
  auto make = [](uint32_t template_id, uint32_t html_id) -> WorkflowPage {
    // The ids are captured by value because the factories outlive this call.
    return {[template_id, html_id](AppNavigator& navigator, PageBase& parent) -> std::unique_ptr<PageBase> {
              return std::make_unique<WorkflowStandInPage>(navigator, template_id, html_id, parent);
            },
            [](PageBase& page, const virel::ResumeJobInfo& record) {
              // A page of another class gives null here, and the record is dropped.
              if (auto* stand_in = dynamic_cast<WorkflowStandInPage*>(&page)) stand_in->resume_from_record(record);
            }};
  };
  return {{kBootMediaDialog, make(kBootMediaDialog, 105)},
          {kRestoreDialog, make(kRestoreDialog, 106)},
          {kDownloadDialog, make(kDownloadDialog, 109)},
          {kDriverInstallDialog, make(kDriverInstallDialog, 111)}};
}

} // namespace vrui::pages
