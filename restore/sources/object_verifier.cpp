/*
 * Hashes a stream's blocks and compares them with the plan's check values. verify_vhdx locates the
 * volume, seeks to it and passes control to verify, which pairs each block number with the next
 * item from a BlockReader, so the two must advance together. A mismatch is reported through the
 * callback and the loop goes on; a stream that ends too early, an exception or a refusal by the
 * callback ends it with its own code.
 */
#include "restore/sources/object_verifier.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "common/digest.h"
#include "common/logging.h"
#include "restore/sources/block_reader.h"
#include "restore/sources/block_source.h"
#include "restore/sources/vhdx_stream_view.h"

namespace ImageRestoreLib {
namespace {

// The plan keeps a check value's eight bytes in memory order, the first one
// lowest.
std::array<uint8_t, 8> expected_bytes(const RestorePlan& plan, uint64_t block) {
  // The block's entry in block_indexes selects the revision, whose offset_index gives the position
  // of the check value. A block number outside the index throws, which verify turns into
  // kReadFailed.
  if (block >= plan.block_indexes.size()) throw std::out_of_range("block outside the plan's block index");
  const auto revision = static_cast<size_t>(plan.block_indexes[block]);
  const RestorePlanRevision& r = plan.revisions.at(revision);
  const uint64_t stored = r.block_hashes.at(r.offset_index(block));
  std::array<uint8_t, 8> bytes{};
  // Shifting makes the order independent of the host: 0x0807060504030201 becomes 01 02 03 04 05 06
  // 07 08.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(stored >> (8 * i));
  return bytes;
}

std::string hex(const uint8_t* bytes, size_t count, bool upper) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += upper ? fmt::format("{:02X}", bytes[i]) : fmt::format("{:02x}", bytes[i]);
  return out;
}

} // namespace

unsigned ObjectVerifier::verify(const RestorePlan& plan, uint64_t first_block, std::istream& stream,
                                const Progress& progress) {
  if (plan.block_size <= 0) {
    virel::log_error("ObjectVerifier exception while reading volume data: {}", "the plan has no block size");
    return kReadFailed;
  }
  const auto block_size = static_cast<uint64_t>(plan.block_size);
  // Rounds up so that a partial last block counts: a size of 10 with blocks of 4 gives 3.
  const uint64_t total = (static_cast<uint64_t>(plan.size) + block_size - 1) / block_size;
  const uint64_t count = total > first_block ? total - first_block : 0;

  SequentialBlockSource<std::istream> source(stream, block_size);
  BlockReader reader(source, block_size);
  ProgressInfo info;
  info.block_size = block_size;
  info.block_count = count;
  try {
    for (uint64_t a = first_block; a < total; ++a) {
      const std::array<uint8_t, 8> expected = expected_bytes(plan, a);
      BlockReader::Item item = reader.take();
      if (item.end && a + 1 != total) {
        reader.stop();
        return kStreamEnded;
      }
      // A short item was trimmed to its bytes, so growing it writes zeros over whatever an earlier
      // block left in the recycled buffer.
      item.buffer.resize(block_size, '\0');
      auto digest = virel::calc_sha256_buffer(item.buffer.data(), item.buffer.size());
      if (!digest.has_value()) throw std::system_error(digest.error());
      reader.give_back(std::move(item.buffer));
      info.mismatch = std::memcmp(digest.value().data(), expected.data(), expected.size()) != 0;
      // The message is left alone when a block matches, so the mismatch flag, not the message,
      // tells whether this block differs.
      if (info.mismatch) {
        info.message = fmt::format("calculated <{}> expected {}", hex(digest.value().data(), 8, true),
                                   hex(expected.data(), 8, false));
      }
      info.blocks_done = a - first_block;
      if (progress && !progress(info)) {
        reader.stop();
        return kStopped;
      }
    }
  } catch (const std::exception& e) {
    virel::log_error("ObjectVerifier exception while reading volume data: {}", e.what());
    reader.stop();
    return kReadFailed;
  } catch (...) {
    virel::log_error("ObjectVerifier unknown error while reading volume data");
    reader.stop();
    return kReadFailed;
  }
  // The reader works ahead and may have consumed bytes past the last block, so the stream's final
  // position is not to be relied on.
  reader.stop();
  return kVerified;
}

unsigned ObjectVerifier::verify_vhdx(const RestorePlan& plan, std::istream& vhdx_stream, std::istream& stream,
                                     const Progress& progress) {
  uint64_t offset = 0;
  try {
    VhdxStreamView view;
    view.open(vhdx_stream);
    offset = view.volume_offset();
  } catch (const std::exception& e) {
    virel::log_error("ObjectVerifier error while attempting to determine volume offset: {}", e.what());
    return kNoVolumeOffset;
  }
  if (plan.block_size <= 0 || offset % static_cast<uint64_t>(plan.block_size) != 0) return kMisalignedVolume;
  // Opening the view leaves the stream wherever its last read was.
  stream.clear();
  stream.seekg(static_cast<std::streamoff>(offset));
  if (!stream) {
    virel::log_error("ObjectVerifier error while attempting to determine volume offset: {}",
                     "the stream does not seek to the volume");
    return kNoVolumeOffset;
  }
  // With an offset of 1048576 and blocks of 65536 the check starts at block 16; the division is
  // exact because of the test above.
  return verify(plan, offset / static_cast<uint64_t>(plan.block_size), stream, progress);
}

} // namespace ImageRestoreLib
