/*
 * Compares the volumes that the simulated machine derives from partitions and state.json with what
 * sfdisk, blkid and ntfsinfo read in the same image bytes. The sample disks are a GPT disk at
 * number 0 and an MBR disk at number 1, and the partition tables read back from them supply the
 * expected offsets and names. A test writes its images and state.json first, then asks
 * current_machine(), so rewriting the state changes what the next question sees. Names found by a
 * walk lose their final backslash before they are opened, and the open handle then answers for
 * extents, file system and NTFS data.
 */
#include "platform/sim_volumes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/machine.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/testing/sample_disks.h"
#include "platform/volumes.h"
#include "platform/win_error.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using disk_testing::SfdiskPartition;

// The unsigned char parameter matters, since std::tolower is undefined for negative char values.
// Volume names carry the partition's GUID in lower case, while sfdisk's spelling may differ.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Collects the volume names in walk order. A failure at the start gives an empty list and any
// later error simply ends it, so a fault looks like the end of the walk; tests that care about the
// code call find_first_volume and next themselves. The capacity counts the terminating zero of a
// name.
std::vector<std::string> walk(uint32_t capacity = 260) {
  std::vector<std::string> names;
  std::string name;
  std::unique_ptr<VolumeWalk> volumes;
  if (current_machine()->find_first_volume(capacity, name, volumes) != kErrorSuccess) return names;
  names.push_back(name);
  while (volumes->next(capacity, name) == kErrorSuccess) names.push_back(name);
  return names;
}

// Volume names end in a backslash, but the tests open a volume by the name without it.
std::string strip(const std::string& name) { return name.substr(0, name.size() - 1); }

class SimVolumesTest : public disk_testing::MachineFolderTest {
protected:
  void make_samples() {
    disk_testing::make_sample_gpt_disk(image(0));
    disk_testing::make_sample_mbr_disk(image(1));
    gpt_ = disk_testing::sfdisk_partitions(image(0));
    mbr_ = disk_testing::sfdisk_partitions(image(1));
    ASSERT_EQ(gpt_.size(), 4u);
    ASSERT_EQ(mbr_.size(), 4u);
  }
  // A failed open is recorded with its path, but the helper still returns, so callers have to
  // check the pointer before using it where a failure must stop the test.
  std::unique_ptr<VolumeHandle> open_volume(const std::string& path) {
    std::unique_ptr<VolumeHandle> volume;
    EXPECT_EQ(current_machine()->open_volume(path, kGenericRead, volume), kErrorSuccess) << path;
    return volume;
  }

  // The tests pick partitions by index: gpt_ holds the EFI system partition, the MSR, the data
  // partition and an unformatted one; mbr_[2] is the extended container.
  std::vector<SfdiskPartition> gpt_, mbr_;
};

