/*
 * Rebuilds the boot files of a restored Windows by running the system's tools through a runner
 * that the caller supplies. Both public rebuilds lead into one routine, which makes sure the boot
 * volume has a letter, removes the old store, runs bcdboot and, for MBR, goes on to diskpart and
 * bootsect. A temporary letter is taken at the start and given back at the end, after the last
 * tool that needs it. The form checks at the end of the code are separate: the rebuilds do not
 * call them, so callers must check their values first.
 */
#include "executor/boot_record_rebuild.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "common/logging.h"
#include "common/private_folder.h"
#include "disk/drive_letters.h"
#include "executor/drive_letter_observer.h"
#include "platform/machine.h"
#include "platform/ascii.h"
#include "platform/win_error.h"

namespace ImageRestoreLib {

namespace {

// Accepts a volume path with or without its final backslash and gives the same root for both, so
// that a store path can be appended directly.
std::string with_backslash(std::string path) {
  if (path.empty() || path.back() != '\\') path.push_back('\\');
  return path;
}

std::string command_text(const std::vector<std::string>& command) { return fmt::format("{}", fmt::join(command, " ")); }

// Runs diskpart on a script of these lines, written into a private folder
// of its own for the run.
std::string run_diskpart(const virel::CommandRunner& runner, const std::string& script, uint32_t& exit_code,
                         std::string& sent) {
  std::error_code error;
  auto folder = virel::PrivateFolder::create("dxq-diskpart-", error);
  if (!folder) {
    // The caller sees only the exit code, so it must not be 0 when no script could be written; an
    // error without a number becomes 1.
    exit_code = static_cast<uint32_t>(error.value() != 0 ? error.value() : 1);
    sent = "diskpart (no script folder)";
    return {};
  }
  const auto path = folder->path() / "script.txt";
  // The unnamed stream is closed at the end of this statement, so the whole script is on disk
  // before diskpart opens it. The folder object has to live until the runner has returned.
  std::ofstream(path, std::ios::binary) << script;
  const std::vector<std::string> command = {"diskpart", "/s", path.string()};
  sent = command_text(command) + " <<\n" + script;
  return runner(command, exit_code);
}

// Failures are passed on through success and result. A failed bcdboot skips the MBR steps, but
// control still reaches the release of the temporary letter at the end.
bool rebuild_boot_rec(bool mbr, const std::string& boot_volume, const std::string& windows_volume,
                      const std::string& store_path, const std::string& drive, const virel::CommandRunner& runner,
                      bool& success, ImageRestoreError& result, const std::string& windows_folder) {
  virel::log_info("rebuilding {} bootmgr", mbr ? "MBR" : "GPT");
  const bool separate = !platform::ascii_iequals(boot_volume, windows_volume);
  // The tools are always told which volume to write: without a letter of
  // its own the boot volume gets one for the run.
  std::string boot_letter;
  // Two cases need a letter: a separate boot volume, because drive belongs to the Windows volume,
  // and a shared volume that has no drive. A shared volume at "E:" keeps its letter and is used as
  // it is.
  if (separate || drive.empty()) {
    boot_letter = assign_temporary_drive_letter(boot_volume);
    if (boot_letter.empty()) {
      result = ImageRestoreError(platform::kErrorAccessDenied, "failed to set drive letter on boot volume");
      success = false;
      return success;
    }
  }
  const std::string target = boot_letter.empty() ? drive : boot_letter;
  // With target "F:" this is "F:\EFI\Microsoft\boot\BCD" or "F:\boot\BCD". The old store goes
  // first, so that bcdboot makes a new one instead of merging into entries from before the
  // restore. A failed removal does not stop the run.
  remove_if_exists(fmt::format("{}\\{}", target, store_path));
  // A separate GPT boot volume at "F:" with Windows at "E:" gives: bcdboot.exe E:\Windows /s F: /f
  // UEFI. The source folder and the target letter name different volumes here.
  const std::vector<std::string> bcdboot = {"bcdboot.exe", windows_folder, "/s", target, "/f", mbr ? "BIOS" : "UEFI"};
  virel::log_info("attempting: {}", command_text(bcdboot));
  uint32_t exit_code = 0;
  std::string output = runner(bcdboot, exit_code);
  if (exit_code != 0) {
    virel::log_error("failed to rebuild the boot record. Return code {}, {}", exit_code, output);
    result = ImageRestoreError(platform::kErrorAccessDenied,
                               fmt::format("failed to rebuild the boot record. Return code {}", exit_code));
    success = false;
  } else if (mbr) {
    // When Windows and the boot files share one volume, the active mark is left alone and only
    // bootsect runs.
    if (separate) {
      std::string sent;
      virel::log_info("setting partition {} active", target);
      exit_code = 0;
      output = run_diskpart(runner, fmt::format("select volume {}\nactive\n", target), exit_code, sent);
      virel::log_info("command sent: {}", sent);
      virel::log_info("diskpart output0:\n{}", output);
      if (exit_code != 0) virel::log_warning("failed to set boot partition active {}, {}", exit_code, output);

      virel::log_info("checking if partition {} marked active", target);
      exit_code = 0;
      // The exit code of the first script is only logged, so a second script reads the partition's
      // details back. Its output, not either exit code, decides whether the partition counts as
      // active.
      output = run_diskpart(runner, fmt::format("select volume {}\ndetail partition\n", target), exit_code, sent);
      virel::log_info("command sent: {}", sent);
      virel::log_info("diskPart output1:\n{}", output);
      if (exit_code != 0) virel::log_warning("failed to check partition details {}, {}", exit_code, output);
      bool active = false;
      std::istringstream lines(output);
      for (std::string line; std::getline(lines, line);) {
        virel::log_info("logging diskpart output {}", line);
        if (line.find("Active : Yes") != std::string::npos) {
          virel::log_info("partition {} is active", target);
          active = true;
          break;
        }
      }
      if (!active) {
        virel::log_warning("partition {} is not marked active", target);
        // A missing mark fills the result but leaves success unchanged, and bootsect still runs.
        // If bootsect fails too, its error replaces this one.
        result = ImageRestoreError(platform::kErrorAccessDenied, fmt::format("partition {} not active", target));
      }
    }
    // "/nt60" writes boot code to the target volume, and "/mbr" also updates the master boot
    // record of the disk that holds it.
    const std::vector<std::string> bootsect = {"bootsect", "/nt60", target, "/mbr"};
    virel::log_info("attempting: {}", command_text(bootsect));
    exit_code = 0;
    output = runner(bootsect, exit_code);
    if (exit_code != 0) {
      virel::log_error("failed to set the boot sector of the system partition to nt60. Return code {}, {}", exit_code,
                       output);
      result = ImageRestoreError(
          platform::kErrorWriteFault,
          fmt::format("failed to set the boot sector of the system partition to nt60. Return code {}", exit_code));
      success = false;
    }
  }
  // Applies only if a letter was assigned above, so a shared volume keeps the drive it came with.
  // It must follow the last tool, since all of them reach the volume by that letter.
  if (!boot_letter.empty()) virel::delete_volume_mount_points(boot_volume);
  return success;
}

} // namespace

bool rebuild_gpt_boot_rec(const std::string& boot_volume, const std::string& windows_volume,
                          const std::string& store_path, std::string drive, virel::CommandRunner runner, bool& success,
                          ImageRestoreError& result, const std::string& windows_folder) {
  return rebuild_boot_rec(false, boot_volume, windows_volume, store_path, drive, runner, success, result,
                          windows_folder);
}

bool rebuild_mbr_boot_rec(const std::string& boot_volume, const std::string& windows_volume,
                          const std::string& store_path, std::string drive, virel::CommandRunner runner, bool& success,
                          ImageRestoreError& result, const std::string& windows_folder) {
  return rebuild_boot_rec(true, boot_volume, windows_volume, store_path, drive, runner, success, result,
                          windows_folder);
}

std::string assign_temporary_drive_letter(const std::string& volume) {
  const std::string copy = with_backslash(volume);
  // Windows allows a volume one drive letter at a time, so an existing one has to go before a new
  // one is set. The volume does not get its old mount points back if a later step fails.
  virel::delete_volume_mount_points(copy);
  const std::string letter = virel::find_free_drive_letter();
  std::string result;
  if (letter.empty()) {
    virel::log_error("no free drive letter for {}", copy);
    virel::log_error("failed to set drive letter on boot volume.");
  } else {
    // The mount call takes the root form "F:\", while callers get "F:", the form the tools'
    // arguments and is_drive_letter use.
    const std::string root = letter + ":\\";
    virel::log_info("attempting to assign drive letter: {} to {}", root, copy);
    if (platform::current_machine()->set_volume_mount_point(root, copy) != 0) {
      virel::log_error("failed to set drive letter on boot volume.");
    } else {
      virel::log_info("assigned {} to {}", root, copy);
      result = letter + ":";
    }
  }
  drive_letter_observer(result);
  return result;
}

void remove_if_exists(const std::string& path) {
  const auto machine = platform::current_machine();
  platform::FileKind kind = platform::FileKind::missing;
  // A status error is treated like a missing file: nothing is removed and nothing is logged.
  if (machine->volume_file_status(path, kind) != 0 || kind == platform::FileKind::missing) return;
  virel::log_info("attempting to remove: [{}]", path);
  if (int32_t error = machine->remove_volume_file(path)) {
    virel::log_error("failed to remove: [{}, {}]", path, virel::win_error_text(error));
  }
}

void list_bcd_store(const std::string& volume, const std::string& store_path, virel::CommandRunner runner) {
  // The store is addressed through the volume path, as in "\\?\Volume{...}\boot\BCD", so the
  // listing needs no drive letter and works before one is assigned and after it is gone.
  const std::vector<std::string> command = {"bcdedit.exe", "/store", with_backslash(volume) + store_path, "/enum"};
  virel::log_info("attempting: {}", command_text(command));
  uint32_t exit_code = 0;
  const std::string output = runner(command, exit_code);
  if (exit_code == 0) {
    virel::log_info("system store contents: [{}]", output);
  } else {
    virel::log_error("failed to list BCD store contents. Return code {}, {}", exit_code, output);
  }
}

bool is_volume_guid_path(const std::string& text) {
  // The pattern is compiled once, on the first call. regex_match has to cover the whole text, so a
  // final backslash or a folder behind the closing brace makes it fail.
  static const std::regex pattern(
      R"(\\\\\?\\Volume\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\})",
      std::regex::ECMAScript | std::regex::icase);
  return std::regex_match(text, pattern);
}

bool is_drive_letter(const std::string& text) {
  // The size is tested first, so the two index reads stay in range. The cast is needed because
  // isalpha is undefined for negative char values.
  return text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

bool is_windows_folder(const std::string& text) {
  static const std::string kWindows = "\\Windows";
  // The length test keeps the subtraction from wrapping around and also rejects "\Windows" alone,
  // which has no root. "E:\Windows" has 10 characters, the suffix 8, so the root that remains is
  // "E:".
  if (text.size() <= kWindows.size() ||
      !platform::ascii_iequals(text.substr(text.size() - kWindows.size()), kWindows)) {
    return false;
  }
  const std::string root = text.substr(0, text.size() - kWindows.size());
  return is_drive_letter(root) || is_volume_guid_path(root);
}

} // namespace ImageRestoreLib
