/*
 * Keeps one folder per name in a process-wide map, making it on the first request and handing out
 * the same path afterwards.
 */
#include "fuzz/work_folder.h"

#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

namespace virel::fuzz {
namespace {

struct Folder {
  std::filesystem::path path;
  explicit Folder(const std::string& name) {
    std::filesystem::path parent = "/dev/shm";
    if (::access(parent.c_str(), W_OK | X_OK) != 0) parent = std::filesystem::temp_directory_path();
    path = parent / ("dxq-fuzz-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

} // namespace

const std::filesystem::path& work_folder(const std::string& name) {
  static std::mutex mutex;
  // No entry is erased or replaced, so a returned reference holds until the map's destruction at
  // normal exit removes the folders.
  static std::map<std::string, std::unique_ptr<Folder>> folders; // guarded by mutex
  std::lock_guard lock(mutex);
  auto& folder = folders[name];
  if (!folder) folder = std::make_unique<Folder>(name);
  return folder->path;
}

} // namespace virel::fuzz
