#include "platform/testing/temp_folder.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace virel::testing {
namespace {

std::filesystem::path make_folder(const std::filesystem::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder " + pattern + ": " + std::strerror(errno));
  }
  return pattern;
}

std::filesystem::path temporary_parent() {
  std::error_code error;
  std::filesystem::path parent = std::filesystem::temp_directory_path(error);
  if (error) throw std::runtime_error("no temporary folder: " + error.message());
  return parent;
}

std::filesystem::path& run_folder() {
  // Never destroyed: the atexit handler reads it after static destructors.
  static auto* folder = new std::filesystem::path();
  return *folder;
}

// A forked child (a death test of the "fast" style) inherits the handler;
// when it leaves through exit() the folder is still its parent's.
pid_t run_folder_owner = 0;

void remove_run_folder() {
  if (run_folder().empty() || ::getpid() != run_folder_owner) return;
  std::error_code ignored;
  std::filesystem::remove_all(run_folder(), ignored);
}

} // namespace

TempFolder::TempFolder(std::string_view prefix) : path_(make_folder(temporary_parent(), prefix)) {}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path enter_test_run_folder() {
  if (!run_folder().empty()) return run_folder();
  run_folder() = make_folder(temporary_parent(), "dxq-test-run-");
  run_folder_owner = ::getpid();
  if (::setenv("TMPDIR", run_folder().c_str(), 1) != 0) {
    remove_run_folder();
    throw std::runtime_error("cannot set TMPDIR: " + std::string(std::strerror(errno)));
  }
  std::atexit(remove_run_folder);
  return run_folder();
}

} // namespace virel::testing
