/*
 * Formats 64 MiB disk images through format_disk and reads the result back with outside tools, raw
 * bytes and hashes, so the code under test is not its own witness. The fixture writes the machine
 * state, creates the image and lays an old partition table on it; a test then formats disk 0 as
 * style 1 (GPT), 0 (MBR with boot code) or 2 (MBR without). Refusals are checked by hashing the
 * image before and after. Callers can pass the identities they accept, a place for the identity
 * left behind, and a chosen GUID.
 */
#include "disk/disk_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/guid.h"
#include "common/service_registry.h"
#include "disk/tests/logged_lines.h"
#include "platform/machine.h"
#include "platform/testing/disk_image_tools.h"

namespace virel {
namespace {

using platform::disk_testing::quoted;
using platform::disk_testing::read_bytes;
using platform::disk_testing::run;
using platform::disk_testing::sha256;

constexpr uint64_t kMiB = 1024 * 1024;

// The setting disk.mbr_boot_file for the life of the object.
class BootFileSetting {
public:
  // The new stack must be pushed before the service, so that destroying it in the destructor takes
  // this Config away and uncovers the settings below. Objects of this class therefore have to end
  // in reverse order of creation. The path goes into a single-quoted YAML string: backslashes stay
  // literal, but it must not contain a single quote.
  explicit BootFileSetting(const std::string& path) {
    push_stack();
    auto config = std::make_unique<Config>(false);
    config->load_yaml("disk:\n  mbr_boot_file: '" + path + "'\n");
    push_service(std::make_unique<Initializer<Config>>(std::move(config)));
  }
  ~BootFileSetting() { destroy_stack(); }
  // A copy would destroy the service stack a second time.
  BootFileSetting(const BootFileSetting&) = delete;
  BootFileSetting& operator=(const BootFileSetting&) = delete;
};

class DiskFormatTest : public platform::disk_testing::MachineFolderTest {
protected:
  // The quoted image path is appended to table_command, so the command must end where its tool
  // expects the device. A failed ASSERT returns from this helper and not from the calling test.
  // The state written here replaces an earlier one, so tests that script faults or volumes write
  // theirs afterwards.
  void make_disk(uint32_t sector_size, const std::string& table_command) {
    write_state(fmt::format(R"({{"disks": [{{"number": 0, "sector_size": {}}}]}})", sector_size));
    const auto path = make_image(0, 64 * kMiB);
    int status = 0;
    run(table_command + " " + quoted(path), &status);
    ASSERT_EQ(status, 0) << table_command;
  }
  std::vector<uint8_t> boot_file_code() {
    auto bytes = read_bytes(kDefaultMbrBootFile, 0, kMbrBootCodeBytes);
    // Without this check, a sector that never received boot code could match a blank expectation.
    EXPECT_NE(bytes, std::vector<uint8_t>(kMbrBootCodeBytes, 0)) << "syslinux-common's mbr.bin is missing";
    return bytes;
  }
  // Each call starts from an empty layout. Leaving out expected gives an empty list of accepted
  // identities, which lets the format run on whatever disk has the number.
  bool format(int32_t style, std::error_code& error, const std::optional<DiskIdentity>& expected = std::nullopt,
              DiskIdentity* left = nullptr) {
    StorageLayout layout;
    std::vector<DiskIdentity> accepted;
    if (expected) accepted.push_back(*expected);
    return format_disk(layout, 0, style, error, accepted, left);
  }
  // The disk GUID is fixed so that the identity test can expect it as text.
  const std::string kGptTable = "sgdisk -o -U 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0 -n 1:0:+8M -n 2:0:+8M";
  // The doubled backslashes reach printf as \n, and the appended path becomes the argument of
  // sfdisk at the end of the pipe.
  const std::string kMbrTable = "printf 'label: dos\\nlabel-id: 0x1234abcd\\n,8M,7,*\\n,8M,c\\n' | sfdisk -q";
};

TEST_F(DiskFormatTest, GptGetsANewDiskGuidAndRoomFor128Entries) {
  make_disk(512, kMbrTable);
  std::error_code error;
  DiskIdentity left;
  ASSERT_TRUE(format(1, error, std::nullopt, &left));
  EXPECT_FALSE(error);
  const std::string printed = run("sgdisk -p " + quoted(image(0)));
  EXPECT_NE(printed.find("Partition table holds up to 128 entries"), std::string::npos) << printed;
  EXPECT_NE(run("sgdisk -v " + quoted(image(0))).find("No problems found."), std::string::npos);
  EXPECT_EQ(left.style, 1u);
  EXPECT_EQ(left.size, 64 * kMiB);
  // format_guid puts braces around 36 characters in lower case, while sgdisk prints them bare and
  // in upper case.
  std::string guid = format_guid(left.gpt_disk_id).substr(1, 36);
  std::transform(guid.begin(), guid.end(), guid.begin(), ::toupper);
  EXPECT_NE(printed.find("Disk identifier (GUID): " + guid), std::string::npos) << printed;
  EXPECT_TRUE(platform::disk_testing::parted(image(0)).empty());

  // A second initialisation draws another GUID.
  DiskIdentity again;
  ASSERT_TRUE(format(1, error, std::nullopt, &again));
  EXPECT_NE(again.gpt_disk_id, left.gpt_disk_id);
}

TEST_F(DiskFormatTest, MbrGetsTheBootCodeOfTheSettingAndKeepsTheRestOfTheSector) {
  for (uint32_t sector_size : {512u, 4096u}) {
    SCOPED_TRACE(sector_size);
    make_disk(sector_size, kGptTable);
    std::error_code error;
    DiskIdentity left;
    ASSERT_TRUE(format(0, error, std::nullopt, &left)) << error.message();
    const auto sector = read_bytes(image(0), 0, 512);
    EXPECT_EQ(std::vector<uint8_t>(sector.begin(), sector.begin() + kMbrBootCodeBytes), boot_file_code());
    // Bytes 435 to 439, just before the signature, must be zero; a boot file with code there is
    // refused, as a later test shows.
    EXPECT_EQ(std::vector<uint8_t>(sector.begin() + 435, sector.begin() + 440), std::vector<uint8_t>(5, 0));
    // The signature is stored little-endian: bytes 5a 4b 00 00 read as 0x4b5a. It stays below
    // 65536 because it comes from the 16-bit Data2 field of a GUID.
    const uint32_t signature = sector[440] | sector[441] << 8 | sector[442] << 16 | sector[443] << 24;
    EXPECT_LT(signature, 65536u);
    EXPECT_EQ(left.style, 0u);
    EXPECT_EQ(left.mbr_signature, signature);
    // These 64 bytes are the four 16-byte partition entries; zeros mean the old partitions are
    // gone.
    EXPECT_EQ(std::vector<uint8_t>(sector.begin() + 446, sector.begin() + 510), std::vector<uint8_t>(64, 0));
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[511], 0xAA);
    const std::string listed = run(fmt::format("fdisk -b {} -l {}", sector_size, quoted(image(0))));
    EXPECT_NE(listed.find("Disklabel type: dos"), std::string::npos) << listed;
    EXPECT_NE(run("sfdisk -V " + quoted(image(0))).find("No errors detected."), std::string::npos);
  }
}

TEST_F(DiskFormatTest, StyleTwoMakesAnMbrWithoutBootCode) {
  make_disk(512, kGptTable);
  std::error_code error;
  ASSERT_TRUE(format(2, error));
  // The old disk had a GPT, so the dos label below shows that style 2 does write a new table and
  // merely omits the code.
  EXPECT_EQ(read_bytes(image(0), 0, 440), std::vector<uint8_t>(440, 0));
  EXPECT_NE(run("fdisk -l " + quoted(image(0))).find("Disklabel type: dos"), std::string::npos);
}

TEST_F(DiskFormatTest, AnUnfitBootFileFailsBeforeTheDiskIsOpened) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes; // empty: no file
    int32_t error;
  };
  // Starts from boot code of the accepted length and sets one byte in the stretch from 435 to 439,
  // so that byte is the sole reason for refusal.
  std::vector<uint8_t> ends_in_code = read_bytes(kDefaultMbrBootFile, 0, 440);
  ends_in_code[437] = 0x90;
  // A file of 512 bytes is refused rather than cut down, and one of 435 is refused rather than
  // padded.
  const std::vector<Case> cases = {
      {"missing", {}, 2},
      {"a whole sector", std::vector<uint8_t>(512, 0x90), 13},
      {"too short", std::vector<uint8_t>(435, 0x90), 13},
      {"code over the signature's lead-in", ends_in_code, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_disk(512, kGptTable);
    const std::string before = sha256(image(0));
    const auto boot_file = folder_ / "boot.bin";
    // Clears the file of the previous round; the missing case depends on it.
    std::filesystem::remove(boot_file);
    if (!c.bytes.empty()) {
      // The temporary stream closes at the end of this statement, so the bytes are on file before
      // the format reads them.
      std::ofstream(boot_file, std::ios::binary)
          .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
    }
    BootFileSetting setting(boot_file.string());
    testing::LogCapture log;
    std::error_code error;
    EXPECT_FALSE(format(0, error));
    EXPECT_EQ(error.value(), c.error);
    EXPECT_EQ(sha256(image(0)), before);
    const auto errors = testing::logged(log, 'E');
    ASSERT_FALSE(errors.empty());
    // rfind with position 0 matches at the start alone, which makes this a prefix test and leaves
    // the rest of the message open.
    EXPECT_EQ(errors[0].message.rfind("failed to load MBR boot code " + boot_file.string(), 0), 0u)
        << errors[0].message;
  }
}

