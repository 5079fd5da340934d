// The plan document: golden documents written by hand load and write back
// byte for byte, and are what Python's json module gives as their canonical
// form; the reader's defaults, refusals and what it fills in that the
// document does not hold.

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/guid.h"
#include "common/process.h"
#include "executor/testing/recording_action_executor.h"
#include "executor/windows_action_executor.h"
#include "plan/disk_actions.h"
#include "plan/image_restore_plan.h"
#include "plan/testing/sample_actions.h"

namespace ImageRestoreLib {
namespace {

using nlohmann::json;

std::string read_data(const std::string& name) {
  std::ifstream file(std::string(DXQ_TEST_DATA) + "/" + name, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

// Python's canonical form of the file: sorted keys, compact separators,
// non-ASCII text as UTF-8; its integers have no size limit.
std::string python_canonical(const std::string& name) {
  uint32_t exit_code = 0;
  const std::string output = virel::execute_shell_command(
      {"/usr/bin/python3", "-c",
       "import json, sys\n"
       "document = json.load(open(sys.argv[1], encoding='utf-8'))\n"
       "sys.stdout.buffer.write(json.dumps(document, sort_keys=True, separators=(',', ':'),"
       " ensure_ascii=False).encode('utf-8'))\n",
       std::string(DXQ_TEST_DATA) + "/" + name},
      exit_code);
  EXPECT_EQ(exit_code, 0u) << output;
  return output;
}

ImageRestoreObserver ignore_events() {
  return [](ImageRestoreAction&, const ImageRestoreStep&, const ImageRestoreError&, const std::string&,
            std::atomic<bool>&, std::shared_ptr<const ImageRestorerState>) {};
}

std::unique_ptr<ImageRestorePlan> new_plan(std::shared_ptr<IImageActionExecutor> executor = nullptr) {
  if (!executor) executor = make_windows_action_executor();
  return std::make_unique<ImageRestorePlan>(ignore_events(), std::make_shared<RestoreStateManagementConfig>(),
                                            std::move(executor));
}

const virel::BackupNetworkStorage kShare{"\\\\nas\\backups", "ops", "s3cret", "CORP"};

TEST(PlanDocumentTest, GoldenDocumentsWriteBackByteForByte) {
  for (const char* name : {"plan_every_kind.json", "plan_empty.json"}) {
    SCOPED_TRACE(name);
    const std::string golden = read_data(name);
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(python_canonical(name), golden);
    auto plan = new_plan();
    plan->load_state(golden, "UExBTg==", kShare);
    EXPECT_EQ(plan->document_text(), golden);
  }
}

TEST(PlanDocumentTest, TheEveryKindDocumentHoldsWhatItSays) {
  auto executor = make_windows_action_executor();
  auto plan = new_plan(executor);
  plan->load_state(read_data("plan_every_kind.json"), "UExBTg==", kShare);

  ASSERT_EQ(plan->actions.size(), 13u);
  EXPECT_EQ(plan->state->plan_id, (int64_t{1} << 31) + 1);
  EXPECT_EQ(plan->state->plan_guid, "plan-77aa");
  EXPECT_EQ(plan->state->job_guid, "job-5b1f");
  EXPECT_EQ(plan->state->plan_dest, "NAS");
  EXPECT_TRUE(plan->validate);
  for (const auto& action : plan->actions) EXPECT_TRUE(action->get_state()->resumed) << action->id;

  const auto& nas = dynamic_cast<const AuthorizeNASAction&>(*plan->actions[0]);
  EXPECT_EQ(nas.path, kShare.path);
  EXPECT_EQ(nas.username, kShare.username);
  EXPECT_EQ(nas.password, kShare.password);
  EXPECT_EQ(nas.domain, kShare.domain);
  EXPECT_TRUE(nas.allow_failures);

  const auto& format = dynamic_cast<const FormatDiskAction&>(*plan->actions[2]);
  EXPECT_EQ(format.new_disk_guid, virel::parse_guid("{3c2b1a09-8f7e-4d6c-9b5a-0123456789ab}"));

  const auto& restore = dynamic_cast<const RestoreVolumeAction&>(*plan->actions[4]);
  EXPECT_EQ(restore.restore_plan_data, "UExBTg==");
  EXPECT_EQ(restore.state.staked_offset.load(), (uint64_t{1} << 53) + 1);
  EXPECT_EQ(restore.targetVolume.label, "Données");

  const auto& created = dynamic_cast<const CreateVolumeAction&>(*plan->actions[5]);
  EXPECT_TRUE(created.source_partition.has_value());
  EXPECT_EQ(created.source_partition->attributes, 0x8000000000000001ULL);
  const auto& bare = dynamic_cast<const CreateVolumeAction&>(*plan->actions[6]);
  EXPECT_FALSE(bare.source_partition.has_value());
  EXPECT_FALSE(bare.source_volume.has_value());

  const auto& download = dynamic_cast<const DownloadFileAction&>(*plan->actions[10]);
  EXPECT_EQ(download.restore_plan_data, "UExBTg==");
  EXPECT_EQ(download.node_id, -4294967301);
  EXPECT_EQ(download.state.bytes_validated.load(), 1048576u);
  EXPECT_EQ(download.working_directory, u"/downloads/Büro");
  EXPECT_EQ(download.repository, nullptr);

  const auto& check = dynamic_cast<const CheckFreeSpaceAction&>(*plan->actions[11]);
  EXPECT_EQ(check.plan, plan.get());

  const auto& records = executor->execution_info();
  ASSERT_EQ(records.size(), 3u);
  const auto allocation =
      find_execution_info<AllocateVolumeActionExecutionInfo>(records, "00000000-0000-4000-8000-000000000006");
  ASSERT_NE(allocation, nullptr);
  EXPECT_EQ(allocation->offset, (uint64_t{1} << 53) + 1);
  EXPECT_NE(find_execution_info<CreateVolumeActionExecutionInfo>(records, "00000000-0000-4000-8000-000000000004"),
            nullptr);
  EXPECT_EQ(records.at("00000000-0000-4000-8000-000000000008")->generic_result, 1u);
}

TEST(PlanDocumentTest, ReaderDefaults) {
  const struct {
    const char* text;
    const char* plan_dest;
    int64_t plan_id;
  } cases[] = {
      {R"({})", "CLOUD", 0},
      {R"({"actions":null,"plan_dest":""})", "", 0},
      {R"({"actions":[],"plan_dest":"NAS","plan_id":-9223372036854775808})", "NAS", INT64_MIN},
      {R"({"plan_id":9223372036854775807,"execution_info":null})", "CLOUD", INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto executor = make_windows_action_executor();
    auto plan = new_plan(executor);
    plan->load_state(c.text, "", {});
    EXPECT_TRUE(plan->is_empty());
    EXPECT_EQ(plan->state->plan_dest, c.plan_dest);
    EXPECT_EQ(plan->state->plan_id, c.plan_id);
    EXPECT_EQ(plan->state->plan_guid, "");
    EXPECT_EQ(plan->state->job_guid, "");
    EXPECT_FALSE(plan->validate);
    EXPECT_TRUE(executor->execution_info().empty());
  }
}

TEST(PlanDocumentTest, AnEmptyPlanWritesEmptyListsAndItsIdentity) {
  auto plan = new_plan();
  plan->set_job_identity("g", (int64_t{1} << 31) + 1, "j", "CLOUD");
  EXPECT_EQ(plan->document_text(),
            R"({"actions":[],"execution_info":[],"job_guid":"j","plan_dest":"CLOUD","plan_guid":"g",)"
            R"("plan_id":2147483649,"validate":false})");
  // Without an executor there are no records to write.
  ImageRestorePlan bare(ignore_events(), nullptr, nullptr);
  EXPECT_FALSE(json::parse(bare.document_text()).contains("execution_info"));
  EXPECT_TRUE(bare.run().succeeded);
  bare.add_action(std::make_shared<AllocateVolumeAction>(1, 1, false));
  EXPECT_THROW(bare.run(), std::logic_error);
}

TEST(PlanDocumentTest, AnInvalidTypeFailsAndKeepsTheActionsBefore) {
  for (const char* element :
       {R"({"id":"x","type":12,"action_state":{"step":0}})", R"({"id":"x","action_state":{"step":0}})"}) {
    SCOPED_TRACE(element);
    const std::string text =
        std::string(R"({"actions":[{"id":"a","type":6,"disk_number":1,"volume_size":2,"is_adhoc_partition":false,)"
                    R"("action_state":{"step":5}},)") +
        element +
        R"(,{"id":"b","type":6,"disk_number":1,"volume_size":2,"is_adhoc_partition":false,)"
        R"("action_state":{"step":0}}]})";
    auto plan = new_plan();
    try {
      plan->load_state(text, "", {});
      FAIL() << "loaded";
    } catch (const virel::zuz_error& error) {
      EXPECT_STREQ(error.what(), "action_type is invalid [ 12 ]");
    }
    ASSERT_EQ(plan->actions.size(), 1u);
    EXPECT_EQ(plan->actions[0]->id, "a");
  }
}

TEST(PlanDocumentTest, MalformedDocumentsFail) {
  auto plan = new_plan();
  EXPECT_THROW(plan->load_state(R"({"actions":[)", "", {}), json::parse_error);
  EXPECT_THROW(plan->load_state("// saved\n{}", "", {}), json::parse_error);
  // A required key of an action, of a record; a key of the wrong kind.
  EXPECT_THROW(plan->load_state(R"({"actions":[{"type":8,"allow_failures":true,"action_state":{"step":0}}]})", "", {}),
               json::out_of_range);
  EXPECT_THROW(plan->load_state(R"({"execution_info":[{"id":"a","type":6,"generic_result":0}]})", "", {}),
               json::out_of_range);
  EXPECT_THROW(plan->load_state(R"({"plan_id":"7"})", "", {}), json::type_error);
  EXPECT_THROW(plan->load_state(R"({"actions":{}})", "", {}), json::type_error);
  EXPECT_TRUE(plan->is_empty());
}

TEST(PlanDocumentTest, TheLaterOfTwoRecordsWithOneIdStays) {
  auto executor = make_windows_action_executor();
  auto plan = new_plan(executor);
  plan->load_state(R"({"execution_info":[{"id":"n","type":8,"generic_result":1},)"
                   R"({"id":"n","type":6,"generic_result":0,"disk_number":4,"size":5,"offset":6}]})",
                   "", {});
  ASSERT_EQ(executor->execution_info().size(), 1u);
  const auto record = find_execution_info<AllocateVolumeActionExecutionInfo>(executor->execution_info(), "n");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->disk_number, 4u);
}

TEST(PlanDocumentTest, AWrittenPlanLoadsWithItsIdsTypesAndSteps) {
  auto first = new_plan();
  for (auto& action : testing::one_action_of_each_kind()) first->add_action(action);
  first->actions[3]->get_state()->step = ImageRestoreStep::RestoreAbort;
  const std::string text = first->document_text();
  auto second = new_plan();
  second->load_state(text, "", kShare);
  ASSERT_EQ(second->actions.size(), first->actions.size());
  for (size_t i = 0; i < first->actions.size(); ++i) {
    EXPECT_EQ(second->actions[i]->id, first->actions[i]->id);
    EXPECT_EQ(second->actions[i]->type, first->actions[i]->type);
    EXPECT_EQ(second->actions[i]->get_state()->step, first->actions[i]->get_state()->step);
  }
  EXPECT_EQ(second->document_text(), text);
}

} // namespace
} // namespace ImageRestoreLib
