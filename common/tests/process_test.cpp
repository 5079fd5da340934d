#include "common/process.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/tests/log_capture.h"
#include "common/tests/test_files.h"
#include "platform/machine.h"

namespace virel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using namespace std::string_literals;

struct CommandCase {
  const char* name;
  std::vector<std::string> command;
  std::string output;
  uint32_t exit_code;
};

TEST(ExecuteCommandTest, OutputAndExitCodes) {
  TempFolder dir;
  const fs::path not_executable = dir.path() / "plain.txt";
  std::ofstream(not_executable) << "echo never\n";
  const std::vector<CommandCase> cases = {
      {"no output", {"true"}, "", 0},
      {"exit code only", {"sh", "-c", "exit 3"}, "", 3},
      {"standard output", {"echo", "hello"}, "hello\n", 0},
      {"both streams in order, zero byte in the last piece",
       {"sh", "-c", "printf 'out\\n'; printf 'err\\000end' >&2; exit 5"},
       "out\nerr\0end"s,
       5},
      {"zero byte at the end", {"printf", "a\\000"}, "a\0"s, 0},
      {"argument handed over verbatim", {"printf", "%s", "a b; $(echo x) \"q\" *"}, "a b; $(echo x) \"q\" *", 0},
      {"no standard input", {"cat"}, "", 0},
      {"killed by a signal", {"sh", "-c", "kill -9 $$"}, "", 128 + 9},
      {"missing program on PATH", {"dxq-no-such-program"}, "", 2},
      {"missing program by path", {"/nonexistent/dxq"}, "", 2},
      {"not executable", {not_executable.string()}, "", 5},
      {"empty command", {}, "", 87},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pieces;
    uint32_t exit_code = 12345;
    std::string output = execute_command([&](std::string piece) { pieces += piece; }, c.command, exit_code);
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(pieces, c.output);
    EXPECT_EQ(exit_code, c.exit_code);
  }
}

