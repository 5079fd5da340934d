// An independent oracle of block-level images: see bld_backup_writer.h for
// why nothing here comes from common/, plan/ or restore/.

#include "testbed/backup/bld_backup_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>

#include "testbed/backup/backup_writer.h"

namespace testbed {

namespace {

// Marked noreturn so that functions ending in a default case that calls it, such as compress_block
// and encode_bld_block, need no return value after the switch.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Takes one generator draw per eight bytes and cuts the last one short: n = 12 uses two draws and
// four bytes of the second. The number of draws depends on n alone, which keeps later draws
// repeatable for a given seed.
std::string random_text(std::mt19937_64& rng, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return out;
}

// New bytes of a changed block: runs of zeros, of one byte, of text and of
// noise, so that every packing has work and none is trivial.
std::string changed_block(std::mt19937_64& rng, size_t n) {
  static const char* words[] = {"revision ", "changed ", "block ", "\r\n", "pagefile ", "ntuser.dat "};
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // A run is 64 to 16384 bytes in steps of 64, cut to the room left, so the result is exactly n
    // bytes long. write_bld_backup relies on that length when it replaces a range of the image.
    const size_t run = std::min<size_t>(n - out.size(), 64 * (1 + rng() % 256));
    switch (rng() % 4) {
      case 0: out.append(run, '\0'); break;
      case 1: out.append(run, static_cast<char>(rng())); break;
      case 2: {
        std::string text;
        while (text.size() < run) text += words[rng() % 6];
        // The words overshoot run by part of a word, and the cut keeps the total at n.
        out += text.substr(0, run);
        break;
      }
      default: out += random_text(rng, run); break;
    }
  }
  return out;
}

// Gives the 32 raw digest bytes. Callers take the first eight as a block's check value, or the
// whole as the image hash, raw or through to_hex.
std::string sha256_raw(std::string_view data) {
  unsigned char digest[32];
  unsigned int n = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1)
    fail("sha256 failed");
  return std::string(reinterpret_cast<char*>(digest), n);
}

// window_bits also picks the wrapper: 15 gives a zlib stream, and adding 16 gives a gzip member
// with the same window.
std::string deflate_with(const std::string& data, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("deflateInit2 failed");
  // The output buffer is sized for the worst case up front, so a single deflate call with Z_FINISH
  // can complete the stream and no output loop is needed.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const size_t produced = out.size() - z.avail_out;
  // Released before rc is checked, so the zlib state is freed on the failing path too.
  deflateEnd(&z);
  if (rc != Z_STREAM_END) fail("deflate did not finish");
  out.resize(produced);
  return out;
}

std::string compress_block(const std::string& data, int compression) {
  switch (compression) {
    case 0: return data;
    case 1: return deflate_with(data, 15);      // zlib header and Adler-32
    case 3: return deflate_with(data, 15 + 16); // gzip member
    case 5: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      const size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
      if (ZSTD_isError(n)) fail(std::string("zstd: ") + ZSTD_getErrorName(n));
      out.resize(n);
      return out;
    }
    default: fail("compression " + std::to_string(compression) + " is not written here");
  }
}

// Encrypts data in one pass and returns the ciphertext without the IV, which the caller stores. A
// non-null tag means the cipher is GCM: it turns on the IV length setting and receives the 16-byte
// tag.
std::string cipher_run(const EVP_CIPHER* cipher, const std::string& key, const std::string& iv, const std::string& data,
                       bool padding, std::string* tag) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The cipher is chosen first without key or IV, because the GCM IV length has to be set between
  // choosing the cipher and passing the IV.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1) fail("cipher init failed");
  if (tag && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1)
    fail("gcm iv length failed");
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1)
    fail("cipher key failed");
  // Matters for CBC, where padding always adds 1 to 16 bytes: 4096 bytes of input become 4112. CTR
  // and GCM output is as long as the input.
  EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
  std::string out(data.size() + 32, '\0');
  int n = 0, m = 0;
  if (EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1)
    fail("encryption failed");
  out.resize(static_cast<size_t>(n + m));
  // The tag exists once EVP_EncryptFinal_ex has run, so it can't be fetched earlier.
  if (tag) {
    tag->assign(16, '\0');
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag->data()) != 1) fail("gcm tag failed");
  }
  return out;
}

