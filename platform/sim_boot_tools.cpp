/*
 * Plays four Windows boot tools, bcdboot, bcdedit, diskpart and bootsect, against the simulated
 * machine's volumes. run_boot_tool() picks the tool by program name, lets the state inject a
 * fault, and otherwise passes the command on. The tool functions start with a failing exit code
 * and set success as their last step, so an early return needs only its message. bcdboot writes
 * the store text that bcdedit later recognises by its heading. diskpart and bootsect change the
 * first 512 bytes of a disk image, which read_mbr() loads and write_first_bytes() puts back.
 */
#include "platform/sim_boot_tools.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "platform/host_files.h"
#include "platform/image_files.h"
#include "platform/sim_volumes.h"
#include "platform/ascii.h"

namespace platform::sim {
namespace {

constexpr uint32_t kExitDone = 0;
constexpr uint32_t kExitFailed = 1;
constexpr const char* kMbrBootProgram = "/usr/lib/syslinux/mbr/mbr.bin";
// Only this many bytes of the boot program are read and laid over the sector. The rest of the
// sector, with the partition table at offset 446, stays as it was.
constexpr size_t kMbrBootCodeBytes = 435;

// Reduces a program path to the name the tools are matched by: "C:\Windows\System32\BCDBOOT.EXE"
// gives "bcdboot". A name that is nothing but ".exe" is kept whole.
std::string tool_name(const std::string& program) {
  const size_t slash = program.find_last_of("/\\");
  std::string name = platform::ascii_lower(program.substr(slash == std::string::npos ? 0 : slash + 1));
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

bool is_letter(const std::string& text) {
  // Accepts "F:" but neither "F" nor "F:\". The cast is needed because isalpha() is undefined for
  // negative char values.
  return text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

// The volume a letter ("F:" or "F"), a mount path or a volume GUID path
// names; null when none does.
const SimVolume* find_volume(const std::vector<SimVolume>& volumes, std::string name) {
  // Brings the name to the form of the listed paths, with a backslash at the end: "f" becomes "f:"
  // and then "f:\". Case is removed on both sides before comparing.
  if (name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0]))) name += ":";
  if (!name.empty() && name.back() != '\\') name += "\\";
  const std::string wanted = platform::ascii_lower(name);
  for (const auto& volume : volumes) {
    // The result points into the caller's vector, which must stay alive and unchanged while the
    // pointer is used.
    if (platform::ascii_lower(volume.name) == wanted) return &volume;
    for (const auto& mount : volume.mount_paths) {
      if (platform::ascii_lower(mount) == wanted) return &volume;
    }
  }
  return nullptr;
}

// A file into a machine's folder by Windows path (sim_volumes.h's
// locate_volume_file among the volumes listed), making the folder first.
int32_t write_file(const std::vector<SimVolume>& volumes, const std::string& folder, const std::string& name,
                   const std::string& bytes) {
  VolumeFileLocation at;
  if (int32_t error = locate_volume_file(volumes, folder, at)) return error;
  // A volume is backed either by a host folder or by a range inside a disk image, and each kind
  // has its own calls. Inside an image the paths are joined with a forward slash.
  if (at.host) {
    if (int32_t error = create_host_folders(*at.host)) return error;
    return write_host_file(*at.host / name, bytes);
  }
  if (int32_t error = create_image_folders(at.range, at.inner)) return error;
  return write_image_file(at.range, at.inner + "/" + name, bytes);
}

uint32_t sector_size_of(const SimState& state, uint32_t disk) {
  std::vector<DiskConfig> disks;
  if (state.disks(disks) == 0) {
    for (const auto& config : disks) {
      if (config.has_image() && config.number == disk) return config.sector_size;
    }
  }
  // Used when the disks cannot be read or no disk with an image has this number.
  return 512;
}

// The first sector of the volume's disk and the primary MBR entry (0 to 3)
// that holds the volume; nullopt entry for a GPT disk or a volume on no
// primary entry.
struct MbrPlace {
  // Always 512 bytes, whatever the sector size of the disk.
  std::vector<char> sector;
  std::optional<size_t> entry;
  // True for a sector with the 0x55 0xAA signature and no 0xEE entry. entry can be empty even
  // then.
  bool mbr = false;
};

bool read_mbr(const SimState& state, const SimVolume& volume, MbrPlace& place) {
  // A volume without an image has no sector to read. After a true result, callers may therefore
  // dereference volume.image.
  if (!volume.image || volume.extents.empty()) return false;
  const uint32_t sector_size = sector_size_of(state, volume.extents.front().disk_number);
  place.sector.assign(512, 0);
  std::ifstream in(*volume.image, std::ios::binary);
  if (!in.read(place.sector.data(), 512)) return false;
  const auto byte = [&](size_t at) { return static_cast<uint8_t>(place.sector[at]); };
  place.mbr = byte(510) == 0x55 && byte(511) == 0xAA;
  // Stops at once without the signature, and after an entry of type 0xEE, the mark of a GPT disk.
  // The return value only says that the sector was read; place.mbr tells whether it is an MBR.
  for (size_t i = 0; i < 4 && place.mbr; ++i) {
    const size_t at = 446 + 16 * i;
    if (byte(at + 4) == 0xEE) place.mbr = false;
    // The start sector is stored low byte first: 00 08 00 00 is 0x800, or 2048. With 512-byte
    // sectors that is byte 1048576, which must equal the volume's offset for the entry to match.
    const uint64_t lba = uint64_t{byte(at + 8)} | uint64_t{byte(at + 9)} << 8 | uint64_t{byte(at + 10)} << 16 |
                         uint64_t{byte(at + 11)} << 24;
    if (byte(at + 4) != 0 && lba * sector_size == volume.offset) place.entry = i;
  }
  // An entry before the 0xEE one may already have matched, so it is taken back here.
  if (!place.mbr) place.entry.reset();
  return true;
}

bool write_first_bytes(const std::filesystem::path& image, const std::vector<char>& bytes) {
  // Opening for input as well as output keeps the rest of the image; output alone would cut the
  // file to nothing. A missing image is not created.
  std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushed before the state is tested, so that an error in writing the buffered bytes counts too.
  out.flush();
  return static_cast<bool>(out);
}

// ---- bcdboot

// How every store the stand-in writes begins.
constexpr std::string_view kStoreHeading = "Windows Boot Manager\n";

std::string store_text(const std::string& boot_volume, const std::string& windows_folder, bool uefi) {
  // The device is what stands before the last "\windows": "D:\Windows" gives "D:". Text without
  // that part is used whole.
  const size_t cut = platform::ascii_lower(windows_folder).rfind("\\windows");
  const std::string os_device = cut == std::string::npos ? windows_folder : windows_folder.substr(0, cut);
  return fmt::format(
      "{}--------------------\nidentifier              {{bootmgr}}\n"
      "device                  partition={}\npath                    {}\ndefault                 {{default}}\n\n"
      "Windows Boot Loader\n-------------------\nidentifier              {{default}}\n"
      "device                  partition={}\npath                    \\Windows\\system32\\{}\n"
      "osdevice                partition={}\nsystemroot              \\Windows\n",
      kStoreHeading, boot_volume, uefi ? "\\EFI\\Microsoft\\Boot\\bootmgfw.efi" : "\\bootmgr", os_device,
      uefi ? "winload.efi" : "winload.exe", os_device);
}

void run_bcdboot(const std::shared_ptr<const SimState>& state, const std::vector<std::string>& command,
                 std::string& output, uint32_t& exit_code) {
  exit_code = kExitFailed;
  if (command.size() < 2) {
    output = "Failure when attempting to copy boot files.\n";
    return;
  }
  const std::string windows_folder = command[1];
  std::optional<std::string> target, firmware;
  for (size_t i = 2; i < command.size(); ++i) {
    const std::string option = platform::ascii_lower(command[i]);
    // Each of these options takes the next word as its value, so one at the end of the command
    // falls through to the error. The value of /l is skipped without being used, and a repeated
    // option replaces the earlier value.
    if ((option == "/s" || option == "/f" || option == "/l") && i + 1 < command.size()) {
      if (option == "/s") target = command[i + 1];
      if (option == "/f") firmware = platform::ascii_lower(command[i + 1]);
      ++i;
    } else {
      output = fmt::format("Invalid option {}.\n", command[i]);
      return;
    }
  }
  // Without a target the tool rebuilds the running system's boot files.
  if (!target || !is_letter(*target)) {
    output = "A target volume (/s X:) is required.\n";
    return;
  }
  if (!firmware || (*firmware != "uefi" && *firmware != "bios")) {
    output = "A firmware type (/f UEFI or /f BIOS) is required.\n";
    return;
  }
  // One listing of the machine's volumes serves every path below.
  std::vector<SimVolume> volumes;
  if (machine_volumes(state, volumes) != 0) {
    output = "Failure when attempting to copy boot files.\n";
    return;
  }
  FileKind kind = FileKind::missing;
  // The Windows folder must exist in the machine before anything is written to the target.
  if (volume_file_status(volumes, windows_folder, kind) != 0 || kind != FileKind::folder) {
    output = "Failure when attempting to copy boot files.\n";
    return;
  }
  const SimVolume* volume = find_volume(volumes, *target);
  if (volume == nullptr) {
    output = "Failure when attempting to copy boot files.\n";
    return;
  }
  std::string root = volume->name;
  // The paths below add their own backslash, so the one at the end of the volume name goes.
  if (!root.empty() && root.back() == '\\') root.pop_back();
  const bool uefi = *firmware == "uefi";
  const std::string store = store_text(*target, windows_folder, uefi);
  // The || chain stops at the first write that returns an error, and written is 0 only if all
  // succeeded. Files written before a failure stay in place. UEFI gets three files, BIOS two.
  const int32_t written =
      uefi ? write_file(volumes, root + "\\EFI\\Microsoft\\Boot", "bootmgfw.efi", "boot manager (UEFI)\n") ||
                 write_file(volumes, root + "\\EFI\\Microsoft\\Boot", "BCD", store) ||
                 write_file(volumes, root + "\\EFI\\Boot", "bootx64.efi", "boot manager (UEFI)\n")
           : write_file(volumes, root, "bootmgr", "boot manager (BIOS)\n") ||
                 write_file(volumes, root + "\\Boot", "BCD", store);
  if (written != 0) {
    output = "Failure when attempting to copy boot files.\n";
    return;
  }
  output = "Boot files successfully created.\n";
  exit_code = kExitDone;
}

// ---- bcdedit

void run_bcdedit(const std::shared_ptr<const SimState>& state, const std::vector<std::string>& command,
                 std::string& output, uint32_t& exit_code) {
  exit_code = kExitFailed;
  // Exactly one form is understood, "bcdedit /store FILE /enum", with the options in any case.
  if (command.size() != 4 || platform::ascii_lower(command[1]) != "/store" ||
      platform::ascii_lower(command[3]) != "/enum") {
    output = "The parameter is incorrect.\n";
    return;
  }
  std::string store;
  if (read_volume_file(state, command[2], store) != 0) {
    output = "The boot configuration data store could not be opened.\nThe system cannot find the file specified.\n";
    return;
  }
  // The stand-in lists only the stores its bcdboot writes. Any other file
  // (a restored image's binary store, a damaged one) is refused as one that
  // cannot be read, never passed on byte for byte into the caller's log.
  if (!store.starts_with(kStoreHeading)) {
    output =
        "The boot configuration data store could not be opened.\nThe file or directory is corrupted and "
        "unreadable.\n";
    return;
  }
  output = "\n" + store;
  exit_code = kExitDone;
}

// ---- diskpart

void run_diskpart(const std::shared_ptr<const SimState>& state, const std::vector<std::string>& command,
                  std::string& output, uint32_t& exit_code) {
  exit_code = kExitFailed;
  // This tool adds to its output as the script runs, so after a failure the text still shows the
  // steps done before it.
  output = "Microsoft DiskPart (simulated)\n\n";
  std::string script;
  if (command.size() != 3 || platform::ascii_lower(command[1]) != "/s" ||
      read_volume_file(state, command[2], script) != 0) {
    output += "The script file could not be read.\n";
    return;
  }
  std::vector<SimVolume> volumes;
  if (machine_volumes(state, volumes) != 0) {
    output += "Virtual Disk Service error.\n";
    return;
  }
  // Carries the selection from one script line to the next. It points into volumes, which does not
  // change during the run.
  const SimVolume* selected = nullptr;
  std::istringstream lines(script);
  // Runs the lines in order and stops at the first that fails. Changes made by earlier lines are
  // not undone.
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    const std::string verb = platform::ascii_lower(w[0]);
    if (verb == "select" && w.size() == 3 && platform::ascii_lower(w[1]) == "volume") {
      selected = find_volume(volumes, w[2]);
      if (selected == nullptr) {
        output += "The volume you selected is not valid or does not exist.\n";
        return;
      }
      output += fmt::format("Volume {} is the selected volume.\n\n", selected->device_number);
    } else if (verb == "active" && w.size() == 1) {
      if (selected == nullptr) {
        output += "There is no volume selected.\nPlease select a volume and try again.\n";
        return;
      }
      MbrPlace place;
      // Both tests are needed: a sector can be read without being an MBR.
      if (!read_mbr(*state, *selected, place) || !place.mbr) {
        output +=
            "The selected disk is not a fixed MBR disk.\nThe ACTIVE command can only be used on fixed MBR "
            "disks.\n";
        return;
      }
      if (!place.entry) {
        output += "The selected partition is not a primary partition.\n";
        return;
      }
      // Leaves one active entry. For entry 2 the byte at 446 + 32 = 478 becomes 0x80, and those at
      // 446, 462 and 494 become 0.
      for (size_t i = 0; i < 4; ++i) place.sector[446 + 16 * i] = static_cast<char>(i == *place.entry ? 0x80 : 0);
      if (!write_first_bytes(*selected->image, place.sector)) {
        output += "The disk could not be written.\n";
        return;
      }
      output += "DiskPart marked the current partition as active.\n\n";
    } else if (verb == "detail" && w.size() == 2 && platform::ascii_lower(w[1]) == "partition") {
      if (selected == nullptr) {
        output += "There is no volume selected.\nPlease select a volume and try again.\n";
        return;
      }
      MbrPlace place;
      // A failed read is no error here. A volume on no primary entry is shown as partition 1 and
      // not active; otherwise the entry counted from 0 is shown counted from 1.
      const bool read = read_mbr(*state, *selected, place);
      const bool active = read && place.entry && static_cast<uint8_t>(place.sector[446 + 16 * *place.entry]) == 0x80;
      output += fmt::format("Partition {}\nType    : {}\nHidden  : No\nActive : {}\nOffset in Bytes: {}\n\n",
                            place.entry ? *place.entry + 1 : 1, place.mbr ? "MBR" : "GPT", active ? "Yes" : "No",
                            selected->offset);
    } else {
      output += "The arguments specified for this command are not valid.\n";
      return;
    }
  }
  // Reached when no line failed, so a script of blank lines succeeds as well.
  exit_code = kExitDone;
}

