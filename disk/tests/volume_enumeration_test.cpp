#include "disk/volume_enumeration.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/testing/fake_clock.h"
#include "disk/tests/logged_lines.h"
#include "platform/testing/disk_image_tools.h"

namespace virel {
namespace {

using testing::logged;
using testing::LogLine;

// A volume of state.json on extents of its own: no image needed.
std::string volume(const std::string& guid, const std::string& mounts, const std::string& extents,
                   const std::string& more = "") {
  return R"({"name": "\\\\?\\Volume{)" + guid + R"(}\\", "mount_paths": [)" + mounts + R"(], "extents": [)" + extents +
         "]" + more + "}";
}
std::string extent(int disk, uint64_t offset, uint64_t length) {
  return fmt::format(R"({{"disk": {}, "offset": {}, "length": {}}})", disk, offset, length);
}
std::string id(const std::string& guid) { return "\\\\?\\Volume{" + guid + "}"; }

class VolumeEnumerationTest : public platform::disk_testing::MachineFolderTest {
protected:
  std::vector<StorageDiskVolume> gather(std::vector<uint32_t>* disks = nullptr, const DedupVolumeSet& dedup = {}) {
    StorageLayout layout;
    auto numbers = gather_volumes_information({id("b")}, dedup, layout);
    if (disks != nullptr) *disks = numbers;
    return layout.volumes;
  }
  std::vector<std::string> ids(const std::vector<StorageDiskVolume>& volumes) {
    std::vector<std::string> out;
    for (const auto& v : volumes) out.push_back(v.id);
    return out;
  }
};

TEST_F(VolumeEnumerationTest, RecordsCarryTheVolumesFieldsAndTheirDisksOnce) {
  write_state("{\"volumes\": [" + volume("a", R"("c:\\", "D:\\")", extent(0, 1048576, 4096)) + "," +
              volume("b", R"("C:\\Mounts\\Span")", extent(1, 0, 512) + "," + extent(1, 8192, 512),
                     R"(, "file_system": "ntfs", "label": "Span", "serial": 7)") +
              "," + volume("c", "", extent(2, 0, 512), R"(, "file_system": "FAT32")") + "]}");
  std::vector<uint32_t> disks;
  testing::LogCapture log;
  const auto volumes = gather(&disks, {u"\\\\?\\Volume{c}"});
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(disks, (std::vector<uint32_t>{0, 1, 2}));

  const auto& windows = volumes[0];
  EXPECT_EQ(windows.id, id("a"));
  EXPECT_EQ(windows.name, "C:\\"); // the first mount path, upper-cased
  EXPECT_TRUE(windows.windows_disk);
  EXPECT_EQ(windows.size, 4096u);
  EXPECT_EQ(windows.location, "Disk 0");
  EXPECT_EQ(windows.file_system, "NTFS");
  EXPECT_EQ(windows.fs_major_version, 3u);
  EXPECT_EQ(windows.fs_minor_version, 1u);
  EXPECT_NE(windows.fs_flags, 0u);
  EXPECT_FALSE(windows.asr);

  // Spanned: one disk recorded once, no size, "Dynamic"; a lower-case NTFS
  // still has its version read; the asr list names it.
  const auto& span = volumes[1];
  EXPECT_TRUE(span.multipart);
  EXPECT_EQ(span.location, "Dynamic");
  EXPECT_EQ(span.size, 0u);
  EXPECT_EQ(span.disk_extents.size(), 2u);
  EXPECT_EQ(span.name, "C:\\MOUNTS\\SPAN\\");
  EXPECT_FALSE(span.windows_disk);
  EXPECT_EQ(span.fs_major_version, 3u);
  EXPECT_EQ(span.label, "Span");
  EXPECT_EQ(span.serial_number, 7u);
  EXPECT_TRUE(span.asr);

  const auto& fat = volumes[2];
  EXPECT_EQ(fat.name, "");
  EXPECT_EQ(fat.fs_major_version, 0u);
  EXPECT_TRUE(fat.deduplication_enabled);
  const auto lines = logged(log, 'I');
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      LogLine{'I',
                              "adding volume: \\\\?\\Volume{c} filesystem: FAT32 version: 0.0 multipart: N path "
                              "<> label: <> <data deduplication is ON>"}),
            lines.end());
}

