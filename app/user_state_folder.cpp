/*
 * Gives each effective user one folder under the temporary folder, and hands it out only after
 * checking what is really on disk. The simulated machine's folder, when set, bypasses those
 * checks. A failure travels up as an error code, then as an empty path that callers must test for.
 */
#include "app/user_state_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "common/logging.h"

namespace virel {

std::filesystem::path temporary_folder() {
  boost::system::error_code error;
  const boost::filesystem::path folder = boost::filesystem::temp_directory_path(error);
  if (error) return "/tmp";
  return std::filesystem::path(folder.string());
}

std::filesystem::path user_state_folder(std::error_code& error) {
  error.clear();
  const uid_t uid = ::geteuid();
  const std::filesystem::path folder = temporary_folder() / ("dxq-" + std::to_string(uid));
  // EEXIST goes on to the checks below, since an earlier or concurrent run may have made the
  // folder.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = std::error_code(errno, std::generic_category());
    return {};
  }
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0) {
    error = std::error_code(errno, std::generic_category());
    return {};
  }
  // lstat reports a link as itself, so S_ISDIR refuses it. Mode 0750 leaves 050 under the mask and
  // is refused too.
  if (!S_ISDIR(status.st_mode) || status.st_uid != uid || (status.st_mode & 077) != 0) {
    error = std::make_error_code(std::errc::permission_denied);
    return {};
  }
  return folder;
}

std::filesystem::path machine_state_folder() {
  const char* machine = std::getenv("DXQ_MACHINE");
  if (machine != nullptr && *machine != '\0') return machine;
  std::error_code error;
  std::filesystem::path folder = user_state_folder(error);
  if (error)
    log_error("unable to prepare the state folder {}: {}", (temporary_folder() / "dxq-<uid>").string(),
              error.message());
  return folder;
}

std::filesystem::path crash_folder() {
  const std::filesystem::path folder = machine_state_folder();
  // Appending to an empty path would give the relative path "crash".
  return folder.empty() ? folder : folder / "crash";
}

} // namespace virel
