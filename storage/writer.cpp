/*
 * Wraps the subclass hooks do_write, finish and close in bookkeeping shared through finished and
 * error. complete sets finished, after which append fails and cancel does nothing. consume pumps a
 * reader through append, so an error recorded earlier stops it too.
 */
#include "storage/writer.h"

#include <algorithm>

#include "common/errors.h"
#include "common/logging.h"

namespace virel {

std::error_code Writer::write(const VirelBufferPtr& buffer) {
  return do_write(buffer->content_begin(), buffer->length);
}

std::error_code Writer::append(const uint8_t* data, uint64_t count) {
  std::error_code result = finished ? make_error_code(VR_INTERNAL_ERROR) : do_write(data, count);
  // The earlier error wins, so append can return a failure although this do_write succeeded.
  if (!error) error = result;
  return error;
}

std::error_code Writer::complete() {
  if (finished) return error;
  std::error_code status = error;
  bool retry = false;
  std::error_code result = finish(status, retry);
  if (!error) error = result;
  finished = !retry;
  std::error_code recorded = error;
  // recorded was copied before this reset: the caller sees this attempt's failure, and the next
  // attempt starts with no error.
  if (retry) error = {};
  return recorded;
}

void Writer::cancel() {
  if (finished) return;
  std::error_code result = close();
  if (!error) error = result;
  if (!error) error = make_error_code(VR_CANCELED);
}

ErrorOr<uint64_t> Writer::consume(Reader& reader, std::optional<uint64_t> limit) {
  constexpr uint64_t kChunk = 4096;
  uint8_t buffer[kChunk];
  uint64_t copied = 0;
  for (;;) {
    // A limit of 5000 gives reads of 4096 and 904, then 0, which ends the loop.
    const uint64_t to_read = limit ? std::min(*limit - copied, kChunk) : kChunk;
    if (to_read == 0) return copied;
    ErrorOr<size_t> count = reader.read(buffer, to_read);
    if (!count.has_value()) {
      log_error("consume failed to read data from reader: {}", count.error().message());
      return count.error();
    }
    std::error_code written = append(buffer, count.value());
    if (written) {
      log_error("consume failed to write data to writer: {}", written.message());
      return written;
    }
    copied += count.value();
    // A short read is taken as the reader's end.
    if (count.value() < to_read) return copied;
  }
}

std::error_code StringWriter::do_write(const uint8_t* data, uint64_t count) {
  target_->append(reinterpret_cast<const char*>(data), count);
  return {};
}

std::error_code StringWriter::finish(std::error_code&, bool&) { return {}; }

} // namespace virel
