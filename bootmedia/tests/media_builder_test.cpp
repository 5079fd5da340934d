// Media from a recovery environment of the tests' own, through the media
// script's stand-in on a simulated machine; the ISO image read back with
// xorriso and wimlib's tools, the USB sticks with sfdisk, blkid and mtools.

#include "bootmedia/media_builder.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bootmedia/tests/media_fixture.h"
#include "common/process.h"
#include "platform/image_servicing.h"
#include "platform/machine.h"

namespace bootmedia {
namespace {

namespace fs = std::filesystem;
using testing::MediaFolderTest;
using testing::quoted;
using testing::read_file;
using testing::run;
using testing::write_file;

// Runs whole boot-media jobs, to an ISO file or to a USB stick, and judges them by exit code, by
// the lines reported and by what outside tools read back from the result. Two fixtures share a
// media folder, program and simulated machine made anew for each test; each gives out reporters
// that append to its own list of lines. ISO jobs go straight to create_iso_media. A stick has to
// pass through confirm_usb_target first, whose answer travels in the job to create_usb_media. Jobs
// that must not write are checked by comparing SHA-256 digests taken before and after.
class MediaBuilderTest : public MediaFolderTest {
protected:
  void SetUp() override {
    MediaFolderTest::SetUp();
    // A cancel request is kept outside the fixture, so one left over from another test would end
    // the next job at its first checkpoint. It is cleared on both sides of every test.
    clear_media_cancel();
  }
  void TearDown() override {
    clear_media_cancel();
    MediaFolderTest::TearDown();
  }

  // Fills in just the fields an ISO job needs. The drivers folder and the continue_on_error choice
  // keep their defaults, and a test that wants them sets them on the returned copy.
  MediaJob job(const fs::path& target) const {
    MediaJob j;
    j.media_folder = media().string();
    j.target = target.string();
    j.program_path = program().string();
    return j;
  }
  // Each call returns a new reporter, but they all append to the same lines_, so a test that runs
  // a second job clears the list first. The reporter holds this and must not outlive the fixture.
  MediaReporter reporter() {
    return MediaReporter([this](const std::string& line) { lines_.push_back(line); }, {});
  }
  // Compares whole lines, so a line that merely contains the text does not count.
  bool saw(const std::string& line) const { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); }

