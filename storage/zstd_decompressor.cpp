#include "storage/zstd_decompressor.h"

#include <zstd.h>

#include "common/errors.h"
#include "common/logging.h"

namespace virel {

ZStdDecompressor::ZStdDecompressor(std::shared_ptr<Reader> inner, FrameMode mode)
    : pool_(VirelBufferGenericPool::create(VirelBufferFactory{kInputBufferSize, 0}, 0)),
      inner_(std::move(inner)),
      decoder_(ZSTD_createDCtx()),
      mode_(mode) {}

ZStdDecompressor::~ZStdDecompressor() { ZSTD_freeDCtx(decoder_); }

std::error_code ZStdDecompressor::fill_input() {
  if (current_ || input_exhausted_) return {};
  VirelBufferPtr buffer = pool_->acquire();
  ErrorOr<size_t> got = inner_->read(buffer->content_begin(), buffer->fill_size());
  if (!got.has_value()) return got.error();
  if (got.value() < buffer->fill_size()) input_exhausted_ = true;
  if (got.value() == 0) return {};
  buffer->length = got.value();
  input_offset_ = 0;
  current_ = std::move(buffer);
  return {};
}

std::error_code ZStdDecompressor::step(uint8_t* out, uint64_t count, uint64_t& produced, bool& frame_done) {
  ZSTD_outBuffer output{out, static_cast<size_t>(count), static_cast<size_t>(produced)};
  ZSTD_inBuffer input{nullptr, 0, 0};
  if (current_) input = ZSTD_inBuffer{current_->content_begin(), current_->length, input_offset_};
  const size_t consumed_before = input.pos;
  const size_t produced_before = output.pos;
  const size_t hint = ZSTD_decompressStream(decoder_, &output, &input);
  if (ZSTD_isError(hint)) {
    log_error("ZSTD decompression failed: {}", ZSTD_getErrorName(hint));
    return VR_DECOMPRESSION_FAILURE;
  }
  produced = output.pos;
  if (current_) {
    if (input.pos >= input.size) {
      current_.reset(); // back to the pool
    } else {
      input_offset_ = input.pos;
    }
  }
  frame_done = hint == 0 && (frame_in_progress_ || input.pos != consumed_before);
  if (hint == 0) {
    if (frame_done) ++frames_completed_;
    frame_in_progress_ = false;
    return {};
  }
  frame_in_progress_ = true;
  // The inner stream has ended inside a frame and the decoder can make no
  // more progress from what it holds: the frame is truncated.
  if (!current_ && input_exhausted_ && output.pos == produced_before && output.pos < output.size &&
      input.pos == consumed_before) {
    log_error("ZSTD decompression failed: {}", "stream ends inside a frame");
    return VR_DECOMPRESSION_FAILURE;
  }
  return {};
}

ErrorOr<size_t> ZStdDecompressor::read(uint8_t* buffer, uint64_t count) {
  if (pending_error_) {
    failed_ = true;
    return std::exchange(pending_error_, {});
  }
  if (failed_) return VR_DECOMPRESSION_FAILURE;
  uint64_t produced = 0;
  while (produced < count) {
    if (std::error_code error = fill_input()) return error;
    if (!current_ && input_exhausted_ && !frame_in_progress_) break; // clean end
    bool frame_done = false;
    if (std::error_code error = step(buffer, count, produced, frame_done)) {
      failed_ = true;
      return error;
    }
    if (frame_done && mode_ == FrameMode::stop_at_frame_end && produced > 0) return static_cast<size_t>(produced);
  }
  if (mode_ == FrameMode::stop_at_frame_end && produced == count && frame_in_progress_) settle();
  return static_cast<size_t>(produced);
}

void ZStdDecompressor::settle() {
  // With no room for output the decoder can still take a frame's epilogue
  // (the last block's end, the checksum) and report the frame complete. It
  // stops when it has output to give or needs input that is not there yet.
  uint8_t none = 0;
  for (;;) {
    if (std::error_code error = fill_input()) {
      pending_error_ = error;
      return;
    }
    if (!current_) return; // the next read finds out how the stream ends
    const uint64_t offset_before = input_offset_;
    uint64_t produced = 0;
    bool frame_done = false;
    if (std::error_code error = step(&none, 0, produced, frame_done)) {
      pending_error_ = error;
      return;
    }
    if (!frame_in_progress_) return;
    if (current_ && input_offset_ == offset_before) return; // waiting to give output
  }
}

} // namespace virel
