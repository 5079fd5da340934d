#pragma once
// Lookups in a disk layout and the text forms that tie the model to the
// system's names for volumes and GUIDs. The member lookups and edits of
// StorageLayout are declared in disk/storage_layout.h and defined beside
// these. Everything here hands out copies; stateless; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "disk/storage_layout.h"

namespace virel {

// The partition that holds a one-extent volume: the first partition of the
// extent's disk that starts at the extent's offset ("found partition for
// volume {}" at debug). None for a volume without exactly one extent
// (nothing logged), for a disk the layout lacks ("unable to find disk {}"
// at error), or when no partition starts there (nothing logged).
[[nodiscard]] std::optional<StoragePartition> find_partition_for_volume(const StorageLayout& layout,
                                                                        const StorageDiskVolume& volume);

// The volume's `id` without the 10 characters of "\\?\Volume": for a volume
// path its braced GUID and the closing backslash. Throws std::out_of_range
// for an `id` shorter than 10 characters.
std::string volume_guid_part(const StorageDiskVolume& volume);

// The id has the form of a volume path: "\\?\Volume" (in any case), a
// braced name of letters, digits and hyphens (a GUID), and at most the
// closing backslash after it. What volume_guid_part gives of such an id is
// a plain file name.
bool is_volume_path(std::string_view id) noexcept;
// The first of the layout's volumes whose id is not of that form, or null:
// a layout from outside (the service's job record, a downloaded folder's
// layout.json) is used only when there is none.
const StorageDiskVolume* volume_without_path(const StorageLayout& layout) noexcept;

// "\\?\Volume{" + guid + "}\" for a GUID text without braces.
std::string make_volume_path(std::string_view guid);

// The text from its first "{" through its last "}"; empty when there is no
// "{" before a "}".
std::string_view braced_part(std::string_view text) noexcept;

// The braced parts of both are equal byte for byte (case matters) and not
// empty: a text without braces selects nothing.
bool same_braced_guid(std::string_view a, std::string_view b) noexcept;

// The decimal number from the first digit of a volume location to the first
// non-digit ("Disk 3" gives 3); none without a digit ("Dynamic", "").
// Throws std::out_of_range when the number does not fit 32 signed bits.
std::optional<int32_t> location_disk_number(const std::string& location);
// A volume's disk by its location, as location_disk_number reads it; none
// also for a number past 32 signed bits (a layout from outside).
std::optional<uint32_t> volume_location_disk(const StorageDiskVolume& volume) noexcept;

// Two of the system's names (drive letters, GUID texts) are the same
// without regard to ASCII case.
bool same_name_ignoring_case(std::string_view a, std::string_view b) noexcept;
// The path without the backslashes it ends with.
std::string without_trailing_backslashes(std::string path);

} // namespace virel
