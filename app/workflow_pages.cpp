#include "app/workflow_pages.h"

namespace vrui::pages {

// To bring a page in, add its factory, for example
//   {vrui::pages::kRestoreDialog, [](vrui::pages::AppNavigator& navigator, vrui::pages::PageBase& parent) {
//      return std::make_unique<vrui::pages::ImageRestore>(navigator, &parent);
//    }},
WorkflowPageFactories program_workflow_pages() { return {}; }

} // namespace vrui::pages
