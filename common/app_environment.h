#pragma once
// Facts about the environment the application runs in, worked out by the
// application shell and read by the common runtime.

#include <filesystem>

namespace virel {

// True when the process runs in a Windows pre-installation environment: the
// key HKEY_LOCAL_MACHINE\System\ControlSet001\Control\MiniNT opens with read,
// create-sub-key and set-value rights. Worked out on the first call and kept
// for the life of the process; safe on any thread.
bool is_winpe();

// The file the logger is writing; empty when no log file is open.
std::filesystem::path get_log_file_path();

namespace testing_hooks {
// Forgets the kept is_winpe answer, so that the next call asks the machine
// again. Tests only.
void reset_is_winpe();
} // namespace testing_hooks

} // namespace virel
