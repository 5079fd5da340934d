// The dispatcher: each type number reaches its operation with the
// arguments that operation takes; None and unknown numbers reach none; a
// class that does not match its number is refused. And the records the
// operations file for later actions.

#include <set>
#include <typeinfo>

#include <gtest/gtest.h>

#include "common/tests/log_capture.h"
#include "common/text.h"
#include "disk/tests/logged_lines.h"
#include "executor/testing/recording_action_executor.h"
#include "executor/windows_action_executor.h"
#include "plan/action_executor_factory.h"
#include "plan/image_restore_plan.h"
#include "plan/testing/sample_actions.h"

namespace ImageRestoreLib {
namespace {

using testing::RecordingActionExecutor;

// Sends actions through an executor that records its calls, and reads that call list to see which
// operation ran and with which arguments. One sample of each kind goes through execute first, then
// inputs that must not reach an operation. Other tests look at the executor's records, which are
// keyed by action id: a run leaves its record there and lookups find it by id. The last tests
// cover the factory shared by all plans, which has to be installed before a plan is constructed
// and is removed again afterwards.
ImageRestoreObserver ignore_events() {
  return [](ImageRestoreAction&, const ImageRestoreStep&, const ImageRestoreError&, const std::string&,
            std::atomic<bool>&, std::shared_ptr<const ImageRestorerState>) {};
}

// The table is matched to the sample actions by position alone, so its rows must keep the order of
// one_action_of_each_kind. Rows 1 and 5 take both the config and the flag, rows 3 and 11 only the
// config.
TEST(DispatchTest, EachTypeReachesItsOperationWithItsArguments) {
  // Which operations take the config and which the validate flag.
  const struct {
    bool config;
    bool validate;
  } takes[] = {
      {false, false}, {true, true},   {false, false}, {true, false},  {false, false}, {true, true},
      {false, false}, {false, false}, {false, false}, {false, false}, {false, false}, {true, false},
  };
  auto config = std::make_shared<RestoreStateManagementConfig>();
  auto actions = testing::one_action_of_each_kind();
  // An assertion rather than an expectation: with more actions than rows, the loop would read past
  // the end of the table.
  ASSERT_EQ(actions.size(), std::size(takes));
  for (size_t i = 0; i < actions.size(); ++i) {
    SCOPED_TRACE(fmt::format("{}", actions[i]->type));
    // A new executor for each action, so that exactly one call can be expected and no record
    // carries over from the previous kind.
    RecordingActionExecutor executor;
    // Of the samples, only CreateVolume gets an allocation record filed before it is dispatched;
    // the others start with no records.
    if (actions[i]->type == ImageRestoreActionType::CreateVolume) {
      executor.store_execution_info(
          std::make_shared<AllocateVolumeActionExecutionInfo>(testing::sample_id(6), 1, 1, 1));
    }
    const ActionResult result = executor.execute(ignore_events(), *actions[i], config, true);
    EXPECT_TRUE(result.succeeded);
    ASSERT_EQ(executor.calls().size(), 1u);
    const auto& call = executor.calls()[0];
    EXPECT_EQ(call.operation, actions[i]->type);
    EXPECT_EQ(call.action_id, actions[i]->id);
    // Compares addresses: the operation must get the caller's own config object. Every pass hands
    // one to execute, so nullptr here means that the operation does not take it.
    EXPECT_EQ(call.config, takes[i].config ? config.get() : nullptr);
    // The flag passed in is true on every pass, so an empty optional means "not an argument of
    // this operation" and cannot be mistaken for false.
    EXPECT_EQ(call.validate, takes[i].validate ? std::optional<bool>(true) : std::nullopt);
  }
}

TEST(DispatchTest, TheResultComesBackUnchanged) {
  RecordingActionExecutor executor;
  FormatDiskAction format(testing::sample_disk(), 1);
  // Success combined with error code 5 is deliberately inconsistent: a dispatcher that worked out
  // one from the other would change the result and fail the checks below.
  executor.script(format.id, {{}, {}, ActionResult(true, ImageRestoreError(5, "access denied", true, "details"))});
  const ActionResult result = executor.execute(ignore_events(), format, nullptr, false);
  EXPECT_TRUE(result.succeeded);
  EXPECT_EQ(result.code, 5);
  EXPECT_EQ(result.message, "access denied");
  EXPECT_EQ(result.details, "details");
  EXPECT_TRUE(result.system_message_utf8.empty());
}

// The two cases differ in outcome: None fails with code 1 and a logged error, while a number
// without an operation returns success with code 0.
TEST(DispatchTest, NoneIsNotImplementedAndUnknownNumbersDoNothing) {
  virel::testing::LogCapture log;
  RecordingActionExecutor executor;
  ImageRestoreAction none(ImageRestoreActionType::None);
  const ActionResult result = executor.execute(ignore_events(), none, nullptr, false);
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.message, "Not implemented");
  EXPECT_EQ(result.system_message_utf8, virel::to_utf8(virel::win_error_text_wide(1)));
  // Read before the loop below, so the single error line belongs to None.
  const auto errors = virel::testing::logged(log, 'E');
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "No action executed.");

