#pragma once
// File metadata objects: a backed-up file's original size and ordered block
// list (kind file_meta, "files/<file id>.meta").
//
//   offset 0  version 1-5
//   offset 1  original size, u64: little-endian in version 1, big-endian after
//   offset 9  version 5 only: patch count, u64 big-endian
//   then      payload
//
// Payload: version 1 raw 16-byte entries (MD5 = name); version 2 the same,
// one zstd frame when compressed; version 3 always one zstd frame of 32-byte
// entries (name, MD5); versions 4-5 one zstd frame (when compressed) of
// 36-byte entries (name, MD5, reuse mark u32 big-endian). Versions 3-5 are
// AES-256-CTR encrypted when the type is 1, over the payload only, with the
// file id's 16 bytes as the initial counter. Versions 1-2 are never
// encrypted. Frames must state their content size.
//
// get_file_meta (declared on NodeStorageProvider) keeps all its state local;
// it logs one error line and returns a VrError code (or the provider's) on
// failure. A wrong key shows up as a zstd failure.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error_or.h"
#include "storage/block_object.h"
#include "storage/reader.h"

namespace virel {

struct BlockRef {
  BlockName name{};
  BlockName md5{};
  uint32_t reuse_mark = 0; // host order; not used by the restore path
};

struct FileMeta {
  std::vector<BlockRef> blocks;
  uint64_t original_size = 0;
  uint64_t meta_size = 0;    // bytes of the object that were read: all of it
  uint64_t patch_count = 0;  // version 5; non-zero means the file has an overlay
  int64_t last_modified = 0; // the object's, seconds since 1970-01-01 UTC
};

// The most bytes a decompressed block list may claim; a frame header that
// says more is refused before anything is allocated.
inline constexpr uint64_t kMaxFileMetaPayload = uint64_t{1} << 30;

// Exactly count bytes in one read: true when read, false when allow_eof and
// the data had already ended; VR_SHORT_READ otherwise.
ErrorOr<bool> read_exact(SeekableReader& reader, uint8_t* destination, uint64_t count, bool allow_eof);

} // namespace virel