// Every data partition is a volume, and what it reports is what the outside
// tools read in the same bytes; nothing is written to the images.
TEST_F(SimVolumesTest, DataPartitionsAreVolumesAsBlkidAndNtfsinfoSeeThem) {
  make_samples();
  write_state(R"({"disks": [{"number": 0}, {"number": 1}]})");
  // The sums are taken before the first question to the machine and compared at the end, so any
  // write on the way would show.
  const std::string gpt_sum = disk_testing::sha256(image(0));
  const std::string mbr_sum = disk_testing::sha256(image(1));

  struct Expected {
    uint32_t disk;
    SfdiskPartition partition;
  };
  // The MSR (gpt_[1]) and the extended container (mbr_[2]) are no volumes.
  const Expected expected[] = {{0, gpt_[0]}, {0, gpt_[2]}, {0, gpt_[3]}, {1, mbr_[0]}, {1, mbr_[1]}, {1, mbr_[3]}};
  // Names are compared by position, so the walk must go disk by disk in the order of the state and
  // by partition within a disk.
  const auto names = walk();
  ASSERT_EQ(names.size(), std::size(expected));
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& want = expected[i];
    SCOPED_TRACE(names[i]);
    // Only a GPT name can be foretold, as it is the partition's own GUID. MBR volumes get a
    // generated one and are recognised by their extents below.
    if (want.disk == 0) {
      EXPECT_EQ(names[i], "\\\\?\\Volume{" + lower(want.partition.uuid) + "}\\");
    }
    auto volume = open_volume(strip(names[i]));
    ASSERT_TRUE(volume);

    std::vector<DiskExtent> extents;
    uint32_t bytes = 0;
    ASSERT_EQ(volume->get_disk_extents(1024, extents, bytes), kErrorSuccess);
    // One extent follows the head, which makes 8 + 24 = 32 bytes.
    EXPECT_EQ(bytes, kVolumeDiskExtentsHeadBytes + kDiskExtentBytes);
    EXPECT_EQ(extents, (std::vector<DiskExtent>{{want.disk, static_cast<int64_t>(want.partition.start),
                                                 static_cast<int64_t>(want.partition.size)}}));

    const auto blkid = disk_testing::blkid_probe(image(want.disk), want.partition.start);
    VolumeInformation information;
    const int32_t result = volume->get_volume_information(information);
    NtfsVolumeData ntfs;
    // Asked for every volume, formatted or not, and judged further down: FAT volumes must answer
    // kErrorInvalidFunction.
    const int32_t ntfs_result = volume->get_ntfs_volume_data(112, ntfs, bytes);
    // An empty probe means that blkid finds no file system there, as in the unformatted partition.
    // The volume still exists and has extents, but there is no label or serial to compare.
    if (blkid.empty()) {
      EXPECT_EQ(result, kErrorUnrecognizedVolume);
      continue;
    }
    ASSERT_EQ(result, kErrorSuccess);
    const std::string type = blkid.at("TYPE");
    // blkid may leave VERSION out, and at() would throw then, hence the count first.
    const std::string version = blkid.count("VERSION") ? blkid.at("VERSION") : "";
    // Windows names differ from blkid's: a type other than ntfs becomes FAT32 if the version says
    // so, and anything else, FAT16 for instance, is plain FAT.
    const std::string file_system = type == "ntfs" ? "NTFS" : version == "FAT32" ? "FAT32" : "FAT";
    EXPECT_EQ(information.file_system, file_system);
    EXPECT_EQ(information.label, blkid.at("LABEL"));
    EXPECT_EQ(information.serial_number, disk_testing::serial_from_blkid_uuid(blkid.at("UUID")));
    EXPECT_NE(information.fs_flags, 0u);
    if (type == "ntfs") {
      ASSERT_EQ(ntfs_result, kErrorSuccess);
      EXPECT_EQ(bytes, 112u); // the data block and as much of the extended block as fits
      EXPECT_EQ(fmt::format("{}.{}", ntfs.major_version, ntfs.minor_version),
                disk_testing::ntfsinfo_version(image(want.disk), want.partition.start, want.partition.size,
                                               folder_ / "copied.ntfs"));
    } else {
      EXPECT_EQ(ntfs_result, kErrorInvalidFunction);
    }
  }
  EXPECT_EQ(disk_testing::sha256(image(0)), gpt_sum);
  EXPECT_EQ(disk_testing::sha256(image(1)), mbr_sum);
}

// An MBR partition's volume GUID is made once and then kept in state.json,
// so later walks and other machine objects see the same name.
TEST_F(SimVolumesTest, MbrVolumeGuidsAreKeptInTheStateFile) {
  disk_testing::make_sample_mbr_disk(image(1));
  write_state(R"({"disks": [{"number": 1}]})");
  const auto first = walk();
  // The sample has four partition entries and the extended container is no volume, which leaves
  // three.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_NE(first[0], first[1]);
  set_machine_folder(folder_.string()); // a fresh machine object over the same folder
  EXPECT_EQ(walk(), first);
  std::ifstream in(folder_ / "state.json");
  const auto state = nlohmann::json::parse(in);
  ASSERT_TRUE(state.contains("mbr_volume_guids"));
  EXPECT_EQ(state["mbr_volume_guids"].size(), 3u);
  // The part after the colon is the partition's start in bytes, not sectors: 2048 x 512 = 1048576.
  EXPECT_TRUE(state["mbr_volume_guids"].contains(fmt::format("1a2b3c4d:{}", 2048 * 512)));
}