TEST_F(DiskFormatTest, AnotherDiskUnderTheNumberIsLeftAlone) {
  make_disk(512, kGptTable);
  DiskIdentity identity;
  ASSERT_EQ(read_disk_identity(0, identity), 0);
  EXPECT_EQ(describe(identity), "size 67108864 GPT {0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}");

  DiskIdentity other = identity;
  // One flipped bit in the GUID is enough to make it another disk.
  other.gpt_disk_id.Data1 ^= 1;
  const std::string before = sha256(image(0));
  std::error_code error;
  EXPECT_FALSE(format(1, error, other));
  EXPECT_EQ(error.value(), kErrorMediaChanged);
  EXPECT_EQ(sha256(image(0)), before);

  // Starting again from the real identity leaves the size as the one difference.
  other = identity;
  other.size += 512;
  // The assignment clears the previous code before the call receives the same object.
  EXPECT_FALSE(format(1, error = {}, other));
  EXPECT_EQ(error.value(), kErrorMediaChanged);
  EXPECT_EQ(sha256(image(0)), before);

  // The match is made against the disk as it was, so changing its style from GPT to MBR is no
  // obstacle.
  EXPECT_TRUE(format(0, error = {}, identity));
  EXPECT_FALSE(error);
}

TEST_F(DiskFormatTest, AChosenDiskGuidIsWrittenAndAcceptedOnTheNextFormat) {
  // What a plan chose before the format, as GPT disk GUID and as the source
  // of the MBR signature (Data2 0x4b5a).
  const GUID chosen = parse_guid("{7a6b5c4d-4b5a-4c3d-9e8f-0a1b2c3d4e5f}");
  struct Case {
    const char* name;
    int32_t style;
    const char* shown; // what an outside tool reads back
  };
  const Case cases[] = {
      {"GPT", 1, "Disk identifier (GUID): 7A6B5C4D-4B5A-4C3D-9E8F-0A1B2C3D4E5F"},
      {"MBR", 0, "Disk identifier: 0x00004b5a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_disk(512, kGptTable);
    DiskIdentity before;
    ASSERT_EQ(read_disk_identity(0, before), 0);
    // Worked out before the disk is touched, from size, style and GUID alone. For MBR the
    // signature is Data2, so 0x4b5a is shown by fdisk as 0x00004b5a.
    const DiskIdentity after = formatted_disk_identity(before.size, c.style, chosen);
    StorageLayout layout;
    std::error_code error;
    DiskIdentity left;
    ASSERT_TRUE(format_disk(layout, 0, c.style, error, {before}, &left, chosen)) << error.message();
    EXPECT_EQ(left, after);
    const std::string shown = run((c.style == 1 ? "sgdisk -p " : "fdisk -l ") + quoted(image(0)));
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;

    // Run again (a format whose completion was lost): the disk now carries
    // the identity it was to get, which the caller may accept beside the
    // one it had; a disk carrying neither is left alone.
    EXPECT_FALSE(format_disk(layout, 0, c.style, error = {}, {before}, nullptr, chosen));
    EXPECT_EQ(error.value(), kErrorMediaChanged);
    EXPECT_TRUE(format_disk(layout, 0, c.style, error = {}, {before, after}, &left, chosen)) << error.message();
    EXPECT_EQ(left, after);
    EXPECT_TRUE(platform::disk_testing::parted(image(0)).empty());
  }

  // A nil choice is no choice: the format draws a GUID of its own.
  make_disk(512, kMbrTable);
  StorageLayout layout;
  std::error_code error;
  DiskIdentity left;
  ASSERT_TRUE(format_disk(layout, 0, 1, error, {}, &left, GUID{}));
  EXPECT_FALSE(is_nil(left.gpt_disk_id));
}

TEST_F(DiskFormatTest, FailuresOfTheSteps) {
  struct Case {
    const char* fault;
    bool result;
    int32_t error;
  };
  const std::vector<Case> cases = {
      {"open", false, 5},
      {"delete_drive_layout", true, 0}, // logged only
      {"update_properties", true, 0},
      {"create_disk", false, 19},
      {"write", false, 29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    make_disk(512, kGptTable);
    // An expected error of 0 cannot serve as the injected one, so those rows inject 31 to make the
    // step really fail.
    const int32_t code = c.error != 0 ? c.error : 31;
    // Doubled braces are literal braces to fmt; the single pairs take the operation and the code.
    write_state(fmt::format(R"({{"disks": [{{"number": 0}}],
                               "faults": [{{"interface": "disk", "operation": "{}", "error": {}}}]}})",
                            c.fault, code));
    testing::LogCapture log;
    std::error_code error;
    EXPECT_EQ(format(0, error), c.result);
    EXPECT_EQ(error.value(), c.error);
    bool success_line = false;
    for (const auto& line : testing::logged(log)) success_line |= line.message == "updated MBR boot data successfully.";
    EXPECT_EQ(success_line, c.result);
  }
}

