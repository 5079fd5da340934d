// Phase 1 with local image files: ".pva" archives made by Debian's 7zz, as
// 7z and as zip (unpacked by the tool, or by the built-in extraction when
// the tool is hidden), broken ones, and VHDX images chosen with their
// layout file.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/app_environment.h"
#include "common/config.h"
#include "common/seven_zip_tools.h"
#include "common/service_registry.h"
#include "disk/layout_json.h"
#include "pages/restore/image_restore.h"
#include "pages/restore/tests/restore_page_fixture.h"
#include "platform/machine.h"
#include "platform/sim_machine.h"

namespace vrui::pages {
namespace {

namespace fs = std::filesystem;
using testing::from_char_refs;

// These GUIDs tie the test data together: each one is a partition's guid, part of a volume id and
// part of an image's name, as in "Volume{...}.vhdx". The page finds the volumes that belong to the
// chosen images through them.
constexpr const char* kSystemGuid = "{11111111-2222-4333-8444-555555555555}";
constexpr const char* kDataGuid = "{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}";
// The same text is expected whether the tool or the built-in extraction finds the damage.
constexpr const char* kDamaged = "The file is damaged or is not a backup archive. Choose another .pva file.";

// Disk 0 (GPT) with the system and the data volume.
nlohmann::json layout_json(bool with_division) {
  virel::StorageLayout layout;
  layout.machine_uuid = "{4c4c4544-0042-3510-8051-c7c04f4e3232}";
  virel::StorageDisk disk;
  disk.disk_number = 0;
  disk.size = 64ull << 30;
  disk.style = 1;
  // Round 0 makes partition 1 at 1 MiB, round 1 partition 2 at 32 GiB. Each is 1 GiB long, so the
  // first ends at byte 1074790400, far below the second's start at 34359738368.
  for (int n = 0; n < 2; ++n) {
    virel::StoragePartition partition;
    partition.guid = n == 0 ? kSystemGuid : kDataGuid;
    partition.number = static_cast<uint32_t>(n + 1);
    partition.style = 1;
    partition.start_offset = n == 0 ? 1048576ull : (32ull << 30);
    partition.length = 1ull << 30;
    disk.partitions.push_back(partition);
    virel::StorageDiskVolume volume;
    // Without a closing backslash, the part after "\\?\" is exactly the image's file name less its
    // ".vhdx".
    volume.id = std::string("\\\\?\\Volume") + partition.guid;
    volume.label = n == 0 ? "System" : "Data";
    volume.file_system = "NTFS";
    volume.size = partition.length;
    // The extent repeats the partition's disk, offset and length, which places the volume on that
    // partition.
    volume.disk_extents = {{0, partition.start_offset, partition.length}};
    layout.volumes.push_back(volume);
  }
  // The count has to be set before the next line, which copies the disk into the layout; a later
  // change would not reach that copy.
  disk.partitions_count = 2;
  layout.physical_disks = {disk};
  nlohmann::json json;
  virel::to_json(json, layout);
  // These two keys are added beside the serialized layout. Phase 1 hands them on as the chosen
  // division_uid and node_id.
  if (with_division) {
    json["divisionUid"] = "division-3";
    json["nodeId"] = 41;
  }
  return json;
}

void write_file(const fs::path& file, const std::string& text) {
  // Opening truncates an existing file, which the tests use to shorten archives and replace the
  // layout. The folder must exist already. The stream closes on return, so another process can
  // read the whole text straight afterwards.
  std::ofstream out(file, std::ios::binary);
  out << text;
}

std::string read_file(const fs::path& file) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int run(const std::string& command) { return std::system(command.c_str()); }

// Every test gets its own temporary folder with two images and their layout under "source". The
// usual path is make_archive(), open_page(), choose_archive() and submit(), after which the page's
// records or its status text are checked.
class ImageRestoreLocalTest : public testing::RestorePageFixture {
public:
  ImageRestoreLocalTest() {
    // Services that set_tool() pushes land on this stack, and the destructor drops them with it,
    // so a hidden tool does not carry over into the next test.
    virel::push_stack();
    source_ = folder_.path() / "source";
    fs::create_directories(source_);
    // Images that do not compress away, so that a cut archive loses data.
    std::string image;
    // The unsigned product wraps at 2^32, so the digits look irregular: i = 1 gives 2654435761 and
    // i = 2 gives 1013904226. The whole text stays under 2 million characters.
    for (int i = 0; i < 200000; ++i) image += std::to_string(i * 2654435761u);
    write_file(source_ / (std::string("Volume") + kSystemGuid + ".vhdx"), image);
    // Dropping the first 1000 characters makes the images differ, so a mix-up of the two shows
    // when the unpacked bytes are compared.
    write_file(source_ / (std::string("Volume") + kDataGuid + ".vhdx"), image.substr(1000));
    write_file(source_ / "layout.json", layout_json(true).dump());
  }
  ~ImageRestoreLocalTest() override {
    // The page ends first, while the services on the stack and the temporary folder still exist.
    page.reset();
    virel::destroy_stack();
  }

