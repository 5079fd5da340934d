/*
 * Runs the conversion of a GPT stick to MBR with one FAT32 volume on disk images, and checks the
 * label and size rules it rests on. A test partitions and formats an image with sfdisk and
 * mkfs.fat, describes the disks and mount paths in the machine's state, and then converts the disk
 * that holds a named volume. The outcome is read back from the image with outside tools and from
 * the captured log, not from the return value alone. Waits run on a fake clock, which also lets a
 * test change the machine in the middle of a conversion.
 */
#include "disk/mbr_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/testing/fake_clock.h"
#include "disk/tests/logged_lines.h"
#include "disk/layout_discovery.h"
#include "disk/volume_enumeration.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/testing/sample_disks.h"

namespace virel {
namespace {

namespace dt = platform::disk_testing;
using testing::logged;
using testing::LogLine;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// `minfo` of mtools reads the boot sector at the offset: bytes per cluster.
uint64_t cluster_bytes(const dt::fs::path& image, uint64_t offset) {
  // The `@@` suffix gives mtools the byte offset of the file system inside the image, and
  // MTOOLS_SKIP_CHECK turns off its checks of the disk geometry.
  const std::string out = dt::run(fmt::format("MTOOLS_SKIP_CHECK=1 minfo -i '{}@@{}' ::", image.string(), offset));
  const auto sector_at = out.find("sector size: ");
  const auto cluster_at = out.find("cluster size: ");
  // Text without both sizes gives 0, which matches no expected unit, instead of an exception from
  // stoull.
  if (sector_at == std::string::npos || cluster_at == std::string::npos) return 0;
  // 13 and 14 are the lengths of the two search texts, so stoull starts at the digits and stops
  // behind them: 512 bytes times 32 sectors gives 16384.
  return std::stoull(out.substr(sector_at + 13)) * std::stoull(out.substr(cluster_at + 14));
}

class MbrConversionTest : public dt::MachineFolderTest {
protected:
  MbrConversionTest() { clock_.set_auto_advance(true); }

  // A GPT stick: partitions of `sizes` bytes from 1 MiB on, each a FAT file
  // system; the first one labelled `label` (none when empty).
  void make_stick(uint32_t number, uint64_t disk_size, const std::vector<uint64_t>& sizes,
                  const std::string& label = "OLDSTICK") {
    const auto path = make_image(number, disk_size);
    // The doubled backslash leaves `\n` in the script for the shell's printf, which turns it into
    // the line break sfdisk needs.
    std::string script = "label: gpt\\n";
    for (const uint64_t size : sizes)
      script += fmt::format("size={}, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n", size / 512);
    int status = -1;
    dt::run("printf '" + script + "' | sfdisk -q " + dt::quoted(path), &status);
    ASSERT_EQ(status, 0);
    // Follows where sfdisk puts each partition: the first at 1 MiB, the next right behind it.
    // Sizes of 64 and 32 MiB thus start at 1 and 65 MiB. Sizes must be whole MiB, or sfdisk's
    // alignment would move a later start away from this sum.
    uint64_t offset = kMiB;
    for (size_t i = 0; i < sizes.size(); ++i) {
      // mkfs.fat refuses the characters a label must lose: the label is
      // written over a placeholder of its length.
      const std::string placeholder = i == 0 && !label.empty() ? std::string(label.size(), 'Q') : "";
      // mkfs.fat takes the offset in sectors of 512 bytes but the size in blocks of 1024: 64 MiB
      // at 1 MiB becomes offset 2048 and 65536 blocks.
      dt::run(fmt::format("mkfs.fat -F 16 {} --offset {} {} {}", placeholder.empty() ? "" : "-n " + placeholder,
                          offset / 512, dt::quoted(path), sizes[i] / 1024),
              &status);
      ASSERT_EQ(status, 0);
      if (!placeholder.empty()) replace_in(path, offset, placeholder, label);
      offset += sizes[i];
    }
  }
  // Overwrites every copy of `from` in the first MiB behind the offset. There is more than one, as
  // FAT keeps the label in the boot sector and in the root directory. Both texts must have the
  // same length: `to.size()` bytes are replaced, so another length would damage or shift what
  // follows. Going on from `at + 1` ends the loop even if `to` contains `from`.
  static void replace_in(const dt::fs::path& path, uint64_t offset, const std::string& from, const std::string& to) {
    auto bytes = dt::read_bytes(path, offset, 1 * kMiB);
    std::string text(bytes.begin(), bytes.end());
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
      text.replace(at, to.size(), to);
    dt::write_bytes(path, offset, std::vector<uint8_t>(text.begin(), text.end()));
  }
  // Disk 0 a removable stick with its first volume at E:\, disk 1 a fixed
  // disk; `extra` adds state keys.
  void write_machine(const std::string& stick_keys = R"("bus_type": 7, "removable_media": true)",
                     const std::string& extra_volumes = "", const std::string& extra_disks = "") {
    // The extra texts land inside the JSON arrays behind the last element, so each must begin with
    // its own comma. The arguments follow the placeholders, disks before volumes, which is the
    // reverse of the parameter order. Doubled braces are fmt's way to print one. Offset 1048576 is
    // where make_stick puts the first partition.
    write_state(fmt::format(R"({{"disks": [{{"number": 0, {}}}, {{"number": 1}}{}],
        "volumes": [{{"disk": 0, "offset": 1048576, "mount_paths": ["E:\\"]}}{}]}})",
                            stick_keys, extra_disks, extra_volumes));
  }
  // Converts with a fresh layout that is dropped afterwards; tests that look at the layout call
  // convert_disk_to_mbr themselves. `starts` receives how often the start callback ran, and may be
  // null.
  bool convert(const std::string& name, int* starts = nullptr) {
    StorageLayout layout;
    int ignored = 0;
    int& count = starts != nullptr ? *starts : ignored;
    return convert_disk_to_mbr(
        layout, name, [&count] { ++count; }, clock_);
  }

  FakeClock clock_;
};

