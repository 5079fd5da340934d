#pragma once
// The block saver: one restore-wide table of the repeated blocks of a block
// list, so that a restore downloads each of them once. A repeated block is
// not fetched, being fetched (by one reader), or written at an offset of
// the destination. The first reader to need it claims it and fetches it;
// a later reader waits for that one fetch and, as soon as the fetcher's
// consumer says the write of the block has returned, reads the block back
// from the destination, checked against its MD5. A fetcher that gives the
// block up (its fetch or its write failed, its task ended before the block
// was written whole) releases it, and one waiter fetches it itself. Anything
// that goes wrong on the way back costs only the saving: read_saved_block
// then gives no buffer, and the block is downloaded.
//
// Only a block whose write has returned is ever read back, so a resumed
// restore (whose table starts empty) never takes bytes from the destination
// that this run did not put there.
//
// One saver is shared by the readers of all worker threads of a restore; one
// mutex guards the table, and the destination is opened afresh for every
// read-back without it held, so read-backs run concurrently with each other
// and with the restore's writes. Table entries hold no data: the block's
// bytes are read back into the caller's pooled buffer.

#include <cstdint>
#include <functional>
#include <memory>

#include "common/error_or.h"
#include "storage/reader.h"
#include "storage/restore_block_list.h"
#include "storage/virel_buffer.h"

namespace virel {

class RestoreBlockSaver {
public:
  // Opens a new reader over the restore destination; each call a new one.
  using OpenDestination = std::function<ErrorOr<std::unique_ptr<SeekableReader>>()>;

  struct Location {
    uint64_t offset = 0; // in the restored file, before the base offset
    uint32_t length = 0;
  };

  enum class Turn {
    fetch,     // the caller is now the block's fetcher: written or release follows
    read_back, // the block's write has returned: read it back from location
    busy,      // another reader is fetching it (or the caller itself)
  };
  struct Claim {
    Turn turn = Turn::fetch;
    Location location;
  };

  explicit RestoreBlockSaver(OpenDestination open) : open_destination(std::move(open)) {}
  virtual ~RestoreBlockSaver() = default;

  // A reader is identified by a number: a restore file reader's address.
  // What the reader should do about a repeated block that it will deliver at
  // `at`. With wait, a block being fetched by another reader is waited for
  // until it is written or released, so the answer is fetch or read_back
  // (busy only when the caller is its own fetcher). A caller that waits must
  // be the fetcher of no block, or two readers could wait for each other.
  virtual Claim claim(uint64_t reader, const RestoreBlockEntry& entry, Location at, bool wait) = 0;
  // The fetcher's write of the block has returned: from now on the block is
  // read back from its location. Ignored unless reader is the fetcher.
  virtual void written(uint64_t reader, const RestoreBlockEntry& entry) = 0;
  // The fetcher gives the block up unwritten: it is not fetched again, and
  // one waiter takes it over. Ignored unless reader is the fetcher.
  virtual void release(uint64_t reader, const RestoreBlockEntry& entry) = 0;
  // The block's data read back from the destination at location into a
  // buffer of pool and verified, or null (the reasons logged).
  virtual VirelBufferPtr read_saved_block(const RestoreBlockEntry& entry, Location location, VirelBufferPool& pool) = 0;

protected:
  OpenDestination open_destination;
};

// destination_base_offset: where byte 0 of the restored file lies in the
// destination.
std::shared_ptr<RestoreBlockSaver> make_restore_block_saver(RestoreBlockSaver::OpenDestination open_destination,
                                                            uint64_t destination_base_offset);

// The data's size must be length and its MD5 expected_md5: VR_BAD_BLOCK_SIZE
// or VR_CHECKSUM_MISMATCH otherwise (each logged).
[[nodiscard]] std::error_code verify_data(const uint8_t* data, uint64_t size, const BlockName& expected_md5,
                                          uint64_t length);

} // namespace virel