  std::vector<std::string> lines_;
};

TEST_F(MediaBuilderTest, AnIsoImageCarriesBothBootEntriesAndTheServicedImage) {
  const fs::path iso = temp_ / "media.iso";
  // The target already exists and is no ISO image. The job has to replace it, or xorriso would
  // find nothing to read below.
  write_file(iso, "an older image");
  auto result = create_iso_media(reporter(), job(iso));
  ASSERT_EQ(result.code, 0) << result.message;
  // Stops the test here when lines are missing, since front, back and the fixed indexes below need
  // them.
  ASSERT_GE(lines_.size(), 5u);
  EXPECT_EQ(lines_.front(), "Preparing files for boot drive: " + iso.string());
  EXPECT_EQ(lines_[1], "Mounting and injecting drivers and files: " + mount().string());
  EXPECT_EQ(lines_[2], "Done injecting files and drivers into image: " + mount().string());
  EXPECT_EQ(lines_[3], "Begin create bootable media : " + mount().string());
  EXPECT_EQ(lines_.back(), "Done creating bootable media.");

  // The report names the boot entries and the paths of their images inside the ISO. Standard error
  // is merged in so that a failure shows xorriso's own messages too.
  std::string report = run("xorriso -indev " + quoted(iso) + " -report_el_torito plain 2>&1");
  EXPECT_NE(report.find("BIOS"), std::string::npos) << report;
  EXPECT_NE(report.find("UEFI"), std::string::npos) << report;
  EXPECT_NE(report.find("/boot/etfsboot.com"), std::string::npos) << report;
  EXPECT_NE(report.find("/efi/microsoft/boot/efisys.bin"), std::string::npos) << report;

  const fs::path wim = temp_ / "from-iso.wim";
  int status = -1;
  // xorriso copies files out of an image to disk only with osirrox switched on. The image is
  // checked as it lies in the ISO, not as it lies in the media folder.
  run("xorriso -osirrox on -indev " + quoted(iso) + " -extract /sources/boot.wim " + quoted(wim), &status);
  ASSERT_EQ(status, 0);
  std::string verify = run("wimverify " + quoted(wim), &status);
  EXPECT_EQ(status, 0) << verify;
  std::string listing = run("wimdir " + quoted(wim) + " 1");
  // The newline after the name pins the end of the path: "/Windows/System32/dxq" followed by more
  // letters would not match.
  for (const char* name : {"dxq", "fips.so", "openssl", "Winpeshl.ini"})
    EXPECT_NE(listing.find(std::string("/Windows/System32/") + name + "\n"), std::string::npos) << name;
}

TEST_F(MediaBuilderTest, AFailedScriptReportsItsEndThenItsExitCode) {
  set_faults(R"([{"interface": "tool", "operation": "media_script", "error": 1}])");
  auto result = create_iso_media(reporter(), job(temp_ / "media.iso"));
  EXPECT_EQ(result.code, 1);
  ASSERT_GE(lines_.size(), 2u);
  // The "Done" line comes even when the script fails, so it is no sign of success by itself. The
  // failure line must follow it as the last one.
  EXPECT_EQ(lines_[lines_.size() - 2], "Done creating bootable media.");
  EXPECT_EQ(lines_.back(), "Failed to create bootable media, exit code 1.");

  // A media folder without its script fails the same way.
  lines_.clear();
  // Takes the scripted fault out again, so that the exit code below comes from the script that is
  // gone and not from the fault.
  set_faults("[]");
  fs::remove(media() / "MakeWinPEMedia.cmd");
  result = create_iso_media(reporter(), job(temp_ / "media.iso"));
  EXPECT_EQ(result.code, 9009);
  ASSERT_GE(lines_.size(), 2u);
  EXPECT_EQ(lines_[lines_.size() - 2], "Done creating bootable media.");
  EXPECT_EQ(lines_.back(), "Failed to create bootable media, exit code 9009.");
  EXPECT_FALSE(fs::exists(temp_ / "media.iso"));
}

// A script that writes a stick for minutes: each line reaches the page while
// the script still runs, a line split between two pieces arrives whole, and
// the last line without its newline arrives at the end.
TEST_F(MediaBuilderTest, TheScriptsLinesArriveAsItWritesThem) {
  // The runner is a global hook, so the real one is kept here and put back after the job.
  const virel::StreamingCommandRunner saved = virel::streaming_command_runner;
  std::vector<std::string> seen_while_running;
  virel::streaming_command_runner = [&](const std::function<void(std::string)>& on_output,
                                        const std::vector<std::string>& command, uint32_t& exit_code) {
    EXPECT_NE(command.at(0).find("MakeWinPEMedia.cmd"), std::string::npos);
    // One whole line and the first half of another. The first can be passed on at once, while
    // "Copying fi" has to wait for the piece that ends in a newline.
    on_output("Formatting the stick\r\nCopying fi");
    // A copy taken while the script is still running. Looking at lines_ after the job could not
    // tell prompt delivery from delivery at the end.
    seen_while_running = lines_;
    on_output("les\n");
    on_output("Success");
    exit_code = 0;
    // The full output is returned as well as streamed. The exact list expected below shows that
    // the job does not report these lines a second time.
    return std::string("Formatting the stick\r\nCopying files\nSuccess");
  };
  const auto result = create_iso_media(reporter(), job(temp_ / "media.iso"));
  // Put back before the first ASSERT, which would leave the test at once and let later tests run
  // with the fake script.
  virel::streaming_command_runner = saved;
  EXPECT_EQ(result.code, 0);
  EXPECT_TRUE(std::find(seen_while_running.begin(), seen_while_running.end(), "Formatting the stick") !=
              seen_while_running.end());
  const auto begun = std::find(lines_.begin(), lines_.end(), "Begin create bootable media : " + mount().string());
  ASSERT_NE(begun, lines_.end());
  // Compares everything after the "Begin" line, so a split, doubled or extra line fails the test.
  // The carriage return of the first line must be gone too.
  EXPECT_EQ(
      std::vector<std::string>(begun + 1, lines_.end()),
      (std::vector<std::string>{"Formatting the stick", "Copying files", "Success", "Done creating bootable media."}));
}

TEST_F(MediaBuilderTest, ACancelAtTheFirstCheckpointWritesNothing) {
  const std::string before = image_digest();
  // The request is made before the job starts, so the very first checkpoint meets it, before even
  // the "Preparing files" line is reported.
  request_media_cancel();
  auto result = create_iso_media(reporter(), job(temp_ / "media.iso"));
  EXPECT_EQ(result.code, 1223);
  EXPECT_EQ(result.message, "cancelled");
  EXPECT_EQ(lines_, (std::vector<std::string>{"Canceled"}));
  EXPECT_EQ(image_digest(), before);
  EXPECT_FALSE(fs::exists(temp_ / "media.iso"));
  // The job has used up the request, so it cannot stop the job after it.
  EXPECT_FALSE(take_media_cancel());
}

TEST_F(MediaBuilderTest, ARefusedDriverFailsTheJobUnlessErrorsAreToBeContinued) {
  // A good package on either side of one without [Version].
  write_file(temp_ / "drivers" / "a_net" / "net.inf", "[Version]\nClass=Net\n");
  write_file(temp_ / "drivers" / "a_net" / "net.sys", "net driver");
  write_file(temp_ / "drivers" / "b_broken" / "broken.inf", "[Strings]\nx=y\n");
  write_file(temp_ / "drivers" / "c_disk" / "disk.inf", "[Version]\nClass=DiskDrive\n");
  // Both cases work on the same boot.wim, and the stopping one comes first: it must leave the
  // image unchanged, so the second still starts from an image without drivers.
  struct Case {
    bool continue_on_error;
    int code;
  } cases[] = {{false, 1}, {true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.continue_on_error);
    lines_.clear();
    const std::string before = image_digest();
    // Each case has its own file name, so the check for the ISO's existence cannot be met by the
    // other case's result.
    const fs::path iso = temp_ / (c.continue_on_error ? "continued.iso" : "stopped.iso");
    MediaJob j = job(iso);
    j.drivers_folder = (temp_ / "drivers").string();
    j.continue_on_error = c.continue_on_error;
    auto result = create_iso_media(reporter(), j);
    EXPECT_EQ(result.code, c.code) << result.message;
    // Built from the error code through the same error class rather than spelled out, so the test
    // follows the system's wording of the message.
    const std::string refused =
        "Errors while injecting drivers: " +
        ImageRestoreLib::ImageRestoreError(platform::kServicingSectionNotFound, "").system_message_utf8;
    // The refusal is reported in both cases; continue_on_error changes only what happens after it.
    EXPECT_TRUE(saw(refused));
    EXPECT_EQ(fs::exists(iso), c.continue_on_error);
    // Lists the boot image in the media folder, which is the one the job services, not the copy
    // inside the ISO.
    const std::string listing = wimdir();
    if (c.continue_on_error) {
      EXPECT_TRUE(saw("Done creating bootable media."));
      EXPECT_NE(listing.find("/DriverStore/FileRepository/net.inf/net.sys"), std::string::npos) << listing;
      // This package sorts after the broken one, so finding it shows that the job went on past the
      // refusal and did not merely keep what came before.
      EXPECT_NE(listing.find("/DriverStore/FileRepository/disk.inf/disk.inf"), std::string::npos) << listing;
      EXPECT_EQ(listing.find("broken"), std::string::npos) << listing;
    } else {
      EXPECT_EQ(image_digest(), before);
      // The stopped job never gets as far as the media script.
      EXPECT_FALSE(saw("Begin create bootable media : " + mount().string()));
    }
  }
}

TEST_F(MediaBuilderTest, AnIsoPathWithQuotesAndAmpersandsIsOneArgument) {
  const fs::path iso = temp_ / "a&b \"c\" & echo x.iso";
  auto result = create_iso_media(reporter(), job(iso));
  ASSERT_EQ(result.code, 0) << result.message;
  EXPECT_TRUE(fs::is_regular_file(iso));
  // Were the path not kept together, a shell would end the command at the first ampersand and the
  // target would be just "a".
  EXPECT_FALSE(fs::exists(temp_ / "a"));
}

} // namespace
} // namespace bootmedia

