#pragma once
// Test helper: runs a Debian tool (argument vector, never a shell) with its
// standard input taken from a string, and hands back its exit status and
// what it wrote. Files in a private temporary folder carry the streams, so
// no pipe can fill up and block either side.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/temp_folder.h"

extern char** environ;

namespace virel::testing {

struct ToolResult {
  int exit_code = -1; // -1: the tool could not be started or did not exit
  std::string out;
  std::string err;
};

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

inline ToolResult run_tool(const std::vector<std::string>& command, const std::string& input) {
  ToolResult result;
  if (command.empty()) return result;
  const virel::testing::TempFolder folder("dxq-tool-");
  const std::string in_path = (folder / "in").string();
  const std::string out_path = (folder / "out").string();
  const std::string err_path = (folder / "err").string();
  {
    std::ofstream in(in_path, std::ios::binary);
    in << input;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == 0) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    result.out = read_whole_file(out_path);
    result.err = read_whole_file(err_path);
  }
  return result;
}

} // namespace virel::testing
