// The disk mapping view's native side: both trees and the job JSON against
// goldens, the steps of entering phase 3 on a simulated machine (the local
// source found on a volume's folder, the boot root outside the
// pre-installation environment), the small methods of the script's table
// and the local file choice's rules.
#include "pages/restore/image_restore.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ui/localized_strings.h"
#include "common/app_environment.h"
#include "pages/restore/restore_file_picker.h"
#include "pages/restore/restore_mapping_view.h"
#include "pages/restore/tests/restore_page_fixture.h"
#include "platform/machine.h"
#include "platform/sim_machine.h"
#include "platform/testing/temp_folder.h"

namespace vrui::pages {
namespace {

using nlohmann::json;
using testing::from_char_refs;

// The ull suffix makes the product 64 bits wide, and GiB inherits that, so values such as 64 * GiB
// don't overflow a 32-bit int.
constexpr uint64_t MiB = 1024ull * 1024;
constexpr uint64_t GiB = 1024 * MiB;

// Builds a volume that lies on one disk. The partition style is GPT whatever disk is named, so a
// volume on an MBR disk carries GPT too; the goldens take the style from the disk.
virel::StorageDiskVolume volume(uint32_t disk, uint64_t offset, uint64_t size, std::string id, std::string name,
                                std::u16string label, std::string fs = "NTFS") {
  virel::StorageDiskVolume v;
  v.id = std::move(id);
  v.name = std::move(name);
  v.label_wide = std::move(label);
  // Converted from the member, not the parameter, because label has been moved from by now. Both
  // forms of the label therefore hold the same text.
  v.label = virel::to_utf8(v.label_wide);
  v.size = size;
  v.file_system = std::move(fs);
  v.location = "Disk " + std::to_string(disk);
  v.partitionStyle = "GPT";
  // One extent as long as the volume itself. A volume that spans disks needs further extents added
  // by the caller, as machine_layout does.
  v.disk_extents = {{disk, offset, size}};
  return v;
}

// The goldens print style 1 as GPT and style 0 as MBR. Without a fourth argument the disk has no
// free space.
virel::StorageDisk disk(uint32_t number, uint64_t size, uint32_t style, uint64_t free = 0) {
  virel::StorageDisk d;
  d.disk_number = number;
  d.size = size;
  d.style = style;
  d.unallocated_space = free;
  return d;
}

// This machine: disk 0 with an unmounted EFI volume whose label holds
// markup and a mounted one, disks 1 and 2 spanned by one volume, disk 3
// with vendor and product texts that hold markup too.
virel::StorageLayout machine_layout() {
  virel::StorageLayout layout;
  // The vector's index equals the disk number here, which the later accesses through
  // physical_disks[3] rely on. Disk 3 is wholly free and has no volumes, so its tree consists of
  // the disk row alone.
  layout.physical_disks = {disk(0, 500107862016, 1, 2 * GiB), disk(1, 64 * GiB, 0), disk(2, 64 * GiB, 0),
                           disk(3, 32 * GiB, 0, 32 * GiB)};
  layout.physical_disks[3].vendor_id = "Ven<d>";
  layout.physical_disks[3].product_id = "Stick 'A' & B";
  layout.volumes = {
      volume(0, MiB, 100 * MiB, "\\\\?\\Volume{1a2b3c4d-0000-0000-0000-000000000001}\\", "", u"EFI <i>'&", "FAT32"),
      volume(0, 101 * MiB, 465 * GiB, "\\\\?\\Volume{5e5e0000-0000-0000-0000-000000000002}\\", "D:\\", u"Data", "NTFS"),
      volume(1, MiB, 10 * GiB, "\\\\?\\Volume{77770000-0000-0000-0000-000000000003}\\", "E:\\", u"Span"),
      volume(2, 11 * GiB, GiB, "\\\\?\\Volume{88880000-0000-0000-0000-000000000004}\\", "F:\\", u"Other"),
  };
  // E: gets a second extent on disk 2, which makes disks 1 and 2 a spanned pair. That extent ends
  // at 10 GiB + 1 MiB, before F: begins at 11 GiB, so the two volumes on disk 2 don't overlap.
  layout.volumes[2].multipart = true;
  layout.volumes[2].disk_extents.push_back({2, MiB, 10 * GiB});
  return layout;
}

// These volume ids lack the trailing backslash that the ids of machine_layout have, so the trees
// are tested with both spellings. The third volume's name holds a quote and an angle bracket,
// which would break a single-quoted attribute or the markup if written raw.
virel::StorageLayout backup_layout() {
  virel::StorageLayout layout;
  layout.physical_disks = {disk(0, 500107862016, 1), disk(1, 64 * GiB, 0)};
  layout.volumes = {
      volume(0, MiB, 100 * MiB, "\\\\?\\Volume{aaaa0000-0000-0000-0000-000000000001}", "", u"EFI", "FAT32"),
      volume(0, 101 * MiB, 123456789012, "\\\\?\\Volume{bbbb0000-0000-0000-0000-000000000002}", "C:\\",
             u"Win <b>dows</b>"),
      volume(1, MiB, 10 * GiB, "\\\\?\\Volume{cccc0000-0000-0000-0000-000000000003}", "X'<:\\", u"Data & more"),
  };
  return layout;
}

// The goldens, references written back as plain text so that they read.
TEST(RestoreMappingView, TheTreesAgainstGoldens) {
  // The words go in as finished character references. The search for the encoded "Available"
  // further down shows that they are inserted as passed.
  const MappingWords words{to_html_char_refs("Disk"), to_html_char_refs("Available")};
  const std::string source = source_tree_html(backup_layout(), words);
  // The goldens also fix the digits. 500107862016 bytes are about 465.7617 GiB and print as
  // 465.762, six significant digits, while the later volume of 123456789012 bytes, about 114.978
  // GiB, prints as 114.98, five digits.
  EXPECT_EQ(from_char_refs(source),
            "<ul class='tree-root'><li class='drag-source' style='margin-left: 5px;' "
            "onmousedown='dnd_dragObjectRegister(this, setDiskDragShadow)' id='disk_0'><strong>Disk0 (GPT) 465.762 GiB"
            "</strong></li>"
            "<li class='drag-source' onmousedown='dnd_dragObjectRegister(this, setVolumeDragShadow)' "
            "id='Volume{aaaa0000-0000-0000-0000-000000000001}'> EFI (FAT32 | 100 MiB)</li>"
            "<li class='drag-source' onmousedown='dnd_dragObjectRegister(this, setVolumeDragShadow)' "
            "id='Volume{bbbb0000-0000-0000-0000-000000000002}'>C: Win <b>dows</b> (NTFS | 114.98 GiB)</li></ul>"
            "<ul class='tree-root'><li class='drag-source' style='margin-left: 5px;' "
            "onmousedown='dnd_dragObjectRegister(this, setDiskDragShadow)' id='disk_1'><strong>Disk1 (MBR) 64 GiB"
            "</strong></li>"
            "<li class='drag-source' onmousedown='dnd_dragObjectRegister(this, setVolumeDragShadow)' "
            "id='Volume{cccc0000-0000-0000-0000-000000000003}'>X'<: Data & more (NTFS | 10 GiB)</li></ul>");
  // The markup of the texts never reaches the HTML as such.
  EXPECT_EQ(source.find("<b>"), std::string::npos);
  // The golden was compared after decoding, which can't tell an encoded quote from a raw one.
  // These searches on the undecoded HTML can.
  EXPECT_EQ(source.find("X'"), std::string::npos);
  // Sizes are plain text in the HTML, not references, so they are found without decoding.
  EXPECT_NE(source.find("465.762 GiB"), std::string::npos);
  EXPECT_NE(source.find("114.98 GiB"), std::string::npos);

  const virel::StorageLayout target = machine_layout();
  // The volume with extents on disks 1 and 2 puts both into the set. The target tree then leaves
  // out those disks with all their volumes, so F: is missing too, although it lies on disk 2
  // alone.
  const std::set<uint32_t> excluded = spanned_disks(target);
  EXPECT_EQ(excluded, (std::set<uint32_t>{1, 2}));
  // The third argument is the element id of the volume that holds the local source. Its row is
  // grey and has its menu on onclick instead of onmousedown. The golden also shows that a mounted
  // volume appears by drive without its label, "D:" and not "D: Data", while an unmounted one
  // appears by its shortened id and label.
  const std::string html = target_tree_html(target, excluded, "Volume{5e5e0000-0000-0000-0000-000000000002}", words);
  EXPECT_EQ(from_char_refs(html),
            "<ul id='disk_0' class='tree-root dz_register'>"
            "<li style='margin-left: 5px; width: 100%;' id='disk_object_0' onclick='existingDiskCtxMenu(event)'>"
            "<strong>Disk0 (<span onclick='noShowDiskCtxMenu();' id='disk_num_style_0'>GPT</span>) 465.762 GiB / "
            "<span id='disk_0_bytes_free' onclick='noShowDiskCtxMenu();'>2 GiB</span> Available</strong></li>"
            "<li id='Volume{1a2b3c4d-0000-0000-0000-000000000001}' onmousedown='existingVolumeCtxMenu(event)'>"
            "Volume{1a2b EFI <i>'& (FAT32 | 100 MiB)</li>"
            "<li style='color: #CFCFCF;' id='Volume{5e5e0000-0000-0000-0000-000000000002}' "
            "onclick='existingVolumeCtxMenu(event)'>D: (NTFS | 465 GiB)</li></ul><br />"
            "<ul id='disk_3' class='tree-root dz_register'>"
            "<li style='margin-left: 5px; width: 100%;' id='disk_object_3' onclick='existingDiskCtxMenu(event)'>"
            "<strong>Ven<d> Stick 'A' & B<br>Disk3 (<span onclick='noShowDiskCtxMenu();' id='disk_num_style_3'>MBR"
            "</span>) 32 GiB / <span id='disk_3_bytes_free' onclick='noShowDiskCtxMenu();'>32 GiB</span> Available"
            "</strong></li></ul>");
  // Only the trees' own markup is markup: every text is references.
  for (const char* raw : {"<i>", "<d>", "'A'", "& B", "Volume{1a2b3c4d"}) {
    // Ids in attributes are encoded as well, hence the raw volume id in the list. A browser
    // decodes references in attribute values, so scripts still see the plain id.
    EXPECT_EQ(html.find(raw), std::string::npos) << raw;
  }
  // A second disk's size after the first free space: five digits.
  virel::StorageLayout two = target;
  // Disk 3 needs a size with a fraction, since 32 GiB reads the same with five digits as with six.
  two.physical_disks[3].size = 500107862016;
  // An empty id greys no volume.
  EXPECT_NE(target_tree_html(two, excluded, "", words).find(to_html_char_refs("Available") + "</strong></li>"),
            std::string::npos);
  // The unit right after the number matters: disk 0 prints 465.762 GiB, which doesn't contain
  // "465.76 GiB", so a match can come from disk 3 alone.
  EXPECT_NE(from_char_refs(target_tree_html(two, excluded, "", words)).find(") 465.76 GiB / "), std::string::npos);
}

TEST(RestoreMappingView, BreaksVolumeNamesAndLocalSourcesAsTheScriptDoes) {
  // The device prefix goes, and so does a trailing backslash if there is one. Both spellings must
  // give the same id, or a volume would not be matched with its row.
  EXPECT_EQ(volume_element_id("\\\\?\\Volume{1a2b}\\"), "Volume{1a2b}");
  EXPECT_EQ(volume_element_id("\\\\?\\Volume{1a2b}"), "Volume{1a2b}");
  // The short text ends four characters after the brace. A name that doesn't have this form comes
  // back whole.
  EXPECT_EQ(short_volume_text("Volume{1A2Bxyz}"), "Volume{1A2B");
  EXPECT_EQ(short_volume_text("Odd{1a}"), "Odd{1a}");
  // The drive is dropped because the path is looked up below a volume's folder, whatever letter
  // the volume has now. A trailing backslash on the folder must not double the separator.
  EXPECT_EQ(local_source_on_volume("C:\\Backups", "layout.json"), "\\Backups\\layout.json");
  EXPECT_EQ(local_source_on_volume("C:\\Backups\\", "layout.json"), "\\Backups\\layout.json");
  // A file given with its full path wins over the folder: C:\Backups plays no part in the result.
  EXPECT_EQ(local_source_on_volume("C:\\Backups", "D:\\x\\a.pva"), "\\x\\a.pva");
  // A share has no drive letter, and neither has an empty folder with a bare file name. Neither
  // can be looked for on a volume, so there is no path at all rather than an empty one.
  EXPECT_EQ(local_source_on_volume("\\\\nas\\share", "layout.json"), std::nullopt);
  EXPECT_EQ(local_source_on_volume("", "layout.json"), std::nullopt);
  // Without a layout both keys are still there, with null values.
  EXPECT_EQ(job_layout_json(nullptr).dump(), R"({"disks":null,"volumes":null})");
  // The cast makes the temporary an lvalue so that its address can be taken. The temporary lives
  // to the end of this statement, so the JSON must own its data by then.
  const json jobs = job_layout_json(&static_cast<const virel::StorageLayout&>(backup_layout()));
  EXPECT_EQ(jobs["disks"].size(), 2u);
  EXPECT_EQ(jobs["volumes"].size(), 3u);
  // JSON carries the label as it is, without character references; those belong to the trees'
  // HTML.
  EXPECT_EQ(jobs["volumes"][2]["label"], "Data & more");
}

TEST(RestoreFileChoice, TheRulesOfTheSelection) {
  struct Case {
    const char* what;
    // The dialog's answer is a path and the chosen files. With several files the path is their
    // folder, with one file it is that file's own full path.
    FileDialogAnswer answer;
    LocalFileChoice::Kind kind;
    // 0 for an accepted choice. 3400 comes when an archive is joined by layout.json, an image or a
    // second archive; 3401 when there is no archive and either the layout or an image is lacking.
    uint32_t error;
    // Bare names when several files were chosen, the full path for a single archive, and nothing
    // for a refused choice.
    std::vector<std::string> files;
    // The text for the input field. Each of several names is followed by a comma and a space, the
    // last one too; a single archive shows its path alone.
    std::string text;
    std::string folder;
    std::string archive;
  };
  using Kind = LocalFileChoice::Kind;
  // Two rows mark the edges of the rules. A JSON file other than layout.json may accompany an
  // archive and is listed with it, and ".vhdx" with no name in front doesn't count as an image.
  const std::vector<Case> cases = {
      {"layout and two images",
       {"C:\\Backups", {"C:\\Backups\\layout.json", "C:\\Backups\\a.vhdx", "C:\\Backups\\b.vhdx"}},
       Kind::images,
       0,
       {"layout.json", "a.vhdx", "b.vhdx"},
       "layout.json, a.vhdx, b.vhdx, ",
       "C:\\Backups",
       ""},
      {"one archive",
       {"D:\\x\\full.pva", {"D:\\x\\full.pva"}},
       Kind::archive,
       0,
       {"D:\\x\\full.pva"},
       "D:\\x\\full.pva",
       "D:\\x",
       "D:\\x\\full.pva"},
      {"an archive at a drive's root",
       {"D:\\full.pva", {"D:\\full.pva"}},
       Kind::archive,
       0,
       {"D:\\full.pva"},
       "D:\\full.pva",
       "D:\\",
       "D:\\full.pva"},
      {"an archive with a layout",
       {"C:\\B", {"C:\\B\\a.pva", "C:\\B\\layout.json"}},
       Kind::refused,
       3400,
       {},
       "",
       "C:\\B",
       ""},
      {"an archive with an image",
       {"C:\\B", {"C:\\B\\a.pva", "C:\\B\\a.vhdx"}},
       Kind::refused,
       3400,
       {},
       "",
       "C:\\B",
       ""},
      {"two archives", {"C:\\B", {"C:\\B\\a.pva", "C:\\B\\b.pva"}}, Kind::refused, 3400, {}, "", "C:\\B", ""},
      {"an archive with another json",
       {"C:\\B", {"C:\\B\\a.pva", "C:\\B\\notes.json"}},
       Kind::archive,
       0,
       {"a.pva", "notes.json"},
       "a.pva, notes.json, ",
       "C:\\B",
       "C:\\B\\a.pva"},
      {"an image alone", {"C:\\B\\a.vhdx", {"C:\\B\\a.vhdx"}}, Kind::refused, 3401, {}, "", "C:\\B\\a.vhdx", ""},
      {"images without their layout",
       {"C:\\B", {"C:\\B\\a.vhdx", "C:\\B\\b.vhdx"}},
       Kind::refused,
       3401,
       {},
       "",
       "C:\\B",
       ""},
      {"a layout alone",
       {"C:\\B\\layout.json", {"C:\\B\\layout.json"}},
       Kind::refused,
       3401,
       {},
       "",
       "C:\\B\\layout.json",
       ""},
      {"a name that only starts with the extension",
       {"C:\\B", {"C:\\B\\layout.json", "C:\\B\\.vhdx"}},
       Kind::refused,
       3401,
       {},
       "",
       "C:\\B",
       ""},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message. The checks are EXPECTs, so one bad row doesn't hide the
    // rest.
    SCOPED_TRACE(c.what);
    const LocalFileChoice choice = choose_local_files(c.answer);
    EXPECT_EQ(choice.kind, c.kind);
    EXPECT_EQ(choice.error_string, c.error);
    EXPECT_EQ(choice.files, c.files);
    EXPECT_EQ(choice.files_text, c.text);
    EXPECT_EQ(choice.local_folder, c.folder);
    EXPECT_EQ(choice.archive_path, c.archive);
  }
}

// The page on a simulated machine whose volume folder holds the local
// source, in or outside the pre-installation environment.
class ImageRestoreMappingTest : public testing::RestorePageFixture {
protected:
  // Writes the volume's folder and state.json first and only then builds the machine from them.
  // Call it before the page is opened, so that the page starts on this machine.
  void make_machine(bool winpe) {
    std::filesystem::create_directories(machine_.path() / "volumes/data/Backups");
    std::ofstream(machine_.path() / "volumes/data/Backups/layout.json") << "{}";
    // The volume name is that of D: in machine_layout. This shared id is what lets a source found
    // in the simulated folder mark a row in the target tree.
    json state = {{"volumes", json::array({{{"name", "\\\\?\\Volume{5e5e0000-0000-0000-0000-000000000002}\\"},
                                            {"folder", "volumes/data"},
                                            {"mount_paths", {"D:\\"}}}})},
                  {"windows_directory", "C:\\Windows"}};
    // Windows has the MiniNT key when it runs as the pre-installation environment, so its presence
    // alone switches the simulated machine over.
    if (winpe) state["registry"] = {{"HKLM\\System\\ControlSet001\\Control\\MiniNT", json::object()}};
    std::ofstream(machine_.path() / "state.json") << state.dump();
    platform::set_machine(platform::make_sim_machine(machine_.path()));
    // Must come after set_machine, since an answer taken in between would still be about the
    // previous machine.
    virel::testing_hooks::reset_is_winpe();
  }
  // The page goes before the machine it works on. This body runs before machine_ is destroyed, so
  // the temporary folder still exists while the page shuts down. The last reset keeps the answer
  // from leaking into the next test.
  ~ImageRestoreMappingTest() override {
    page.reset();
    platform::set_machine(nullptr);
    virel::testing_hooks::reset_is_winpe();
  }
  // Needs make_machine to have run. It puts the page where phase 3 begins: one job chosen and both
  // layouts known.
  void prepare_page() {
    open_page();
    virel::PlanJob job;
    job.id = "job-1";
    job.layout = backup_layout();
    chosen().job_layouts = {job};
    // resetSelectedLayout restores from this second copy, so the two must be equal at the start
    // and separate objects afterwards.
    chosen().saved_job_layouts = chosen().job_layouts;
    // Must equal the job's id, as this is how the job is found; another value leaves the source
    // tree without content.
    chosen().job_guid = u"job-1";
    // Set directly because the simulated machine knows one volume only, while the tree tests need
    // all four disks of machine_layout.
    testing::RestorePageProbe::target_layout(*page) = machine_layout();
  }
  // The ids of the clicked elements in the order of the browser's record, so that a test can check
  // which click came first. Operations without these keys count as empty strings and don't throw.
  std::vector<std::string> clicks() const {
    std::vector<std::string> out;
    for (const auto& op : browser->operations()) {
      if (op.request.value("op", "") == "click") out.push_back(op.request.value("element", ""));
    }
    return out;
  }

