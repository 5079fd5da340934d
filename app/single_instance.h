#pragma once
// One running tool per machine, and one crash-dump uploader: named events
// are advisory locks (flock) on lock files named after the events, held on
// close-on-exec descriptors so that no program the tool starts keeps them.
// A lock lives until process exit, or until release_single_instance_event
// (the self-update, before the new executable starts).
//
// The lock files sit in the simulated machine's folder when the process
// runs on one (DXQ_MACHINE), so that two tools on one machine meet; else in
// the user's state folder ("<temp>/dxq-<uid>", see user_state_folder.h).
//
// Threads: the application's start-up thread (the slot has no lock).

#include <filesystem>
#include <string>
#include <string_view>

namespace virel {

inline constexpr std::string_view kInstanceEventName = "Global\\_corvane_event_";
inline constexpr std::string_view kCrashDumpUploadEventName = "Global\\_corvane_crash_dump_upload_event_";

// The lock file of an event: its name without the "Global\" prefix, with
// ".lock".
std::filesystem::path single_instance_lock_path(std::string_view event_name);

// Takes the event's lock and keeps its descriptor in the process-wide slot
// (a descriptor already there is closed). True when the lock is now held;
// false when another process holds it or the lock file cannot be opened
// (logged); then, with warn, "Only one instance allowed at a time." goes to
// the log and standard error (no window exists yet to show it in).
bool create_single_instance_event(std::string_view event_name, bool warn);

// Closes the slot's descriptor, which releases its lock; nothing when empty.
void release_single_instance_event();

} // namespace virel
