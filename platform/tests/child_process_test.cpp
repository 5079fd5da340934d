// Programs started with start_child: what the program finds (its streams,
// its environment, its signal mask, no descriptors of ours), why one does
// not start, and what becomes of a child whose parent is killed. For the
// last, this test process makes itself the subreaper of its descendants, so
// that an orphaned child comes back to it and waitpid tells how it ended.
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/temp_folder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Runs `sh -c script` with its output into a file; the output.
std::string output_of(const std::string& script, ChildOptions options, const fs::path& folder) {
  const fs::path file = folder / "out.txt";
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(out, 0);
  options.stdout_fd = out;
  options.search_path = true;
  pid_t pid = 0;
  EXPECT_EQ(start_child({"sh", "-c", script}, options, pid), 0);
  ::close(out);
  const int status = wait_status(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << script << " " << status;
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ChildProcessTest, TheProgramGetsItsStreamsEnvironmentAndSignalsAndNothingElseOfOurs) {
  virel::testing::TempFolder folder("dxq-child-");
  // A descriptor of ours without close-on-exec, as another thread may hold.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  // A signal this process ignores and one it blocks: neither reaches the
  // program so.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t mask_before;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask_before), 0);

  ChildOptions options;
  EXPECT_EQ(output_of("ls /proc/self/fd | sort -n | tr '\\n' ' '", options, folder.path()), "0 1 2 3 ");
  EXPECT_EQ(output_of("grep -E '^(SigBlk|SigIgn)' /proc/self/status | tr -d ' \\t'", options, folder.path()),
            "SigBlk:0000000000000000\nSigIgn:0000000000000000\n");
  options.environment = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  EXPECT_EQ(output_of("printf '%s|%s' \"$ONLY\" \"${HOME-none}\"", options, folder.path()), "this|none");
  options.environment.reset();
  options.stdin_fd = kNullStream;
  EXPECT_EQ(output_of("wc -c < /dev/stdin; readlink /proc/self/fd/0", options, folder.path()), "0\n/dev/null\n");

  ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  ::sigaction(SIGPIPE, &before, nullptr);
  ::close(stray);
}

TEST(ChildProcessTest, AProgramThatCannotRunGivesItsReason) {
  virel::testing::TempFolder folder("dxq-child-");
  const fs::path plain = folder.path() / "not-runnable";
  std::ofstream(plain) << "#!/bin/sh\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::vector<std::string> argv;
    bool search_path;
    int error;
  };
  const Case cases[] = {
      {{"dxq-no-such-program-anywhere"}, true, ENOENT},
      {{(folder.path() / "missing").string()}, false, ENOENT},
      {{plain.string()}, false, EACCES},
      {{"sh"}, false, ENOENT}, // not looked up: no such file here
      {{}, true, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "(none)" : c.argv[0]);
    ChildOptions options;
    options.search_path = c.search_path;
    pid_t pid = -1;
    EXPECT_EQ(start_child(c.argv, options, pid), c.error);
    EXPECT_EQ(pid, -1);
  }
  // Nothing was left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// spawn_parent starts `sleep 30` with start_child and waits for it; the test
// kills spawn_parent with SIGKILL. With the death signal the orphan ends at
// once by SIGKILL; without it, it sleeps on (here until the test ends it with
// SIGTERM), as the tool's successor after an update must.
TEST(ChildProcessTest, AChildDiesWithAParentThatIsKilledUnlessItIsMeantToOutliveIt) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Reset {
    ~Reset() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } reset;
  struct Case {
    const char* mode;
    int ended_by; // the signal that ended the child
  };
  for (const Case& c : {Case{"death", SIGKILL}, Case{"none", SIGTERM}}) {
    SCOPED_TRACE(c.mode);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ChildOptions options;
    options.stdout_fd = ends[1];
    pid_t parent = 0;
    ASSERT_EQ(start_child({DXQ_SPAWN_PARENT, c.mode, "--", "sleep", "30"}, options, parent), 0);
    ::close(ends[1]);
    std::string line;
    char byte = 0;
    while (::read(ends[0], &byte, 1) == 1 && byte != '\n') line += byte;
    ::close(ends[0]);
    const pid_t child = static_cast<pid_t>(std::stol(line));
    ASSERT_GT(child, 0);

    ASSERT_EQ(::kill(parent, SIGKILL), 0);
    const int parent_status = wait_status(parent);
    EXPECT_TRUE(WIFSIGNALED(parent_status) && WTERMSIG(parent_status) == SIGKILL);
    if (c.ended_by == SIGTERM) {
      ASSERT_EQ(::kill(child, SIGTERM), 0);
    }
    // The orphan is this process's now.
    const int status = wait_status(child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.ended_by);
  }
}

} // namespace
} // namespace platform
