// The storage layer's form of the one Base64 encoder: the RFC 4648 vectors,
// agreement with coreutils' base64, and its size rule. (The encoder and the
// decoder on their own are covered beside the digests.)

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/errors.h"
#include "common/tests/known_vectors.h"
#include "common/tests/log_capture.h"
#include "common/tests/test_files.h"

namespace virel {
namespace {

TEST(BinaryToBase64Test, KnownVectorsAndTheBase64Tool) {
  for (const testing::KnownVector& v : testing::known_vectors()) {
    if (v.kind != testing::VectorKind::base64) continue;
    SCOPED_TRACE(v.input);
    ErrorOr<std::string> text = binary_to_base64(v.input);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text.value(), v.expected);
  }
  testing::TempFolder folder;
  for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{131071}, size_t{300001}}) {
    SCOPED_TRACE(size);
    const std::string data = testing::seeded_bytes(size, static_cast<uint32_t>(size));
    testing::write_file(folder / "f", data);
    EXPECT_EQ(binary_to_base64(data).value(), testing::run_tool("base64 -w0 " + (folder / "f").string()));
  }
}

TEST(BinaryToBase64Test, TextBeyondTwoGigabytesIsRefusedBeforeAnythingIsRead) {
  testing::LogCapture log;
  // One byte past 536,870,911 groups; the bytes are never touched.
  static const char byte = 0;
  ErrorOr<std::string> refused = binary_to_base64(std::string_view(&byte, 1610612734));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), make_error_code(VR_INVALID_PARAMETER));
  EXPECT_NE(log.text().find("binary_to_base64() - bad input size 536870912"), std::string::npos);
}

} // namespace
} // namespace virel
