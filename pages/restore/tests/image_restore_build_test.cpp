// Plan building of the restore page natively, on a simulated machine whose
// disks sgdisk and sfdisk made and whose layout discovery read: mapping
// documents against golden plans and reviews (fresh GUIDs numbered in order
// of appearance), the refusals the page makes itself, the failures that end
// a submission, ad-hoc boot partitions, and nothing written to a disk image
// before a run.
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/app_environment.h"
#include "common/config.h"
#include "common/service_registry.h"
#include "common/text.h"
#include "disk/layout_discovery.h"
#include "executor/windows_action_executor.h"
#include "pages/restore/image_restore.h"
#include "pages/restore/tests/restore_page_fixture.h"
#include "plan/restore_actions.h"
#include "plan/tests/restore_plan_text.h"
#include "platform/machine.h"
#include "platform/sim_machine.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/testing/sample_disks.h"
#include "testbed/samba/samba_server.h"

namespace vrui::pages {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::disk_testing::quoted;
using platform::disk_testing::run;
using testing::from_char_refs;

constexpr uint64_t kMiB = 1024 * 1024;

// The backed-up machine: disk 0 (GPT) with an EFI system partition, the
// Windows volume and a data volume "D:\".
const std::string kEfiGuid = "e0000000-0000-4000-8000-000000000001";
const std::string kWinGuid = "e0000000-0000-4000-8000-000000000002";
const std::string kDataGuid = "e0000000-0000-4000-8000-000000000003";
// This machine: disk 1 keeps an EFI system partition and a data volume E:.
const std::string kKeptEfiGuid = "c0000000-0000-4000-8000-000000000011";
const std::string kOldDataGuid = "c0000000-0000-4000-8000-000000000012";
// Disk 2 (MBR) holds D:, whose volume GUID the machine keeps for it.
const std::string kMbrDataGuid = "d0000000-0000-4000-8000-000000000021";

std::string id_of(const std::string& guid) { return "\\\\?\\Volume{" + guid + "}"; }
std::string key_of(const std::string& guid) { return "Volume{" + guid + "}"; }

virel::StoragePartition source_partition(const std::string& guid, uint32_t number, uint64_t start, uint64_t length,
                                         const std::string& type) {
  virel::StoragePartition p;
  p.guid = "{" + guid + "}";
  p.number = number;
  p.start_offset = start;
  p.length = length;
  p.type = type;
  p.style = 1;
  return p;
}

virel::StorageDiskVolume source_volume(const std::string& guid, const std::string& name, const std::string& fs,
                                       uint64_t start, uint64_t size, bool windows = false) {
  virel::StorageDiskVolume v;
  v.id = id_of(guid);
  v.name = name;
  v.file_system = fs;
  v.size = size;
  v.partitionStyle = "GPT";
  v.location = "Disk 0";
  v.windows_disk = windows;
  v.label = name.empty() ? "" : "Vol " + name.substr(0, 1);
  v.label_wide = virel::to_wstring(v.label);
  v.disk_extents = {{0, start, size}};
  return v;
}

virel::PlanJob backed_up_job() {
  const std::string basic = "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}";
  virel::PlanJob job;
  job.id = "job-1";
  job.uploadedFiles = 1;
  job.layout.machine_uuid = "machine-1";
  virel::StorageDisk disk;
  disk.disk_number = 0;
  disk.size = 256 * kMiB;
  disk.style = 1;
  disk.partitions = {source_partition(kEfiGuid, 1, kMiB, 40 * kMiB, virel::kEfiSystemPartitionType),
                     source_partition(kWinGuid, 2, 41 * kMiB, 100 * kMiB, basic),
                     source_partition(kDataGuid, 3, 141 * kMiB, 60 * kMiB, basic)};
  disk.partitions_count = 3;
  job.layout.physical_disks = {disk};
  job.layout.volumes = {source_volume(kEfiGuid, "", "FAT32", kMiB, 40 * kMiB),
                        source_volume(kWinGuid, "C:\\", "NTFS", 41 * kMiB, 100 * kMiB, true),
                        source_volume(kDataGuid, "D:\\", "NTFS", 141 * kMiB, 60 * kMiB)};
  return job;
}

// The job's files (one revision each), on the cloud only or on the share
// only; a damaged copy is one the share holds marked corrupted.
std::string plan_data(bool on_share_only, const std::vector<std::string>& names = {"disk0"}, bool damaged = false) {
  std::string text;
  for (const std::string& name : names) {
    text += "restore_plans { name: \"" + name +
            "\" revision_id: 5 block_size: 4096 size: 4096 block_indexes: [0] "
            "revisions { id: 1 physical_size: 10 block_bitmap: \"\\001\\007\" block_offsets: " +
            virel::testing::le_blob({0}) +
            (on_share_only ? " on_nas: true on_s3: false" : " on_nas: false on_s3: true") +
            (damaged ? " corrupted_on_nas: true path: \"node/7/disk0\" } } " : " } } ");
  }
  return virel::testing::restore_plan_text(text);
}

// Every GUID the test did not make itself becomes "<guid-N>", numbered in
// order of appearance, so fresh action ids and partitions compare.
std::string normalised(const std::string& text) {
  static const std::regex guid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  const std::vector<std::string> known = {kEfiGuid, kWinGuid, kDataGuid, kKeptEfiGuid, kOldDataGuid, kMbrDataGuid};
  const std::string volume = "Volume{";
  std::map<std::string, std::string> names;
  // The new GUIDs that name volumes: the review shows these alone.
  std::set<std::string> volumes;
  std::string out;
  std::size_t last = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), guid); it != std::sregex_iterator(); ++it) {
    std::string found = it->str();
    for (auto& c : found) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = static_cast<std::size_t>(it->position());
    out += text.substr(last, at - last);
    if (std::find(known.begin(), known.end(), found) != known.end()) {
      out += found;
    } else {
      auto [entry, added] = names.emplace(found, "");
      if (added) entry->second = "<guid-" + std::to_string(names.size()) + ">";
      out += entry->second;
      if (at >= volume.size() && text.compare(at - volume.size(), volume.size(), volume) == 0) volumes.insert(found);
    }
    last = at + static_cast<std::size_t>(it->length());
  }
  out += text.substr(last);
  // The review's short forms ("Volume{" and four letters) of the new
  // volumes' GUIDs. Only those: an action's id that begins with the same
  // four letters as a volume the test made must leave that volume's short
  // form alone.
  for (const auto& [found, name] : names) {
    if (volumes.count(found) == 0) continue;
    const std::string short_form = volume + found.substr(0, 4);
    for (std::size_t at = out.find(short_form); at != std::string::npos; at = out.find(short_form, at + 1)) {
      if (out.compare(at + 7, found.size(), found) != 0) out.replace(at, short_form.size(), "Volume{" + name);
    }
  }
  // mkntfs gives every file system a serial number of its own.
  static const std::regex serial("\"serial_number\": [0-9]+");
  return std::regex_replace(out, serial, "\"serial_number\": <serial>");
}