TEST_F(DiskFormatTest, TheDisksVolumesLoseTheirMountPointsFirst) {
  make_disk(512, "sgdisk -o -n 1:2048:+8M -t 1:0700 -n 2:0:+8M -t 2:0700");
  // Offset 1048576 is sector 2048 times 512, the start of partition 1, which ties the first volume
  // to disk 0. Its drive letter and folder mount are to go, while F: belongs to a volume with no
  // disk.
  write_state(R"({"disks": [{"number": 0}], "volumes": [
      {"disk": 0, "offset": 1048576, "mount_paths": ["E:\\", "C:\\Mnt\\E\\"]},
      {"name": "\\\\?\\Volume{7b6f4e3d-2d1c-4b09-9887-766554433221}\\", "total_bytes": 1, "free_bytes": 1,
       "mount_paths": ["F:\\"]}]})");
  std::error_code error;
  StorageLayout layout;
  ASSERT_TRUE(format_disk(layout, 0, 1, error));
  std::vector<std::string> drives;
  ASSERT_EQ(platform::current_machine()->get_logical_drive_strings(drives), 0);
  EXPECT_EQ(drives, std::vector<std::string>{"F:\\"}); // the volume on no disk keeps its letter
  ASSERT_TRUE(layout.find_disk(0).has_value());        // the discovery stays in the layout
}

} // namespace
} // namespace virel
