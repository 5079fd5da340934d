#pragma once
// Test helper: a job's restore plan text made from protobuf text format by
// the Debian tools (protoc --encode=vrk.ImageRestorePlan, zstd, base64 -w0),
// so that the fixtures never pass through our own codec.

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/tests/protocol_test_support.h"

namespace virel::testing {

inline std::string tool_output(const std::vector<std::string>& command, const std::string& input) {
  const auto result = run_tool(command, input);
  EXPECT_EQ(result.exit_code, 0) << command[0] << ": " << result.err;
  return result.out;
}

inline std::string zstd_frame(const std::string& content) {
  return tool_output({DXQ_ZSTD_PROGRAM, "-q", "-c"}, content);
}

inline std::string base64_text(const std::string& bytes) { return tool_output({DXQ_BASE64_PROGRAM, "-w0"}, bytes); }

inline std::string restore_plan_text(const std::string& text_format) {
  const auto encoded = protoc_encode("vrk.ImageRestorePlan", text_format);
  EXPECT_EQ(encoded.exit_code, 0) << encoded.err;
  return base64_text(zstd_frame(encoded.out));
}

// A quoted text-format bytes literal of 8-byte little-endian values, the
// encoding of block_hashes and block_offsets.
inline std::string le_blob(std::initializer_list<uint64_t> values) {
  std::string literal = "\"";
  char octal[8];
  for (uint64_t value : values) {
    for (int b = 0; b < 8; ++b) {
      std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>(value >> (8 * b) & 0xFF));
      literal += octal;
    }
  }
  return literal + "\"";
}

} // namespace virel::testing
