#pragma once
// The workflow pages of the program, as the navigator makes them: one
// factory per dialog id. A page whose class has landed is named here; any
// id left out is the navigator's stand-in.

#include "app/app_navigator.h"

namespace vrui::pages {

WorkflowPageFactories program_workflow_pages();

} // namespace vrui::pages
