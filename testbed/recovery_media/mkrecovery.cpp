// mkrecovery OUT.zip [--version 10|11] [--padding BYTES]: writes the test
// recovery-environment archive (recovery_archive.h) and prints its SHA-256.

#include <cstdlib>
#include <iostream>
#include <string>

#include "testbed/recovery_media/recovery_archive.h"

// The output path must come first, since options are read from the second argument on.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: mkrecovery OUT.zip [--version 10|11] [--padding BYTES]\n";
    return 2;
  }
  testbed::RecoveryArchiveOptions options;
  // Options are taken as pairs of flag and value, hence the step of two; an unknown flag stops the
  // run before anything is written.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--version") {
      options.version = std::atoi(argv[i + 1]);
    } else if (flag == "--padding") {
      options.padding_bytes = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      std::cerr << "mkrecovery: unknown option " << flag << "\n";
      return 2;
    }
  }
  try {
    // The digest is printed only once the archive is complete, so a failed run leaves standard
    // output empty.
    std::cout << testbed::make_recovery_archive(argv[1], options) << "\n";
  } catch (const std::exception& e) {
    std::cerr << "mkrecovery: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
