/*
 * Serves reads at any position and length from a device that is read from sector boundaries. A
 * read first takes what the cache holds, then reads the sector around an unaligned start, then
 * moves large whole-sector runs straight into the caller's buffer, and fills the cache for the
 * tail. inner_position_ follows the device, while cache_start_ and cache_end_ give the byte range
 * that the cache holds.
 */
#include "storage/aligned_reader.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "common/logging.h"

namespace virel {
namespace {

constexpr uint64_t kCacheSize = 131072;

} // namespace

// A sector larger than the usual cache would not fit one sector read; the
// cache then holds one sector, so that no read runs past it.
AlignedReader::AlignedReader(std::unique_ptr<SeekableReader> inner, uint64_t alignment)
    : inner_(std::move(inner)), alignment_(alignment), cache_(std::max<uint64_t>(kCacheSize, alignment), 0) {
  assert(alignment_ != 0);
  // The largest whole number of sectors that fits the cache: with sectors of 3000 bytes, 131072 -
  // 2072 = 129000.
  chunk_ = cache_.size() - cache_.size() % alignment_;
}

// Does not touch the device; the next do_read() moves it if the cache cannot answer.
ErrorOr<uint64_t> AlignedReader::do_seek(int64_t target) { return static_cast<uint64_t>(target < 0 ? 0 : target); }

// Leaves copied unchanged when the next wanted byte is not cached, which callers see as a short
// result.
void AlignedReader::copy_from_cache(uint8_t* buffer, uint64_t position, uint64_t len, uint64_t& copied) const {
  const uint64_t q = position + copied;
  if (q < cache_start_ || q >= cache_end_) return;
  const uint64_t n = std::min(cache_end_ - q, len - copied);
  std::memcpy(buffer + copied, cache_.data() + (q - cache_start_), n);
  copied += n;
}

ErrorOr<size_t> AlignedReader::do_read(uint8_t* buffer, uint64_t len) {
  const uint64_t p = static_cast<uint64_t>(position);
  const std::optional<uint64_t> size = inner_->size();
  // Testing *size >= p first keeps the unsigned subtraction from wrapping. With size 1000, p 900
  // and len 200, len becomes 100.
  if (size && *size >= p && *size - p < len) len = *size - p;
  if (len == 0) return size_t{0};

  uint64_t copied = 0;
  if (cache_start_ <= p && p < cache_end_) {
    copied = std::min(cache_end_ - p, len);
    std::memcpy(buffer, cache_.data() + (p - cache_start_), copied);
    if (copied == len) return static_cast<size_t>(copied);
  }

  if (std::error_code error = internal_seek(p + copied)) return error;

  if (inner_position_ != p + copied) {
    // The wanted bytes start inside a sector: read that sector.
    const uint64_t s = inner_position_;
    ErrorOr<size_t> got = internal_read(cache_.data(), alignment_);
    if (!got.has_value()) return got.error();
    cache_start_ = s;
    cache_end_ = s + got.value();
    copy_from_cache(buffer, p, len, copied);
    if (copied == len) return static_cast<size_t>(copied);
  }
  // A device that ended (or landed) short of the wanted bytes has nothing
  // more to give at this position: report only what is really there.
  if (inner_position_ != p + copied) return static_cast<size_t>(copied);

  if (len - copied >= chunk_) {
    // Rounded down to whole sectors: 200000 bytes with 512-byte sectors give 199680 read directly,
    // and the last 320 go through the cache.
    const uint64_t direct = (len - copied) - (len - copied) % alignment_;
    ErrorOr<size_t> got = internal_read(buffer + copied, direct);
    if (!got.has_value()) return got.error();
    copied += got.value();
    if (got.value() < direct) return static_cast<size_t>(copied); // the end of the device
  }

  if (copied < len) {
    uint64_t c = chunk_;
    if (size) {
      // Signed, so that a position past the reported size gives a negative rest and a read of 0
      // bytes, not a huge unsigned count.
      const int64_t rest = static_cast<int64_t>(*size) - static_cast<int64_t>(p + copied);
      c = rest <= 0 ? 0 : std::min<uint64_t>(c, static_cast<uint64_t>(rest));
    }
    const uint64_t s = inner_position_;
    ErrorOr<size_t> got = internal_read(cache_.data(), c);
    if (!got.has_value()) return got.error();
    cache_start_ = s;
    cache_end_ = s + got.value();
    copy_from_cache(buffer, p, len, copied);
  }
  return static_cast<size_t>(copied);
}

std::error_code AlignedReader::internal_seek(uint64_t target) {
  const uint64_t aligned = target - target % alignment_;
  // Sequential reads end here without a seek, since the device already stands at the right place.
  if (aligned == inner_position_) return {};
  log_trace("AlignedReader::internal_seek({}) - seeking from position {}", aligned, inner_position_);
  ErrorOr<uint64_t> landed = inner_->seek(static_cast<int64_t>(aligned), 0);
  if (!landed.has_value()) return landed.error();
  if (landed.value() != aligned) {
    log_warning("AlignedReader::internal_seek({}) - sought from position {} to unexpected position {} (expected {})",
                aligned, inner_position_, landed.value(), aligned);
    // Keep where the device really is, so that no byte is taken for
    // another position's.
    inner_position_ = landed.value();
    return {};
  }
  log_trace("AlignedReader::internal_seek({}) - sought from position {} to position {}", aligned, inner_position_,
            aligned);
  inner_position_ = aligned;
  return {};
}

ErrorOr<size_t> AlignedReader::internal_read(uint8_t* destination, uint64_t n) {
  // Calls do_read() directly, so inner_->position is moved by hand below, by the bytes really
  // read, in step with inner_position_.
  ErrorOr<size_t> got = inner_->do_read(destination, n);
  if (!got.has_value()) {
    const std::error_code error = got.error();
    log_error("AlignedReader::internal_read({}) from position {} failed: {} (category:{} value:{})", n, inner_position_,
              error.message(), error.category().name(), error.value());
    return error;
  }
  const uint64_t before = inner_position_;
  inner_->position += static_cast<int64_t>(got.value());
  inner_position_ += got.value();
  log_trace("AlignedReader::internal_read({}) - read {} bytes [{}-{}>", n, got.value(), before, inner_position_);
  return got;
}

} // namespace virel
