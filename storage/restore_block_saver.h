#pragma once
// The block saver: lets a restore download a repeated block once. When a
// restore file reader has returned a repeated block whole, it records where
// the block lands in the destination (pending, per reader); once the reader's
// task is finished it commits, and from then on any reader may get that
// block back from the destination, checked against its MD5, instead of from
// storage. Anything that goes wrong on that path costs only the saving:
// read_saved_block then returns no reader and the block is downloaded.
//
// One saver is shared by the readers of all worker threads of a restore; it
// locks internally (two mutexes, never held together). The destination is
// opened afresh for every read-back, without any lock held, so read-backs run
// concurrently with each other and with the restore's writes.

#include <cstdint>
#include <functional>
#include <memory>

#include "common/error_or.h"
#include "storage/reader.h"
#include "storage/restore_block_list.h"

namespace virel {

class RestoreBlockSaver {
public:
  // Opens a new reader over the restore destination; each call a new one.
  using OpenDestination = std::function<ErrorOr<std::unique_ptr<SeekableReader>>()>;

  explicit RestoreBlockSaver(OpenDestination open) : open_destination(std::move(open)) {}
  virtual ~RestoreBlockSaver() = default;

  // A writer is identified by a number: a restore file reader's address.
  // Creates the writer's state when it has none; its offset becomes 0.
  virtual void register_writer(uint64_t writer) = 0;
  // The file offset at which the writer's current run of reads started.
  // Calls for an unregistered writer are ignored (as in add_pending).
  virtual void set_writer_offset(uint64_t writer, uint64_t offset) = 0;
  // The block begins stream_offset bytes after the writer's offset; the
  // first location recorded for a block stays.
  virtual void add_pending(uint64_t writer, const RestoreBlockEntry& entry, uint64_t stream_offset,
                           uint32_t length) = 0;
  // Publishes the writer's pending locations (a block committed earlier keeps
  // its first location) and drops the writer.
  virtual void commit(uint64_t writer) = 0;
  // Drops the writer and its pending locations.
  virtual void forget(uint64_t writer) = 0;
  // The block's data read back from the destination and verified, or null.
  virtual std::unique_ptr<KnownSizeSeekableReader> read_saved_block(const RestoreBlockEntry& entry) = 0;

protected:
  OpenDestination open_destination;
};

// destination_base_offset: where byte 0 of the restored file lies in the
// destination.
std::shared_ptr<RestoreBlockSaver> make_restore_block_saver(RestoreBlockSaver::OpenDestination open_destination,
                                                            uint64_t destination_base_offset);

// The data's size must be length and its MD5 expected_md5: VR_BAD_BLOCK_SIZE
// or VR_CHECKSUM_MISMATCH otherwise (each logged).
[[nodiscard]] std::error_code verify_data(const std::string& data, const BlockName& expected_md5, uint64_t length);

} // namespace virel
