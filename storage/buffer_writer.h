#pragma once
// BufferWriter: writes into memory the caller owns. With a capacity, a write
// that would pass it fails with VR_WRITE_FAILURE and copies nothing; without
// one the caller guarantees room for everything written. finish and close do
// nothing.

#include <cstdint>
#include <optional>

#include "storage/writer.h"

namespace virel {

class BufferWriter : public Writer {
public:
  BufferWriter(uint8_t* destination, std::optional<uint64_t> capacity = std::nullopt)
      : destination_(destination), capacity_(capacity) {}

  [[nodiscard]] std::error_code do_write(const uint8_t* data, uint64_t count) override;
  [[nodiscard]] std::error_code finish(std::error_code&, bool&) override { return {}; }
  [[nodiscard]] std::error_code close() override { return {}; }

  uint64_t written() const noexcept { return written_; }

private:
  uint8_t* destination_;
  uint64_t written_ = 0;
  std::optional<uint64_t> capacity_;
};

} // namespace virel
