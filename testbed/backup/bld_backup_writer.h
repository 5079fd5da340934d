#pragma once
// The writing side of block-level images, for tests, the demo and mkbackup.
// A block-level backup of an image is a run of revisions: the first stores
// every block, each later one the blocks that changed since (and those that
// a grown image adds). Every revision is one object holding its blocks in
// ascending order, each stored on its own as encrypt(compress(block)), and
// the job's restore plan names, per image block, the revision holding its
// newest bytes.
//
// Like backup_writer.h this is an oracle of the format, written from the
// format and sharing nothing with the restore path: the ciphers are OpenSSL's
// EVP calls, the packings zlib's and libzstd's, the digests OpenSSL's, the
// blobs and Base64 are spelled out here. Only the plan's message classes
// (the service's schema) are shared.
//
// Stored block forms, by the plan's codes:
//   compression 0 none, 1 zlib stream (RFC 1950), 3 gzip member, 5 zstd frame;
//   encryption 0 none, 1 AES-256-CBC: IV (16) | ciphertext, PKCS#7 padded;
//              2 AES-256-CTR: nonce (8) | ciphertext, counter = nonce | 0^8;
//              3 AES-256-GCM: IV (12) | ciphertext | tag (16).
// Check values: the first eight bytes of the SHA-256 of the decoded block
// (the last block of a size that is no multiple of the block size is
// hashed as it is, unpadded). The plan's hash is the SHA-256 of the whole
// newest image, its crc32_internal the image's CRC-32 most significant byte
// first.
//
// Where the objects go: "<share root>/<object path with the GUID's first
// three characters as one more folder>" (the share layout; a Samba test
// server's share folder works as the root), and optionally the object
// store's data folder (testbed/s3_server: "<data>/<bucket>/<encoded key>"),
// where a server started on that folder serves them. The object path (the
// S3 key) is "<prefix>/<GUID>".
//
// Everything throws std::runtime_error on failure; nothing is shared
// between threads.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "protocol/rest.pb.h"

namespace testbed {

struct BldRevisionOptions {
  int encryption = 0;  // 0-3
  int compression = 0; // 0, 1, 3 or 5
  // Later revisions: the share of the image's blocks that change (at least
  // one block always does). The first revision stores every block.
  double change_share = 0.25;
  // The image size at this revision; 0: the previous revision's (the first
  // revision's: the source's). An image only grows; blocks it adds, and a
  // short last block that grows, are stored in the revision that grew it.
  uint64_t size = 0;
  // Later revisions: when not empty, exactly these blocks change (in place
  // of the random choice); blocks a grown image adds are stored as well.
  std::vector<uint64_t> changed_blocks;
};

// Blocks that later revisions may change at random: [first, end), end 0
// meaning the image's end (an image whose structure must survive, such as a
// VHDX file, changes inside its volume only). A changed block keeps its
// bytes outside [first_byte, end_byte) (end_byte 0: no bound), so that a
// block holding a volume's end and the structures after it changes only
// the volume's part, as a real volume's blocks do.
struct BldChangeableBlocks {
  uint64_t first = 0;
  uint64_t end = 0;
  uint64_t first_byte = 0;
  uint64_t end_byte = 0;

  // The blocks that hold any of the bytes [first_byte, end_byte), bounded
  // to those bytes.
  static BldChangeableBlocks of_bytes(uint64_t first_byte, uint64_t end_byte, uint64_t block_size) {
    return {first_byte / block_size, (end_byte + block_size - 1) / block_size, first_byte, end_byte};
  }
};

struct BldBackupOptions {
  uint64_t block_size = 1 << 20;
  std::vector<BldRevisionOptions> revisions; // at least one
  BldChangeableBlocks changeable;
  std::string key; // 32 raw bytes; made from the seed when empty
  uint64_t seed = 1;
  std::string file_name = "volume-1.img";                     // the plan entry's name
  std::string object_prefix = "dxqtest/division-1/1001/2002"; // environment/division/node/plan
  std::string bucket = "dxq-bld-backups";
  std::string region = "us-east-1";
  bool revision_region = true; // false: revisions carry no bucket_region
  bool block_hashes = true;    // false: empty check value lists (never verified)
  bool image_hash = true;      // the plan's SHA-256 of the image
  bool image_crc32 = true;     // the plan's crc32_internal
  int64_t revision_id_base = 7001;
  // The plan's credentials and layout, copied as given.
  std::string access_key_id, secret_access_key, session_token;
  int64_t expires = 0;
  std::string layout_json;
  // Where the objects go (both optional; see above).
  std::filesystem::path share_root;
  std::filesystem::path s3_data;
};

struct BldRevisionResult {
  int64_t id = 0;
  std::string path;           // the plan's object path, which is the S3 key
  std::string share_path;     // "/"-separated, relative to the share root
  std::filesystem::path file; // the object's file: under the share root when given, else in the data folder
  uint64_t size = 0;
  uint64_t physical_size = 0;
  int encryption = 0;
  int compression = 0;
  std::vector<uint64_t> blocks;  // stored block numbers, ascending
  std::vector<uint64_t> offsets; // where each stored block starts in the object
};

struct BldBackupResult {
  std::string file_name;
  uint64_t block_size = 0;
  uint64_t size = 0; // the newest image's
  std::string key;   // raw
  std::string bucket, region;
  std::vector<BldRevisionResult> revisions;
  std::vector<int64_t> block_indexes;
  std::string sha256;         // hex of the newest image
  uint32_t crc32 = 0;         // of the newest image
  vrk::RestorePlan entry;     // the file's plan entry
  vrk::ImageRestorePlan plan; // a plan of this one file
  std::string plan_text;      // plan, encoded as the service sends it
  // Set by the caller when the image is the VHDX form of a volume
  // (bld_vhdx_image.h); the manifest then says where the volume lies.
  bool vhdx = false;
  uint64_t vhdx_volume_offset = 0;
  uint64_t vhdx_volume_size = 0;
  uint64_t vhdx_block_size = 0;
};

// Backs up the image at source over the revisions of options. Revision
// objects go to the share root and to the object store's data folder, each
// when given; one of them must be. When expected is not empty, the newest
// image is written there.
BldBackupResult write_bld_backup(const std::filesystem::path& source, const BldBackupOptions& options,
                                 const std::filesystem::path& expected);

// The stored form of one block under the plan's codes; iv_seed picks the IV.
std::string encode_bld_block(const std::string& data, int encryption, int compression, const std::string& key,
                             uint64_t iv_seed);

// The service's text form of a plan: Base64 of one zstd frame of the
// serialised message.
std::string encode_plan_text(const vrk::ImageRestorePlan& plan);

// Where the object store keeps an object under its data folder.
std::filesystem::path s3_data_file(const std::filesystem::path& data, const std::string& bucket,
                                   const std::string& key);

// The block-level manifest (JSON) that mkbackup writes: sizes, key (hex),
// digests, the plan text and every revision's object, blocks and offsets.
void write_bld_manifest(const std::filesystem::path& path, const BldBackupResult& result);

} // namespace testbed