TEST_F(SimVolumesTest, MountPointsDeviceNamesAndWindowsPathsReachTheTiedVolume) {
  make_samples();
  fs::create_directories(folder_ / "volumes/d/dir");
  // An entry is tied to its partition by disk number and byte offset, so the offsets come from
  // sfdisk's reading. The first volume gets a host folder for its files, the second only a letter.
  // The doubled braces are fmt's escapes for single ones.
  write_state(fmt::format(R"({{"disks": [{{"number": 0}}, {{"number": 1}}],
      "volumes": [{{"disk": 0, "offset": {}, "mount_paths": ["D:\\", "C:\\Mounts\\Data"], "folder": "volumes/d"}},
                  {{"disk": 1, "offset": {}, "mount_paths": ["E:\\"]}}]}})",
                          gpt_[2].start, mbr_[0].start));
  const auto machine = current_machine();
  const std::string data = "\\\\?\\Volume{" + lower(gpt_[2].uuid) + "}\\";
  std::string name;
  EXPECT_EQ(machine->get_volume_name_for_mount_point("D:\\", 260, name), kErrorSuccess);
  EXPECT_EQ(name, data);
  // Letters match in either case. The capacity of 50 is the exact minimum: the name has 4 + 6 + 1
  // + 36 + 1 + 1 = 49 characters plus the terminating zero, so 49 is refused below.
  EXPECT_EQ(machine->get_volume_name_for_mount_point("d:\\", 50, name), kErrorSuccess);
  EXPECT_EQ(machine->get_volume_name_for_mount_point("C:\\Mounts\\Data\\", 260, name), kErrorSuccess);
  EXPECT_EQ(name, data);
  EXPECT_EQ(machine->get_volume_name_for_mount_point(data, 260, name), kErrorSuccess);
  EXPECT_EQ(name, data);
  // The walk lists ESP, data, unformatted, then the MBR volumes: the data
  // volume is the second device.
  EXPECT_EQ(machine->get_volume_name_for_mount_point("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume2\\", 260, name),
            kErrorSuccess);
  EXPECT_EQ(name, data);
  EXPECT_EQ(machine->get_volume_name_for_mount_point("D:", 260, name), kErrorInvalidName);
  EXPECT_EQ(machine->get_volume_name_for_mount_point("D:\\", 49, name), kErrorFilenameExcedRange);
  EXPECT_EQ(machine->get_volume_name_for_mount_point("F:\\", 260, name), kErrorFileNotFound);

  std::vector<std::string> paths;
  uint32_t needed = 0;
  EXPECT_EQ(machine->get_volume_path_names(data, 260, paths, needed), kErrorSuccess);
  // The second path was written without its final backslash in the state and comes back with one.
  EXPECT_EQ(paths, (std::vector<std::string>{"D:\\", "C:\\Mounts\\Data\\"}));

  std::string mbr_volume;
  ASSERT_EQ(machine->get_volume_name_for_mount_point("E:\\", 260, mbr_volume), kErrorSuccess);
  std::string unknown = data;
  // Counted from the end come the backslash, the closing brace and then the last GUID digit, which
  // is changed here. The result is a well-formed name that belongs to no volume.
  unknown.replace(unknown.size() - 3, 1, unknown[unknown.size() - 3] == '0' ? "1" : "0");
  struct Case {
    std::string path;
    int32_t result;
    std::string host;
  };
  // The errors tell cases apart: path not found for a volume that does not exist, not supported
  // for one without a host folder, access denied when ".." climbs above the root. D:\dir\..\..\x
  // goes down one step and up two, so it is denied. The target need not exist, as x.pva and job.d
  // are never created, and a path that is already a host path passes unchanged.
  const Case cases[] = {
      {"D:\\dir", kErrorSuccess, (folder_ / "volumes/d/dir").string()},
      // By the volume's name, as a dialog names a volume: its folder too.
      {data + "dir\\x.pva", kErrorSuccess, (folder_ / "volumes/d/dir/x.pva").string()},
      {upper(data) + "dir", kErrorSuccess, (folder_ / "volumes/d/dir").string()},
      {data, kErrorSuccess, (folder_ / "volumes/d/").string()},
      {data.substr(0, data.size() - 1), kErrorSuccess, (folder_ / "volumes/d/").string()},
      {data.substr(0, data.size() - 1) + "x\\dir", kErrorPathNotFound, ""},
      {unknown + "dir", kErrorPathNotFound, ""},
      {mbr_volume + "file.iso", kErrorNotSupported, ""},
      {data + "dir\\..\\..\\x", kErrorAccessDenied, ""},
      {"\\\\?\\D:\\dir", kErrorSuccess, (folder_ / "volumes/d/dir").string()},
      {"c:\\mounts\\data\\dir", kErrorSuccess, (folder_ / "volumes/d/dir").string()},
      {"E:\\file.iso", kErrorNotSupported, ""}, // its files live inside its partition
      {"G:\\x", kErrorPathNotFound, ""},
      {"/var/tmp/x", kErrorSuccess, "/var/tmp/x"},
      // Doubled separators stay inside the volume; a parent never leaves it.
      {"D:\\/job.d", kErrorSuccess, (folder_ / "volumes/d/job.d").string()},
      {"D:\\\\\\dir\\x", kErrorSuccess, (folder_ / "volumes/d/dir/x").string()},
      {"D:\\", kErrorSuccess, (folder_ / "volumes/d/").string()},
      {"D:\\..\\..\\etc", kErrorAccessDenied, ""},
      {"D:\\dir\\..\\..\\x", kErrorAccessDenied, ""},
  };
  for (const auto& c : cases) {
    std::string host;
    EXPECT_EQ(machine->resolve_windows_path(c.path, host), c.result) << c.path;
    if (c.result == kErrorSuccess) {
      // Normalising removes doubled separators from the answer but keeps a trailing slash, so the
      // root of a volume has to come back with one.
      EXPECT_EQ(fs::path(host).lexically_normal(), fs::path(c.host)) << c.path;
    }
  }
  auto by_letter = open_volume("\\\\.\\D:");
  std::vector<DiskExtent> extents;
  uint32_t bytes = 0;
  ASSERT_EQ(by_letter->get_disk_extents(1024, extents, bytes), kErrorSuccess);
  EXPECT_EQ(extents.front().starting_offset, static_cast<int64_t>(gpt_[2].start));
}

