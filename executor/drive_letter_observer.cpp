/*
 * Starts the observer as a do-nothing lambda, since calling an empty std::function throws.
 */
#include "executor/drive_letter_observer.h"

namespace ImageRestoreLib {

DriveLetterObserver drive_letter_observer = [](const std::string&) {};

} // namespace ImageRestoreLib
