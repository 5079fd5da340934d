#include "plan/restore_plan.h"

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "common/errors.h"

namespace ImageRestoreLib {
namespace {

template <size_t N>
std::optional<std::array<uint8_t, N>> digest_from_bytes(const std::string& bytes) {
  if (bytes.empty()) return std::nullopt;
  if (bytes.size() != N) throw std::runtime_error("bad hash size");
  std::array<uint8_t, N> digest{};
  std::memcpy(digest.data(), bytes.data(), N);
  return digest;
}

std::vector<uint64_t> vector_from_blob(const std::string& blob) {
  if (blob.size() % 8 != 0) throw std::runtime_error("invalid blob size for vector from blob");
  std::vector<uint64_t> values(blob.size() / 8);
  for (size_t i = 0; i < values.size(); ++i) {
    uint64_t value = 0;
    for (int b = 7; b >= 0; --b) value = value << 8 | static_cast<uint8_t>(blob[i * 8 + b]);
    values[i] = value;
  }
  return values;
}

[[noreturn]] void invalid_block_plan(const std::string& what) {
  throw std::runtime_error(fmt::format("invalid block plan: {}", what));
}

// Each stored block needs its offset, the offsets must cut the object into
// ranges that never run backwards or past its end, and hashes, when given,
// pair up with the stored blocks: the plan source and the filter index both
// vectors by position without further checks.
void check_revision(const RestorePlanRevision& revision, size_t index) {
  const size_t stored = revision.block_bitmap.count();
  if (revision.block_offsets.size() != stored)
    invalid_block_plan(fmt::format("revisions[{}].block_offsets holds {} offsets for {} stored blocks", index,
                                   revision.block_offsets.size(), stored));
  if (!revision.block_hashes.empty() && revision.block_hashes.size() != stored)
    invalid_block_plan(fmt::format("revisions[{}].block_hashes holds {} hashes for {} stored blocks", index,
                                   revision.block_hashes.size(), stored));
  for (size_t k = 0; k < revision.block_offsets.size(); ++k) {
    const uint64_t offset = revision.block_offsets[k];
    if (k > 0 && offset < revision.block_offsets[k - 1])
      invalid_block_plan(
          fmt::format("revisions[{}].block_offsets[{}] {} is below the offset before it", index, k, offset));
    if (revision.physical_size < 0 || offset > static_cast<uint64_t>(revision.physical_size))
      invalid_block_plan(fmt::format("revisions[{}].block_offsets[{}] {} is beyond physical_size {}", index, k, offset,
                                     revision.physical_size));
  }
}

// Every image block must name a revision that stores it; otherwise the
// restore finds the gap only after the destructive plan has run.
void check_block_indexes(const RestorePlan& plan) {
  if (plan.block_size <= 0) invalid_block_plan(fmt::format("block_size {}", plan.block_size));
  if (plan.size < 0) invalid_block_plan(fmt::format("size {}", plan.size));
  const uint64_t blocks =
      static_cast<uint64_t>(plan.size / plan.block_size) + (plan.size % plan.block_size != 0 ? 1 : 0);
  if (plan.block_indexes.size() != blocks)
    invalid_block_plan(fmt::format("block_indexes holds {} indexes for {} blocks", plan.block_indexes.size(), blocks));
  for (size_t block = 0; block < plan.block_indexes.size(); ++block) {
    const int64_t index = plan.block_indexes[block];
    if (index < 0 || static_cast<uint64_t>(index) >= plan.revisions.size())
      invalid_block_plan(
          fmt::format("block_indexes[{}] {} names no revision of {}", block, index, plan.revisions.size()));
    const BlockBitmap& bitmap = plan.revisions[static_cast<size_t>(index)].block_bitmap;
    if (block >= bitmap.size() || !bitmap.test(block))
      invalid_block_plan(
          fmt::format("block_indexes[{}] names revisions[{}], whose block_bitmap lacks block {}", block, index, block));
  }
}

} // namespace

BlockBitmap bitset_from_blob(std::string_view blob) {
  if (blob.size() <= 1) return {};
  const auto unused = static_cast<uint8_t>(blob.back());
  if (unused > 7) throw virel::zuz_error("invalid unused bit size");
  BlockBitmap bitmap((blob.size() - 1) * 8 - unused);
  for (size_t k = 0; k < bitmap.size(); ++k)
    if (static_cast<uint8_t>(blob[k / 8]) >> (k % 8) & 1) bitmap.set(k);
  return bitmap;
}

uint64_t RestorePlanRevision::offset_index(uint64_t block) const {
  if (block >= block_bitmap.size() || !block_bitmap.test(block))
    throw virel::zuz_error("request for block offset index for non-present block number");
  if (all_blocks_present) return block;
  if (auto found = block_positions.find(block); found != block_positions.end()) return found->second;
  uint64_t below = 0;
  for (auto k = block_bitmap.find_first(); k < block; k = block_bitmap.find_next(k)) ++below;
  return below;
}

uint64_t RestorePlanRevision::block_offset(uint64_t block) const { return block_offsets.at(offset_index(block)); }

uint64_t RestorePlanRevision::block_end_offset(uint64_t block) const {
  if (all_blocks_present) {
    if (block + 1 < block_bitmap.size()) return block_offsets.at(block + 1);
    return static_cast<uint64_t>(physical_size);
  }
  const auto next = block_bitmap.find_next(block);
  if (next == BlockBitmap::npos) return static_cast<uint64_t>(physical_size);
  return block_offsets.at(offset_index(next));
}

RestorePlan read_plan_block_entry(const vrk::RestorePlan& entry) {
  RestorePlan plan;
  plan.name = entry.name();
  plan.revision_id = entry.revision_id();
  plan.hash = digest_from_bytes<32>(entry.hash());
  plan.crc32_internal = digest_from_bytes<4>(entry.crc32_internal());
  plan.is_bld = entry.is_bld();
  plan.block_size = entry.block_size();
  for (const auto& source : entry.revisions()) {
    RestorePlanRevision revision;
    revision.id = source.id();
    revision.bucket = source.bucket();
    revision.path = source.path();
    revision.size = source.size();
    revision.physical_size = source.physical_size();
    revision.encryption = source.encryption();
    revision.compression = source.compression();
    revision.block_hashes = vector_from_blob(source.block_hashes());
    revision.block_offsets = vector_from_blob(source.block_offsets());
    revision.block_bitmap = bitset_from_blob(source.block_bitmap());
    revision.on_s3 = source.on_s3();
    revision.on_nas = source.on_nas();
    revision.corrupted_on_nas = source.corrupted_on_nas();
    revision.crc32_external = digest_from_bytes<4>(source.crc32_external());
    revision.bucket_region = source.bucket_region();
    revision.all_blocks_present = revision.block_hashes.size() == revision.block_bitmap.size();
    if (!revision.all_blocks_present) {
      uint64_t position = 0;
      for (auto k = revision.block_bitmap.find_first(); k != BlockBitmap::npos; k = revision.block_bitmap.find_next(k))
        revision.block_positions.emplace(k, position++);
    }
    check_revision(revision, plan.revisions.size());
    plan.revisions.push_back(std::move(revision));
  }
  plan.block_indexes.assign(entry.block_indexes().begin(), entry.block_indexes().end());
  plan.size = entry.size();
  check_block_indexes(plan);
  return plan;
}

VirelRestorePlanEntry read_plan_file_entry(const vrk::VirelRestorePlan& entry) {
  VirelRestorePlanEntry file;
  file.file_name = entry.file_name();
  file.virel_file_id = entry.virel_file_id();
  file.node_s3_storage_path = entry.node_s3_storage_path();
  file.node_nas_storage_path = entry.node_nas_storage_path();
  file.revision_size = entry.revision_size();
  file.encryption_type = entry.encryption_type();
  if (file.encryption_type != 0 && file.encryption_type != 1)
    throw std::runtime_error(fmt::format("invalid encryption type {}", file.encryption_type));
  file.block_size = entry.block_size();
  if (file.block_size == 0) invalid_block_plan("virel block_size 0");
  file.namespace_id = entry.namespace_id();
  return file;
}

} // namespace ImageRestoreLib
