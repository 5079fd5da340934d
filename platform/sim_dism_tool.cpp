/*
 * Recognises a dism command line, copies the driver packages it names into an offline Windows
 * volume, and answers with console text and an exit code. run_dism_tool asks for a scripted fault
 * first; only without one does run get the words after the program name. It checks switches,
 * Windows folder, driver folder and package list in that order, before the first write. Each
 * accepted package then goes through add_package, which reaches the volume through a VolumeWriter.
 * The command and its exit code are added to the state file last, so failed runs are recorded too.
 */
#include "platform/sim_dism_tool.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/host_files.h"
#include "platform/sim_volumes.h"
#include "platform/win_error.h"
#include "platform/ascii.h"

namespace platform::sim {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kErrorFunctionFailed = 1627;

// Only the part after the last slash of either kind counts, in any case: "C:\Tools\DISM.EXE" gives
// "dism.exe" and matches.
bool is_dism(const std::string& program) {
  const size_t slash = program.find_last_of("/\\");
  const std::string name = platform::ascii_lower(program.substr(slash == std::string::npos ? 0 : slash + 1));
  return name == "dism" || name == "dism.exe";
}

// The value of "/name:value" when word is that switch.
bool switch_value(const std::string& word, const std::string& name, std::string& value) {
  const std::string prefix = "/" + name + ":";
  // Only the word is lowered, so name must come in lower case. The value keeps its own case, and
  // "/driver:" matches with an empty value, which run refuses later.
  if (word.size() < prefix.size() || platform::ascii_lower(word.substr(0, prefix.size())) != prefix) return false;
  value = word.substr(prefix.size());
  return true;
}

// Blanks are dropped and letters lowered before the test, so "[ Version ]" counts, as does a line
// with more text after the bracket. A file that cannot be opened yields no lines and is taken as
// having no section.
bool has_version_section(const fs::path& inf) {
  std::ifstream in(inf, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    std::string trimmed;
    for (char c : line)
      if (!std::isspace(static_cast<unsigned char>(c)))
        trimmed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (trimmed.rfind("[version]", 0) == 0) return true;
  }
  return false;
}

// A folder that cannot be opened gives an empty list, since the iterator then starts at its end.
std::vector<fs::path> inf_files(const fs::path& folder, bool recurse) {
  std::vector<fs::path> found;
  std::error_code ec;
  auto take = [&](const fs::directory_entry& entry) {
    if (entry.is_regular_file(ec) && platform::ascii_lower(entry.path().extension().string()) == ".inf")
      found.push_back(entry.path());
  };
  if (recurse) {
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) take(entry);
  } else {
    for (const auto& entry : fs::directory_iterator(folder, ec)) take(entry);
  }
  // Directory order is unspecified; sorting keeps the installation order and the numbered output
  // the same from run to run.
  std::sort(found.begin(), found.end());
  return found;
}

// Puts the volume's root before each path by plain joining, so root must end in a backslash: "E:\"
// and "Windows" give "E:\Windows".
class VolumeWriter {
public:
  VolumeWriter(std::shared_ptr<const SimState> state, std::string root)
      : state_(std::move(state)), root_(std::move(root)) {}

  int32_t status(const std::string& path, FileKind& kind) const {
    return volume_file_status(state_, root_ + path, kind);
  }
  int32_t folders(const std::string& path) const { return create_volume_folders(state_, root_ + path); }
  int32_t write(const std::string& path, const std::string& bytes) const {
    return write_volume_file(state_, root_ + path, bytes);
  }

private:
  std::shared_ptr<const SimState> state_;
  std::string root_;
};

