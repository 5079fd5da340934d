/*
 * Computes digests, an HMAC and CRC-32s through OpenSSL and zlib. Buffers are hashed in one update
 * by calc_hash; files are opened as streams and read piece by piece by calc_hash_stream or
 * calc_crc32_stream. The digest objects sit in unique_ptrs, so early returns release them, while
 * hmac256 releases its two by hand before it throws. A read error must not look like the end of
 * the data: the hash then comes back empty, and the CRC functions throw.
 */
#include "common/digest.h"

#include <memory>

#include <boost/iostreams/stream.hpp>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include "common/checksum.h"
#include "common/crypto_error.h"
#include "common/errors.h"
#include "common/file_descriptor_stream.h"
#include "common/logging.h"

namespace virel {
namespace {

// Each stream reader keeps one piece of this size on its stack, so concurrent calls share no
// buffer.
constexpr size_t kStreamPiece = 8192;

struct MdDeleter {
  void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
struct MacDeleter {
  void operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
};
struct MacCtxDeleter {
  void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};
using MdPtr = std::unique_ptr<EVP_MD, MdDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

using FileInputStream = boost::iostreams::stream<FileDescriptorStream>;

} // namespace

template <size_t N>
ErrorOr<std::array<uint8_t, N>> calc_hash(const char* algorithm, const char* properties, const void* data,
                                          size_t size) {
  MdPtr md(EVP_MD_fetch(nullptr, algorithm, properties));
  if (!md) {
    log_error("EVP_MD_fetch() call failed");
    return VR_HASH_FAILURE;
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) {
    log_digest_error(md.get(), "calc_hash", "EVP_DigestInit_ex");
    return VR_HASH_FAILURE;
  }
  // With size 0 nothing is added, and the result is the digest of the empty message.
  if (EVP_DigestUpdate(ctx.get(), data, size) != 1) {
    log_digest_error(md.get(), "calc_hash", "EVP_DigestUpdate");
    return VR_HASH_FAILURE;
  }
  // Checked before EVP_DigestFinal_ex, which writes the algorithm's full length whatever N is:
  // SHA2-256 with N = 16 would put 32 bytes into a 16-byte array. An error result of -1 fails the
  // comparison too.
  const int digest_size = EVP_MD_get_size(md.get());
  if (digest_size != static_cast<int>(N)) {
    log_error("calc_hash() - unexpected hash size {}; expected {}", digest_size, N);
    return VR_INTERNAL_ERROR;
  }
  std::array<uint8_t, N> digest{};
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), nullptr) != 1) {
    log_digest_error(md.get(), "calc_hash", "EVP_DigestFinal_ex");
    return VR_HASH_FAILURE;
  }
  return digest;
}

// The template's body is visible in this source file only, so the sizes other files use are
// instantiated here. Another N would compile there but not link.
template ErrorOr<std::array<uint8_t, 16>> calc_hash<16>(const char*, const char*, const void*, size_t);
template ErrorOr<std::array<uint8_t, 32>> calc_hash<32>(const char*, const char*, const void*, size_t);

ErrorOr<std::array<uint8_t, 16>> calc_md5_buffer(const void* data, size_t size) {
  return calc_hash<16>("MD5", "-fips", data, size);
}

ErrorOr<std::array<uint8_t, 32>> calc_sha256_buffer(const void* data, size_t size) {
  return calc_hash<32>("SHA2-256", nullptr, data, size);
}

std::string calc_sha256_bytes(const void* data, size_t size) {
  ErrorOr<std::array<uint8_t, 32>> digest = calc_sha256_buffer(data, size);
  // A real digest has 32 bytes, so the empty string is unmistakable as a failure.
  if (!digest.has_value()) return {};
  return std::string(reinterpret_cast<const char*>(digest->data()), digest->size());
}

std::string calc_sha256_string(std::string_view data) { return calc_sha256_bytes(data.data(), data.size()); }

std::string calc_hash_stream(std::istream& stream, const char* algorithm, const char* properties) {
  MdPtr md(EVP_MD_fetch(nullptr, algorithm, properties));
  if (!md) throw zuz_error("Digest algorithm not found for the given NID");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) {
    log_digest_error(md.get(), "calc_hash::stream", "EVP_MD_CTX_new");
    return {};
  }
  if (EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) {
    log_digest_error(md.get(), "calc_hash::stream", "EVP_DigestInit_ex");
    return {};
  }
  char piece[kStreamPiece];
  // A short read sets the fail flag but gcount still tells how much arrived, so the update comes
  // before the next test. 10000 bytes are read as 8192 and then 1808, and the second read ends the
  // loop.
  while (!stream.fail()) {
    stream.read(piece, sizeof piece);
    const std::streamsize got = stream.gcount();
    if (EVP_DigestUpdate(ctx.get(), piece, static_cast<size_t>(got)) != 1) {
      log_digest_error(md.get(), "calc_hash::stream", "EVP_DigestUpdate");
      return {};
    }
  }
  // The bad flag is a read error, not the end: a digest of part of the data
  // must not pass for the digest of the whole.
  if (stream.bad()) {
    log_error("calc_hash::stream() - read error");
    return {};
  }
  // The algorithm is chosen at run time, so the buffer has room for the largest digest and
  // digest_size tells how much of it was written.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &digest_size) != 1) {
    log_digest_error(md.get(), "calc_hash::stream", "EVP_DigestFinal_ex");
    return {};
  }
  return std::string(reinterpret_cast<const char*>(digest), digest_size);
}

