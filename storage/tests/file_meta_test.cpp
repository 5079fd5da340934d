// File metadata objects of every version, read through get_file_meta.

#include <gtest/gtest.h>

#include <zstd.h>

#include "common/tests/log_capture.h"
#include "storage/file_meta.h"
#include "storage/tests/backup_fixture.h"
#include "storage/testing/memory_storage_provider.h"

namespace virel {
namespace {

const std::string kFileId = "5d1e6c2a-8f3b-4a7e-9c0d-1b2a3c4d5e6f";
const std::string kKey(32, '\x24');

std::string le64(uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}
std::string be64(uint64_t v) {
  std::string out;
  testbed::put_be64(out, v);
  return out;
}

std::vector<testbed::MetaEntry> entries(int n) {
  std::vector<testbed::MetaEntry> out(n);
  for (int i = 0; i < n; ++i) {
    out[i].name.fill(static_cast<uint8_t>(0x10 + i));
    out[i].md5.fill(static_cast<uint8_t>(0xA0 + i));
    out[i].reuse_mark = static_cast<uint32_t>(i);
  }
  return out;
}

std::string entry_bytes(const std::vector<testbed::MetaEntry>& list, int size) {
  std::string out;
  for (const auto& e : list) {
    if (size == 16) {
      out.append(reinterpret_cast<const char*>(e.md5.data()), 16);
      continue;
    }
    out.append(reinterpret_cast<const char*>(e.name.data()), 16);
    out.append(reinterpret_cast<const char*>(e.md5.data()), 16);
    if (size == 36) testbed::put_be32(out, e.reuse_mark);
  }
  return out;
}

// A frame whose header does not record the content size.
std::string frame_without_size(const std::string& data) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer i{data.data(), data.size(), 0};
  ZSTD_compressStream2(cctx, &o, &i, ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  out.resize(o.pos);
  return out;
}

// Only a frame header: claims the given content size.
std::string frame_header_claiming(uint64_t content) {
  std::string out = "\x28\xB5\x2F\xFD";
  out += '\xE0'; // 8-byte content size, single segment
  out += le64(content);
  return out;
}

struct MetaCase {
  const char* what;
  std::string object;
  std::string file_id;
  int type;
  std::string key;
  int compression;
  std::error_code expected;
  size_t blocks; // on success
  const char* logged;
};

TEST(FileMeta, ReadsAndRefusesAsTheFormatSays) {
  const auto three = entries(3);
  const auto two = entries(2);
  const std::string v4_header = std::string("\x04", 1) + be64(4096 * 2);
  std::string v4_70 = entry_bytes(two, 36);
  v4_70.resize(70);

  const std::vector<MetaCase> cases = {
      {"version 1, three blocks", "\x01" + le64(3 * 4096) + entry_bytes(three, 16), kFileId, 0, {}, 1, {}, 3, nullptr},
      {"version 1 with a partial entry",
       "\x01" + le64(4096) + std::string(20, 'x'),
       kFileId,
       0,
       {},
       1,
       make_error_code(VR_SHORT_READ),
       0,
       "short read from storage"},
      {"version 0",
       std::string("\x00", 1) + le64(1),
       kFileId,
       0,
       {},
       1,
       make_error_code(VR_BAD_VERSION),
       0,
       "bad version read from storage"},
      {"version 6", "\x06" + be64(1), kFileId, 0, {}, 1, make_error_code(VR_BAD_VERSION), 0, nullptr},
      {"header cut short",
       std::string("\x02\x00\x00", 3),
       kFileId,
       0,
       {},
       1,
       make_error_code(VR_SHORT_READ),
       0,
       nullptr},
      {"version 2, empty payload and size 0", "\x02" + be64(0), kFileId, 0, {}, 1, {}, 0, nullptr},
      {"version 2, empty payload and size 4096",
       "\x02" + be64(4096),
       kFileId,
       0,
       {},
       1,
       make_error_code(VR_INTERNAL_ERROR),
       0,
       "NodeStorageProvider::get_file_meta() - inconsistent compressed data size 0 & original size 4096"},
      {"version 2, read in clear whatever the type",
       "\x02" + be64(3 * 4096) + testbed::zstd_frame(entry_bytes(three, 16), 3),
       kFileId,
       1,
       kKey,
       1,
       {},
       3,
       nullptr},
      {"version 2 uncompressed", "\x02" + be64(3 * 4096) + entry_bytes(three, 16), kFileId, 0, {}, 0, {}, 3, nullptr},
      {"version 3, type 0 with a key", testbed::encode_file_meta(3, 4096 * 3, 0, three, {}, kFileId), kFileId, 0, kKey,
       1, make_error_code(VR_INTERNAL_ERROR), 0,
       "NodeStorageProvider::get_file_meta() - inconsistent encryption type (0) and key size (32)"},
      {"version 3, type 1 without a key",
       testbed::encode_file_meta(3, 4096 * 3, 0, three, {}, kFileId),
       kFileId,
       1,
       {},
       1,
       make_error_code(VR_INTERNAL_ERROR),
       0,
       nullptr},
      {"version 4, encryption type 2", testbed::encode_file_meta(4, 4096 * 3, 0, three, kKey, kFileId), kFileId, 2,
       kKey, 1, make_error_code(VR_INVALID_PARAMETER), 0, "Invalid encryption type: 2"},
      {"version 4, content size 72",
       v4_header + testbed::zstd_frame(entry_bytes(two, 36), 3),
       kFileId,
       0,
       {},
       1,
       {},
       2,
       nullptr},
      {"version 4, content size 70",
       v4_header + testbed::zstd_frame(v4_70, 3),
       kFileId,
       0,
       {},
       1,
       make_error_code(VR_DECOMPRESSION_FAILURE),
       0,
       "failed to decompress file meta - bad decompressed size 70"},
      {"version 4, no content size",
       v4_header + frame_without_size(entry_bytes(two, 36)),
       kFileId,
       0,
       {},
       1,
       make_error_code(VR_DECOMPRESSION_FAILURE),
       0,
       nullptr},
      {"version 4, garbage payload",
       v4_header + "not a frame at all",
       kFileId,
       0,
       {},
       1,
       make_error_code(VR_DECOMPRESSION_FAILURE),
       0,
       nullptr},
      {"version 4, more entries than the size allows",
       "\x04" + be64(1) + testbed::zstd_frame(entry_bytes(two, 36), 3),
       kFileId,
       0,
       {},
       1,
       make_error_code(VR_DECOMPRESSION_FAILURE),
       0,
       nullptr},
      {"version 4, a header claiming 1 TiB",
       "\x04" + be64(uint64_t{1} << 50) + frame_header_claiming(36ull << 35),
       kFileId,
       0,
       {},
       1,
       make_error_code(VR_DECOMPRESSION_FAILURE),
       0,
       nullptr},
      {"version 4 uncompressed, whole entries", v4_header + entry_bytes(two, 36), kFileId, 0, {}, 0, {}, 2, nullptr},
      {"version 4 uncompressed, a partial entry",
       v4_header + entry_bytes(two, 36).substr(0, 50),
       kFileId,
       0,
       {},
       0,
       make_error_code(VR_BAD_STORAGE_DATA),
       0,
       nullptr},
      {"version 4 read as 5: patch count taken as payload",
       "\x04" + be64(4096 * 3) + be64(3) + testbed::zstd_frame(entry_bytes(three, 36), 3),
       kFileId,
       0,
       {},
       1,
       make_error_code(VR_DECOMPRESSION_FAILURE),
       0,
       nullptr},
      {"version 5, encrypted",
       testbed::encode_file_meta(5, 4096 * 3, 7, three, kKey, kFileId),
       kFileId,
       1,
       kKey,
       1,
       {},
       3,
       nullptr},
      {"version 3, encrypted, wrong key", testbed::encode_file_meta(3, 4096 * 3, 0, three, kKey, kFileId), kFileId, 1,
       std::string(32, '\x25'), 1, make_error_code(VR_DECOMPRESSION_FAILURE), 0, nullptr},
      {"version 4 stored under an id that is no UUID", testbed::encode_file_meta(4, 4096 * 3, 0, three, {}, kFileId),
       "not-a-uuid", 1, kKey, 1, make_error_code(VR_INVALID_PARAMETER), 0, "UUID to string conversion failed: "},
  };
  for (const MetaCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture log;
    testing::MemoryStorageProvider provider;
    provider.set_object(c.file_id, ObjectKind::file_meta, c.object, 1234567);
    ErrorOr<FileMeta> meta = provider.get_file_meta({}, c.file_id, c.type, c.key, c.compression);
    if (!c.expected) {
      ASSERT_TRUE(meta.has_value()) << meta.error().message();
      EXPECT_EQ(meta.value().blocks.size(), c.blocks);
      EXPECT_EQ(meta.value().meta_size, c.object.size());
      EXPECT_EQ(meta.value().last_modified, 1234567);
    } else {
      ASSERT_FALSE(meta.has_value());
      EXPECT_EQ(meta.error(), c.expected);
    }
    if (c.logged) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
  }
}

TEST(FileMeta, FieldsOfEachVersion) {
  testing::MemoryStorageProvider provider;
  const auto three = entries(3);

  // Version 1: little-endian size, name = MD5, no patches, 57 bytes read.
  provider.set_object(kFileId, ObjectKind::file_meta, "\x01" + le64(0x0102030405) + entry_bytes(three, 16));
  FileMeta v1 = provider.get_file_meta({}, kFileId, 0, {}, 1).value();
  EXPECT_EQ(v1.original_size, 0x0102030405u);
  EXPECT_EQ(v1.meta_size, 57u);
  EXPECT_EQ(v1.patch_count, 0u);
  EXPECT_EQ(v1.blocks[2].name, three[2].md5);
  EXPECT_EQ(v1.blocks[2].md5, three[2].md5);

  // Version 5: big-endian size and patch count; names, MD5s and reuse marks
  // (00 00 00 01 -> 1) through encryption and compression.
  provider.set_object(kFileId, ObjectKind::file_meta,
                      testbed::encode_file_meta(5, 0x0102030405, 3, three, kKey, kFileId));
  FileMeta v5 = provider.get_file_meta({}, kFileId, 1, kKey, 1).value();
  EXPECT_EQ(v5.original_size, 0x0102030405u);
  EXPECT_EQ(v5.patch_count, 3u);
  ASSERT_EQ(v5.blocks.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(v5.blocks[i].name, three[i].name);
    EXPECT_EQ(v5.blocks[i].md5, three[i].md5);
    EXPECT_EQ(v5.blocks[i].reuse_mark, static_cast<uint32_t>(i));
  }

  // Version 3 carries no reuse mark.
  provider.set_object(kFileId, ObjectKind::file_meta, testbed::encode_file_meta(3, 4096 * 3, 0, three, {}, kFileId));
  FileMeta v3 = provider.get_file_meta({}, kFileId, 0, {}, 1).value();
  EXPECT_EQ(v3.blocks[2].reuse_mark, 0u);
  EXPECT_EQ(v3.blocks[2].name, three[2].name);
}

TEST(FileMeta, ProviderFailuresAreLoggedAndReturned) {
  testing::LogCapture log;
  testing::MemoryStorageProvider provider;
  ErrorOr<FileMeta> missing = provider.get_file_meta({}, kFileId, 0, {}, 1);
  EXPECT_EQ(missing.error(), make_error_code(VR_FILE_DOES_NOT_EXIST));
  EXPECT_NE(log.text().find("failed to create storage reader: "), std::string::npos);

  provider.set_object(kFileId, ObjectKind::file_meta, testbed::encode_file_meta(4, 4096, 0, entries(1), {}, kFileId));
  provider.fail_reads_after(kFileId, ObjectKind::file_meta, 12, make_error_code(VR_READ_FAILURE));
  EXPECT_EQ(provider.get_file_meta({}, kFileId, 0, {}, 1).error(), make_error_code(VR_READ_FAILURE));
}

} // namespace
} // namespace virel
