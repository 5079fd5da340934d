/*
 * Serves a file's bytes block by block: do_read drains the current block's reader and at its end
 * calls next_block_reader, which through open_block gets either the saver's read-back or a
 * download by read_block. do_seek drops the current block and opens the one holding the target.
 * Claimed blocks stand in fetching_ until mark_written reports them or release_fetching gives them
 * up, and this reader waits for no other while any stand there. When the next block is busy, a
 * read that has bytes returns them, so that the consumer can write them and call mark_written
 * before reading on.
 */
#include "storage/restore_file_reader.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <limits>

#include "common/logging.h"
#include "storage/block_object.h"
#include "storage/string_reader.h"
#include "storage/uuid_text.h"

namespace virel {

// A decompression context that could not be created is null here; read_block reports it at the
// first download.
RestoreFileReader::RestoreFileReader(NodeStorageProvider& provider, const RestoreBlockList& blocks,
                                     VirelBufferPool& pool, int encryption_type, std::string key, uint32_t block_size,
                                     const OverlayIndex* overlay, std::unique_ptr<SeekableReader> patch_stream)
    : provider_(provider),
      blocks_(blocks),
      pool_(pool),
      encryption_type_(encryption_type),
      key_(std::move(key)),
      block_size_(block_size),
      overlay_(overlay),
      patch_stream_(std::move(patch_stream)),
      zstd_context_(ZSTD_createDCtx()) {}

RestoreFileReader::~RestoreFileReader() {
  // Other readers may be asleep in claim waiting for these blocks, and only their fetcher can
  // settle them.
  release_fetching();
  ZSTD_freeDCtx(zstd_context_);
  current_.reset();
  patch_stream_.reset();
}

void RestoreFileReader::set_block_saver(std::shared_ptr<RestoreBlockSaver> saver) {
  // Claims are known only to the saver that granted them, so they are released there before it is
  // replaced.
  release_fetching();
  saver_ = std::move(saver);
}

void RestoreFileReader::set_read_limit(uint64_t n) { read_limit_ = n; }

// Compacts fetching_ in place, keeping the claims whose write is not complete. A block at offset 8
// of length 4 needs an end of at least 12, and must have been delivered whole.
void RestoreFileReader::mark_written(uint64_t end) {
  if (!saver_) return;
  auto kept = fetching_.begin();
  for (auto it = fetching_.begin(); it != fetching_.end(); ++it) {
    if (it->delivered && it->location.offset + it->location.length <= end) {
      saver_->written(reader_id(), *it->entry);
      // current_claimed_ says that the current block is the last element. Once that element goes
      // the flag must drop too, or do_read would set delivered through back() on another block or
      // on an empty vector.
      if (current_claimed_ && it + 1 == fetching_.end()) current_claimed_ = false;
    } else {
      *kept++ = *it;
    }
  }
  fetching_.erase(kept, fetching_.end());
}

// The current block stays open and goes on being served, but no longer as a claimed one, so its
// bytes will not be offered to other readers.
void RestoreFileReader::release_fetching() {
  if (saver_) {
    for (const Fetching& f : fetching_) saver_->release(reader_id(), *f.entry);
  }
  fetching_.clear();
  current_claimed_ = false;
}

void RestoreFileReader::restart() {
  release_fetching();
  read_limit_.reset();
}

// With blocks of 4 bytes and a length of 10, blocks 0 to 3 give 4, 4, 2 and 0. The check by
// division comes before the multiplication, so the start cannot wrap round to a small, plausible
// offset.
uint64_t RestoreFileReader::expected_block_length(uint64_t i) const noexcept {
  if (block_size_ == 0) return 0;
  if (i >= std::numeric_limits<uint64_t>::max() / block_size_) return 0;
  const uint64_t start = i * block_size_;
  if (start >= blocks_.length) return 0;
  return std::min<uint64_t>(block_size_, blocks_.length - start);
}

ErrorOr<RestoreFileReader::Opened> RestoreFileReader::open_block(uint64_t i, bool whole, bool may_wait) {
  if (i >= blocks_.positions.size() || i > std::numeric_limits<uint32_t>::max()) {
    // Running out of positions is the normal end only when the file's length has run out as well.
    if (expected_block_length(i) != 0) {
      log_error("RestoreFileReader - the block list holds {} blocks, too few for {} bytes in blocks of {}",
                blocks_.positions.size(), blocks_.length, block_size_);
      return VR_BAD_STORAGE_DATA;
    }
    return Opened{};
  }
  const RestoreBlockEntry& e = *blocks_.positions[i];
  const uint64_t expected = expected_block_length(i);
  // Patched blocks are not the stored block once delivered, so with an
  // overlay nothing is claimed or read back.
  bool claimed = false;
  if (saver_ && e.repeated && overlay_ == nullptr && expected <= std::numeric_limits<uint32_t>::max()) {
    const RestoreBlockSaver::Location at{i * uint64_t{block_size_}, static_cast<uint32_t>(expected)};
    // Waiting while this reader fetches a block whose write it has not heard
    // of could wait for a reader that waits for this one.
    const RestoreBlockSaver::Claim claim = saver_->claim(reader_id(), e, at, may_wait && fetching_.empty());
    switch (claim.turn) {
      case RestoreBlockSaver::Turn::read_back:
        if (VirelBufferPtr saved = saver_->read_saved_block(e, claim.location, pool_)) {
          // The location was recorded for another position of the block, so the length is compared
          // with what this position needs. A mismatch, like a null buffer, leads on to a download.
          if (saved->length == expected) return Opened{false, false, std::make_unique<VirelBufferReader>(saved)};
        }
        break; // fetched by this reader without a claim
      case RestoreBlockSaver::Turn::busy:
        // With may_wait set, busy still comes back when a claim in fetching_ kept the call from
        // waiting. Nothing has been delivered yet, and returning 0 bytes would look like the end
        // of the data, so this reader downloads the block itself without a claim.
        if (!may_wait) return Opened{true, false, nullptr};
        break;
      case RestoreBlockSaver::Turn::fetch:
        if (whole) {
          claimed = true;
        } else {
          // claim has already made this reader the fetcher. A block entered in the middle is not
          // delivered whole and could not be marked written, so it is handed back at once.
          saver_->release(reader_id(), e);
        }
        break;
    }
  }
  ErrorOr<std::unique_ptr<KnownSizeSeekableReader>> read = read_block(e, static_cast<uint32_t>(i));
  if (!read.has_value()) {
    // The claim is not in fetching_ yet, so release_fetching would not find it and waiters would
    // sleep on.
    if (claimed) saver_->release(reader_id(), e);
    return read.error();
  }
  if (claimed) {
    fetching_.push_back(Fetching{&e, {i * uint64_t{block_size_}, static_cast<uint32_t>(expected)}, false});
  }
  return Opened{false, claimed, std::move(read).value()};
}

ErrorOr<std::unique_ptr<KnownSizeSeekableReader>> RestoreFileReader::read_block(const RestoreBlockEntry& e,
                                                                                uint32_t i) {
  const bool has_patches = overlay_ != nullptr && overlay_->has_block_patches(i);
  if (has_patches && !patch_stream_) {
    log_error("failed to apply patches: {}", "no patch stream for a file with an overlay");
    return VR_INTERNAL_ERROR;
  }
  if (!zstd_context_) {
    log_error("failed to read virel block: {}", "no zstd decompression context");
    return VR_ALLOCATION_FAILURE;
  }
  std::future<ErrorOr<std::vector<OverlayIndex::Patch>>> patch_task;
  if (has_patches) {
    // Fetch the patches while the block itself downloads; the future's
    // destructor waits for the task on every path out of here.
    patch_task = std::async(std::launch::async, [this, i] { return overlay_->get_patches(i, *patch_stream_); });
  }

  ErrorOr<VirelBufferPtr> block =
      read_virel_block(pool_, zstd_context_, StorageAccessToken{}, provider_, e.name, encryption_type_, key_);
  if (!block.has_value()) {
    log_error("failed to read virel block: {}", block.error().message());
    if (patch_task.valid()) patch_task.wait();
    return block.error();
  }
  VirelBuffer& data = *block.value();

  const uint64_t expected = expected_block_length(i);
  // Checked before patching, because the patch bounds below are tested against data.length.
  if (data.length != expected) {
    log_error("block {} (hash:{} & name:{}) holds {} bytes; expected {}", i, uuid_to_text(e.md5), uuid_to_text(e.name),
              data.length, expected);
    if (patch_task.valid()) patch_task.wait();
    return VR_BAD_BLOCK_SIZE;
  }

  if (patch_task.valid()) {
    ErrorOr<std::vector<OverlayIndex::Patch>> patches = patch_task.get();
    if (!patches.has_value()) {
      log_error("failed to apply patches: {}", patches.error().message());
      return patches.error();
    }
    // Patches are copied in the order given, so where two overlap the later one wins. The offset
    // test comes first to keep the subtraction from wrapping: in a block of 10 bytes, 3 bytes at
    // offset 8 are refused because 3 exceeds 2.
    for (const OverlayIndex::Patch& patch : patches.value()) {
      const uint64_t n = patch.data->length;
      if (patch.offset > data.length || n > data.length - patch.offset) {
        log_error("failed to apply patches: patch of {} bytes at {} lies past the end of block {} ({} bytes)", n,
                  patch.offset, i, data.length);
        return VR_BAD_STORAGE_DATA;
      }
      std::memcpy(data.content_begin() + patch.offset, patch.data->content_begin(), static_cast<size_t>(n));
    }
  }
  return std::unique_ptr<KnownSizeSeekableReader>(std::make_unique<VirelBufferReader>(std::move(block).value()));
}

std::error_code RestoreFileReader::next_block_reader(bool may_wait, bool& busy) {
  busy = false;
  ErrorOr<Opened> r = open_block(next_index_, true, may_wait);
  if (!r.has_value()) {
    log_error("failed to create the next block reader: {}", r.error().message());
    return r.error();
  }
  // current_ and next_index_ are left alone, so the next read gets 0 bytes from the used-up block
  // and tries the same index again.
  if (r.value().busy) {
    busy = true;
    return {};
  }
  if (!r.value().reader) {
    current_.reset();
    current_claimed_ = false;
    return {};
  }
  current_index_ = next_index_;
  ++next_index_;
  current_ = std::move(r.value().reader);
  current_claimed_ = r.value().claimed;
  return {};
}

// The first cap keeps count within the signed range that position uses. The limit is only looked
// at here; do_read deducts what was really delivered.
uint64_t RestoreFileReader::clamp_to_read_limit(uint64_t count) {
  count = std::min<uint64_t>(count, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  if (!read_limit_ || *read_limit_ >= count) return count;
  log_warning(
      "attempted to read more than the maximum allowed read amount; truncating read of requested len {} to remaining "
      "{}",
      count, *read_limit_);
  return *read_limit_;
}

ErrorOr<size_t> RestoreFileReader::do_read(uint8_t* buffer, uint64_t count) {
  if (count == 0) return size_t{0};
  bool busy = false;
  if (!current_) {
    if (std::error_code ec = next_block_reader(true, busy)) return ec;
  }
  const uint64_t n = clamp_to_read_limit(count);
  uint64_t done = 0;
  // With blocks of 4 bytes, a read of 6 from the start takes 4 from block 0, opens block 1, takes
  // 2 from it and leaves it half read.
  while (current_ && done < n) {
    const uint64_t want = n - done;
    ErrorOr<size_t> got = current_->read(buffer + done, want);
    if (!got.has_value()) {
      log_error("failed to read data from storage: {}", got.error().message());
      return got.error();
    }
    const uint64_t r = got.value();
    if (read_limit_) *read_limit_ -= r;
    done += r;

    const RestoreBlockEntry& e = *blocks_.positions[current_index_];
    const uint64_t s = current_->length();
    if (s > std::numeric_limits<uint32_t>::max()) {
      log_error("block with hash:{} & name:{} is too long - {} bytes", uuid_to_text(e.md5), uuid_to_text(e.name), s);
      return VR_BAD_BLOCK_SIZE;
    }
    // A claimed block is opened at its first byte, so a position equal to its length means that
    // all of it was handed out.
    if (current_claimed_ && static_cast<uint64_t>(current_->position) == s) fetching_.back().delivered = true;
    // When the request ends exactly with the block, the used-up block stays current. The next read
    // gets 0 bytes from it and opens the following block with done still 0, and so may wait.
    if (r < want) {
      // The bytes delivered so far go to the consumer before this reader
      // waits for another's fetch (or for its own block's write).
      if (std::error_code ec = next_block_reader(done == 0, busy)) return ec;
      if (busy) break;
    }
  }
  return static_cast<size_t>(done);
}

ErrorOr<uint64_t> RestoreFileReader::do_seek(int64_t target) {
  // What was delivered before is no longer where the consumer writes next.
  release_fetching();
  if (target >= static_cast<int64_t>(blocks_.length)) {
    current_.reset();
    // Reads after this start past the last position, where open_block finds the end of the list.
    next_index_ =
        static_cast<uint32_t>(std::min<uint64_t>(blocks_.positions.size(), std::numeric_limits<uint32_t>::max()));
    return blocks_.length;
  }
  if (block_size_ == 0) {
    log_error("RestoreFileReader - block size 0");
    return VR_INVALID_PARAMETER;
  }
  // With blocks of 4 bytes, target 10 gives block 2 and offset 2 within it. As the offset is not
  // 0, the block is opened without keeping a claim, and reading continues with block 3.
  const uint64_t q = static_cast<uint64_t>(target) / block_size_;
  const uint64_t rem = static_cast<uint64_t>(target) % block_size_;
  current_.reset();
  ErrorOr<Opened> r = open_block(q, rem == 0, true);
  if (!r.has_value()) return r.error();
  if (!r.value().reader) return VR_BAD_STORAGE_DATA; // unreachable: open_block reports a short list
  ErrorOr<uint64_t> sought = r.value().reader->seek(static_cast<int64_t>(rem), 0);
  if (!sought.has_value()) {
    release_fetching();
    return sought.error();
  }
  current_ = std::move(r.value().reader);
  current_index_ = static_cast<uint32_t>(q);
  current_claimed_ = r.value().claimed;
  next_index_ = static_cast<uint32_t>(q + 1);
  return static_cast<uint64_t>(target);
}

} // namespace virel