  for (int32_t number : {13, -1, 1000}) {
    ImageRestoreAction unknown(static_cast<ImageRestoreActionType>(number));
    const ActionResult other = executor.execute(ignore_events(), unknown, nullptr, false);
    EXPECT_TRUE(other.succeeded) << number;
    EXPECT_EQ(other.code, 0) << number;
  }
  // Checked once at the end, which covers None and all three unknown numbers, as they share one
  // executor.
  EXPECT_TRUE(executor.calls().empty());
}

// The type number chooses the operation, and the object's class is checked against it by a cast
// that throws std::bad_cast. Here an AllocateVolumeAction is labelled CreateVolume, then a plain
// base object is labelled AdjustBCD.
TEST(DispatchTest, AClassThatDoesNotMatchItsTypeIsRefused) {
  RecordingActionExecutor executor;
  AllocateVolumeAction allocation(1, 1, false);
  allocation.type = ImageRestoreActionType::CreateVolume;
  EXPECT_THROW(executor.execute(ignore_events(), allocation, nullptr, false), std::bad_cast);
  ImageRestoreAction plain(ImageRestoreActionType::AdjustBCD);
  EXPECT_THROW(executor.execute(ignore_events(), plain, nullptr, false), std::bad_cast);
  // The throw comes before the operation is entered, so nothing is recorded for either action.
  EXPECT_TRUE(executor.calls().empty());
}

TEST(ExecutionRecordsTest, RequiredRecordsThatAreMissingOrOfAnotherKind) {
  virel::testing::LogCapture log;
  WindowsActionExecutor executor;
  executor.store_execution_info(std::make_shared<ActionExecutionInfo>("nas", ImageRestoreActionType::AuthorizeNAS, 1));
  // "missing" has no record at all; "nas" has one, but of another class. Both must give a null
  // pointer and the same error, never a record cast to the wrong type.
  for (const char* id : {"missing", "nas"}) {
    ImageRestoreError error;
    EXPECT_EQ(executor.required_allocation(id, error), nullptr) << id;
    EXPECT_EQ(error.code, 1359);
    EXPECT_EQ(error.message, fmt::format("no volume allocation is recorded for action [ {} ]", id));
    EXPECT_EQ(executor.windows_volume_creation(id), nullptr);
  }
  // Looking did not file anything (a null record would break the writer).
  EXPECT_EQ(executor.execution_info().size(), 1u);
  nlohmann::json document;
  executor.save_execution_info(document);
  EXPECT_EQ(document["execution_info"].size(), 1u);
  // Both lookups write to the log, each naming the id it was asked for.
  EXPECT_EQ(log.count("no volume allocation is recorded for action [ missing ]"), 1u);
  EXPECT_EQ(log.count("no volume creation is recorded for action [ nas ]"), 1u);
}

TEST(ExecutionRecordsTest, ASecondRecordUnderAnIdReplacesTheFirst) {
  RecordingActionExecutor executor;
  // Picked by position, so a change in the order of the samples changes which action is run here.
  auto nas = testing::one_action_of_each_kind()[8];
  executor.execute(ignore_events(), *nas, nullptr, false);
  // The script is set between the runs, so only the second one returns code 315 and the two can be
  // told apart.
  executor.script(nas->id, {{}, {}, ActionResult(true, ImageRestoreError(315, "refused"))});
  executor.execute(ignore_events(), *nas, nullptr, false);
  ASSERT_EQ(executor.execution_info().size(), 1u);
  EXPECT_EQ(executor.execution_info().at(nas->id)->generic_result, 0u);
}

// Two calls must give separate objects; a shared one would let the records of one plan show up in
// another.
TEST(ExecutorFactoryTest, MakesAnExecutorWithNoRecords) {
  const auto first = make_windows_action_executor();
  const auto second = make_windows_action_executor();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  EXPECT_TRUE(first->execution_info().empty());
}

TEST(ExecutorFactoryTest, PlansTakeTheirExecutorFromTheInstalledFactory) {
  auto made = std::make_shared<RecordingActionExecutor>();
  // The lambda holds a reference to the local variable made, so it must not stay installed after
  // this test returns.
  install_action_executor_factory([&]() -> std::shared_ptr<IImageActionExecutor> { return made; });
  ImageRestorePlan plan(ignore_events(), nullptr);
  EXPECT_EQ(plan.executor, made);
  install_action_executor_factory(nullptr);
  // Without a factory the constructor itself throws, so a plan with no executor is never created.
  EXPECT_THROW(ImageRestorePlan(ignore_events(), nullptr), std::logic_error);
}

} // namespace
} // namespace ImageRestoreLib
