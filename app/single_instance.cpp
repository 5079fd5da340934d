/*
 * Maps an event name to a lock file and takes an flock on it through one process-wide descriptor
 * slot. Taking a lock first releases whatever the slot holds, so a process keeps one such lock at
 * a time, and the boolean result tells the caller whether it may go on.
 */
#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "app/app_functions.h"
#include "ui/localized_strings.h"
#include "app/user_state_folder.h"
#include "common/logging.h"
#include "common/text.h"

namespace virel {
namespace {

int& slot() {
  static int fd = -1;
  return fd;
}

} // namespace

// An empty path means there is no state folder; create_single_instance_event then reports the lock
// as not held.
std::filesystem::path single_instance_lock_path(std::string_view event_name) {
  constexpr std::string_view kGlobal = "Global\\";
  if (event_name.substr(0, kGlobal.size()) == kGlobal) event_name.remove_prefix(kGlobal.size());
  const std::filesystem::path folder = machine_state_folder();
  if (folder.empty()) return {};
  return folder / (std::string(event_name) + ".lock");
}

bool create_single_instance_event(std::string_view event_name, bool warn, uint32_t ui_language,
                                  const InstanceBox& box) {
  release_single_instance_event();
  bool held = false;
  const std::filesystem::path path = single_instance_lock_path(event_name);
  if (!path.empty()) {
    // O_NOFOLLOW: a link planted in the machine's folder is not followed.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      log_error("unable to open the lock file {}: {}", path.string(), std::generic_category().message(errno));
    } else {
      // Stored before the lock is tried, so the slot owns the descriptor even after a refusal and
      // release closes it.
      slot() = fd;
      int result;
      do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
      } while (result != 0 && errno == EINTR);
      held = result == 0;
      // EWOULDBLOCK is the ordinary refusal, another holder of the lock, so it is not logged as an
      // error.
      if (!held && errno != EWOULDBLOCK) {
        log_error("unable to lock {}: {}", path.string(), std::generic_category().message(errno));
      }
    }
  }
  if (!held && warn) {
    constexpr uint32_t kStringOneInstance = 3396;
    const std::u16string text =
        vrui::pages::load_localized_string(kStringOneInstance, u"Only one instance allowed at a time.", ui_language);
    show_windowless_message_box(to_utf8(text));
    if (box) box(text);
  }
  return held;
}

void release_single_instance_event() {
  if (slot() >= 0) {
    ::close(slot());
    slot() = -1;
  }
}

} // namespace virel