// However the pipe splits a large output, every byte arrives once, zero bytes
// included, in the callback and in the result alike.
TEST(ExecuteCommandTest, LargeOutputWithZeroBytesArrivesWhole) {
  TempFolder dir;
  std::string content(700'000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) % 251);
  const fs::path file = dir.path() / "data.bin";
  std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

  std::string pieces;
  int calls = 0;
  uint32_t exit_code = 1;
  std::string output = execute_command(
      [&](std::string piece) {
        EXPECT_FALSE(piece.empty());
        pieces += piece;
        ++calls;
      },
      {"cat", file.string()}, exit_code);
  EXPECT_EQ(exit_code, 0u);
  EXPECT_EQ(output.size(), content.size());
  EXPECT_TRUE(output == content);
  EXPECT_TRUE(pieces == content);
  EXPECT_GT(calls, 1);
}

// A program left running by the command keeps the pipe open; the call ends
// with the command's own process all the same.
TEST(ExecuteCommandTest, EndsWithTheCommandNotWithWhatItStarted) {
  uint32_t exit_code = 1;
  std::string output = execute_shell_command({"sh", "-c", "sleep 60 & echo $!"}, exit_code);
  EXPECT_EQ(exit_code, 0u);
  const pid_t background = static_cast<pid_t>(std::atoi(output.c_str()));
  ASSERT_GT(background, 0);
  EXPECT_EQ(::kill(background, 0), 0) << "the call waited for the background program";
  ::kill(background, SIGKILL);
}

// Whether pid has ended: gone, or a zombie its new parent has not reaped yet.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// A stop ends the program and what it started in its group, whether the
// program still writes to the pipe or has closed its output; the output so
// far comes back with ERROR_CANCELLED.
TEST(ExecuteCommandTest, AStopEndsTheProgramAndWhatItStarted) {
  struct Case {
    const char* name;
    const char* script;
  };
  const std::vector<Case> cases = {
      {"output open", "sleep 60 & echo $! $$; exec sleep 60"},
      {"output closed", "sleep 60 >/dev/null 2>&1 & echo $! $$; exec >/dev/null 2>&1; exec sleep 60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    std::string seen;
    uint32_t exit_code = 0;
    const std::string output = execute_command(
        [&](std::string piece) {
          seen += piece;
          if (seen.find('\n') != std::string::npos) stop = true;
        },
        {"sh", "-c", c.script}, exit_code, stop);
    EXPECT_EQ(exit_code, 1223u);
    std::istringstream pids(output);
    pid_t background = 0;
    pid_t shell = 0;
    pids >> background >> shell;
    ASSERT_GT(background, 0) << output;
    ASSERT_GT(shell, 0) << output;
    EXPECT_TRUE(process_ended(shell));
    // The orphaned sleep was killed with the group; its reaping by its new
    // parent is not ours to wait for.
    for (int tries = 0; tries < 1000 && !process_ended(background); ++tries) ::poll(nullptr, 0, 10);
    EXPECT_TRUE(process_ended(background));
    if (!process_ended(background)) ::kill(background, SIGKILL);
  }
}

// Without a stop the stoppable call is the plain one.
TEST(ExecuteCommandTest, AStoppableCommandThatIsNotStoppedEndsAsItself) {
  std::atomic<bool> stop{false};
  uint32_t exit_code = 0;
  EXPECT_EQ(execute_command(nullptr, {"sh", "-c", "echo done; exit 4"}, exit_code, stop), "done\n");
  EXPECT_EQ(exit_code, 4u);
}

TEST(ExecuteCommandTest, PipeFailureIsAnErrorAndRunsNothing) {
  TempFolder dir;
  const fs::path marker = dir.path() / "ran";
  // Descriptor exhaustion is process-wide: do it in a child process.
  EXPECT_EXIT(
      {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 64;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        while (::dup(STDERR_FILENO) >= 0) {
        }
        uint32_t exit_code = 0;
        std::string output = execute_command(nullptr, {"touch", marker.string()}, exit_code);
        std::_Exit(exit_code == 4 && output.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ExecuteCommandTest, CommandRunnerRunsTheVector) {
  uint32_t exit_code = 1;
  EXPECT_EQ(command_runner({"sh", "-c", "echo $0 $1", "a", "b c"}, exit_code), "a b c\n");
  EXPECT_EQ(exit_code, 0u);
}

TEST(ExecuteCommandTest, CommandRunnerGivesTheSimulatedMachineItsOwnTools) {
  TempFolder dir;
  std::ofstream(dir.path() / "state.json") << R"({"adapters": [{"index": 3, "gateway": "10.0.0.1"}]})";
  platform::set_machine_folder(dir.path().string());
  uint32_t exit_code = 1;
  const std::string output = command_runner({"route", "delete", "0.0.0.0", "IF", "3"}, exit_code);
  // Programs the machine does not stand in for still run on the host.
  uint32_t host_exit_code = 1;
  const std::string host_output = command_runner({"sh", "-c", "echo host"}, host_exit_code);
  platform::set_machine(nullptr);
  EXPECT_EQ(exit_code, 0u);
  EXPECT_EQ(output, "OK!\r\n");
  EXPECT_EQ(read_file(dir.path() / "state.json").find("gateway"), std::string::npos);
  EXPECT_EQ(host_output, "host\n");
  EXPECT_EQ(host_exit_code, 0u);
}

TEST(LaunchProcessTest, WaitsAndReturnsTheExitCode) {
  TempFolder dir;
  const fs::path out = dir.path() / "out.txt";
  uint32_t pid = 0;
  // The arguments reach the program as they are: no quoting, no shell.
  LaunchResult result = launch_process(
      "/bin/sh", {"-c", "printf %s \"$1\" > \"$0\"; exit 7", out.string(), "a \"b\" $c"}, false, pid, true);
  EXPECT_TRUE(result.started);
  ASSERT_TRUE(result.exit_code.has_value());
  EXPECT_EQ(*result.exit_code, 7u);
  EXPECT_GT(pid, 0u);
  EXPECT_EQ(read_file(out), "a \"b\" $c");
}

TEST(LaunchProcessTest, WithoutStandardHandlesTheStreamsAreTheNullDevice) {
  TempFolder dir;
  const fs::path out = dir.path() / "fds.txt";
  uint32_t pid = 0;
  LaunchResult result = launch_process(
      "/bin/sh",
      {"-c", "s=''; for n in 0 1 2; do s=\"$s$(readlink /proc/$$/fd/$n) \"; done; echo \"$s\" > \"$0\"", out.string()},
      true, pid, true);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(read_file(out), "/dev/null /dev/null /dev/null \n");
}

TEST(LaunchProcessTest, WithoutWaitReturnsWhileTheProgramRuns) {
  uint32_t pid = 0;
  LaunchResult result = launch_process("/bin/sleep", {"60"}, true, pid, false);
  ASSERT_TRUE(result.started);
  EXPECT_FALSE(result.exit_code.has_value());
  ASSERT_GT(pid, 0u);
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

TEST(LaunchProcessTest, MissingProgramIsLoggedAndNotStarted) {
  virel::testing::LogCapture log;
  uint32_t pid = 99;
  LaunchResult result = launch_process("/nonexistent/openssl", {"version"}, true, pid, true);
  EXPECT_FALSE(result.started);
  EXPECT_FALSE(result.exit_code.has_value());
  EXPECT_EQ(pid, 99u);
  EXPECT_NE(log.text().find("failed to create process Error: 0x2, Message: The system cannot find the file specified."),
            std::string::npos)
      << log.text();
}

} // namespace
} // namespace virel
