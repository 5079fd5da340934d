// An independent oracle of the storage format: see backup_writer.h for why
// nothing here comes from common/ or storage/.

#include "testbed/backup/backup_writer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zstd.h>

namespace testbed {

namespace {

// Every check in this file ends here, so callers get an exception and never an error code. Being
// noreturn, it can close a branch without a return after it.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// Returns 0 to 15 for a digit of either case and -1 for anything else. Callers must test for the
// negative value before they combine two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Frees the context on every path, also when fail() throws halfway. The allocation can yield null,
// so users test ctx before the first call on it.
struct EvpMdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~EvpMdCtx() { EVP_MD_CTX_free(ctx); }
};

// A running digest: write_backup feeds it block by block and so never holds the whole restored
// image in memory. hex() finalises the context, so it must be the last call on an object.
class Sha256 {
public:
  Sha256() {
    if (!ctx_.ctx || EVP_DigestInit_ex(ctx_.ctx, EVP_sha256(), nullptr) != 1) fail("sha256 init failed");
  }
  void update(std::string_view data) {
    if (EVP_DigestUpdate(ctx_.ctx, data.data(), data.size()) != 1) fail("sha256 update failed");
  }
  std::string hex() {
    unsigned char digest[32];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx_.ctx, digest, &n) != 1) fail("sha256 final failed");
    return to_hex(std::string_view(reinterpret_cast<char*>(digest), n));
  }

private:
  EvpMdCtx ctx_;
};

// Each draw gives 8 bytes and the last copy is cut to what is left: n = 10 takes two draws, using
// 8 bytes and then 2. The number of draws depends only on n, which keeps a seeded run repeatable.
std::string random_bytes(std::mt19937_64& rng, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return out;
}

// Sets the version 4 and variant bits that a random UUID carries. The high nibble of byte 6
// becomes 4 and the top two bits of byte 8 become 10, so 0xFF turns into 0x4F and 0xBF.
Bytes16 random_uuid(std::mt19937_64& rng) {
  Bytes16 b;
  std::string r = random_bytes(rng, 16);
  std::memcpy(b.data(), r.data(), 16);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

// The view borrows the array's bytes, so the array must outlive it.
std::string_view as_view(const Bytes16& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::string pread_block(std::ifstream& in, uint64_t offset, uint64_t length) {
  std::string out(length, '\0');
  // seekg does nothing on a stream whose fail bit is set, so the state is reset before each block.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out.data(), static_cast<std::streamsize>(length));
  if (static_cast<uint64_t>(in.gcount()) != length) fail("short read from the source image");
  return out;
}

} // namespace

// Writes the bytes in array order, with no swapping of the leading fields. Dashes go before bytes
// 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping and 36 characters.
std::string uuid_text(const Bytes16& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 0x0F];
  }
  return out;
}

// The inverse of uuid_text, accepting capitals as well. The length is checked first, so reading
// text[i + 1] stays in range; dashes must stand at exactly 8, 13, 18 and 23, and the other 32
// characters fill the 16 bytes.
Bytes16 uuid_bytes(std::string_view text) {
  if (text.size() != 36) fail("not a UUID text: " + std::string(text));
  Bytes16 out{};
  size_t k = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') fail("not a UUID text: " + std::string(text));
      ++i;
      continue;
    }
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) fail("not a UUID text: " + std::string(text));
    out[k++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The loop variable is unsigned so that bytes from 0x80 up do not become negative indexes: 0xE9
  // gives digits 14 and 9, "e9".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0x0F];
  }
  return out;
}

// The even length is checked before the loop because each turn reads two characters. An empty text
// gives an empty string.
std::string from_hex(std::string_view hex) {
  if (hex.size() % 2) fail("odd number of hexadecimal digits");
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) fail("not a hexadecimal text");
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

Bytes16 md5_of(std::string_view data) {
  EvpMdCtx ctx;
  Bytes16 out{};
  unsigned int n = 0;
  if (!ctx.ctx || EVP_DigestInit_ex(ctx.ctx, EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.ctx, out.data(), &n) != 1)
    fail("md5 failed");
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex();
}

