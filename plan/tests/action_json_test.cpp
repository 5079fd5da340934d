// Actions and their states in the plan document's form: what each kind
// writes, that it reads back what it wrote, which keys are required, and the
// few keys that are optional or never written.

#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/guid.h"
#include "plan/disk_actions.h"
#include "plan/image_restore_action.h"
#include "plan/restore_actions.h"
#include "plan/system_actions.h"
#include "plan/testing/sample_actions.h"

namespace ImageRestoreLib {
namespace {

using nlohmann::json;
using testing::one_action_of_each_kind;

// Top-level keys only: the members of action_state or of a nested disk record are not listed, just
// the key that holds them.
std::set<std::string> keys_of(const json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

// Goes through the base class's to_json, so each call writes the form of the action's real kind.
json written(const ImageRestoreAction& action) {
  json object;
  action.to_json(object);
  return object;
}

// A default-constructed action of the kind of `like`, read from object.
std::shared_ptr<ImageRestoreAction> read_like(const ImageRestoreAction& like, const json& object) {
  // Stays null for None, so `like` must be of one of the twelve concrete kinds. There is no
  // default label, which lets a compiler warn when a new kind has no case here.
  std::shared_ptr<ImageRestoreAction> read;
  switch (like.type) {
    case ImageRestoreActionType::DeleteVolume: read = std::make_shared<DeleteVolumeAction>(); break;
    case ImageRestoreActionType::RestoreVolume: read = std::make_shared<RestoreVolumeAction>(); break;
    case ImageRestoreActionType::FormatDisk: read = std::make_shared<FormatDiskAction>(); break;
    case ImageRestoreActionType::DownloadFile: read = std::make_shared<DownloadFileAction>(); break;
    case ImageRestoreActionType::CreateVolume: read = std::make_shared<CreateVolumeAction>(); break;
    case ImageRestoreActionType::RestoreVolumeFromLocal: read = std::make_shared<RestoreVolumeFromLocalAction>(); break;
    case ImageRestoreActionType::AllocateVolume: read = std::make_shared<AllocateVolumeAction>(); break;
    case ImageRestoreActionType::AdjustBCD: read = std::make_shared<AdjustBCDAction>(); break;
    case ImageRestoreActionType::AuthorizeNAS:
      // Made from an empty record. The share and login are not in the document, so reading does
      // not bring them back, and the comparisons of written forms do not need them.
      read = std::make_shared<AuthorizeNASAction>(virel::BackupNetworkStorage{});
      break;
    case ImageRestoreActionType::CompressFolder: read = std::make_shared<CompressFolderAction>(); break;
    case ImageRestoreActionType::ConfigurePemvoAgent: read = std::make_shared<ConfigurePemvoAgentAction>(); break;
    case ImageRestoreActionType::CheckFreeSpace: read = std::make_shared<CheckFreeSpaceAction>(); break;
    case ImageRestoreActionType::None: break;
  }
  read->from_json(object);
  return read;
}

// The rows of `own` stand in type order, the order of one_action_of_each_kind, so row i is the key
// set of type i. A new kind needs its row at the same position as its action.
TEST(ActionJsonTest, EachKindWritesItsKeys) {
  const std::set<std::string> base = {"id", "type", "desc", "action_state"};
  const std::vector<std::set<std::string>> own = {
      {"target_disk", "volume_to_remove"},
      {"allocateActionId", "nasAuthenticationId", "nasPath", "targetDisk", "targetVolume", "fileName"},
      {"target_disk", "style", "new_disk_guid"},
      {"source_layout", "filename", "working_directory", "filesize", "compress_working_folder", "validate",
       "nas_authentication_id", "nas_path", "division_uid", "node_id"},
      {"allocate_action_id", "source_partition", "source_volume", "avoid_assign_letter", "is_without_restore",
       "drive_letter"},
      {"allocate_action_id", "backup_filepath", "volume", "disk"},
      {"disk_number", "volume_size", "is_adhoc_partition"},
      {"boot_create_volume_action_id", "windows_create_volume_action_id", "boot_volume_uuid", "os_volume_uuid",
       "disk_style"},
      {"allow_failures"},
      {"folder", "output_folder", "zip_name"},
      {"re_register_agent", "machine_uuid", "windows_create_volume_action_id"},
      {"download_path", "create_pva_archive"},
  };
  const auto actions = one_action_of_each_kind();
  // An assertion that ends the test, because the loop indexes `own` by the action's position and
  // would run past its end if the list were longer.
  ASSERT_EQ(actions.size(), own.size());
  for (size_t i = 0; i < actions.size(); ++i) {
    SCOPED_TRACE(fmt::format("{}", actions[i]->type));
    const json object = written(*actions[i]);
    std::set<std::string> expected = base;
    expected.insert(own[i].begin(), own[i].end());
    // Compares whole sets, so a key too many fails just as a missing one does. A member added to a
    // kind's document has to be added to its row.
    EXPECT_EQ(keys_of(object), expected);
    // Pins the number stored for each kind to its place in the list. Stored documents carry this
    // number, so renumbering the enum would make them read as other kinds.
    EXPECT_EQ(object["type"], static_cast<int>(i));
    EXPECT_EQ(object["desc"], std::string(action_type_text(actions[i]->type)));
    EXPECT_EQ(object["id"], actions[i]->id);
  }
}

// Two state forms exist: kinds that move data carry byte counters, the others only a step. The
// test asks both the state's class and the written keys, so that the two cannot drift apart.
TEST(ActionJsonTest, StateFormFollowsTheStateClass) {
  const auto actions = one_action_of_each_kind();
  for (const auto& action : actions) {
    SCOPED_TRACE(fmt::format("{}", action->type));
    const json state = written(*action)["action_state"];
    const bool counted = dynamic_cast<ImageRestoreActionState*>(action->get_state()) != nullptr;
    const bool restores = action->type == ImageRestoreActionType::RestoreVolume ||
                          action->type == ImageRestoreActionType::DownloadFile ||
                          action->type == ImageRestoreActionType::RestoreVolumeFromLocal ||
                          action->type == ImageRestoreActionType::CompressFolder;
    EXPECT_EQ(counted, restores);
    if (counted) {
      // bytes_validated is left out of this check because it may be absent;
      // CountersAndBytesValidated covers it.
      EXPECT_TRUE(state.contains("bytes_written") && state.contains("total_bytes") && state.contains("staked_offset"));
    } else {
      // Equality with the whole object, so a counter that slipped into a plain state would fail
      // here. 0 is the step of an action that has not run.
      EXPECT_EQ(state, json({{"step", 0}}));
    }
  }
}

TEST(ActionJsonTest, EveryKindReadsBackWhatItWrote) {
  for (const auto& action : one_action_of_each_kind()) {
    SCOPED_TRACE(fmt::format("{}", action->type));
    // The samples leave the step at its starting value. Setting it here makes the round trip carry
    // one that the reader has to take from the document.
    action->get_state()->step = ImageRestoreStep::ActionValidate;
    const json object = written(*action);
    const auto read = read_like(*action, object);
    EXPECT_EQ(read->id, action->id);
    EXPECT_EQ(read->type, action->type);
    EXPECT_EQ(read->get_state()->step, ImageRestoreStep::ActionValidate);
    // Writing the copy again compares every written member at once without naming it, so new
    // members are covered as soon as they are written. A member that is never written cannot be
    // caught this way.
    EXPECT_EQ(written(*read), object);
  }
}

TEST(ActionJsonTest, EveryWrittenKeyButDescIsRequired) {
  for (const auto& action : one_action_of_each_kind()) {
    const json object = written(*action);
    for (const auto& [key, value] : object.items()) {
      // These four keys may be missing. desc is tried at the end of this test, the source records
      // in CreateVolumeOptionals and the GUID in AFormatKeepsTheDiskGuidItChose.
      if (key == "desc" || key == "source_partition" || key == "source_volume" || key == "new_disk_guid") continue;
      SCOPED_TRACE(fmt::format("{} without {}", action->type, key));
      json cut = object;
      // Cuts from a new copy each time, so exactly one key is missing and the exception can only
      // come from that one. The key action_state itself is among those cut.
      cut.erase(key);
      // The type the JSON library throws when a required key is looked up and not found. A reader
      // that fell back to a default would throw nothing and fail here.
      EXPECT_THROW(read_like(*action, cut), json::out_of_range);
    }
    for (const auto& [key, value] : object["action_state"].items()) {
      if (key == "bytes_validated") continue;
      SCOPED_TRACE(fmt::format("{} without action_state {}", action->type, key));
      json cut = object;
      cut["action_state"].erase(key);
      EXPECT_THROW(read_like(*action, cut), json::out_of_range);
    }
    json without_desc = object;
    without_desc.erase("desc");
    EXPECT_NO_THROW(read_like(*action, without_desc));
  }
}

// A key that is present with the wrong JSON type is refused with type_error, not converted: text
// is no number, a number is no text, and 1 does not pass for true. The indexes 2, 6 and 0 are the
// type numbers of the kinds edited.
TEST(ActionJsonTest, ValuesOfAnotherKindFail) {
  const auto actions = one_action_of_each_kind();
  json format = written(*actions[2]);
  format["style"] = "GPT";
  EXPECT_THROW(read_like(*actions[2], format), json::type_error);
  json allocate = written(*actions[6]);
  allocate["is_adhoc_partition"] = 1;
  EXPECT_THROW(read_like(*actions[6], allocate), json::type_error);
  json id = written(*actions[0]);
  id["id"] = 7;
  EXPECT_THROW(read_like(*actions[0], id), json::type_error);
}

TEST(ActionJsonTest, CountersAndBytesValidated) {
  DownloadFileAction action(nullptr);
  // On an untouched download the counter leaves no key at all; once it holds 5, below, it is
  // written.
  EXPECT_FALSE(written(action)["action_state"].contains("bytes_validated"));
  action.state.bytes_validated = 5;
  // 9007199254740993, the first whole number a double cannot hold. Had the counter passed through
  // floating point anywhere, it would come back as 9007199254740992.
  action.state.staked_offset = (uint64_t{1} << 53) + 1;
  const json object = written(action);
  EXPECT_EQ(object["action_state"]["bytes_validated"], 5u);
  EXPECT_EQ(object["action_state"]["staked_offset"].get<uint64_t>(), (uint64_t{1} << 53) + 1);

  // Without the key the counter keeps what it held.
  json without = object;
  without["action_state"].erase("bytes_validated");
  DownloadFileAction read;
  // Set to something other than 0 and 5, so that keeping the old value can be told from clearing
  // it or from reading one.
  read.state.bytes_validated = 9;
  read.from_json(without);
  EXPECT_EQ(read.state.bytes_validated.load(), 9u);
  EXPECT_EQ(read.state.staked_offset.load(), (uint64_t{1} << 53) + 1);
  // Reads over an object already in use: a key that is present replaces the kept 9 with 5.
  read.from_json(object);
  EXPECT_EQ(read.state.bytes_validated.load(), 5u);
}

TEST(ActionJsonTest, CreateVolumeOptionals) {
  CreateVolumeAction bare("alloc", true, std::nullopt, std::nullopt, "");
  const json object = written(bare);
  EXPECT_FALSE(object.contains("source_partition"));
  EXPECT_FALSE(object.contains("source_volume"));

  json with_null = object;
  with_null["source_volume"] = nullptr;
  with_null["source_partition"] = nullptr;
  // Starts with both records filled and the flag false, the opposite of the document. The checks
  // below therefore pass only if reading null clears a record and the flag is really taken over.
  CreateVolumeAction read("x", false, testing::sample_partition(), testing::sample_volume(), "E");
  read.from_json(with_null);
  EXPECT_FALSE(read.source_partition.has_value());
  EXPECT_FALSE(read.source_volume.has_value());
  EXPECT_TRUE(read.avoid_assign_letter);

  // One record without the other: the two are independent, so a volume may be read while the
  // partition stays empty.
  json with_volume = object;
  with_volume["source_volume"] = testing::sample_volume();
  read.from_json(with_volume);
  ASSERT_TRUE(read.source_volume.has_value());
  EXPECT_EQ(*read.source_volume, testing::sample_volume());
  EXPECT_FALSE(read.source_partition.has_value());
}

TEST(ActionJsonTest, AFormatKeepsTheDiskGuidItChose) {
  FormatDiskAction made(testing::sample_disk(), 1);
  FormatDiskAction other(testing::sample_disk(), 1);
  ASSERT_TRUE(made.new_disk_guid.has_value());
  EXPECT_FALSE(virel::is_nil(*made.new_disk_guid));
  // Same disk and same style, yet two GUIDs: the choice is made anew for each action constructed.
  // That is why it has to be stored, or a plan loaded again would no longer name the same disk.
  EXPECT_NE(made.new_disk_guid, other.new_disk_guid);
  const json object = written(made);
  EXPECT_EQ(object["new_disk_guid"], virel::format_guid(*made.new_disk_guid));

  struct Case {
    const char* name;
    std::optional<json> value; // none: the key is left out
    bool chosen;
  };
  const Case cases[] = {
      {"as written", object["new_disk_guid"], true},
      {"a document from before the choice", std::nullopt, false},
      {"not a GUID", json("disk0"), false},
      {"the nil GUID", json("{00000000-0000-0000-0000-000000000000}"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json document = object;
    // Removed first in every case, so that a case without a value really tests a missing key and
    // not the one just written.
    document.erase("new_disk_guid");
    if (c.value) document["new_disk_guid"] = *c.value;
    FormatDiskAction read;
    read.from_json(document);
    // Text that gives no usable GUID is dropped without an error and the action is left with none,
    // just as if the key were missing.
    EXPECT_EQ(read.new_disk_guid.has_value(), c.chosen);
    if (c.chosen) {
      EXPECT_EQ(read.new_disk_guid, made.new_disk_guid);
    }
    // What was read is what is written again: an older document stays as
    // it was.
    if (c.chosen || !c.value) {
      // The two unusable texts are not compared, because the action holds no GUID after reading
      // them and so cannot write the same text again.
      EXPECT_EQ(written(read), document);
    }
  }
  // A value that is not text at all is another matter: it throws, while text that is no GUID is
  // only dropped.
  json number = object;
  number["new_disk_guid"] = 7;
  FormatDiskAction read;
  EXPECT_THROW(read.from_json(number), json::type_error);
}

TEST(ActionJsonTest, WhatIsNeverWritten) {
  const auto actions = one_action_of_each_kind();
  const json restore = written(*actions[1]);
  const std::string text = restore.dump();
  // Searches the whole text and not one key, so the plan data would be found under whatever name
  // it was written.
  EXPECT_EQ(text.find("UExBTg=="), std::string::npos);
  const auto read_restore = std::dynamic_pointer_cast<RestoreVolumeAction>(read_like(*actions[1], restore));
  EXPECT_EQ(read_restore->restore_plan_data, "");
  // After loading, the plan data has to be handed over separately, since reading leaves it empty.
  read_restore->set_restore_plan_data("ZGF0YQ==");
  EXPECT_EQ(read_restore->restore_plan_data, "ZGF0YQ==");

  const json nas = written(*actions[8]);
  // The search is case-sensitive and takes in keys and desc as well, so it also fails if one of
  // them comes to contain one of these words in the same case.
  for (const char* secret : {"s3cret", "ops", "CORP", "nas"}) {
    EXPECT_EQ(nas.dump().find(secret), std::string::npos) << secret;
  }
  const auto read_download =
      std::dynamic_pointer_cast<DownloadFileAction>(read_like(*actions[3], written(*actions[3])));
  // Live objects do not come back with the document: a download that was read has neither until
  // someone supplies them.
  EXPECT_EQ(read_download->repository, nullptr);
  EXPECT_EQ(read_download->file_restorer, nullptr);
  EXPECT_EQ(read_download->restore_plan_data, "");
  EXPECT_EQ(read_download->working_directory, u"/downloads/Büro");
}

TEST(ActionJsonTest, IdsAreFreshUuidsAndCopiesKeepThem) {
  // The form of a random UUID: the third group begins with 4, the fourth with 8, 9, a or b.
  // Letters are lower case and there are no braces.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  AllocateVolumeAction first(0, 1, false);
  AllocateVolumeAction second(0, 1, false);
  EXPECT_TRUE(std::regex_match(first.id, uuid)) << first.id;
  EXPECT_TRUE(std::regex_match(second.id, uuid)) << second.id;
  EXPECT_NE(first.id, second.id);
  // A copy stands for the same action, so it keeps the id, and other actions that refer to that id
  // still find it.
  const AllocateVolumeAction copy = first;
  EXPECT_EQ(copy.id, first.id);
  EXPECT_EQ(written(copy), written(first));
}

TEST(ActionJsonTest, APlainActionHasNoState) {
  ImageRestoreAction plan_action(ImageRestoreActionType::None);
  // Caught by hand because the message is checked too, letter for letter.
  try {
    plan_action.get_state();
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "get_state needs to be overriden");
  }
}

TEST(ActionJsonTest, DestructivePlanLookups) {
  const auto disk = testing::sample_disk();
  const auto volume = testing::sample_volume();
  DeleteVolumeAction deletion(disk, volume);
  // Differs from the deleted volume in its id alone; label, size and extent are equal. So the
  // match rests on the id, and a volume that merely looks alike is not taken for it.
  virel::StorageDiskVolume other = volume;
  other.id = "\\\\?\\Volume{00000000-0000-4000-8000-000000000000}";
  EXPECT_TRUE(deletion.concerns_volume(volume));
  EXPECT_FALSE(deletion.concerns_volume(other));
  FormatDiskAction format(disk, 0);
  // Same GUID and partitions under another number, so it is the disk number that tells the two
  // apart.
  virel::StorageDisk next = disk;
  next.disk_number = 2;
  EXPECT_TRUE(format.concerns_disk(disk));
  EXPECT_FALSE(format.concerns_disk(next));
}

} // namespace
} // namespace ImageRestoreLib
