#pragma once
// Drive letters and mount points of volumes: the first free letter, moving
// a volume of a layout to a letter, and removing every mount point of a
// volume before its disk or partition changes. Every outcome is logged;
// nothing throws. The calling thread, no lock: another process may take a
// letter between the look-up and the mount, and the mount then fails.

#include <string>

#include "disk/storage_layout.h"

namespace virel {

// The first letter from C to Z that no drive uses, as one upper-case
// character; empty when none is free or the drive list cannot be read.
std::string find_free_drive_letter();

// Removes every mount point (letters and folders) of the volume, a volume
// GUID path with or without its trailing backslash. A failed removal is
// logged and the next path is tried; an unreadable list removes nothing.
void delete_volume_mount_points(const std::string& volume_id);

// Mounts the layout's volume `volume_id` (no trailing backslash) at
// `letter` ("E:\"), after removing its present mount points. True when the
// volume is mounted there afterwards (also when it already was); false
// when the volume is not in the layout or the mount is refused (the
// volume has by then lost its old mount points). The layout is only read.
bool assign_drive_letter(const StorageLayout& layout, const std::string& letter, const std::string& volume_id);

} // namespace virel