// Encrypts in place and keeps the length, so offsets into the plain bytes stay valid in the
// result. CTR only XORs a keystream onto the data, hence a second call with the same key and iv
// restores the original.
void aes256_ctr(std::string& bytes, std::string_view key, const Bytes16& iv) {
  if (key.size() != 32) fail("AES-256 key must be 32 bytes");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()), iv.data()) != 1)
    fail("AES-CTR init failed");
  size_t done = 0;
  while (done < bytes.size()) {
    // EVP_EncryptUpdate takes an int length, so larger strings go in pieces of at most 1 GiB. The
    // context carries the counter on between pieces, and the result is the same as from a single
    // call.
    int chunk = static_cast<int>(std::min<size_t>(bytes.size() - done, 1 << 30));
    int out = 0;
    auto* p = reinterpret_cast<unsigned char*>(bytes.data() + done);
    if (EVP_EncryptUpdate(ctx.get(), p, &out, p, chunk) != 1 || out != chunk) fail("AES-CTR update failed");
    done += static_cast<size_t>(chunk);
  }
}

std::string zstd_frame(std::string_view data, int level) {
  // ZSTD_compressBound is the worst-case frame size, so the output cannot run out of room; the
  // string is cut to the real size afterwards.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) fail(std::string("zstd compression failed: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// One flag byte followed by the block, raw or as a zstd frame. A nonzero low nibble of flags
// selects compression: 0x10 stays raw, 0x11 is compressed.
std::string encode_block_object(std::string_view data, uint8_t flags, int zstd_level, std::string_view key,
                                const Bytes16& name) {
  std::string object(1, static_cast<char>(flags));
  if (flags & 0x0F)
    object += zstd_frame(data, zstd_level);
  else
    object += data;
  // Encryption comes last and covers the flag byte too, so a reader has to decrypt before it can
  // tell whether the block is compressed. The object's name serves as the IV.
  if (!key.empty()) aes256_ctr(object, key, name);
  return object;
}

// Shifts from the top byte down, so the result does not depend on the host's byte order:
// 0x00010203 is appended as 00 01 02 03.
void put_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void put_be64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Builds a plain header (version, size and, in version 5, the patch count) and then the entry
// list. An entry is 16 bytes up to version 2, 32 in version 3 and 36 from version 4 on.
std::string encode_file_meta(int version, uint64_t original_size, uint64_t patch_count,
                             const std::vector<MetaEntry>& entries, std::string_view key, std::string_view file_id) {
  if (version < 1 || version > 5) fail("metadata version must be 1 to 5");
  std::string object(1, static_cast<char>(version));
  if (version == 1) {
    // Version 1 alone stores the size with the low byte first: 4096 is 00 10 and six zero bytes
    // here, but six zero bytes and 10 00 in later versions.
    for (int shift = 0; shift < 64; shift += 8) object += static_cast<char>((original_size >> shift) & 0xFF);
  } else {
    put_be64(object, original_size);
  }
  if (version == 5) put_be64(object, patch_count);

  std::string plain;
  for (const MetaEntry& e : entries) {
    if (version <= 2) {
      plain += as_view(e.md5);
      continue;
    }
    plain += as_view(e.name);
    plain += as_view(e.md5);
    if (version >= 4) put_be32(plain, e.reuse_mark);
  }
  // Version 1 keeps its list uncompressed. An empty source has no entries in any version, and its
  // object ends after the header, with no frame at all.
  if (version == 1 || plain.empty()) return object + plain;

  std::string payload = zstd_frame(plain, 3);
  // Only the payload is encrypted, so the header stays readable without the key. Versions below 3
  // ignore a key here.
  if (version >= 3 && !key.empty()) aes256_ctr(payload, key, uuid_bytes(file_id));
  return object + payload;
}

// The version byte and patch size stay outside the frame. An entry takes 12 bytes, or 28 in
// version 2 with its 16 fixed bytes; versions 1 and 3 differ only in the version byte.
std::string encode_overlay_index(int version, uint32_t patch_size, const std::vector<IndexEntry>& entries) {
  std::string object(1, static_cast<char>(version));
  put_be32(object, patch_size);
  std::string plain;
  for (const IndexEntry& e : entries) {
    put_be32(plain, e.block_index);
    put_be64(plain, e.frame_offset);
    if (version == 2) plain += std::string(16, '\x5A');
  }
  return object + zstd_frame(plain, 3);
}

// Records carry no length of their own. They can be told apart only if each one but the last holds
// exactly the patch size, which write_backup ensures when it builds them.
std::string encode_patch_records(const std::vector<PatchRecord>& records) {
  std::string out;
  for (const PatchRecord& r : records) {
    put_be64(out, r.position);
    out += r.data;
  }
  return out;
}

// Creates missing parent directories and replaces an existing file. A failed open is caught by the
// check after the write, since writing to a failed stream does nothing.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.good()) fail("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The name is always spelled as a UUID, also when it is an MD5 value, as in metadata versions 1
// and 2.
std::filesystem::path block_path(const std::filesystem::path& store, const Bytes16& name) {
  return store / "blocks" / (uuid_text(name) + ".data");
}
std::filesystem::path meta_path(const std::filesystem::path& store, std::string_view file_id) {
  return store / "files" / (std::string(file_id) + ".meta");
}
std::filesystem::path index_path(const std::filesystem::path& store, std::string_view file_id) {
  return store / "overlays" / (std::string(file_id) + ".indx");
}
std::filesystem::path patch_path(const std::filesystem::path& store, std::string_view file_id) {
  return store / "overlays" / (std::string(file_id) + ".ovrl");
}

// Checks the options, plans repeated blocks, then makes one pass over the image that stores
// blocks, invents patches and hashes the expected restore. Metadata and overlay files follow, as
// they need totals from that pass. The random choices share one generator, so adding or reordering
// a draw changes the output for a given seed.
BackupResult write_backup(const std::filesystem::path& source, const std::filesystem::path& store,
                          const BackupOptions& options, const std::filesystem::path& expected) {
  const uint64_t bs = options.block_size;
  if (bs == 0) fail("block size must not be 0");
  if (options.meta_version < 1 || options.meta_version > 5) fail("metadata version must be 1 to 5");
  if (options.patch_share > 0 && options.meta_version != 5) fail("overlay patches need metadata version 5");
  if (options.patch_share > 0 && (options.patch_size == 0 || options.patch_size > bs))
    fail("patch size must be 1 to the block size");
  if (options.index_version < 1 || options.index_version > 3) fail("overlay index version must be 1 to 3");

  std::mt19937_64 rng(options.seed);
  std::uniform_real_distribution<double> share(0.0, 1.0);

  BackupResult result;
  result.block_size = options.block_size;
  result.encrypted = options.encrypt;
  result.file_id = options.file_id.empty() ? uuid_text(random_uuid(rng)) : options.file_id;
  uuid_bytes(result.file_id); // must be a UUID text: it is the metadata IV
  if (options.encrypt) {
    result.key = options.key;
    if (result.key.empty()) {
      result.key.resize(32);
      // A generated key comes from OpenSSL and not from rng, so encrypted stores differ between
      // runs with the same seed unless options.key is set.
      if (RAND_bytes(reinterpret_cast<unsigned char*>(result.key.data()), 32) != 1) fail("RAND_bytes failed");
    }
    if (result.key.size() != 32) fail("key must be 32 bytes");
  }
  // An empty key means no encryption from here on, and a key given without the encrypt option is
  // ignored.
  const std::string key = options.encrypt ? result.key : std::string();

  std::ifstream in(source, std::ios::binary);
  if (!in) fail("cannot open source " + source.string());
  const uint64_t size = std::filesystem::file_size(source);
  result.size = size;
  // Rounds up: 10000 bytes in blocks of 4096 make 3 blocks, the last of 1808 bytes. An empty
  // source has 0.
  const uint64_t count = (size + bs - 1) / bs;
  result.blocks = count;

  std::filesystem::create_directories(store / "blocks");
  std::filesystem::create_directories(store / "files");

  std::ofstream expected_out;
  if (!expected.empty()) {
    if (expected.has_parent_path()) std::filesystem::create_directories(expected.parent_path());
    expected_out.open(expected, std::ios::binary | std::ios::trunc);
    if (!expected_out) fail("cannot write " + expected.string());
  }

  // Repeats: a full block replaced by an earlier full block that is itself
  // taken from the source, so the restored file holds the same data twice.
  std::vector<uint64_t> origin(count);
  std::vector<uint64_t> candidates;
  for (uint64_t j = 0; j < count; ++j) {
    origin[j] = j;
    const bool full = (j + 1) * bs <= size;
    // A short last block keeps its own data and never becomes a candidate. So each replaced block
    // and its origin are both bs long.
    if (!full) continue;
    if (!candidates.empty() && options.repeat_share > 0 && share(rng) < options.repeat_share) {
      std::uniform_int_distribution<size_t> pick(0, candidates.size() - 1);
      origin[j] = candidates[pick(rng)];
    } else {
      // Only blocks that keep their own data are candidates, so an origin never points to another
      // replaced block.
      candidates.push_back(j);
    }
  }

  std::map<std::string, Bytes16> names; // md5 -> object name
  std::string patch_stream;
  std::vector<IndexEntry> index;
  const uint32_t ps = options.patch_size;
  if (options.patch_share > 0) {
    // The stream opens with a 5-byte header, one byte and the patch size, so the first frame lies
    // at offset 5.
    patch_stream += '\x01';
    put_be32(patch_stream, ps);
  }

  Sha256 digest;
  for (uint64_t j = 0; j < count; ++j) {
    const uint64_t start = j * bs;
    const uint64_t length = std::min<uint64_t>(bs, size - start);
    std::string stored = pread_block(in, origin[j] * bs, length);
    // The checksum covers the block as stored, before any patch, while the digest of the whole
    // image covers the patched data.
    const Bytes16 md5 = md5_of(stored);
    const std::string md5_key(as_view(md5));

    MetaEntry entry;
    entry.md5 = md5;
    auto found = names.find(md5_key);
    // Matching by content also finds blocks that were already equal in the source, not just the
    // planned repeats. No second object is written for them.
    if (found != names.end()) {
      entry.name = found->second;
      entry.reuse_mark = 1;
      ++result.repeated_positions;
    } else {
      // Up to version 2 the metadata holds only the MD5, so the object must be named after it to
      // be found. Later versions record the name separately.
      entry.name = options.meta_version <= 2 ? md5 : random_uuid(rng);
      names.emplace(md5_key, entry.name);
      uint8_t flags = 0;
      switch (options.compression) {
        case BlockCompression::zstd: flags = 0x01; break;
        case BlockCompression::raw: flags = 0x00; break;
        case BlockCompression::mixed: {
          // Three of the choices have a zero low nibble and are stored raw; the other three are
          // compressed.
          static const uint8_t choices[] = {0x00, 0x10, 0xF0, 0x01, 0x0F, 0x11};
          flags = choices[rng() % 6];
          break;
        }
      }
      // Like the backup engine, keep a block raw when zstd does not make it
      // smaller: an object never outgrows the block.
      if ((flags & 0x0F) != 0 && zstd_frame(stored, options.zstd_level).size() >= stored.size())
        flags = static_cast<uint8_t>(flags & 0xF0);
      write_file(block_path(store, entry.name),
                 encode_block_object(stored, flags, options.zstd_level, key, entry.name));
    }
    result.entries.push_back(entry);

    std::string restored = stored;
    if (options.patch_share > 0 && share(rng) < options.patch_share) {
      // Records of patch_size data bytes, the last one possibly shorter;
      // the frame content stays within half a block.
      std::vector<PatchRecord> records;
      const uint64_t budget = bs / 2;
      const int wanted = 1 + static_cast<int>(rng() % 4);
      uint64_t used = 0;
      for (int k = 0; k < wanted; ++k) {
        // Each record costs 8 bytes of position besides its data. The comparison comes first
        // because the unsigned subtraction would wrap once the budget is spent; a budget of 8 or
        // less gives no record.
        const uint64_t room = budget > used + 8 ? budget - used - 8 : 0;
        uint64_t max_len = std::min<uint64_t>({ps, length, room});
        if (max_len == 0) break;
        // A record is last when it is the final one wanted, cannot be full size, or would leave
        // under 9 bytes, too few for a position and one data byte. With blocks of 4096 and patches
        // of 512 the budget is 2048: three full records use 1560, and a fourth gets 1 to 480
        // bytes.
        const bool last = k == wanted - 1 || max_len < ps || used + 8 + ps + 9 > budget;
        uint64_t len = last ? 1 + rng() % max_len : ps;
        // The position counts from the start of the image, and the record never crosses the
        // block's end. A length of 1808 with 512 data bytes allows offsets 0 to 1296 in the block.
        const uint64_t pos = start + rng() % (length - len + 1);
        PatchRecord r{pos, random_bytes(rng, len)};
        // Applied in record order, so where two records overlap the later one wins in the expected
        // data.
        std::memcpy(restored.data() + (pos - start), r.data.data(), len);
        used += 8 + len;
        records.push_back(std::move(r));
        if (last) break;
      }
      if (!records.empty()) {
        std::string frame = zstd_frame(encode_patch_records(records), 3);
        if (frame.size() > bs) fail("patch frame larger than a block; use a larger block size");
        // The offset is taken before the frame is appended, so it points at the frame's first
        // byte.
        index.push_back({static_cast<uint32_t>(j), patch_stream.size()});
        patch_stream += frame;
        result.patch_count += records.size();
        ++result.patched_blocks;
      }
    }
    digest.update(restored);
    if (expected_out.is_open()) expected_out.write(restored.data(), static_cast<std::streamsize>(restored.size()));
  }
  result.sha256 = digest.hex();
  result.distinct_blocks = names.size();
  if (expected_out.is_open()) {
    // Closing flushes what is still buffered, so the check after it also catches a late write
    // failure.
    expected_out.close();
    if (!expected_out) fail("cannot write " + expected.string());
  }

  write_file(meta_path(store, result.file_id),
             encode_file_meta(options.meta_version, size, result.patch_count, result.entries, key, result.file_id));
  if (!index.empty()) {
    std::shuffle(index.begin(), index.end(), rng); // the reader orders frames itself
    write_file(index_path(store, result.file_id), encode_overlay_index(options.index_version, ps, index));
    // The whole stream is encrypted, header included, while the index is written in the clear. The
    // recorded offsets still hold because encryption keeps the length.
    if (!key.empty()) aes256_ctr(patch_stream, key, uuid_bytes(result.file_id));
    write_file(patch_path(store, result.file_id), patch_stream);
  }
  return result;
}

// The restore plan is left out when empty, and read_manifest then keeps its default. The key is
// written as it stands in the manifest, which manifest_of fills with hexadecimal digits.
void write_manifest(const std::filesystem::path& path, const Manifest& m) {
  nlohmann::json j = {
      {"file_id", m.file_id}, {"block_size", m.block_size}, {"encryption", m.encryption}, {"key", m.key},
      {"size", m.size},       {"sha256", m.sha256}};
  if (!m.restore_plan_base64.empty()) j["restore_plan_base64"] = m.restore_plan_base64;
  write_file(path, j.dump(2) + "\n");
}

// The fields read with at() alone are required: a missing one or a wrong type makes the JSON
// library throw.
Manifest read_manifest(const std::filesystem::path& path) {
  nlohmann::json j = nlohmann::json::parse(read_file(path));
  Manifest m;
  m.file_id = j.at("file_id").get<std::string>();
  m.block_size = j.at("block_size").get<uint32_t>();
  m.encryption = j.at("encryption").get<int>();
  m.key = j.at("key").get<std::string>();
  m.size = j.at("size").get<uint64_t>();
  m.sha256 = j.at("sha256").get<std::string>();
  if (j.contains("restore_plan_base64")) m.restore_plan_base64 = j.at("restore_plan_base64").get<std::string>();
  return m;
}

// The raw key bytes become hexadecimal because JSON strings must be valid UTF-8. The restore plan
// is not set here.
Manifest manifest_of(const BackupResult& r) {
  Manifest m;
  m.file_id = r.file_id;
  m.block_size = r.block_size;
  m.encryption = r.encrypted ? 1 : 0;
  m.key = r.encrypted ? to_hex(r.key) : std::string();
  m.size = r.size;
  m.sha256 = r.sha256;
  return m;
}

// Fills the image with runs of zeros, one repeated sector, word text or random bytes, so that
// blocks compress to varying degrees. The same size and seed give the same file, and size 0 gives
// an empty one.
void make_image(const std::filesystem::path& path, uint64_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) fail("cannot write " + path.string());
  static const char* words[] = {"boot ", "sector ", "volume ", "NTFS ", "\r\n", "system32 ", "0000 ", "data "};
  std::string sector = random_bytes(rng, 512);
  uint64_t written = 0;
  std::string chunk;
  while (written < size) {
    // A run is 1 to 512 sectors, 512 bytes to 256 KiB, cut to what is left so that the file ends
    // at exactly size bytes.
    const uint64_t run = std::min<uint64_t>(size - written, 512 * (1 + rng() % 512));
    chunk.clear();
    switch (rng() % 4) {
      case 0: chunk.assign(run, '\0'); break;
      case 1:
        while (chunk.size() < run) chunk += sector;
        // The loop appends whole sectors and can overshoot when the final run is not a multiple of
        // 512; the resize trims it back to run.
        chunk.resize(run);
        break;
      case 2:
        while (chunk.size() < run) chunk += words[rng() % 8];
        chunk.resize(run);
        break;
      default: chunk = random_bytes(rng, run); break;
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    written += run;
  }
  if (!out) fail("cannot write " + path.string());
}

} // namespace testbed