TEST_F(VolumeEnumerationTest, WindowsRootComesFromTheWindowsDirectory) {
  const std::string volumes = "\"volumes\": [" + volume("a", R"("C:\\")", extent(0, 0, 512)) + "," +
                              volume("d", R"("D:\\", "C:\\Other")", extent(0, 512, 512)) + "]";
  struct Case {
    std::string state;
    std::vector<bool> windows;
  };
  const Case cases[] = {
      {"{" + volumes + "}", {true, false}},
      {R"({"windows_directory": "d:\\WINNT", )" + volumes + "}", {false, true}},
      {R"({"faults": [{"interface": "system", "operation": "windows_directory", "error": 5}], )" + volumes + "}",
       {false, false}},
  };
  for (const auto& c : cases) {
    write_state(c.state);
    const auto read = gather();
    ASSERT_EQ(read.size(), 2u) << c.state;
    EXPECT_EQ(read[0].windows_disk, c.windows[0]) << c.state;
    EXPECT_EQ(read[1].windows_disk, c.windows[1]) << c.state;
  }
}

// User Profile Disks go on servers only; the comparison ignores case and
// needs the whole profiles folder with its backslash.
TEST_F(VolumeEnumerationTest, UserProfileDisksAreSkippedOnServersOnly) {
  const std::string volumes = "\"volumes\": [" + volume("root", R"("C:\\")", extent(0, 0, 512)) + "," +
                              volume("bob", R"("C:\\Users\\Bob")", extent(0, 512, 512)) + "," +
                              volume("alice", R"("c:\\USERS\\alice")", extent(0, 1024, 512)) + "," +
                              volume("near", R"("C:\\UsersX")", extent(0, 1536, 512)) + "]";
  struct Case {
    int product_type;
    std::vector<std::string> kept;
  };
  const Case cases[] = {{1, {id("root"), id("bob"), id("alice"), id("near")}}, {3, {id("root"), id("near")}}};
  for (const auto& c : cases) {
    write_state(fmt::format(R"({{"product_type": {}, {}}})", c.product_type, volumes));
    testing::LogCapture log;
    EXPECT_EQ(ids(gather()), c.kept) << c.product_type;
    const auto lines = logged(log, 'I');
    const bool skipped_line = std::find(lines.begin(), lines.end(),
                                        LogLine{'I',
                                                "Skipping User Profile Disk volume: \\\\?\\Volume{bob}\\ mounted at "
                                                "C:\\Users\\Bob\\"}) != lines.end();
    EXPECT_EQ(skipped_line, c.product_type == 3);
  }
}

// On a server with FSLogix, only volumes without a mount path are asked
// about; one that is no container is added with an empty name.
TEST_F(VolumeEnumerationTest, FslogixIsAskedOnlyAboutVolumesWithoutMountPath) {
  write_state(R"({"product_type": 3, "registry": {
        "HKLM\\SYSTEM\\CurrentControlSet\\Services\\frxdrv": {},
        "HKLM\\SOFTWARE\\FSLogix\\Profiles": {"Enabled": 1, "VHDLocations": "\\\\srv\\profiles"}},
      "disks": [{"number": 4, "bus_type": 15, "backing": {"host_volume": "", "relative_path": "\\\\srv\\other\\x.vhdx"}},
                {"number": 5, "bus_type": 15, "backing": {"host_volume": "", "relative_path": "\\\\srv\\profiles\\u.vhdx"}}],
      "volumes": [)" +
              volume("mounted", R"("E:\\")", extent(4, 0, 512)) + "," + volume("loose", "", extent(4, 512, 512)) + "," +
              volume("profile", "", extent(5, 0, 512)) + "]}");
  testing::LogCapture log;
  const auto read = gather();
  EXPECT_EQ(ids(read), (std::vector<std::string>{id("mounted"), id("loose")}));
  EXPECT_EQ(read[1].name, "");
  int asked = 0;
  for (const auto& line : logged(log, 'I')) {
    if (line.message.rfind("FSLogix: ", 0) == 0 && line.message.find("Volume{mounted}") != std::string::npos) ++asked;
  }
  EXPECT_EQ(asked, 0);
}

TEST_F(VolumeEnumerationTest, FailedOrEmptyExtentsSkipTheVolume) {
  write_state(R"({"volumes": [)" + volume("a", R"("E:\\")", extent(3, 0, 512)) + "," +
              volume("b", R"("F:\\")", extent(4, 0, 512)) + R"(, {"name": "\\\\?\\Volume{empty}\\", "folder": "f"}],
      "faults": [{"interface": "volume", "operation": "extents", "disk": 3, "error": 1}]})");
  std::vector<uint32_t> disks;
  testing::LogCapture log;
  EXPECT_EQ(ids(gather(&disks)), (std::vector<std::string>{id("b")}));
  EXPECT_EQ(disks, (std::vector<uint32_t>{4}));
  const auto errors = logged(log, 'E');
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "failed to get extents for \\\\?\\Volume{a}\\ " + testing::error_text(1));
  EXPECT_EQ(errors[1].message.rfind("failed to get extents for \\\\?\\Volume{empty}\\ ", 0), 0u);
}