// Shifts fix the byte order as least significant first on every host: 0x0102 becomes 02 01 and six
// zero bytes.
std::string put_le64_blob(const std::vector<uint64_t>& values) {
  std::string out;
  for (uint64_t v : values)
    for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

// The bitmap bytes, least significant bit first, then the count of unused
// bits of the last byte.
std::string bitmap_blob(const std::vector<bool>& bits) {
  // No bits give an empty blob, without even the trailing count byte.
  if (bits.empty()) return {};
  std::string out((bits.size() + 7) / 8, '\0');
  for (size_t k = 0; k < bits.size(); ++k)
    if (bits[k]) out[k / 8] = static_cast<char>(static_cast<uint8_t>(out[k / 8]) | (1u << (k % 8)));
  // The size is read before the count byte is appended. Ten bits fill two bytes, so the count is
  // 16 - 10 = 6; a multiple of eight gives 0.
  out += static_cast<char>(out.size() * 8 - bits.size());
  return out;
}

std::string base64(std::string_view bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Handles whole groups of three bytes and leaves i at the first of zero, one or two remaining
  // bytes, which the branches below pad.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    // One byte left over yields two characters: 0x4D gives indexes 19 and 16, so the text ends in
    // TQ==.
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string uuid_from(std::mt19937_64& rng) {
  Bytes16 b{};
  const std::string r = random_text(rng, 16);
  std::memcpy(b.data(), r.data(), 16);
  // Sets the version nibble to 4 and, on the next line, the top two bits of byte 8 to 10, which
  // makes the random bytes a well-formed version 4 UUID.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return uuid_text(b);
}

// Rounds up without adding to size first, so a size near the 64-bit limit can't wrap. Size 10 with
// blocks of 4 gives 2 + 1 = 3, and size 0 gives 0.
uint64_t blocks_of(uint64_t size, uint64_t block_size) { return size / block_size + (size % block_size ? 1 : 0); }

} // namespace

std::string encode_bld_block(const std::string& data, int encryption, int compression, const std::string& key,
                             uint64_t iv_seed) {
  // Compression comes before encryption, since ciphertext hardly compresses. A reader has to undo
  // the two in the opposite order.
  const std::string packed = compress_block(data, compression);
  if (encryption == 0) return packed;
  // Reached for encrypted forms alone; encryption 0 has already returned and accepts any key.
  if (key.size() != 32) fail("an encrypted revision needs a 32-byte key");
  // The IV comes from its own generator, so equal arguments give equal stored bytes.
  std::mt19937_64 rng(iv_seed);
  switch (encryption) {
    case 1: {
      const std::string iv = random_text(rng, 16);
      return iv + cipher_run(EVP_aes_256_cbc(), key, iv, packed, true, nullptr);
    }
    case 2: {
      const std::string nonce = random_text(rng, 8);
      // Just the eight nonce bytes are stored. The other half of the initial counter block is
      // zero, and a reader must append it again before decrypting.
      return nonce + cipher_run(EVP_aes_256_ctr(), key, nonce + std::string(8, '\0'), packed, false, nullptr);
    }
    case 3: {
      const std::string iv = random_text(rng, 12);
      std::string tag;
      const std::string sealed = cipher_run(EVP_aes_256_gcm(), key, iv, packed, false, &tag);
      return iv + sealed + tag;
    }
    default: fail("encryption " + std::to_string(encryption) + " is not written here");
  }
}

std::string encode_plan_text(const vrk::ImageRestorePlan& plan) {
  std::string bytes;
  if (!plan.SerializeToString(&bytes)) fail("the plan does not serialise");
  std::string frame(ZSTD_compressBound(bytes.size()), '\0');
  const size_t n = ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 3);
  if (ZSTD_isError(n)) fail(std::string("zstd: ") + ZSTD_getErrorName(n));
  frame.resize(n);
  return base64(frame);
}

