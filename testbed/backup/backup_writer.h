#pragma once
// The writing side of the backup storage format, for tests, benchmarks and
// the mkbackup tool. It is written from the format itself and shares no code
// with the restore path that reads it, so a fault in one does not hide in the
// other: its hex and UUID texts, digests, cipher, zstd frames and byte order
// are its own on purpose, calling OpenSSL and libzstd directly and nothing
// of common/ or storage/.
//
// A folder store holds:
//   blocks/<name>.data     flags byte + payload (raw or one zstd frame), the
//                          whole object AES-256-CTR encrypted with the
//                          block's name as the initial counter when encrypted
//   files/<id>.meta        version 1-5 file metadata
//   overlays/<id>.indx     overlay index (never encrypted)
//   overlays/<id>.ovrl     patch stream (encrypted from its first byte with
//                          the file id as the initial counter)
//
// Everything here throws std::runtime_error on failure; nothing is shared
// between threads.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testbed {

using Bytes16 = std::array<uint8_t, 16>;

// "0123abcd-...": 36 lower-case characters.
std::string uuid_text(const Bytes16& bytes);
// Accepts the 36-character form only, either case; throws otherwise.
Bytes16 uuid_bytes(std::string_view text);

std::string to_hex(std::string_view bytes);
std::string from_hex(std::string_view hex);

Bytes16 md5_of(std::string_view data);
std::string sha256_hex(std::string_view data);

// AES-256-CTR over bytes in place, counter starting at iv (encryption and
// decryption are the same operation).
void aes256_ctr(std::string& bytes, std::string_view key, const Bytes16& iv);

// One zstd frame with the content size in its header.
std::string zstd_frame(std::string_view data, int level);

// A block object as stored: flags byte, then data raw (low flag bits 0) or
// one zstd frame (low flag bits non-zero); encrypted when key is not empty.
std::string encode_block_object(std::string_view data, uint8_t flags, int zstd_level, std::string_view key,
                                const Bytes16& name);

struct MetaEntry {
  Bytes16 name{};
  Bytes16 md5{};
  uint32_t reuse_mark = 0;
};

// A file metadata object of the given version. Versions 2-5 carry a zstd
// payload (the restore path always asks for compressed payloads); versions
// 3-5 are encrypted when key is not empty. An empty entry list gives an
// empty payload.
std::string encode_file_meta(int version, uint64_t original_size, uint64_t patch_count,
                             const std::vector<MetaEntry>& entries, std::string_view key, std::string_view file_id);

struct IndexEntry {
  uint32_t block_index = 0;
  uint64_t frame_offset = 0;
};
// Version 1-3 overlay index; version 2 entries carry 16 filler bytes.
std::string encode_overlay_index(int version, uint32_t patch_size, const std::vector<IndexEntry>& entries);

struct PatchRecord {
  uint64_t position = 0; // file offset
  std::string data;      // patch_size bytes, the last of a frame may be shorter
};
// The decompressed content of one block's frame.
std::string encode_patch_records(const std::vector<PatchRecord>& records);

// Puts big-endian integers.
void put_be32(std::string& out, uint32_t v);
void put_be64(std::string& out, uint64_t v);

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

std::filesystem::path block_path(const std::filesystem::path& store, const Bytes16& name);
std::filesystem::path meta_path(const std::filesystem::path& store, std::string_view file_id);
std::filesystem::path index_path(const std::filesystem::path& store, std::string_view file_id);
std::filesystem::path patch_path(const std::filesystem::path& store, std::string_view file_id);

enum class BlockCompression { zstd, raw, mixed };

struct BackupOptions {
  uint32_t block_size = 1 << 20;
  int meta_version = 5;
  bool encrypt = false;
  std::string key; // 32 raw bytes; random when encrypt and empty
  BlockCompression compression = BlockCompression::zstd;
  int zstd_level = 3;
  double repeat_share = 0; // share of full blocks replaced by an earlier full block
  double patch_share = 0;  // share of blocks that get overlay patches (version 5 only)
  uint32_t patch_size = 512;
  int index_version = 1;
  uint64_t seed = 1;
  std::string file_id; // generated from the seed when empty
};

struct BackupResult {
  std::string file_id;
  uint32_t block_size = 0;
  bool encrypted = false;
  std::string key; // raw
  uint64_t size = 0;
  std::string sha256;  // hex of the expected restored bytes
  uint64_t blocks = 0; // positions
  uint64_t distinct_blocks = 0;
  uint64_t repeated_positions = 0; // positions whose block occurs earlier too
  uint64_t patch_count = 0;
  uint64_t patched_blocks = 0;
  std::vector<MetaEntry> entries;
};

// Writes a backup of source into the folder store. When expected is not empty
// the expected restored image (the source with repeats and patches applied)
// is written there.
BackupResult write_backup(const std::filesystem::path& source, const std::filesystem::path& store,
                          const BackupOptions& options, const std::filesystem::path& expected);

// The manifest that mkbackup writes and storecat reads, beside the store.
struct Manifest {
  std::string file_id;
  uint32_t block_size = 0;
  int encryption = 0;
  std::string key; // hex, empty when encryption is 0
  uint64_t size = 0;
  std::string sha256;
  // The job's restore plan naming the backup where mkbackup placed it
  // (virel_backup_places.h); empty when it only wrote a folder store.
  std::string restore_plan_base64;
};
void write_manifest(const std::filesystem::path& path, const Manifest& manifest);
Manifest read_manifest(const std::filesystem::path& path);
Manifest manifest_of(const BackupResult& result);

// A disk-image-like file: runs of zeros, repeated sectors, text-like and
// random regions, so that blocks compress unevenly and some repeat.
void make_image(const std::filesystem::path& path, uint64_t size, uint64_t seed);

} // namespace testbed
