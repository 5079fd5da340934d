#pragma once
// The native records of one image file's entry in a job's restore plan:
// RestorePlan (a block-level plan, with one RestorePlanRevision per revision
// object and the block presence index of each) and VirelRestorePlanEntry (a
// file of the storage format's own kind), converted from the service's
// messages by read_plan_block_entry and read_plan_file_entry.
//
// The service's numbers are used as indexes, lengths and divisors by the
// restorers, so the conversion checks them before a plan runs: a malformed
// entry throws std::runtime_error ("bad hash size", "invalid blob size for
// vector from blob", "invalid encryption type {}", "invalid block plan: {}"
// naming the field and index) or zuz_error ("invalid unused bit size"), and
// yields nothing.
//
// A converted RestorePlan is only read afterwards: any number of threads may
// call the revision lookups at once without a lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/dynamic_bitset.hpp>

#include "protocol/common.pb.h"
#include "protocol/rest.pb.h"

namespace ImageRestoreLib {

using BlockBitmap = boost::dynamic_bitset<uint32_t>;

// Blocks that did not match their check value while checksum errors were
// ignored, and stayed bad through their re-reads, by image offset: a block
// that a retried task restores again counts once. Any thread.
class ChecksumErrorTally {
public:
  void add(uint64_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    offsets_.insert(offset);
  }
  uint64_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return offsets_.size();
  }
  // None while nothing was counted.
  std::optional<uint64_t> first_offset() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (offsets_.empty()) return std::nullopt;
    return *offsets_.begin();
  }

private:
  mutable std::mutex mutex_;
  std::set<uint64_t> offsets_; // guarded by mutex_
};

struct RestorePlanRevision {
  // True when there is one hash per bitmap bit: block numbers are then
  // positions and block_positions stays empty.
  bool all_blocks_present = false;
  int64_t id = 0;
  std::string bucket;
  std::string bucket_region;
  std::string path;
  int64_t size = 0;
  int64_t physical_size = 0;
  int32_t encryption = 0;
  int32_t compression = 0;
  // Indexed by a stored block's position among the stored blocks, not by its
  // block number.
  std::vector<uint64_t> block_hashes;
  std::vector<uint64_t> block_offsets;
  // Bit k set: image block k is stored in this revision object.
  BlockBitmap block_bitmap;
  bool on_s3 = false;
  bool on_nas = false;
  std::optional<std::array<uint8_t, 4>> crc32_external;
  bool corrupted_on_nas = false;
  std::unordered_map<uint64_t, uint64_t> block_positions;

  // The block's position among the stored blocks; zuz_error "request for
  // block offset index for non-present block number" when it is not stored.
  uint64_t offset_index(uint64_t block) const;
  // Where the block's bytes start and end in the revision object (the end is
  // the next stored block's start, or physical_size after the last one).
  // std::out_of_range when the position lies beyond block_offsets.
  uint64_t block_offset(uint64_t block) const;
  uint64_t block_end_offset(uint64_t block) const;
};

struct RestorePlan {
  std::string name;
  int64_t revision_id = 0;
  // SHA-256 and CRC-32 of the whole image, when the service gave them.
  std::optional<std::array<uint8_t, 32>> hash;
  std::optional<std::array<uint8_t, 4>> crc32_internal;
  bool is_bld = false;
  int64_t block_size = 0;
  int64_t size = 0;
  std::vector<RestorePlanRevision> revisions;
  // For each image block, the index in revisions of the revision holding it.
  std::vector<int64_t> block_indexes;
  bool ignore_checksum_errors = false;
  // Blocks restored as stored though their check value did not match (only
  // while checksum errors are ignored), counted by the streams of a restore
  // (any thread); null: not counted.
  std::shared_ptr<ChecksumErrorTally> ignored_checksum_errors;
};

struct VirelRestorePlanEntry {
  std::string file_name;
  std::string virel_file_id;
  std::string node_s3_storage_path;
  std::string node_nas_storage_path;
  int64_t revision_size = 0;
  int32_t encryption_type = 0;
  uint32_t block_size = 0;
  std::string namespace_id;
};

RestorePlan read_plan_block_entry(const vrk::RestorePlan& entry);
VirelRestorePlanEntry read_plan_file_entry(const vrk::VirelRestorePlan& entry);
// The bitmap bytes followed by the count of unused high bits of the last one.
BlockBitmap bitset_from_blob(std::string_view blob);

} // namespace ImageRestoreLib
