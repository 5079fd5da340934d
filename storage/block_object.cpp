/*
 * Turns a stored block object back into the block's plain data. open_block_reader asks the
 * provider for the object and, for encryption type 1, wraps the reader so that bytes come out
 * decrypted. read_virel_block reads through it into a pooled buffer, then either steps over the
 * flags byte or decompresses into a second buffer. The flags byte is inside the encrypted part, so
 * it can be looked at only after decryption.
 */
#include "storage/block_object.h"

#include <cstring>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include "common/logging.h"

namespace virel {

bool iv_from_block_name(AesCtrReader::Iv& out, const std::string& name) {
  try {
    boost::uuids::uuid id = boost::uuids::string_generator()(name);
    // Reached only when the text parsed; a failed parse throws first and leaves out as it was.
    std::memcpy(out.data(), id.data, out.size());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

ErrorOr<std::unique_ptr<SeekableReader>> open_block_reader(StorageAccessToken token, NodeStorageProvider& provider,
                                                           const BlockName& name, int encryption_type,
                                                           const std::string& key) {
  const std::string text = uuid_to_text(name);
  ErrorOr<std::unique_ptr<TimestampedSeekableReader>> stored =
      provider.create_storage_reader(token, text, ObjectKind::block);
  if (!stored.has_value()) return stored.error();
  if (encryption_type == 0) return std::unique_ptr<SeekableReader>(std::move(stored).value());
  if (encryption_type == 1) {
    AesCtrReader::Iv iv{};
    iv_from_block_name(iv, text); // our own text always parses
    ErrorOr<AesCtrReader> reader = AesCtrReader::create(std::move(stored).value(), key, iv);
    if (!reader.has_value()) return reader.error();
    return std::unique_ptr<SeekableReader>(std::make_unique<AesCtrReader>(std::move(reader).value()));
  }
  // The type is looked at after the provider was asked, so a provider error comes back ahead of
  // this one.
  log_error("Invalid encryption type: {}", encryption_type);
  return VR_INVALID_PARAMETER;
}

ErrorOr<VirelBufferPtr> read_virel_block(VirelBufferPool& pool, ZSTD_DCtx* zstd_context, StorageAccessToken token,
                                         NodeStorageProvider& provider, const BlockName& name, int encryption_type,
                                         const std::string& key) {
  VirelBufferPtr buffer = pool.acquire();
  if (buffer->prefix + 1 > buffer->head_room) return VR_INTERNAL_ERROR;
  buffer->prefix += 1; // the flags byte lands in the head room

  ErrorOr<std::unique_ptr<SeekableReader>> opened = open_block_reader(token, provider, name, encryption_type, key);
  if (!opened.has_value()) return opened.error();
  SeekableReader& reader = *opened.value();

  ErrorOr<size_t> got = reader.read(buffer->content_begin(), buffer->fill_size());
  if (!got.has_value()) return got.error();
  const size_t n = got.value();
  if (n == 0) {
    log_error("read_virel_block() - block object {} is empty", uuid_to_text(name));
    return VR_BAD_STORAGE_DATA;
  }
  // A count equal to the room could mean an exact fit or a longer object; one more byte read tells
  // them apart.
  if (n == buffer->fill_size()) {
    // The buffer is full: make sure the object ended there rather than
    // serving a silently cut block.
    uint8_t extra = 0;
    ErrorOr<size_t> more = reader.read(&extra, 1);
    if (!more.has_value()) return more.error();
    if (more.value() != 0) {
      log_error("read_virel_block() - block object {} is longer than the block buffer ({} bytes)", uuid_to_text(name),
                buffer->fill_size());
      return VR_BAD_BLOCK_SIZE;
    }
  }
  buffer->length = n;

  const uint8_t flags = buffer->content_begin()[0];
  // Only the low four bits choose the form: 0x10 still means raw, 0x01 means zstd.
  if ((flags & 0x0F) != 0) {
    VirelBufferPtr plain = pool.acquire();
    // The n - 1 leaves out the flags byte, and fill_size() limits the output to the second buffer.
    const size_t result = ZSTD_decompressDCtx(zstd_context, plain->content_begin(), plain->fill_size(),
                                              buffer->content_begin() + 1, n - 1);
    if (ZSTD_isError(result)) {
      log_error("ZSTD decompression failed: {}", ZSTD_getErrorName(result));
      return VR_DECOMPRESSION_FAILURE;
    }
    plain->length = result;
    return plain;
  }
  // Undoing the earlier step moves the content start from the flags byte to the payload without
  // copying. An object of 101 bytes ends with length 100, one holding just its flags byte with
  // length 0.
  buffer->prefix -= 1;
  buffer->length = n - 1;
  return buffer;
}

} // namespace virel