TEST_F(VolumeEnumerationTest, AWalkThatEndsBadlyKeepsWhatItRead) {
  write_state(R"({"volumes": [)" + volume("a", "", extent(0, 0, 512)) + "," + volume("b", "", extent(0, 512, 512)) +
              R"(], "faults": [{"interface": "volume", "operation": "find_next", "error": 21}]})");
  testing::LogCapture log;
  EXPECT_EQ(ids(gather()), (std::vector<std::string>{id("a")}));
  EXPECT_EQ(logged(log, 'E'), (std::vector<LogLine>{{'E', "failed to read volumes " + testing::error_text(21)}}));
}

TEST_F(VolumeEnumerationTest, AddedVolumeIsFoundOnTheFakeClock) {
  write_state(R"({"volumes": [)" + volume("b", R"("E:\\")", extent(0, 0, 512)) + "," +
              volume("a", R"("F:\\")", extent(0, 512, 512)) + "," + volume("c", "", extent(0, 1024, 512)) + "]}");
  EXPECT_EQ(read_volume_names(), (std::vector<std::string>{id("a"), id("b"), id("c")}));
  FakeClock clock;
  clock.set_auto_advance(true);
  struct Case {
    std::vector<std::string> before;
    std::string added;
    std::chrono::milliseconds waited;
  };
  const Case cases[] = {
      {{id("b"), id("c")}, id("a"), std::chrono::milliseconds(0)},              // grown: at once
      {{id("c")}, id("a"), std::chrono::milliseconds(0)},                       // two new: the smaller
      {{id("a"), id("b"), id("c")}, "", std::chrono::milliseconds(15000)},      // never grows: 30 waits
      {{id("a"), id("b"), id("c"), id("d")}, "", std::chrono::milliseconds(0)}, // fell
  };
  for (const auto& c : cases) {
    const auto start = clock.steady_now();
    EXPECT_EQ(find_added_volume(c.before, clock), c.added);
    EXPECT_EQ(clock.steady_now() - start, c.waited);
  }
}

// A volume that appears elsewhere meanwhile (a stick) is passed over: the
// wait goes on until the caller's own volume shows or the waits run out.
TEST_F(VolumeEnumerationTest, AddedVolumeMustPassTheCandidateTest) {
  const std::string first = R"({"volumes": [)" + volume("b", R"("E:\\")", extent(1, 0, 512));
  write_state(first + "]}");
  FakeClock clock;
  clock.set_auto_advance(true);
  const auto only_a = [&](const std::string& name) { return name == id("a"); };

  auto start = clock.steady_now();
  EXPECT_EQ(find_added_volume({}, clock, only_a), "");
  EXPECT_EQ(clock.steady_now() - start, std::chrono::milliseconds(15000));

  // The caller's volume shows after the third wait of the second call.
  clock.on_sleep([&](std::size_t n) {
    if (n == 33) write_state(first + "," + volume("a", "", extent(0, 512, 512)) + "]}");
  });
  start = clock.steady_now();
  EXPECT_EQ(find_added_volume({}, clock, only_a), id("a"));
  EXPECT_EQ(clock.steady_now() - start, std::chrono::milliseconds(1500));
}

TEST_F(VolumeEnumerationTest, MountPointsResolveWithOrWithoutTheirBackslash) {
  write_state(R"({"volumes": [)" + volume("a", R"("E:\\", "C:\\Mnt\\A")", extent(0, 0, 512)) + "]}");
  for (const char* mount : {"E:", "E:\\", "C:\\Mnt\\A", "C:\\Mnt\\A\\", "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1"}) {
    EXPECT_EQ(get_volume_name_for_mount_point(mount), id("a") + "\\") << mount;
  }
  testing::LogCapture log;
  EXPECT_EQ(get_volume_name_for_mount_point("Q:"), "");
  EXPECT_EQ(
      logged(log),
      (std::vector<LogLine>{{'E', "failed GetVolumeNameForVolumeMountPointW for Q:\\ " + testing::error_text(2)}}));
  EXPECT_EQ(wide_to_utf8(std::u16string(u"ab\0cd", 5)), "ab");
}

} // namespace
} // namespace virel
