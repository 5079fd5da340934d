#pragma once
// Zip archives of a file or a folder tree, written with libzip.
//
// Stateless; any thread may call, each call works on its own archive. The
// archive appears only once it is complete: libzip writes a temporary file
// beside it and renames it into place when the archive is closed.

#include <filesystem>
#include <functional>

namespace virel {

class ZipUtils {
public:
  // Receives the fraction written so far, from 0 to 1.
  using Progress = std::function<void(double)>;

  // Creates a new archive at archive_path, failing when that file already
  // exists, and adds source_path: a folder's whole tree with entry names
  // relative to that folder ("a.log", "sub/b.log", folders as "sub/"), or a
  // single file under its own name. Entries that are neither files nor
  // folders (sockets, dangling links) are left out with a warning. An empty
  // folder gives a valid archive without entries.
  //
  // True when the archive was written and closed. False after logging the
  // reason: a missing source, an archive that cannot be created, a tree that
  // cannot be walked or a write that fails; nothing is written at
  // archive_path then.
  static bool compress(const std::filesystem::path& archive_path, const std::filesystem::path& source_path,
                       const Progress& progress = {});
};

} // namespace virel
