// The download plan builder over a plan text encoded by the Debian tools,
// the name rules of the job's folder and its files, and the refusal of
// stored documents whose names or folders would reach other paths.

#include "plan/download_plan_builder.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/tests/log_capture.h"
#include "common/text.h"
#include "plan/download_folder_rules.h"
#include "plan/restore_actions.h"
#include "plan/system_actions.h"
#include "plan/tests/restore_plan_text.h"

namespace ImageRestoreLib {
namespace {

using virel::testing::le_blob;
using virel::testing::restore_plan_text;
using T = ImageRestoreActionType;

// A new plan for each run, with an empty observer and a null last argument: building and loading
// are tested here, and no action is executed.
std::unique_ptr<ImageRestorePlan> empty_plan() {
  return std::make_unique<ImageRestorePlan>(ImageRestoreObserver{}, std::make_shared<RestoreStateManagementConfig>(),
                                            nullptr);
}

// f1 to f3 on the share and the cloud.
const std::string& plan_data() {
  // Encoded on the first call and kept, so the returned reference stays valid and every test
  // compares against the same text.
  static const std::string text = [] {
    std::string plan;
    for (const char* name : {"f1", "f2", "f3"}) {
      // Each file has one revision that is present both on the share and in the cloud. Which chain
      // gets built is therefore decided by the share name given to files_of, not by this text.
      plan += std::string("restore_plans { name: \"") + name +
              "\" block_size: 4096 size: 4096 block_indexes: [0] revisions { id: 1 physical_size: 10 "
              "block_bitmap: \"\\001\\007\" block_offsets: " +
              le_blob({0}) + " on_nas: true on_s3: true } }\n";
    }
    return restore_plan_text(plan);
  }();
  return text;
}

// Gives the files sizes 1000, 1001, 1002 and so on, all different, so that a size taken from the
// wrong file shows. Names need not occur in plan_data, which is how a test provokes a failing NAS
// step. An empty share means the cloud.
virel::PlanFiles files_of(const std::vector<std::string>& names, const std::string& share) {
  virel::PlanFiles files;
  files.protobuf = plan_data();
  uint64_t size = 1000;
  for (const auto& name : names) {
    virel::PlanRevision file;
    file.name = name;
    file.size = size++;
    files.files.push_back(file);
  }
  files.backupNetworkStorage = {share, "u", "p", "d"};
  return files;
}

// Both names hold a character that a file name may not have, so every expected folder shows the
// replacement: Acme/Co becomes Acme~Co and PC:1 becomes PC~1.
const virel::DeviceInfo kDevice = [] {
  virel::DeviceInfo device;
  device.companyName = "Acme/Co";
  device.deviceName = "PC:1";
  return device;
}();

std::vector<T> types_of(const ImageRestorePlan& plan) {
  std::vector<T> types;
  for (const auto& action : plan.actions) types.push_back(action->type);
  return types;
}

// With a share, each file gets its own NAS step, and all of these come before the single space
// check. The downloads follow in file order, and the archive step, if wanted, is last. The archive
// also changes the folder's ending from .d to .tmp.
TEST(DownloadPlanBuilderTest, ChainsForShareCloudAndArchive) {
  struct Row {
    const char* what;
    std::string share;
    bool archive;
    std::vector<T> chain;
    const char* folder;
  } rows[] = {
      {"three files from the cloud",
       "",
       false,
       {T::CheckFreeSpace, T::DownloadFile, T::DownloadFile, T::DownloadFile},
       "/dl/Acme~Co-PC~1-G1.d"},
      {"three files on a share",
       "\\\\nas\\s",
       false,
       {T::AuthorizeNAS, T::AuthorizeNAS, T::AuthorizeNAS, T::CheckFreeSpace, T::DownloadFile, T::DownloadFile,
        T::DownloadFile},
       "/dl/Acme~Co-PC~1-G1.d"},
      {"three files on a share into an archive",
       "\\\\nas\\s",
       true,
       {T::AuthorizeNAS, T::AuthorizeNAS, T::AuthorizeNAS, T::CheckFreeSpace, T::DownloadFile, T::DownloadFile,
        T::DownloadFile, T::CompressFolder},
       "/dl/Acme~Co-PC~1-G1.tmp"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    virel::testing::LogCapture log;
    auto plan = empty_plan();
    uint64_t size = 0;
    auto repository = std::shared_ptr<virel::IBackupRepository>();
    const auto result = build_download_plan(*plan, "/dl", kDevice, files_of({"f1", "f2", "f3"}, row.share), size,
                                            repository, virel::StorageLayout{}, "G1", "div-1", 42, row.archive, true);
    EXPECT_TRUE(result.succeeded);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(types_of(*plan), row.chain);
    // The size of the third file, which is both the last and the largest. The sum of the three
    // would be 3003.
    EXPECT_EQ(size, 1002u);
    // The plan's own flag stays false although every download below has its validate set.
    EXPECT_FALSE(plan->validate);
    // Number of NAS steps ahead of the space check, and so its index. On a share the check is at 3
    // and the downloads are at 4, 5 and 6; from the cloud they are at 0 and 1 to 3.
    const size_t k = row.share.empty() ? 0 : 3;
    const auto& check = dynamic_cast<const CheckFreeSpaceAction&>(*plan->actions[k]);
    EXPECT_EQ(check.download_path, u"/dl");
    EXPECT_EQ(check.create_pva_archive, row.archive);
    // The check points back at the plan that holds it, so the plan has to stay where it is for as
    // long as the action is used.
    EXPECT_EQ(check.plan, plan.get());
    for (size_t i = 0; i < 3; ++i) {
      const auto& download = dynamic_cast<const DownloadFileAction&>(*plan->actions[k + 1 + i]);
      EXPECT_EQ(download.filename, "f" + std::to_string(i + 1));
      EXPECT_EQ(virel::to_utf8(download.working_directory), row.folder);
      EXPECT_EQ(download.filesize, 1000u + i);
      EXPECT_EQ(download.restore_plan_data, plan_data());
      EXPECT_EQ(download.division_uid, "div-1");
      EXPECT_EQ(download.node_id, 42);
      EXPECT_TRUE(download.validate);
      EXPECT_FALSE(download.compress_working_folder);
      // Download i names NAS step i, its own and not a shared one. From the cloud the id is empty.
      EXPECT_EQ(download.nas_authentication_id, k ? plan->actions[i]->id : "");
      EXPECT_EQ(download.nas_path, row.share);
      EXPECT_EQ(log.count("Adding task to download file : " + download.filename + " to " + row.folder), 1u);
    }
    if (row.archive) {
      const auto& compress = dynamic_cast<const CompressFolderAction&>(*plan->actions.back());
      EXPECT_EQ(compress.zip_name, "Acme~Co-PC~1-G1.pva");
      EXPECT_EQ(virel::to_utf8(compress.folder), row.folder);
      EXPECT_EQ(compress.output_folder, u"/dl");
      EXPECT_EQ(log.count("Creating archive Acme~Co-PC~1-G1.pva"), 1u);
    }
  }
}

TEST(DownloadPlanBuilderTest, NamesOfTheJobFolder) {
  // Each of the nine characters is tried inside a name and as the whole name. Every one turns into
  // a single ~, so no part vanishes: the device name ":" still gives "~" between the dashes.
  for (char c : std::string("\\/:*?\"<>|")) {
    virel::DeviceInfo device;
    device.companyName = std::string("a") + c + "b";
    device.deviceName = std::string(1, c);
    EXPECT_EQ(download_job_name(device, "g", "pva"), "a~b-~-g.pva") << c;
    EXPECT_EQ(download_job_name(device, "g", "d"), "a~b-~-g.d") << c;
  }
  // Each job archives from its own folder beside the archive.
  for (const char* guid : {"G1", "G2"}) {
    auto plan = empty_plan();
    uint64_t size = 0;
    (void)build_download_plan(*plan, "/dl", kDevice, files_of({"f1"}, ""), size, nullptr, {}, guid, "", 0, true, false);
    // Index 1 because there is no NAS step: the space check is at 0. The GUID in the name keeps
    // two jobs of the same device out of each other's folder.
    EXPECT_EQ(virel::to_utf8(dynamic_cast<const DownloadFileAction&>(*plan->actions[1]).working_directory),
              std::string("/dl/Acme~Co-PC~1-") + guid + ".tmp");
  }
}

TEST(DownloadPlanBuilderTest, PlainFileNames) {
  // Only "." and ".." are special among names made of dots, so "..." and a leading dot pass, as do
  // spaces and letters outside ASCII.
  for (const char* good : {"disk0", "C.vhdx", "...", ".hidden", "a b", "Büro"})
    EXPECT_TRUE(is_plain_file_name(good)) << good;
  // The empty name, the two folder names, control characters including 0x7f, and each character
  // that download_job_name replaces. Here they are refused, not replaced.
  for (const std::string bad :
       {"", ".", "..", "a\x01", "a\x7f", "a\\b", "a/b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b", "\n"})
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  // The UTF-16 form of the check has to apply the same rule.
  EXPECT_FALSE(is_plain_file_name(std::u16string(u"a\u0007")));
}

TEST(DownloadPlanBuilderTest, RefusalsEndTheWalkAndKeepTheFilesBefore) {
  struct Row {
    const char* what;
    std::vector<std::string> names;
    int32_t code;
    std::string message;
  } rows[] = {
      {"the second file's NAS step fails",
       {"f1", "missing", "f3"},
       1244,
       "Failed to add authentication step. Invalid data."},
      {"the second file's name climbs out", {"f1", "..", "f3"}, 123, "invalid file name .."},
      {"the second file's name holds a folder", {"f1", "x/y", "f3"}, 123, "invalid file name x/y"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    virel::testing::LogCapture log;
    auto plan = empty_plan();
    uint64_t size = 0;
    const auto result = build_download_plan(*plan, "/dl", kDevice, files_of(row.names, "\\\\nas\\s"), size, nullptr, {},
                                            "G", "", 0, true, false);
    // Still true, because the first file was planned. A caller that looks only at this flag would
    // miss that the walk stopped early; the code and message tell it.
    EXPECT_TRUE(result.succeeded);
    EXPECT_EQ(result.code, row.code);
    EXPECT_EQ(result.message, row.message);
    // The size of f1 alone: a refused file does not count, and f3 is never reached.
    EXPECT_EQ(size, 1000u);
    // One NAS step, not two: the refused file leaves nothing behind. The archive step is still
    // added, so what was planned before the refusal remains a complete chain.
    EXPECT_EQ(types_of(*plan),
              (std::vector<T>{T::AuthorizeNAS, T::CheckFreeSpace, T::DownloadFile, T::CompressFolder}));
    EXPECT_EQ(log.count(row.message), 1u) << log.text();
  }
  // A job name that is no file name plans nothing.
  virel::DeviceInfo dots;
  // The device has no names here and the GUID is a control character. That is not among the
  // characters replaced by ~, so it stays in the job name and the name is refused before any
  // action is added.
  auto plan = empty_plan();
  uint64_t size = 7;
  const auto result =
      build_download_plan(*plan, "/dl", dots, files_of({"f1"}, ""), size, nullptr, {}, "\x01", "", 0, false, false);
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.code, 123);
  EXPECT_TRUE(plan->actions.empty());
  // The caller's value is left alone when nothing is planned.
  EXPECT_EQ(size, 7u);
}

TEST(DownloadPlanBuilderTest, EmptyFileList) {
  for (bool archive : {false, true}) {
    auto plan = empty_plan();
    uint64_t size = 5;
    const auto result =
        build_download_plan(*plan, "/dl", kDevice, files_of({}, ""), size, nullptr, {}, "G", "", 0, archive, false);
    // Nothing to download is reported as no success but with code 0, so it can be told from a
    // refusal, which carries a code. The archive step is planned even then.
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(result.code, 0);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(types_of(*plan), archive ? std::vector<T>{T::CompressFolder} : std::vector<T>{});
  }
}

// A stored download document with one edit of its actions' members.
TEST(DownloadPlanBuilderTest, LoadedDocumentsNamingOtherPathsAreRefused) {
  auto built = empty_plan();
  uint64_t size = 0;
  ASSERT_TRUE(build_download_plan(*built, "/dl", kDevice, files_of({"f1", "f2"}, ""), size, nullptr, {}, "G", "", 0,
                                  true, false)
                  .succeeded);
  // The form a stored plan has. Each row below edits its own copy, so one change is tested at a
  // time.
  const nlohmann::json document = nlohmann::json::parse(built->document_text());
  // actions: CheckFreeSpace, DownloadFile, DownloadFile, CompressFolder.
  struct Row {
    const char* what;
    // Index into the four actions. 9 lies past them and marks the row that needs several edits at
    // once.
    size_t action;
    const char* key;
    std::string value;
    bool loads;
  } rows[] = {
      {"as built", 0, "download_path", "/dl", true},
      {"the shared temp folder of older documents", 9, "", "", true},
      {"a trailing separator", 0, "download_path", "/dl/", true},
      {"a file name with a folder", 1, "filename", "../f1", false},
      {"an empty file name", 2, "filename", "", false},
      {"a working folder named ..", 1, "working_directory", "/dl/..", false},
      {"two working folders", 2, "working_directory", "/dl/other.tmp", false},
      {"an archive name with a folder", 3, "zip_name", "../x.pva", false},
      {"an archive name with a control character", 3, "zip_name", "x\x01.pva", false},
      {"packing another folder", 3, "folder", "/dl", false},
      {"packing the parent's parent", 3, "folder", "/", false},
      {"an archive outside the download folder", 3, "output_folder", "/elsewhere", false},
      {"a space check of another folder", 0, "download_path", "/elsewhere", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    nlohmann::json edited = document;
    if (row.action == 9) {
      // Older documents shared one folder, so both downloads and the archive step have to name it
      // together. Changing only one of them would be refused as two different folders.
      for (size_t i : {1u, 2u}) edited["actions"][i]["working_directory"] = "/dl/temp";
      edited["actions"][3]["folder"] = "/dl/temp";
    } else {
      // Changes one action and leaves the others as built, so a folder can be well formed in
      // itself and still be refused because it no longer agrees with the rest of the plan.
      edited["actions"][row.action][row.key] = row.value;
    }
    auto plan = empty_plan();
    if (row.loads) {
      // The plan data is passed beside the document, which does not contain it. A trailing
      // separator still counts as the same folder, so "/dl/" loads.
      EXPECT_NO_THROW(plan->load_state(edited.dump(), plan_data(), {}));
      EXPECT_EQ(plan->actions.size(), 4u);
    } else {
      EXPECT_THROW(plan->load_state(edited.dump(), plan_data(), {}), virel::zuz_error);
      // A refused document leaves no actions behind, not even those that come before the bad one,
      // so a caller cannot run part of it.
      EXPECT_TRUE(plan->actions.empty());
    }
  }
}

} // namespace
} // namespace ImageRestoreLib