// The setting decides two things apart from each other: whether a walk shows the EFI system
// volume, and whether it opens by name. Hidden volumes can still be opened in the by_name mode.
TEST_F(SimVolumesTest, EfiSystemVolumesAreListedReadableByNameOrUnreadable) {
  make_samples();
  const std::string esp = "\\\\?\\Volume{" + lower(gpt_[0].uuid) + "}";
  struct Case {
    const char* mode;
    bool listed;
    int32_t open;
  };
  const Case cases[] = {
      {"listed", true, kErrorSuccess}, {"by_name", false, kErrorSuccess}, {"unreadable", false, kErrorAccessDenied}};
  for (const auto& c : cases) {
    write_state(fmt::format(R"({{"disks": [{{"number": 0}}], "efi_volumes": "{}"}})", c.mode));
    const auto names = walk();
    EXPECT_EQ(std::count(names.begin(), names.end(), esp + "\\"), c.listed ? 1 : 0) << c.mode;
    // Disk 0 has three volumes, so hiding the EFI system volume leaves the data volume and the
    // unformatted one.
    EXPECT_EQ(names.size(), c.listed ? 3u : 2u) << c.mode;
    std::unique_ptr<VolumeHandle> volume;
    EXPECT_EQ(current_machine()->open_volume(esp, kGenericRead, volume), c.open) << c.mode;
  }
}

