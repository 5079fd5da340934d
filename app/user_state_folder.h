#pragma once
// The user's stable state folder: "<temp>/dxq-<uid>" (temp as Boost.Filesystem
// finds it: TMPDIR, TMP, TEMP, TEMPDIR, else /tmp), mode 0700, the same for
// every run of this user, for what runs of the tool share (lock files).
//
// Threads: any.

#include <filesystem>
#include <system_error>

namespace virel {

// Boost.Filesystem's temporary folder.
std::filesystem::path temporary_folder();

// Makes the folder when missing. Refuses (error set, empty path) a folder
// that is a link, not a directory, owned by another user or open to others:
// in a shared temporary folder someone else may have planted it.
std::filesystem::path user_state_folder(std::error_code& error);

// What runs of the tool on this machine share (lock files, crash reports):
// the simulated machine's folder ($DXQ_MACHINE) when there is one, else the
// user's state folder. Empty (after logging why) when neither can be had.
std::filesystem::path machine_state_folder();

// "<machine state folder>/crash": crash reports and their payloads.
std::filesystem::path crash_folder();

} // namespace virel
