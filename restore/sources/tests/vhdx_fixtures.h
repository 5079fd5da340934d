#pragma once
// Test support: virtual disks laid out by sgdisk with their partitions
// filled, turned into VHDX files by qemu-img (no data partition item) or by
// our layout writer with every block stored in order and the item; block
// check values of a file from Python's hashlib, and plans over them.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plan/restore_plan.h"
#include "platform/testing/disk_image_tools.h"
#include "restore/vhdx/tests/file_vhdx_writer.h"
#include "restore/vhdx/vhdx_layout.h"

namespace ImageRestoreLib::source_testing {

namespace fs = std::filesystem;
using platform::disk_testing::quoted;

inline constexpr uint64_t kMiB = 1024 * 1024;

inline void must_run(const std::string& command) {
  int status = 0;
  const std::string out = platform::disk_testing::run(command + " 2>&1", &status);
  ASSERT_EQ(status, 0) << command << "\n" << out;
}

// sgdisk's first and last sector of partition n, as a byte range.
inline std::pair<uint64_t, uint64_t> partition_range(const fs::path& image, int n) {
  const auto info = platform::disk_testing::sgdisk_info(image, n);
  const uint64_t first = std::stoull(info.at("First sector").substr(0, info.at("First sector").find(' ')));
  const uint64_t last = std::stoull(info.at("Last sector").substr(0, info.at("Last sector").find(' ')));
  return {first * 512, (last + 1 - first) * 512};
}

inline void fill(const fs::path& image, uint64_t offset, uint64_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < bytes.size(); i += 4) {
    const uint32_t word = random();
    for (size_t k = 0; k < 4 && i + k < bytes.size(); ++k) bytes[i + k] = static_cast<uint8_t>(word >> (8 * k));
  }
  platform::disk_testing::write_bytes(image, offset, bytes);
}

inline std::string file_bytes(const fs::path& path, uint64_t offset = 0, uint64_t length = UINT64_MAX) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream out;
  out << in.rdbuf();
  std::string all = out.str();
  return length < all.size() ? all.substr(0, length) : all;
}

// A raw disk of `size` bytes laid out by the sgdisk arguments, each
// partition filled with its own bytes.
inline fs::path raw_disk(const fs::path& raw, const std::string& layout, uint64_t size = 40 * kMiB) {
  std::ofstream(raw, std::ios::binary | std::ios::trunc).close();
  fs::resize_file(raw, size);
  must_run("sgdisk -o " + layout + " " + quoted(raw));
  for (int n = 1; n <= 4; ++n) {
    if (platform::disk_testing::sgdisk_info(raw, n).count("First sector") == 0) break;
    const auto [offset, length] = partition_range(raw, n);
    fill(raw, offset, length, 17 + n);
  }
  return raw;
}

inline fs::path qemu_vhdx(const fs::path& raw, const fs::path& vhdx) {
  must_run(fmt::format("qemu-img convert -f raw -O vhdx {} {}", quoted(raw), quoted(vhdx)));
  return vhdx;
}

// Every 1 MiB block of the raw disk stored in order; the item, when given a
// partition, places that partition's bytes in the file. Returns the file
// offset of the partition.
inline uint64_t layout_vhdx(const fs::path& raw, const fs::path& vhdx, int item_partition) {
  const uint64_t size = fs::file_size(raw);
  vkvhdx::testing::FileVhdxWriter output(vhdx);
  auto layout = vkvhdx::VHDXLayout::create(output, kMiB, size / kMiB, 512);
  EXPECT_TRUE(layout.has_value());
  std::vector<uint8_t> block(kMiB);
  std::ifstream in(raw, std::ios::binary);
  for (uint64_t b = 0; b < size / kMiB; ++b) {
    in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
    auto slot = layout.value().write_block_data(block.data(), block.size());
    EXPECT_TRUE(slot.has_value());
    EXPECT_FALSE(layout.value().map_block(b, slot.value()));
  }
  std::optional<vkvhdx::DataPartitionItem> item;
  uint64_t file_offset = 0;
  if (item_partition > 0) {
    const auto [offset, length] = partition_range(raw, item_partition);
    file_offset = layout.value().payload_start() + offset;
    item = vkvhdx::DataPartitionItem{1, file_offset, length, length};
  }
  auto info = layout.value().finish(size, vkvhdx::Guid{}, item);
  EXPECT_TRUE(info.has_value());
  return file_offset;
}

// Python's SHA-256 of each block of the file, zero-padded to the block size,
// for ceil(size / block size) blocks: the first eight bytes as the plan
// keeps them.
inline std::vector<uint64_t> python_block_hashes(const fs::path& file, uint64_t block_size, uint64_t size) {
  const std::string out = platform::disk_testing::run(
      fmt::format("python3 -c 'import sys, hashlib\n"
                  "f = open(sys.argv[1], \"rb\")\n"
                  "for i in range(({} + {} - 1) // {}):\n"
                  "  print(hashlib.sha256(f.read({}).ljust({}, b\"\\0\")).hexdigest()[:16])' {}",
                  size, block_size, block_size, block_size, block_size, quoted(file)));
  std::istringstream lines(out);
  std::vector<uint64_t> hashes;
  for (std::string line; std::getline(lines, line);) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= uint64_t{std::stoul(line.substr(2 * i, 2), nullptr, 16)} << (8 * i);
    hashes.push_back(value);
  }
  return hashes;
}

// A plan of `size` bytes in blocks of block_size whose block k is held by
// revision holder[k % holder.size()], with the given check values.
inline RestorePlan plan_over(const std::vector<uint64_t>& hashes, uint64_t block_size, uint64_t size,
                             const std::vector<int>& holder = {0, 1, 0}) {
  RestorePlan plan;
  plan.is_bld = true;
  plan.block_size = static_cast<int64_t>(block_size);
  plan.size = static_cast<int64_t>(size);
  int revisions = 0;
  for (int h : holder) revisions = std::max(revisions, h + 1);
  plan.revisions.resize(static_cast<size_t>(revisions));
  for (auto& r : plan.revisions) r.block_bitmap.resize(hashes.size());
  for (size_t k = 0; k < hashes.size(); ++k) {
    const int h = holder[k % holder.size()];
    plan.block_indexes.push_back(h);
    plan.revisions[static_cast<size_t>(h)].block_bitmap.set(k);
    plan.revisions[static_cast<size_t>(h)].block_hashes.push_back(hashes[k]);
  }
  return plan;
}

} // namespace ImageRestoreLib::source_testing
