// The stored objects of a backed-up file, read as a restore reads them from
// a backup node: a block object, a file metadata object, or an overlay index
// with its patch stream. The input's first bytes say which and how:
//
//   byte 0  the kind: 0 block, 1 file metadata, 2 overlay (taken modulo 3)
//   byte 1  the encryption type (0 clear, 1 AES-256-CTR with kKey, others
//           refused); the overlay's patch stream is read in clear
//   byte 2  the file metadata's compression flag
//   then    the object; for an overlay, a u32 little-endian length, that
//           many bytes of index, and the patch stream

#include <zstd.h>

#include <memory>
#include <string>

#include "fuzz/targets.h"
#include "storage/block_object.h"
#include "storage/file_meta.h"
#include "storage/overlay_index.h"
#include "storage/string_reader.h"
#include "storage/testing/memory_storage_provider.h"
#include "storage/uuid_text.h"

namespace virel::fuzz {
namespace {

// The key and names the seeds were written with.
const std::string kKey(32, '\x5a');
constexpr const char* kBlockName = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
constexpr const char* kFileId = "6a9a1e8e-3c57-4d2b-9b61-2f4c3e0d7a10";
constexpr uint32_t kBlockSize = 64 * 1024;

void read_block(std::string object, int encryption) {
  testing::MemoryStorageProvider provider;
  provider.set_object(kBlockName, ObjectKind::block, std::move(object));
  BlockName name{};
  const auto bytes = uuid_string_to_bytes(kBlockName).value();
  std::copy(bytes.begin(), bytes.end(), name.begin());
  VirelBufferPool pool(kBlockSize + 64, 1, 1);
  ZSTD_DCtx* context = ZSTD_createDCtx();
  (void)read_virel_block(pool, context, {}, provider, name, encryption, encryption == 1 ? kKey : std::string());
  ZSTD_freeDCtx(context);
}

void read_file_meta(std::string object, int encryption, int compression) {
  testing::MemoryStorageProvider provider;
  provider.set_object(kFileId, ObjectKind::file_meta, std::move(object));
  (void)provider.get_file_meta({}, kFileId, encryption, encryption == 1 ? kKey : std::string(), compression);
}

void read_overlay(std::string_view object) {
  if (object.size() < 4) return;
  const uint32_t index_size = static_cast<uint8_t>(object[0]) | static_cast<uint8_t>(object[1]) << 8 |
                              static_cast<uint8_t>(object[2]) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(object[3])) << 24;
  object.remove_prefix(4);
  const std::string_view index = object.substr(0, index_size);
  const std::string patches(object.substr(index.size()));
  auto parsed = OverlayIndex::parse(reinterpret_cast<const uint8_t*>(index.data()), index.size(), kBlockSize);
  if (!parsed.has_value()) return;
  for (uint32_t block = 0; block < 64; ++block) {
    if (!parsed->has_block_patches(block)) continue;
    StringReader stream(patches.data(), patches.size());
    (void)parsed->get_patches(block, stream);
  }
}

void run(std::string_view input) {
  if (input.size() < 3) return;
  const int kind = static_cast<uint8_t>(input[0]) % 3;
  const int encryption = static_cast<uint8_t>(input[1]);
  const int compression = static_cast<uint8_t>(input[2]);
  const std::string_view object = input.substr(3);
  switch (kind) {
    case 0: return read_block(std::string(object), encryption);
    case 1: return read_file_meta(std::string(object), encryption, compression);
    default: return read_overlay(object);
  }
}

} // namespace

FuzzTarget storage_objects_target() {
  FuzzTarget target;
  target.name = "storage_objects";
  target.test_cases = 3000;
  target.max_size = 160 * 1024;
  // zstd's frame magic and a frame header stating a large content size,
  // the metadata versions, and a big-endian size of one block.
  target.dictionary = {
      std::string("\x28\xb5\x2f\xfd", 4),
      std::string("\x28\xb5\x2f\xfd\xa4\xff\xff\xff\xff", 9),
      std::string("\x01", 1),
      std::string("\x05", 1),
      std::string("\x00\x00\x00\x00\x00\x01\x00\x00", 8),
      std::string("\x00\x00\x02\x00", 4),
      std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8),
  };
  target.run = run;
  return target;
}

} // namespace virel::fuzz
