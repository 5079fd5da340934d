#pragma once
// restore_plan_filter: the input filter that turns the stored bytes of a run
// of consecutive blocks [first_block, end_block) of one revision object into
// the blocks' decoded bytes. Each stored block is encrypt(compress(data)) on
// its own; it is cut out at the revision's block offsets, decoded by a chain
// of its own (decryption, decompression, SHA-256) and handed on, and once its
// chain is exhausted the leading eight bytes of its digest are compared with
// the block's check value in the plan (skipped for the whole revision when
// its hash list is empty or its first hash is zero).
//
// The filter is a Boost.Iostreams symmetric filter for input only; the
// stream that owns it is read by one thread at a time. The revision is not
// owned: the caller keeps it alive for the filter's life and nothing changes
// it meanwhile.
//
// A block is decoded whole and verified before any of its bytes reach the
// reader. While checksum errors are ignored, a block whose check value does
// not match goes to the re-read function (when there is one), whose verified
// bytes take its place; only a block that stays bad is handed on as stored,
// logged with its offset and object, and counted.
// Failures come out of the stream's reads:
//  - zuz_error "unsupported compression type N" / "unsupported encryption
//    type N" when a block's decoding begins;
//  - zuz_error when a stored block is longer than the block buffer (block
//    size + 5 x floor(block size / 16,384) + 1,062), before anything is copied;
//  - zuz_error when the input ends inside a block or before the run's last
//    block, and when a block decodes to other than block_size bytes (the one
//    block that reaches the end of the revision's size may stop short, but
//    not before that end): the bytes behind such a block would land at the
//    wrong offsets of the image, so nothing after it is handed on;
//  - std::ios_base::failure "stream data corruption" (io_errc::stream) for
//    a check-value mismatch, unless checksum errors are ignored;
//  - the decryption, decompression and hash filters' own errors, unchanged;
//  - the revision's zuz_error for a block it does not hold.
// Every block is verified once, including the one still draining when the
// input ends; an ended filter keeps reporting its end.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/iostreams/filter/symmetric.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include "plan/restore_plan.h"
#include "restore/filters/hash_calculator.h"

namespace ImageRestoreLib {

// Reads one block of the revision again, from wherever the caller can, and
// verifies it: true when out (room for the block size) holds the block's
// verified bytes and length their count; out is left alone otherwise.
using BlockReread =
    std::function<bool(const RestorePlanRevision& revision, uint64_t block, char* out, uint64_t& length)>;

// What one filter decodes; the symmetric-filter template hands its
// implementation one argument.
struct RestorePlanFilterRun {
  uint64_t block_size = 0;
  const RestorePlanRevision* revision = nullptr;
  std::string key;
  bool ignore_checksum_errors = false;
  uint64_t first_block = 0;
  uint64_t end_block = 0;
  // Counts the blocks restored as stored; may be null.
  ChecksumErrorTally* ignored_mismatches = nullptr;
  // Asked for a mismatching block while checksum errors are ignored; may be
  // null or empty. Must outlive the filter.
  const BlockReread* reread = nullptr;
};

class restore_plan_filter_impl {
public:
  typedef char char_type;

  explicit restore_plan_filter_impl(const RestorePlanFilterRun& run);
  ~restore_plan_filter_impl();
  restore_plan_filter_impl(const restore_plan_filter_impl&) = delete;
  restore_plan_filter_impl& operator=(const restore_plan_filter_impl&) = delete;

  bool filter(const char*& source_begin, const char* source_end, char*& destination_begin, char* destination_end,
              bool flush);
  void close();

  uint64_t bytes_in() const noexcept { return bytes_in_; }
  uint64_t bytes_out() const noexcept { return bytes_out_; }

private:
  enum class Mode { read, write };

  void start_read_mode();
  void enter_write_mode();
  // Hands the decoded block on; true when all of it went and the filter
  // moved on.
  bool produce(char*& destination_begin, char* destination_end);
  // Decodes the whole block from its chain and verifies it.
  void decode_block();
  void handle_mismatch(uint64_t block);
  uint64_t stored_length(uint64_t block) const;

  Mode mode_ = Mode::read;
  std::vector<char> block_buffer_;
  // The current block's decoded bytes, block_bytes_ of them, handed on from
  // handed_.
  std::vector<char> decoded_;
  uint64_t handed_ = 0;
  std::unique_ptr<boost::iostreams::filtering_istream> block_chain_;
  hash_calculator hash_;
  uint64_t block_size_;
  uint64_t block_length_ = 0;
  uint64_t block_bytes_ = 0;
  bool input_ended_ = false;
  bool ended_ = false;
  uint64_t bytes_in_ = 0;
  uint64_t bytes_out_ = 0;
  std::string key_;
  uint64_t current_block_;
  bool started_ = false;
  const RestorePlanRevision& revision_;
  uint64_t first_block_;
  uint64_t end_block_;
  bool ignore_checksum_errors_;
  ChecksumErrorTally* ignored_mismatches_;
  const BlockReread* reread_;
};

class restore_plan_filter : public boost::iostreams::symmetric_filter<restore_plan_filter_impl> {
public:
  restore_plan_filter(std::streamsize input_buffer_size, uint64_t block_size, const RestorePlanRevision& revision,
                      std::string key, bool ignore_checksum_errors, uint64_t first_block, uint64_t end_block,
                      ChecksumErrorTally* ignored_mismatches = nullptr, const BlockReread* reread = nullptr)
      : symmetric_filter(input_buffer_size,
                         RestorePlanFilterRun{block_size, &revision, std::move(key), ignore_checksum_errors,
                                              first_block, end_block, ignored_mismatches, reread}) {}
};

// The block buffer's capacity for a block size: the longest stored block the
// format allows.
uint64_t stored_block_capacity(uint64_t block_size);

} // namespace ImageRestoreLib
