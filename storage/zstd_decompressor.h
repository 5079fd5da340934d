#pragma once
// ZStdDecompressor: a forward-only reader that decompresses the zstd stream
// (one or more frames back to back) read from an inner reader, through 1 MiB
// input buffers recycled in its own pool.
//
// Ends and failures:
//  - an empty inner stream, or one that ends right after a complete frame,
//    is a clean end: read returns 0 from then on;
//  - a stream that ends inside a frame (truncated) fails with
//    VR_DECOMPRESSION_FAILURE, as does anything zstd rejects;
//  - an inner reader's failure is returned as it came.
// Every decoded byte is delivered: the decoder is drained until it reports
// the frame complete, also after the inner reader has ended.
//
// Frame boundaries: frames_completed() counts the frames decoded so far and
// at_frame_end() tells whether everything delivered so far ends on a frame
// boundary (true before the first byte). With FrameMode::stop_at_frame_end
// a read also stops at the end of each frame, returning fewer bytes than
// asked (a following read continues with the next frame), and at_frame_end()
// is exact after every read: a frame that ends exactly where a read's
// request ends is recognised in that read. Empty frames are counted and
// stepped over. In either mode a read returns 0 only at the end of the
// stream. In the default FrameMode::continuous a read returns fewer bytes
// than asked only at the end of the stream, and frames are joined.
//
// Not seekable; used by one thread at a time.

#include <cstdint>
#include <memory>
#include <system_error>

#include "storage/reader.h"
#include "storage/virel_buffer.h"

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace virel {

class ZStdDecompressor : public Reader {
public:
  enum class FrameMode { continuous, stop_at_frame_end };

  static constexpr uint64_t kInputBufferSize = 1048576;

  explicit ZStdDecompressor(std::shared_ptr<Reader> inner, FrameMode mode = FrameMode::continuous);
  ~ZStdDecompressor() override;
  ZStdDecompressor(const ZStdDecompressor&) = delete;
  ZStdDecompressor& operator=(const ZStdDecompressor&) = delete;

  ErrorOr<size_t> read(uint8_t* buffer, uint64_t count) override;

  bool at_frame_end() const noexcept { return !frame_in_progress_; }
  uint64_t frames_completed() const noexcept { return frames_completed_; }

private:
  // One decoder step over the current input into out[produced..count).
  // Returns the error to report, if any.
  [[nodiscard]] std::error_code step(uint8_t* out, uint64_t count, uint64_t& produced, bool& frame_done);
  // Makes sure input is in hand unless the inner reader has ended.
  [[nodiscard]] std::error_code fill_input();
  // In stop mode, after a read filled its request: lets the decoder take the
  // rest of a frame that has no more output, so at_frame_end() is exact.
  void settle();

  bool input_exhausted_ = false;
  std::shared_ptr<VirelBufferGenericPool> pool_;
  VirelBufferPtr current_;
  uint64_t input_offset_ = 0;
  std::shared_ptr<Reader> inner_;
  ZSTD_DCtx* decoder_;
  FrameMode mode_;
  bool frame_in_progress_ = false;
  bool failed_ = false;
  std::error_code pending_error_;
  uint64_t frames_completed_ = 0;
};

} // namespace virel
