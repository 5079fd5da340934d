#pragma once
// The writer base of the storage layer and the in-memory StringWriter.
//
// Calling order: any number of write/append calls, then complete (again only
// after finish asked for a retry) or cancel. A writer is completed once or
// cancelled; the first failure recorded (by append, complete or cancel)
// stays its result. Destroying a writer neither finishes nor cancels it.
// No operation throws for a failure of its own. One thread at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "common/error_or.h"
#include "storage/reader.h"
#include "storage/virel_buffer.h"

namespace virel {

class Writer {
public:
  virtual ~Writer() = default;

  // Passes the buffer's content (length bytes from content_begin()) to
  // do_write. A writer that can keep the buffer instead of copying it
  // overrides this.
  [[nodiscard]] virtual std::error_code write(const VirelBufferPtr& buffer);
  // Writes all count bytes or fails.
  [[nodiscard]] virtual std::error_code do_write(const uint8_t* data, uint64_t count) = 0;
  // Completes the output. status is the writer's result so far (in and
  // out); setting retry asks the caller to complete again later.
  [[nodiscard]] virtual std::error_code finish(std::error_code& status, bool& retry) = 0;
  // Abandons the output.
  [[nodiscard]] virtual std::error_code close() = 0;

  // do_write unless finished (then VR_INTERNAL_ERROR); the result is
  // recorded when nothing failed before. Returns the recorded error.
  [[nodiscard]] std::error_code append(const uint8_t* data, uint64_t count);
  [[nodiscard]] std::error_code append(const char* data, uint64_t count) {
    return append(reinterpret_cast<const uint8_t*>(data), count);
  }
  // Runs finish once (or again after a retry request) and returns the
  // recorded result; later calls return it without calling finish.
  [[nodiscard]] std::error_code complete();
  // Unless finished: close, and record VR_CANCELED when nothing failed.
  void cancel();

  // Copies what reader yields into this writer (through append), up to limit
  // bytes when one is given; returns the number of bytes copied.
  ErrorOr<uint64_t> consume(Reader& reader, std::optional<uint64_t> limit = std::nullopt);

  bool is_finished() const noexcept { return finished; }
  [[nodiscard]] std::error_code recorded_error() const noexcept { return error; }

protected:
  bool finished = false;
  std::error_code error;
};

// Appends to a string the caller owns (or, when built without one, to a
// string of its own).
class StringWriter : public Writer {
public:
  explicit StringWriter(std::string& target) : target_(&target) {}
  StringWriter() : owned_(std::string()), target_(&*owned_) {}
  StringWriter(const StringWriter&) = delete;
  StringWriter& operator=(const StringWriter&) = delete;

  [[nodiscard]] std::error_code do_write(const uint8_t* data, uint64_t count) override;
  [[nodiscard]] std::error_code finish(std::error_code& status, bool& retry) override;
  [[nodiscard]] std::error_code close() override { return {}; }

  const std::string& str() const noexcept { return *target_; }

private:
  std::optional<std::string> owned_;
  std::string* target_;
};

} // namespace virel
