#include "disk/vds_tool.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "disk/tests/logged_lines.h"
#include "disk/vds_error.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/testing/sample_disks.h"

namespace virel {
namespace {

namespace dt = platform::disk_testing;
using testing::logged;
using testing::LogLine;

class VdsToolTest : public dt::MachineFolderTest {
protected:
  // The new volume's GUID path, as the tool's caller gets it from VDS.
  static std::string guid_path(const std::shared_ptr<platform::VdsVolume>& volume) {
    std::vector<std::string> paths;
    if (!volume || volume->query_volume_guid_pathnames(paths) < 0 || paths.empty()) return {};
    return paths.front();
  }
  static std::string vds_line(const std::string& message, uint32_t code) {
    return message + vds_error_text(code) + " " + testing::error_text(static_cast<int32_t>(code));
  }
};

// The removable-disk conversion's four changes, as outside tools see them
// in the image.
TEST_F(VdsToolTest, ConversionCreationFormatAndDeletionOnAnImage) {
  make_image(0, 64 << 20);
  dt::run("printf 'label: gpt\\nstart=2048, size=32768, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\\n' | sfdisk -q " +
          dt::quoted(image(0)));
  make_image(1, 16 << 20);
  dt::run("printf 'label: gpt\\nstart=2048, size=4096, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q " +
          dt::quoted(image(1)));
  write_state(R"({"disks": [{"number": 0, "bus_type": 7, "removable_media": true}, {"number": 1}]})");
  VdsTool tool;
  ASSERT_EQ(tool.init(), platform::kSFalse);

  testing::LogCapture log;
  ASSERT_TRUE(tool.convert_style_to_mbr(0));
  std::string label;
  EXPECT_TRUE(dt::sfdisk_partitions(image(0), &label).empty());
  EXPECT_EQ(label, "dos");
  EXPECT_FALSE(tool.convert_style_to_mbr(1)); // holds a data partition
  EXPECT_EQ(logged(log), (std::vector<LogLine>{{'I', "disk 0 has been converted to MBR style"},
                                               {'E', vds_line("unable to convert disk to MBR style, ", 0x80042414)}}));

  auto created = tool.create_volume(0, 16 << 20);
  ASSERT_NE(created, nullptr);
  auto parts = dt::sfdisk_partitions(image(0));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].start, 1u << 20); // the first 1 MiB-aligned free space
  EXPECT_EQ(parts[0].size, 16u << 20);
  EXPECT_EQ(parts[0].type, "7");

