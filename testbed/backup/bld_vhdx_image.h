#pragma once
// The VHDX form of a block-level image, for tests and the demo: the volume
// in the basic data partition of a GPT disk (a Microsoft reserved partition
// filling the rest of the first block), laid out as the restorer's compact
// VHDX is, but with every volume block stored, so that the volume runs
// contiguously from its offset to the end of the file (the last block
// padded with zeros to the VHDX block size):
//
//   0                 file identifier, headers, region tables, log, metadata
//   3 MiB             the BAT
//   P                 payload slot 0: virtual block 0 (MBR, primary GPT)
//   P + B             payload slot 1: the last virtual block (backup GPT)
//   P + 2B            the volume's blocks in order: volume block i is
//                     virtual block i + 1
//
// with the data partition item (offset 4: the volume's byte offset P + 2B in
// the file; offsets 12 and 20: the volume's size). An oracle of the format:
// written from MS-VHDX and the GPT layout here (CRC-32C spelled out, CRC-32
// from zlib), sharing nothing with the tool's VHDX reader or writer.
//
// Throws std::runtime_error on failure (a volume size that is no multiple of
// 512 bytes, a block size that VHDX does not take).

#include <cstdint>
#include <filesystem>
#include <string>

namespace testbed {

struct BldVhdxImage {
  uint64_t block_size = 0;    // the VHDX block size B
  uint64_t payload_start = 0; // P
  uint64_t volume_offset = 0; // P + 2B
  uint64_t volume_size = 0;
  uint64_t file_size = 0;
};

// The VHDX block size for a plan block size: the plan's, but at least 1 MiB.
uint64_t bld_vhdx_block_size(uint64_t plan_block_size);

// Writes the VHDX of the volume file to vhdx. disk_guid is the GPT's and
// the page 83 identifier (16 bytes in the Windows layout; empty: zeros);
// seed picks the partitions' unique GUIDs.
BldVhdxImage write_bld_vhdx(const std::filesystem::path& volume, const std::filesystem::path& vhdx, uint64_t block_size,
                            const std::string& disk_guid, uint64_t seed);

} // namespace testbed
