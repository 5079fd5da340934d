// The digest of buffer runs, checked against the digest of the same bytes
// taken in one piece.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/errors.h"
#include "common/tests/log_capture.h"
#include "common/tests/test_files.h"
#include "storage/virel_buffer_digest.h"

namespace virel {
namespace {

using testing::seeded_bytes;
using testing::to_hex;

TEST(VirelBufferDigestTest, RunsOfBuffersFromAnOffsetToACount) {
  // Buffers of 64 bytes, no limit on free ones, and 2 bytes of head room, which is the largest
  // prefix used below.
  VirelBufferPool pool(64, 0, 2);
  const std::string data = seeded_bytes(100, 5);
  auto make = [&](size_t from, size_t length, uint64_t prefix) {
    VirelBufferPtr buffer = pool.acquire();
    // Must be set before content_begin() is called, because it moves the start: prefix 1 puts the
    // content at data + 1.
    buffer->prefix = prefix;
    std::memcpy(buffer->content_begin(), data.data() + from, length);
    buffer->length = length;
    return buffer;
  };
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  ASSERT_NE(sha256, nullptr);
  // first is the offset into the first buffer, last the count taken from the last one; buffers
  // between count in full. With a single buffer, last counts from first, so 5 and 10 cover bytes 5
  // to 14.
  auto expect_digest_of = [&](const std::vector<VirelBufferPtr>& list, uint64_t first, uint64_t last,
                              const std::string& bytes) {
    ErrorOr<std::array<uint8_t, 32>> digest = calc_digest(sha256, list, first, last);
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(to_hex(digest.value()), to_hex(calc_sha256_string(bytes)));
  };
  expect_digest_of({make(0, 40, 1)}, 5, 10, data.substr(5, 10));
  expect_digest_of({make(0, 40, 0), make(40, 30, 2)}, 5, 10, data.substr(5, 35) + data.substr(40, 10));
  expect_digest_of({make(0, 20, 0), make(20, 20, 0), make(40, 20, 1)}, 0, 20, data.substr(0, 60));
  expect_digest_of({}, 0, 0, "");

  testing::LogCapture log;
  // 5 + 36 is 41, one more than the buffer's 40 bytes. Below, the offset 41 alone is past the
  // first buffer.
  EXPECT_EQ(calc_digest(sha256, {make(0, 40, 0)}, 5, 36).error(), make_error_code(VR_INVALID_PARAMETER));
  EXPECT_EQ(calc_digest(sha256, {make(0, 40, 0), make(40, 10, 0)}, 41, 1).error(),
            make_error_code(VR_INVALID_PARAMETER));
  EVP_MD_free(sha256);
}

} // namespace
} // namespace virel
