#pragma once
// The log folder on the boot medium the program was started from.

#include <string>

namespace virel {

// Walks the machine's volumes in enumeration order, keeping those on a disk
// of the USB bus (a fixed disk may carry the medium's label too, and is
// never the medium) that have a mount path and a folder this process
// reaches; returns the first "<volume root>pemvo_logs" folder that exists,
// or creates it on the first such volume whose label contains "ZUVIRER-"
// (exact case). "" when no volume qualifies (or the volumes cannot be
// listed). Touches the volumes' files; works without any user interface or
// network, so logging's start-up may ask it; any thread.
std::string find_media_log_folder();

} // namespace virel
