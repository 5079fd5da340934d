#include "platform/child_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

extern char** environ;

namespace platform {
namespace {

// A descriptor closed on every path out.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

bool is_runnable(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file argv[0] names, as execvp would find it; errno value on failure.
// Looked up here, before the vfork, since the child may not allocate.
int resolve_program(const std::string& name, bool search_path, std::string& path) {
  if (name.empty()) return ENOENT;
  if (!search_path || name.find('/') != std::string::npos) {
    path = name;
    return 0;
  }
  const char* list = std::getenv("PATH");
  const std::string folders = list != nullptr ? list : "/usr/local/bin:/usr/bin:/bin";
  bool denied = false;
  size_t start = 0;
  while (start <= folders.size()) {
    const size_t end = std::min(folders.find(':', start), folders.size());
    const std::string folder = end == start ? "." : folders.substr(start, end - start);
    const std::string candidate = folder + "/" + name;
    if (is_runnable(candidate)) {
      path = candidate;
      return 0;
    }
    if (::access(candidate.c_str(), F_OK) == 0) denied = true;
    start = end + 1;
  }
  return denied ? EACCES : ENOENT;
}

// Everything the child needs, made before the vfork.
struct Plan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int streams[3] = {kInheritStream, kInheritStream, kInheritStream};
  ChildOptions::Group group = ChildOptions::Group::same;
  int death_signal = 0;
  pid_t parent = 0;
  int report_fd = -1; // the write end of the exec report pipe (close-on-exec)
  int open_limit = 1024;
};

// Closes descriptors from `from` up to `to` (inclusive).
void close_range_of(int from, int to) {
  if (from > to) return;
  if (::syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(to), 0u) == 0) return;
  for (int fd = from; fd <= to; ++fd) ::close(fd);
}

// The child's side, between vfork and exec: async-signal-safe calls only,
// and no write to memory but its own stack (it shares the parent's).
[[noreturn]] void become_program(const Plan& plan) {
  int error = 0;
  // What this process catches goes back to the default: with the mask
  // opened below, a handler of ours must never run in the child.
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction action {};
    if (::sigaction(number, nullptr, &action) != 0) continue;
    if (number == SIGPIPE || (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN)) {
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      ::sigaction(number, &fallback, nullptr);
    }
  }
  if (plan.group == ChildOptions::Group::new_session && ::setsid() < 0) error = errno;
  if (plan.group == ChildOptions::Group::new_group && ::setpgid(0, 0) != 0) error = errno;
  if (error == 0 && plan.death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) error = errno;
    // The parent may have gone before the signal was asked for.
    if (error == 0 && ::getppid() != plan.parent) ::_exit(127);
  }
  for (int target = 0; error == 0 && target < 3; ++target) {
    int source = plan.streams[target];
    if (source == kInheritStream) continue;
    if (source == kNullStream) {
      source = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (source < 0) {
        error = errno;
        break;
      }
      if (source == target) continue;
    }
    if (source == target) {
      if (::fcntl(target, F_SETFD, 0) != 0) error = errno;
    } else if (::dup2(source, target) < 0) {
      error = errno;
    }
  }
  if (error == 0) {
    // Only the standard streams reach the program: descriptors another
    // thread opened without close-on-exec stay here. The report pipe
    // closes itself at the exec.
    close_range_of(3, plan.report_fd - 1);
    close_range_of(plan.report_fd + 1, plan.open_limit);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.path, plan.argv, plan.envp);
    error = errno;
  }
  while (::write(plan.report_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

} // namespace

int start_child(const std::vector<std::string>& argv, const ChildOptions& options, pid_t& pid) {
  if (argv.empty()) return EINVAL;
  std::string path;
  if (const int error = resolve_program(argv[0], options.search_path, path)) return error;

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  if (options.environment) {
    env.reserve(options.environment->size() + 1);
    for (const std::string& entry : *options.environment) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
  }

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  Fd report_read(ends[0]);
  Fd report_write(ends[1]);

  Plan plan;
  plan.path = path.c_str();
  plan.argv = args.data();
  plan.envp = options.environment ? env.data() : environ;
  plan.streams[0] = options.stdin_fd;
  plan.streams[1] = options.stdout_fd;
  plan.streams[2] = options.stderr_fd;
  plan.group = options.group;
  plan.death_signal = options.death_signal;
  plan.parent = ::getpid();
  plan.report_fd = report_write.get();
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    plan.open_limit = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
  } else {
    plan.open_limit = 65536;
  }

  // No signal handler of ours may run in the child before it has put the
  // defaults back.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  // vfork: the child borrows this process's memory until its exec instead
  // of copying its page tables, which for a process of this size (a
  // hundred megabytes, dozens of threads) took 10 ms a start against 1.4.
  // Only this thread waits meanwhile; the child writes nothing but its own
  // frames below this one, and its own errno.
  const pid_t child = ::vfork();
  if (child == 0) become_program(plan);
  const int fork_error = child < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (child < 0) return fork_error;

  // The child's report: nothing once the exec closed the pipe, else why it
  // failed.
  report_write.reset();
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return error == 0 ? ECHILD : error;
  }
  pid = child;
  return 0;
}

int run_quietly(const std::vector<std::string>& argv) {
  ChildOptions options;
  options.search_path = true;
  options.stdin_fd = kNullStream;
  options.stdout_fd = kNullStream;
  options.stderr_fd = kNullStream;
  pid_t child = 0;
  if (start_child(argv, options, child) != 0) return -1;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace platform
