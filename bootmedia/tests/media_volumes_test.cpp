// The USB targets of a simulated machine whose sticks are sparse images
// partitioned with sfdisk and formatted with mkfs.fat.

#include "bootmedia/media_volumes.h"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/sim_machine.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/testing/temp_folder.h"

namespace bootmedia {
namespace {

namespace fs = std::filesystem;
using platform::disk_testing::quoted;
using platform::disk_testing::run;

// Checks which volumes are listed and which of them are offered as USB targets. Each test
// describes its sticks, make_machine turns them into partitioned and formatted images with a
// matching state.json, and the volumes found then go through list_media_volumes and usb_targets.
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kStart = 1 << 20;

// One disk to be made. The sizes that matter are those of the partition; the image is 2 MiB
// larger.
struct Stick {
  uint64_t partition_bytes; // whole sectors
  const char* label;
  const char* letter; // "" for none
  bool usb = true;
};

class MediaVolumesTest : public ::testing::Test {
protected:
  void TearDown() override { platform::set_machine(nullptr); }

  // Disk n: one MBR FAT32 partition of the stick's size from 1 MiB.
  void make_machine(const std::vector<Stick>& sticks) {
    std::string disks, volumes;
    for (size_t n = 0; n < sticks.size(); ++n) {
      const auto& s = sticks[n];
      fs::path image = temp_ / fmt::format("disk{}.img", n);
      int status = -1;
      run(fmt::format("truncate -s {} {}", kStart + s.partition_bytes + kStart, quoted(image)), &status);
      ASSERT_EQ(status, 0);
      run(fmt::format("echo 'start=2048, size={}, type=c' | sfdisk -q {}", s.partition_bytes / 512, quoted(image)),
          &status);
      ASSERT_EQ(status, 0);
      // mkfs.fat takes the offset in sectors but the size in blocks of 1024 bytes: 3 GiB is passed
      // as 3145728.
      run(fmt::format("mkfs.fat -F 32 -n {} --offset 2048 {} {}", s.label, quoted(image), s.partition_bytes / 1024),
          &status);
      ASSERT_EQ(status, 0);
      if (!disks.empty()) disks += ",";
      disks += fmt::format(R"({{"number": {}, "bus_type": {}, "removable_media": {}}})", n, s.usb ? 7 : 11,
                           s.usb ? "true" : "false");
      // A stick without a letter gets no volume entry, yet its disk is still part of the machine.
      if (*s.letter) {
        if (!volumes.empty()) volumes += ",";
        volumes += fmt::format(R"({{"disk": {}, "offset": {}, "mount_paths": ["{}:\\"]}})", n, kStart, s.letter);
      }
    }
    // The state file is complete before the machine is made from its folder. Doubled braces above
    // are fmt's way to print one.
    std::ofstream(temp_ / "state.json") << R"({"disks": [)" << disks << R"(], "volumes": [)" << volumes << "]}";
    platform::set_machine(platform::make_sim_machine(temp_.path()));
  }

  virel::testing::TempFolder temp_;
};

TEST_F(MediaVolumesTest, OnlySticksOfThreeToUnderThirtyThreeGibWithALetterAreOffered) {
  // The fractional sizes are cut down to whole sectors, as sfdisk counts in these. Sizes lie on
  // both sides of each limit: 2.99 and 3 GiB, 32.99 and 33 GiB.
  make_machine({
      {3 * kGiB, "THREE", "E"},
      {(uint64_t(2.99 * kGiB) / 512) * 512, "UNDER", "F"},
      {(uint64_t(32.99 * kGiB) / 512) * 512, "BIG", "G"},
      {33 * kGiB, "TOOBIG", "H"},
      {4 * kGiB, "NOLETTER", ""},
      {4 * kGiB, "ZUVIRER-X", "I", false},
  });
  auto removable = list_media_volumes(true);
  std::vector<std::string> labels;
  for (const auto& v : removable) labels.push_back(v.label);
  // The listing drops only the disk that is not removable; size and letter do not matter yet.
  EXPECT_EQ(labels, (std::vector<std::string>{"THREE", "UNDER", "BIG", "TOOBIG", "NOLETTER"}));
  EXPECT_EQ(list_media_volumes(false).size(), 6u);

  std::vector<std::string> offered;
  for (const auto& target : usb_targets(removable)) offered.push_back(target.text);
  // The size shown is rounded down, so 32.99 GiB reads as 32GB.
  EXPECT_EQ(offered, (std::vector<std::string>{"THREE (E:\\) [3GB] MBR, FAT32", "BIG (G:\\) [32GB] MBR, FAT32"}));
}

TEST_F(MediaVolumesTest, AMachineWithoutSticksOffersNothing) {
  make_machine({{4 * kGiB, "FIXED", "C", false}});
  EXPECT_TRUE(list_media_volumes(true).empty());
  EXPECT_EQ(list_media_volumes(false).size(), 1u);
}

} // namespace
} // namespace bootmedia
