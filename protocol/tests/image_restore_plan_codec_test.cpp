// The transport form of the image restore plan, made by the Debian tools
// (protoc --encode | zstd | base64 -w0) and decoded by our path.

#include "protocol/image_restore_plan_codec.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/tests/log_capture.h"
#include "protocol/tests/protocol_test_support.h"

namespace virel {
namespace {

using testing::bytes_from_hex;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::protoc_encode;
using testing::run_tool;

// Builds a restore plan's transport text with the external protoc, zstd and base64 tools and
// checks what decode_image_restore_plan makes of it. plan_bytes() encodes the text below once,
// zstd_frame and base64_text wrap the bytes, and expect_the_plan compares the decoded fields with
// literals, so a value changed here must be changed there too. The damage test alters the frame
// before the Base64 step, so that the change reaches decompression and is not stopped as bad text.
const char kPlanText[] = R"(
aws_access_key_id: "ASIAEXAMPLE"
aws_secret_access_key: "secret/key+1"
session_token: "session-token-1"
bucket: "backups-eu"
region: "eu-central-1"
expires: 1700000000
layout_json: "{\"disks\":[]}"
provider: WASABI
encryption_key: "\000\001\377k"
restore_plans {
  name: "C.vhdx"
  revision_id: 42
  block_size: 1048576
  size: 3145728
  block_indexes: [0, 0, 1]
  revisions {
    id: 1 bucket: "backups-eu" path: "p/1" encryption: AES_256_CTR compression: ZSTD
    on_s3: true block_bitmap: "\005\003"
  }
  revisions { id: 2 path: "p/2" on_nas: true }
}
virel_restore_plans {
  file_name: "D.vhdx"
  virel_file_id: "vf-1"
  block_size: 65536
  encryption_type: VET_AES256CTR
  namespace_id: "ns-1"
}
)";

// A failing tool is recorded without ending the test, and the caller goes on with whatever was
// written. The command must hold at least the program, since the failure message reads command[0].
std::string tool_output(const std::vector<std::string>& command, const std::string& input) {
  const auto result = run_tool(command, input);
  EXPECT_EQ(result.exit_code, 0) << command[0] << ": " << result.err;
  return result.out;
}

std::string zstd_frame(const std::string& content) { return tool_output({DXQ_ZSTD_PROGRAM, "-q", "-c"}, content); }
// With -w0 the tool neither wraps at 76 columns nor ends with a line feed, so the text holds
// Base64 characters alone.
std::string base64_text(const std::string& bytes) { return tool_output({DXQ_BASE64_PROGRAM, "-w0"}, bytes); }

// The serialised plan, as the protocol compiler encodes it.
const std::string& plan_bytes() {
  // The static runs protoc once per process. If protoc fails, only the test that gets here first
  // reports it; later ones receive the same cached output.
  static const std::string bytes = [] {
    const auto encoded = protoc_encode("vrk.ImageRestorePlan", kPlanText);
    EXPECT_EQ(encoded.exit_code, 0) << encoded.err;
    return encoded.out;
  }();
  return bytes;
}

void expect_the_plan(const vrk::ImageRestorePlan& plan) {
  EXPECT_EQ(plan.aws_access_key_id(), "ASIAEXAMPLE");
  EXPECT_EQ(plan.aws_secret_access_key(), "secret/key+1");
  EXPECT_EQ(plan.session_token(), "session-token-1");
  EXPECT_EQ(plan.bucket(), "backups-eu");
  EXPECT_EQ(plan.region(), "eu-central-1");
  EXPECT_EQ(plan.expires(), 1700000000);
  EXPECT_EQ(plan.layout_json(), "{\"disks\":[]}");
  EXPECT_EQ(plan.provider(), vrk::WASABI);
  // The length is given because the key starts with a zero byte; built from the pointer alone, the
  // string would be empty.
  EXPECT_EQ(plan.encryption_key(), std::string("\x00\x01\xFFk", 4));
  // ASSERT leaves only this helper, not the calling test; it guards the element access below.
  ASSERT_EQ(plan.restore_plans_size(), 1);
  const auto& file = plan.restore_plans(0);
  EXPECT_EQ(file.name(), "C.vhdx");
  EXPECT_EQ(file.revision_id(), 42);
  EXPECT_EQ(file.block_size(), 1048576);
  EXPECT_EQ(file.size(), 3145728);
  EXPECT_THAT(file.block_indexes(), ::testing::ElementsAre(0, 0, 1));
  ASSERT_EQ(file.revisions_size(), 2);
  EXPECT_EQ(file.revisions(0).id(), 1);
  EXPECT_EQ(file.revisions(0).path(), "p/1");
  EXPECT_EQ(file.revisions(0).encryption(), vrk::AES_256_CTR);
  EXPECT_EQ(file.revisions(0).compression(), vrk::ZSTD);
  EXPECT_TRUE(file.revisions(0).on_s3());
  EXPECT_EQ(file.revisions(0).block_bitmap(), "\x05\x03");
  EXPECT_EQ(file.revisions(1).path(), "p/2");
  EXPECT_TRUE(file.revisions(1).on_nas());
  ASSERT_EQ(plan.virel_restore_plans_size(), 1);
  const auto& virel = plan.virel_restore_plans(0);
  EXPECT_EQ(virel.file_name(), "D.vhdx");
  EXPECT_EQ(virel.virel_file_id(), "vf-1");
  EXPECT_EQ(virel.block_size(), 65536u);
  EXPECT_EQ(virel.encryption_type(), vrk::VET_AES256CTR);
  EXPECT_EQ(virel.namespace_id(), "ns-1");
}

TEST(ImageRestorePlanCodecTest, PlanMadeByTheDebianToolsDecodes) {
  ASSERT_FALSE(plan_bytes().empty());
  const std::string text = base64_text(zstd_frame(plan_bytes()));
  testing::LogCapture log;
  const auto plan = decode_image_restore_plan(text);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  expect_the_plan(plan.value());
  // The plan also decodes without a frame, so the missing message is what shows that decompression
  // was really used.
  EXPECT_THAT(log.text(), Not(HasSubstr("Cannot decompress")));
}

TEST(ImageRestorePlanCodecTest, PlainPlanWithoutAFrameStillDecodes) {
  testing::LogCapture log;
  const auto plan = decode_image_restore_plan(base64_text(plan_bytes()));
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  expect_the_plan(plan.value());
  EXPECT_THAT(log.text(), HasSubstr("Cannot decompress protobuf: "));
  EXPECT_THAT(log.text(), HasSubstr("Assumption: protobuf is not compressed."));
}

TEST(ImageRestorePlanCodecTest, DamagedTextFailsWithoutLeakingThePlan) {
  const std::string frame = zstd_frame(plan_bytes());
  // Keeps the cuts below meaningful: size() - 5 cannot wrap round, and six bytes are less than the
  // whole frame.
  ASSERT_GT(frame.size(), 16u);
  std::string flipped_middle = frame;
  // XOR with a mask other than zero always changes the byte.
  flipped_middle[frame.size() / 2] ^= 0x5A;
  // The tool ends a frame with a content checksum by default, so the last byte belongs to it and
  // the compressed data stays intact.
  std::string flipped_checksum = frame;
  flipped_checksum.back() ^= 0x01;
  // A string field (bucket, 4) that is not UTF-8.
  const std::string not_utf8 = bytes_from_hex("22 02 C3 28");

  struct Row {
    const char* what;
    std::string text;
    VrError expected;
  };
  // Input recognised as a frame must fail as decompression and not fall back to plain decoding. In
  // the last row, 0A 05 announces five bytes but two follow; its literal is split because "ab"
  // would otherwise be read as more hex digits of \x05.
  const Row rows[] = {
      {"not Base64", "not base64!", VR_BAD_FORMAT},
      {"Base64 with a bad padding", "QUJD=A==", VR_BAD_FORMAT},
      {"frame with a damaged byte", base64_text(flipped_middle), VR_DECOMPRESSION_FAILURE},
      {"frame with a damaged checksum", base64_text(flipped_checksum), VR_DECOMPRESSION_FAILURE},
      {"truncated frame", base64_text(frame.substr(0, frame.size() - 5)), VR_DECOMPRESSION_FAILURE},
      {"frame header only", base64_text(frame.substr(0, 6)), VR_DECOMPRESSION_FAILURE},
      {"frame followed by other bytes", base64_text(frame + "xyz!"), VR_DECOMPRESSION_FAILURE},
      {"frame of bytes that are no plan", base64_text(zstd_frame("\xFF\xFF\xFF")), VR_BAD_FORMAT},
      {"frame of a plan with invalid UTF-8", base64_text(zstd_frame(not_utf8)), VR_BAD_FORMAT},
      {"plain bytes that are no plan",
       base64_text("\x0A\x05"
                   "ab"),
       VR_BAD_FORMAT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    testing::LogCapture log;
    testing::ProtobufLogCapture runtime_log; // the runtime reports the UTF-8 case there
    const auto plan = decode_image_restore_plan(row.text);
    // Reading error() below needs a failed result, so a row that decodes ends the test.
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), make_error_code(row.expected)) << plan.error().message();
    EXPECT_THAT(log.text(), Not(HasSubstr("secret/key+1")));
    EXPECT_THAT(log.text(), Not(HasSubstr("session-token-1")));
  }
}

TEST(ImageRestorePlanCodecTest, EdgesOfTheFrameStep) {
  // An empty text is an empty plan, as the runtime reads zero bytes.
  const auto empty = decode_image_restore_plan("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty.value().ByteSizeLong(), 0u);

  // Frames joined by cat decode as one content, as zstd -dc gives it.
  const std::string joined = zstd_frame("first,") + zstd_frame("second");
  const auto content = decompress_image_restore_plan(joined);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content.value(), tool_output({DXQ_ZSTD_PROGRAM, "-q", "-d", "-c"}, joined));
  EXPECT_EQ(content.value(), "first,second");

  // Content far beyond one output buffer.
  std::string large(600'000, 'a');
  // Every seventh byte takes the low eight bits of i * 31, for example 217 at index 7, so lost or
  // shifted pieces show up in the comparison.
  for (size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>(i * 31);
  const auto big = decompress_image_restore_plan(zstd_frame(large));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big.value(), large);
}

} // namespace
} // namespace virel