TEST(MbrConversionRulesTest, LabelsLoseWhatFatRefusesAndStopAtElevenBytes) {
  // The long punctuation case fixes the order of the two steps. Its first eleven bytes hold only
  // "abcdef", so the expected "abcdefghi" comes out only when refused characters go before the
  // cut. The accented letter loses both of its UTF-8 bytes.
  const struct {
    const char* label;
    const char* fitted;
  } cases[] = {
      {"BOOTMEDIA", "BOOTMEDIA"},          {"", ""},
      {"my.stick:20", "mystick20"},        {"A*B?C\"D<E>F|G", "ABCDEFG"},
      {"TWELVE-CHARS", "TWELVE-CHAR"},     {"Cl\xc3\xa9 USB", "Cl USB"},
      {"a/b\\c[d]e=f;g,h+i", "abcdefghi"}, {"tab\there", "tabhere"},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_fat_label(c.label), c.fitted) << c.label;
}

// Whether a FAT32 volume fits, against mkfs.fat itself: every size we
// accept mkfs.fat formats, and we refuse little that it would take.
TEST(MbrConversionRulesTest, Fat32FitsWhereMkfsFatFormats) {
  virel::testing::TempFolder temp;
  const auto file = temp / "fat.img";
  for (const uint32_t sector : {512u, 4096u}) {
    std::optional<uint64_t> first_ours, first_mkfs;
    // 256 MiB is 65536 clusters of 4096 bytes. FAT32 needs at least 65525 data clusters, so with
    // the tables taken off the limit lies near the low end of this range.
    for (uint64_t size = 256 * kMiB; size <= 300 * kMiB; size += kMiB / 2) {
      // Truncating to nothing first makes the grown file read as zeros, so no size sees the file
      // system of the one before.
      std::ofstream(file, std::ios::trunc).close();
      dt::fs::resize_file(file, size);
      int status = -1;
      // Sectors per cluster are 8 for 512-byte sectors and 1 for 4096, which keeps the cluster at
      // 4096 bytes in both rounds.
      dt::run(fmt::format("mkfs.fat -F 32 -S {} -s {} {}", sector, 4096 / sector, dt::quoted(file)), &status);
      const bool ours = fat32_fits(size, 4096);
      if (ours) {
        EXPECT_EQ(status, 0) << "size " << size << " sector " << sector;
      }
      if (ours && !first_ours) first_ours = size;
      if (status == 0 && !first_mkfs) first_mkfs = size;
    }
    ASSERT_TRUE(first_ours && first_mkfs);
    // The difference is unsigned: if our limit lay below that of mkfs.fat it would wrap to a huge
    // number and fail here too.
    EXPECT_LE(*first_ours - *first_mkfs, 2 * kMiB) << "sector " << sector;
  }
  // 200 MiB makes only 51200 clusters of 4096 bytes.
  EXPECT_FALSE(fat32_fits(200 * kMiB, 4096));
  EXPECT_FALSE(fat32_fits(0, 4096));
}

