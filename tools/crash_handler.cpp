/*
 * Turns a fatal signal into a report file, a detached uploader process and then the ordinary death
 * by that signal. install_crash_handler does the work that may allocate: it opens the folder, lays
 * out the uploader's arguments in a HandlerState and publishes that through g_state before it
 * registers on_crash. At a crash, on_crash has the folder write the report and store its path in
 * the state, and start_uploader puts that path into the argument slot kept for it. No uploader is
 * started when the report could not be written.
 */
#include "tools/crash_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "common/unique_fd.h"
#include "tools/crash_report.h"

extern char** environ;

namespace virel {
namespace {

// The header spells kCrashSignals as plain numbers; a platform that numbers these signals
// differently fails to compile here.
static_assert(SIGSEGV == 11 && SIGBUS == 7 && SIGILL == 4 && SIGFPE == 8 && SIGABRT == 6);

constexpr std::size_t kMaxArguments = 16;
constexpr std::size_t kArgumentTextCapacity = 8192;
constexpr std::size_t kAltStackSize = 256 * 1024;

// What the handler reads, prepared by install_crash_handler. Swapped only
// while the handler is not installed.
struct HandlerState {
  std::optional<CrashReportFolder> folder;
  char argument_text[kArgumentTextCapacity] = {};
  // These pointers lead into argument_text and report_path of the same object, so a HandlerState
  // must not be copied or moved once they are set.
  char* argv[kMaxArguments + 2] = {}; // uploader, arguments, report, null
  std::size_t report_argument = 0;    // index of the report's slot; 0: no uploader
  char report_path[CrashReportFolder::kPathCapacity] = {};
  // The state this one replaced, kept (see install_crash_handler).
  HandlerState* previous = nullptr;
};

HandlerState* g_state = nullptr;
std::atomic<bool> g_entered{false};

void say(const char* text) noexcept { (void)write_all(STDERR_FILENO, text, std::strlen(text)); }

void say_number(long value) noexcept {
  char digits[24];
  int n = 0;
  // Negating in unsigned arithmetic keeps the smallest long from overflowing.
  unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  char out[25];
  int k = 0;
  if (value < 0) out[k++] = '-';
  while (n > 0) out[k++] = digits[--n];
  out[k] = '\0';
  say(out);
}

void start_uploader(HandlerState& state) noexcept {
  if (state.report_argument == 0) return;
  // The report's name holds the time of the crash, so this slot can only be filled now.
  state.argv[state.report_argument] = state.report_path;
  say("Starting crashdump submit process");
  for (std::size_t i = 0; state.argv[i] != nullptr; ++i) {
    say(" \"");
    say(state.argv[i]);
    say("\"");
  }
  say("\n");
  // _Fork runs no fork handlers: the crashed process's locks may be held.
  const pid_t pid = _Fork();
  if (pid == 0) {
    // A session of its own detaches the uploader from the crashed program's terminal and process
    // group.
    setsid();
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
      // With a standard handle closed in the crashed process, open may return 0, 1 or 2; that
      // descriptor is then in use and must stay open.
      if (null_fd > STDERR_FILENO) ::close(null_fd);
    }
    // execve searches no PATH and returns only on failure; _exit then ends the child without
    // running the parent's exit handlers.
    execve(state.argv[0], state.argv, environ);
    _exit(127);
  }
  if (pid < 0) {
    say("CreateProcess to submit crashdump failed. errno ");
    say_number(errno);
    say("\n");
    return;
  }
  say("Created process to submit crash dump PID: ");
  say_number(pid);
  say("\n");
}

void on_crash(int number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (g_entered.exchange(true)) {
    // Another thread is writing the report; its re-raise ends the process.
    for (;;) pause();
  }
  say("Creating crashdump\n");
  HandlerState* state = g_state;
  if (state != nullptr && state->folder) {
    const CrashSignal signal{number, info, context};
    const int error = state->folder->write_report(&signal, state->report_path, sizeof state->report_path);
    if (error == 0) {
      start_uploader(*state);
    } else {
      say("Failed to create dump file. errno ");
      say_number(error);
      say("\n");
    }
  }
  // SA_RESETHAND restored the default action; the raised signal is
  // delivered when the handler returns (a fault would come back anyway).
  errno = saved_errno;
  signal(number, SIG_DFL);
  raise(number);
}

std::error_code install_alternate_stack() {
  // Mapped once and reused by a later install; it is never unmapped, because the kernel keeps its
  // address.
  static void* stack = nullptr;
  if (stack == nullptr) {
    void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return {errno, std::generic_category()};
    stack = memory;
  }
  stack_t alt{};
  alt.ss_sp = stack;
  alt.ss_size = kAltStackSize;
  if (sigaltstack(&alt, nullptr) != 0) return {errno, std::generic_category()};
  return {};
}

} // namespace

std::error_code install_crash_handler(const CrashHandlerSettings& settings) {
  auto state = std::make_unique<HandlerState>();
  std::error_code error;
  std::optional<CrashReportFolder> folder =
      CrashReportFolder::open(settings.crash_folder, error, settings.executable_name);
  if (!folder) return error ? error : std::make_error_code(std::errc::io_error);
  state->folder.emplace(std::move(*folder));

  if (!settings.uploader.empty()) {
    // The limit counts the uploader too: with 15 arguments, slots 0 to 15 are taken, the report
    // gets 16 and the null 17, the last of argv.
    if (settings.uploader_arguments.size() + 1 > kMaxArguments)
      return std::make_error_code(std::errc::argument_list_too_long);
    std::size_t used = 0;
    std::size_t slot = 0;
    auto add = [&](const std::string& text) -> bool {
      if (used + text.size() + 1 > sizeof state->argument_text) return false;
      std::memcpy(state->argument_text + used, text.c_str(), text.size() + 1);
      state->argv[slot++] = state->argument_text + used;
      used += text.size() + 1;
      return true;
    };
    if (!add(settings.uploader.string())) return std::make_error_code(std::errc::argument_list_too_long);
    for (const std::string& argument : settings.uploader_arguments)
      if (!add(argument)) return std::make_error_code(std::errc::argument_list_too_long);
    // Slot 0 holds the uploader, so a report slot is at least 1 and 0 can mean no uploader. Two
    // arguments give slot 3.
    state->report_argument = slot;
    state->argv[slot + 1] = nullptr;
  }
  if ((error = install_alternate_stack())) return error;

  struct sigaction action {};
  action.sa_sigaction = on_crash;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  // The old state stays allocated: a handler of another thread may still
  // be reading it while this one is installed.
  state->previous = g_state;
  // Set before the first sigaction, so that a signal caught right after it finds its state.
  g_state = state.release();
  for (const int number : kCrashSignals)
    if (sigaction(number, &action, nullptr) != 0) return {errno, std::generic_category()};
  return {};
}

} // namespace virel