  // The tool at `tool` (a missing path hides Debian's).
  void set_tool(const std::string& tool) {
    auto config = std::make_unique<virel::Config>(false);
    // The path is written into the YAML without quotes, so it must not contain ": " or " #", which
    // would end or change the value.
    config->load_yaml("archive:\n  seven_zip: " + tool + "\n");
    virel::push_service(std::make_unique<virel::Initializer<virel::Config>>(std::move(config)));
  }

  // A ".pva" of the source folder's files (all, or without the layout).
  fs::path make_archive(const std::string& type, bool with_layout = true) {
    // Each archive gets a folder of its own, out-1, out-2 and so on. The work folder is created
    // beside the archive, so a shared folder would mix the unpacked files of several cases.
    const fs::path archive = folder_.path() / ("out-" + std::to_string(++archives_)) / ("backup-" + type + ".pva");
    fs::create_directories(archive.parent_path());
    std::string files = "\"" + source_.string() + "\"/*.vhdx";
    if (with_layout) files += " \"" + (source_ / "layout.json").string() + "\"";
    // The format is given with -t because both kinds carry the extension ".pva". The check is an
    // EXPECT, as gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(run("7zz a -t" + type + " -mx=1 \"" + archive.string() + "\" " + files + " >/dev/null"), 0);
    return archive;
  }

  void choose_archive(const fs::path& archive) {
    page->set_local_choice({archive.string(), archive.parent_path().string(), {archive.filename().string()}});
  }

  // Submits phase 1 and waits for its end: true in phase 2, false when the
  // page stayed in phase 1 with a status text.
  bool submit() {
    // Counting the moves beforehand keeps an earlier call from passing as the result of this
    // submit.
    const std::size_t moves = browser->script_calls("p1moveToPhase2").size();
    EXPECT_TRUE(browser->send_event(frame, "p1_submit"));
    // Either outcome ends the wait, so a refused source does not have to run into the pump's time
    // limit.
    EXPECT_TRUE(pump_until([&] {
      return browser->script_calls("p1moveToPhase2").size() > moves ||
             !browser->element(frame, "p1_status_msg").text.empty();
    }));
    // The outcome can show before the page is done with the submit; the button being enabled again
    // marks the end.
    EXPECT_TRUE(pump_until([&] { return !disabled("p1_submit"); }));
    return browser->script_calls("p1moveToPhase2").size() > moves;
  }

  std::vector<std::string> notifications() const {
    std::vector<std::string> texts;
    for (const auto& call : browser->script_calls("setNotificationArea")) {
      if (!call.args.empty()) texts.push_back(from_char_refs(call.args[0]));
    }
    return texts;
  }

