#pragma once
// RestoreFileReader: one backed-up file (a disk image) as a seekable stream
// of known length. It walks the file's block list, fetches each block object
// (decrypting and decompressing it), lays the file's overlay patches over it
// and serves the bytes in place from a pooled buffer. With a block saver
// attached, a repeated block that it returned whole is recorded, and a
// repeated block the saver already holds is read back from the destination
// instead of storage.
//
// Every block but the last must be exactly block_size bytes and the last the
// remainder of the length; a block of any other length fails the read with
// VR_BAD_BLOCK_SIZE, so a bad object never shifts the bytes that follow it.
// A block list too short for the length fails with VR_BAD_STORAGE_DATA.
//
// One thread at a time (its task's worker). For a block with patches a short
// task on another thread fetches them while the block downloads; the read
// waits for it on every path. Provider, block list, pool and overlay index
// are not owned and must outlive the reader; they are shared by all readers
// of a restore (the saver and the pool lock internally; the index is
// read-only by then).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zstd.h>

#include "storage/node_storage_provider.h"
#include "storage/overlay_index.h"
#include "storage/reader.h"
#include "storage/restore_block_list.h"
#include "storage/restore_block_saver.h"
#include "storage/virel_buffer.h"

namespace virel {

class RestoreFileReader : public KnownSizeSeekableReader {
public:
  // overlay and patch_stream: the file's overlay index and this reader's own
  // reader of its patch stream, or none (no patches, or patches applied
  // elsewhere). The pool should hold block_size + 1 bytes and 1 byte of head
  // room, which lets an oversized block object be told from a full one.
  RestoreFileReader(NodeStorageProvider& provider, const RestoreBlockList& blocks, VirelBufferPool& pool,
                    int encryption_type, std::string key, uint32_t block_size, const OverlayIndex* overlay,
                    std::unique_ptr<SeekableReader> patch_stream);
  ~RestoreFileReader() override;
  RestoreFileReader(const RestoreFileReader&) = delete;
  RestoreFileReader& operator=(const RestoreFileReader&) = delete;

  // Attaches the shared saver.
  void set_block_saver(std::shared_ptr<RestoreBlockSaver> saver);
  // Reads may return n more bytes in total.
  void set_read_limit(uint64_t n);
  // The consumer's writes of what the reads since the last seek delivered
  // have returned, up to file offset end: the repeated blocks among them
  // that this reader fetched may be read back from the destination.
  void mark_written(uint64_t end);
  // The end of a task (succeeded or not): the blocks this reader fetched and
  // did not hear were written are given up, and reads have no limit.
  void restart();

  ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) override;
  ErrorOr<uint64_t> do_seek(int64_t target) override;
  uint64_t length() override { return blocks_.length; }

private:
  struct Opened {
    bool busy = false;                               // not opened: another reader is fetching it
    bool claimed = false;                            // this reader is the block's fetcher
    std::unique_ptr<KnownSizeSeekableReader> reader; // null: the end of the file (or busy)
  };
  // A repeated block this reader fetches for the restore, until its write
  // is heard of or it is given up.
  struct Fetching {
    const RestoreBlockEntry* entry = nullptr;
    RestoreBlockSaver::Location location;
    bool delivered = false; // returned whole by reads
  };

  uint64_t reader_id() const noexcept { return reinterpret_cast<uint64_t>(this); }
  uint64_t expected_block_length(uint64_t i) const noexcept;
  // whole: the block is to be delivered from its first byte (else it is
  // never claimed). may_wait: the read has delivered nothing yet.
  ErrorOr<Opened> open_block(uint64_t i, bool whole, bool may_wait);
  ErrorOr<std::unique_ptr<KnownSizeSeekableReader>> read_block(const RestoreBlockEntry& e, uint32_t i);
  // busy: the next block is another reader's to fetch, and nothing opened.
  [[nodiscard]] std::error_code next_block_reader(bool may_wait, bool& busy);
  void release_fetching();
  uint64_t clamp_to_read_limit(uint64_t count);

  NodeStorageProvider& provider_;
  const RestoreBlockList& blocks_;
  VirelBufferPool& pool_;
  const int encryption_type_;
  std::string key_;
  const uint32_t block_size_;
  const OverlayIndex* overlay_;
  std::unique_ptr<SeekableReader> patch_stream_;
  ZSTD_DCtx* zstd_context_;
  std::shared_ptr<RestoreBlockSaver> saver_;

  std::unique_ptr<KnownSizeSeekableReader> current_;
  uint32_t current_index_ = 0;
  bool current_claimed_ = false; // the current block is fetching_.back()
  uint32_t next_index_ = 0;
  std::optional<uint64_t> read_limit_;
  std::vector<Fetching> fetching_;
};

} // namespace virel