  virel::testing::TempFolder machine_{"dxq-restore-mapping-"};
};

TEST_F(ImageRestoreMappingTest, EnteringPhase3DrawsBothTreesFindsTheLocalSourceAndSetsTheBootRoot) {
  make_machine(false);
  prepare_page();
  page->set_local_choice({"", "D:\\Backups", {"layout.json", "a.vhdx"}});
  page->OnCollectDriveData();
  barrier();

  const std::string source = browser->element(frame, "p3_content_review_tree").html;
  EXPECT_NE(from_char_refs(source).find("id='Volume{bbbb0000-0000-0000-0000-000000000002}'>C: Win <b>dows</b>"),
            std::string::npos);
  const std::string target = from_char_refs(browser->element(frame, "p3_dest_drop_zones").html);
  // Grey proves the whole search: D:\Backups loses its drive, \Backups\layout.json is found in the
  // simulated volume's folder, and that volume's id reaches the tree.
  EXPECT_NE(target.find("<li style='color: #CFCFCF;' id='Volume{5e5e0000-0000-0000-0000-000000000002}'"),
            std::string::npos);
  EXPECT_EQ(target.find("disk_1"), std::string::npos);
  // The layouts as text: parsed back, they are the layouts.
  virel::StorageLayout disks;
  from_json(json::parse(browser->element(frame, "json_disk_layouts").text), disks);
  // All four volumes, including the two that the tree leaves out: the JSON isn't filtered by the
  // spanned disks.
  EXPECT_EQ(disks.volumes.size(), 4u);
  const json jobs = json::parse(browser->element(frame, "json_jobs_layouts").text);
  EXPECT_EQ(jobs["volumes"][1]["label"], "Win <b>dows</b>");

  const auto source_info = browser->script_calls("setLocalRestoreSourceDiskInfo");
  ASSERT_EQ(source_info.size(), 1u);
  // Disk 0 is where machine_layout puts this volume; the id has the short form that the rows use.
  EXPECT_EQ(source_info[0].args, (std::vector<std::string>{"0", "Volume{5e5e0000-0000-0000-0000-000000000002}"}));
  // The value comes from windows_directory in state.json.
  EXPECT_EQ(last_arg("setBootRoot"), "C:\\Windows");
  // The trees are saved before the reset restores them.
  const std::vector<std::string> order = clicks();
  const auto registered = std::find(order.begin(), order.end(), "p3_dnd_force_dz_register");
  ASSERT_NE(registered, order.end());
  // The search starts at the registering click, so a move to phase 3 that happened earlier would
  // not satisfy it.
  EXPECT_NE(std::find(registered, order.end(), "p2_move_to_phase_3"), order.end());
  // The message may arrive after the barrier, hence the pumping. The count must be exactly one, so
  // that collecting the backup files starts once.
  ASSERT_TRUE(pump_until([&] { return watch.count(kMsgCollectBackupFiles) == 1; }));
}

TEST_F(ImageRestoreMappingTest, InWinPeNoBootRootAndASourceOnAShareMarksNoVolume) {
  make_machine(true);
  prepare_page();
  // The same kind of choice on a share: local_source_on_volume finds no drive in it, so there is
  // no volume to mark and no script call.
  page->set_local_choice({"", "\\\\nas\\share\\Backups", {"layout.json", "a.vhdx"}});
  page->OnCollectDriveData();
  barrier();
  EXPECT_TRUE(browser->script_calls("setBootRoot").empty());
  EXPECT_TRUE(browser->script_calls("setLocalRestoreSourceDiskInfo").empty());
  EXPECT_EQ(from_char_refs(browser->element(frame, "p3_dest_drop_zones").html).find("#CFCFCF"), std::string::npos);
  EXPECT_TRUE(page->isWinPE());
}

TEST_F(ImageRestoreMappingTest, NoJobAndNoDisksShowNoContentAndEmptyJson) {
  make_machine(true);
  prepare_page();
  // No job has this id, so there is no source layout although a job is still in the list.
  chosen().job_guid = u"job-gone";
  testing::RestorePageProbe::target_layout(*page) = virel::StorageLayout{};
  page->OnCollectDriveData();
  barrier();
  EXPECT_EQ(from_char_refs(browser->element(frame, "p3_content_review_tree").html), "No content found");
  EXPECT_EQ(from_char_refs(browser->element(frame, "p3_dest_drop_zones").html), "No content found");
  // The elements stay empty here; they don't get the object with two nulls that job_layout_json
  // returns for a null pointer.
  EXPECT_EQ(browser->element(frame, "json_disk_layouts").text, "");
  EXPECT_EQ(browser->element(frame, "json_jobs_layouts").text, "");
}

TEST_F(ImageRestoreMappingTest, TheScriptsMethodsBoxesHeadersAndReset) {
  make_machine(true);
  prepare_page();
  // The simulated user's reply to the next boxes. Yes must come back as true and No as false.
  navigator.box_answer = kIdYes;
  EXPECT_TRUE(page->show_delete_volume_confirm(u"D:"));
  navigator.box_answer = kIdNo;
  EXPECT_FALSE(page->show_format_disk_confirm(u"Disk 1"));
  page->show_disk_space_needed_alert(0, 50, u"MiB");
  // Amounts print with six significant digits: 1.234567 becomes 1.23457, and 50 has no decimal
  // point.
  page->show_disk_space_needed_alert(2, 1.234567, u"GiB");
  const auto& boxes = navigator.boxes;
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[0].text, u"Delete Volume :D:");
  EXPECT_EQ(boxes[0].icon, BoxIcon::warning);
  EXPECT_EQ(boxes[1].text, u"Format Disk :Disk 1");
  EXPECT_EQ(boxes[2].text, u"Disk 0 Needs an additional 50 MiB");
  EXPECT_EQ(boxes[3].text, u"Disk 2 Needs an additional 1.23457 GiB");

