/*
 * Turns a plan's list of blocks into one decoded byte stream, one filter chain at a time. A read
 * takes from the current chain and, when that runs out, has create_next_source choose the next run
 * of blocks and build its chain. Shared counters tie the steps together: offset_ is what is still
 * to be skipped, bytes_sent_ counts against the range, and group_delivered_ is held against
 * group_expected_ to notice a chain that ended early. Blocks that must be read again travel
 * through a chain of their own, so the current one keeps its place.
 */
#include "restore/sources/restore_plan_source.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "common/errors.h"
#include "common/logging.h"
#include "restore/filters/restore_plan_filter.h"

namespace ImageRestoreLib {

namespace {

constexpr std::streamsize kFilterBuffer = 131072;
constexpr int64_t kSkipPiece = 131072;

} // namespace

RestorePlanSource::RestorePlanSource(std::shared_ptr<const RestorePlan> plan,
                                     std::shared_ptr<PushDownloadSource> source, std::string key, Range range,
                                     bool one_block_per_source)
    : plan_(std::move(plan)),
      key_(std::move(key)),
      one_block_per_source_(one_block_per_source),
      source_(std::move(source)) {
  if (range) {
    offset_ = range->first;
    if (offset_ < 0) throw std::range_error(fmt::format("invalid range for restore source (offset: {})", offset_));
    if (range->second != 0) {
      const int64_t size = range->second - range->first;
      if (size < 0)
        throw std::range_error(
            fmt::format("invalid range for restore source (offset: {}, size: {})", range->first, size));
      max_bytes_to_send_ = size;
    }
  }
  if (plan_->ignore_checksum_errors) {
    // The filters get a pointer to this function and the lambda holds this, so the object must
    // stay at its address while a chain lives; its copy operations are deleted. Without the flag
    // the function stays empty.
    reread_ = [this](const RestorePlanRevision& revision, uint64_t block, char* out, uint64_t& length) {
      return reread_block(revision, block, out, length);
    };
  }
  virel::log_trace("restore plan source created with offset {}", offset_);
}

RestorePlanSource::~RestorePlanSource() = default;

std::streamsize RestorePlanSource::read(char* buffer, std::streamsize n) {
  if (!current_ && !ended_) create_next_source();
  if (ended_) {
    virel::log_debug("restoreplansource read on eof");
    return -1;
  }
  if (max_bytes_to_send_) {
    n = std::min<std::streamsize>(n, *max_bytes_to_send_ - bytes_sent_);
    if (n <= 0) {
      virel::log_error("attempt to read beyond defined max limit");
      return -1;
    }
  }
  std::streamsize total = read_group(buffer, n);
  // If no group is left, ended_ is set, the bytes already read are still returned, and the next
  // call gives -1.
  if (total < n && create_next_source()) total += read_group(buffer + total, n - total);
  if (total > 0) bytes_sent_ += total;
  return total > 0 ? total : -1;
}

std::streamsize RestorePlanSource::read_group(char* buffer, std::streamsize n) {
  if (!current_ || n <= 0) return 0;
  current_->read(buffer, n);
  const std::streamsize got = current_->gcount();
  group_delivered_ += static_cast<uint64_t>(got);
  // A short read is the normal end of a group that has delivered all it owes; only one that still
  // owes bytes is an error.
  if (got < n && group_delivered_ < group_expected_) {
    // Without this the next group's bytes would take this one's offsets.
    const std::string text =
        fmt::format("restore plan source: blocks {} to {} of revision {} ended after {} of their {} bytes",
                    group_first_, group_end_ - 1, group_revision_, group_delivered_, group_expected_);
    virel::log_error("{}", text);
    throw virel::zuz_error(text);
  }
  return got;
}

bool RestorePlanSource::create_next_source() {
  const uint64_t block_size = static_cast<uint64_t>(plan_->block_size);
  if (offset_ >= 1) {
    // With blocks of 4096 bytes and offset 10000, two blocks are passed over and 1808 bytes
    // remain. skip_offset then brings offset_ down to 0, so later groups skip nothing.
    const uint64_t skipped = static_cast<uint64_t>(offset_) / block_size;
    next_source_block_ += skipped;
    offset_ -= static_cast<int64_t>(skipped * block_size);
    virel::log_trace("skipped {} blocks, next_source_block: {}, {} byte offset remaining", skipped, next_source_block_,
                     offset_);
  }
  const std::vector<int64_t>& indexes = plan_->block_indexes;
  if (next_source_block_ >= indexes.size()) {
    virel::log_debug("no more blocks in plan for create_next_source");
    ended_ = true;
    return false;
  }
  const uint64_t first = next_source_block_;
  const int64_t revision = indexes[first];
  next_source_block_ = first + 1;
  if (!one_block_per_source_) {
    std::optional<uint64_t> limit;
    // With 4096-byte blocks, 8192 bytes left and first 5, the limit is 7 and the group may hold
    // blocks 5, 6 and 7. The third is needed when the range starts inside block 5, because its
    // last bytes then lie in block 7.
    if (max_bytes_to_send_) limit = first + static_cast<uint64_t>(*max_bytes_to_send_ - bytes_sent_) / block_size;
    while (next_source_block_ < indexes.size() && indexes[next_source_block_] == revision &&
           (!limit || next_source_block_ <= *limit))
      ++next_source_block_;
  }
  // at throws for a revision number outside the list; a negative one becomes a huge index and
  // throws as well.
  create_source_from_revision(plan_->revisions.at(static_cast<size_t>(revision)), first, next_source_block_);
  group_revision_ = revision;
  if (offset_ != 0) skip_offset();
  return true;
}

// The last block of an image may be short: with 4096-byte blocks and size 10000, block 2 decodes
// to 1808 bytes. Blocks wholly past the size count as 0.
uint64_t RestorePlanSource::decoded_length(uint64_t first_block, uint64_t end_block) const {
  const uint64_t block_size = static_cast<uint64_t>(plan_->block_size);
  const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(plan_->size, 0));
  const uint64_t start = first_block * block_size, end = std::min(end_block * block_size, size);
  return end > start ? end - start : 0;
}

