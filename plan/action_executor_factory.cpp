/*
 * Keeps one process-wide factory function and calls it anew for each executor asked for.
 */
#include "plan/action_executor_factory.h"

#include <stdexcept>

#include "plan/image_action_executor.h"

namespace ImageRestoreLib {
namespace {

ActionExecutorFactory& installed_factory() {
  // Built on first use, so even another file's static initialiser can install into it; starts
  // empty.
  static ActionExecutorFactory factory;
  return factory;
}

} // namespace

void install_action_executor_factory(ActionExecutorFactory factory) { installed_factory() = std::move(factory); }

std::shared_ptr<IImageActionExecutor> make_action_executor() {
  const ActionExecutorFactory& factory = installed_factory();
  if (!factory) throw std::logic_error("no action executor factory is installed");
  return factory();
}

} // namespace ImageRestoreLib
