// Resume records read from the testbed's backup service through the tool's
// own replicator client, and the resume dialog's rules over them.

#include "app/resume_records.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tests/app_test_support.h"
#include "testbed/backup_service/backup_service.h"
#include "testbed/backup_service/tests/tool_client.h"

namespace virel {
namespace {

using testing::LogCapture;

constexpr const char* kToken = "resume-records-token";

// A saved plan document with actions at these steps (and names).
std::string state_with_actions(const std::vector<std::pair<int, std::string>>& actions) {
  // Starts as an explicit array, because a default json value is null: with no actions the
  // document must hold "actions": [], which counts as a state with zero actions.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [step, desc] : actions) list.push_back({{"desc", desc}, {"action_state", {{"step", step}}}});
  return nlohmann::json{{"plan_id", 5}, {"actions", list}}.dump();
}

// Stores jobs in the service's replicator and reads them back over the client into one app object.
// Because app_ lives for the whole test, records kept by one load are still there at the next.
class ResumeRecordsFromServiceTest : public ::testing::Test {
protected:
  ResumeRecordsFromServiceTest() { service_.add_token(kToken); }

  // An empty machine stands for the client's own, so a test names a machine just for a job that
  // must not be listed. The cast lets numbers outside the known restore types through, which the
  // tests need for type 4.
  void add(const std::string& guid, int type, const std::string& state, const std::string& machine = "") {
    vrk::ImageRestoreJob job;
    job.set_guid(guid);
    job.set_machine_uuid(machine.empty() ? client_.machine() : machine);
    job.set_restore_type(static_cast<vrk::ImageRestoreJobType>(type));
    job.set_status(vrk::ImageRestoreJob::RUNNING);
    job.set_state(state);
    service_.replicator().add_image_restore_job(job);
  }
  // The credentials come first, since the manager needs the token before the records are asked
  // for.
  ResumeOffer load() {
    client_.manager().create_credentials(kToken);
    return load_resume_records(app_, client_.machine());
  }
  // Gives an empty string when no record is kept for the type, so one comparison covers both the
  // guid and its absence.
  std::string kept_guid(int type) const {
    const std::optional<ResumeJobInfo> record = app_.get_resume_record(type);
    return record ? record->guid : "";
  }

