#pragma once
// Directory listings and file-name tests over Boost.Filesystem paths.
// Stateless; safe on any thread.

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

namespace virel {

// Replaces `files` with the regular files (links followed) directly in
// `directory` whose file name matches `pattern` as a whole (an ECMAScript
// regular expression, case-sensitive; empty: every file), in the order the
// system lists them, each as directory / name. A missing directory, or a path
// that is not one, gives an empty list quietly. Any other failure is logged
// at error severity and ends the listing with what was gathered so far;
// nothing is thrown.
void list_files(const boost::filesystem::path& directory, std::vector<boost::filesystem::path>& files,
                const std::string& pattern);

// True when the path's file name has an extension ("disk.vhdx", not "disk").
bool has_extension(const boost::filesystem::path& path);

} // namespace virel
