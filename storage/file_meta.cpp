/*
 * Loads a file's meta object and turns it into a list of block references. The object starts with
 * a version byte and the original file size, followed in version 5 by a patch count; the rest is
 * the block list. Version 1 lists are read straight from storage. For later versions the rest is
 * collected in one string, which decrypt_payload and decompress_payload replace in place when they
 * apply, and is then split into entries. The version decides the entry size and which of these
 * steps can run.
 */
#include "storage/file_meta.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <openssl/evp.h>
#include <zstd.h>

#include "common/logging.h"
#include "storage/byte_order.h"
#include "storage/node_storage_provider.h"
#include "storage/string_reader.h"
#include "storage/uuid_text.h"
#include "storage/writer.h"

namespace virel {

namespace {

// Lists of 16-byte entries (versions 1 and 2): name and MD5 are the same.
[[nodiscard]] std::error_code read_md5_list(SeekableReader& reader, std::vector<BlockRef>& blocks) {
  // The list has no count, so it ends where the data ends. The end is accepted only between
  // entries: 32 bytes give two entries, while 33 bytes fail on the third with VR_SHORT_READ.
  for (;;) {
    BlockRef ref;
    ErrorOr<bool> got = read_exact(reader, ref.md5.data(), ref.md5.size(), true);
    if (!got.has_value()) return got.error();
    if (!got.value()) return {};
    ref.name = ref.md5;
    blocks.push_back(ref);
  }
}

// Decrypts in place, with the 16 bytes of the file id as the initial counter. The caller passes
// the same id text that names the object.
[[nodiscard]] std::error_code decrypt_payload(std::string& payload, const std::string& file_id,
                                              const std::string& key) {
  ErrorOr<std::string> iv = uuid_string_to_bytes(file_id);
  if (!iv.has_value()) return iv.error();
  const EVP_CIPHER* cipher = EVP_aes_256_ctr();
  // OpenSSL takes the key and the IV as bare pointers and reads as many bytes as the cipher wants,
  // so both lengths must be checked before the init call.
  if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))) {
    log_error("mismatched key length, expected {}, got {}", EVP_CIPHER_get_key_length(cipher), key.size());
    return VR_ENCRYPTION_FAILURE;
  }
  if (iv.value().size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher))) {
    log_error("mismatched IV length, expected {}, got {}", EVP_CIPHER_get_iv_length(cipher), iv.value().size());
    return VR_ENCRYPTION_FAILURE;
  }
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(iv.value().data())) != 1) {
    log_error("NodeStorageProvider::get_file_meta() - EVP_DecryptInit_ex() call failed");
    return VR_DECRYPTION_FAILURE;
  }
  // Counter mode continues across calls, so a payload of any length is
  // decrypted in pieces that fit the int length of the call.
  size_t done = 0;
  while (done < payload.size()) {
    // A payload of 2.5 GiB takes three calls: two of 1 GiB and one of 512 MiB.
    const int chunk = static_cast<int>(std::min<size_t>(payload.size() - done, size_t{1} << 30));
    int out = 0;
    auto* p = reinterpret_cast<unsigned char*>(payload.data() + done);
    if (EVP_DecryptUpdate(ctx.get(), p, &out, p, chunk) != 1) {
      log_error("decrypt update failed");
      return VR_DECRYPTION_FAILURE;
    }
    if (out > chunk) {
      log_error("NodeStorageProvider::get_file_meta() - decrypted text ({}) longer than the encrypted one ({})", out,
                chunk);
      return VR_DECRYPTION_FAILURE;
    }
    // In counter mode the output is as long as the input, so the same step moves both, and there
    // is no final block to flush.
    done += static_cast<size_t>(chunk);
  }
  return {};
}

