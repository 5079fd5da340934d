// A storage-format volume downloaded from a share folder as a compact VHDX
// file, checked with outside tools (qemu-img check and compare against a raw
// disk that sgdisk and dd build, Python's json for layout.json), and the
// download's own rules: the free-space check, a resumed download, the file
// name.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>

#include "common/config.h"
#include "common/service_registry.h"
#include "common/testing/fake_clock.h"
#include "disk/disk_free_space.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/testing/temp_folder.h"
#include "restore/image_to_file_restorer.h"
#include "restore/plan_image_restorer_virel.h"
#include "restore/restore_target.h"
#include "restore/tests/restorer_fixture.h"

namespace ImageRestoreLib {
namespace {

using platform::disk_testing::quoted;
using platform::disk_testing::run;
namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr char kReservedGuid[] = "0a0a0a0a-1111-4222-8333-444444444444";
constexpr char kDataGuid[] = "0b0b0b0b-1111-4222-8333-555555555555";

std::string run_ok(const std::string& command) {
  int status = -1;
  std::string out = run(command, &status);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

class VirelDownloadTest : public ::testing::Test {
protected:
  VirelDownloadTest() {
    config_->bytes_per_task = 2 * kMiB;
    saved_free_space_ = virel::disk_free_space_provider;
    virel::disk_free_space_provider = [this](const std::string& path, uint64_t& total, uint64_t& free, uint64_t& code) {
      asked_path_ = path;
      code = 0;
      if (!free_space_) return false;
      total = free = *free_space_;
      return true;
    };
  }
  ~VirelDownloadTest() override { virel::disk_free_space_provider = saved_free_space_; }

  const testing::ShareBackup& backup(uint64_t size = 5 * kMiB + 64 * 1024) {
    if (!backup_) {
      testbed::BackupOptions options;
      options.encrypt = true;
      options.repeat_share = 0.3;
      options.patch_share = 0.3;
      options.seed = 11;
      backup_ = testing::make_share_backup(temp_.path() / "backup", size, options);
    }
    return *backup_;
  }

  std::unique_ptr<DownloadFileAction> action(const std::string& filename = testing::kVolumeFileName) {
    auto made = std::make_unique<DownloadFileAction>();
    made->filename = filename;
    made->working_directory = folder_.u16string();
    made->restore_plan_data = backup().plan_data;
    made->nas_authentication_id = "nas";
    made->nas_path = backup().share.string();
    made->division_uid = "division-7";
    made->node_id = 4242;
    made->validate = true;
    made->source_layout.backup_type = 2;
    return made;
  }

  // fixed_guids: the partitions get the test's GUIDs, else the tool's own.
  std::unique_ptr<ImageToFileRestorer> restorer(DownloadFileAction& action, bool fixed_guids = true) {
    auto made = std::make_unique<ImageToFileRestorer>(observer(), action, records_, config_, action.validate ? 1 : 0);
    made->set_marker_folder(temp_.path());
    if (fixed_guids) {
      auto next = std::make_shared<int>(0);
      made->set_partition_uuid_source([next] { return std::string((*next)++ == 0 ? kReservedGuid : kDataGuid); });
    }
    return made;
  }

  ImageRestoreObserver observer() {
    return [this](ImageRestoreAction&, const ImageRestoreStep& step, const ImageRestoreError&, const std::string&,
                  std::atomic<bool>&, std::shared_ptr<const ImageRestorerState>) {
      if (step == ImageRestoreStep::ActionValidate) ++validate_events_;
    };
  }

  // The raw disk the download must hold, made by sgdisk and dd alone: the
  // reserved partition fills block 0 after the GPT, the volume is
  // partition 2 from block 1, one more block holds the backup GPT.
  fs::path expected_raw_disk(uint64_t block) {
    const uint64_t size = backup().result.size;
    const uint64_t blocks = (size + block - 1) / block;
    const fs::path raw = temp_.path() / "expected.raw";
    std::ofstream(raw, std::ios::binary | std::ios::trunc).close();
    fs::resize_file(raw, block * (blocks + 2));
    run_ok(
        fmt::format("sgdisk -a 1 -U {} -n 1:34:{} -t 1:E3C9E316-0B5C-4DB8-817D-F92DF00215AE "
                    "-c '1:Microsoft reserved partition' -u 1:{} -n 2:{}:{} "
                    "-t 2:EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 -c '2:Basic data partition' -u 2:{} {}",
                    testing::kVolumeFileName, block / 512 - 1, kReservedGuid, block / 512, (block + size) / 512 - 1,
                    kDataGuid, quoted(raw)));
    run_ok(fmt::format("dd if={} of={} bs=64K oflag=seek_bytes seek={} conv=notrunc status=none",
                       quoted(backup().expected), quoted(raw), block));
    return raw;
  }

  fs::path vhdx() const { return folder_ / (std::string(testing::kVolumeFileName) + ".vhdx"); }

  testing::RestorerServices services_;
  virel::testing::TempFolder temp_{"dxq-download-"};
  fs::path folder_ = temp_.path() / "downloads" / "job";
  virel::FakeClock clock_;
  std::shared_ptr<RestoreStateManagementConfig> config_ = std::make_shared<RestoreStateManagementConfig>(clock_);
  ActionExecutionInfoMap records_{
      {"nas", std::make_shared<ActionExecutionInfo>("nas", ImageRestoreActionType::AuthorizeNAS, 1)}};
  std::optional<testing::ShareBackup> backup_;
  std::optional<uint64_t> free_space_ = uint64_t{1} << 40;
  std::string asked_path_;
  virel::DiskFreeSpaceFunction saved_free_space_;
  std::atomic<int> validate_events_{0};
};

TEST_F(VirelDownloadTest, WritesACompactVhdxOfTheVolumeAndItsLayout) {
  auto download = action();
  auto files = restorer(*download);
  ASSERT_TRUE(files->create_plan_restorer().succeeded);
  const ActionResult result = files->restore();
  ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;

  run_ok("qemu-img check -q -f vhdx " + quoted(vhdx()));
  const auto block = files->plan_restorer()->block_size();
  ASSERT_TRUE(block.has_value());
  // The protective MBR (sector 0) is the GPT builder's own, with boot code
  // and the sector count of 2^32 - 1 that it always declares, where sgdisk
  // leaves zeros and counts the disk: only that sector is taken over.
  const fs::path expected = expected_raw_disk(*block);
  const fs::path converted = temp_.path() / "converted.raw";
  run_ok(fmt::format("qemu-img convert -f vhdx -O raw {} {}", quoted(vhdx()), quoted(converted)));
  run_ok(fmt::format("dd if={} of={} bs=512 count=1 conv=notrunc status=none", quoted(converted), quoted(expected)));
  run_ok(fmt::format("qemu-img compare -q -f vhdx -F raw {} {}", quoted(vhdx()), quoted(expected)));
  EXPECT_GT(validate_events_, 0);
  EXPECT_GT(download->state.bytes_validated, 0u);
  EXPECT_LE(download->state.bytes_validated, download->state.total_bytes);
  EXPECT_EQ(fs::file_size(vhdx()), download->state.total_bytes);

  // The check that validated it fails once a byte of the volume changes.
  EXPECT_EQ(files->plan_restorer()->check_file(vhdx().u16string(), nullptr), std::nullopt);
  const uint64_t header = dynamic_cast<PlanImageRestorerVirel*>(files->plan_restorer())->vhdx_info()->header_length;
  auto byte = platform::disk_testing::read_bytes(vhdx(), header + 1000, 1);
  byte[0] ^= 0x40;
  platform::disk_testing::write_bytes(vhdx(), header + 1000, byte);
  EXPECT_EQ(files->plan_restorer()->check_file(vhdx().u16string(), nullptr), "failed to verify data @ offset 0");

  const std::string layout = run_ok(
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d[\"divisionUid\"], d[\"nodeId\"], "
      "d[\"backup_type\"], \"physical_disks\" in d, \"volumes\" in d)' " +
      quoted(folder_ / "layout.json"));
  EXPECT_EQ(layout, "division-7 4242 2 True True\n");
}

TEST_F(VirelDownloadTest, LeavesAnExistingLayoutAlone) {
  fs::create_directories(folder_);
  std::ofstream(folder_ / "layout.json") << "{\"kept\": true}";
  auto download = action();
  auto files = restorer(*download);
  ASSERT_TRUE(files->restore().succeeded);
  EXPECT_EQ(testbed::read_file(folder_ / "layout.json"), "{\"kept\": true}");
}

TEST_F(VirelDownloadTest, NeedsMoreFreeSpaceThanTheImage) {
  auto probe = action();
  auto sized = restorer(*probe);
  ASSERT_TRUE(sized->create_plan_restorer().succeeded);
  const uint64_t image = sized->image_size();
  struct Case {
    std::optional<uint64_t> free;
    bool succeeded;
  };
  for (const Case& c : {Case{image + 1, true}, Case{image, false}, Case{0, false}, Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.free ? std::to_string(*c.free) : "no answer");
    fs::remove_all(folder_);
    free_space_ = c.free;
    auto download = action();
    auto files = restorer(*download);
    const ActionResult result = files->restore();
    EXPECT_EQ(result.succeeded, c.succeeded);
    if (!c.succeeded) {
      EXPECT_EQ(result.code, 112);
      EXPECT_FALSE(fs::exists(vhdx()));
    }
    EXPECT_EQ(fs::path(asked_path_), folder_);
  }
}

TEST_F(VirelDownloadTest, AResumedDownloadGoesOnOrStartsAgain) {
  auto first = action();
  ASSERT_TRUE(restorer(*first)->restore().succeeded);
  const uint64_t total = first->state.total_bytes;
  const uint64_t stake = 4 * kMiB;

  // The partly written file is kept: bytes below the stake are not written
  // again (a marker there survives), the rest is.
  auto marker = platform::disk_testing::read_bytes(vhdx(), 100, 4);
  for (auto& b : marker) b ^= 0xFF;
  platform::disk_testing::write_bytes(vhdx(), 100, marker);
  {
    auto resumed = action();
    resumed->validate = false;
    resumed->state.resumed = true;
    resumed->state.total_bytes = total;
    resumed->state.staked_offset = stake;
    ASSERT_TRUE(restorer(*resumed)->restore().succeeded);
    EXPECT_EQ(platform::disk_testing::read_bytes(vhdx(), 100, 4), marker);
    EXPECT_EQ(resumed->state.bytes_written, total);
  }

  // Gone, or cut short: the download starts again from 0 in a new file.
  for (const bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "deleted" : "cut short");
    if (deleted) {
      fs::remove(vhdx());
    } else {
      fs::resize_file(vhdx(), stake);
    }
    auto resumed = action();
    resumed->state.resumed = true;
    resumed->state.total_bytes = total;
    resumed->state.staked_offset = stake;
    resumed->state.bytes_written = stake;
    auto files = restorer(*resumed);
    const ActionResult result = files->restore();
    ASSERT_TRUE(result.succeeded) << result.message;
    EXPECT_EQ(resumed->state.bytes_written, total);
    run_ok("qemu-img check -q -f vhdx " + quoted(vhdx()));
    EXPECT_EQ(files->plan_restorer()->check_file(vhdx().u16string(), nullptr), std::nullopt);
  }
}

TEST_F(VirelDownloadTest, TheSpaceTheFileOfAnEarlierRunHoldsCountsAsFree) {
  // A sized file holds its bytes on the file system, as on Windows, so a
  // file system too small fails at once.
  {
    const std::string path = (temp_.path() / "sized.bin").string();
    std::unique_ptr<RestoreTarget> target;
    ASSERT_EQ(RestoreTarget::open(path, platform::kGenericRead | platform::kGenericWrite, true, true, target), 0);
    uint64_t reached = 0;
    ASSERT_EQ(target->seek(8 * kMiB, reached), 0);
    ASSERT_EQ(target->set_end(), 0);
    EXPECT_GE(allocated_file_bytes(path), 8 * kMiB);
  }
  auto first = action();
  ASSERT_TRUE(restorer(*first)->restore().succeeded);
  const uint64_t total = first->state.total_bytes;
  ASSERT_GE(allocated_file_bytes(vhdx().string()), total);
  // Far less free space than the image: the file already holds it.
  free_space_ = total / 4;
  for (const bool resumed : {true, false}) {
    SCOPED_TRACE(resumed ? "resumed" : "started again");
    auto again = action();
    again->state.resumed = resumed;
    again->state.total_bytes = total;
    again->state.staked_offset = resumed ? 4 * kMiB : 0;
    again->state.bytes_written = again->state.staked_offset.load();
    const ActionResult result = restorer(*again)->restore();
    EXPECT_TRUE(result.succeeded) << result.code << " " << result.message;
  }
}

TEST_F(VirelDownloadTest, AResumeInsideTheHeaderAreaKeepsThePartitionGuids) {
  auto first = action();
  auto made = restorer(*first, false);
  ASSERT_TRUE(made->restore().succeeded);
  const auto info = dynamic_cast<PlanImageRestorerVirel*>(made->plan_restorer())->vhdx_info();
  ASSERT_TRUE(info.has_value());
  // Past the primary GPT's slot, before the backup GPT's: a crash there
  // leaves the first copy from the first run and writes the second again.
  const uint64_t stake = info->header_length - info->block_size;
  auto resumed = action();
  resumed->state.resumed = true;
  resumed->state.total_bytes = first->state.total_bytes.load();
  resumed->state.staked_offset = stake;
  resumed->state.bytes_written = stake;
  const ActionResult result = restorer(*resumed, false)->restore();
  ASSERT_TRUE(result.succeeded) << result.message;

  const fs::path converted = temp_.path() / "converted.raw";
  run_ok(fmt::format("qemu-img convert -f vhdx -O raw {} {}", quoted(vhdx()), quoted(converted)));
  const std::string verified = run("sgdisk -v " + quoted(converted));
  EXPECT_NE(verified.find("No problems found."), std::string::npos) << verified;
  // The entry arrays of both copies (32 sectors behind the primary header,
  // and in front of the backup header in the last sector) are the same.
  const uint64_t raw = fs::file_size(converted);
  const uint64_t entries = 32 * 512;
  EXPECT_EQ(platform::disk_testing::read_bytes(converted, 1024, entries),
            platform::disk_testing::read_bytes(converted, raw - 512 - entries, entries));
}

// A download folder of the machine's, as the folder picker gives it and
// the plan builder joins the job's folder to it: the files land in the
// folder that holds that volume's files, and nothing named after the
// Windows path appears anywhere else.
TEST_F(VirelDownloadTest, AFolderOfTheMachineIsWrittenOnItsVolume) {
  const fs::path machine = temp_.path() / "machine";
  fs::create_directories(machine / "volumes" / "d");
  std::ofstream(machine / "state.json")
      << R"({"volumes": [{"folder": "volumes/d", "label": "Data", "mount_paths": ["D:\\"]}]})";
  platform::set_machine_folder(machine.string());
  struct Reset {
    ~Reset() { platform::set_machine_folder(""); }
  } reset;
  const fs::path cwd = temp_.path() / "cwd";
  fs::create_directories(cwd);
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  auto download = action();
  download->working_directory = u"D:\\Downloads/job.d";
  const ActionResult result = restorer(*download)->restore();
  fs::current_path(before);
  ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;

  const fs::path landed = machine / "volumes" / "d" / "Downloads" / "job.d";
  run_ok("qemu-img check -q -f vhdx " + quoted(landed / (std::string(testing::kVolumeFileName) + ".vhdx")));
  EXPECT_TRUE(fs::exists(landed / "layout.json"));
  EXPECT_EQ(fs::path(asked_path_), landed);
  EXPECT_TRUE(fs::is_empty(cwd));
}

// A test of the whole program shows a check that fails over a complete
// copy through a setting that alters the file after its copy: a simulated
// machine heeds it, the machine the tool runs on never does.
TEST_F(VirelDownloadTest, TheTestSettingSpoilsTheCopyBeforeItsCheckOnASimulatedMachineOnly) {
  auto config = std::make_unique<virel::Config>(false);
  config->load_yaml("testing:\n  spoil_download_before_check: true\n");
  virel::push_service(std::make_unique<virel::Initializer<virel::Config>>(std::move(config)));
  std::string sound;
  for (const bool simulated : {false, true}) {
    SCOPED_TRACE(simulated ? "simulated machine" : "this host");
    if (simulated) platform::set_machine_folder((temp_.path() / "machine").string());
    struct Reset {
      ~Reset() { platform::set_machine_folder(""); }
    } reset;
    validate_events_ = 0;
    auto download = action();
    const ActionResult result = restorer(*download)->restore();
    EXPECT_GT(validate_events_, 0);
    if (simulated) {
      EXPECT_FALSE(result.succeeded);
      EXPECT_EQ(result.code, 1006);
      // The copy was whole: only the file's last byte differs from the
      // sound copy, turned.
      std::ifstream in(vhdx(), std::ios::binary);
      const std::string spoilt((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_EQ(spoilt.size(), sound.size());
      ASSERT_FALSE(sound.empty());
      EXPECT_EQ(spoilt.substr(0, spoilt.size() - 1), sound.substr(0, sound.size() - 1));
      EXPECT_EQ(static_cast<char>(~spoilt.back()), sound.back());
    } else {
      ASSERT_TRUE(result.succeeded) << result.code << " " << result.message;
      run_ok("qemu-img check -q -f vhdx " + quoted(vhdx()));
      std::ifstream in(vhdx(), std::ios::binary);
      sound.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
}

TEST_F(VirelDownloadTest, RefusesAFileNameThatIsNotOnePlainName) {
  for (const std::string name : {"../escape", "a/b", "..", "", "c:evil"}) {
    SCOPED_TRACE(name);
    auto download = action(name);
    auto files = restorer(*download);
    const ActionResult result = files->restore();
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.code, 123);
    EXPECT_FALSE(fs::exists(folder_));
  }
}

} // namespace
} // namespace ImageRestoreLib
