// samba_server: starts the testbed's Samba server (samba_server.h) and
// prints one JSON line that describes it: host, port, share, UNC path, the
// share user's name, password and domain, the share's folder, the smb.conf
// and authentication file for smbclient. The server runs until the end of
// standard input or SIGTERM, SIGINT or SIGHUP (with --no-stdin only the
// signals count), then stops smbd and removes its folder.
//
//   samba_server [--guest] [--share NAME] [--password TEXT] [--no-stdin]
//
// --guest serves the share to guests ("map to guest = Bad User"). A server
// that cannot start prints its reason on standard error and exits with 1.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "testbed/samba/samba_server.h"

namespace {

int usage() {
  std::cerr << "usage: samba_server [--guest] [--share NAME] [--password TEXT] [--no-stdin]\n";
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  testbed::SambaServerOptions options;
  bool watch_stdin = true;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--guest") {
      options.map_to_guest = true;
    } else if (argument == "--no-stdin") {
      watch_stdin = false;
    } else if ((argument == "--share" || argument == "--password") && i + 1 < argc) {
      (argument == "--share" ? options.share : options.password) = argv[++i];
    } else {
      return usage();
    }
  }

  // Blocked before smbd starts, so that a signal during start-up waits for
  // the loop below instead of leaving smbd behind.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::cerr << "samba_server: signalfd: " << std::strerror(errno) << "\n";
    return 1;
  }

  try {
    testbed::SambaServer server(options);
    std::cout << server.description().dump() << std::endl;
    for (;;) {
      pollfd waits[2] = {{signal_fd, POLLIN, 0}, {0, POLLIN, 0}};
      const int ready = poll(waits, watch_stdin ? 2 : 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || waits[0].revents != 0) break;
      if (waits[1].revents != 0) {
        char chunk[4096];
        const ssize_t got = read(0, chunk, sizeof chunk);
        if (got <= 0 && !(got < 0 && errno == EINTR)) break; // the end of input ends the server
      }
    }
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