  ASSERT_EQ(tool.init(), platform::kSFalse); // the new volume joins the snapshot
  const std::string path = guid_path(created);
  ASSERT_FALSE(path.empty());
  testing::LogCapture format_log;
  EXPECT_FALSE(tool.format_volume_fat32(path, "TWELVE-CHARS", 4096));
  EXPECT_EQ(logged(format_log),
            (std::vector<LogLine>{{'E', vds_line("unable to format newly added volume, ", 0x80042429)}}));
  ASSERT_TRUE(tool.format_volume_fat32(path, "BOOTMEDIA", 4096));
  const auto blkid = dt::blkid_probe(image(0), 1 << 20);
  EXPECT_EQ(blkid.at("TYPE"), "vfat");
  EXPECT_EQ(blkid.at("VERSION"), "FAT32");
  EXPECT_EQ(blkid.at("LABEL"), "BOOTMEDIA");
  EXPECT_EQ(dt::sfdisk_partitions(image(0))[0].type, "c");
  const auto copied = dt::copy_range(image(0), 1 << 20, 16 << 20, folder_ / "range.fat");
  int status = -1;
  dt::run("fsck.fat -n " + dt::quoted(copied), &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(dt::run("fsck.fat -n -v " + dt::quoted(copied)).find("4096 bytes per cluster"), std::string::npos);

  testing::LogCapture delete_log;
  ASSERT_TRUE(tool.delete_volume(path));
  EXPECT_TRUE(dt::sfdisk_partitions(image(0)).empty());
  EXPECT_EQ(logged(delete_log), (std::vector<LogLine>{{'I', "volume " + path + " has been deleted"}}));
}

TEST_F(VdsToolTest, DisksAreFoundByTheirWholeNumberAndVolumesByTheirGuidPaths) {
  make_image(1, 8 << 20);
  make_image(12, 8 << 20);
  write_state(R"({"disks": [{"number": 12}, {"number": 1}], "volumes": [
      {"name": "\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\", "mount_paths": ["D:\\", "C:\\Longer\\Folder"],
       "extents": [{"disk": 1, "offset": 1048576, "length": 1048576}],
       "vds": {"guid_paths": ["\\\\?\\Volume{11111111-2222-3333-4444-555555555555}"]}},
      {"name": "\\\\?\\Volume{aaaaaaaa-2222-3333-4444-555555555555}\\",
       "extents": [{"disk": 12, "offset": 1048576, "length": 1048576}]},
      {"name": "\\\\?\\Volume{bbbbbbbb-2222-3333-4444-555555555555}\\",
       "extents": [{"disk": 12, "offset": 3145728, "length": 1048576}],
       "vds": {"guid_paths": ["\\\\?\\Volume{aaaaaaaa-2222-3333-4444-555555555555}\\", "x"]}}]})");
  VdsTool tool;
  EXPECT_EQ(tool.find_disk(1), nullptr); // nothing before init
  ASSERT_EQ(tool.init(), platform::kSFalse);
  for (uint32_t number : {1u, 12u}) {
    auto disk = tool.find_disk(number);
    ASSERT_NE(disk, nullptr);
    platform::VdsDiskProperties properties;
    ASSERT_EQ(disk->get_properties(properties), platform::kSOk);
    EXPECT_EQ(properties.name, fmt::format("\\\\?\\PhysicalDrive{}", number));
  }
  EXPECT_EQ(tool.find_disk(2), nullptr);

  // Reported without its backslash: the second pass finds it by its GUID.
  auto first = tool.find_volume(u"\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(guid_path(first), "\\\\?\\Volume{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(tool.find_volume(u"D:\\"), nullptr); // shorter than 30 characters
  // Two volumes name the same path: the earlier one wins.
  auto shared = tool.find_volume(u"\\\\?\\VOLUME{AAAAAAAA-2222-3333-4444-555555555555}\\");
  ASSERT_NE(shared, nullptr);
  platform::VdsVolumeProperties properties;
  ASSERT_EQ(shared->get_properties(properties), platform::kSOk);
  EXPECT_EQ(properties.name, "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2");

  std::u16string mount = u"unchanged";
  EXPECT_TRUE(get_volume_path_name(u"\\\\?\\Volume{aaaaaaaa-2222-3333-4444-555555555555}\\", mount));
  EXPECT_EQ(mount, u"unchanged");
  EXPECT_TRUE(get_volume_path_name(u"\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\", mount));
  EXPECT_EQ(mount, u"D:\\");
  EXPECT_FALSE(get_volume_path_name(u"\\\\?\\Volume{nothing}\\", mount));
}

TEST_F(VdsToolTest, AFailedConversionLogsTheVdsNameAndTheWindowsText) {
  make_image(0, 8 << 20);
  write_state(R"({"disks": [{"number": 0}],
      "faults": [{"interface": "vds", "operation": "convert_style", "error": -2147212283}]})");
  VdsTool tool;
  ASSERT_EQ(tool.init(), platform::kSFalse);
  testing::LogCapture log;
  EXPECT_FALSE(tool.convert_style_to_mbr(0));
  EXPECT_FALSE(tool.convert_style_to_mbr(7));
  const auto lines = logged(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, vds_line("unable to convert disk to MBR style, ", 0x80042405));
  EXPECT_NE(lines[0].message.find("VDS_E_OBJECT_NOT_FOUND"), std::string::npos);
  EXPECT_EQ(lines[1], (LogLine{'E', "failed to retrieve IVdsDisk pointer to disk number 7"}));

  // With no VDS at all the load fails and every search finds nothing.
  write_state(R"({"faults": [{"interface": "vds", "operation": "loader", "error": -2147221164}]})");
  VdsTool none;
  EXPECT_EQ(none.init(), static_cast<platform::HResult>(0x80040154));
  EXPECT_EQ(none.find_disk(0), nullptr);
  write_state("{}");
  VdsTool empty;
  EXPECT_EQ(empty.init(), platform::kSFalse);
  EXPECT_EQ(empty.find_volume(u"\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\"), nullptr);
}

} // namespace
} // namespace virel