// The size table on sparse removable images: one dos partition of the
// size, FAT32 with the allocation unit, the old label fitted, the letter.
TEST_F(MbrConversionTest, ConvertsSticksOfEverySizeToOneFat32Volume) {
  // The expected volume leaves 16 MiB of the disk free and stops at 16 GiB: a 12 GiB stick gives
  // 12 GiB less 16 MiB, a 32 GiB stick gives 16 GiB. The rows sit on the edges of the unit table.
  // A volume of exactly 16 GiB takes 16384 bytes, one 16 MiB smaller takes 8192, as does exactly 8
  // GiB.
  const struct {
    uint64_t disk_size;
    uint64_t volume_size;
    uint64_t unit;
    std::string label, fitted;
  } cases[] = {
      {32 * kGiB, 16 * kGiB, 16384, "OLDSTICK", "OLDSTICK"},
      {12 * kGiB, 12 * kGiB - 16 * kMiB, 8192, "my.stick:20", "mystick20"},
      {8 * kGiB + 16 * kMiB, 8 * kGiB, 8192, "", ""},
      {16 * kGiB, 16 * kGiB - 16 * kMiB, 8192, "SIXTEEN", "SIXTEEN"},
      {4 * kGiB, 4 * kGiB - 16 * kMiB, 4096, "FOUR", "FOUR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk_size);
    make_stick(0, c.disk_size, {64 * kMiB, 32 * kMiB}, c.label);
    make_image(1, 64 * kMiB);
    write_machine();
    const std::string fixed_disk = dt::sha256(image(1));

    testing::LogCapture log;
    int starts = 0;
    StorageLayout layout;
    // Each case has its own clock, so that the sleeps compared below are those of this one
    // conversion.
    FakeClock clock;
    clock.set_auto_advance(true);
    ASSERT_TRUE(convert_disk_to_mbr(
        layout, "E:\\", [&] { ++starts; }, clock));
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{std::chrono::seconds(1), std::chrono::seconds(1)}));

    std::string table;
    const auto parts = dt::sfdisk_partitions(image(0), &table);
    EXPECT_EQ(table, "dos");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].start, kMiB);
    EXPECT_EQ(parts[0].size, c.volume_size);
    EXPECT_EQ(parts[0].type, "c");
    const auto blkid = dt::blkid_probe(image(0), kMiB);
    // blkid leaves out the keys it has no value for, so a missing one is read as empty; an
    // unlabelled volume passes that way.
    EXPECT_EQ(blkid.count("VERSION") ? blkid.at("VERSION") : "", "FAT32");
    EXPECT_EQ(blkid.count("LABEL") ? blkid.at("LABEL") : "", c.fitted);
    EXPECT_EQ(cluster_bytes(image(0), kMiB), c.unit);
    EXPECT_EQ(dt::sha256(image(1)), fixed_disk);

    // The letter names the new volume, as the caller's layout (read before
    // the format) and a fresh discovery show it.
    const std::string at_letter = get_volume_name_for_mount_point("E:\\");
    const auto found = layout.find_volume_by_name("E:\\");
    ASSERT_TRUE(found);
    // The mount point lookup returns the volume name with a trailing backslash, while the layout
    // keeps its id without one.
    EXPECT_EQ(found->id + "\\", at_letter);
    EXPECT_EQ(found->partitionStyle, "MBR");
    const auto lines = logged(log, 'I');
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.back().message, "disk 0 has been successfully converted to MBR partition style");
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), LogLine{'I', "new volume " + found->id + " has been created on disk 0"}),
        lines.end());

    StorageLayout fresh;
    read_storage_layout(fresh, {}, true, false);
    const auto formatted = fresh.find_volume_by_name("E:\\");
    ASSERT_TRUE(formatted);
    EXPECT_EQ(formatted->id, found->id);
    EXPECT_EQ(formatted->file_system, "FAT32");
    EXPECT_EQ(formatted->label, c.fitted);
  }
}