// The package's folder, its sub-folders included, into the driver store.
int32_t add_package(const VolumeWriter& volume, const fs::path& inf) {
  // The store folder takes the file name with its extension. Packages from different folders whose
  // inf files share a name therefore land in the same store folder.
  const std::string store = "Windows\\System32\\DriverStore\\FileRepository\\" + inf.filename().string();
  if (int32_t error = volume.folders(store)) return error;
  std::error_code ec;
  const fs::path package = inf.parent_path();
  // An iteration error ends the loop through ec and becomes kErrorReadFault at the end. Files
  // copied before any failure stay in the volume.
  for (auto it = fs::recursive_directory_iterator(package, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string relative = fs::relative(it->path(), package, ec).string();
    std::replace(relative.begin(), relative.end(), '/', '\\');
    const std::string target = store + "\\" + relative;
    // The iterator gives a folder before its contents, so the target folder is made before the
    // files that go into it.
    if (it->is_directory(ec)) {
      if (int32_t error = volume.folders(target)) return error;
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    std::string bytes;
    if (int32_t error = read_host_file(it->path(), bytes)) return error;
    if (int32_t error = volume.write(target, bytes)) return error;
  }
  return ec ? kErrorReadFault : 0;
}

uint32_t run(const std::shared_ptr<const SimState>& state, const std::vector<std::string>& args, std::string& output) {
  std::string image;
  std::string driver;
  bool add_driver = false;
  bool recurse = false;
  for (const auto& word : args) {
    std::string value;
    if (switch_value(word, "image", value)) {
      image = value;
    } else if (switch_value(word, "driver", value)) {
      driver = value;
    } else if (platform::ascii_lower(word) == "/add-driver") {
      add_driver = true;
    } else if (platform::ascii_lower(word) == "/recurse") {
      recurse = true;
    } else if (platform::ascii_lower(word) != "/forceunsigned") {
      // "/forceunsigned" is accepted without effect. Any other unknown word ends the run before
      // the volume is looked at.
      output += "Error: 87\n\nThe option " + word + " is unknown.\n";
      return kErrorInvalidParameter;
    }
  }
  if (image.empty() || driver.empty() || !add_driver) {
    output += "Error: 87\n\nThe add-driver option needs /image and /driver.\n";
    return kErrorInvalidParameter;
  }
  // "E:", "E:\" and "E:/" all become "E:\", the form VolumeWriter needs.
  std::string root = image;
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  root += "\\";
  const VolumeWriter volume(state, root);
  FileKind kind = FileKind::missing;
  if (int32_t error = volume.status("Windows", kind); error != 0 || kind != FileKind::folder) {
    output += "Error: 3\n\nThe Windows directory was not found at " + root + ".\n";
    return kErrorPathNotFound;
  }
  std::string host;
  std::error_code ec;
  if (resolve_windows_path(state, driver, host) != 0 || !fs::is_directory(host, ec)) {
    output += "Error: 3\n\nThe driver folder " + driver + " was not found.\n";
    return kErrorPathNotFound;
  }
  const std::vector<fs::path> packages = inf_files(host, recurse);
  if (packages.empty()) {
    output += "Error: 2\n\nNo driver packages were found in " + driver + ".\n";
    return kErrorFileNotFound;
  }
  output += fmt::format("Searching for driver packages to install...\nFound {} driver package(s) to install.\n",
                        packages.size());
  uint32_t result = 0;
  size_t index = 0;
  for (const auto& inf : packages) {
    output += fmt::format("Installing {} of {} - {}: ", ++index, packages.size(), inf.string());
    if (!has_version_section(inf)) {
      output += "Error - The driver package could not be installed.\n";
      // A refused package lets the loop go on, and later successes do not reset this result. A
      // file error below ends the whole run at once instead.
      result = kErrorFunctionFailed;
      continue;
    }
    if (int32_t error = add_package(volume, inf)) {
      output += fmt::format("Error - {}\n", error);
      return static_cast<uint32_t>(error);
    }
    output += "The driver package was successfully installed.\n";
  }
  output += result == 0 ? "The operation completed successfully.\n" : "Error: 1627\n";
  return result;
}

} // namespace

bool run_dism_tool(std::shared_ptr<const SimState> state, const std::vector<std::string>& command, std::string& output,
                   uint32_t& exit_code) {
  // False leaves output and exit_code untouched, so the caller can offer the command to another
  // tool.
  if (command.empty() || !is_dism(command[0])) return false;
  output.clear();
  if (int32_t error = state->fault("tool", "dism", std::nullopt)) {
    exit_code = static_cast<uint32_t>(error);
  } else {
    exit_code = run(state, std::vector<std::string>(command.begin() + 1, command.end()), output);
  }
  const int32_t recorded = state->update([&](Json& all) -> int32_t {
    auto& runs = all["dism_runs"];
    // A missing or wrongly typed "dism_runs" is replaced by an empty array, because push_back
    // needs one.
    if (!runs.is_array()) runs = Json::array();
    runs.push_back({{"command", command}, {"exit_code", exit_code}});
    return 0;
  });
  (void)recorded; // the run's own result stands either way
  return true;
}

} // namespace platform::sim
