#pragma once
// The FIPS step of application start-up. The FIPS provider module and the
// openssl program that installs it are built into the program; this step
// puts them where FipsManager finds them and enables FIPS mode.
//
// Files beside the executable are used only when they are byte for byte the
// built-in copies (a file prepared earlier on read-only boot media is fine).
// A missing one is written there. When one differs (changed, or left from an
// older version of the program) or can't be written, both built-in copies are
// written into a private folder and used from there, with a warning in the
// log. The OpenSSL configuration always goes into a private folder made for
// this start.
//
// Main thread only, after logging has started and before any other thread
// uses OpenSSL.

#include <filesystem>
#include <memory>

#include "common/fips_manager.h"

namespace virel {

struct FipsStartOptions {
  // Where the module and the program are looked for and written; empty: the
  // folder of the running executable.
  std::filesystem::path executable_folder;
  // Where the private folder is made; empty: the temporary folder.
  std::filesystem::path temporary_folder;
  FipsManager::Timing timing;
};

// The enabled manager, which keeps the private folder until it goes (start-up
// hands it to the service registry); null when FIPS mode can't be enabled
// (the reason is logged), in which case the process must end.
std::unique_ptr<FipsManager> start_fips_mode(const FipsStartOptions& options = {});

} // namespace virel