// ---- bootsect

void run_bootsect(const std::shared_ptr<const SimState>& state, const std::vector<std::string>& command,
                  std::string& output, uint32_t& exit_code) {
  exit_code = kExitFailed;
  bool nt60 = false, mbr = false;
  std::optional<std::string> target;
  for (size_t i = 1; i < command.size(); ++i) {
    const std::string option = platform::ascii_lower(command[i]);
    if (option == "/nt60") {
      nt60 = true;
    } else if (option == "/mbr") {
      mbr = true;
    } else if (option == "/force") {
    } else if (!target) {
      target = command[i];
    } else {
      // A second target makes the command ambiguous. Clearing the first one leads to the usage
      // error below.
      target.reset();
      break;
    }
  }
  // SYS and ALL name the running system's disks.
  if (!nt60 || !mbr || !target || !is_letter(*target)) {
    output = "Bootsect: the target must be a drive letter (X:) with /nt60 and /mbr.\n";
    return;
  }
  std::vector<SimVolume> volumes;
  // Null both when the volumes cannot be listed and when none has this letter; the two cases share
  // one message.
  const SimVolume* volume = machine_volumes(state, volumes) == 0 ? find_volume(volumes, *target) : nullptr;
  std::ifstream program(kMbrBootProgram, std::ios::binary);
  std::vector<char> code(kMbrBootCodeBytes);
  MbrPlace place;
  // The order matters: the null test must come before read_mbr(), which is given *volume. A boot
  // program shorter than the buffer makes read() fail as well.
  if (volume == nullptr || !program.read(code.data(), static_cast<std::streamsize>(code.size())) ||
      !read_mbr(*state, *volume, place)) {
    output = fmt::format(
        "Target volumes will be updated with BOOTMGR compatible bootcode.\n\n{}\n\n"
        "Could not open the volume.\n",
        *target);
    return;
  }
  // Replaces only the start of the sector just read, so the partition entries go back to the image
  // unchanged.
  std::copy(code.begin(), code.end(), place.sector.begin());
  if (!write_first_bytes(*volume->image, place.sector)) {
    output = "Could not write the master boot record.\n";
    return;
  }
  output = fmt::format(
      "Target volumes will be updated with BOOTMGR compatible bootcode.\n\n{}\n\n"
      "Successfully updated NTFS filesystem bootcode.\n\nBootcode was successfully updated on all "
      "targeted volumes.\n",
      *target);
  exit_code = kExitDone;
}

} // namespace

bool run_boot_tool(std::shared_ptr<const SimState> state, const std::vector<std::string>& command, std::string& output,
                   uint32_t& exit_code) {
  // False means that the command is none of these tools, and output and exit_code are left
  // untouched. True means it was handled, even if the tool failed.
  if (command.empty()) return false;
  const std::string name = tool_name(command[0]);
  if (name != "bcdboot" && name != "bcdedit" && name != "diskpart" && name != "bootsect") return false;
  output.clear();
  // An injected fault takes the place of the whole run: its number becomes the exit code, the
  // output stays empty and no volume is touched.
  if (int32_t error = state->fault("tool", name, std::nullopt)) {
    exit_code = static_cast<uint32_t>(error);
    return true;
  }
  if (name == "bcdboot") run_bcdboot(state, command, output, exit_code);
  if (name == "bcdedit") run_bcdedit(state, command, output, exit_code);
  if (name == "diskpart") run_diskpart(state, command, output, exit_code);
  if (name == "bootsect") run_bootsect(state, command, output, exit_code);
  return true;
}

} // namespace platform::sim
