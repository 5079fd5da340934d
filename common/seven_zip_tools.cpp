/*
 * Finds a 7-Zip program to run. The configured program is taken if it runs; otherwise a tool set
 * in a folder is used if its files match the digests from the settings, and failing that the set
 * is fetched through the registered source and checked in the same way. A file from the folder is
 * made executable and reported to the caller only after that check.
 */
#include "common/seven_zip_tools.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/digest.h"
#include "common/hex_text.h"
#include "common/logging.h"
#include "common/process.h"
#include "common/service_registry.h"

namespace virel {

namespace {

namespace fs = std::filesystem;

// SHA-256 has 32 bytes, hence 64 digits. Digests are later compared as exact strings with
// upper-case text, so one in lower case could never match and is refused here.
bool is_upper_hex_digest(const std::string& text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

std::string upper_sha256_of(const fs::path& file) {
  std::string hex = to_hex(calc_sha256_file(file));
  // Subtracting 32 maps 'a' (97) to 'A' (65); digits and upper-case letters stay as they are.
  std::transform(hex.begin(), hex.end(), hex.begin(), [](char c) { return c >= 'a' && c <= 'f' ? c - 32 : c; });
  return hex;
}

// A file that cannot be opened gives an empty string, which verify_7zip_tool_set takes as a failed
// check.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the tool without arguments; only exit code 0 counts as available.
bool configured_tool_runs(const std::string& tool) {
  uint32_t exit_code = 0;
  execute_shell_command({tool}, exit_code);
  if (exit_code != 0) {
    log_warning("7-Zip tool `{}` is not available ({})", tool, exit_code);
    return false;
  }
  return true;
}

// Lets the verified tool run; it arrives as a plain file.
bool make_executable(const fs::path& file) {
  std::error_code error;
  // The add option keeps the permission bits already there, and the error_code form reports a
  // failure without throwing.
  fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add,
                  error);
  if (error) log_error("cannot make {} executable: {}", file.string(), error.message());
  return !error;
}

} // namespace

// Gives all three digests or three empty strings, so callers may test the first alone. An empty
// setting ends the search silently; a malformed one is logged.
std::array<std::string, 3> carried_7zip_digests() {
  std::array<std::string, 3> digests;
  for (size_t i = 0; i < digests.size(); ++i) {
    digests[i] = setting_text(*kSevenZipDigestSettings[i]);
    if (digests[i].empty()) return {};
    if (!is_upper_hex_digest(digests[i])) {
      log_error("{} is no SHA-256 digest in upper-case hexadecimal digits; no 7-Zip tool set is trusted",
                kSevenZipDigestSettings[i]->key);
      return {};
    }
  }
  return digests;
}

bool verify_7zip_tool_set(const fs::path& folder, const std::array<std::string, 3>& digests) {
  if (std::any_of(digests.begin(), digests.end(), [](const std::string& d) { return d.empty(); })) return false;
  const std::string text = read_text(folder / kSevenZipManifest);
  if (text.empty()) return false;
  log_info("validating hashes.");
  // With these arguments bad JSON yields a discarded value instead of an exception; it is no
  // object, so the check fails below.
  const nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
  bool matched = manifest.is_object();
  // The manifest's order: the tool, then its libraries.
  for (const size_t i : {size_t{1}, size_t{0}, size_t{2}}) {
    if (!matched) break;
    const char* name = kSevenZipToolFiles[i];
    const auto member = manifest.find(name);
    // The order of the tests matters: the entry must exist before it is read and be a string
    // before get, which would throw otherwise. The file is hashed last, only once the manifest
    // agrees. Both must equal the digest from the settings, so the manifest alone cannot vouch for
    // a file. Names and digests share the index i, so their orders must agree.
    matched = member != manifest.end() && member->is_string() && member->get<std::string>() == digests[i] &&
              upper_sha256_of(folder / name) == digests[i];
  }
  if (!matched) log_error("hash validation for downloads failed.");
  return matched;
}

std::string seven_zip_tool() { return setting_text(kSevenZipSetting); }

// On false, tool still holds the configured name; the path in folder replaces it only after the
// set is verified and executable.
bool provision_7zip_tools(const fs::path& folder, std::string& tool) {
  tool = seven_zip_tool();
  if (configured_tool_runs(tool)) return true;

  const std::array<std::string, 3> digests = carried_7zip_digests();
  if (digests[0].empty()) {
    log_info("no 7-Zip tool set is trusted without the digests it must match");
    return false;
  }
  const fs::path executable = folder / kSevenZipExecutable;
  std::error_code error;
  // An error while looking at the file counts as not present and leads on to fetching.
  if (fs::is_regular_file(executable, error)) {
    if (verify_7zip_tool_set(folder, digests)) {
      log_trace("7za.exe already exists, nothing to do.");
      if (!make_executable(executable)) return false;
      tool = executable.string();
      return true;
    }
    log_warning("the 7-Zip tool set in {} does not match its digests; fetching it again", folder.string());
  }

  // get_service would end the process if no source were registered, so this is asked first.
  if (!has_service<SevenZipToolSource>()) {
    log_info("no source of the 7-Zip tool set is registered");
    return false;
  }
  SevenZipToolSource* source = get_service<SevenZipToolSource>();
  std::vector<const char*> names(kSevenZipToolFiles.begin(), kSevenZipToolFiles.end());
  names.push_back(kSevenZipManifest);
  for (const char* name : names) {
    const fs::path target = folder / name;
    // A tool file that stays behind from before must not pass for a fetched one.
    fs::remove(target, error);
    // Removing a file that does not exist sets no error, so a first fetch into an empty folder
    // passes.
    if (error) {
      log_error("Failed to open file for writing: {}", name);
      return false;
    }
    // A failed file fails the check below; the rest are still fetched, so
    // that the log names every file the host did not serve.
    if (!source->fetch(name, target)) log_error("the 7-Zip tool file {} was not fetched", name);
  }
  // This check decides, not the results of fetch: a file reported as fetched must still match its
  // digest.
  if (!verify_7zip_tool_set(folder, digests)) return false;
  if (!make_executable(executable)) return false;
  tool = executable.string();
  return true;
}

bool provision_7zip_tools(std::string& tool) {
  std::error_code error;
  const fs::path folder = fs::current_path(error);
  // Without a known current directory there is nowhere to keep a tool set, so only the configured
  // tool is tried.
  if (error) {
    tool = seven_zip_tool();
    return configured_tool_runs(tool);
  }
  return provision_7zip_tools(folder, tool);
}

} // namespace virel
