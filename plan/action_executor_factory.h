#pragma once
// Where a plan gets its executor. The executor's implementation sits above
// the plans (executor/), so the application installs its factory at
// start-up, before any plan is made, and every ImageRestorePlan constructed
// without an executor of its own asks it for one.
//
// Install on the main thread before other threads start; make may then be
// called from any thread.

#include <functional>
#include <memory>

namespace ImageRestoreLib {

class IImageActionExecutor;

using ActionExecutorFactory = std::function<std::shared_ptr<IImageActionExecutor>()>;

void install_action_executor_factory(ActionExecutorFactory factory);
// A new executor from the installed factory. Throws std::logic_error when
// none is installed (a start-up fault, not a run-time one).
std::shared_ptr<IImageActionExecutor> make_action_executor();

} // namespace ImageRestoreLib
