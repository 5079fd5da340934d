#pragma once
// RestoreBlockList: the blocks of one backed-up file as a restore reads
// them: one entry per distinct block (same name and same MD5), marked
// `repeated` when it occurs at more than one position, and the positions in
// file order, each referring to its entry. Entries are stable in memory (the
// positions point at them), so the list moves but does not copy.
//
// Built once by the restore set-up, then only read (by any number of
// readers on any threads).

#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "storage/block_object.h"

namespace virel {

struct FileMeta;

struct RestoreBlockEntry {
  BlockName name{};
  BlockName md5{};
  mutable bool repeated = false; // not part of the entry's identity

  bool operator==(const RestoreBlockEntry& other) const noexcept { return name == other.name && md5 == other.md5; }
};

struct RestoreBlockEntryHash {
  size_t operator()(const RestoreBlockEntry& e) const noexcept {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, e.name.data(), 8);
    std::memcpy(&b, e.md5.data(), 8);
    return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};

struct RestoreBlockList {
  uint64_t length = 0;      // the file's length in bytes
  uint64_t patch_count = 0; // overlay patches recorded in the metadata
  std::unordered_set<RestoreBlockEntry, RestoreBlockEntryHash> distinct;
  std::vector<const RestoreBlockEntry*> positions; // position i is block i

  RestoreBlockList() = default;
  RestoreBlockList(RestoreBlockList&&) = default;
  RestoreBlockList& operator=(RestoreBlockList&&) = default;
  RestoreBlockList(const RestoreBlockList&) = delete;
  RestoreBlockList& operator=(const RestoreBlockList&) = delete;

  // Appends position i = positions.size(); a block met before becomes
  // `repeated`.
  void add(const BlockName& name, const BlockName& md5);

  // From a file's metadata, in order; the stored reuse marks are not used.
  static RestoreBlockList from_meta(const FileMeta& meta);
};

} // namespace virel
