#pragma once
// Crash reports: a small text file about the calling thread, written when the
// process meets a fault signal or when a diagnostic path asks for one.
//
// The report holds the signal, its code and fault address (when there is a
// signal), the thread's id and name, its instruction and stack pointer, its
// return addresses, the executable mappings of /proc/self/maps with the
// build id of each mapped file, and the program's version. It holds no
// memory and no other register, so no key, token or password can end up in
// it. Format, one item a line:
//
//   dxq crash report 1
//   version: 1.2.3.4
//   pid: 4242
//   thread: 4250 dxq
//   signal: 11 SIGSEGV
//   code: 2
//   fault address: 0x7f0012340000
//   instruction pointer: 0x55d0c0ffee10
//   stack pointer: 0x7ffd2a1b0c40
//   frame: 0x55d0c0ffee10
//   frame: ...
//   mapping: 55d0c0ff0000-55d0c1000000 r-xp 00001000 /opt/dxq/dxq build-id 3f2a...
//   end
//
// Without a signal the three signal lines are left out and the pointers are
// those of the writer's caller. Build ids are read from the mapped files
// (none for pseudo-mappings such as [vdso], or a file that cannot be read).
//
// Writing uses open/read/write/pread/close and stack buffers only, no
// allocation, no lock and no logger: CrashReportFolder::write_report may be
// called from a signal handler, on an alternate stack of at least 64 KiB.
// The return addresses come from the unwinder, whose library
// CrashReportFolder::open loads beforehand.

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace virel {

// What a signal handler was told about the fault. info and context are the
// handler's second and third arguments; either may be null.
struct CrashSignal {
  int number = 0;
  const siginfo_t* info = nullptr;
  const void* context = nullptr; // a ucontext_t
};

// Writes the report of the calling thread to path, created anew with mode
// 0600 (an existing file is replaced, a symbolic link at path is refused).
// signal may be null. client_pointers has nothing to qualify in this format
// and leaves the report unchanged; callers pass what they would pass anyway.
//
// True when the whole report was written. On failure logs "Failed to create
// dump file." (after "Failed to generate dump file." and the reason when the
// file was made but not filled, which is then removed) and returns false.
// Logs, so not for a signal handler: see CrashReportFolder.
bool write_minidump(const std::string& path, bool client_pointers, const CrashSignal* signal);

// The crash folder of one process, prepared at start-up so that a signal
// handler can write a report into it: "<executable>_<seconds>.dmp", mode
// 0600, seconds since 1970 UTC at the time of writing.
//
// open() allocates and may be slow; write_report() is async-signal-safe and
// may run on any thread. Two reports in the same second share a name, the
// later replacing the earlier: a crash handler lets only the first crashing
// thread write. One owner; not assignable, so that a handler can hold a
// plain pointer to it.
class CrashReportFolder {
public:
  // Creates folder when missing (mode 0700, parents as needed) and holds it
  // open. An existing folder must be a folder of this user, not a symbolic
  // link; its mode is narrowed to 0700. executable_name defaults to the file
  // name of this process's executable, version to get_app_version().
  static std::optional<CrashReportFolder> open(const std::filesystem::path& folder, std::error_code& error,
                                               std::string_view executable_name = {}, std::string_view version = {});

  CrashReportFolder(CrashReportFolder&& other) noexcept;
  CrashReportFolder& operator=(CrashReportFolder&&) = delete;
  CrashReportFolder(const CrashReportFolder&) = delete;
  CrashReportFolder& operator=(const CrashReportFolder&) = delete;
  ~CrashReportFolder();

  // Writes a report named after the current time. On success copies the
  // report's full path, NUL-terminated, into path_out when it is given and
  // path_capacity is enough (the uploader's argument vector is built from
  // it), and returns 0; otherwise returns the errno of the failing call, and
  // a report file that was made but not filled is removed.
  int write_report(const CrashSignal* signal, char* path_out = nullptr, std::size_t path_capacity = 0) const noexcept;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::string_view executable_name() const noexcept { return {executable_name_, executable_name_length_}; }

  // Room for the fixed texts a handler cannot allocate.
  static constexpr std::size_t kNameCapacity = 256;
  static constexpr std::size_t kVersionCapacity = 64;
  static constexpr std::size_t kPathCapacity = 4096;

private:
  CrashReportFolder() = default;

  int folder_fd_ = -1;
  std::filesystem::path path_;
  char path_text_[kPathCapacity] = {};
  std::size_t path_text_length_ = 0;
  char executable_name_[kNameCapacity] = {};
  std::size_t executable_name_length_ = 0;
  char version_[kVersionCapacity] = {};
};

// "<executable>_<digits>.dmp": the names write_report gives.
bool is_crash_report_name(std::string_view file_name, std::string_view executable_name);

} // namespace virel
