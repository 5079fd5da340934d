// One job's plan over several volumes: mkbackup --add-to-plan run once per
// volume, the plan unpacked by base64, zstd and protoc, and the refusals
// of a plan the volume cannot join.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/disk_image_tools.h"
#include "platform/testing/temp_folder.h"
#include "testbed/backup/backup_writer.h"

namespace {

namespace fs = std::filesystem;
using platform::disk_testing::quoted;
using platform::disk_testing::run;

// Sixty-four hex digits, as long as the string of ones used below, so that case is refused for the
// key's value and not for its form.
const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The plan text mkbackup printed, as protoc's text form.
std::string decode(const fs::path& folder, const std::string& text) {
  const fs::path plan_text = folder / "plan.txt", plan_bytes = folder / "plan.bin";
  testbed::write_file(plan_text, text);
  // The text is unpacked by command-line tools instead of the project's own codec, so an error
  // shared by its encoder and decoder would still show.
  run("base64 -d < " + quoted(plan_text) + " | zstd -q -d -c > " + quoted(plan_bytes));
  return run(std::string(DXQ_PROTOC) + " -I " + quoted(DXQ_PROTO_DIR) + " --decode=vrk.ImageRestorePlan rest.proto < " +
             quoted(plan_bytes));
}

TEST(VirelBackupPlacesTest, VolumesOfOneJobJoinOnePlanAndAMismatchIsRefused) {
  virel::testing::TempFolder folder("dxq-virel-places-");
  const fs::path data = folder / "s3";
  for (const char* name : {"a", "b"}) {
    run(std::string(DXQ_MKBACKUP) + " --make-image " + quoted(folder / (std::string(name) + ".img")) +
        " --size 300000 --seed 3");
  }
  // The plan text of one mkbackup run, or its error output and status.
  const auto backup = [&](const std::string& name, const std::string& extra, int* status) {
    const std::string output =
        run("{ " + std::string(DXQ_MKBACKUP) + " --source " + quoted(folder / (name + ".img")) + " --s3-data " +
                quoted(data) + " --manifest " + quoted(folder / (name + ".json")) + " --file-name guid-" + name + " " +
                extra + " 2>&1; }",
            status);
    // The marker is 20 characters long: found at 100 with the line ending at 180, the plan is the
    // 60 characters from 120. Without the marker the run's output goes back whole, which is how a
    // refusal's message reaches the caller.
    const size_t at = output.find("restore_plan_base64 ");
    if (at == std::string::npos) return output;
    return output.substr(at + 20, output.find('\n', at) - at - 20);
  };
  int status = 0;
  const std::string first = backup("a", "--key " + kKey, &status);
  ASSERT_EQ(status, 0) << first;
  const std::string both = backup("b", "--key " + kKey + " --seed 4 --add-to-plan " + first, &status);
  ASSERT_EQ(status, 0) << both;
  const std::string decoded = decode(folder.path(), both);
  const size_t a = decoded.find("file_name: \"guid-a\""), b = decoded.find("file_name: \"guid-b\"");
  EXPECT_NE(a, std::string::npos) << decoded;
  EXPECT_NE(b, std::string::npos) << decoded;
  // A joining volume is appended behind the earlier ones, so the first volume's entry must stay in
  // front.
  EXPECT_LT(a, b);

  struct Case {
    std::string extra;
    std::string message;
  };
  // Each case breaks one rule. The key and region cases add to the plan that lacks guid-b, so a
  // duplicate name cannot be what stops them, and the duplicate case keeps the right key and
  // region because those are checked first.
  const Case refused[] = {
      {"--key " + std::string(64, '1') + " --add-to-plan " + first, "another key, bucket or region"},
      {"--key " + kKey + " --region eu-west-1 --add-to-plan " + first, "another key, bucket or region"},
      {"--key " + kKey + " --add-to-plan " + both, "already holds guid-b"},
      {"--key " + kKey + " --add-to-plan bm90IGEgcGxhbg==", "does not decode"},
  };
  for (const Case& c : refused) {
    // The key option takes 70 characters, so 90 leave room for the start of the next option
    // without printing a whole plan.
    SCOPED_TRACE(c.extra.substr(0, 90));
    const std::string output = backup("b", c.extra, &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
  }
}

} // namespace
