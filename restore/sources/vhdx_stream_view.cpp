/*
 * Serves the bytes of the one data partition inside a VHDX as if they were a stream of their own.
 * Opening stacks readers on the caller's stream: a VHDX reader turns it into a virtual disk, the
 * disk's GPT is matched against the two accepted layouts, and the chosen entry narrows the disk to
 * its own range. That last reader owns the chain below it and marks the view as open, so read and
 * seek throw without it. The reader libraries return errors as values, and this code turns them
 * into std::system_error.
 */
#include "restore/sources/vhdx_stream_view.h"

#include <array>
#include <system_error>

#include "common/errors.h"
#include "common/guid.h"
#include "common/logging.h"
#include "restore/vhdx/vhdx_reader.h"
#include "storage/istream_reader.h"

namespace ImageRestoreLib {
namespace {

const virel::GUID kBasicDataType{0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
const virel::GUID kReservedType{0xE3C9E316, 0x0B5C, 0x4DB8, {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};

// A partition entry keeps the GUID in the Windows layout, little-endian.
virel::GUID stored_guid(const std::array<uint8_t, 16>& bytes) {
  // The first three fields are stored little-endian and the last eight bytes in plain order. The
  // basic data type therefore starts with the bytes A2 A0 D0 EB, which load as 0xEBD0A0A2.
  virel::GUID guid;
  guid.Data1 = vkvhdx::load_le32(bytes.data());
  guid.Data2 = vkvhdx::load_le16(bytes.data() + 4);
  guid.Data3 = vkvhdx::load_le16(bytes.data() + 6);
  for (int i = 0; i < 8; ++i) guid.Data4[i] = bytes[8 + i];
  return guid;
}

// Being noreturn lets data_partition end its failing branches with this call and no return value.
// The exception carries just the code, so the reason has to be logged first.
[[noreturn]] void layout_error() { throw std::system_error(virel::make_error_code(virel::VR_INTERNAL_ERROR)); }

// The index of the data partition among the entries.
size_t data_partition(const virel::GptPartitionTable& gpt) {
  const auto& entries = gpt.partitions;
  if (entries.size() == 1) {
    const virel::GUID found = stored_guid(entries[0].type_guid);
    if (found != kBasicDataType) {
      virel::log_error("unexpected partition 1 - expected basic data partition ({}), got {}", kBasicDataType, found);
      layout_error();
    }
    return 0;
  }
  if (entries.size() == 2) {
    const virel::GUID first = stored_guid(entries[0].type_guid);
    // The reserved partition is checked first, so a disk with two wrong types is reported for
    // partition 0 alone.
    if (first != kReservedType) {
      virel::log_error("unexpected partition 0 - expected microsoft reserved partition ({}), got {}", kReservedType,
                       first);
      layout_error();
    }
    const virel::GUID second = stored_guid(entries[1].type_guid);
    if (second != kBasicDataType) {
      virel::log_error("unexpected partition 1 - expected basic data partition ({}), got {}", kBasicDataType, second);
      layout_error();
    }
    return 1;
  }
  // An empty table also ends here, with a count of 0.
  virel::log_error("unexpected number of GPT partitions, expected 1 or 2, got {}", entries.size());
  layout_error();
}

} // namespace

// The members change only after the VHDX, its GPT and the layout have been accepted. An open that
// throws for one of these leaves them as they were.
void VhdxStreamView::open(std::istream& stream) {
  virel::log_info("Reading vhdx from stream");
  auto vhdx = vkvhdx::read_vhdx(virel::istream_to_seekable_reader(stream));
  if (!vhdx.has_value()) {
    virel::log_error("failed to create VHDX read stream: {}", vhdx.error().message());
    throw std::system_error(vhdx.error());
  }
  // The reader is only lent here; its ownership moves on further down.
  auto gpt = virel::read_gpt_partition_table(*vhdx.value());
  if (!gpt.has_value()) {
    virel::log_error("failed to read GPT partitions from VHDX read stream: {}", gpt.error().message());
    throw std::system_error(gpt.error());
  }
  const size_t data = data_partition(gpt.value());
  // This has to be read before the reader is moved away, since vhdx holds a null pointer
  // afterwards.
  info_ = vhdx.value()->image_info();
  partition_.reset();
  std::unique_ptr<virel::KnownSizeSeekableReader> disk = std::move(vhdx.value());
  // The partition reader is handed the disk reader and serves offsets counted from the partition's
  // start. gpt must still be intact here, so it is moved into its member last.
  partition_ = gpt.value().partitions[data].restrict(std::move(disk));
  gpt_ = std::move(gpt.value());
}

std::streamsize VhdxStreamView::read(char* buffer, std::streamsize n) {
  if (partition_ == nullptr) throw std::system_error(virel::make_error_code(virel::VR_INTERNAL_ERROR));
  // n must not be negative, because the cast to unsigned would turn -1 into the largest 64-bit
  // count.
  auto got = partition_->read(reinterpret_cast<uint8_t*>(buffer), static_cast<uint64_t>(n));
  if (!got.has_value()) throw std::system_error(got.error());
  return static_cast<std::streamsize>(got.value());
}

int64_t VhdxStreamView::seek(int64_t offset, std::ios_base::seekdir way) {
  if (partition_ == nullptr) throw std::system_error(virel::make_error_code(virel::VR_INTERNAL_ERROR));
  // The reader takes 0, 1 and 2 for start, current and end. A direction that is neither beg nor
  // cur counts as end.
  const int direction = way == std::ios_base::beg ? 0 : way == std::ios_base::cur ? 1 : 2;
  auto landed = partition_->seek(offset, direction);
  if (!landed.has_value()) throw std::system_error(landed.error());
  return static_cast<int64_t>(landed.value());
}

uint64_t VhdxStreamView::length() const { return partition_ == nullptr ? 0 : partition_->length(); }

uint64_t VhdxStreamView::volume_offset() const noexcept {
  // Two things can be absent, the info before the first successful open and the item in images
  // such as those qemu-img writes. Either gives 0.
  return info_ && info_->data_partition_item ? info_->data_partition_item->value4 : 0;
}

uint64_t VhdxStreamView::image_size() const noexcept {
  return info_ && info_->data_partition_item ? info_->data_partition_item->value20 : 0;
}

} // namespace ImageRestoreLib