void RestorePlanSource::create_source_from_revision(const RestorePlanRevision& revision, uint64_t first_block,
                                                    uint64_t end_block) {
  const uint64_t block_size = static_cast<uint64_t>(plan_->block_size);
  if (max_bytes_to_send_) {
    const uint64_t remaining = static_cast<uint64_t>(*max_bytes_to_send_ - bytes_sent_);
    const uint64_t span = block_size * (end_block - first_block);
    if (span > remaining && span - remaining > block_size) {
      const uint64_t needed = (remaining + block_size - 1) / block_size;
      if (needed < end_block - first_block) {
        virel::log_debug("creating source from revision adjusting end_block down for max_bytes_to_send from {} to {}",
                         end_block, first_block + needed);
        end_block = first_block + needed;
      }
    }
  }
  // Destroys the old chain and its device before the new one is built; assignment alone would have
  // both alive for a moment.
  current_.reset();
  current_ = std::make_unique<boost::iostreams::filtering_istream>();
  group_first_ = first_block;
  group_end_ = end_block;
  group_expected_ = decoded_length(first_block, end_block);
  group_delivered_ = 0;
  const auto start = static_cast<int64_t>(revision.block_offset(first_block));
  // end_block is excluded, so the stored range runs to the end of the block before it.
  const auto end = static_cast<int64_t>(revision.block_end_offset(end_block - 1));
  // The filter goes in before the device, because pushing a device completes the chain and nothing
  // can be added after it.
  current_->push(restore_plan_filter(kFilterBuffer, block_size, revision, key_, plan_->ignore_checksum_errors,
                                     first_block, end_block, plan_->ignored_checksum_errors.get(), &reread_));
  source_->push(*current_, revision, start, end);
  if (!current_->is_complete()) throw virel::zuz_error("restore plan source: the download source pushed no device");
  // Always: with the mask off, a failure inside the chain would only end
  // this group early and the next group's bytes would be read in its place.
  current_->exceptions(std::ios::badbit);
}

// Reached from inside a read of the current chain, through reread_. It leaves current_ and the
// group counters alone, and reports failure by returning false; an exception from other_source is
// logged and treated as having no other source.
bool RestorePlanSource::reread_block(const RestorePlanRevision& revision, uint64_t block, char* out, uint64_t& length) {
  for (int attempt = 1; attempt <= kBlockRereads; ++attempt) {
    virel::log_warning("reading block {} of {} again ({} of {})", block, revision.path, attempt, kBlockRereads);
    if (read_verified_block(*source_, revision, block, out, length)) return true;
  }
  std::shared_ptr<PushDownloadSource> other;
  try {
    other = source_->other_source();
  } catch (const std::exception& error) {
    virel::log_error("no other source for block {} of {}: {}", block, revision.path, error.what());
  }
  if (!other) return false;
  virel::log_warning("taking block {} of {} from S3", block, revision.path);
  return read_verified_block(*other, revision, block, out, length);
}

bool RestorePlanSource::read_verified_block(PushDownloadSource& source, const RestorePlanRevision& revision,
                                            uint64_t block, char* out, uint64_t& length) {
  const uint64_t block_size = static_cast<uint64_t>(plan_->block_size);
  // Bytes land here first, so a failed attempt leaves out and length as they were.
  std::vector<char> scratch(static_cast<size_t>(block_size));
  try {
    boost::iostreams::filtering_istream chain;
    // Checked strictly: a block that still does not match throws.
    chain.push(restore_plan_filter(kFilterBuffer, block_size, revision, key_, false, block, block + 1));
    source.push(chain, revision, static_cast<int64_t>(revision.block_offset(block)),
                static_cast<int64_t>(revision.block_end_offset(block)));
    if (!chain.is_complete()) return false;
    chain.exceptions(std::ios::badbit);
    chain.read(scratch.data(), static_cast<std::streamsize>(block_size));
    const auto got = static_cast<uint64_t>(chain.gcount());
    // Compared with the decoded length and not block_size, so that a short last block passes.
    if (got < decoded_length(block, block + 1)) return false;
    std::copy_n(scratch.data(), got, out);
    length = got;
    return true;
  } catch (const std::exception& error) {
    // Swallowed so that reread_block can go on to its next attempt.
    virel::log_error("block {} of {} read again: {}", block, revision.path, error.what());
    return false;
  }
}

void RestorePlanSource::skip_offset() {
  virel::log_trace("skipping {} bytes", offset_);
  // Skipping in pieces bounds the memory: 300000 bytes go as 131072, 131072 and 37856.
  std::vector<char> scratch(static_cast<size_t>(std::min<int64_t>(offset_, kSkipPiece)));
  while (offset_ != 0) {
    const int64_t n = std::min<int64_t>(offset_, kSkipPiece);
    current_->read(scratch.data(), n);
    const std::streamsize got = current_->gcount();
    // Skipped bytes are part of what the group owes, so they count here but not in bytes_sent_.
    // Otherwise a complete group would look as if it had ended early.
    group_delivered_ += static_cast<uint64_t>(got);
    if (got < n) {
      virel::log_error("unable to skip offset bytes -- read {} of {}", got, n);
      // This also happens when the offset lies past the image's end but inside its last block: if
      // that block decodes to 1808 bytes, skipping 2000 throws.
      throw std::runtime_error("unable to skip offset bytes");
    }
    offset_ -= n;
  }
}

} // namespace ImageRestoreLib
