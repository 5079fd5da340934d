#pragma once
// File housekeeping of the common runtime: packing the application's log
// files for upload, and removing the intermediate files an operation left in
// a folder. Both run on the caller's thread and keep no state.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace virel {

// Packs the application's log files (names beginning with "PemvoDxqApp",
// extension ".log", case-sensitive) found directly in the folder of the
// current log file into a zip archive and returns the archive's bytes as
// Base64 text (standard alphabet, "=" fill, no line breaks).
//
// The files are copied into a staging folder that this call creates under a
// fresh unique name inside the log folder (mode 0700) and removes again with
// everything it put there; the archive, PemvoDxqApp_logs.zip in the log
// folder, is removed as well before returning. Nothing else in the log folder
// is touched.
//
// Returns "" after logging the reason when there is no log file, the log
// folder cannot be read, or the archive cannot be made or read. A failure
// while stepping through the log folder after it was opened is thrown as
// boost::filesystem::filesystem_error.
std::string zip_logs();

// Removes the files that the caller's own operation wrote into `directory`,
// named in `names` (plain file names, no folder part), when they also match
// `pattern` as a whole (a regular expression, as list_files applies it) and
// were last written before `cutoff` (100 ns ticks since 1970-01-01 UTC,
// compared in whole seconds; a file written in the cut-off's second stays).
// Files not named by the caller are never removed, whatever their names.
//
// A removal that fails is logged and the next file is tried; a name with a
// folder part is refused with a logged error. A listed file whose last write
// time cannot be read (deleted meanwhile, say) ends the call with
// boost::filesystem::filesystem_error.
void remove_old_files(const boost::filesystem::path& directory, const std::vector<std::string>& names,
                      const std::string& pattern, int64_t cutoff);

} // namespace virel
