// The tests' temporary folders: each test process keeps them in one run
// folder of its own and removes it as it ends, whatever its tests did. The
// processes checked here are this binary run again for one helper case.

#include "platform/testing/temp_folder.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace virel::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildMode = "DXQ_TEMP_FOLDER_CHILD";

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  return names;
}

TEST(TempFolderTest, FreshPrivateFoldersInsideTheRunFolderRemovedWithTheirContent) {
  const char* tmpdir = std::getenv("TMPDIR");
  ASSERT_NE(tmpdir, nullptr);
  EXPECT_EQ(fs::path(tmpdir).filename().string().rfind("dxq-test-run-", 0), 0u) << tmpdir;
  EXPECT_EQ(fs::temp_directory_path(), fs::path(tmpdir));

  fs::path kept;
  {
    TempFolder first("dxq-sample-");
    TempFolder second;
    EXPECT_NE(first.path(), second.path());
    EXPECT_EQ(first.path().parent_path(), fs::path(tmpdir));
    EXPECT_EQ(first.path().filename().string().rfind("dxq-sample-", 0), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(first.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(names_in(first.path()).empty());
    fs::create_directories(first / "a" / "b");
    std::ofstream(first / "a" / "b" / "file") << "x";
    kept = first.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempFolderTest, NoFolderIsAnErrorNotAnEmptyPath) {
  const std::string saved = std::getenv("TMPDIR");
  TempFolder parent;
  ::setenv("TMPDIR", (parent / "missing").c_str(), 1);
  EXPECT_THROW(TempFolder(), std::runtime_error);
  ::setenv("TMPDIR", saved.c_str(), 1);
}

// Runs this binary for ChildTest.LeavesWhatItMade with TMPDIR at parent;
// returns its exit status and what it printed.
int run_child(const fs::path& parent, const std::string& mode, std::string& output) {
  const std::string command = "TMPDIR='" + parent.string() + "' " + kChildMode + "=" + mode + " /proc/" +
                              std::to_string(::getpid()) + "/exe --gtest_filter=ChildTest.LeavesWhatItMade 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TempFolderTest, ATestProcessLeavesNothingWhateverItsTestsDid) {
  struct Case {
    const char* mode;
    int exit_code;
  };
  // pass: folders left to the end; fail: a failing test; exit: exit() in the
  // middle of a test; child: a child process killed while it holds a folder.
  const Case cases[] = {{"pass", 0}, {"fail", 1}, {"exit", 3}, {"child", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempFolder parent;
    std::string output;
    EXPECT_EQ(run_child(parent.path(), c.mode, output), c.exit_code) << output;
    EXPECT_NE(output.find("run folder " + parent.string() + "/dxq-test-run-"), std::string::npos) << output;
    EXPECT_TRUE(names_in(parent.path()).empty()) << output;
  }
}

TEST(TempFolderTest, AForkedChildLeavingThroughExitKeepsItsParentsRunFolder) {
  const fs::path run = std::getenv("TMPDIR");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(fs::is_directory(run));
}

// Only as the child of the case above.
TEST(ChildTest, LeavesWhatItMade) {
  const char* mode = std::getenv(kChildMode);
  if (mode == nullptr) GTEST_SKIP() << "runs as a child of TempFolderTest";
  std::printf("run folder %s\n", std::getenv("TMPDIR"));
  std::fflush(stdout);
  // Never destroyed; held by a static so that LeakSanitizer sees it as
  // reachable rather than as a leak that fails the child.
  static TempFolder* const leaked = new TempFolder("dxq-leaked-");
  std::ofstream(*leaked / "file") << "x";
  std::string made = (fs::temp_directory_path() / "dxq-by-hand-XXXXXX").string();
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const std::string name(mode);
  if (name == "fail") ADD_FAILURE() << "as asked";
  if (name == "exit") std::exit(3);
  if (name == "child") {
    // A shell that makes its own folder and is killed before it can tidy up.
    FILE* shell = ::popen("d=$(mktemp -d); touch \"$d/f\"; kill -9 $$", "r");
    ASSERT_NE(shell, nullptr);
    ::pclose(shell);
  }
}

} // namespace
} // namespace virel::testing
