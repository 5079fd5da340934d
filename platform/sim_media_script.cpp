/*
 * Carries out a makewinpemedia.cmd command line, turning a prepared working directory into an ISO
 * file or a bootable volume in a simulated disk image. run_media_script recognises the command,
 * checks its arguments and the boot images, then hands over to make_iso or make_stick. The ISO
 * path works on host files alone, while the stick path runs the simulated format and diskpart
 * tools and writes files straight into the disk image between them. Messages gather in the
 * caller's output, and each helper's return value becomes the exit code.
 */
#include "platform/sim_media_script.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <fmt/format.h>

#include "platform/child_process.h"
#include "platform/sim_boot_tools.h"
#include "platform/sim_format_tool.h"
#include "platform/sim_volumes.h"
#include "platform/ascii.h"

namespace platform::sim {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kExitFailed = 1;
constexpr uint32_t kExitNoScript = 9009;
// Both boot image paths are relative to the media folder, so the same strings serve the check in
// run_media_script and the -b and -e options of xorriso.
constexpr const char* kBiosBootImage = "boot/etfsboot.com";
constexpr const char* kUefiBootImage = "efi/microsoft/boot/efisys.bin";
constexpr const char* kMediaLabel = "ZUVIRER-PE";

bool is_media_script(const std::string& program) {
  const size_t slash = program.find_last_of("/\\");
  return platform::ascii_lower(program.substr(slash == std::string::npos ? 0 : slash + 1)) == "makewinpemedia.cmd";
}

// Stops at one character, so "/" survives; "E:\" becomes "E:".
std::string without_trailing_separators(std::string path) {
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path;
}

// Appends, so text from an earlier tool stays in front of the error.
uint32_t fail(std::string& output, const std::string& why) {
  output += "ERROR: " + why + "\n";
  return kExitFailed;
}

uint32_t make_iso(const fs::path& media, const std::string& iso, std::string& output) {
  std::error_code ec;
  if (fs::exists(iso, ec)) return fail(output, "File exists: " + iso);
  // Order matters: options before -eltorito-alt-boot describe the BIOS boot entry, those after it
  // the UEFI one.
  std::vector<std::string> argv = {host_tool("xorriso"),
                                   "-as",
                                   "mkisofs",
                                   "-quiet",
                                   "-o",
                                   iso,
                                   "-J",
                                   "-R",
                                   "-b",
                                   kBiosBootImage,
                                   "-no-emul-boot",
                                   "-boot-load-size",
                                   "8",
                                   "-eltorito-alt-boot",
                                   "-e",
                                   kUefiBootImage,
                                   "-no-emul-boot",
                                   media.string()};
  if (run_quietly(argv) != 0) return fail(output, "Failed to create ISO file " + iso);
  output += "Success\n";
  return 0;
}

uint32_t make_stick(const std::shared_ptr<const SimState>& state, const fs::path& media, const std::string& drive,
                    std::string& output) {
  std::string format_output;
  uint32_t format_exit = 0;
  run_format_tool(state, {"format", drive, "/FS:FAT32", "/V:" + std::string(kMediaLabel), "/Q", "/Y"}, format_output,
                  format_exit);
  output += format_output;
  if (format_exit != 0) return fail(output, "Failed to format " + drive);

  // The volume's bytes, as the format left them.
  std::vector<SimVolume> volumes;
  const SimVolume* volume = nullptr;
  // Mount paths are compared with a trailing backslash, so "E:" and "E:\" both become "e:\".
  std::string wanted = platform::ascii_lower(without_trailing_separators(drive)) + "\\";
  if (machine_volumes(state, volumes) == 0) {
    for (const auto& v : volumes)
      for (const auto& mount : v.mount_paths)
        if (platform::ascii_lower(mount) == wanted) volume = &v;
  }
  if (volume == nullptr || !volume->image) return fail(output, "Failed to find " + drive);

  // The @@ suffix tells mtools at which byte of the image the file system starts, so a volume at
  // 1048576 is addressed as "disk0.img@@1048576".
  std::vector<std::string> argv = {host_tool("env"),
                                   "MTOOLS_SKIP_CHECK=1",
                                   host_tool("mcopy"),
                                   "-s",
                                   "-o",
                                   "-Q",
                                   "-i",
                                   fmt::format("{}@@{}", volume->image->string(), volume->offset)};
  std::error_code ec;
  // Passing the entries of media, not the folder itself, puts boot and efi in the volume's root.
  for (const auto& entry : fs::directory_iterator(media, ec)) argv.push_back(entry.path().string());
  argv.push_back("::/");
  if (ec || run_quietly(argv) != 0) return fail(output, "Failed to copy Windows PE media to " + drive);

  const fs::path script = state->folder() / fmt::format("media-script-{}.txt", ::getpid());
  // The temporary stream closes at the end of this statement, so the script is on disk before
  // diskpart reads it.
  std::ofstream(script, std::ios::trunc) << "select volume " << without_trailing_separators(drive) << "\nactive\n";
  std::string diskpart_output;
  uint32_t diskpart_exit = 0;
  run_boot_tool(state, {"diskpart", "/s", script.string()}, diskpart_output, diskpart_exit);
  fs::remove(script, ec);
  if (diskpart_exit != 0) return fail(output, "Failed to mark " + drive + " active");
  output += "Success\n";
  return 0;
}

} // namespace

// False means the command is not this script, with output and exit_code untouched; true means it
// was handled, even if it failed.
bool run_media_script(std::shared_ptr<const SimState> state, const std::vector<std::string>& command,
                      std::string& output, uint32_t& exit_code) {
  if (command.empty() || !is_media_script(command[0])) return false;
  output.clear();
  std::error_code ec;
  if (!fs::is_regular_file(command[0], ec)) {
    output = "'" + command[0] + "' is not recognized as an internal or external command.\n";
    exit_code = kExitNoScript;
    return true;
  }
  if (int32_t error = state->fault("tool", "media_script", std::nullopt)) {
    exit_code = static_cast<uint32_t>(error);
    return true;
  }
  std::vector<std::string> args(command.begin() + 1, command.end());
  const bool iso = args.size() == 3 && platform::ascii_lower(args[0]) == "/iso";
  const bool stick =
      args.size() == 4 && platform::ascii_lower(args[0]) == "/ufd" && platform::ascii_lower(args[1]) == "/f";
  if (!iso && !stick) {
    exit_code = fail(output, "Invalid arguments; /UFD needs /f to erase the drive.");
    return true;
  }
  // In "/iso C:\pe out.iso" and "/ufd /f C:\pe E:" alike, the working directory is second from
  // last and the target last.
  const fs::path media = fs::path(without_trailing_separators(args[args.size() - 2])) / "media";
  // Checked before make_stick formats, so a wrong directory does not cost the stick its contents.
  if (!fs::is_regular_file(media / kBiosBootImage, ec) || !fs::is_regular_file(media / kUefiBootImage, ec)) {
    exit_code = fail(output, "The working directory is not valid: " + args[args.size() - 2]);
    return true;
  }
  exit_code = iso ? make_iso(media, args.back(), output) : make_stick(state, media, args.back(), output);
  return true;
}

} // namespace platform::sim
