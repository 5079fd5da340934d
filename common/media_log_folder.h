#pragma once
// The log folder on the boot medium the program was started from.

#include <string>

namespace virel {

// Walks the machine's volumes in enumeration order and returns the first
// "<volume root>pemvo_logs" folder that exists; a volume whose label contains
// "ZUVIRER-" gets the folder created. "" when no volume qualifies (or the
// volumes cannot be listed). Touches the volumes' files; main thread.
std::string find_media_log_folder();

} // namespace virel
