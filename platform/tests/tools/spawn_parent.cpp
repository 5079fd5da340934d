// A parent for the child-process tests: starts the program after "--" with
// start_child, with or without its death signal, prints the child's
// process id on a line of its own and waits for the child. The test kills
// this parent and looks at what became of the child.
//
//   spawn_parent (death|none) -- program [arguments...]
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/child_process.h"

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
    std::fprintf(stderr, "usage: spawn_parent (death|none) -- program [arguments...]\n");
    return 2;
  }
  platform::ChildOptions options;
  options.search_path = true;
  options.stdin_fd = platform::kNullStream;
  options.stdout_fd = platform::kNullStream;
  options.death_signal = std::strcmp(argv[1], "death") == 0 ? SIGKILL : 0;
  const std::vector<std::string> command(argv + 3, argv + argc);
  pid_t child = 0;
  if (const int error = platform::start_child(command, options, child)) {
    std::fprintf(stderr, "spawn_parent: %s\n", std::strerror(error));
    return 1;
  }
  std::printf("%d\n", static_cast<int>(child));
  std::fflush(stdout);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}
