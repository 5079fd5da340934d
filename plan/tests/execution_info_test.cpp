// The executor's result records in the document's "execution_info" form, and
// the one typed lookup the operations use.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plan/execution_info.h"

namespace ImageRestoreLib {
namespace {

using nlohmann::json;

// Drives save_execution_info, load_execution_info and find_execution_info over maps of shared
// records keyed by action id. The first test goes from map to JSON, back to a map and to JSON
// again, so a field lost in either direction shows up as a difference. The other tests feed the
// loader hand-written JSON with repeated ids, nothing to load or a missing key, and then check
// what the lookup gives for a wrong id or type.
TEST(ExecutionInfoTest, RecordsWriteTheirKeysAndReadThemBack) {
  ActionExecutionInfoMap map;
  map["c"] = std::make_shared<CreateVolumeActionExecutionInfo>("c", "\\\\?\\Volume{1}");
  // 2^53 + 1 is the first whole number a double cannot hold, so a size that passed through
  // floating point would come back as 9007199254740992 and fail.
  map["a"] = std::make_shared<AllocateVolumeActionExecutionInfo>("a", 3, (uint64_t{1} << 53) + 1, 1048576);
  map["n"] = std::make_shared<ActionExecutionInfo>("n", ImageRestoreActionType::AuthorizeNAS, 1);
  json document = json::object();
  // Insertion went c, a, n, while the expected array reads a, c, n. JSON arrays compare in order,
  // so the output has to follow the ids.
  save_execution_info(map, document);
  EXPECT_EQ(document, json::parse(R"({"execution_info":[
      {"id":"a","type":6,"generic_result":0,"disk_number":3,"size":9007199254740993,"offset":1048576},
      {"id":"c","type":4,"generic_result":0,"create_volume_id":"\\\\?\\Volume{1}"},
      {"id":"n","type":8,"generic_result":1}]})"));

  ActionExecutionInfoMap read;
  load_execution_info(read, document);
  ASSERT_EQ(read.size(), 3u);
  const auto allocation = find_execution_info<AllocateVolumeActionExecutionInfo>(read, "a");
  ASSERT_NE(allocation, nullptr);
  EXPECT_EQ(allocation->disk_number, 3u);
  EXPECT_EQ(allocation->size, (uint64_t{1} << 53) + 1);
  EXPECT_EQ(allocation->offset, 1048576u);
  ASSERT_NE(find_execution_info<CreateVolumeActionExecutionInfo>(read, "c"), nullptr);
  EXPECT_EQ(find_execution_info<CreateVolumeActionExecutionInfo>(read, "c")->create_volume_id, "\\\\?\\Volume{1}");
  EXPECT_EQ(find_execution_info<ActionExecutionInfo>(read, "n")->generic_result, 1u);
  json again = json::object();
  save_execution_info(read, again);
  EXPECT_EQ(again, document);
}

TEST(ExecutionInfoTest, TheLaterRecordOfAnIdWins) {
  ActionExecutionInfoMap map;
  load_execution_info(map, json::parse(R"({"execution_info":[
      {"id":"x","type":8,"generic_result":0},
      {"id":"x","type":8,"generic_result":1}]})"));
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map["x"]->generic_result, 1u);
}

TEST(ExecutionInfoTest, NothingToLoad) {
  for (const char* text : {R"({})", R"({"execution_info":null})", R"({"execution_info":{}})", R"([1])", R"(7)"}) {
    ActionExecutionInfoMap map;
    load_execution_info(map, json::parse(text));
    EXPECT_TRUE(map.empty()) << text;
  }
}

TEST(ExecutionInfoTest, AMalformedRecordFailsAndKeepsTheOnesBefore) {
  ActionExecutionInfoMap map;
  // The second record has no offset, which its type requires. The record "ok" was stored before
  // the throw, hence the size of 1 below.
  EXPECT_THROW(load_execution_info(map, json::parse(R"({"execution_info":[
      {"id":"ok","type":8,"generic_result":1},
      {"id":"a","type":6,"generic_result":0,"disk_number":3,"size":1}]})")),
               json::out_of_range);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_THROW(load_execution_info(map, json::parse(R"({"execution_info":[{"id":"c","type":4,"generic_result":0}]})")),
               json::out_of_range);
}

TEST(ExecutionInfoTest, LookupOfAnAbsentOrOtherRecordGivesNothingAndInsertsNothing) {
  ActionExecutionInfoMap map;
  map["n"] = std::make_shared<ActionExecutionInfo>("n", ImageRestoreActionType::AuthorizeNAS, 1);
  EXPECT_EQ(find_execution_info<AllocateVolumeActionExecutionInfo>(map, "missing"), nullptr);
  // The id exists here, but its record is of the base type, so the typed lookup gives null just as
  // for an unknown id.
  EXPECT_EQ(find_execution_info<AllocateVolumeActionExecutionInfo>(map, "n"), nullptr);
  EXPECT_EQ(map.size(), 1u);
}

} // namespace
} // namespace ImageRestoreLib
