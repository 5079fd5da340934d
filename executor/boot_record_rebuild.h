#pragma once
// The boot record rebuild of a restored Windows: the system's bcdboot copies
// the boot manager and a new store from the restored Windows folder to the
// boot volume; on MBR disks diskpart then marks a separate boot partition
// active and bootsect writes the boot code of the restored disk.
//
// Every tool is named by an argument vector and always names the restored
// volume: bcdboot gets "/s" and bootsect a letter, never "SYS" or a bare
// Windows folder, which would act on the running system's boot records. A
// boot volume without a letter of its own (a separate one, or one shared
// with Windows that has no drive) gets a temporary letter, and every mount
// point it has is removed at the end. diskpart reads a script file from a
// private folder. Volume GUID paths compare without regard to case.
//
// The caller's thread; each tool run blocks it. drive_letter_observer
// (executor/drive_letter_observer.h) hears each temporary letter.

#include <string>

#include "common/errors.h"
#include "common/process.h"

namespace ImageRestoreLib {

// Arguments of both rebuilds: the boot volume and the Windows volume (GUID
// paths, no final backslash), the store path below the boot volume's root
// ("EFI\Microsoft\boot\BCD" or "boot\BCD"), the Windows volume's drive
// ("E:", or empty), the runner, the success flag (set false on failure,
// never true), the result record (replaced on failure, and on MBR when the
// boot partition is not found active) and the Windows folder. They return
// the success flag.
bool rebuild_gpt_boot_rec(const std::string& boot_volume, const std::string& windows_volume,
                          const std::string& store_path, std::string drive, virel::CommandRunner runner, bool& success,
                          ImageRestoreError& result, const std::string& windows_folder);
bool rebuild_mbr_boot_rec(const std::string& boot_volume, const std::string& windows_volume,
                          const std::string& store_path, std::string drive, virel::CommandRunner runner, bool& success,
                          ImageRestoreError& result, const std::string& windows_folder);

// Removes every mount point of the volume, then mounts it at the first free
// letter: "F:", or "" when no letter is free (no mount is tried then) or the
// mount fails. drive_letter_observer is called with the result.
std::string assign_temporary_drive_letter(const std::string& volume);

// Removes the file at a path of the machine's when it is there; a failed
// removal is logged.
void remove_if_exists(const std::string& path);

// Logs what bcdedit lists of the store at volume + store path; the outcome
// is only logged.
void list_bcd_store(const std::string& volume, const std::string& store_path, virel::CommandRunner runner);

// The values that reach the boot tools' command lines: a volume GUID path
// ("\\?\Volume{...}", no final backslash), a drive letter with its colon,
// and a Windows folder ("X:\Windows" or a volume GUID path + "\Windows").
bool is_volume_guid_path(const std::string& text);
bool is_drive_letter(const std::string& text);
bool is_windows_folder(const std::string& text);

} // namespace ImageRestoreLib
