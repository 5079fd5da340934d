#pragma once
// VhdxStreamView: the volume inside a VHDX image that arrives as a seekable
// stream (a block-level plan stream, or a downloaded file). open parses the
// VHDX, reads the virtual disk's GPT and picks the data partition: the one
// entry of a (basic data) disk or the second of a (Microsoft reserved, basic
// data) disk; read and seek then serve that partition's bytes, translated to
// virtual-disk and from there to file offsets.
//
// Failures are std::system_error:
//  - the VHDX reader's error when the stream is no VHDX it can read ("failed
//    to create VHDX read stream: <message>" in the log), the GPT reader's when
//    the disk holds no readable GPT ("failed to read GPT partitions from
//    VHDX read stream: <message>");
//  - VR_INTERNAL_ERROR for any other layout: another partition count, or a
//    partition of another type (the log names the expected and found type
//    GUIDs in braced lower case);
//  - the partition reader's error for a read or seek that fails.
//
// volume_offset and image_size are the data partition item's values (the
// volume's byte offset in the VHDX file and its size), 0 and 0 when the
// image has no such item or the view is not open.
//
// The stream is not owned and must outlive the view (the view reads it on
// every call). One thread at a time.

#include <cstdint>
#include <ios>
#include <istream>
#include <memory>
#include <optional>

#include "restore/vhdx/vhdx_format.h"
#include "storage/gpt_partition_table.h"
#include "storage/reader.h"

namespace ImageRestoreLib {

class VhdxStreamView {
public:
  VhdxStreamView() = default;
  VhdxStreamView(VhdxStreamView&&) = default;
  VhdxStreamView& operator=(VhdxStreamView&&) = default;

  // Opening again replaces what an earlier open found.
  void open(std::istream& stream);
  bool is_open() const noexcept { return partition_ != nullptr; }

  // The count read (0 at the partition's end).
  std::streamsize read(char* buffer, std::streamsize n);
  // The new position in the partition.
  int64_t seek(int64_t offset, std::ios_base::seekdir way);
  // The partition's length.
  uint64_t length() const;

  uint64_t volume_offset() const noexcept;
  uint64_t image_size() const noexcept;

private:
  std::optional<vkvhdx::VhdxImageInfo> info_;
  std::optional<virel::GptPartitionTable> gpt_;
  std::unique_ptr<virel::KnownSizeSeekableReader> partition_;
};

} // namespace ImageRestoreLib