  const virel::testing::TempFolder folder_{"dxq-restore-local-"};
  fs::path source_;
  int archives_ = 0;
};

TEST_F(ImageRestoreLocalTest, AnArchiveUnpacksIntoItsWorkFolderAndBecomesThePageRecords) {
  struct Case {
    const char* name;
    const char* type;
    bool hide_tool;
    const char* notification_part;
  };
  // The zip case has to stay last, because set_tool() is not undone between rounds and a later
  // case would run without the tool too.
  const std::vector<Case> cases = {
      {"7z by the tool", "7z", false, "Decompressing"},
      {"zip by the built-in extraction", "zip", true, "completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hide_tool) set_tool((folder_.path() / "no-such-7zz").string());
    const fs::path archive = make_archive(c.type);
    open_page();
    choose_archive(archive);
    ASSERT_TRUE(submit());
    const fs::path work = archive.parent_path() / "pva_restore_tmp";
    // Whole contents are compared, so an image that is missing, cut short or swapped with the
    // other fails here.
    for (const char* guid : {kSystemGuid, kDataGuid}) {
      const std::string name = std::string("Volume") + guid + ".vhdx";
      EXPECT_EQ(read_file(work / name), read_file(source_ / name)) << name;
    }
    EXPECT_EQ(page->local_source().work_folder, work.string());
    // A local source fills the same records as a backed-up device, with fixed names, and gets one
    // plan with one job layout.
    EXPECT_EQ(chosen().device.companyName, "Local Restore");
    ASSERT_EQ(chosen().device.plans.size(), 1u);
    EXPECT_EQ(chosen().device.plans[0].name, "Local File Restore");
    EXPECT_EQ(chosen().device.plans[0].destination, "Na");
    ASSERT_EQ(chosen().job_layouts.size(), 1u);
    EXPECT_EQ(chosen().job_layouts[0].layout.volumes.size(), 2u);
    EXPECT_EQ(chosen().job_layouts[0].uploadedFiles, 1u);
    // A single entry named "local" stands for both images. It is what lets the later files
    // collection finish without a fetch.
    ASSERT_EQ(chosen().backup_files.files.size(), 1u);
    EXPECT_EQ(chosen().backup_files.files[0].name, "local");
    EXPECT_EQ(chosen().division_uid, "division-3");
    EXPECT_EQ(chosen().node_id, 41);
    bool shown = false;
    for (const std::string& text : notifications())
      shown = shown || text.find(c.notification_part) != std::string::npos;
    EXPECT_TRUE(shown);
    page.reset();
  }
}

TEST_F(ImageRestoreLocalTest, ASourceThatCannotBeRestoredStaysInPhaseOne) {
  struct Case {
    const char* name;
    // The function runs only when its case has its turn, so files it rewrites do not affect the
    // cases before it.
    std::function<fs::path(ImageRestoreLocalTest&)> archive; // empty path: VHDX chosen directly
    bool hide_tool;
    std::string status; // "" : any text
  };
  // Both formats keep their index at the end of the archive, so the first half alone can no longer
  // be listed. The file is overwritten in place and its path passed on.
  const auto cut = [](const fs::path& archive) {
    const std::string bytes = read_file(archive);
    write_file(archive, bytes.substr(0, bytes.size() / 2));
    return archive;
  };
  const std::vector<Case> cases = {
      {"a truncated 7z", [&](ImageRestoreLocalTest& t) { return cut(t.make_archive("7z")); }, false, kDamaged},
      {"no layout.json", [](ImageRestoreLocalTest& t) { return t.make_archive("7z", false); }, false, ""},
      {"images matching no partition", [](ImageRestoreLocalTest&) { return fs::path(); }, false,
       "There are no backup files associated with this revision."},
      {"a volume id shorter than a volume path",
       [&](ImageRestoreLocalTest&) {
         nlohmann::json layout = layout_json(true);
         // The changed layout.json stays in the source folder. The truncated zip after it is
         // packed with this layout, but the damage is reported before the layout could matter.
         layout["volumes"][0]["id"] = "short";
         write_file(source_ / "layout.json", layout.dump());
         return fs::path();
       },
       false, "the layout's volume id \"short\" is not a volume path"},
      // Last: the tool stays hidden for the rest of the test.
      {"a truncated zip, no tool", [&](ImageRestoreLocalTest& t) { return cut(t.make_archive("zip")); }, true,
       kDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hide_tool) set_tool((folder_.path() / "no-such-7zz").string());
    const fs::path archive = c.archive(*this);
    open_page();
    if (archive.empty()) {
      // The GUID belongs to no volume of the layout. The case with the short volume id makes the
      // same choice, and there the bad id is what gets reported.
      page->set_local_choice(
          {"", source_.string(), {"Volume{99999999-2222-4333-8444-555555555555}.vhdx", "layout.json"}});
    } else {
      choose_archive(archive);
    }
    EXPECT_FALSE(submit());
    const std::string status = browser->element(frame, "p1_status_msg").text;
    if (c.status.empty()) {
      EXPECT_FALSE(status.empty());
    } else {
      EXPECT_EQ(status, c.status);
    }
    // A refused source must not leave a plan in the list of phase 2.
    EXPECT_TRUE(browser->script_calls("add_plan_to_list").empty());
    page.reset();
  }
}

TEST_F(ImageRestoreLocalTest, ChosenImagesKeepTheirPartitionsOfTheLayout) {
  open_page();
  // The folder holds both images, but only the data image is chosen, so the layout's two volumes
  // shrink to the one labelled "Data".
  page->set_local_choice({"", source_.string(), {std::string("Volume") + kDataGuid + ".vhdx", "layout.json"}});
  ASSERT_TRUE(submit());
  ASSERT_EQ(chosen().job_layouts.size(), 1u);
  const virel::StorageLayout& layout = chosen().job_layouts[0].layout;
  ASSERT_EQ(layout.volumes.size(), 1u);
  EXPECT_EQ(layout.volumes[0].label, "Data");
  EXPECT_EQ(page->local_source().work_folder, source_.string());
  // Nothing was unpacked for images chosen directly.
  EXPECT_FALSE(fs::exists(source_ / "pva_restore_tmp"));
}

// The open-file dialog answers the machine's Windows paths: the archive,
// its "pva_restore_tmp" and the layout are reached through the machine's
// volumes (D: a folder-backed volume here, also by its volume name), and
// the page keeps the Windows paths the plan's actions name the images by.
TEST_F(ImageRestoreLocalTest, WindowsPathsOfTheDialogReachTheFilesOnTheMachinesVolume) {
  // The name ends in a backslash, so "Backups" can be appended directly, just as after "D:\".
  const std::string volume_name = "\\\\?\\Volume{d0d0d0d0-1111-4222-8333-444444444444}\\";
  const fs::path machine = folder_.path() / "machine";
  const fs::path d = machine / "volumes" / "d";
  fs::create_directories(d / "Backups");
  nlohmann::json state;
  // The outermost braces make an array, the next pair its only volume object, and the innermost
  // pairs that object's keys and values. The folder is given relative to the machine's own folder.
  state["volumes"] = {{{"name", volume_name}, {"folder", "volumes/d"}, {"mount_paths", {"D:\\"}}, {"label", "Data"}}};
  write_file(machine / "state.json", state.dump());
  platform::set_machine(platform::make_sim_machine(machine));
  // A failed ASSERT returns from the test at once. The destructor still runs then, so the
  // simulated machine is not left behind for the next test.
  struct Reset {
    ~Reset() { platform::set_machine(nullptr); }
  } reset;
  // On Linux a backslash does not separate folders, so "D:\Backups\backup.pva" is one relative
  // name with an empty parent. An untranslated path would therefore unpack into the current
  // folder. Whether the work folder is there already is noted first, so that an older one does not
  // fail the test.
  const fs::path cwd_work = fs::current_path() / "pva_restore_tmp";
  const bool cwd_work_before = fs::exists(cwd_work);

  struct Case {
    const char* name;
    const char* type; // "" : VHDX images with their layout, in "D:\\job.d"
    bool hide_tool;
    std::string folder; // the chosen files' folder, as the dialog gives it
  };
  const std::vector<Case> cases = {
      {"7z on D:", "7z", false, "D:\\Backups"},
      {"7z at D:'s root", "7z", false, "D:\\"},
      {"VHDX images on D:", "", false, "D:\\job.d"},
      // Last: the tool stays hidden for the rest of the test.
      {"zip by the volume's name", "zip", true, volume_name + "Backups"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.hide_tool) set_tool((folder_.path() / "no-such-7zz").string());
    // "D:\" already ends in a backslash and gives "D:\backup.pva", while "D:\Backups" needs one
    // added.
    const std::string separator = c.folder.back() == '\\' ? "" : "\\";
    // The same place as seen by the host. The volume's name and "D:" lead to the same backing
    // folder, so both "Backups" cases use d/Backups.
    const fs::path host_folder = c.folder == "D:\\" ? d : d / (c.type[0] ? "Backups" : "job.d");
    open_page();
    if (c.type[0]) {
      const fs::path made = make_archive(c.type);
      // Overwriting is needed because the zip case writes its archive where the first case left
      // its own.
      fs::copy_file(made, host_folder / "backup.pva", fs::copy_options::overwrite_existing);
      const std::string archive = c.folder + separator + "backup.pva";
      // The chosen file is listed by its full path here, whereas choose_archive() lists the bare
      // file name; the page has to accept both.
      page->set_local_choice({archive, c.folder, {archive}});
    } else {
      fs::create_directories(host_folder);
      fs::copy(source_, host_folder, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
      page->set_local_choice({"", c.folder, {std::string("Volume") + kDataGuid + ".vhdx", "layout.json"}});
    }
    ASSERT_TRUE(submit()) << browser->element(frame, "p1_status_msg").text;
    // An archive chosen in "D:\" works in "D:\pva_restore_tmp", with its layout at
    // "D:\pva_restore_tmp\layout.json". Images chosen directly are used where they lie.
    const std::string work = c.type[0] ? c.folder + separator + "pva_restore_tmp" : c.folder;
    EXPECT_EQ(page->local_source().work_folder, work);
    EXPECT_EQ(page->local_source().layout_path, work + "\\layout.json");
    if (c.type[0]) {
      EXPECT_EQ(page->local_source().archive_folder, c.folder);
      for (const char* guid : {kSystemGuid, kDataGuid}) {
        const std::string name = std::string("Volume") + guid + ".vhdx";
        // The page was given only Windows paths, so finding the bytes under the host's folder
        // shows that they were translated.
        EXPECT_EQ(read_file(host_folder / "pva_restore_tmp" / name), read_file(source_ / name)) << name;
      }
    }
    ASSERT_EQ(chosen().job_layouts.size(), 1u);
    EXPECT_EQ(chosen().job_layouts[0].layout.volumes.size(), c.type[0] ? 2u : 1u);
    EXPECT_EQ(chosen().division_uid, "division-3");
    // Nothing was unpacked into the process's current folder.
    EXPECT_EQ(fs::exists(cwd_work), cwd_work_before);
    page.reset();
  }

  // A drive no volume of the machine is mounted on: phase 1 with 3134.
  open_page();
  page->set_local_choice({"G:\\Backups\\backup.pva", "G:\\Backups", {"G:\\Backups\\backup.pva"}});
  EXPECT_FALSE(submit());
  EXPECT_EQ(browser->element(frame, "p1_status_msg").text, "Error opening volume ");
}

// In the pre-installation environment 7-Zip starts a second after the
// "Decompressing" notification; elsewhere at once.
TEST_F(ImageRestoreLocalTest, InThePreInstallationEnvironment7ZipStartsASecondAfterItsNotification) {
  for (const bool winpe : {true, false}) {
    SCOPED_TRACE(winpe ? "pre-installation environment" : "installed Windows");
    // Each round has its own machine folder, so the registry key of the first does not reach the
    // second, and the copy of the archive below meets no existing file.
    const fs::path machine = folder_.path() / (winpe ? "machine-pe" : "machine");
    fs::create_directories(machine / "volumes" / "d");
    nlohmann::json state;
    state["volumes"] = {{{"name", "\\\\?\\Volume{d0d0d0d0-1111-4222-8333-444444444445}\\"},
                         {"folder", "volumes/d"},
                         {"mount_paths", {"D:\\"}}}};
    // Windows PE is recognized by the MiniNT key being present; an empty object is enough, as the
    // key needs no values.
    if (winpe) state["registry"] = {{"HKLM\\System\\ControlSet001\\Control\\MiniNT", nlohmann::json::object()}};
    write_file(machine / "state.json", state.dump());
    platform::set_machine(platform::make_sim_machine(machine));
    // The answer is remembered once asked for, so it is dropped after each change of machine, here
    // and again in the destructor.
    virel::testing_hooks::reset_is_winpe();
    struct Reset {
      ~Reset() {
        platform::set_machine(nullptr);
        virel::testing_hooks::reset_is_winpe();
      }
    } reset;
    fs::copy_file(make_archive("7z"), machine / "volumes" / "d" / "backup.pva");
    open_page();
    page->set_local_choice({"D:\\backup.pva", "D:\\", {"D:\\backup.pva"}});
    // The clock keeps the sleeps of the whole test. Counting from this index leaves out the
    // earlier round and the opening of the page.
    const std::size_t before = clock.sleeps().size();
    ASSERT_TRUE(submit()) << browser->element(frame, "p1_status_msg").text;
    // One local list supplies both iterators below, which must belong to the same container.
    const std::vector<virel::Clock::Duration> sleeps = clock.sleeps();
    const auto second = std::count(sleeps.begin() + static_cast<std::ptrdiff_t>(before), sleeps.end(),
                                   virel::Clock::Duration(std::chrono::seconds(1)));
    EXPECT_EQ(second, winpe ? 1 : 0);
    page.reset();
  }
}

// Unpacking is a job of the page: the application's exit waits while it
// runs, a second source cannot be chosen meanwhile, and leaving the page
// ends 7-Zip.
TEST_F(ImageRestoreLocalTest, LeavingThePageEndsItsUnpackAndExitWaitsMeanwhile) {
  const fs::path tool = folder_.path() / "7zz-stand-in";
  const fs::path pid_file = folder_.path() / "pid";
  // Started without arguments, the script just succeeds. Otherwise it writes its process id under
  // another name and renames it, so the file is complete once it appears. The exec keeps that id
  // for the sleep, so the recorded id is the process the page has to end, and 600 seconds outlast
  // the test.
  write_file(tool, "#!/bin/sh\n[ $# -eq 0 ] && exit 0\necho $$ > '" + pid_file.string() + ".new'\nmv '" +
                       pid_file.string() + ".new' '" + pid_file.string() + "'\nexec sleep 600\n");
  fs::permissions(tool, fs::perms::owner_all);
  set_tool(tool.string());
  open_page();
  // make_archive() runs 7zz through the shell's search path, so the configured script does not get
  // in its way.
  choose_archive(make_archive("7z"));
  // submit() would wait for an outcome that does not come while the script sleeps, so the event is
  // sent directly.
  ASSERT_TRUE(browser->send_event(frame, "p1_submit"));
  ASSERT_TRUE(pump_until([&] { return fs::exists(pid_file); }));
  const pid_t unpacking = static_cast<pid_t>(std::stol(read_file(pid_file)));
  EXPECT_TRUE(page->job_running());
  page->cancel_page();
  EXPECT_TRUE(pump_until([&] { return !page->job_running(); }));
  // Signal 0 delivers nothing and only asks whether the process exists. A child that has ended but
  // was not waited for still counts as existing, so this also requires it to have been reaped.
  EXPECT_NE(::kill(unpacking, 0), 0) << "7-Zip still runs";
  EXPECT_TRUE(browser->script_calls("p1moveToPhase2").empty());
}

} // namespace
} // namespace vrui::pages
