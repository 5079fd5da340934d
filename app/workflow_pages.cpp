#include "app/workflow_pages.h"

#include "app/download_page_context.h"

namespace vrui::pages {

// To bring a page in, add its factory, for example
//   {vrui::pages::kRestoreDialog, [](vrui::pages::AppNavigator& navigator, vrui::pages::PageBase& parent) {
//      return std::make_unique<vrui::pages::ImageRestore>(navigator, &parent);
//    }},
WorkflowPageFactories program_workflow_pages() { return {{kDownloadDialog, make_download_page}}; }

} // namespace vrui::pages
