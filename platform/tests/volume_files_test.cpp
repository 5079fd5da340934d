// Files on simulated volumes that keep them inside their partitions: made
// by the format stand-in, changed through the machine, read back by
// mtools and ntfscat, which are not the code under test.
#include <gtest/gtest.h>

#include <string>

#include "platform/machine.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/win_error.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using disk_testing::quoted;
using disk_testing::run;

constexpr uint64_t kMiB = 1024 * 1024;
const std::string kGuid = "6A5F3E2D-1C0B-4A98-8776-655443322110";
const std::string kVolume = "\\\\?\\Volume{6a5f3e2d-1c0b-4a98-8776-655443322110}";

class VolumeFilesTest : public disk_testing::MachineFolderTest {
protected:
  // Disk 0 with one 40 MiB basic data partition formatted as file_system;
  // its byte offset.
  uint64_t make_volume(const std::string& file_system) {
    write_state(R"({"disks": [{"number": 0}], "volumes": [{"folder": "volumes/d", "mount_paths": ["D:\\"]}]})");
    fs::create_directories(folder_ / "volumes/d");
    make_image(0, 64 * kMiB);
    int status = 0;
    run("sgdisk -o -n 1:2048:+40M -t 1:0700 -u 1:" + kGuid + " " + quoted(image(0)), &status);
    EXPECT_EQ(status, 0);
    std::string output;
    uint32_t exit_code = 99;
    EXPECT_TRUE(
        current_machine()->run_system_tool({"format", kVolume, "/FS:" + file_system, "/Q", "/Y"}, output, exit_code));
    EXPECT_EQ(exit_code, 0u) << output;
    return 2048 * 512;
  }
  // The file as the Debian tools read it from the image.
  std::string outside(const std::string& file_system, uint64_t offset, const std::string& path) {
    if (file_system == "FAT32") {
      return run(fmt::format("MTOOLS_SKIP_CHECK=1 mtype -i {}@@{} ::{}", quoted(image(0)), offset, path));
    }
    const fs::path cut = folder_ / "cut.ntfs";
    run(fmt::format("dd if={} of={} bs=1M skip={} count=40 status=none", quoted(image(0)), quoted(cut), offset / kMiB));
    return run(fmt::format("ntfscat {} {}", quoted(cut), path));
  }
};

TEST_F(VolumeFilesTest, FilesInsideFatAndNtfsPartitions) {
  const std::string bytes("a\r\nb\0\xff", 6);
  for (const std::string file_system : {"FAT32", "NTFS"}) {
    SCOPED_TRACE(file_system);
    const uint64_t offset = make_volume(file_system);
    const auto m = current_machine();
    const std::string folder = kVolume + "\\ProgramData\\PemvoRMMAgent";
    const std::string file = folder + "\\.registerflag";
    FileKind kind = FileKind::file;
    EXPECT_EQ(m->volume_file_status(kVolume + "\\ProgramData", kind), 0);
    EXPECT_EQ(kind, FileKind::missing);
    EXPECT_EQ(m->volume_file_status(folder, kind), kErrorPathNotFound);
    EXPECT_EQ(m->write_volume_file(file, bytes), kErrorPathNotFound);
    EXPECT_EQ(m->volume_file_status(file, kind), kErrorPathNotFound);

    ASSERT_EQ(m->create_volume_folders(folder), 0);
    ASSERT_EQ(m->write_volume_file(file, bytes), 0);
    EXPECT_EQ(m->volume_file_status(folder, kind), 0);
    EXPECT_EQ(kind, FileKind::folder);
    EXPECT_EQ(m->volume_file_status(kVolume + "\\programdata\\pemvormmagent\\.REGISTERFLAG", kind), 0);
    EXPECT_EQ(kind, FileKind::file);
    std::string read;
    ASSERT_EQ(m->read_volume_file(file, read), 0);
    EXPECT_EQ(read, bytes);
    EXPECT_EQ(outside(file_system, offset, "/ProgramData/PemvoRMMAgent/.registerflag"), bytes);

    // A second write replaces the bytes; the volume's name in any case.
    ASSERT_EQ(m->write_volume_file("\\\\?\\VOLUME{6A5F3E2D-1C0B-4A98-8776-655443322110}\\ProgramData\\"
                                   "PemvoRMMAgent\\.registerflag",
                                   "zz"),
              0);
    EXPECT_EQ(outside(file_system, offset, "/ProgramData/PemvoRMMAgent/.registerflag"), "zz");

    EXPECT_EQ(m->remove_volume_file(folder), kErrorAccessDenied);
    ASSERT_EQ(m->remove_volume_file(file), 0);
    EXPECT_EQ(m->remove_volume_file(file), kErrorFileNotFound);
    EXPECT_EQ(m->volume_file_status(file, kind), 0);
    EXPECT_EQ(kind, FileKind::missing);
    EXPECT_EQ(m->read_volume_file(file, read), kErrorFileNotFound);
  }
}

