// A block-level image downloaded from a share folder, written by the
// testbed's independent writer: the file equals the newest image under cmp,
// the checks of the plan's SHA-256 and CRC-32 (stored most significant byte
// first), the failover rule, and a block whose check value does not match.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "common/testing/fake_clock.h"
#include "disk/disk_free_space.h"
#include "plan/restore_plan.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/testing/temp_folder.h"
#include "restore/image_to_file_restorer.h"
#include "restore/plan_image_restorer_bld.h"
#include "restore/tests/restorer_fixture.h"
#include "s3/s3_storage_access.h"
#include "testbed/backup/bld_backup_writer.h"

namespace ImageRestoreLib {
namespace {

using platform::disk_testing::quoted;
using platform::disk_testing::run;
namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1024 * 1024;

// A test first calls make to write a share with its backup, then builds an action from that backup
// and runs it through download. The members carry the results from one step to the next, so the
// order matters.
class BldDownloadTest : public ::testing::Test {
protected:
  BldDownloadTest() {
    // This is smaller than the images made here, so a download does not fit into one task's worth
    // of bytes.
    config_->bytes_per_task = 2 * kMiB;
    // The provider is a global function. It is kept here and put back by the destructor so that
    // later tests see the real one.
    saved_free_space_ = virel::disk_free_space_provider;
    virel::disk_free_space_provider = [](const std::string&, uint64_t& total, uint64_t& free, uint64_t& code) {
      code = 0;
      // Reports 1 TiB total and free, so the outcome does not depend on the space of the machine
      // running the test.
      total = free = uint64_t{1} << 40;
      return true;
    };
  }
  ~BldDownloadTest() override { virel::disk_free_space_provider = saved_free_space_; }

  void make(std::vector<testbed::BldRevisionOptions> revisions, uint64_t size = 5 * kMiB + 4096) {
    const fs::path source = temp_.path() / "source.img";
    testbed::make_image(source, size, 5);
    testbed::BldBackupOptions options;
    options.revisions = std::move(revisions);
    options.share_root = temp_.path() / "share";
    expected_ = temp_.path() / "expected.img";
    // expected_ is both an input and a result: its path is set above, and the writer puts the
    // newest image there for the tests to compare with.
    backup_ = testbed::write_bld_backup(source, options, expected_);
  }

  // Needs make to have run, since the file name and the plan text come from backup_.
  std::unique_ptr<DownloadFileAction> action(bool validate) {
    auto made = std::make_unique<DownloadFileAction>();
    made->filename = backup_.file_name;
    // Nothing in this fixture creates this folder, so the restorer starts without it.
    made->working_directory = (temp_.path() / "downloads" / "job").u16string();
    made->restore_plan_data = backup_.plan_text;
    // This id is the key of the AuthorizeNAS record in records_, which ties the download to that
    // authorization.
    made->nas_authentication_id = "nas";
    made->nas_path = (temp_.path() / "share").string();
    made->validate = validate;
    return made;
  }

  ActionResult download(DownloadFileAction& action) {
    // validate reaches the restorer both inside the action and as the last argument, 1 or 0.
    ImageToFileRestorer restorer(nullptr, action, records_, config_, action.validate ? 1 : 0);
    restorer.set_marker_folder(temp_.path());
    ActionResult result = restorer.restore();
    // The path is copied out here because the restorer is gone when this function returns.
    file_ = restorer.vhdx_path();
    return result;
  }

  // Parses the entry anew on each call, so a test can alter its plan without touching the next
  // case's.
  std::shared_ptr<RestorePlan> plan() { return std::make_shared<RestorePlan>(read_plan_block_entry(backup_.entry)); }

