#pragma once
// The volumes on which Windows data deduplication is enabled, as the
// deduplication service's WMI provider lists them: each a volume GUID path
// without its trailing backslash ("\\?\Volume{...}"), the form volume
// enumeration looks names up in.
//
// On a workstation edition the set is empty and no WMI call is made. Every
// WMI failure is logged at error level and gives what was collected so far;
// objects whose values are missing or of another type are skipped. Runs on
// the calling thread against the current machine.

#include <string>
#include <unordered_set>

namespace virel {

std::unordered_set<std::u16string> read_dedup_volumes();

} // namespace virel