TEST_F(VolumeFilesTest, PathsReachTheirVolumes) {
  make_volume("NTFS");
  const auto m = current_machine();
  FileKind kind = FileKind::missing;
  // A folder volume keeps its files in its host folder.
  ASSERT_EQ(m->write_volume_file("D:\\note.txt", "x"), 0);
  EXPECT_TRUE(fs::exists(folder_ / "volumes/d/note.txt"));
  EXPECT_EQ(m->volume_file_status("D:\\..\\..\\state.json", kind), kErrorAccessDenied);
  EXPECT_EQ(m->volume_file_status("\\\\?\\Volume{00000000-1c0b-4a98-8776-655443322110}\\x", kind), kErrorPathNotFound);
  EXPECT_EQ(m->volume_file_status("Q:\\x", kind), kErrorPathNotFound);
  EXPECT_EQ(m->volume_file_status(kVolume, kind), 0);
  EXPECT_EQ(kind, FileKind::folder);
  // Unformatted bytes hold no files.
  disk_testing::write_bytes(image(0), 2048 * 512, std::vector<uint8_t>(4096, 0));
  EXPECT_EQ(m->volume_file_status(kVolume + "\\x", kind), 1005);
}

// The boot tools' stand-ins read and write their store on the volume. The
// listing shows only a store the stand-in wrote; a binary or damaged one
// is refused as unreadable, never copied into the output byte for byte.
TEST_F(VolumeFilesTest, TheStoreListingShowsOnlyAStoreItCanRead) {
  make_volume("FAT32");
  const auto m = current_machine();
  ASSERT_EQ(m->create_volume_folders("D:\\Windows\\System32"), 0);
  std::string output;
  uint32_t exit_code = 99;
  ASSERT_TRUE(m->run_system_tool({"bcdboot.exe", "D:\\Windows", "/s", "D:", "/f", "BIOS"}, output, exit_code));
  ASSERT_EQ(exit_code, 0u) << output;
  const std::string store = "D:\\Boot\\BCD";
  ASSERT_TRUE(m->run_system_tool({"bcdedit.exe", "/store", store, "/enum"}, output, exit_code));
  EXPECT_EQ(exit_code, 0u) << output;
  EXPECT_NE(output.find("Windows Boot Loader"), std::string::npos) << output;

  for (const std::string& bytes : {std::string("regf\x01\0\0\0\x1b\x07\0\0\xff\r\n", 15), std::string()}) {
    SCOPED_TRACE(bytes.empty() ? "an empty file" : "a registry hive");
    ASSERT_EQ(m->write_volume_file(store, bytes), 0);
    ASSERT_TRUE(m->run_system_tool({"bcdedit.exe", "/store", store, "/enum"}, output, exit_code));
    EXPECT_EQ(exit_code, 1u);
    EXPECT_EQ(output,
              "The boot configuration data store could not be opened.\nThe file or directory is corrupted and "
              "unreadable.\n");
  }
  ASSERT_EQ(m->remove_volume_file(store), 0);
  ASSERT_TRUE(m->run_system_tool({"bcdedit.exe", "/store", store, "/enum"}, output, exit_code));
  EXPECT_EQ(exit_code, 1u);
  EXPECT_NE(output.find("The system cannot find the file specified."), std::string::npos) << output;
}

} // namespace
} // namespace platform
