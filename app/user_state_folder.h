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

} // namespace virel
