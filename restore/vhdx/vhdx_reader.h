#pragma once
// The VHDX reader: a dynamic or fixed VHDX file without a parent (MS-VHDX
// 1.0) read as its virtual disk, a seekable reader of the disk's length.
//
// read_vhdx takes the file's reader over and checks the file type
// identifier, both headers, the region table of the current header, the
// metadata region with its system items and the block allocation table
// before it returns. It never reads outside a buffer of its own, whatever the
// file holds. Failures:
//   VhdxError::bad_format (10): the file is not a VHDX file this reader can
//     trust: no "vhdxfile", no valid header, a bad current region table or
//     metadata region, an item outside the metadata region or too short, a
//     block size other than a power of two from 1 to 256 MiB, sector sizes
//     other than 512 and 4,096, a virtual size of 0 or not a multiple of the
//     logical sector size, a BAT shorter than the disk needs, and a log that
//     holds a valid entry sequence (the file was not closed cleanly: what it
//     holds is stale until the log is replayed, which a reader must not do);
//   VR_NOT_IMPLEMENTED: unknown required regions or metadata items, a parent;
//   VR_SHORT_READ: the file ends before a structure it declares;
//   any error of the file's reader, unchanged.
// Reading: blocks in the BAT state "fully present" come from the file, the
// other states read as zeros; a partially present block (state 7) fails the
// seek or read that reaches it with bad_format.
//
// One thread at a time; no lock.

#include <memory>

#include "common/error_or.h"
#include "restore/vhdx/vhdx_error.h"
#include "restore/vhdx/vhdx_format.h"
#include "storage/reader.h"

namespace vkvhdx {

class VHDXReader : public virel::KnownSizeSeekableReader {
public:
  // The virtual disk's size.
  uint64_t length() override = 0;
  virtual const VhdxImageInfo& image_info() const = 0;
};

virel::ErrorOr<std::unique_ptr<VHDXReader>> read_vhdx(std::unique_ptr<virel::SeekableReader> file);

} // namespace vkvhdx