// The object store's file name rule (testbed/s3_server/object_store.mjs):
// letters, digits, '-', '_' and a '.' that does not lead stay, every other
// byte is %XX. Keys here are short, so the name is one piece.
std::filesystem::path s3_data_file(const std::filesystem::path& data, const std::string& bucket,
                                   const std::string& key) {
  static const char* digits = "0123456789ABCDEF";
  std::string name;
  for (size_t i = 0; i < key.size(); ++i) {
    // Unsigned, so that for bytes above 0x7F the shift by four below still gives a digit index
    // from 0 to 15.
    const unsigned char c = static_cast<unsigned char>(key[i]);
    // A slash is not plain, so the key a/b becomes the single file name a%2Fb and not a folder.
    // Escaping a leading dot keeps a key of one or two dots from naming a folder.
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                       c == '_' || (c == '.' && i > 0);
    if (plain) {
      name += static_cast<char>(c);
    } else {
      name += '%';
      name += digits[c >> 4];
      name += digits[c & 15];
    }
  }
  // Measured after encoding, where each escaped byte counts as three characters.
  if (name.size() > 240) fail("object key too long for one file name: " + key);
  return data / bucket / name;
}

// Keeps the whole image in memory and edits it in place, revision by revision. Each round picks
// the changed blocks, grows and alters the image, packs those blocks into one object, writes it
// and records it in the plan entry. Digests and plan text follow once the last revision is done.
BldBackupResult write_bld_backup(const std::filesystem::path& source, const BldBackupOptions& options,
                                 const std::filesystem::path& expected) {
  if (options.revisions.empty()) fail("a block-level backup needs at least one revision");
  if (options.block_size == 0) fail("block size 0");
  if (options.share_root.empty() && options.s3_data.empty()) fail("neither a share root nor an object store folder");
  const uint64_t bs = options.block_size;
  // This one generator feeds the key, the block choice, the new contents, the GUIDs and the IV
  // seeds. Adding, dropping or reordering a draw changes everything made after it for the same
  // seed.
  std::mt19937_64 rng(options.seed * 0x9E3779B97F4A7C15ull + 17);

  std::string image = read_file(source);
  BldBackupResult result;
  result.file_name = options.file_name;
  result.block_size = bs;
  result.bucket = options.bucket;
  result.region = options.region;
  // A given key skips this draw, so the same seed then leads to other GUIDs and changes than with
  // an empty key.
  result.key = options.key.empty() ? random_text(rng, 32) : options.key;
  if (result.key.size() != 32) fail("the key must be 32 bytes");

  vrk::RestorePlan& entry = result.entry;
  entry.set_name(options.file_name);
  entry.set_is_bld(true);
  entry.set_block_size(static_cast<int64_t>(bs));

  for (size_t r = 0; r < options.revisions.size(); ++r) {
    const BldRevisionOptions& spec = options.revisions[r];
    const uint64_t old_size = image.size();
    // For the first revision old_size is the source's size, so a larger size there pads the source
    // with zeros.
    const uint64_t new_size = spec.size ? spec.size : old_size;
    if (new_size < old_size) fail("an image only grows between revisions");
    const uint64_t old_blocks = blocks_of(old_size, bs), new_blocks = blocks_of(new_size, bs);

    // An ordered set drops duplicates from changed_blocks and yields ascending block numbers, the
    // order in which the object, offsets and check values are built.
    std::set<uint64_t> changed;
    if (r == 0) {
      for (uint64_t k = 0; k < new_blocks; ++k) changed.insert(k);
    } else {
      if (!spec.changed_blocks.empty()) {
        for (uint64_t k : spec.changed_blocks) {
          // The limit is the new block count, so the list may also name blocks that this revision
          // adds.
          if (k >= new_blocks) fail("changed block " + std::to_string(k) + " is beyond the image");
          changed.insert(k);
        }
      } else {
        std::uniform_real_distribution<double> coin(0, 1);
        // Both ends are clamped to the old image, as blocks added by growth are inserted below in
        // any case.
        const uint64_t first = std::min(options.changeable.first, old_blocks);
        const uint64_t end = options.changeable.end == 0 ? old_blocks : std::min(options.changeable.end, old_blocks);
        for (uint64_t k = first; k < end; ++k)
          if (coin(rng) < spec.change_share) changed.insert(k);
        // Forces one change when chance picked none. With an empty range nothing is picked, which
        // also avoids a remainder by zero.
        if (changed.empty() && end > first) changed.insert(first + rng() % (end - first));
      }
      // A short last block that the image grows over is rewritten whole.
      if (new_size > old_size && old_size % bs) changed.insert(old_blocks - 1);
      // With blocks of 4, growing from 10 to 14 bytes stores block 2, which gains bytes 10 and 11,
      // and adds block 3 with bytes 12 and 13.
      for (uint64_t k = old_blocks; k < new_blocks; ++k) changed.insert(k);
    }
    // Must come before the changes, so that the ranges of added blocks exist in the image.
    image.resize(new_size, '\0');
    for (uint64_t k : changed) {
      if (r == 0) continue; // the source's own bytes
      uint64_t at = k * bs, end = at + std::min<uint64_t>(bs, new_size - at);
      // Blocks a grown image adds are new bytes wherever they lie.
      if (k < old_blocks) {
        // Trims the change to the allowed bytes. With blocks of 4096 and end_byte 10000, block 2
        // changes from 8192 to 10000, which is 1808 bytes, and keeps the rest.
        at = std::max(at, options.changeable.first_byte);
        if (options.changeable.end_byte != 0) end = std::min(end, options.changeable.end_byte);
      }
      // A block wholly outside the bounds is left as it is here but is still stored in this
      // revision. The replacement is as long as the range, so the image size and later block
      // positions hold.
      if (end > at) image.replace(at, end - at, changed_block(rng, end - at));
    }

    BldRevisionResult rev;
    rev.id = options.revision_id_base + static_cast<int64_t>(r);
    const std::string guid = uuid_from(rng);
    rev.path = options.object_prefix + "/" + guid;
    rev.share_path = options.object_prefix + "/" + guid.substr(0, 3) + "/" + guid;
    rev.size = new_size;
    rev.encryption = spec.encryption;
    rev.compression = spec.compression;

    std::string object;
    std::vector<uint64_t> hashes;
    std::vector<bool> bits(new_blocks, false);
    // blocks, offsets and hashes grow together here, so entry i of each belongs to the i-th stored
    // block, while bits is indexed by image block number.
    for (uint64_t k : changed) {
      const uint64_t at = k * bs, length = std::min<uint64_t>(bs, new_size - at);
      const std::string data = image.substr(at, length);
      rev.blocks.push_back(k);
      // Taken before the block is appended, so it is the block's start. Where the block ends
      // follows from the next offset, or from physical_size for the last one.
      rev.offsets.push_back(object.size());
      // The seed is drawn even when nothing is encrypted, so changing a revision's encryption or
      // compression does not shift later draws. The same key serves all blocks, which is why each
      // gets its own IV seed.
      object += encode_bld_block(data, spec.encryption, spec.compression, result.key, rng());
      const std::string digest = sha256_raw(data);
      uint64_t check = 0;
      // Reads the digest's first eight bytes as a little-endian number, so put_le64_blob writes
      // them back in digest order: 01 02 to 08 becomes 0x0807060504030201.
      for (int i = 7; i >= 0; --i) check = check << 8 | static_cast<uint8_t>(digest[i]);
      hashes.push_back(check);
      bits[k] = true;
    }
    rev.physical_size = object.size();

    if (!options.share_root.empty()) {
      rev.file = options.share_root / rev.share_path;
      std::filesystem::create_directories(rev.file.parent_path());
      write_file(rev.file, object);
    }
    if (!options.s3_data.empty()) {
      const std::filesystem::path file = s3_data_file(options.s3_data, options.bucket, rev.path);
      std::filesystem::create_directories(file.parent_path());
      write_file(file, object);
      // With both destinations given, file keeps naming the copy under the share root.
      if (rev.file.empty()) rev.file = file;
    }

    vrk::RestorePlan::Revision* message = entry.add_revisions();
    message->set_id(rev.id);
    message->set_bucket(options.bucket);
    message->set_path(rev.path);
    message->set_size(static_cast<int64_t>(rev.size));
    message->set_physical_size(static_cast<int64_t>(rev.physical_size));
    message->set_encryption(static_cast<vrk::EncryptionType>(rev.encryption));
    message->set_compression(static_cast<vrk::CompressionType>(rev.compression));
    if (options.block_hashes) message->set_block_hashes(put_le64_blob(hashes));
    message->set_block_offsets(put_le64_blob(rev.offsets));
    message->set_block_bitmap(bitmap_blob(bits));
    message->set_on_s3(!options.s3_data.empty());
    message->set_on_nas(!options.share_root.empty());
    if (options.revision_region) message->set_bucket_region(options.region);

    // Resizing keeps the entries of earlier revisions. Any block it adds is also in changed and
    // gets its real value on the next line.
    result.block_indexes.resize(new_blocks, 0);
    // Holds the position in the revision list, not the revision id. If revision 1 changes just the
    // middle of three blocks, the result is 0, 1, 0.
    for (uint64_t k : changed) result.block_indexes[k] = static_cast<int64_t>(r);
    // Moves rev away, so everything the plan message needs has to be copied from it above.
    result.revisions.push_back(std::move(rev));
  }

  result.size = image.size();
  result.sha256 = to_hex(sha256_raw(image));
  result.crc32 = static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(image.data()), static_cast<uInt>(image.size())));
  entry.set_revision_id(result.revisions.back().id);
  entry.set_size(static_cast<int64_t>(result.size));
  for (int64_t index : result.block_indexes) entry.add_block_indexes(index);
  // The plan carries the raw 32 bytes, while result.sha256 is hex.
  if (options.image_hash) entry.set_hash(sha256_raw(image));
  if (options.image_crc32) {
    std::string crc(4, '\0');
    // Most significant byte first, unlike the little-endian blobs: 0x11223344 is stored as 11 22
    // 33 44.
    for (int i = 0; i < 4; ++i) crc[i] = static_cast<char>(result.crc32 >> (24 - 8 * i));
    entry.set_crc32_internal(crc);
  }

  vrk::ImageRestorePlan& plan = result.plan;
  plan.set_aws_access_key_id(options.access_key_id);
  plan.set_aws_secret_access_key(options.secret_access_key);
  plan.set_session_token(options.session_token);
  plan.set_bucket(options.bucket);
  plan.set_region(options.region);
  plan.set_expires(options.expires);
  plan.set_layout_json(options.layout_json);
  plan.set_provider(vrk::AMAZON);
  // Set as raw bytes, even when no revision is encrypted.
  plan.set_encryption_key(result.key);
  *plan.add_restore_plans() = entry;
  // Comes after the entry is copied into the plan, because the text is a snapshot: later edits to
  // result.plan do not reach it or the manifest.
  result.plan_text = encode_plan_text(plan);

  if (!expected.empty()) {
    // A bare file name has no parent folder to create.
    if (expected.has_parent_path()) std::filesystem::create_directories(expected.parent_path());
    write_file(expected, image);
  }
  return result;
}