[[nodiscard]] std::error_code decompress_payload(std::string& payload, uint64_t entry_size, uint64_t original_size) {
  // Takes the size from the frame header, before anything is decompressed, so that it can be
  // checked ahead of the allocation.
  const unsigned long long content = ZSTD_getFrameContentSize(payload.data(), payload.size());
  // Frames that do not state their size are refused too. Zero is an error because the caller
  // passes only payloads of files that are not empty.
  if (content == 0 || content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR ||
      content % entry_size != 0) {
    log_error("failed to decompress file meta - bad decompressed size {}", content);
    return VR_DECOMPRESSION_FAILURE;
  }
  // Every entry covers at least one byte of the file, so the header's size
  // bounds how much an honest frame can hold; a fixed ceiling bounds the rest.
  const uint64_t by_size =
      original_size > kMaxFileMetaPayload / entry_size ? kMaxFileMetaPayload : original_size * entry_size;
  // For a file of 100 bytes and 36-byte entries the limit is 3600 bytes. The limit is chosen by
  // dividing the ceiling, so original_size * entry_size is computed only when it stays within the
  // ceiling and cannot overflow.
  if (content > by_size) {
    log_error("failed to decompress file meta - decompressed size {} exceeds what {} bytes of file allow ({})", content,
              original_size, by_size);
    return VR_DECOMPRESSION_FAILURE;
  }
  log_debug("file meta contains {} blocks", content / entry_size);
  std::string plain(static_cast<size_t>(content), '\0');
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) {
    log_error("Zstd decompression failed: {}", "context creation failed");
    return VR_DECOMPRESSION_FAILURE;
  }
  const size_t result = ZSTD_decompressDCtx(dctx.get(), plain.data(), plain.size(), payload.data(), payload.size());
  if (ZSTD_isError(result)) {
    log_error("Zstd decompression failed: {}", ZSTD_getErrorName(result));
    return VR_DECOMPRESSION_FAILURE;
  }
  // A frame can also decode to fewer bytes than the buffer holds; the rest would then be read as
  // entries made of zeros.
  if (result != content) {
    log_error("decompressed size ({}) doesn't match the expected one ({})", result, content);
    return VR_DECOMPRESSION_FAILURE;
  }
  // The payload is replaced only after every check, so a failure leaves the compressed bytes in
  // it.
  payload = std::move(plain);
  return {};
}

} // namespace

ErrorOr<bool> read_exact(SeekableReader& reader, uint8_t* destination, uint64_t count, bool allow_eof) {
  ErrorOr<size_t> got = reader.read(destination, count);
  if (!got.has_value()) {
    log_error("failed to read data from storage: {}", got.error().message());
    return got.error();
  }
  // For a count of 16 with allow_eof, 0 bytes give false, 16 give true and 5 give VR_SHORT_READ.
  // Without allow_eof, 0 bytes are a short read as well.
  if (allow_eof && got.value() == 0) return false;
  if (got.value() == count) return true;
  log_error("short read from storage");
  return VR_SHORT_READ;
}