namespace bootmedia {
namespace {

namespace fs = std::filesystem;
using testing::quoted;
using testing::run;

// The cast comes before the shift because 8 << 30 does not fit in a 32-bit int.
constexpr uint64_t kStickBytes = uint64_t{8} << 30;
constexpr uint64_t kSmallStickBytes = uint64_t{512} << 20;
// 1 MiB, which is sector 2048 of 512 bytes. The partition tables and the volume's offset in
// state.json spell out the same place as 2048 and 1048576, so all three must change together.
constexpr uint64_t kStart = 1 << 20;

// Gives the same answer to every question and keeps what was asked, so a test can check afterwards
// both the wording and how often the user was bothered.
class RecordingPrompts final : public MediaPrompts {
public:
  explicit RecordingPrompts(bool answer) : answer_(answer) {}
  bool confirm_erase(const std::string& volume, bool gpt, const std::string& question) override {
    asked.push_back({volume, gpt, question});
    return answer_;
  }
  struct Asked {
    std::string volume;
    bool gpt;
    std::string question;
  };
  std::vector<Asked> asked;

private:
  bool answer_;
};

class UsbMediaTest : public testing::MediaFolderTest {
protected:
  // disk1.img: a sparse stick on the USB bus at E:, GPT or MBR, its one
  // partition holding the file system given ("" for none). The tests that
  // write no media use small sticks: reading 8 GiB for a digest, and
  // formatting NTFS over it, would only make them slow.
  void make_stick(bool gpt, const std::string& file_system, uint64_t bytes = kSmallStickBytes) {
    // The path is the same on every call, so a second call in one test puts another stick in the
    // place of the first, at the same letter.
    stick_ = machine_folder() / "disk1.img";
    int status = -1;
    run(fmt::format("truncate -s {} {}", bytes, quoted(stick_)), &status);
    ASSERT_EQ(status, 0);
    // Leaves 1 MiB free before the partition and 1 MiB after it, where GPT keeps its backup table.
    // For 512 MiB this gives 510 MiB, or 1044480 sectors.
    const uint64_t sectors = (bytes - 2 * kStart) / 512;
    std::string table =
        gpt ? fmt::format("label: gpt\nstart=2048, size={}, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n", sectors)
            : fmt::format("label: dos\nstart=2048, size={}, type=7\n", sectors);
    run(fmt::format("printf '{}' | sfdisk -q {}", table, quoted(stick_)), &status);
    ASSERT_EQ(status, 0);
    // Must be written before the format below, which finds the partition through the letter E:. It
    // replaces the machine's whole state.
    write_file(machine_folder() / "state.json",
               R"({"disks": [{"number": 1, "bus_type": 7, "removable_media": true}],
                   "volumes": [{"disk": 1, "offset": 1048576, "mount_paths": ["E:\\"]}]})");
    if (!file_system.empty()) {
      // Starts as a failure, so a tool that never sets it cannot pass for one that succeeded.
      uint32_t exit_code = 1;
      std::string output;
      ASSERT_TRUE(platform::current_machine()->run_system_tool({"format", "E:", "/FS:" + file_system, "/Q", "/Y"},
                                                               output, exit_code));
      ASSERT_EQ(exit_code, 0u) << output;
    }
  }
  std::string stick_digest() const { return platform::disk_testing::sha256(stick_); }
  MediaReporter reporter() {
    return MediaReporter([this](const std::string& line) { lines_.push_back(line); }, {});
  }

