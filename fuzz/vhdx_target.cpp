// A VHDX file, as the restorers open one from storage: opened with every
// check the reader makes, then read at the virtual disk's start, middle and
// end and across the first blocks. The input is the file in the sparse form
// of fuzz/sparse_file_reader.h (the regions of a VHDX lie a mebibyte apart).

#include <algorithm>
#include <vector>

#include "fuzz/sparse_file_reader.h"
#include "fuzz/targets.h"
#include "restore/vhdx/vhdx_format.h"
#include "restore/vhdx/vhdx_reader.h"

namespace virel::fuzz {
namespace {

void run(std::string_view input) {
  auto opened = vkvhdx::read_vhdx(std::make_unique<SparseFileReader>(input));
  if (!opened.has_value()) return;
  vkvhdx::VHDXReader& disk = **opened;
  const uint64_t length = disk.length();
  std::vector<uint8_t> buffer(256 * 1024);
  const uint64_t block = std::max<uint64_t>(disk.image_info().block_size, 1);
  const uint64_t places[] = {0, length / 2, length > buffer.size() ? length - buffer.size() : 0, block - 512,
                             2 * block - 100};
  for (uint64_t place : places) {
    if (place >= length) continue;
    if (!disk.seek(static_cast<int64_t>(place), 0).has_value()) continue;
    // Two reads: one ending inside a block, one going on from there.
    (void)disk.read(buffer.data(), 4096 + 17);
    (void)disk.read(buffer.data(), buffer.size());
  }
}

} // namespace

FuzzTarget vhdx_target() {
  FuzzTarget target;
  target.name = "vhdx";
  target.test_cases = 3000;
  target.dictionary = {
      "vhdxfile",
      "head",
      "regi",
      "loge",
      "desc",
      "data",
      "zero",
      "metadata",
      std::string("\x00\x00\x10\x00", 4),
      std::string("\x00\x00\x00\x02", 4),
      std::string("\x00\x10\x00\x00", 4),
      std::string("\x07\x00\x00\x00\x00\x00\x00\x00", 8),
      std::string("\x06\x00\x10\x00\x00\x00\x00\x00", 8),
  };
  // The region and metadata item GUIDs, as the file holds them.
  for (const auto& guid : {vkvhdx::kBatRegion, vkvhdx::kMetadataRegion, vkvhdx::kFileParameters,
                           vkvhdx::kVirtualDiskSize, vkvhdx::kPage83Data, vkvhdx::kLogicalSectorSize,
                           vkvhdx::kPhysicalSectorSize, vkvhdx::kParentLocator, vkvhdx::kDataPartitionItem})
    target.dictionary.emplace_back(reinterpret_cast<const char*>(guid.data()), guid.size());
  target.run = run;
  return target;
}

} // namespace virel::fuzz