ErrorOr<FileMeta> NodeStorageProvider::get_file_meta(StorageAccessToken token, const std::string& file_id,
                                                     int encryption_type, const std::string& key, int compression) {
  ErrorOr<std::unique_ptr<TimestampedSeekableReader>> opened =
      create_storage_reader(token, file_id, ObjectKind::file_meta);
  if (!opened.has_value()) {
    log_error("failed to create storage reader: {}", opened.error().message());
    return opened.error();
  }
  TimestampedSeekableReader& reader = *opened.value();

  uint8_t header[8];
  ErrorOr<bool> got = read_exact(reader, header, 1, false);
  if (!got.has_value()) return got.error();
  const int version = header[0];
  if (version < 1 || version > 5) {
    log_error("bad version read from storage");
    return VR_BAD_VERSION;
  }

  FileMeta meta;
  got = read_exact(reader, header, 8, false);
  if (!got.has_value()) return got.error();
  // Only version 1 stores this size little-endian; the patch count exists only in version 5 and is
  // big-endian.
  meta.original_size = version == 1 ? load_le64(header) : load_be64(header);
  if (version == 5) {
    got = read_exact(reader, header, 8, false);
    if (!got.has_value()) return got.error();
    meta.patch_count = load_be64(header);
  }

  const std::optional<int64_t> timestamp = reader.timestamp();
  if (!timestamp) {
    log_error("failed to determine file meta LastModified timestamp");
    return VR_INTERNAL_ERROR;
  }
  meta.last_modified = *timestamp;

  if (version == 1) {
    // This path returns before the encryption and compression arguments are looked at; they have
    // no effect on version 1.
    if (std::error_code ec = read_md5_list(reader, meta.blocks)) return ec;
    // The position counts the header too: two entries give 1 + 8 + 32 = 41 bytes.
    meta.meta_size = static_cast<uint64_t>(reader.position);
    return meta;
  }

  if (version >= 3) {
    // Refuses type 0 with a key and any other type without one. An unknown type that comes with a
    // key passes here and is caught by the next check.
    if ((encryption_type == 0) != key.empty()) {
      log_error("NodeStorageProvider::get_file_meta() - inconsistent encryption type ({}) and key size ({})",
                encryption_type, key.size());
      return VR_INTERNAL_ERROR;
    }
    if (encryption_type != 0 && encryption_type != 1) {
      log_error("Invalid encryption type: {}", encryption_type);
      return VR_INVALID_PARAMETER;
    }
  }

  std::string payload;
  {
    StringWriter writer(payload);
    ErrorOr<uint64_t> copied = writer.consume(reader);
    if (!copied.has_value()) {
      writer.cancel();
      return copied.error();
    }
    if (std::error_code ec = writer.complete()) return ec;
  }
  // Taken from the storage reader, so it is the size as stored, before decryption and
  // decompression change the payload's length.
  meta.meta_size = static_cast<uint64_t>(reader.position);

  // An empty file has no block list and any other file must have one; a mismatch in either
  // direction is an error.
  if (payload.empty() != (meta.original_size == 0)) {
    if (version == 2)
      log_error("NodeStorageProvider::get_file_meta() - inconsistent compressed data size {} & original size {}",
                payload.size(), meta.original_size);
    else
      log_error(
          "NodeStorageProvider::get_file_meta() - inconsistent encrypter compressed data size {} and original size {}",
          payload.size(), meta.original_size);
    return VR_INTERNAL_ERROR;
  }
  if (payload.empty()) return meta;

  // Decryption has to come first, because the zstd frame header is readable only in the decrypted
  // bytes.
  if (version >= 3 && encryption_type == 1) {
    if (std::error_code ec = decrypt_payload(payload, file_id, key)) return ec;
  }

  const uint64_t entry_size = version == 2 ? 16 : version == 3 ? 32 : 36;
  // Version 3 is treated as compressed whatever the argument says; versions 2, 4 and 5 follow the
  // argument.
  const bool compressed = version == 3 || compression == 1;
  if (compressed) {
    if (std::error_code ec = decompress_payload(payload, entry_size, meta.original_size)) return ec;
  }

  if (version == 2) {
    StringReader list(payload.data(), payload.size());
    if (std::error_code ec = read_md5_list(list, meta.blocks)) return ec;
    return meta;
  }

  // decompress_payload has already checked this for compressed lists; here it matters for those
  // stored uncompressed. The copy loop below relies on it to stay inside the payload.
  if (payload.size() % entry_size != 0) {
    log_error("NodeStorageProvider::get_file_meta() - block list of {} bytes is not a whole number of {}-byte entries",
              payload.size(), entry_size);
    return VR_BAD_STORAGE_DATA;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  meta.blocks.resize(payload.size() / entry_size);
  // An entry is the name in bytes 0 to 15 and the MD5 in bytes 16 to 31; versions 4 and 5 add a
  // big-endian mark in bytes 32 to 35. A 72-byte list of version 4 gives two entries. Version 3
  // entries keep the default reuse_mark.
  for (BlockRef& ref : meta.blocks) {
    std::memcpy(ref.name.data(), p, 16);
    std::memcpy(ref.md5.data(), p + 16, 16);
    if (entry_size == 36) ref.reuse_mark = load_be32(p + 32);
    p += entry_size;
  }
  return meta;
}

} // namespace virel