void write_bld_manifest(const std::filesystem::path& path, const BldBackupResult& r) {
  nlohmann::json revisions = nlohmann::json::array();
  for (const BldRevisionResult& rev : r.revisions) {
    revisions.push_back({{"id", rev.id},
                         {"path", rev.path},
                         {"share_path", rev.share_path},
                         {"file", rev.file.string()},
                         {"size", rev.size},
                         {"physical_size", rev.physical_size},
                         {"encryption", rev.encryption},
                         {"compression", rev.compression},
                         {"blocks", rev.blocks},
                         {"offsets", rev.offsets}});
  }
  // Eight hex digits, zero-padded, and the terminating null.
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08x", r.crc32);
  // The key goes in as hex because raw bytes need not be valid UTF-8, which dump requires of
  // strings.
  nlohmann::json j = {{"kind", "bld"},
                      {"file_name", r.file_name},
                      {"block_size", r.block_size},
                      {"size", r.size},
                      {"key", to_hex(r.key)},
                      {"bucket", r.bucket},
                      {"region", r.region},
                      {"sha256", r.sha256},
                      {"crc32", crc},
                      {"block_indexes", r.block_indexes},
                      {"revisions", revisions},
                      {"restore_plan", r.plan_text}};
  // The vhdx object is left out unless the caller set the flag, so the caller has to fill in these
  // fields between write_bld_backup and this call.
  if (r.vhdx) {
    j["vhdx"] = {{"volume_offset", r.vhdx_volume_offset},
                 {"volume_size", r.vhdx_volume_size},
                 {"block_size", r.vhdx_block_size}};
  }
  write_file(path, j.dump(2) + "\n");
}

} // namespace testbed