  fs::path stick_;
  std::vector<std::string> lines_;
};

TEST_F(UsbMediaTest, EveryStickIsAskedAboutAndNoLeavesItAsItWas) {
  struct Case {
    const char* name;
    bool gpt;
    const char* file_system;
  } cases[] = {{"GPT", true, "FAT32"}, {"NTFS", false, "NTFS"}, {"FAT32", false, "FAT32"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_stick(c.gpt, c.file_system);
    const std::string before = stick_digest();
    // New prompts for each stick, so the count of one below belongs to this stick alone.
    RecordingPrompts no(false);
    EXPECT_FALSE(confirm_usb_target(no, reporter(), "E:\\"));
    ASSERT_EQ(no.asked.size(), 1u);
    EXPECT_EQ(no.asked[0].gpt, c.gpt);
    EXPECT_EQ(no.asked[0].question,
              "All data on volume E:\\ will be erased to create bootable media. Do you want to proceed?");
    EXPECT_EQ(stick_digest(), before);
  }
}

TEST_F(UsbMediaTest, YesGivesOneActiveFat32PartitionHoldingTheMedia) {
  // Starts as GPT so that the job has to convert the disk, and at full size because this test
  // really writes the media.
  make_stick(true, "FAT32", kStickBytes);
  RecordingPrompts yes(true);
  MediaJob j;
  j.media_folder = media().string();
  j.target = "E:\\";
  j.program_path = program().string();
  // The result is more than a yes: it identifies the disk that was asked about, and
  // create_usb_media compares it with the disk it finds.
  j.confirmed_disk = confirm_usb_target(yes, reporter(), "E:\\");
  ASSERT_TRUE(j.confirmed_disk);
  auto result = create_usb_media(reporter(), j);
  ASSERT_EQ(result.code, 0) << result.message;
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "Disk is configured as GPT, will convert to MBR."), lines_.end());
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "Disk is now configured to MBR."), lines_.end());
  EXPECT_EQ(lines_.back(), "Done creating bootable media.");

  auto table = nlohmann::json::parse(run("sfdisk --json " + quoted(stick_)));
  const auto& pt = table["partitiontable"];
  EXPECT_EQ(pt["label"], "dos");
  ASSERT_EQ(pt["partitions"].size(), 1u);
  // sfdisk leaves the key out for a partition that is not active, hence the default of false.
  EXPECT_EQ(pt["partitions"][0].value("bootable", false), true);
  // sfdisk counts in sectors, while blkid and mtools take bytes: a start of 2048 becomes 1048576.
  // It is read from the new table because the job partitions the stick again.
  const uint64_t offset = pt["partitions"][0]["start"].get<uint64_t>() * 512;
  std::string probe = run(fmt::format("blkid -p -O {} {}", offset, quoted(stick_)));
  EXPECT_NE(probe.find("TYPE=\"vfat\""), std::string::npos) << probe;
  std::string listing = run(fmt::format("MTOOLS_SKIP_CHECK=1 mdir -i {}@@{} ::/sources", quoted(stick_), offset));
  // mdir pads the name to eight characters and prints a space before the extension, so boot.wim
  // shows with five spaces in between.
  EXPECT_NE(listing.find("boot     wim"), std::string::npos) << listing;
}

TEST_F(UsbMediaTest, AStickChangedSinceItWasConfirmedIsNotWritten) {
  make_stick(false, "FAT32");
  RecordingPrompts yes(true);
  MediaJob j;
  j.media_folder = media().string();
  j.target = "E:\\";
  j.program_path = program().string();
  j.confirmed_disk = confirm_usb_target(yes, reporter(), "E:\\");
  ASSERT_TRUE(j.confirmed_disk);
  // Another stick at the same letter: sfdisk writes a fresh disk signature.
  make_stick(false, "NTFS");
  // Taken after the swap, so it is the second stick, the one the user never confirmed, that must
  // stay as it is.
  const std::string before = stick_digest();
  auto result = create_usb_media(reporter(), j);
  EXPECT_EQ(result.code, 1110);
  EXPECT_EQ(lines_.back(), "The disk of volume E:\\ changed since it was chosen; nothing was written.");
  EXPECT_EQ(stick_digest(), before);
}

} // namespace
} // namespace bootmedia
