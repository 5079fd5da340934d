// The testbed's mkbackup and storecat end to end: backups written by one
// program and restored by the other through RestoreFileReader, compared with
// cmp, and the failures storecat must report.

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

#include "storage/tests/backup_fixture.h"

namespace virel {
namespace {

using testing::run_command;

const std::string kMkbackup = DXQ_MKBACKUP;
const std::string kStorecat = DXQ_STORECAT;

class RestoreTools : public ::testing::Test {
protected:
  testing::TempFolder dir;
  std::string source = (dir / "source.img").string();
  std::string store = (dir / "store").string();
  std::string manifest = (dir / "store" / "manifest.json").string();
  std::string out = (dir / "out.img").string();
  std::string expected = (dir / "expected.img").string();

  void SetUp() override {
    ASSERT_EQ(run_command(kMkbackup + " --make-image " + source + " --size 700001 --seed 17"), 0);
  }
  void backup(const std::string& options) {
    std::filesystem::remove_all(store);
    std::string output;
    ASSERT_EQ(
        run_command(kMkbackup + " --source " + source + " --store " + store + " --expected " + expected + " " + options,
                    &output),
        0)
        << output;
  }
  int storecat(std::string* output, const std::string& options = "", const std::string& manifest_path = "") {
    return run_command(kStorecat + " --store " + store + " --manifest " +
                           (manifest_path.empty() ? manifest : manifest_path) + " --out " + out + " " + options,
                       output);
  }
};

TEST_F(RestoreTools, StorecatRestoresWhatMkbackupWrote) {
  const std::vector<std::string> cases = {
      "--meta-version 1 --block-size 65536 --repeat-share 0.3",
      "--meta-version 2 --block-size 65536 --encrypt --compression raw",
      "--meta-version 3 --block-size 32768 --encrypt --compression mixed",
      "--meta-version 4 --block-size 65536 --repeat-share 0.5 --compression zstd",
      "--meta-version 5 --block-size 65536 --encrypt --patch-share 0.4 --repeat-share 0.3 --index-version 2",
      "--meta-version 5 --block-size 16384 --patch-share 1 --patch-size 4000 --compression mixed --index-version 3",
  };
  for (const std::string& options : cases) {
    SCOPED_TRACE(options);
    backup(options);
    std::string output;
    ASSERT_EQ(storecat(&output, "--tasks 9 --threads 3"), 0) << output;
    EXPECT_EQ(run_command("cmp " + expected + " " + out), 0);
  }
}

TEST_F(RestoreTools, RepeatedBlocksComeBackFromTheOutput) {
  backup("--meta-version 5 --block-size 16384 --repeat-share 0.6");
  std::string with_saver, without;
  ASSERT_EQ(storecat(&with_saver, "--tasks 43 --threads 1"), 0) << with_saver;
  ASSERT_EQ(storecat(&without, "--tasks 43 --threads 1 --no-saver"), 0) << without;
  const std::regex counts("block objects opened: ([0-9]+) for ([0-9]+) positions \\(([0-9]+) distinct\\)");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_search(with_saver, a, counts)) << with_saver;
  ASSERT_TRUE(std::regex_search(without, b, counts)) << without;
  // One block per task, one task after another: every distinct block is
  // fetched once; without the saver every position is.
  EXPECT_EQ(a[1].str(), a[3].str());
  EXPECT_EQ(b[1].str(), b[2].str());
  EXPECT_LT(std::stoi(a[1].str()), std::stoi(a[2].str()));
}

TEST_F(RestoreTools, AWrongKeyOnRawBlocksIsCaughtByTheHashCheck) {
  // Raw blocks under a wrong key decrypt to garbage of the right length.
  // Pick a wrong key whose first keystream byte leaves every block's flags
  // byte raw, so that nothing but the SHA-256 check can notice.
  backup("--meta-version 2 --block-size 262144 --encrypt --compression raw");
  testbed::Manifest m = testbed::read_manifest(manifest);
  const std::string key = testbed::from_hex(m.key);
  std::vector<testbed::Bytes16> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "store" / "blocks"))
    names.push_back(testbed::uuid_bytes(entry.path().stem().string()));
  ASSERT_FALSE(names.empty());
  auto first_byte = [](const std::string& k, const testbed::Bytes16& iv) {
    std::string one(1, '\0');
    testbed::aes256_ctr(one, k, iv);
    return static_cast<uint8_t>(one[0]);
  };
  std::string wrong(32, '\0');
  bool found = false;
  for (uint32_t attempt = 1; attempt < 200000 && !found; ++attempt) {
    std::memcpy(wrong.data(), &attempt, sizeof attempt);
    found = true;
    for (const auto& name : names) {
      if (((first_byte(key, name) ^ first_byte(wrong, name)) & 0x0F) != 0) {
        found = false;
        break;
      }
    }
  }
  ASSERT_TRUE(found);
  m.key = testbed::to_hex(wrong);
  const std::string wrong_manifest = (dir / "wrong.json").string();
  testbed::write_manifest(wrong_manifest, m);

  std::string output;
  EXPECT_NE(storecat(&output, "", wrong_manifest), 0);
  EXPECT_NE(output.find("SHA-256 of the restored file differs from the manifest"), std::string::npos) << output;
}

TEST_F(RestoreTools, StorecatReportsWhatCannotBeRead) {
  backup("--meta-version 4 --block-size 65536 --compression raw");
  const testbed::Manifest m = testbed::read_manifest(manifest);
  std::string output;

  // A block object cut short.
  const auto first = *std::filesystem::directory_iterator(dir / "store" / "blocks");
  std::filesystem::resize_file(first.path(), 1000);
  EXPECT_NE(storecat(&output), 0);
  EXPECT_NE(output.find("VR_BAD_BLOCK_SIZE"), std::string::npos) << output;

  // A file id from the plan that is not a UUID never becomes a path.
  testbed::Manifest escaping = m;
  escaping.file_id = "../../../../../../etc/passwd";
  testbed::write_manifest(dir / "escaping.json", escaping);
  EXPECT_NE(storecat(&output, "", (dir / "escaping.json").string()), 0);
  EXPECT_NE(output.find("VR_INVALID_PARAMETER"), std::string::npos) << output;

  // A metadata object of an unknown version.
  testbed::write_file(testbed::meta_path(store, m.file_id), std::string("\x07", 1) + std::string(16, '\0'));
  EXPECT_NE(storecat(&output), 0);
  EXPECT_NE(output.find("VR_BAD_VERSION"), std::string::npos) << output;

  // No store at all.
  std::filesystem::remove_all(dir / "store" / "files");
  EXPECT_NE(storecat(&output), 0);
  EXPECT_NE(output.find("VR_FILE_DOES_NOT_EXIST"), std::string::npos) << output;
}

} // namespace
} // namespace virel
