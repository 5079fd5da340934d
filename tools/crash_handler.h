#pragma once
// The process's crash handler: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT
// it writes a crash report of the faulting thread into the crash folder
// (tools/crash_report.h), starts the uploader ("<uploader> <arguments...>
// <report path>", in a session of its own, standard handles on the null
// device) without waiting for it, and ends the process by the same signal
// with its default action.
//
// The handler allocates nothing and takes no lock: everything it uses (the
// open crash folder, the uploader's argument vector, an alternate signal
// stack for the installing thread, so that a stack overflow there is still
// reported) is prepared by install_crash_handler. Its log lines go to
// standard error with write(2). When several threads fault at once, the
// first writes the report and the others wait for the process to end.
//
// Threads: install once, from the start-up thread, before other threads
// start (they inherit nothing, but the handler is process-wide).

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace virel {

struct CrashHandlerSettings {
  // Made when missing (0700); reports are 0600.
  std::filesystem::path crash_folder;
  // The program started after a report was written, and its arguments
  // before the report's path. An empty uploader starts nothing.
  std::filesystem::path uploader;
  std::vector<std::string> uploader_arguments;
  // Names reports "<executable_name>_<seconds>.dmp"; empty: this
  // program's file name.
  std::string executable_name;
};

// Installs the handler for the five signals; a second call replaces the
// settings. An error when the crash folder cannot be prepared or a handler
// cannot be installed (nothing is installed then).
std::error_code install_crash_handler(const CrashHandlerSettings& settings);

// The signals the handler catches.
inline constexpr int kCrashSignals[] = {11 /*SIGSEGV*/, 7 /*SIGBUS*/, 4 /*SIGILL*/, 8 /*SIGFPE*/, 6 /*SIGABRT*/};

} // namespace virel
