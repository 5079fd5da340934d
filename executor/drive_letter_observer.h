#pragma once
// The process-wide observer of the boot configuration repair's temporary
// drive letters: called with each assignment's result, the letter with its
// colon ("S:"), or "" when the assignment failed. Does nothing unless a test
// replaces it; replace it on the main thread before other threads start.
// The repair runs its system tools through virel::command_runner
// (common/process.h).

#include <functional>
#include <string>

namespace ImageRestoreLib {

using DriveLetterObserver = std::function<void(const std::string& letter)>;
extern DriveLetterObserver drive_letter_observer;

} // namespace ImageRestoreLib
