// The volume inside a block-level VHDX image read through the plan stream:
// mkbackup's VHDX of a volume over revisions of every encryption and
// compression, its volume through the VHDX view with seeks against the
// newest image's volume under cmp, and the block verifier over the plan
// stream, the downloaded file and the restored volume.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/testing/fake_clock.h"
#include "platform/sim_machine.h"
#include "platform/testing/temp_folder.h"
#include "restore/sources/object_verifier.h"
#include "restore/sources/push_nas_source.h"
#include "restore/sources/tests/bld_image_fixture.h"
#include "restore/sources/vhdx_stream_view.h"
#include "testbed/backup/bld_vhdx_image.h"

namespace ImageRestoreLib {
namespace {

namespace fs = std::filesystem;
using namespace source_testing;
using platform::disk_testing::quoted;
using platform::disk_testing::run;

constexpr uint64_t kBlock = 65536;

class VhdxPlanStreamTest : public ::testing::Test {
protected:
  void SetUp() override {
    const fs::path volume = folder_ / "volume.img";
    testbed::make_image(volume, kVolumeSize, 12);
    const fs::path first = folder_ / "first.vhdx";
    vhdx_ = testbed::write_bld_vhdx(volume, first, kBlock, {}, 12);
    testbed::BldBackupOptions options;
    options.block_size = kBlock;
    options.revisions = every_kind_of_revision();
    options.seed = 12;
    options.share_root = folder_ / "share";
    options.changeable = {vhdx_.volume_offset / kBlock, (vhdx_.volume_offset + kVolumeSize) / kBlock};
    backup_ = testbed::write_bld_backup(first, options, newest_);
    plan_ = std::make_shared<RestorePlan>(read_plan_block_entry(backup_.entry));
    std::ofstream(folder_ / "state.json") << "{}";
    machine_ = platform::make_sim_machine(folder_.path());
  }

  std::shared_ptr<PushDownloadSource> source() {
    return std::make_shared<PushNasSource>([] { return false; }, (folder_ / "share").string(),
                                           NasSourceSeams{&clock_, machine_});
  }

  // cmp of bytes with the newest image's volume from offset on.
  ::testing::AssertionResult same_as_volume(uint64_t offset, const std::string& got) {
    const fs::path file = folder_ / "got.bin";
    testbed::write_file(file, got);
    int status = 0;
    const std::string output = run(fmt::format("cmp -i {}:0 -n {} {} {} 2>&1", vhdx_.volume_offset + offset, got.size(),
                                               quoted(newest_), quoted(file)),
                                   &status);
    if (status != 0) return ::testing::AssertionFailure() << "cmp: " << output;
    return ::testing::AssertionSuccess();
  }

  static constexpr uint64_t kVolumeSize = 3 * 1048576 + 300 * 512;
  virel::testing::TempFolder folder_{"dxq-vhdx-plan-"};
  const fs::path newest_ = folder_ / "newest.vhdx";
  testbed::BldVhdxImage vhdx_;
  testbed::BldBackupResult backup_;
  std::shared_ptr<RestorePlan> plan_;
  std::shared_ptr<const platform::Machine> machine_;
  virel::FakeClock clock_;
};

TEST_F(VhdxPlanStreamTest, TheViewOverThePlanStreamServesTheVolume) {
  // The later revisions changed the volume, so the newest image is not the
  // first one.
  EXPECT_NE(run(fmt::format("cmp -s {} {} || echo differ", quoted(folder_ / "first.vhdx"), quoted(newest_))), "");

  PlanStream stream(SeekableRestorePlanDevice(plan_, source(), backup_.key));
  stream.exceptions(std::ios::badbit);
  VhdxStreamView view;
  view.open(stream);
  EXPECT_EQ(view.volume_offset(), vhdx_.volume_offset);
  EXPECT_EQ(view.image_size(), kVolumeSize);
  EXPECT_EQ(view.length(), kVolumeSize);

  std::string volume;
  std::string buffer(200000, '\0');
  for (std::streamsize n; (n = view.read(buffer.data(), static_cast<std::streamsize>(buffer.size()))) > 0;) {
    volume.append(buffer.data(), static_cast<size_t>(n));
  }
  EXPECT_EQ(volume.size(), kVolumeSize);
  EXPECT_TRUE(same_as_volume(0, volume));

  const std::pair<uint64_t, uint64_t> pieces[] = {
      {2 * kBlock + 5, 3 * kBlock}, {100, 10}, {kVolumeSize - 4096, 4096}, {1048576 - 1, 2}};
  for (const auto& [at, length] : pieces) {
    SCOPED_TRACE(at);
    ASSERT_EQ(view.seek(static_cast<int64_t>(at), std::ios_base::beg), static_cast<int64_t>(at));
    std::string got(length, '\0');
    uint64_t have = 0;
    while (have < length) {
      const std::streamsize n = view.read(got.data() + have, static_cast<std::streamsize>(length - have));
      if (n <= 0) break;
      have += static_cast<uint64_t>(n);
    }
    EXPECT_EQ(have, length);
    EXPECT_TRUE(same_as_volume(at, got));
  }
}

TEST_F(VhdxPlanStreamTest, TheVerifierChecksTheDownloadAndTheRestoredVolumeAgainstThePlan) {
  // The VHDX through the plan stream, its volume found by the view.
  PlanStream stream(SeekableRestorePlanDevice(plan_, source(), backup_.key));
  stream.exceptions(std::ios::badbit);
  int mismatches = 0;
  uint64_t blocks = 0;
  auto count = [&](const ObjectVerifier::ProgressInfo& info) {
    mismatches += info.mismatch;
    blocks = info.block_count;
    return true;
  };
  EXPECT_EQ(ObjectVerifier::verify_vhdx(*plan_, stream, stream, count), 0u);
  const uint64_t volume_blocks = (vhdx_.file_size - vhdx_.volume_offset) / kBlock;
  EXPECT_EQ(blocks, volume_blocks);
  EXPECT_EQ(mismatches, 0);

  // The downloaded file.
  std::ifstream file(newest_, std::ios::binary);
  EXPECT_EQ(ObjectVerifier::verify_vhdx(*plan_, file, file, count), 0u);
  EXPECT_EQ(mismatches, 0);

  // A restored volume, padded as the file pads it, from the volume's first
  // block; one changed byte is the one mismatch.
  std::string restored = testbed::read_file(newest_).substr(vhdx_.volume_offset);
  restored[kBlock + 7] ^= 0x20;
  std::istringstream volume(restored);
  EXPECT_EQ(ObjectVerifier::verify(*plan_, vhdx_.volume_offset / kBlock, volume, count), 0u);
  EXPECT_EQ(mismatches, 1);
}

} // namespace
} // namespace ImageRestoreLib