TEST_F(MbrConversionTest, TheSmallestStickThatHoldsFat32IsFormattedAndReadByFsck) {
  make_stick(0, 300 * kMiB, {64 * kMiB});
  make_image(1, 64 * kMiB);
  write_machine();
  ASSERT_TRUE(convert("E:\\"));
  const auto parts = dt::sfdisk_partitions(image(0));
  ASSERT_EQ(parts.size(), 1u);
  // fsck.fat takes no offset into an image, so the partition is copied to a file of its own. With
  // -n it only checks and repairs nothing.
  const auto copied = dt::copy_range(image(0), parts[0].start, parts[0].size, folder_ / "range.fat");
  int status = -1;
  const std::string out = dt::run("fsck.fat -n -v " + dt::quoted(copied), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("4096 bytes per cluster"), std::string::npos) << out;
}

// Every refusal comes before the first change: the images stay byte for byte.
TEST_F(MbrConversionTest, RefusalsLeaveEveryImageAsItWas) {
  // `starts` tells how far a refusal gets: 0 when no volume has the name, 1 when the disk itself
  // is refused after the callback. The fixed disk and the Windows stick have only 128 MiB, less
  // than the stick refused for its size, yet expect their own messages; those checks must
  // therefore come before the size check. Offset 68157440 is 65 MiB, the stick's second partition.
  const struct {
    const char* what;
    uint64_t stick_size;
    std::string stick_keys, extra_volumes, name;
    int starts;
    LogLine line;
  } cases[] = {
      {"fixed disk",
       128 * kMiB,
       R"("bus_type": 11)",
       "",
       "E:\\",
       1,
       {'E', "disk 0 is not a removable disk, it is not converted"}},
      {"Windows on the stick",
       128 * kMiB,
       R"("bus_type": 7, "removable_media": true)",
       R"(, {"disk": 0, "offset": 68157440, "mount_paths": ["C:\\"]})",
       "E:\\",
       1,
       {'E', "disk 0 holds the Windows volume "}},
      {"200 MiB stick",
       200 * kMiB,
       R"("bus_type": 7, "removable_media": true)",
       "",
       "E:\\",
       1,
       {'E', "disk 0 is too small for a FAT32 volume"}},
      {"empty name",
       128 * kMiB,
       R"("bus_type": 7, "removable_media": true)",
       "",
       "",
       0,
       {'E', "unable to find volume by name "}},
      {"unknown name",
       128 * kMiB,
       R"("bus_type": 7, "removable_media": true)",
       "",
       "Z:\\",
       0,
       {'E', "unable to find volume by name Z:\\"}},
      {"part of the name",
       128 * kMiB,
       R"("bus_type": 7, "removable_media": true)",
       "",
       "E:",
       0,
       {'E', "unable to find volume by name E:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_stick(0, c.stick_size, {64 * kMiB, 32 * kMiB});
    make_image(1, 64 * kMiB);
    write_machine(c.stick_keys, c.extra_volumes);
    const std::string before = dt::sha256(image(0));
    testing::LogCapture log;
    int starts = 0;
    EXPECT_FALSE(convert(c.name, &starts));
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(dt::sha256(image(0)), before);
    const auto errors = logged(log, 'E');
    ASSERT_EQ(errors.size(), 1u);
    // The expected text is only a beginning, because the Windows refusal goes on with a volume
    // name that differs from run to run.
    EXPECT_TRUE(errors[0].message.starts_with(c.line.message)) << errors[0].message;
  }
}

TEST_F(MbrConversionTest, AnMbrStickIsLeftAloneAndAVolumeOnTwoDisksIsRefused) {
  make_image(0, 128 * kMiB);
  // 131072 sectors are 64 MiB, formatted below as 65536 blocks of 1024 bytes. The stick is too
  // small for a conversion, so success also shows that the style is looked at before the size.
  dt::run("printf 'label: dos\\nstart=2048, size=131072, type=c\\n' | sfdisk -q " + dt::quoted(image(0)));
  dt::run("mkfs.fat -F 32 --offset 2048 " + dt::quoted(image(0)) + " 65536");
  make_image(1, 64 * kMiB);
  write_machine();
  const std::string before = dt::sha256(image(0));
  int starts = 0;
  testing::LogCapture log;
  EXPECT_TRUE(convert("E:\\", &starts));
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(dt::sha256(image(0)), before);
  const auto info = logged(log, 'I');
  EXPECT_NE(std::find(info.begin(), info.end(), LogLine{'I', "disk has MBR partition style, no conversion is needed"}),
            info.end());
  EXPECT_TRUE(logged(log, 'E').empty());

  // A spanned volume over both disks.
  make_stick(0, 300 * kMiB, {64 * kMiB});
  // The extent on disk 0 starts at 200 MiB, well behind the stick's only partition, which ends at
  // 65 MiB.
  write_machine(R"("bus_type": 7, "removable_media": true)",
                R"(, {"name": "\\\\?\\Volume{5a5a5a5a-0000-0000-0000-000000000001}\\", "mount_paths": ["F:\\"],
                      "extents": [{"disk": 0, "offset": 209715200, "length": 1048576},
                                  {"disk": 1, "offset": 1048576, "length": 1048576}]})");
  const std::string stick = dt::sha256(image(0));
  testing::LogCapture spanned;
  starts = 0;
  EXPECT_FALSE(convert("F:\\", &starts));
  EXPECT_EQ(starts, 1);
  const auto lines = logged(spanned);
  EXPECT_NE(std::find(lines.begin(), lines.end(), LogLine{'I', "volume F:\\ located on 2 disks"}), lines.end());
  for (const auto& line : lines) EXPECT_FALSE(line.message.starts_with("starting disk")) << line.message;
  EXPECT_EQ(dt::sha256(image(0)), stick);
}

TEST_F(MbrConversionTest, EveryDeletionIsTriedWhenTheSecondOfThreeFails) {
  make_stick(0, 300 * kMiB, {64 * kMiB, 32 * kMiB, 32 * kMiB});
  make_image(1, 64 * kMiB);
  // The fault hits the second deletion only, so the calls before and after it go through to the
  // image.
  write_state(R"({"disks": [{"number": 0, "bus_type": 7, "removable_media": true}, {"number": 1}],
      "volumes": [{"disk": 0, "offset": 1048576, "mount_paths": ["E:\\"]}],
      "faults": [{"interface": "vds", "operation": "delete_volume", "disk": 0, "call": 2, "error": -2147212283}]})");
  testing::LogCapture log;
  EXPECT_FALSE(convert("E:\\"));
  // The first and the third went; the disk is still GPT.
  std::string table;
  const auto parts = dt::sfdisk_partitions(image(0), &table);
  EXPECT_EQ(table, "gpt");
  ASSERT_EQ(parts.size(), 1u);
  // The partitions started at 1, 65 and 97 MiB. What is left at 65 MiB is the second, which shows
  // that the loop went on to the third after the failure.
  EXPECT_EQ(parts[0].start, 65 * kMiB);
  const auto errors = logged(log, 'E');
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), (LogLine{'E', "unable to delete all volumes from disk 0"}));
}

