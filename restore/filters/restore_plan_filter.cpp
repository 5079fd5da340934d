/*
 * Cuts a run of stored blocks out of the input, decodes and verifies each one whole, and hands the
 * result on in pieces that fit the reader's room. In read mode filter() gathers one block's stored
 * bytes; enter_write_mode() then builds its chain and decode_block() empties and checks it. In
 * write mode produce() copies the result out, and start_read_mode() sets up the next block or
 * marks the end. Both modes share block_bytes_: it counts stored bytes gathered in the first and
 * decoded bytes to deliver in the second.
 */
#include "restore/filters/restore_plan_filter.h"

#include <algorithm>
#include <cstring>
#include <ios>

#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filter/zlib.hpp>
#include <boost/iostreams/filter/zstd.hpp>
#include <fmt/format.h>

#include "common/errors.h"
#include "common/logging.h"
#include "restore/filters/aes_decrypt.h"

namespace ImageRestoreLib {

namespace io = boost::iostreams;

namespace {

constexpr uint32_t kChainBuffer = 131072;
constexpr std::streamsize kSmallLink = 128;
constexpr std::streamsize kLargeLink = 131072;

std::string hex_bytes(const uint8_t* bytes, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

void check_compression(int32_t type) {
  // Type 0 adds no decompressor to the chain. The switch in enter_write_mode() passes over unknown
  // values silently, so this check has to run before it.
  if (type == 0 || type == 1 || type == 3 || type == 5) return;
  virel::log_error("unsupported compression type {}", type);
  throw virel::zuz_error("unsupported compression type " + std::to_string(type));
}

void check_encryption(int32_t type) {
  if (type >= 0 && type <= 3) return;
  virel::log_error("unsupported encryption type {}", type);
  throw virel::zuz_error("unsupported encryption type " + std::to_string(type));
}

} // namespace

// The division rounds down first: a block size of 1,048,576 gives 64 steps, so 1,048,576 + 320 +
// 1,062 = 1,049,958 bytes.
uint64_t stored_block_capacity(uint64_t block_size) { return block_size + 5 * (block_size / 16384) + 1062; }

// run.revision is dereferenced here and must not be null. The block buffer is allocated later, by
// the first filter() call.
restore_plan_filter_impl::restore_plan_filter_impl(const RestorePlanFilterRun& run)
    : hash_(kChainBuffer),
      block_size_(run.block_size),
      key_(run.key),
      current_block_(run.first_block),
      revision_(*run.revision),
      first_block_(run.first_block),
      end_block_(run.end_block),
      ignore_checksum_errors_(run.ignore_checksum_errors),
      ignored_mismatches_(run.ignored_mismatches),
      reread_(run.reread) {}

restore_plan_filter_impl::~restore_plan_filter_impl() {
  virel::log_trace("restore_plan_filter in {} out {}", bytes_in_, bytes_out_);
  // The key is cleared before its memory goes back.
  std::fill(key_.begin(), key_.end(), '\0');
}

uint64_t restore_plan_filter_impl::stored_length(uint64_t block) const {
  const uint64_t start = revision_.block_offset(block);
  const uint64_t end = revision_.block_end_offset(block);
  // The offsets are unsigned: a start of 500 with an end of 400 would otherwise wrap to an
  // enormous length.
  if (end < start) throw virel::zuz_error(fmt::format("block {} ends at {} before its start {}", block, end, start));
  return end - start;
}

void restore_plan_filter_impl::start_read_mode() {
  virel::log_trace("restore plan filter entering read mode at {} bytes out", bytes_out_);
  // An empty run, first_block equal to end_block, ends here before any offset is looked up. Only
  // ended_ changes and mode_ stays as it was, so filter() must test ended_ before the mode.
  if (current_block_ >= end_block_) {
    virel::log_debug("restore_plan_filter all expected blocks read, setting eof in start read mode");
    ended_ = true;
    return;
  }
  const uint64_t length = stored_length(current_block_);
  virel::log_trace("reading block {} from stream length {}", current_block_, length);
  // A longer block is outside the format; refusing it here keeps every copy
  // inside the buffer.
  if (length > block_buffer_.size())
    throw virel::zuz_error(fmt::format("stored block {} of {} bytes exceeds the block buffer of {} bytes",
                                       current_block_, length, block_buffer_.size()));
  block_length_ = length;
  block_bytes_ = 0;
  mode_ = Mode::read;
}

void restore_plan_filter_impl::enter_write_mode() {
  virel::log_trace("restore plan filter entering write mode at {} bytes in", bytes_in_);
  check_compression(revision_.compression);
  check_encryption(revision_.encryption);
  block_length_ = block_bytes_;
  block_bytes_ = 0;
  // The old chain goes first: a hash calculator is reused by every block.
  block_chain_.reset();
  auto chain = std::make_unique<io::filtering_istream>();
  // The filter pushed first is nearest the reader. Data therefore flows from the array through
  // decryption and decompression to the hash, which covers the decoded bytes.
  chain->push(hash_);
  switch (revision_.compression) {
    case 1: chain->push(io::zlib_decompressor(io::zlib_params(), 4096), kSmallLink); break;
    case 3: chain->push(io::gzip_decompressor(15, 4096), kLargeLink); break;
    case 5: chain->push(io::zstd_decompressor(4096), kLargeLink); break;
    default: break;
  }
  switch (revision_.encryption) {
    case 1: chain->push(AesCbcDecrypt(key_, kChainBuffer), kSmallLink); break;
    case 2: chain->push(AesCtrDecrypt(key_, kChainBuffer), kSmallLink); break;
    case 3: chain->push(AesGcmDecrypt(key_, kChainBuffer), kSmallLink); break;
    default: break;
  }
  // The source refers to block_buffer_ without copying it, so the buffer must stay untouched until
  // the chain has been read out.
  chain->push(io::array_source(block_buffer_.data(), static_cast<size_t>(block_length_)));
  // With badbit in the mask the stream rethrows what a filter throws; otherwise a read would only
  // set a flag and the error's text would be lost.
  chain->exceptions(std::ios::badbit);
  block_chain_ = std::move(chain);
  mode_ = Mode::write;
  // Advanced before decoding, which is why decode_block() subtracts one to name its block.
  ++current_block_;
  decode_block();
}

bool restore_plan_filter_impl::produce(char*& destination_begin, char* destination_end) {
  const auto room = static_cast<uint64_t>(destination_end - destination_begin);
  // With 10 decoded bytes and room for 4, three calls hand on 4, 4 and 2, and only the third
  // returns true. A block that decoded to nothing returns true at once, even without room.
  const uint64_t n = std::min(room, block_bytes_ - handed_);
  if (n > 0) std::memcpy(destination_begin, decoded_.data() + handed_, static_cast<size_t>(n));
  destination_begin += n;
  handed_ += n;
  bytes_out_ += n;
  if (handed_ < block_bytes_) return false;
  start_read_mode();
  return true;
}

void restore_plan_filter_impl::decode_block() {
  const uint64_t block = current_block_ - 1;
  if (decoded_.size() < block_size_) decoded_.assign(static_cast<size_t>(block_size_), '\0');
  block_chain_->read(decoded_.data(), static_cast<std::streamsize>(block_size_));
  block_bytes_ = static_cast<uint64_t>(block_chain_->gcount());
  handed_ = 0;
  // A short read has already met the end of the chain, so only a full one needs the probe.
  if (block_bytes_ == block_size_) {
    // A longer block would shift every later byte: it must be exhausted here.
    char extra = 0;
    block_chain_->read(&extra, 1);
    if (block_chain_->gcount() != 0)
      throw virel::zuz_error(fmt::format("block {} decodes to more than the block size {}", block, block_size_));
  }
  // Closing completes the decryption filter and the digest.
  block_chain_->reset();

  const uint64_t block_start = block * block_size_;
  const auto size = static_cast<uint64_t>(std::max<int64_t>(revision_.size, 0));
  uint64_t least = block_size_;
  // With blocks of 4,096 and a size of 10,000, block 2 starts at 8,192 and must give at least
  // 1,808 bytes; block 3 starts past the end and may give none.
  if (block_start + block_size_ > size) least = size > block_start ? size - block_start : 0;
  if (block_bytes_ < least) {
    if (least == block_size_)
      throw virel::zuz_error(
          fmt::format("block {} decodes to {} bytes instead of {}", block, block_bytes_, block_size_));
    throw virel::zuz_error(fmt::format("block {} decodes to {} bytes, short of the {} that remain of the size {}",
                                       block, block_bytes_, least, size));
  }

  if (!revision_.block_hashes.empty() && revision_.block_hashes.front() != 0) {
    const uint64_t position = revision_.offset_index(block);
    const uint64_t stored = revision_.block_hashes.at(position);
    uint8_t expected[8];
    // The plan keeps the eight bytes in memory order, the first one lowest.
    for (int i = 0; i < 8; ++i) expected[i] = static_cast<uint8_t>(stored >> (8 * i));
    // The chain held a copy of hash_ that shares its implementation, so the digest is read here,
    // but only after the reset above has closed it.
    const auto& digest = hash_.filter().digest();
    if (std::memcmp(digest.data(), expected, 8) != 0) {
      virel::log_error("calculated hash is not matching to expected, block {}: got hash {} expected {}", position,
                       hex_bytes(digest.data(), 8), hex_bytes(expected, 8));
      if (!ignore_checksum_errors_)
        throw std::ios_base::failure("stream data corruption", std::make_error_code(std::io_errc::stream));
      handle_mismatch(block);
    }
  }
}

void restore_plan_filter_impl::handle_mismatch(uint64_t block) {
  const uint64_t offset = block * block_size_;
  uint64_t length = 0;
  // The re-read writes straight over decoded_ and its length replaces block_bytes_, so produce()
  // delivers the new bytes. On false the stored bytes are still in place and go out as they are.
  if (reread_ != nullptr && *reread_ && (*reread_)(revision_, block, decoded_.data(), length)) {
    virel::log_info("block {} at offset {} of {} matches its check value when read again", block, offset,
                    revision_.path);
    block_bytes_ = length;
    return;
  }
  virel::log_error("block {} at offset {} of {} does not match its check value on any read: restored as stored", block,
                   offset, revision_.path);
  if (ignored_mismatches_ != nullptr) ignored_mismatches_->add(offset);
}

bool restore_plan_filter_impl::filter(const char*& source_begin, const char* source_end, char*& destination_begin,
                                      char* destination_end, bool flush) {
  if (!started_) {
    block_buffer_.assign(static_cast<size_t>(stored_block_capacity(block_size_)), '\0');
    started_ = true;
    start_read_mode();
  }
  if (source_begin == source_end) input_ended_ = true;
  for (;;) {
    if (ended_) return false;
    if (mode_ == Mode::write) {
      if (!produce(destination_begin, destination_end)) return true;
      continue;
    }
    const auto available = static_cast<uint64_t>(source_end - source_begin);
    // With 3,000 of 5,000 stored bytes gathered and 4,096 available, 2,000 are taken; the other
    // 2,096 stay in the source until this block has been handed on.
    const uint64_t n = std::min(block_length_ - block_bytes_, available);
    if (n > 0) std::memcpy(block_buffer_.data() + block_bytes_, source_begin, static_cast<size_t>(n));
    source_begin += n;
    bytes_in_ += n;
    block_bytes_ += n;
    // Tested before the end of input, so a block completed by the very last bytes is still
    // decoded. A stored length of zero is complete without any input.
    if (block_bytes_ == block_length_) {
      enter_write_mode();
      continue;
    }
    // A block cut short would hand on fewer bytes than it stands for and
    // shift the rest of the image.
    if (flush || input_ended_)
      throw virel::zuz_error(fmt::format("input ended after {} of the {} stored bytes of block {} (run {} to {})",
                                         block_bytes_, block_length_, current_block_, first_block_, end_block_));
    return true;
  }
}

// Only the end-of-input mark is cleared; ended_ and the current block keep their values, so
// closing does not start the run again.
void restore_plan_filter_impl::close() { input_ended_ = false; }

} // namespace ImageRestoreLib