// Spanned and mirrored volumes stand on extents of their own; a walk keeps
// the buffer rules and the scripted faults.
TEST_F(SimVolumesTest, SpannedVolumesWalkBuffersAndFaults) {
  // Builds 43 extents of 1 MiB each, one after the other from 1 MiB on. A buffer of 1024 bytes
  // holds (1024 - 8) / 24 = 42 whole extents, so 43 is the smallest number that does not fit.
  std::string many;
  for (int i = 0; i < 43; ++i)
    many += fmt::format("{}{{\"disk\": 0, \"offset\": {}, \"length\": 1048576}}", i ? "," : "", (i + 1) * 1048576);
  // No disks are listed here: these volumes have their names and extents from the state alone, and
  // the first its label and serial number too.
  write_state(R"({"volumes": [
      {"name": "\\\\?\\Volume{5a4e0000-0000-0000-0000-000000000001}\\", "label": "Span", "serial": 4660,
       "extents": [{"disk": 0, "offset": 1048576, "length": 4194304}, {"disk": 0, "offset": 9437184, "length": 2097152}]},
      {"name": "\\\\?\\Volume{5a4e0000-0000-0000-0000-000000000002}\\", "extents": [)" +
              many + R"(]}]})");
  const auto names = walk();
  ASSERT_EQ(names.size(), 2u);
  auto span = open_volume(strip(names[0]));
  std::vector<DiskExtent> extents;
  uint32_t bytes = 0;
  ASSERT_EQ(span->get_disk_extents(1024, extents, bytes), kErrorSuccess);
  EXPECT_EQ(extents.size(), 2u);
  EXPECT_EQ(bytes, 8u + 2 * 24u);
  VolumeInformation information;
  ASSERT_EQ(span->get_volume_information(information), kErrorSuccess);
  // The entry names no file system, so NTFS is the default.
  EXPECT_EQ(information.file_system, "NTFS");
  EXPECT_EQ(information.label, "Span");
  EXPECT_EQ(information.serial_number, 4660u);
  // 43 extents need 8 + 43 x 24 = 1040 bytes.
  auto wide = open_volume(strip(names[1]));
  EXPECT_EQ(wide->get_disk_extents(1024, extents, bytes), kErrorMoreData);
  EXPECT_EQ(wide->get_disk_extents(1040, extents, bytes), kErrorSuccess);

  std::string name;
  std::unique_ptr<VolumeWalk> volumes;
  // The walk has the same limit as the mount point lookup: 49 characters and a zero need 50.
  EXPECT_EQ(current_machine()->find_first_volume(49, name, volumes), kErrorFilenameExcedRange);
  EXPECT_EQ(walk(50), names);

  write_state(R"({"volumes": [{"folder": "a"}, {"folder": "b"}],
                  "faults": [{"interface": "volume", "operation": "find_next", "call": 1, "error": 21}]})");
  ASSERT_EQ(current_machine()->find_first_volume(260, name, volumes), kErrorSuccess);
  // The fault hits the first next call only and uses up no volume: the call after it still
  // delivers the second one, and the third reports the end. A caller may therefore go on after a
  // failed step.
  EXPECT_EQ(volumes->next(260, name), 21);
  EXPECT_EQ(volumes->next(260, name), kErrorSuccess);
  EXPECT_EQ(volumes->next(260, name), kErrorNoMoreFiles);

  write_state("{}");
  // Without volumes the first call itself reports the end of the walk, so callers must not take
  // this code for a failure.
  EXPECT_EQ(current_machine()->find_first_volume(260, name, volumes), kErrorNoMoreFiles);
}

TEST_F(SimVolumesTest, SystemDirectoriesDefaultToThoseOfAWindowsInstall) {
  std::string windows, profiles;
  write_state("{}");
  EXPECT_EQ(current_machine()->get_windows_directory(windows), kErrorSuccess);
  EXPECT_EQ(current_machine()->get_profiles_directory(profiles), kErrorSuccess);
  EXPECT_EQ(windows, "C:\\Windows");
  EXPECT_EQ(profiles, "C:\\Users");
  // Only the Windows directory is replaced. The fault hits the profiles call alone, so the two
  // directories are answered independently.
  write_state(
      R"({"windows_directory": "D:\\WINNT", "faults": [{"interface": "system", "operation": "profiles_directory", "error": 5}]})");
  EXPECT_EQ(current_machine()->get_windows_directory(windows), kErrorSuccess);
  EXPECT_EQ(windows, "D:\\WINNT");
  EXPECT_EQ(current_machine()->get_profiles_directory(profiles), kErrorAccessDenied);
  // The host has no such directory and answers file not found instead of the default.
  EXPECT_EQ(make_host_machine()->get_windows_directory(windows), kErrorFileNotFound);
}

} // namespace
} // namespace platform
