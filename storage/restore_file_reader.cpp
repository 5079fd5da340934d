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
  if (saver_ && !committed_) saver_->forget(writer_id());
  ZSTD_freeDCtx(zstd_context_);
  current_.reset();
  patch_stream_.reset();
}

void RestoreFileReader::set_block_saver(std::shared_ptr<RestoreBlockSaver> saver) {
  saver_ = std::move(saver);
  if (saver_) saver_->register_writer(writer_id());
}

void RestoreFileReader::set_read_limit(uint64_t n) { read_limit_ = n; }

void RestoreFileReader::commit_saved_blocks() {
  if (!saver_) return;
  saver_->commit(writer_id());
  committed_ = true;
}

void RestoreFileReader::restart() {
  commit_saved_blocks();
  if (saver_) {
    saver_->register_writer(writer_id());
    committed_ = false;
  }
  read_limit_.reset();
}

uint64_t RestoreFileReader::expected_block_length(uint64_t i) const noexcept {
  if (block_size_ == 0) return 0;
  if (i >= std::numeric_limits<uint64_t>::max() / block_size_) return 0;
  const uint64_t start = i * block_size_;
  if (start >= blocks_.length) return 0;
  return std::min<uint64_t>(block_size_, blocks_.length - start);
}

ErrorOr<RestoreFileReader::Opened> RestoreFileReader::open_block(uint64_t i) {
  if (i >= blocks_.positions.size() || i > std::numeric_limits<uint32_t>::max()) {
    if (expected_block_length(i) != 0) {
      log_error("RestoreFileReader - the block list holds {} blocks, too few for {} bytes in blocks of {}",
                blocks_.positions.size(), blocks_.length, block_size_);
      return VR_BAD_STORAGE_DATA;
    }
    return Opened{};
  }
  const RestoreBlockEntry& e = *blocks_.positions[i];
  const uint64_t expected = expected_block_length(i);
  if (saver_ && e.repeated) {
    std::unique_ptr<KnownSizeSeekableReader> saved = saver_->read_saved_block(e);
    if (saved && saved->length() == expected) return Opened{true, std::move(saved)};
  }
  ErrorOr<std::unique_ptr<KnownSizeSeekableReader>> read = read_block(e, static_cast<uint32_t>(i));
  if (!read.has_value()) return read.error();
  return Opened{false, std::move(read).value()};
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

std::error_code RestoreFileReader::next_block_reader() {
  ErrorOr<Opened> r = open_block(next_index_);
  if (!r.has_value()) {
    log_error("failed to create the next block reader: {}", r.error().message());
    return r.error();
  }
  if (!r.value().reader) {
    current_.reset();
    return {};
  }
  current_index_ = next_index_;
  ++next_index_;
  current_ = std::move(r.value().reader);
  current_from_saver_ = r.value().from_saver;
  return {};
}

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
  if (!current_) {
    if (std::error_code ec = next_block_reader()) return ec;
  }
  const uint64_t n = clamp_to_read_limit(count);
  uint64_t done = 0;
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
    produced_ += r;

    const RestoreBlockEntry& e = *blocks_.positions[current_index_];
    const uint64_t s = current_->length();
    if (s > std::numeric_limits<uint32_t>::max()) {
      log_error("block with hash:{} & name:{} is too long - {} bytes", uuid_to_text(e.md5), uuid_to_text(e.name), s);
      return VR_BAD_BLOCK_SIZE;
    }
    if (saver_ && static_cast<uint64_t>(current_->position) == s && e.repeated && overlay_ == nullptr &&
        !current_from_saver_ && produced_ >= s) {
      saver_->add_pending(writer_id(), e, produced_ - s, static_cast<uint32_t>(s));
    }
    if (r < want) {
      if (std::error_code ec = next_block_reader()) return ec;
    }
  }
  return static_cast<size_t>(done);
}

ErrorOr<uint64_t> RestoreFileReader::do_seek(int64_t target) {
  produced_ = 0;
  if (target >= static_cast<int64_t>(blocks_.length)) {
    current_.reset();
    next_index_ =
        static_cast<uint32_t>(std::min<uint64_t>(blocks_.positions.size(), std::numeric_limits<uint32_t>::max()));
    return blocks_.length;
  }
  if (block_size_ == 0) {
    log_error("RestoreFileReader - block size 0");
    return VR_INVALID_PARAMETER;
  }
  const uint64_t q = static_cast<uint64_t>(target) / block_size_;
  const uint64_t rem = static_cast<uint64_t>(target) % block_size_;
  ErrorOr<Opened> r = open_block(q);
  if (!r.has_value()) return r.error();
  if (!r.value().reader) return VR_BAD_STORAGE_DATA; // unreachable: open_block reports a short list
  ErrorOr<uint64_t> sought = r.value().reader->seek(static_cast<int64_t>(rem), 0);
  if (!sought.has_value()) return sought.error();
  current_ = std::move(r.value().reader);
  current_index_ = static_cast<uint32_t>(q);
  current_from_saver_ = r.value().from_saver;
  next_index_ = static_cast<uint32_t>(q + 1);
  if (saver_) saver_->set_writer_offset(writer_id(), static_cast<uint64_t>(target));
  return static_cast<uint64_t>(target);
}

} // namespace virel
