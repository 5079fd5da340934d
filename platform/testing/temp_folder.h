#pragma once
// Temporary folders of the tests, and the one folder a test process keeps
// them all in.
//
// Every test binary's main (test_main.cpp) first calls
// enter_test_run_folder: it makes "<$TMPDIR or /tmp>/dxq-test-run-XXXXXX",
// points TMPDIR at it for this process and every child it starts (death-test
// children, the testbed's servers, the scripts and tools the tests run), and
// removes it with all it holds when the process exits through main's return
// or exit(). A test that
// fails, a child that is killed or a death-test child that ends with _exit
// therefore leaves nothing behind once its test process ends; a test process
// that is itself killed leaves this one folder (./test removes the parent it
// gave all of them).
//
// A child forked without exec that leaves through exit() does not remove
// its parent's run folder.
//
// TempFolder: a fresh, empty folder (mode 0700) under the temporary folder,
// removed with its content when the object goes. Construction throws
// std::runtime_error when no folder can be made, so that a test never writes
// beside an empty path. Objects may be used from any thread; one owner each.

#include <filesystem>
#include <string>
#include <string_view>

namespace virel::testing {

class TempFolder {
public:
  // "<temporary folder>/<prefix>XXXXXX".
  explicit TempFolder(std::string_view prefix = "dxq-test-");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::string string() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

// Makes this process's run folder and sets TMPDIR to it (before any thread
// starts: setenv is not safe against concurrent getenv). Removal is
// registered with atexit, so that it runs after the function-local statics
// that were built later (a shared PKI folder, a server) are destroyed.
// Returns the folder; throws std::runtime_error when it cannot be made.
std::filesystem::path enter_test_run_folder();

} // namespace virel::testing