  testing::RestorerServices services_;
  virel::testing::TempFolder temp_{"dxq-bld-download-"};
  // Must stay above config_, which is built from it. Members are initialized in the order they are
  // declared.
  virel::FakeClock clock_;
  std::shared_ptr<RestoreStateManagementConfig> config_ = std::make_shared<RestoreStateManagementConfig>(clock_);
  ActionExecutionInfoMap records_{
      {"nas", std::make_shared<ActionExecutionInfo>("nas", ImageRestoreActionType::AuthorizeNAS, 1)}};
  virel::DiskFreeSpaceFunction saved_free_space_;
  testbed::BldBackupResult backup_;
  fs::path expected_;
  std::string file_;
};

TEST_F(BldDownloadTest, TheDownloadedFileIsTheNewestImage) {
  clock_.set_auto_advance(true);
  make({{0, 0, 0, 0, {}}, {2, 5, 0.3, 0, {}}, {3, 1, 0.3, 6 * kMiB, {}}});
  auto download_action = action(true);
  const ActionResult result = download(*download_action);
  // Stops the test here on a failed download, since cmp would have no finished file to compare.
  ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
  EXPECT_EQ(result.code, 0);
  // Starts at a value cmp does not return for equal files, so a status that was not set cannot
  // pass.
  int status = -1;
  run("cmp " + quoted(fs::path(file_)) + " " + quoted(expected_), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(download_action->state.bytes_written, backup_.size);
}

// Runs check_file directly on the writer's expected image. No download takes place, so the outcome
// depends on the plan's check values alone.
TEST_F(BldDownloadTest, ChecksTheFileAgainstThePlansChecksums) {
  make({{1, 5, 0, 0, {}}});
  const std::u16string file = expected_.u16string();
  // Reverses the four bytes in place. The optional must hold a value, as it is dereferenced
  // without a test.
  auto reversed = [](std::optional<std::array<uint8_t, 4>>& crc) { std::reverse(crc->begin(), crc->end()); };
  struct Case {
    const char* name;
    std::function<void(RestorePlan&)> change;
    // Empty means the file passed; otherwise this is the message of the failed check.
    std::optional<std::string> outcome;
  };
  // The first case spoils the CRC-32 and still passes, which shows that it is not looked at while
  // a SHA-256 is present. With neither value there is nothing to compare, and the file passes as
  // well.
  const std::vector<Case> cases = {
      {"both: the SHA-256 alone counts", [&](RestorePlan& p) { reversed(p.crc32_internal); }, std::nullopt},
      {"a wrong SHA-256", [](RestorePlan& p) { (*p.hash)[5] ^= 1; }, "failed SHA256 hash check"},
      {"the CRC-32 most significant byte first", [](RestorePlan& p) { p.hash.reset(); }, std::nullopt},
      {"the CRC-32 bytes reversed",
       [&](RestorePlan& p) {
         // The SHA-256 has to go first. It would match and the reversed CRC-32 would not be
         // noticed.
         p.hash.reset();
         reversed(p.crc32_internal);
       },
       "failed CRC32 hash check"},
      {"neither", [](RestorePlan& p) { p.hash.reset(), p.crc32_internal.reset(); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto changed = plan();
    // The changes dereference both values, so a plan without one must stop the test before they
    // run.
    ASSERT_TRUE(changed->hash && changed->crc32_internal);
    c.change(*changed);
    PlanImageRestorerBld restorer(changed, backup_.key, false);
    EXPECT_EQ(restorer.check_file(file, nullptr), c.outcome);
  }
  // A CRC-32 check the caller stops passes.
  auto crc_only = plan();
  // This plan fails a complete check, as the reversed case above shows. The empty result below
  // therefore comes from the callback, whose false ends the check early.
  crc_only->hash.reset();
  reversed(crc_only->crc32_internal);
  PlanImageRestorerBld restorer(crc_only, backup_.key, false);
  EXPECT_EQ(restorer.check_file(file, [](int64_t) { return false; }), std::nullopt);
}

TEST_F(BldDownloadTest, FailsOverToObjectStorageOnlyWhenEveryRevisionIsThere) {
  // Two revisions are needed so that one can be on S3 while the other is not.
  make({{0, 0, 0, 0, {}}, {0, 0, 0.3, 0, {}}});
  auto access = std::make_shared<virel::AwsS3StorageAccess>(nullptr);
  struct Case {
    const char* name;
    bool all_on_s3;
    bool with_access;
    bool failover;
  };
  // Failover needs both conditions, so each of the last two cases takes away exactly one of them.
  for (const Case& c : {Case{"every revision on S3", true, true, true}, Case{"one revision not", false, true, false},
                        Case{"no access object", true, false, false}}) {
    SCOPED_TRACE(c.name);
    auto changed = plan();
    // Sets the flag on each revision first, so the outcome does not depend on what the writer's
    // plan says.
    for (auto& revision : changed->revisions) revision.on_s3 = true;
    if (!c.all_on_s3) changed->revisions.back().on_s3 = false;
    PlanImageRestorerBld restorer(changed, backup_.key, false);
    restorer.use_nas_storage((temp_.path() / "share").string(), c.with_access ? access : nullptr);
    EXPECT_EQ(restorer.has_failover(), c.failover);
    // A stream must come back exactly when has_failover says so. It is only compared with null and
    // not read.
    EXPECT_EQ(restorer.create_failover_stream([] { return false; }) != nullptr, c.failover);
  }
  // Reading from object storage has no failover at all.
  PlanImageRestorerBld from_s3(plan(), backup_.key, false);
  from_s3.use_s3_storage(access);
  EXPECT_EQ(from_s3.create_failover_stream([] { return false; }), nullptr);
}

TEST_F(BldDownloadTest, AMismatchingBlockIsCountedUnderTheIgnorePolicyAndFailsWithoutIt) {
  clock_.set_auto_advance(true);
  make({{0, 0, 0, 0, {}}}, 4 * kMiB);
  // A raw, unencrypted block with one byte changed decodes, but its check
  // value no longer matches.
  const testbed::BldRevisionResult& revision = backup_.revisions.front();
  auto byte = platform::disk_testing::read_bytes(revision.file, revision.offsets.at(1) + 10, 1);
  // Flipping one bit always changes the byte, whatever it held. Writing a fixed value could leave
  // the block as it was.
  byte[0] ^= 0x01;
  platform::disk_testing::write_bytes(revision.file, revision.offsets.at(1) + 10, byte);

  {
    SCOPED_TRACE("validation off: checksum errors are ignored");
    auto download_action = action(false);
    const ActionResult result = download(*download_action);
    EXPECT_TRUE(result.succeeded);
    // The run counts as succeeded, yet a code other than 0 tells the caller that mismatches were
    // passed over.
    EXPECT_EQ(result.code, 1003) << result.message;
  }
  {
    SCOPED_TRACE("validation on: they are not");
    // Both runs use the same working folder. Without this the second would start with the first
    // one's finished file in place.
    fs::remove_all(temp_.path() / "downloads");
    auto download_action = action(true);
    // The share still holds the same changed byte, so the different outcome comes from the
    // validate flag alone.
    const ActionResult result = download(*download_action);
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.code, 24) << result.message;
  }
}

} // namespace
} // namespace ImageRestoreLib
