#pragma once
// Zip archives of a file or a folder tree, written and unpacked with libzip.
//
// Stateless; any thread may call, each call works on its own archive. An
// archive written appears only once it is complete: libzip writes a
// temporary file beside it and renames it into place when it is closed.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace virel {

// The shared state of one extraction with progress. The caller makes it,
// holds it by shared ownership and may read the progress fields from any
// thread while the extraction runs; the extraction holds a reference of its
// own until it returns.
struct ZipDecompressCtx {
  // Byte budget of the two transfer buffers, each getting half; raised to
  // at least 2 x 64 KiB.
  uint64_t buffer_size = 0;
  // Owned by the caller, who sets it to stop; may be null.
  const std::atomic<bool>* cancel_flag = nullptr;
  std::atomic<int64_t> total_entries{0};
  std::atomic<int64_t> current_entry{0};
  // 0 to 100: the current entry's bytes read so far.
  std::atomic<double> entry_percent{0};
  // (current_entry + 1) / total_entries x 100, set as each entry starts.
  std::atomic<double> total_percent{0};
  // The current entry's name (UTF-8, NUL-terminated), owned by the open
  // archive; null before the first entry and after the call.
  std::atomic<const char*> current_name{nullptr};
  // Called on the writer thread after each chunk is written, with the
  // extraction's lock held: it must be short and must not call back into
  // the extraction. May be empty.
  std::function<void(const std::shared_ptr<ZipDecompressCtx>&)> on_progress;
};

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

  // Unpacks every entry of the archive below destination (made with its
  // parents when missing): folder entries ("dir/") as folders, file entries
  // as files, created or truncated. An entry whose path would leave the
  // destination is refused: an absolute name, ".." beyond the destination,
  // or a path through a symbolic link (folders are walked from the
  // destination without following links, and a file is never written
  // through one). An archive whose central directory and entries disagree
  // is not opened, and one whose entries declare more bytes than the
  // destination has free ("Destination does not have enough free space to
  // accommodate the file") unpacks nothing; an entry that unpacks to more
  // than it declares fails, so that the writes stay within what was
  // measured. A refusal, a corrupt or truncated entry or a failed write
  // stops the extraction with false after logging the reason; the entries
  // written before stay.
  static bool extract(const std::filesystem::path& archive_path, const std::filesystem::path& destination);

  // The same, with the same checks, and with progress and cancellation
  // through ctx: the caller's
  // thread reads and decompresses while a writer thread writes, the two
  // handing over buffers of ctx->buffer_size / 2 bytes. A cancel stops at
  // the next chunk and returns true (the caller knows it cancelled); the
  // file being written is removed unless every byte of it was written.
  static bool extract_with_progress(const std::filesystem::path& archive_path, const std::filesystem::path& destination,
                                    std::shared_ptr<ZipDecompressCtx> ctx);
};

} // namespace virel