// A new action id may begin with the same four letters as a volume the
// test made; the review's short form of that volume stays its own.
TEST(GoldenNormalisationTest, ShortFormsAreReplacedForNewVolumesAlone) {
  const std::string action = "e0001234-5678-4abc-8def-0123456789ab";
  const std::string added = "f00dface-0000-4000-8000-00000000abcd";
  const std::string text = "\"id\": \"" + action + "\" Volume{" + kEfiGuid + "} Volume{" + added +
                           "} review: Volume{e000 EFI, Volume{f00d new";
  EXPECT_EQ(normalised(text), "\"id\": \"<guid-1>\" Volume{" + kEfiGuid +
                                  "} Volume{<guid-2>} review: Volume{e000 EFI, Volume{<guid-2> new");
}

// The review with its decimal references decoded, the two marks' hex
// references kept as they are.
std::string readable_review(std::string html) {
  for (const char* mark : {"&#x2718;", "&#x2795;"}) {
    for (std::size_t at = html.find(mark); at != std::string::npos; at = html.find(mark, at + 1)) html[at + 1] = '%';
  }
  std::string text = from_char_refs(html);
  for (std::size_t at = text.find("&%x"); at != std::string::npos; at = text.find("&%x", at + 1)) text[at + 1] = '#';
  return text;
}