  testbed::BackupService service_;
  // Takes its port and connection from service_, which must be declared, and so constructed,
  // before it.
  testbed::testing::ToolClient client_{testbed::backup_service_test_pki().ca(), service_.replicator().port(),
                                       service_.connect_to()};
  PemvoDxqApp app_{AppOptions{}};
};

// Six jobs are added. The one for another machine is not listed, types 4 and 0 are logged and
// skipped, and the empty state of type1-empty gives way to type1-plan. That leaves types 1 and 3
// kept and type 2 without a record.
TEST_F(ResumeRecordsFromServiceTest, RecordsWithStateAreKeptByTypeAndUnknownTypesSkipped) {
  const std::string state = state_with_actions({{5, "Restore"}});
  add("type1-empty", 1, "{}");
  add("type1-plan", 1, state);
  add("type4", 4, state);
  add("type0", 0, state);
  add("type3", 3, state);
  add("elsewhere", 2, state, "{another machine}");
  LogCapture log;
  const ResumeOffer offer = load();
  EXPECT_TRUE(offer.resumable);
  // A stateless job beside a resumable one: the button, no line.
  EXPECT_EQ(offer.unresumable_type, std::nullopt);
  EXPECT_EQ(kept_guid(1), "type1-plan");
  EXPECT_EQ(kept_guid(2), "");
  EXPECT_EQ(kept_guid(3), "type3");
  EXPECT_TRUE(log.contains("num records [ " + client_.machine() + ", 5 ]")) << log.text();
  EXPECT_TRUE(log.contains("Resume record type4 has the restore type 4")) << log.text();
  EXPECT_TRUE(log.contains("Resume record type0 has the restore type 0")) << log.text();

  // A later load with only empty states keeps what was kept.
  add("type3-empty", 3, "{}");
  // Nothing here removed the earlier jobs from the service; the point is that the newly added
  // stateless job must not replace the kept record of its type.
  EXPECT_TRUE(load().resumable);
  EXPECT_EQ(kept_guid(3), "type3");
}

// Without a resumable record the offer names the last listed job that
// stopped before it stored a state (one the tool keeps records for).
TEST_F(ResumeRecordsFromServiceTest, NoRecordOrOnlyEmptyStatesHideTheButtonAndNameTheLastStatelessJob) {
  {
    LogCapture log;
    const ResumeOffer offer = load();
    EXPECT_FALSE(offer.resumable);
    EXPECT_EQ(offer.unresumable_type, std::nullopt);
    EXPECT_TRUE(log.contains("No resume record found for machine_uuid [ " + client_.machine() + " ]")) << log.text();
  }
  struct Step {
    std::string guid;
    int type;
    // The expected answer for all jobs added so far, not for this one alone, as the service keeps
    // collecting them.
    std::optional<int> unresumable_type; // after this job was added
  };
  // The last row shows that the order of the list decides and not the type number: after 1, 3 and
  // the ignored 4, adding a job of type 2 changes the answer from 3 to 2.
  const std::vector<Step> steps = {
      {"a", 1, 1},
      {"b", 3, 3},
      {"c", 4, 3}, // not a type of ours: the download stays the last
      {"d", 2, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.guid);
    add(step.guid, step.type, "{}");
    LogCapture log;
    const ResumeOffer offer = load();
    EXPECT_FALSE(offer.resumable);
    EXPECT_EQ(offer.unresumable_type, step.unresumable_type);
    EXPECT_TRUE(log.contains("Resume record has no state, discarding")) << log.text();
    // A discarded job must leave nothing behind in the app, even though the offer still names its
    // type.
    EXPECT_FALSE(app_.has_resume_records());
  }
}

TEST(ResumeDialogRules, ProgressCountsFinishedActionsButNeverTheShareSignIn) {
  // An empty total means the state cannot be read and job_progress must give no value; completed
  // and percent are then not looked at.
  struct Case {
    std::string state;
    std::optional<int> total, completed, percent;
  };
  // Step 5 is what counts as finished. In the first row two actions have it, but AuthorizeNAS is
  // left out of the finished ones while still counting in the total: 1 of 4, 25 percent. One of
  // three gives 33, the fraction dropped. An empty list gives 0 percent, with no division by zero.
  // The last four rows lack the actions, are not JSON, lack an action's step or have an object in
  // place of the list.
  const std::vector<Case> cases = {
      {state_with_actions({{5, "AuthorizeNAS"}, {5, "Restore"}, {3, "Restore"}, {1, "Reboot"}}), 4, 1, 25},
      {state_with_actions({{5, "A"}, {5, "B"}, {5, "C"}}), 3, 3, 100},
      {state_with_actions({{5, "A"}, {2, "B"}, {2, "C"}}), 3, 1, 33},
      {state_with_actions({}), 0, 0, 0},
      {"{}", std::nullopt, std::nullopt, std::nullopt},
      {"not json", std::nullopt, std::nullopt, std::nullopt},
      {R"({"actions": [{"desc": "A"}]})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"actions": {"step": 5}})", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    LogCapture log;
    const std::optional<JobProgress> progress = job_progress(c.state);
    ASSERT_EQ(progress.has_value(), c.total.has_value());
    // With no progress there is nothing to compare, and going on would read an empty optional.
    if (!progress) {
      EXPECT_TRUE(log.contains("Failed to parse job state: [ ")) << log.text();
      continue;
    }
    EXPECT_EQ(progress->total, *c.total);
    EXPECT_EQ(progress->completed, *c.completed);
    EXPECT_EQ(progress->percent(), *c.percent);
  }
}

// An empty plan kind gets the same (H) as HYBRID, and type numbers outside 0 to 3, negative ones
// included, get an empty name.
TEST(ResumeDialogRules, PlanLabelsAndTypeNames) {
  EXPECT_EQ(resume_plan_label("Nightly", "LOCAL"), "Nightly (L)");
  EXPECT_EQ(resume_plan_label("Nightly", "CLOUD"), "Nightly (C)");
  EXPECT_EQ(resume_plan_label("Nightly", "HYBRID"), "Nightly (H)");
  EXPECT_EQ(resume_plan_label("Nightly", ""), "Nightly (H)");
  const std::vector<std::pair<int, std::string>> names = {{0, "None"},     {1, "Streaming"}, {2, "Local-Offline"},
                                                          {3, "Download"}, {4, ""},          {-1, ""}};
  for (const auto& [type, name] : names) EXPECT_EQ(resume_type_name(type), name) << type;
}

TEST(ResumeDialogRules, NextAndPreviousWrapOverRecordsWithState) {
  ResumeJobInfo with_state;
  // An empty action list is still a state, while "{}" below is not. The rules tell the two apart
  // by content, not by whether the string is empty.
  with_state.state = state_with_actions({});
  ResumeJobInfo without_state;
  without_state.state = "{}";

  // From 1 the search passes the empty slot 2 and reaches 3; from 3 it wraps round to 1. With two
  // usable records, next and previous therefore agree.
  const PemvoDxqApp::ResumeRecords types_1_and_3 = {{1, with_state}, {2, std::nullopt}, {3, with_state}};
  EXPECT_EQ(first_record_with_state(types_1_and_3), 1);
  EXPECT_EQ(next_record_with_state(types_1_and_3, 1), 3);
  EXPECT_EQ(next_record_with_state(types_1_and_3, 3), 1);
  EXPECT_EQ(previous_record_with_state(types_1_and_3, 1), 3);
  EXPECT_EQ(previous_record_with_state(types_1_and_3, 3), 1);

  // Type 1 has a record but no state, so it is passed over like the missing type 3. The search
  // comes back to 2, the record it started from.
  const PemvoDxqApp::ResumeRecords one = {{1, without_state}, {2, with_state}, {3, std::nullopt}};
  EXPECT_EQ(first_record_with_state(one), 2);
  EXPECT_EQ(next_record_with_state(one, 2), 2);
  EXPECT_EQ(previous_record_with_state(one, 2), 2);

  // With no usable record the search must end after one round and give no value instead of
  // circling.
  const PemvoDxqApp::ResumeRecords none = {{1, without_state}, {2, std::nullopt}, {3, std::nullopt}};
  EXPECT_EQ(first_record_with_state(none), std::nullopt);
  EXPECT_EQ(next_record_with_state(none, 1), std::nullopt);
  EXPECT_EQ(previous_record_with_state(none, 1), std::nullopt);
}

} // namespace
} // namespace virel