std::string calc_sha256_file(const std::filesystem::path& path) {
  // Declared outside the first try so that the second can use it; separate blocks let the log tell
  // a failed open from a failed read.
  FileInputStream stream;
  try {
    stream.open(open_file_stream(path, std::ios_base::in | std::ios_base::binary));
  } catch (const std::exception& e) {
    log_error("calc_sha256_file() - cannot open <{}>: {}", path.string(), e.what());
    return {};
  }
  if (!stream.is_open()) return {};
  try {
    // The stream keeps its default exception mask, so a read error only sets the bad flag and
    // comes back from calc_hash_stream as "".
    return calc_hash_stream(stream, "SHA2-256", nullptr);
  } catch (const std::exception& e) {
    log_error("calc_sha256_file() - failed to read <{}>: {}", path.string(), e.what());
    return {};
  }
}

std::string hmac256(std::string_view key, std::string_view message) {
  // Does not return: the throw is what keeps the code after each check from running with a null
  // pointer or a failed context.
  auto fail = [](const char* call) {
    log_crypto_error("hmac256", call);
    throw std::system_error(make_error_code(VR_HASH_FAILURE));
  };
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) fail("EVP_MAC_fetch");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) {
    // No context exists yet, so only mac is released here; later failures go through
    // release_and_fail.
    EVP_MAC_free(mac);
    fail("EVP_MAC_CTX_new");
  }
  // The objects are released before the failure is logged; the thread's
  // error queue keeps the entry the log reads.
  auto release_and_fail = [&](const char* call) {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    fail(call);
  };
  // The parameter takes a non-const char pointer, hence the array. It is referenced, not copied,
  // so it must live until EVP_MAC_init has read it; 8 is its length without the terminator.
  char digest_name[] = "SHA2-256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 8),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is still a key: a null pointer would mean "keep the key
  // set before".
  static const unsigned char kNoKey[1] = {0};
  // The size passed to EVP_MAC_init stays 0, so the byte in kNoKey does not become part of the
  // key.
  const unsigned char* key_bytes = key.empty() ? kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx, key_bytes, key.size(), params) != 1) release_and_fail("EVP_MAC_init");
  if (EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    release_and_fail("EVP_MAC_update");
  unsigned char out[32];
  size_t out_size = 0;
  if (EVP_MAC_final(ctx, out, &out_size, sizeof out) != 1) release_and_fail("EVP_MAC_final");
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return std::string(reinterpret_cast<const char*>(out), out_size);
}

std::pair<std::array<uint8_t, 4>, uint64_t> calc_crc32_stream(std::istream& stream) {
  // From here a read error throws out of read(), so no CRC of partial data is returned. If the bad
  // flag is already set, this line itself throws.
  stream.exceptions(std::ios_base::badbit);
  const ChecksumFunction crc32 = get_checksum_function();
  uint32_t crc = 0;
  uint64_t total = 0;
  char piece[kStreamPiece];
  while (!stream.fail() && !stream.bad()) {
    stream.read(piece, sizeof piece);
    const std::streamsize got = stream.gcount();
    // The last read may give 0 bytes, which leaves crc unchanged because piece is not null; for a
    // null buffer zlib would return its starting value, 0.
    crc = crc32(reinterpret_cast<const uint8_t*>(piece), static_cast<size_t>(got), crc);
    total += static_cast<uint64_t>(got);
  }
  // Shifting makes the order independent of the machine's byte order: 0xCBF43926, the CRC of
  // "123456789", becomes CB F4 39 26.
  return {{static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8),
           static_cast<uint8_t>(crc)},
          total};
}

std::array<uint8_t, 4> calc_crc32_file(const std::filesystem::path& path) {
  // Nothing is caught here: unlike calc_sha256_file, a failed open or read reaches the caller as
  // an exception.
  FileInputStream stream(open_file_stream(path, std::ios_base::in | std::ios_base::binary));
  return calc_crc32_stream(stream).first;
}

} // namespace virel
