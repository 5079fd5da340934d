#include "protocol/image_restore_plan_codec.h"

#include <cstdint>
#include <memory>
#include <utility>

#include <zstd.h>

#include "common/base64.h"
#include "common/logging.h"
#include "common/zstd_decompress.h"

namespace virel {
namespace {

uint32_t little_endian_32(std::string_view bytes) {
  return static_cast<uint32_t>(static_cast<uint8_t>(bytes[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[3])) << 24;
}

// A Zstandard frame or a skippable frame begins here. A serialised plan
// never does: 0x28 would be field 5 (a string) as a varint, and 0x5? with
// the skippable magic's next bytes is no valid start of a plan either.
bool starts_with_frame(std::string_view bytes) {
  if (bytes.size() < 4) return false;
  const uint32_t magic = little_endian_32(bytes);
  return magic == ZSTD_MAGICNUMBER || (magic & ZSTD_MAGIC_SKIPPABLE_MASK) == ZSTD_MAGIC_SKIPPABLE_START;
}

struct DCtxFree {
  void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
};

// Every frame must decode and end completely: unlike zstd_decompress, a
// damaged frame is a failure here, not plain content.
ErrorOr<std::string> decompress_frames(std::string_view bytes) {
  std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
  if (!context) return make_error_code(VR_ALLOCATION_FAILURE);
  std::string output;
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  for (;;) {
    ZSTD_outBuffer out{chunk.data(), chunk.size(), 0};
    const size_t hint = ZSTD_decompressStream(context.get(), &out, &in);
    if (ZSTD_isError(hint)) {
      log_error("Cannot decompress the image restore plan: {}", ZSTD_getErrorName(hint));
      return make_error_code(VR_DECOMPRESSION_FAILURE);
    }
    output.append(chunk.data(), out.pos);
    const bool input_used = in.pos == in.size;
    if (hint == 0 && input_used) return output;
    // With the input used up and room left in the output, the decoder has
    // nothing more to give: the frame ends early.
    if (input_used && out.pos < out.size) {
      log_error("Cannot decompress the image restore plan: the Zstandard frame is truncated");
      return make_error_code(VR_DECOMPRESSION_FAILURE);
    }
  }
}

} // namespace

ErrorOr<std::string> decompress_image_restore_plan(std::string bytes) {
  if (starts_with_frame(bytes)) return decompress_frames(bytes);
  // Logs the two warnings and hands the bytes back unchanged.
  return zstd_decompress(std::move(bytes));
}

ErrorOr<vrk::ImageRestorePlan> decode_image_restore_plan(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes.has_value()) {
    log_error("The image restore plan is not Base64 text");
    return bytes.error();
  }
  auto serialised = decompress_image_restore_plan(std::move(bytes).value());
  if (!serialised.has_value()) return serialised.error();
  vrk::ImageRestorePlan plan;
  if (!plan.ParseFromString(serialised.value())) {
    log_error("The image restore plan cannot be parsed ({} bytes)", serialised.value().size());
    return make_error_code(VR_BAD_FORMAT);
  }
  return plan;
}

} // namespace virel