// A second stick gets a volume while the conversion waits for its own: that
// volume is never formatted, lettered or deleted.
TEST_F(MbrConversionTest, AVolumeAppearingOnAnotherStickMeanwhileIsNeverTaken) {
  make_stick(0, 300 * kMiB, {64 * kMiB});
  make_image(1, 64 * kMiB);
  make_image(2, 256 * kMiB);
  dt::run("printf 'label: dos\\n' | sfdisk -q " + dt::quoted(image(2)));
  write_machine(R"("bus_type": 7, "removable_media": true)", "",
                R"(, {"number": 2, "bus_type": 7, "removable_media": true})");
  // Stays empty until the callback has run; the assertion after the conversion uses that to prove
  // the second volume did appear in time.
  std::string other_after_plug;
  clock_.on_sleep([&](std::size_t n) {
    if (n != 2) return; // after the new volume was asked for
    dt::run("printf 'label: dos\\nstart=2048, size=262144, type=7\\n' | sfdisk -q " + dt::quoted(image(2)));
    other_after_plug = dt::sha256(image(2));
  });
  StorageLayout layout;
  ASSERT_TRUE(convert_disk_to_mbr(
      layout, "E:\\", [] {}, clock_));
  ASSERT_FALSE(other_after_plug.empty());
  EXPECT_EQ(dt::sha256(image(2)), other_after_plug);
  // The partition plugged in starts at sector 2048, which is 1 MiB. An empty probe there means no
  // file system was written to it.
  EXPECT_TRUE(dt::blkid_probe(image(2), kMiB).empty());
  const auto at_letter = layout.find_volume_by_name("E:\\");
  ASSERT_TRUE(at_letter);
  ASSERT_EQ(at_letter->disk_extents.size(), 1u);
  EXPECT_EQ(at_letter->disk_extents[0].disk_number, 0u);
  EXPECT_EQ(dt::blkid_probe(image(0), kMiB).at("VERSION"), "FAT32");
}

} // namespace
} // namespace virel
