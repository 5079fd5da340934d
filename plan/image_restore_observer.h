#pragma once
// ImageRestoreObserver: the one progress callback of plans, executor
// operations and restorers. Arguments: the action the event is about (for
// the plan's begin and end a throw-away action of type None), the step, the
// result the event carries, the plan document (the JSON text the pages store
// as the resumable job's state: filled by the plan for its owner; executors
// and restorers send it empty, since the plan writes its own), a stop flag
// the receiver may set to ask for cancellation, and the plan's state (empty
// in events that a restorer sends).
//
// Whoever calls it says on which thread; the plan never enters its observer
// twice at once.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/errors.h"
#include "plan/action_types.h"

namespace ImageRestoreLib {

class ImageRestoreAction;
class ImageRestorerState;

using ImageRestoreObserver = std::function<void(
    ImageRestoreAction& action, const ImageRestoreStep& step, const ImageRestoreError& error,
    const std::string& document, std::atomic<bool>& stop, std::shared_ptr<const ImageRestorerState> state)>;

} // namespace ImageRestoreLib
