/*
 * Places the built-in FIPS module and openssl program in one folder and runs FipsManager on it.
 * start_fips_mode tries the executable's folder through prepare_beside_executable and falls back
 * to a private folder, which is made in either case because the OpenSSL configuration goes there.
 * That folder passes to the manager only after enable succeeds.
 */
#include "common/fips_startup.h"

#include <sys/stat.h>

#include <exception>
#include <span>
#include <string>
#include <system_error>

#include "common/digest.h"
#include "common/logging.h"
#include "platform/process_info.h"
#include "resources/resources.h"

namespace virel {
namespace {

namespace fs = std::filesystem;

// name and bytes are views and own nothing. Empty bytes mean that the build lacks the file.
struct BuiltInFile {
  std::string_view name;
  std::span<const std::byte> bytes;
  mode_t shared_mode;  // beside the executable
  mode_t private_mode; // in the private folder
};

// Makes folder / file.name hold the built-in bytes: true when a file there
// already is the built-in copy or was just written. Logs why not otherwise.
bool prepare_beside_executable(const fs::path& folder, const BuiltInFile& file) {
  const fs::path path = folder / file.name;
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // status follows links. If the lookup itself fails, exists is false as well, and the write below
  // decides.
  if (fs::exists(status)) {
    const std::string expected = calc_sha256_bytes(file.bytes.data(), file.bytes.size());
    // An empty expected digest never counts as a match, even against another empty one. Testing
    // the type first keeps directories and devices from being read.
    if (fs::is_regular_file(status) && !expected.empty() && calc_sha256_file(path) == expected) return true;
    log_warning("{} is not the copy built into this program", path.string());
    return false;
  }
  error = write_file_atomically(path, file.bytes, file.shared_mode);
  if (error) {
    log_warning("unable to write {}: {}", path.string(), error.message());
    return false;
  }
  log_info("wrote {}", path.string());
  return true;
}

} // namespace

std::unique_ptr<FipsManager> start_fips_mode(const FipsStartOptions& options) {
  const BuiltInFile files[] = {
      {resources::kFipsModule, resources::find(resources::kFipsModule), 0644, 0600},
      {resources::kOpensslProgram, resources::find(resources::kOpensslProgram), 0755, 0700},
  };
  // Both files are checked before anything is written to disk.
  for (const BuiltInFile& file : files) {
    if (file.bytes.empty()) {
      log_error("this program was built without {}, which FIPS mode needs", file.name);
      return nullptr;
    }
  }

  fs::path executable_folder = options.executable_folder;
  if (executable_folder.empty()) executable_folder = fs::path(platform::executable_path()).parent_path();

  std::error_code error;
  std::optional<PrivateFolder> folder = PrivateFolder::create("dxq-fips-", error, options.temporary_folder);
  if (!folder) {
    log_error("unable to create a private folder for the OpenSSL configuration: {}", error.message());
    return nullptr;
  }

  fs::path module_folder = executable_folder;
  bool beside = !executable_folder.empty();
  for (const BuiltInFile& file : files) {
    // Once false, beside stays false: if the module differs, the program isn't looked at, and both
    // come from the private folder. FipsManager takes a single folder for the two.
    if (beside) beside = prepare_beside_executable(executable_folder, file);
  }
  if (!beside) {
    module_folder = folder->path() / "module";
    // create_directory returns false for a folder that already exists, so only a newly made one is
    // used.
    bool written = fs::create_directory(module_folder, error) && !error;
    if (written) fs::permissions(module_folder, fs::perms::owner_all, error);
    for (const BuiltInFile& file : files) {
      // The first error stops the later writes.
      if (written && !error) error = write_file_atomically(module_folder / file.name, file.bytes, file.private_mode);
    }
    if (!written || error) {
      log_error("unable to extract FIPS dll and OpenSSL into temp directory.");
      return nullptr;
    }
    log_warning("using the FIPS provider module and openssl program built into this program from {}",
                module_folder.string());
  }

  // The empty checksum makes enable run fipsinstall at each start.
  auto manager = std::make_unique<FipsManager>(module_folder, folder->path(), std::string());
  manager->set_timing(options.timing);
  bool enabled = false;
  try {
    enabled = manager->enable();
  } catch (const std::exception& e) {
    log_error("FIPS start-up failed: {}", e.what());
  }
  if (!enabled) return nullptr;
  // The manager copied its paths at construction, so moving the folder object doesn't disturb
  // them.
  manager->keep_folder(std::move(*folder));
  return manager;
}

} // namespace virel