  // The argument is the id of the element to fill. Both calls use the same one, so the second must
  // replace the first text and not add to it.
  page->setDiskActionVolumeHeader(u"p3_disk_action_header");
  EXPECT_EQ(from_char_refs(browser->element(frame, "p3_disk_action_header").html), "Delete Volume");
  page->setDiskActionDiskFormatHeader(u"p3_disk_action_header");
  EXPECT_EQ(from_char_refs(browser->element(frame, "p3_disk_action_header").html), "Format Disk");

  // A fourth volume makes the working copy differ from the saved one. The reset must bring back
  // the saved three.
  chosen().job_layouts[0].layout.volumes.push_back(chosen().job_layouts[0].layout.volumes[0]);
  page->resetSelectedLayout();
  EXPECT_EQ(chosen().job_layouts[0].layout.volumes.size(), 3u);
}

TEST_F(ImageRestoreMappingTest, AnAcceptedLocalChoiceEmptiesKeyAndSessionARefusedOneKeepsNothing) {
  make_machine(true);
  open_page();
  // The key is set both in the services and in the page's field, because an accepted choice has to
  // empty the two of them.
  services.restore_key = "RK-1";
  browser->set_value(frame, "restore_key", "RK-1");
  FileDialogAnswer next{"D:\\Backups", {"D:\\Backups\\layout.json", "D:\\Backups\\a.vhdx", "D:\\Backups\\b.vhdx"}};
  // The dialog captures next by reference, so assigning to next later changes its answer without
  // installing another dialog.
  page->set_file_dialog([&](ImageRestore&) { return std::optional<FileDialogAnswer>(next); });
  // Opening the page may have reset the session already, so the test compares with the count from
  // just before the choice.
  const int resets = services.session_resets;
  page->on_select_restore_file();
  EXPECT_EQ(services.restore_key, "");
  EXPECT_GT(services.session_resets, resets);
  EXPECT_EQ(browser->element(frame, "restore_key").value, "");
  EXPECT_EQ(browser->element(frame, "loc_select_val_nas_entry_txt").value, "layout.json, a.vhdx, b.vhdx, ");
  EXPECT_EQ(page->local_choice().files, (std::vector<std::string>{"layout.json", "a.vhdx", "b.vhdx"}));
  EXPECT_EQ(page->local_choice().folder, "D:\\Backups");
  EXPECT_TRUE(navigator.boxes.empty());

  services.restore_key = "RK-2";
  browser->set_value(frame, "restore_key", "RK-2");
  // Two archives are refused. The key is set anew first, since the accepted choice emptied it and
  // an untouched key could not be told from a cleared one.
  next = {"D:\\Backups", {"D:\\Backups\\a.pva", "D:\\Backups\\b.pva"}};
  page->on_select_restore_file();
  ASSERT_EQ(navigator.boxes.size(), 1u);
  EXPECT_EQ(navigator.boxes[0].text,
            u"You may only select the PVA archive or the layout.json and one or more VHDX files.");
  EXPECT_EQ(navigator.boxes[0].icon, BoxIcon::error);
  // The files accepted earlier are gone as well, so a refused choice doesn't leave the previous
  // one in force. The key, in contrast, stays.
  EXPECT_TRUE(page->local_choice().files.empty());
  EXPECT_TRUE(page->local_choice().archive_path.empty());
  EXPECT_EQ(browser->element(frame, "loc_select_val_nas_entry_txt").value, "");
  EXPECT_EQ(services.restore_key, "RK-2");

  // Cancelled: nothing more happens.
  page->set_file_dialog([](ImageRestore&) { return std::optional<FileDialogAnswer>(); });
  page->on_select_restore_file();
  // Still the one box from the refusal.
  EXPECT_EQ(navigator.boxes.size(), 1u);
}

} // namespace
} // namespace vrui::pages
