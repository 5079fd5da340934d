/*
 * Records shell requests by appending them to the "shell_actions" array of the saved state, and
 * turns inotify events of the machine folder into device notices. The shell calls share one path,
 * record, which asks for a scripted fault and then edits the state through SimState::update. The
 * folder watch owns a thread that sleeps in poll on the inotify queue and a stop pipe; its
 * destructor writes to the pipe and joins the thread before closing either.
 */
#include "platform/sim_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <regex>
#include <thread>

#include "platform/sim_disks.h"
#include "platform/win_error.h"
#include "platform/ascii.h"

namespace platform::sim {

namespace {

int32_t record(const SimState& state, const std::string& operation, Json action) {
  if (int32_t error = state.fault("shell", operation, std::nullopt)) return error;
  return state.update([&](Json& json) -> int32_t {
    Json& actions = json["shell_actions"];
    // A missing key arrives here as null; that, or a value of another type, is replaced so that
    // push_back has an array.
    if (!actions.is_array()) actions = Json::array();
    actions.push_back(std::move(action));
    return 0;
  });
}

std::string lower_file_name(const std::string& path) {
  return platform::ascii_lower(path.substr(path.find_last_of("/\\") + 1));
}

// The inotify watch of a folder and the thread that reads it; a pipe ends
// the thread.
class FolderWatch final : public Machine::DeviceWatch {
public:
  FolderWatch(int inotify, std::function<void()> notice) : inotify_(inotify), notice_(std::move(notice)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    // The thread starts last, once the pipe and the members it reads are set.
    thread_ = std::thread([this] { run(); });
  }
  ~FolderWatch() override {
    if (stop_[1] >= 0) {
      const char byte = 0;
      [[maybe_unused]] const ssize_t written = ::write(stop_[1], &byte, 1);
    }
    // Joining comes before the closes, because run still polls these descriptors until it returns.
    thread_.join();
    ::close(inotify_);
    if (stop_[0] >= 0) ::close(stop_[0]);
    if (stop_[1] >= 0) ::close(stop_[1]);
  }

private:
  void run() {
    static const std::regex image(R"(disk[0-9]+\.img)");
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      const int ready = ::poll(fds, stop_[0] >= 0 ? 2 : 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
      const ssize_t got = ::read(inotify_, buffer, sizeof buffer);
      if (got <= 0) continue;
      bool changed = false;
      // One read can return several events of varying size. They are merged: creating disk1.img
      // and removing disk2.img in one batch calls notice once.
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // The whole name must match, so disk12.img counts and disk12.img.tmp does not. An event
        // without a name has len 0.
        if (event->len > 0 && std::regex_match(event->name, image)) changed = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (changed && notice_) notice_();
    }
  }

  int inotify_;
  int stop_[2] = {-1, -1};
  std::function<void()> notice_;
  std::thread thread_;
};

} // namespace

int32_t initiate_system_shutdown(const SimState& state, bool reboot) {
  return record(state, "shutdown", Json{{"action", "shutdown"}, {"reboot", reboot}});
}

int32_t shell_open(const SimState& state, const std::string& file) {
  return record(state, "open", Json{{"action", "open"}, {"file", file}});
}

int32_t show_file_in_folder(const SimState& state, const std::string& path) {
  return record(state, "show_file", Json{{"action", "show_file"}, {"path", path}});
}

bool run_shell_tool(const SimState& state, const std::vector<std::string>& command, std::string& output,
                    uint32_t& exit_code) {
  if (command.size() < 2) return false;
  const std::string name = lower_file_name(command[0]);
  if ((name != "cmd.exe" && name != "cmd") || command[1] != "/c") return false;
  output.clear();
  // A scripted error becomes the exit code, while true still says that the command was recognised.
  exit_code = static_cast<uint32_t>(record(state, "command", Json{{"action", "command"}, {"command", command}}));
  return true;
}

std::unique_ptr<Machine::DeviceWatch> watch_disk_images(const std::string& folder, std::function<void()> notice) {
  const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify < 0) return nullptr;
  if (::inotify_add_watch(inotify, folder.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
    ::close(inotify);
    return nullptr;
  }
  return std::make_unique<FolderWatch>(inotify, std::move(notice));
}

} // namespace platform::sim