std::string plan_json(const ImageRestoreLib::ImageRestorePlan* plan) {
  if (plan == nullptr) return "null";
  json document;
  plan->to_json(document);
  return document.dump(2);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The golden of name, or, with DXQ_UPDATE_GOLDENS set, the text written as
// the new golden (to be read before it is committed).
void expect_golden(const std::string& name, const std::string& text) {
  const fs::path path = fs::path(DXQ_RESTORE_PAGE_GOLDENS) / (name + ".txt");
  if (std::getenv("DXQ_UPDATE_GOLDENS") != nullptr) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  EXPECT_EQ(text, read_text(path)) << "golden " << path;
}

class ImageRestoreBuildTest : public testing::RestorePageFixture {
protected:
  ~ImageRestoreBuildTest() override {
    page.reset();
    platform::set_machine(nullptr);
    virel::testing_hooks::reset_is_winpe();
  }

  // The page's method called as its script calls it; its answer.
  json call(const std::string& method, json args) {
    const std::size_t before = browser->call_results().size();
    browser->send_call(frame, method, std::move(args));
    EXPECT_TRUE(pump_until([&] { return browser->call_results().size() > before; }));
    return browser->call_results().back().value("value", json());
  }

  // The three disk images, made once for every test of the suite:
  // disk0: 256 MiB, GPT, no partitions. disk1: 256 MiB, GPT, an EFI system
  // partition (FAT32, 40 MiB) and a data volume E: (NTFS, 64 MiB). disk2:
  // 192 MiB, MBR, one NTFS volume D: (64 MiB).
  static void SetUpTestSuite() {
    images_ = new virel::testing::TempFolder("dxq-restore-build-images-");
    const fs::path folder = images_->path();
    auto image = [&](int n) { return quoted(folder / ("disk" + std::to_string(n) + ".img")); };
    int status = -1;
    run("truncate -s 256M " + image(0) + " && sgdisk -o " + image(0), &status);
    ASSERT_EQ(status, 0);
    run("truncate -s 256M " + image(1) + " && sgdisk -o -n 1:2048:+40M -t 1:ef00 -u 1:" + kKeptEfiGuid +
            " -n 2:0:+64M -t 2:0700 -u 2:" + kOldDataGuid + " " + image(1) +
            " && mkfs.fat -F 32 -n EFI --offset 2048 " + image(1) + " 40960",
        &status);
    ASSERT_EQ(status, 0);
    platform::disk_testing::make_ntfs_in(folder / "disk1.img", 41 * kMiB, 64 * kMiB, "Old");
    run("truncate -s 192M " + image(2) +
            " && printf 'label: dos\\nlabel-id: 0x0badcafe\\nstart=2048, size=131072, type=7\\n' | sfdisk -q " +
            image(2),
        &status);
    ASSERT_EQ(status, 0);
    platform::disk_testing::make_ntfs_in(folder / "disk2.img", kMiB, 64 * kMiB, "Data");
  }
  static void TearDownTestSuite() {
    delete images_;
    images_ = nullptr;
  }

  // A machine of its own for each case, over copies of the images.
  void make_machine(bool winpe, const std::string& windows_directory = "C:\\Windows") {
    platform::set_machine(nullptr);
    const fs::path folder = machine_.path();
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
    for (int n = 0; n < 3; ++n) {
      const std::string name = "disk" + std::to_string(n) + ".img";
      int status = -1;
      run("cp --sparse=always " + quoted(images_->path() / name) + " " + quoted(folder / name), &status);
      ASSERT_EQ(status, 0);
    }
    json state = {
        {"windows_directory", windows_directory},
        {"mbr_volume_guids", {{"0badcafe:1048576", kMbrDataGuid}}},
        {"disks",
         {{{"number", 0}, {"bus_type", 11}}, {{"number", 1}, {"bus_type", 11}}, {{"number", 2}, {"bus_type", 11}}}},
        {"volumes",
         {{{"disk", 1}, {"offset", 41 * kMiB}, {"folder", "volumes/e"}, {"mount_paths", {"E:\\"}}},
          {{"disk", 2}, {"offset", 2048 * 512}, {"folder", "volumes/d"}, {"mount_paths", {"D:\\"}}}}}};
    if (winpe) state["registry"] = {{"HKLM\\System\\ControlSet001\\Control\\MiniNT", json::object()}};
    fs::create_directories(folder / "volumes" / "e" / "Backups");
    fs::create_directories(folder / "volumes" / "d");
    std::ofstream(folder / "volumes" / "e" / "Backups" / "layout.json") << "{}";
    std::ofstream(folder / "state.json") << state.dump();
    platform::set_machine(platform::make_sim_machine(folder));
    virel::testing_hooks::reset_is_winpe();
  }

  // The page in phase 3 as the collections leave it.
  void open_in_phase_3(bool share_only = false) {
    open_page();
    virel::StorageLayout layout;
    virel::read_storage_layout(layout, {}, true, false);
    sort_layout_for_restore(layout);
    testing::RestorePageProbe::target_layout(*page) = layout;
    testing::RestorePageProbe::working_layout(*page) = layout;
    chosen().job_layouts = {backed_up_job()};
    chosen().saved_job_layouts = chosen().job_layouts;
    chosen().job_guid = u"job-1";
    chosen().plan_id = 5;
    chosen().plan_uid = u"plan-uid";
    chosen().plan_destination = u"CLOUD";
    chosen().device.companyName = "Acme <&> Co";
    chosen().device.plans = {{"plan-uid", "Nightly", "image", "CLOUD", 5}};
    chosen().backup_files.protobuf = plan_data(share_only);
    chosen().backup_files.files = {{1, 5, "disk0", 0, 4096}};
  }

  int64_t submit(const json& document) {
    browser->set_text(frame, "chozen_plan_data", document.dump());
    return page->on_p3_submit();
  }

  static json mapping() {
    return {{"volume_remove", json::array()},
            {"volume_add", json::array()},
            {"disk_format", json::array()},
            {"disk_to_disk", json::array()}};
  }

public:
  virel::StorageLayout& job_layout() { return chosen().job_layouts[0].layout; }
  std::string volume_key_on(uint32_t disk, const std::string& mount) const {
    for (const auto& v : page->target_layout().volumes) {
      if (!v.disk_extents.empty() && v.disk_extents.front().disk_number == disk && v.name == mount) {
        return "Volume{" + v.id.substr(v.id.find('{') + 1);
      }
    }
    return {};
  }

protected:
  std::size_t moves_to_phase_4() const {
    std::size_t n = 0;
    for (const auto& op : browser->operations()) {
      n += op.request.value("op", "") == "click" && op.request.value("element", "") == "p3_move_to_phase_4";
    }
    return n;
  }

  std::string outcome() const {
    return "destructive:\n" + plan_json(page->destructive_plan()) + "\nrestoration:\n" +
           plan_json(page->restoration_plan()) + "\nactions_total: " + std::to_string(page->actions_total()) +
           "\nreview (references decoded):\n" + readable_review(browser->element(frame, "p4_review_and_confirm").html) +
           "\n";
  }

  static virel::testing::TempFolder* images_;
  virel::testing::TempFolder machine_{"dxq-restore-build-"};
  testing::LogFile log;
};

virel::testing::TempFolder* ImageRestoreBuildTest::images_ = nullptr;

TEST_F(ImageRestoreBuildTest, MappingDocumentsGiveTheGoldenPlansAndReviews) {
  struct Case {
    const char* golden;
    bool winpe;
    std::function<json(ImageRestoreBuildTest&)> document;
  };
  const std::vector<Case> cases = {
      {"format_first_wins", true,
       [](ImageRestoreBuildTest& t) {
         json d = mapping();
         d["disk_format"] = {{{"disk_num", "1"}, {"init_type", 1}}, {{"disk_num", "1"}, {"init_type", 0}}};
         // Removing a volume of a disk being formatted adds no deletion.
         d["volume_remove"] = {{{"disk_num", "1"}, {"volume_guid", t.volume_key_on(1, "E:\\")}}};
         d["volume_add"] = {{{"disk_num", "1"}, {"volume_guid", key_of(kDataGuid)}}};
         return d;
       }},
      {"disk_to_disk_overrides_volume_add", true,
       [](ImageRestoreBuildTest&) {
         json d = mapping();
         d["volume_add"] = {{{"disk_num", "0"}, {"volume_guid", key_of(kDataGuid)}}};
         d["disk_to_disk"] = {{{"dest_disk_number", "0"}, {"src_disk_number", "0"}}};
         return d;
       }},
      // The source disk's style, not the destination's: the MBR disk 2 is
      // formatted as GPT. The backup's disk without its data volume, so
      // that it fits.
      {"gpt_disk_onto_an_mbr_disk", true,
       [](ImageRestoreBuildTest& t) {
         virel::StorageLayout& layout = t.job_layout();
         layout.volumes.pop_back();
         layout.physical_disks[0].partitions.pop_back();
         layout.physical_disks[0].partitions_count = 2;
         json d = mapping();
         d["disk_to_disk"] = {{{"dest_disk_number", "2"}, {"src_disk_number", "0"}}};
         return d;
       }},
      {"drive_letter_note", true,
       [](ImageRestoreBuildTest&) {
         json d = mapping();
         d["volume_add"] = {{{"disk_num", "2"}, {"volume_guid", key_of(kDataGuid)}}};
         return d;
       }},
      {"drive_letter_note_not_after_removal", true,
       [](ImageRestoreBuildTest& t) {
         json d = mapping();
         d["volume_remove"] = {{{"disk_num", "2"}, {"volume_guid", t.volume_key_on(2, "D:\\")}}};
         d["volume_add"] = {{{"disk_num", "2"}, {"volume_guid", key_of(kDataGuid)}}};
         return d;
       }},
      {"windows_beside_a_kept_efi_volume", true,
       [](ImageRestoreBuildTest&) {
         json d = mapping();
         d["volume_add"] = {{{"disk_num", "1"}, {"volume_guid", key_of(kWinGuid)}}};
         return d;
       }},
      {"two_qualifying_disks", true,
       [](ImageRestoreBuildTest&) {
         json d = mapping();
         d["volume_add"] = {{{"disk_num", "0"}, {"volume_guid", key_of(kEfiGuid)}},
                            {{"disk_num", "0"}, {"volume_guid", key_of(kWinGuid)}},
                            {{"disk_num", "1"}, {"volume_guid", key_of(kWinGuid)}}};
         d["disk_format"] = {{{"disk_num", "0"}, {"init_type", 1}}};
         return d;
       }},
      {"outside_winpe_no_boot_step", false,
       [](ImageRestoreBuildTest&) {
         json d = mapping();
         d["volume_add"] = {{{"disk_num", "0"}, {"volume_guid", key_of(kEfiGuid)}},
                            {{"disk_num", "0"}, {"volume_guid", key_of(kWinGuid)}}};
         return d;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    browser->clear_records();
    make_machine(c.winpe);
    open_in_phase_3();
    EXPECT_EQ(submit(c.document(*this)), 0) << log.text();
    EXPECT_EQ(moves_to_phase_4(), 1u);
    EXPECT_TRUE(disabled("p4_confirm"));
    ASSERT_TRUE(page->destructive_plan() && page->restoration_plan());
    EXPECT_EQ(page->actions_total(),
              page->destructive_plan()->action_count() + page->restoration_plan()->action_count());
    // Phase 4 opens with the run's counts: none begun of them all.
    EXPECT_EQ(browser->element(frame, "p4_total_progress_ops_1").html, "0");
    EXPECT_EQ(browser->element(frame, "p4_total_progress_ops_2").html, std::to_string(page->actions_total()));
    EXPECT_EQ(page->restoration_plan()->destructive_plan, page->destructive_plan());
    expect_golden(c.golden, normalised(outcome()));
    page.reset();
    platform::set_machine(nullptr);
  }
}

// Each volume restores from the job file whose name its id holds; a volume
// whose id holds no file's name restores from the first file, whatever the
// order of the mapping.
TEST_F(ImageRestoreBuildTest, AVolumeWhoseIdNamesNoFileRestoresFromTheFirstFile) {
  make_machine(true);
  open_in_phase_3();
  chosen().backup_files.protobuf = plan_data(false, {"disk0", kDataGuid});
  chosen().backup_files.files = {{1, 5, "disk0", 0, 4096}, {2, 5, kDataGuid, 0, 4096}};
  json d = mapping();
  d["volume_add"] = {{{"disk_num", "0"}, {"volume_guid", key_of(kDataGuid)}},
                     {{"disk_num", "0"}, {"volume_guid", key_of(kWinGuid)}}};
  d["disk_format"] = {{{"disk_num", "0"}, {"init_type", 1}}};
  ASSERT_EQ(submit(d), 0) << log.text();
  std::vector<std::string> files;
  for (const auto& action : page->restoration_plan()->get_actions()) {
    if (const auto* restore = dynamic_cast<const ImageRestoreLib::RestoreVolumeAction*>(action.get())) {
      files.push_back(restore->fileName);
    }
  }
  EXPECT_EQ(files, (std::vector<std::string>{kDataGuid, "disk0"}));
  expect_golden("first_file_without_a_name_in_the_id", normalised(outcome()));
}

TEST_F(ImageRestoreBuildTest, TheScriptsRefusalsAreMadeAgainBeforeAnythingIsBuilt) {
  struct Case {
    const char* what;
    bool winpe;
    bool local_source; // the local restore's layout.json lies on E: (disk 1)
    std::function<json(ImageRestoreBuildTest&)> document;
    const char* box; // "" : accepted
  };
  const char* outside = "Not permitted outside the WinPE environment.";
  const char* protect =
      "To protect your data, the option to select the disk that contains the restore source has been disabled. ...";
  auto one = [](const char* list, json entry) {
    json d = mapping();
    d[list] = {std::move(entry)};
    return d;
  };
  const std::vector<Case> cases = {
      // The running system's Windows folder is on D: (disk 2).
      {"a volume onto the system's disk", false, false,
       [&](auto&) {
         return one("volume_add", {{"disk_num", "2"}, {"volume_guid", key_of(kDataGuid)}});
       },
       outside},
      {"a removal on the system's disk", false, false,
       [&](auto& t) {
         return one("volume_remove", {{"disk_num", "2"}, {"volume_guid", t.volume_key_on(2, "D:\\")}});
       },
       outside},
      {"a format of the system's disk", false, false,
       [&](auto&) {
         return one("disk_format", {{"disk_num", "2"}, {"init_type", 0}});
       },
       outside},
      {"a whole disk outside WinPE", false, false,
       [&](auto&) {
         return one("disk_to_disk", {{"dest_disk_number", "0"}, {"src_disk_number", "0"}});
       },
       outside},
      {"a volume onto another disk outside WinPE", false, false,
       [&](auto&) {
         return one("volume_add", {{"disk_num", "0"}, {"volume_guid", key_of(kDataGuid)}});
       },
       ""},
      {"a format of the source's disk", true, true,
       [&](auto&) {
         return one("disk_format", {{"disk_num", "1"}, {"init_type", 1}});
       },
       protect},
      {"a whole disk onto the source's disk", true, true,
       [&](auto&) {
         return one("disk_to_disk", {{"dest_disk_number", "1"}, {"src_disk_number", "0"}});
       },
       protect},
      {"the source's volume removed", true, true,
       [&](auto& t) {
         return one("volume_remove", {{"disk_num", "1"}, {"volume_guid", t.volume_key_on(1, "E:\\")}});
       },
       protect},
      {"another volume of the source's disk removed", true, true,
       [&](auto&) {
         return one("volume_remove", {{"disk_num", "1"}, {"volume_guid", key_of(kKeptEfiGuid)}});
       },
       ""},
      {"the source's disk formatted without a local restore", true, false,
       [&](auto&) {
         return one("disk_format", {{"disk_num", "1"}, {"init_type", 1}});
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    browser->clear_records();
    navigator.boxes.clear();
    make_machine(c.winpe, "D:\\Windows");
    open_in_phase_3();
    if (c.local_source) {
      page->set_local_choice({"", "E:\\Backups", {"layout.json", "a.vhdx"}});
    }
    const int64_t result = submit(c.document(*this));
    if (std::string(c.box).empty()) {
      EXPECT_EQ(result, 0) << log.text();
      EXPECT_TRUE(navigator.boxes.empty());
      EXPECT_EQ(moves_to_phase_4(), 1u);
    } else {
      EXPECT_EQ(result, 1);
      ASSERT_EQ(navigator.boxes.size(), 1u);
      EXPECT_EQ(virel::to_utf8(navigator.boxes[0].text), c.box);
      EXPECT_EQ(moves_to_phase_4(), 0u);
      EXPECT_FALSE(page->destructive_plan());
      EXPECT_FALSE(page->restoration_plan());
    }
    page.reset();
    platform::set_machine(nullptr);
  }
}

TEST_F(ImageRestoreBuildTest, AFailedSubmissionStaysInPhase3WithNoPlansToRun) {
  struct Case {
    const char* what;
    std::string document;
    bool share_only;
    std::string box;          // "" : none
    std::string notification; // setNotificationArea's text, "" : none
    bool submit_disabled;
    std::string logged;
    bool damaged_copy = false; // the share's copy marked corrupted, the share given
  };
  json missing_volume = mapping();
  missing_volume["volume_add"] = {{{"disk_num", "0"}, {"volume_guid", "Volume{dead}"}}};
  json missing_disks = mapping();
  missing_disks["volume_add"] = {{{"disk_num", "9"}, {"volume_guid", key_of(kDataGuid)}}};
  missing_disks["disk_format"] = {{{"disk_num", "7"}, {"init_type", 1}}};
  json share = mapping();
  share["volume_add"] = {{{"disk_num", "0"}, {"volume_guid", key_of(kDataGuid)}}};
  json no_key = mapping();
  no_key.erase("disk_to_disk");
  const std::vector<Case> cases = {
      {"a volume the job does not hold", missing_volume.dump(), false, "Failed to create volume : Volume{dead}", "",
       false, "Guid for volume not found, Aborting!!!!! GUID = Volume{dead}"},
      {"only disks this machine does not have", missing_disks.dump(), false, "",
       "Unable to perform restore, there are no volumes to restore.", false, ""},
      {"a revision only on the share, which is not given", share.dump(), true,
       "Failed to authenticate against specified NAS server.", "Failed to authenticate against specified NAS server.",
       true, "restorable revision only on NAS, unable to authorize against NAS storage:false"},
      {"a revision only on the share, whose copy there is damaged", share.dump(), true,
       "Failed to authenticate against specified NAS server.", "Failed to authenticate against specified NAS server.",
       true, "restorable revision only on NAS, related physical(s) corrupted on NAS", true},
      {"no JSON", "{\"volume_add\": [", false, "", "", false, "The disk mapping cannot be read"},
      {"a key missing", no_key.dump(), false, "", "", false, "key 'disk_to_disk' not found"},
      {"a disk number that is no text",
       R"({"volume_remove":[],"volume_add":[],"disk_format":[{"disk_num":1}],"disk_to_disk":[]})", false, "", "", false,
       "The disk mapping cannot be read"},
      {"nothing mapped", "", false, "Drag each backup volume or disk on the left onto a destination disk on the right.",
       "", false, "No selected plan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    browser->clear_records();
    navigator.boxes.clear();
    watch.seen.clear();
    make_machine(true);
    open_in_phase_3(c.share_only);
    if (c.damaged_copy) {
      chosen().backup_files.protobuf = plan_data(true, {"disk0"}, true);
      chosen().backup_files.backupNetworkStorage = {"\\\\nas\\backups", "user", "secret", "WORK"};
    }
    browser->set_text(frame, "chozen_plan_data", c.document);
    EXPECT_EQ(page->on_p3_submit(), 1);
    EXPECT_FALSE(page->destructive_plan());
    EXPECT_FALSE(page->restoration_plan());
    EXPECT_EQ(moves_to_phase_4(), 0u);
    if (c.box.empty()) {
      EXPECT_TRUE(navigator.boxes.empty());
    } else {
      ASSERT_EQ(navigator.boxes.size(), 1u);
      EXPECT_EQ(virel::to_utf8(navigator.boxes[0].text), c.box);
    }
    EXPECT_EQ(from_char_refs(last_arg("setNotificationArea")), c.notification);
    EXPECT_EQ(disabled("p3_submit"), c.submit_disabled);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.has(c.logged)) << log.text();
    }
    // No run has begun, so none ends: no end-of-run message, no log upload.
    barrier();
    EXPECT_EQ(watch.count(kMsgRunEnded), 0u);
    EXPECT_EQ(services.repo.count("signal"), 0u);
    // And p4_submit finds nothing to run.
    page->on_p4_submit();
    barrier();
    EXPECT_TRUE(services.job_id_lookups.empty());
    EXPECT_EQ(watch.count(kMsgRunDestructivePhase), 0u);
    page.reset();
    platform::set_machine(nullptr);
  }
}

// A Samba server on loopback for the whole suite.
testbed::SambaServer& samba() {
  static testbed::SambaServer server;
  return server;
}

// A level of services with a Config of these settings, for the object's life.
class Settings {
public:
  explicit Settings(const std::string& yaml) {
    virel::push_stack();
    auto config = std::make_unique<virel::Config>(false);
    config->load_yaml(yaml);
    virel::push_service(std::make_unique<virel::Initializer<virel::Config>>(std::move(config)));
  }
  ~Settings() { virel::destroy_stack(); }
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;
};

// A revision only on the share, with the share given and its copy whole:
// the submission cannot know whether the password is right, so it builds
// the sign-in step and refuses nothing; the run signs in to the share first
// and, refused, ends there with the share's box. (Without a share, or with
// a damaged copy, the submission itself refuses: see the table above.)
TEST_F(ImageRestoreBuildTest, AShareOnlyRevisionIsSignedInToByTheRunAndAWrongPasswordEndsItThere) {
  const Settings settings("nas:\n  smb_port: " + std::to_string(samba().port()) + "\n");
  services.plan_clock = &clock;
  struct Case {
    const char* what;
    std::string password;
    bool signed_in;
  };
  const std::vector<Case> cases = {
      {"a wrong password", "not-the-password-7f3a", false},
      {"the share's password", samba().password(), true},
  };
  ImageRestoreLib::WindowsActionExecutor real(clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    browser->clear_records();
    navigator.boxes.clear();
    services.cleared_records.clear();
    make_machine(true);
    open_in_phase_3(true);
    chosen().backup_files.backupNetworkStorage = {samba().unc_path(), samba().user(), c.password, samba().domain()};
    json d = mapping();
    d["volume_add"] = {{{"disk_num", "0"}, {"volume_guid", key_of(kDataGuid)}}};
    d["disk_format"] = {{{"disk_num", "0"}, {"init_type", 1}}};
    ASSERT_EQ(submit(d), 0) << log.text();
    EXPECT_TRUE(navigator.boxes.empty());
    EXPECT_EQ(last_arg("setNotificationArea"), "");
    EXPECT_FALSE(disabled("p3_submit"));
    EXPECT_EQ(moves_to_phase_4(), 1u);
    const auto actions = page->restoration_plan()->get_actions();
    ASSERT_FALSE(actions.empty());
    const auto* authorize = dynamic_cast<const ImageRestoreLib::AuthorizeNASAction*>(actions.front().get());
    ASSERT_NE(authorize, nullptr);
    EXPECT_EQ(authorize->path, samba().unc_path());
    EXPECT_EQ(authorize->username, samba().user());
    EXPECT_FALSE(authorize->allow_failures); // the cloud has no copy
    const std::string sign_in = authorize->id;
    std::string restore_id;
    for (const auto& action : actions) {
      if (const auto* restore = dynamic_cast<const ImageRestoreLib::RestoreVolumeAction*>(action.get())) {
        EXPECT_EQ(restore->nasAuthenticationId, sign_in);
        restore_id = restore->id;
      }
    }
    ASSERT_FALSE(restore_id.empty());

    // The run: the sign-in is the real one against the loopback share, the
    // other steps are recorded.
    services.executor->script(ImageRestoreLib::ImageRestoreActionType::AuthorizeNAS, [&](auto& progress, auto& action) {
      return real.authorize_nas(progress, static_cast<const ImageRestoreLib::AuthorizeNASAction&>(action));
    });
    page->on_p4_submit();
    // The run's end handled and its threads done: the refused sign-in's box
    // is shown from the run thread after the run's end.
    ASSERT_TRUE(pump_until([&] {
      std::lock_guard lock(services.mutex_);
      return !services.cleared_records.empty() && !page->job_running();
    }));
    page->join_run_threads();
    ASSERT_EQ(real.execution_info().count(sign_in), 1u);
    EXPECT_EQ(real.execution_info().at(sign_in)->generic_result, c.signed_in ? 1u : 0u);
    const std::vector<std::string> executed = services.executor->executed();
    const bool restored = std::find(executed.begin(), executed.end(), "RestoreVolume " + restore_id) != executed.end();
    EXPECT_EQ(restored, c.signed_in);
    if (c.signed_in) {
      EXPECT_TRUE(navigator.boxes.empty());
    } else {
      ASSERT_EQ(navigator.boxes.size(), 1u);
      EXPECT_EQ(virel::to_utf8(navigator.boxes[0].text), "Failed to authenticate against specified NAS server.");
      EXPECT_EQ(navigator.boxes[0].icon, BoxIcon::error);
      EXPECT_EQ(executed.back(), "AuthorizeNAS " + sign_in);
      EXPECT_TRUE(page->restoration_plan()->nas_auth_failed);
    }
    EXPECT_FALSE(log.has(c.password)) << "the password is in the log";
    platform::current_machine()->cancel_share_connection(samba().unc_path(), 0, true);
    page.reset();
    platform::set_machine(nullptr);
  }
}

TEST_F(ImageRestoreBuildTest, NothingIsWrittenToADiskBeforeTheRun) {
  make_machine(true);
  auto disks_now = [&] {
    std::string seen;
    for (int n = 0; n < 3; ++n) {
      const fs::path image = machine_.path() / ("disk" + std::to_string(n) + ".img");
      seen += platform::disk_testing::sha256(image) + "\n" + run("sgdisk -v " + quoted(image)) + "\n";
    }
    return seen;
  };
  const std::string before = disks_now();
  open_in_phase_3();
  json d = mapping();
  d["disk_format"] = {{{"disk_num", "1"}, {"init_type", 0}}};
  d["volume_remove"] = {{{"disk_num", "2"}, {"volume_guid", volume_key_on(2, "D:\\")}}};
  d["volume_add"] = {{{"disk_num", "1"}, {"volume_guid", key_of(kWinGuid)}}};
  d["disk_to_disk"] = {{{"dest_disk_number", "0"}, {"src_disk_number", "0"}}};
  ASSERT_EQ(submit(d), 0) << log.text();
  const std::size_t first_total = static_cast<std::size_t>(page->actions_total());
  // Back in phase 3 (the script's p4_cancel) and submitted again: new
  // plans of the same size, still nothing written.
  ASSERT_EQ(submit(d), 0);
  EXPECT_EQ(static_cast<std::size_t>(page->actions_total()), first_total);
  EXPECT_EQ(moves_to_phase_4(), 2u);
  EXPECT_EQ(disks_now(), before);
}

TEST_F(ImageRestoreBuildTest, AdhocBootPartitionsGoIntoTheJobLayoutAndOutAgain) {
  make_machine(true);
  open_in_phase_3();
  const virel::StorageLayout original = chosen().job_layouts[0].layout;

  // Too little room: the alert names what is missing, nothing is added.
  services.adhoc_size_answer = 200 * kMiB;
  EXPECT_EQ(call("addAdhocEfiPartition", {0, 0, 150 * kMiB}), json(0));
  ASSERT_EQ(navigator.boxes.size(), 1u);
  EXPECT_EQ(virel::to_utf8(navigator.boxes[0].text), "Disk 0 Needs an additional 50 MiB");
  EXPECT_EQ(chosen().job_layouts[0].layout, original);
  EXPECT_TRUE(browser->script_calls("appendEfiToObject").empty());

  // Declined: nothing at all.
  services.adhoc_size_answer = 0;
  EXPECT_EQ(call("addAdhocMbrPartition", {0, 0, 1024 * kMiB}), json(0));
  EXPECT_EQ(services.size_questions, (std::vector<int32_t>{1, 0}));

  // 4 GiB passes whole, as a 64-bit number.
  services.adhoc_size_answer = 4096 * kMiB;
  EXPECT_EQ(call("addAdhocEfiPartition", {0, 0, 8192.0 * kMiB}), json(4096 * kMiB));
  ASSERT_EQ(browser->script_calls("appendEfiToObject").size(), 1u);
  const json big = json::parse(last_arg("appendEfiToObject"));
  EXPECT_EQ(big["body"], "EFI system partition (FAT32 | 4.00 GiB)");
  // Its drop was refused: the partition leaves the job layout again.
  EXPECT_EQ(call("dropAdhocPartition", {big["id"]}), json(true));
  EXPECT_EQ(chosen().job_layouts[0].layout, original);
  EXPECT_EQ(call("dropAdhocPartition", {big["id"]}), json(false));

  // 100 MiB with room to spare: first on the job's disk 0, one partition more.
  services.adhoc_size_answer = 100 * kMiB;
  EXPECT_EQ(call("addAdhocEfiPartition", {0, 0, 10240 * kMiB}), json(100 * kMiB));
  const json item = json::parse(last_arg("appendEfiToObject"));
  EXPECT_EQ(item.dump().find("\"body\""), 1u); // "body" first
  EXPECT_EQ(item["body"], "EFI system partition (FAT32 | 100.00 MiB)");
  const virel::StorageDisk& disk = chosen().job_layouts[0].layout.physical_disks[0];
  ASSERT_EQ(disk.partitions.size(), 4u);
  EXPECT_EQ(disk.partitions_count, 4u);
  EXPECT_EQ(disk.partitions[0].name, "EFI system partition");
  EXPECT_EQ("Volume{" + disk.partitions[0].guid + "}", item["id"].get<std::string>());

  // Placed with the Windows volume on the empty disk 0 in WinPE: one boot
  // configuration step naming both create steps, no volume paths.
  json d = mapping();
  d["volume_add"] = {{{"disk_num", "0"}, {"volume_guid", item["id"]}},
                     {{"disk_num", "0"}, {"volume_guid", key_of(kWinGuid)}}};
  d["disk_format"] = {{{"disk_num", "0"}, {"init_type", 1}}};
  ASSERT_EQ(submit(d), 0) << log.text();
  expect_golden("adhoc_efi_and_windows", normalised(outcome()));
}

TEST_F(ImageRestoreBuildTest, ADocumentMadeAgainBeforeTheRunGetsThePageStateAndNoPartitionOfTheDocumentBefore) {
  make_machine(true);
  open_in_phase_3();
  const virel::StorageLayout original = chosen().job_layouts[0].layout;
  const std::string state = R"({"phase":3,"mapping":{"plan":{"volume_add":[]}}})";
  call("keepPageState", {state});

  // The browser comes back while the size is asked for: the new document
  // gets the state back, and the drop that asked went with the old one.
  services.adhoc_size_answer = 100 * kMiB;
  services.while_size_asked = [&] { testing::RestorePageProbe::document_made_again(*page); };
  EXPECT_EQ(call("addAdhocEfiPartition", {0, 0, 10240 * kMiB}), json(0));
  ASSERT_EQ(browser->script_calls("restorePageState").size(), 1u);
  EXPECT_EQ(last_arg("restorePageState"), state);
  EXPECT_EQ(chosen().job_layouts[0].layout, original);
  EXPECT_TRUE(browser->script_calls("appendEfiToObject").empty());

  // Asked for in the document that asks, it is added.
  services.while_size_asked = nullptr;
  EXPECT_EQ(call("addAdhocEfiPartition", {0, 0, 10240 * kMiB}), json(100 * kMiB));
  EXPECT_EQ(browser->script_calls("appendEfiToObject").size(), 1u);
}

TEST_F(ImageRestoreBuildTest, TheReviewWritesTheLayoutsTextsAsReferences) {
  make_machine(true);
  open_in_phase_3();
  // A backup whose texts would be markup: they must show as they are and
  // make no element.
  for (auto& volume : chosen().job_layouts[0].layout.volumes) {
    if (volume.id != id_of(kDataGuid)) continue;
    volume.name = "<b>:\\";
    volume.label_wide = u"a'b&c<i>";
    volume.file_system = "N<T>FS";
  }
  json d = mapping();
  d["volume_add"] = {{{"disk_num", "0"}, {"volume_guid", key_of(kDataGuid)}}};
  ASSERT_EQ(submit(d), 0) << log.text();
  const std::string html = browser->element(frame, "p4_review_and_confirm").html;
  const std::string line = html.substr(html.find("<li>"));
  // Outside the fixed marks every character is a reference.
  const std::string marks = "<li><span class='plus-mark'>&#x2795;</span>";
  ASSERT_EQ(line.rfind(marks, 0), 0u);
  const std::string rest = line.substr(marks.size(), line.size() - marks.size() - std::string("</li></ul>").size());
  EXPECT_EQ(rest.find_first_of("<>'"), std::string::npos) << rest;
  EXPECT_EQ(from_char_refs(rest), " <b>: Volume{e000 a'b&c<i> (N<T>FS | 60 MiB)");
}

} // namespace
} // namespace vrui::pages
