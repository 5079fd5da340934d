/*
 * Keeps one table, keyed by block entry, that decides which reader downloads a block and which
 * readers copy it back from the destination. claim moves a block from not fetched to fetching;
 * written and release, both through settle, end that stage and wake the waiters. The mutex covers
 * the table only, while read_saved_block works outside it on a newly opened reader. verify_data is
 * the last gate before bytes read back reach a caller.
 */
#include "storage/restore_block_saver.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/digest.h"
#include "common/logging.h"

namespace virel {

namespace {

// Each byte becomes two digits, high half first, so 0x0a gives 0a with its leading zero kept.
std::string hex(const uint8_t* data, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0F];
  }
  return out;
}

// One repeated block of the list. Entries of a block list are stable in
// memory and one per distinct block, so the entry's address is its key.
struct BlockState {
  enum class Stage { not_fetched, fetching, written };
  Stage stage = Stage::not_fetched;
  uint64_t fetcher = 0; // while fetching
  RestoreBlockSaver::Location location;
};

class RestoreBlockSaverImpl : public RestoreBlockSaver {
public:
  RestoreBlockSaverImpl(OpenDestination open, uint64_t base) : RestoreBlockSaver(std::move(open)), base_(base) {}

  Claim claim(uint64_t reader, const RestoreBlockEntry& entry, Location at, bool wait) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // A block met for the first time is added as not_fetched. Entries are not erased, and
    // rehashing keeps references to elements valid, so state can still be used after the wait,
    // during which other readers may add blocks.
    BlockState& state = blocks_[&entry];
    if (wait) {
      // The second condition lets the fetcher itself through, which would otherwise sleep until a
      // settle that only it can cause. When a release wakes several waiters, the first to get the
      // mutex sets fetching again and the others go back to sleep.
      changed_.wait(lock, [&] { return state.stage != BlockState::Stage::fetching || state.fetcher == reader; });
    }
    switch (state.stage) {
      case BlockState::Stage::written: return Claim{Turn::read_back, state.location};
      case BlockState::Stage::fetching: return Claim{Turn::busy, state.location};
      case BlockState::Stage::not_fetched: break;
    }
    state.stage = BlockState::Stage::fetching;
    state.fetcher = reader;
    state.location = at;
    return Claim{Turn::fetch, at};
  }

  void written(uint64_t reader, const RestoreBlockEntry& entry) override {
    settle(reader, entry, BlockState::Stage::written);
  }

  void release(uint64_t reader, const RestoreBlockEntry& entry) override {
    settle(reader, entry, BlockState::Stage::not_fetched);
  }

  VirelBufferPtr read_saved_block(const RestoreBlockEntry& entry, Location location, VirelBufferPool& pool) override {
    ErrorOr<std::unique_ptr<SeekableReader>> opened = open_destination();
    if (!opened.has_value()) {
      log_warning("failed to create destination reader: {}", opened.error().message());
      return nullptr;
    }
    std::unique_ptr<SeekableReader> destination = std::move(opened).value();
    if (!destination) {
      log_warning("internal error - got a null destination reader");
      return nullptr;
    }
    // With a base of 1000, a block at file offset 4096 is read from 5096. If the destination knows
    // its size and ends before that, seek clamps, the loop below gets too few bytes and
    // verify_data rejects them.
    ErrorOr<uint64_t> sought = destination->seek(static_cast<int64_t>(location.offset + base_), 0);
    if (!sought.has_value()) {
      log_warning("destination reader seek failed: {}", sought.error().message());
      return nullptr;
    }
    VirelBufferPtr buffer = pool.acquire();
    if (!buffer || buffer->fill_size() < location.length) {
      log_warning("saved block of {} bytes does not fit a pooled buffer", location.length);
      return nullptr;
    }
    uint64_t got = 0;
    while (got < location.length) {
      ErrorOr<size_t> n = destination->read(buffer->content_begin() + got, location.length - got);
      if (!n.has_value()) {
        log_warning("failed to read saved block data: {}", n.error().message());
        return nullptr;
      }
      if (n.value() == 0) break;
      got += n.value();
    }
    destination.reset();
    if (std::error_code ec = verify_data(buffer->content_begin(), got, entry.md5, location.length)) {
      log_warning("saved block data verification failed: {}", ec.message());
      return nullptr;
    }
    buffer->length = got;
    return buffer;
  }

private:
  // A late call, such as a release after written, finds another stage and changes nothing.
  // location stays as claimed: a written block is read from it, and the next claim of a released
  // block overwrites it.
  void settle(uint64_t reader, const RestoreBlockEntry& entry, BlockState::Stage stage) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = blocks_.find(&entry);
      if (it == blocks_.end() || it->second.stage != BlockState::Stage::fetching || it->second.fetcher != reader)
        return;
      it->second.stage = stage;
      it->second.fetcher = 0;
    }
    // Waiters for different blocks share this condition variable, so waking just one could pick a
    // reader of another block and leave the right one asleep.
    changed_.notify_all();
  }

  const uint64_t base_;
  std::mutex mutex_;
  std::condition_variable changed_;                                 // a block left the fetching stage
  std::unordered_map<const RestoreBlockEntry*, BlockState> blocks_; // guarded by mutex_
};

} // namespace

std::error_code verify_data(const uint8_t* data, uint64_t size, const BlockName& expected_md5, uint64_t length) {
  // Comparing sizes first reports a short read-back as such, without computing a digest.
  if (size != length) {
    log_error("RestoreBlockSaverImpl::verify_data() - bad block data size ({}); block size {}", size, length);
    return VR_BAD_BLOCK_SIZE;
  }
  ErrorOr<std::array<uint8_t, 16>> digest = calc_md5_buffer(data, static_cast<size_t>(size));
  if (!digest.has_value()) return digest.error();
  if (digest.value() == expected_md5) return {};
  log_error("RestoreBlockSaverImpl::verify_data() - block data hash {}; expected {}", hex(digest.value().data(), 16),
            hex(expected_md5.data(), 16));
  return VR_CHECKSUM_MISMATCH;
}

std::shared_ptr<RestoreBlockSaver> make_restore_block_saver(RestoreBlockSaver::OpenDestination open_destination,
                                                            uint64_t destination_base_offset) {
  return std::make_shared<RestoreBlockSaverImpl>(std::move(open_destination), destination_base_offset);
}

} // namespace virel
