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

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace virel {

inline constexpr std::string_view kInstanceEventName = "Global\\_corvane_event_";
inline constexpr std::string_view kCrashDumpUploadEventName = "Global\\_corvane_crash_dump_upload_event_";

// The lock file of an event: its name without the "Global\" prefix, with
// ".lock".
std::filesystem::path single_instance_lock_path(std::string_view event_name);

// What a refused start shows the user besides its log line: a box in the
// pages (the second copy of the tool), or nothing more (a process without a
// window, such as the crash-dump uploader).
using InstanceBox = std::function<void(const std::u16string& text)>;

// Takes the event's lock and keeps its descriptor in the process-wide slot
// (a descriptor already there is closed). True when the lock is now held;
// false when another process holds it or the lock file cannot be opened
// (logged); then, with warn, string 3396 ("Only one instance allowed at a
// time.") in ui_language goes to the log and standard error, and to box
// when one is given.
bool create_single_instance_event(std::string_view event_name, bool warn, uint32_t ui_language = 0x409,
                                  const InstanceBox& box = {});

// Closes the slot's descriptor, which releases its lock; nothing when empty.
void release_single_instance_event();

} // namespace virel
