// Media from a recovery environment of the tests' own, through the media
// script's stand-in on a simulated machine; the ISO image read back with
// xorriso and wimlib's tools, the USB sticks with sfdisk, blkid and mtools.

#include "bootmedia/media_builder.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bootmedia/tests/media_fixture.h"

namespace bootmedia {
namespace {

namespace fs = std::filesystem;
using testing::MediaFolderTest;
using testing::quoted;
using testing::read_file;
using testing::run;
using testing::write_file;

class MediaBuilderTest : public MediaFolderTest {
protected:
  void SetUp() override {
    MediaFolderTest::SetUp();
    clear_media_cancel();
  }
  void TearDown() override {
    clear_media_cancel();
    MediaFolderTest::TearDown();
  }

  MediaJob job(const fs::path& target) const {
    MediaJob j;
    j.media_folder = media().string();
    j.target = target.string();
    j.program_path = program().string();
    return j;
  }
  MediaReporter reporter() {
    return MediaReporter([this](const std::string& line) { lines_.push_back(line); }, {});
  }
  bool saw(const std::string& line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }

  std::vector<std::string> lines_;
};

TEST_F(MediaBuilderTest, AnIsoImageCarriesBothBootEntriesAndTheServicedImage) {
  const fs::path iso = temp_ / "media.iso";
  write_file(iso, "an older image");
  auto result = create_iso_media(reporter(), job(iso));
  ASSERT_EQ(result.code, 0) << result.message;
  ASSERT_GE(lines_.size(), 5u);
  EXPECT_EQ(lines_.front(), "Preparing files for boot drive: " + iso.string());
  EXPECT_EQ(lines_[1], "Mounting and injecting drivers and files: " + mount().string());
  EXPECT_EQ(lines_[2], "Done injecting files and drivers into image: " + mount().string());
  EXPECT_EQ(lines_[3], "Begin create bootable media : " + mount().string());
  EXPECT_EQ(lines_.back(), "Done creating bootable media.");

  std::string report = run("xorriso -indev " + quoted(iso) + " -report_el_torito plain 2>&1");
  EXPECT_NE(report.find("BIOS"), std::string::npos) << report;
  EXPECT_NE(report.find("UEFI"), std::string::npos) << report;
  EXPECT_NE(report.find("/boot/etfsboot.com"), std::string::npos) << report;
  EXPECT_NE(report.find("/efi/microsoft/boot/efisys.bin"), std::string::npos) << report;

  const fs::path wim = temp_ / "from-iso.wim";
  int status = -1;
  run("xorriso -osirrox on -indev " + quoted(iso) + " -extract /sources/boot.wim " + quoted(wim), &status);
  ASSERT_EQ(status, 0);
  std::string verify = run("wimverify " + quoted(wim), &status);
  EXPECT_EQ(status, 0) << verify;
  std::string listing = run("wimdir " + quoted(wim) + " 1");
  for (const char* name : {"dxq", "fips.so", "openssl", "Winpeshl.ini"})
    EXPECT_NE(listing.find(std::string("/Windows/System32/") + name + "\n"), std::string::npos) << name;
}

TEST_F(MediaBuilderTest, AFailedScriptGivesItsExitCodeAndNeverTheDoneLine) {
  set_faults(R"([{"interface": "tool", "operation": "media_script", "error": 1}])");
  auto result = create_iso_media(reporter(), job(temp_ / "media.iso"));
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(lines_.back(), "Failed to create bootable media, exit code 1.");
  EXPECT_FALSE(saw("Done creating bootable media."));

  // A media folder without its script fails the same way.
  lines_.clear();
  set_faults("[]");
  fs::remove(media() / "MakeWinPEMedia.cmd");
  result = create_iso_media(reporter(), job(temp_ / "media.iso"));
  EXPECT_EQ(result.code, 9009);
  EXPECT_EQ(lines_.back(), "Failed to create bootable media, exit code 9009.");
  EXPECT_FALSE(fs::exists(temp_ / "media.iso"));
}

TEST_F(MediaBuilderTest, ACancelAtTheFirstCheckpointWritesNothing) {
  const std::string before = image_digest();
  request_media_cancel();
  auto result = create_iso_media(reporter(), job(temp_ / "media.iso"));
  EXPECT_EQ(result.code, 1223);
  EXPECT_EQ(result.message, "cancelled");
  EXPECT_EQ(lines_, (std::vector<std::string>{"Canceled"}));
  EXPECT_EQ(image_digest(), before);
  EXPECT_FALSE(fs::exists(temp_ / "media.iso"));
  EXPECT_FALSE(take_media_cancel());
}

TEST_F(MediaBuilderTest, AnIsoPathWithQuotesAndAmpersandsIsOneArgument) {
  const fs::path iso = temp_ / "a&b \"c\" & echo x.iso";
  auto result = create_iso_media(reporter(), job(iso));
  ASSERT_EQ(result.code, 0) << result.message;
  EXPECT_TRUE(fs::is_regular_file(iso));
  EXPECT_FALSE(fs::exists(temp_ / "a"));
}

} // namespace
} // namespace bootmedia
