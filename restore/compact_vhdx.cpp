/*
 * Builds, in memory, the front part of a dynamic VHDX file and says which volume blocks must
 * follow it. The layout writes into a memory writer: first the two blocks that hold the GPT
 * copies, then table entries for the volume's blocks, whose data is never touched here. The wrap
 * function later joins that header, a reader of the stored blocks and zero padding into one
 * stream. This works only while the stored blocks arrive in the order of stored_blocks, because
 * the table already points at their places.
 */
#include "restore/compact_vhdx.h"

#include <array>

#include <fmt/format.h>

#include "common/guid.h"
#include "common/logging.h"
#include "restore/vhdx/gpt_layout.h"
#include "restore/vhdx/vhdx_layout.h"
#include "restore/vhdx_restore_writer.h"
#include "storage/concatenated_stream.h"
#include "storage/fixed_char_reader.h"
#include "storage/md5_context.h"
#include "storage/string_reader.h"

namespace ImageRestoreLib {

using virel::ErrorOr;

namespace {

constexpr uint64_t kSector = 512;
// Protective MBR, primary GPT header and its 16 KiB entry array: the first
// 34 sectors of the disk.
constexpr uint64_t kPrimaryGptBytes = 17408;
constexpr vkvhdx::Guid kMicrosoftReserved = vkvhdx::guid_from_text("{E3C9E316-0B5C-4DB8-817D-F92DF00215AE}");
constexpr vkvhdx::Guid kBasicData = vkvhdx::guid_from_text("{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}");

// The stored byte order of a GUID text (nil when the text is none).
vkvhdx::Guid guid_bytes(const std::string& text) {
  const virel::GUID g = virel::parse_guid(text);
  vkvhdx::Guid out{};
  // The first three GUID fields are stored little-endian and the last eight bytes as they stand:
  // text starting 00112233-4455-6677 becomes 33 22 11 00 55 44 77 66.
  vkvhdx::store_le32(out.data(), g.Data1);
  vkvhdx::store_le16(out.data() + 4, g.Data2);
  vkvhdx::store_le16(out.data() + 6, g.Data3);
  std::memcpy(out.data() + 8, g.Data4, 8);
  return out;
}

// A reader over bytes whose owner it shares.
class SharedBytesReader : public virel::StringReader {
public:
  // The base class is built before bytes_, so the pointer and size are read while the parameter
  // still holds the vector; the move comes afterwards.
  explicit SharedBytesReader(std::shared_ptr<const std::vector<uint8_t>> bytes)
      : StringReader(bytes->data(), bytes->size()), bytes_(std::move(bytes)) {}

private:
  // Keeps the vector alive for as long as the base reader points into it.
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

} // namespace

ErrorOr<std::string> derived_partition_guid(const std::string& file_name, int partition) {
  auto md5 = virel::calc_md5();
  if (!md5.has_value()) return md5.error();
  // The partition number is part of the hashed name, so the two partitions of one file get
  // different GUIDs.
  const std::string name = fmt::format("{}/partition {}", file_name, partition);
  if (std::error_code error = md5.value()->update(name.data(), name.size())) return error;
  auto digest = md5.value()->finish();
  if (!digest.has_value()) return digest.error();
  std::array<uint8_t, 16> bytes = digest.value();
  // A name-based (version 3) UUID of the RFC 4122 variant.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x30);
  // Keeps the low six bits and sets the top two to binary 10: 0xC7 becomes 0x87.
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", bytes[i]);
  }
  return text;
}

ErrorOr<CompactVhdxLayout> compute_compact_vhdx(uint32_t block_size, const std::vector<virel::BlockRef>& blocks,
                                                uint64_t volume_size, const virel::OverlayIndex* overlay,
                                                const std::string& file_name, const UuidSource& new_uuid) {
  // Widened to 64 bits so that products such as b * (n + 2) are not cut to 32 bits on disks of 4
  // GiB and more.
  const uint64_t b = block_size;
  const uint64_t n = blocks.size();
  VHDXRestoreWriter output;
  // The two extra virtual blocks are block 0 and block n + 1, so volume block i is virtual block i
  // + 1 throughout. A block size the layout refuses ends the call here, before b is used in the
  // subtractions below.
  auto created = vkvhdx::VHDXLayout::create(output, b, n + 2, kSector);
  if (!created.has_value()) return created.error();
  vkvhdx::VHDXLayout& layout = created.value();

  // A resumed download keeps the bytes below its stake: the GUIDs must come
  // out the same for the same file, or the two GPT copies disagree.
  std::string unique[2];
  for (int i = 0; i < 2; ++i) {
    if (new_uuid) {
      unique[i] = new_uuid();
      continue;
    }
    auto derived = derived_partition_guid(file_name, i + 1);
    if (!derived.has_value()) return derived.error();
    unique[i] = std::move(derived.value());
  }
  const vkvhdx::Guid disk_id = guid_bytes(file_name);
  std::vector<vkvhdx::GptPartitionSpec> partitions(2);
  // With 1 MiB blocks this is 1048576 - 17408 = 1031168 bytes, which fills block 0 exactly and
  // lets the volume start on a block boundary.
  partitions[0].size = b - kPrimaryGptBytes;
  partitions[0].type = kMicrosoftReserved;
  partitions[0].unique = guid_bytes(unique[0]);
  partitions[0].name = u"Microsoft reserved partition";
  partitions[1].size = volume_size;
  partitions[1].type = kBasicData;
  partitions[1].unique = guid_bytes(unique[1]);
  partitions[1].name = u"Basic data partition";
  auto gpt = vkvhdx::build_gpt_layout(disk_id, partitions, kSector, b * (n + 2));
  if (!gpt.has_value()) return gpt.error();

  const std::string& primary = gpt.value().primary;
  // These two writes must come before the loop asks for slots: they take payload slots 0 and 1,
  // which the k + 2 check below counts on.
  auto s0 = layout.write_block_data(reinterpret_cast<const uint8_t*>(primary.data()), primary.size());
  if (!s0.has_value()) return s0.error();
  const std::string& backup = gpt.value().backup;
  virel::ConcatenatedStream last_block;
  // The zeros come first so that the backup GPT ends on the last byte of the virtual disk.
  last_block.append(std::make_unique<virel::FixedCharReader>(0, b - backup.size()));
  last_block.append(std::make_unique<virel::StringReader>(backup.data(), backup.size()));
  auto s1 = layout.write_block(last_block);
  if (!s1.has_value()) return s1.error();
  if (std::error_code error = layout.map_block(0, s0.value())) return error;
  if (std::error_code error = layout.map_block(n + 1, s1.value())) return error;

  // One digest of a whole zero block serves every comparison. An entry whose MD5 was taken over
  // fewer bytes does not match and is stored like other data.
  virel::FixedCharReader zeros(0, b);
  auto zero_digest = virel::calc_md5_stream(zeros);
  if (!zero_digest.has_value()) return zero_digest.error();

  CompactVhdxLayout result;
  for (uint64_t i = 0; i < n; ++i) {
    const virel::BlockRef& entry = blocks[i];
    // An overlay patch can change a block whose recorded MD5 is that of zeros, so a patched block
    // is stored whatever its MD5 says.
    const bool patched = overlay != nullptr && overlay->has_block_patches(static_cast<uint32_t>(i));
    if (!patched && std::equal(entry.md5.begin(), entry.md5.end(), zero_digest.value().begin())) {
      if (std::error_code error = layout.mark_zero_block(i + 1)) return error;
      continue;
    }
    // Only the slot number is used. The writer is dropped, since the block's bytes come later from
    // the volume reader.
    auto next = layout.next_block_writer();
    if (!next.has_value()) return next.error();
    const uint64_t k = result.stored_blocks.size();
    const uint32_t slot = next.value().second;
    // For volume blocks data, zero, data, the stored ones get k = 0 and 1, slots 2 and 3, and
    // virtual blocks 1 and 3. A slot out of step would make the table point at another block's
    // bytes.
    if (slot != k + 2) {
      virel::log_error("unexpected block storage offset {}, expected {}", slot, k + 2);
      return virel::make_error_code(virel::VR_INTERNAL_ERROR);
    }
    // k is the index the entry gets from the push_back below. If volume block 2 is patched and
    // block 1 was zero, reordering[2] is 1.
    if (patched) result.reordering[static_cast<uint32_t>(i)] = static_cast<uint32_t>(k);
    result.stored_blocks.push_back(entry);
    if (std::error_code error = layout.map_block(i + 1, slot)) return error;
  }

  // The layout must be finished before its output buffer is moved into the result.
  auto info = layout.finish(b * (n + 2), disk_id, std::nullopt);
  if (!info.has_value()) return info.error();
  result.header = std::move(output.buffer);
  return result;
}

CompactVhdxWrap make_compact_vhdx_wrap(std::shared_ptr<const std::vector<uint8_t>> header, uint32_t block_size) {
  return
      [header = std::move(header), block_size](
          std::unique_ptr<virel::KnownSizeSeekableReader> volume) -> std::unique_ptr<virel::KnownSizeSeekableReader> {
        // The length is taken before the volume reader is moved into the stream.
        const uint64_t length = volume->length();
        // The outer remainder turns a full block into none: with a block size of 1048576, a length
        // of 1048676 needs 1048476 bytes, and a length of 2097152 needs 0.
        const uint64_t padding = (block_size - length % block_size) % block_size;
        auto stream = std::make_unique<virel::ConcatenatedStream>();
        // The header is shared, not moved out of the function, so the wrap can be called again for
        // another stream.
        stream->append(std::make_unique<SharedBytesReader>(header));
        stream->append(std::move(volume));
        // FixedCharReader takes 0 for "no end": no padding is no reader.
        if (padding > 0) stream->append(std::make_unique<virel::FixedCharReader>(0, padding));
        return stream;
      };
}

} // namespace ImageRestoreLib
