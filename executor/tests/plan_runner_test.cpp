// The plan runner, with a recording executor and the fake clock: the events
// an observer gets (step, action, result, document) in success, failure,
// stop requests, exceptions on either side, and the failures the run goes
// on after; and resuming from a document.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/tests/log_capture.h"
#include "common/testing/fake_clock.h"
#include "executor/testing/recording_action_executor.h"
#include "plan/image_restore_plan.h"
#include "plan/testing/sample_actions.h"

namespace ImageRestoreLib {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::RecordingActionExecutor;
using Step = ImageRestoreStep;
using Type = ImageRestoreActionType;

struct Event {
  Step step;
  Type type;
  std::string action_id;
  int32_t code;
  std::string message;
  std::string document;
  virel::Clock::Duration at; // fake time since the run started
  bool with_state;
};

// The stored step of the action with id in a document; -1 when absent.
int stored_step(const std::string& document, const std::string& id) {
  const json parsed = json::parse(document);
  for (const auto& action : parsed["actions"]) {
    if (action["id"] == id) return action["action_state"]["step"].get<int>();
  }
  return -1;
}

class PlanRunnerTest : public ::testing::Test {
protected:
  PlanRunnerTest() { clock_.set_auto_advance(true); }

  ImageRestorePlan& make_plan(std::vector<std::shared_ptr<ImageRestoreAction>> actions = {}) {
    plan_ = std::make_unique<ImageRestorePlan>(
        [this](ImageRestoreAction& action, const ImageRestoreStep& step, const ImageRestoreError& error,
               const std::string& text, std::atomic<bool>& stop, std::shared_ptr<const ImageRestorerState> state) {
          events_.push_back(
              {step, action.type, action.id, error.code, error.message, text, clock_.elapsed(), state != nullptr});
          if (on_event_) on_event_(events_.back(), stop);
        },
        config_, executor_, clock_);
    for (auto& action : actions) plan_->add_action(std::move(action));
    return *plan_;
  }

  std::vector<Step> steps() const {
    std::vector<Step> list;
    for (const auto& event : events_) list.push_back(event.step);
    return list;
  }

  // Every event about a plan action finds its step stored in its document.
  void expect_steps_stored() const {
    for (const auto& event : events_) {
      if (event.type == Type::None) continue;
      EXPECT_EQ(stored_step(event.document, event.action_id), static_cast<int>(event.step)) << event.step;
    }
  }

  static ActionResult failure(int32_t code, const char* message = "failed") {
    return ActionResult(false, ImageRestoreError(code, message));
  }

  virel::FakeClock clock_;
  std::shared_ptr<RestoreStateManagementConfig> config_ = std::make_shared<RestoreStateManagementConfig>(clock_);
  std::shared_ptr<RecordingActionExecutor> executor_ = std::make_shared<RecordingActionExecutor>();
  std::unique_ptr<ImageRestorePlan> plan_;
  std::vector<Event> events_;
  std::function<void(const Event&, std::atomic<bool>&)> on_event_;
};

std::shared_ptr<ImageRestoreAction> allocation(int n) {
  return testing::with_id(std::make_shared<AllocateVolumeAction>(1, 1073741824, false), n);
}
std::shared_ptr<ImageRestoreAction> creation(int n, int allocation_n) {
  return testing::with_id(
      std::make_shared<CreateVolumeAction>(testing::sample_id(allocation_n), false, std::nullopt, std::nullopt, "E"),
      n);
}
std::shared_ptr<ImageRestoreAction> format(int n) {
  return testing::with_id(std::make_shared<FormatDiskAction>(testing::sample_disk(), 1), n);
}
std::shared_ptr<ImageRestoreAction> compression(int n) {
  return testing::with_id(std::make_shared<CompressFolderAction>("a.pva", u"/d/job", "/d"), n);
}
std::shared_ptr<ImageRestoreAction> share_sign_in(int n) {
  return testing::with_id(
      std::make_shared<AuthorizeNASAction>(virel::BackupNetworkStorage{"\\\\nas\\b", "u", "p", ""}, false), n);
}
std::shared_ptr<DownloadFileAction> download(int n, bool validate) {
  auto action = testing::with_id(std::make_shared<DownloadFileAction>(nullptr), n);
  action->validate = validate;
  return action;
}

TEST_F(PlanRunnerTest, ASuccessfulRun) {
  auto& plan = make_plan({allocation(1), creation(2, 1), format(3)});
  const ActionResult result = plan.run();
  EXPECT_TRUE(result.succeeded);
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(steps(),
            (std::vector<Step>{Step::RestoreBegin, Step::ActionBegin, Step::ActionComplete, Step::ActionBegin,
                               Step::ActionComplete, Step::ActionBegin, Step::ActionComplete, Step::RestoreEnd}));
  EXPECT_EQ(events_.front().type, Type::None);
  EXPECT_EQ(events_.front().document, "");
  EXPECT_EQ(events_.back().type, Type::None);
  EXPECT_EQ(events_.back().document, plan.state->document);
  EXPECT_EQ(events_.back().document, events_[events_.size() - 2].document);
  EXPECT_EQ(events_[4].message, "new volume created");
  for (const auto& event : events_) EXPECT_TRUE(event.with_state);
  expect_steps_stored();
  EXPECT_EQ(executor_->called_ids(),
            (std::vector<std::string>{testing::sample_id(1), testing::sample_id(2), testing::sample_id(3)}));
  EXPECT_EQ(plan.state->current_action.load(), 3);
  EXPECT_EQ(plan.action_count(), 3);
  // The allocation's and creation's records are in the last document.
  EXPECT_EQ(json::parse(events_.back().document)["execution_info"].size(), 2u);
  EXPECT_EQ(clock_.elapsed(), 0ns);
}

TEST_F(PlanRunnerTest, AnEmptyPlanBeginsAndEnds) {
  auto& plan = make_plan();
  EXPECT_TRUE(plan.run().succeeded);
  EXPECT_EQ(steps(), (std::vector<Step>{Step::RestoreBegin, Step::RestoreEnd}));
  EXPECT_EQ(events_.back().document, "");
}

TEST_F(PlanRunnerTest, AFailureAbortsTwoSecondsLater) {
  virel::testing::LogCapture log;
  executor_->script(testing::sample_id(2), {{}, {}, failure(5, "access denied")});
  auto& plan = make_plan({allocation(1), format(2), format(3)});
  const ActionResult result = plan.run();
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.code, 5);
  EXPECT_EQ(result.message, "access denied");
  EXPECT_EQ(steps(), (std::vector<Step>{Step::RestoreBegin, Step::ActionBegin, Step::ActionComplete, Step::ActionBegin,
                                        Step::ActionComplete, Step::RestoreAbort}));
  const Event& complete = events_[4];
  const Event& abort = events_[5];
  EXPECT_EQ(complete.code, 5);
  EXPECT_EQ(abort.code, 5);
  EXPECT_EQ(abort.action_id, testing::sample_id(2));
  EXPECT_EQ(abort.at - complete.at, 2s);
  EXPECT_EQ(stored_step(abort.document, testing::sample_id(2)), 8);
  EXPECT_EQ(stored_step(abort.document, testing::sample_id(3)), 0);
  expect_steps_stored();
  EXPECT_EQ(plan.state->current_action.load(), 2);
  EXPECT_EQ(executor_->calls().size(), 2u);
  EXPECT_EQ(log.count("unable to perform restore action; error: FormatDisk, error 0x5"), 1u);
}

TEST_F(PlanRunnerTest, AStopSetAtActionBeginAbortsAtOnceWithoutRunningTheAction) {
  on_event_ = [](const Event& event, std::atomic<bool>& stop) {
    if (event.step == Step::ActionBegin) stop = true;
  };
  auto& plan = make_plan({allocation(1), format(2)});
  const ActionResult result = plan.run();
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.code, 1223);
  EXPECT_EQ(result.message, "the restore operation has been interrupted");
  EXPECT_EQ(steps(), (std::vector<Step>{Step::RestoreBegin, Step::ActionBegin, Step::RestoreAbort}));
  EXPECT_EQ(events_[2].code, 1223);
  EXPECT_EQ(events_[2].at, events_[1].at);
  EXPECT_EQ(stored_step(events_[2].document, testing::sample_id(1)), 8);
  EXPECT_TRUE(executor_->calls().empty());
  EXPECT_FALSE(plan.compress_failed || plan.download_invalid || plan.nas_auth_failed);
}

TEST_F(PlanRunnerTest, AStopSetAfterAnActionKeepsItCompleteAndStopsTheNext) {
  on_event_ = [](const Event& event, std::atomic<bool>& stop) {
    if (event.step == Step::ActionComplete) stop = true;
  };
  auto& plan = make_plan({allocation(1), format(2)});
  EXPECT_EQ(plan.run().code, 1223);
  EXPECT_EQ(steps(), (std::vector<Step>{Step::RestoreBegin, Step::ActionBegin, Step::ActionComplete, Step::ActionBegin,
                                        Step::RestoreAbort}));
  EXPECT_EQ(stored_step(events_.back().document, testing::sample_id(1)), 5);
  EXPECT_EQ(stored_step(events_.back().document, testing::sample_id(2)), 8);
  EXPECT_EQ(executor_->called_ids(), std::vector<std::string>{testing::sample_id(1)});
}

TEST_F(PlanRunnerTest, AStopNeverCountsAFailureAsDone) {
  // The stop arrives with the failure's own ActionComplete: the failure
  // still aborts with its own error and is stored as aborted.
  executor_->script(testing::sample_id(1), {{}, {}, failure(5)});
  on_event_ = [](const Event& event, std::atomic<bool>& stop) {
    if (event.step == Step::ActionComplete) stop = true;
  };
  auto& plan = make_plan({format(1), format(2)});
  const ActionResult result = plan.run();
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.code, 5);
  EXPECT_EQ(steps(),
            (std::vector<Step>{Step::RestoreBegin, Step::ActionBegin, Step::ActionComplete, Step::RestoreAbort}));
  EXPECT_EQ(events_.back().code, 5);
  EXPECT_EQ(stored_step(events_.back().document, testing::sample_id(1)), 8);
  EXPECT_EQ(executor_->called_ids(), std::vector<std::string>{testing::sample_id(1)});
}

TEST_F(PlanRunnerTest, AStopAskedOfAnOperationStopsOnlyThatOperation) {
  // The events an operation sends carry its own stop flag: the run goes on
  // to the action's result, here a failure, and takes the failure path.
  executor_->script(testing::sample_id(1), {{Step::ActionInProcess}, {}, failure(5)});
  on_event_ = [](const Event& event, std::atomic<bool>& stop) {
    if (event.step == Step::ActionInProcess) stop = true;
  };
  auto& plan = make_plan({format(1), format(2)});
  const ActionResult result = plan.run();
  EXPECT_EQ(result.code, 5);
  EXPECT_EQ(steps(), (std::vector<Step>{Step::RestoreBegin, Step::ActionBegin, Step::ActionInProcess,
                                        Step::ActionComplete, Step::RestoreAbort}));
  EXPECT_EQ(events_[4].at - events_[3].at, 2s);
  expect_steps_stored();
}

TEST_F(PlanRunnerTest, AnOperationThatThrowsIsAnInternalError) {
  virel::testing::LogCapture log;
  executor_->script(testing::sample_id(1),
                    {{}, [] { throw std::runtime_error("failed to read disk size"); }, ActionResult()});
  auto& plan = make_plan({allocation(1), format(2)});
  const ActionResult result = plan.run();
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.code, 1359);
  EXPECT_EQ(result.message, "failed to read disk size");
  EXPECT_EQ(steps(),
            (std::vector<Step>{Step::RestoreBegin, Step::ActionBegin, Step::ActionComplete, Step::RestoreAbort}));
  EXPECT_EQ(events_[2].code, 1359);
  EXPECT_EQ(events_[3].at - events_[2].at, 2s);
  EXPECT_EQ(log.count("failed to read disk size"), 1u);
}

TEST_F(PlanRunnerTest, AClassThatDoesNotMatchItsTypeIsAnInternalError) {
  auto mismatched = allocation(1);
  mismatched->type = Type::CreateVolume;
  auto& plan = make_plan({mismatched});
  const ActionResult result = plan.run();
  EXPECT_EQ(result.code, 1359);
  EXPECT_EQ(result.message, std::bad_cast().what());
  EXPECT_EQ(steps().back(), Step::RestoreAbort);
}

TEST_F(PlanRunnerTest, AnObserverThatThrowsEndsTheRun) {
  on_event_ = [](const Event& event, std::atomic<bool>&) {
    if (event.step == Step::ActionComplete) throw std::logic_error("page gone");
  };
  auto& plan = make_plan({allocation(1), format(2)});
  EXPECT_THROW(plan.run(), std::logic_error);
  EXPECT_EQ(steps(), (std::vector<Step>{Step::RestoreBegin, Step::ActionBegin, Step::ActionComplete}));
  EXPECT_EQ(executor_->calls().size(), 1u);
}

TEST_F(PlanRunnerTest, AnObserverThatThrowsInsideAnOperationsEventEndsTheRun) {
  // The operation reports twice; the observer throws at the first report.
  executor_->script(testing::sample_id(1), {{Step::ActionInProcess, Step::ActionInProcess}, {}, failure(5)});
  on_event_ = [](const Event& event, std::atomic<bool>&) {
    if (event.step == Step::ActionInProcess) throw std::logic_error("page gone");
  };
  auto& plan = make_plan({allocation(1), format(2)});
  EXPECT_THROW(plan.run(), std::logic_error);
  EXPECT_EQ(steps(), (std::vector<Step>{Step::RestoreBegin, Step::ActionBegin, Step::ActionInProcess}));
  EXPECT_FALSE(events_.back().with_state);
}

TEST_F(PlanRunnerTest, AnOperationThatSwallowsTheObserversExceptionStillEndsTheRun) {
  executor_->script(testing::sample_id(1),
                    {{Step::ActionInProcess, Step::ActionInProcess}, {}, ActionResult(true, ImageRestoreError())});
  on_event_ = [](const Event& event, std::atomic<bool>&) {
    if (event.step == Step::ActionInProcess) throw std::logic_error("page gone");
  };
  // The recording executor's progress loop is not guarded: wrap it so that
  // the operation catches and goes on, as a careless operation would.
  class Swallowing : public RecordingActionExecutor {
  public:
    ActionResult allocate_volume(ImageRestoreObserver progress, const AllocateVolumeAction& action) override {
      std::atomic<bool> stop{false};
      for (int i = 0; i < 2; ++i) {
        try {
          progress(const_cast<AllocateVolumeAction&>(action), Step::ActionInProcess, ImageRestoreError(), "", stop,
                   nullptr);
        } catch (...) {
        }
      }
      return ActionResult(true, ImageRestoreError());
    }
  };
  executor_ = std::make_shared<Swallowing>();
  auto& plan = make_plan({allocation(1), format(2)});
  EXPECT_THROW(plan.run(), std::logic_error);
  EXPECT_EQ(steps(), (std::vector<Step>{Step::RestoreBegin, Step::ActionBegin, Step::ActionInProcess}));
}

TEST_F(PlanRunnerTest, ACompressionFailureIsToleratedButALaterFailureAborts) {
  executor_->script(testing::sample_id(9), {{}, {}, failure(2, "no archive")});
  executor_->script(testing::sample_id(2), {{}, {}, failure(5)});
  auto& plan = make_plan({compression(9), allocation(1), format(2), format(3)});
  const ActionResult result = plan.run();
  EXPECT_TRUE(plan.compress_failed);
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.code, 5);
  EXPECT_EQ(events_[2].code, 2); // the compression's ActionComplete carries its error
  EXPECT_EQ(stored_step(events_.back().document, testing::sample_id(9)), 5);
  EXPECT_EQ(steps().back(), Step::RestoreAbort);
  EXPECT_EQ(executor_->calls().size(), 3u);
}

TEST_F(PlanRunnerTest, ACompressionFailureAloneEndsTheRunSuccessfully) {
  executor_->script(testing::sample_id(9), {{}, {}, failure(2)});
  auto& plan = make_plan({allocation(1), compression(9)});
  EXPECT_TRUE(plan.run().succeeded);
  EXPECT_TRUE(plan.compress_failed);
  EXPECT_EQ(steps().back(), Step::RestoreEnd);
}

TEST_F(PlanRunnerTest, ADownloadFailureIsToleratedOnlyWhenItsValidationFailed) {
  const struct {
    bool validate;
    bool validated; // the operation reported ActionValidate first
    int32_t code;
    bool tolerated;
  } cases[] = {
      {true, true, 1006, true},
      {true, false, 1006, false}, // a broken-off copy
      {false, true, 1006, false},
      {true, true, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("validate {} validated {} code {}", c.validate, c.validated, c.code));
    events_.clear();
    executor_ = std::make_shared<RecordingActionExecutor>();
    RecordingActionExecutor::Script script;
    script.progress = {Step::ActionInProcess};
    if (c.validated) script.progress.push_back(Step::ActionValidate);
    script.result = failure(c.code);
    executor_->script(testing::sample_id(3), script);
    auto& plan = make_plan({download(3, c.validate), allocation(1)});
    const ActionResult result = plan.run();
    EXPECT_EQ(result.succeeded, c.tolerated);
    EXPECT_EQ(plan.download_invalid, c.tolerated);
    EXPECT_EQ(steps().back(), c.tolerated ? Step::RestoreEnd : Step::RestoreAbort);
    EXPECT_EQ(stored_step(plan.state->document, testing::sample_id(3)), c.tolerated ? 5 : 8);
    EXPECT_EQ(executor_->calls().size(), c.tolerated ? 2u : 1u);
    expect_steps_stored();
  }
}

// The file restorers the downloads hold (each with a storage lock and its
// refresher thread) end with the run, however it ends, while the plan stays:
// a page keeps the plan after the run, past the services the locks call.
TEST_F(PlanRunnerTest, TheDownloadsFileRestorersEndWithTheRun) {
  const struct {
    const char* name;
    bool fail_first; // the first download fails, the second never runs
    bool stop;       // a stop asked at the first download's begin
  } cases[] = {
      {"success", false, false},
      {"failure", true, false},
      {"stop", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    executor_ = std::make_shared<RecordingActionExecutor>();
    if (c.fail_first) {
      RecordingActionExecutor::Script script;
      script.result = failure(5);
      executor_->script(testing::sample_id(1), script);
    }
    on_event_ = [&c](const Event& event, std::atomic<bool>& stop) {
      if (c.stop && event.step == Step::ActionBegin) stop = true;
    };
    // A stand-in restorer: only its release is watched.
    int released = 0;
    int stand_in = 0;
    auto first = download(1, false);
    auto second = download(2, false);
    for (auto* action : {first.get(), second.get()}) {
      action->file_restorer = std::shared_ptr<ImageToFileRestorer>(reinterpret_cast<ImageToFileRestorer*>(&stand_in),
                                                                   [&released](ImageToFileRestorer*) { ++released; });
    }
    auto& plan = make_plan({first, second});
    const ActionResult result = plan.run();
    EXPECT_EQ(result.succeeded, !c.fail_first && !c.stop);
    EXPECT_EQ(released, 2);
    EXPECT_EQ(first->file_restorer, nullptr);
    EXPECT_EQ(second->file_restorer, nullptr);
    on_event_ = nullptr;
  }
}

TEST_F(PlanRunnerTest, ASignInFailureSetsItsFlagAndAborts) {
  executor_->script(testing::sample_id(8), {{}, {}, failure(315, "refused")});
  auto& plan = make_plan({share_sign_in(8), allocation(1)});
  const ActionResult result = plan.run();
  EXPECT_EQ(result.code, 315);
  EXPECT_TRUE(plan.nas_auth_failed);
  EXPECT_EQ(steps().back(), Step::RestoreAbort);
  EXPECT_EQ(executor_->calls().size(), 1u);
}

TEST_F(PlanRunnerTest, AnUnwritableDocumentIsLoggedAndTheLastOneStands) {
  virel::testing::LogCapture log;
  auto later = download(3, false);
  on_event_ = [&](const Event& event, std::atomic<bool>&) {
    if (event.step == Step::ActionComplete && event.action_id == testing::sample_id(1)) later->filename = "\xff.img";
  };
  auto& plan = make_plan({allocation(1), later});
  EXPECT_TRUE(plan.run().succeeded);
  const std::string last_written = events_[2].document;
  EXPECT_EQ(stored_step(last_written, testing::sample_id(1)), 5);
  for (size_t i = 3; i < events_.size(); ++i) EXPECT_EQ(events_[i].document, last_written) << events_[i].step;
  EXPECT_EQ(log.count("unable to write the plan document"), 2u);
}

TEST_F(PlanRunnerTest, AResumedDocumentRunsOnlyItsSignIns) {
  auto first_executor = std::make_shared<RecordingActionExecutor>();
  ImageRestorePlan first([](ImageRestoreAction&, const ImageRestoreStep&, const ImageRestoreError&, const std::string&,
                            std::atomic<bool>&, std::shared_ptr<const ImageRestorerState>) {},
                         config_, first_executor, clock_);
  for (auto& action : {share_sign_in(8), allocation(1), creation(2, 1), share_sign_in(9)}) first.add_action(action);
  ASSERT_TRUE(first.run().succeeded);

  auto& resumed = make_plan();
  resumed.load_state(first.state->document, "", {"\\\\nas\\b", "u", "p", ""});
  ASSERT_EQ(resumed.actions.size(), 4u);
  EXPECT_TRUE(resumed.run().succeeded);
  EXPECT_EQ(executor_->called_ids(), (std::vector<std::string>{testing::sample_id(8), testing::sample_id(9)}));
  EXPECT_EQ(steps(), (std::vector<Step>{Step::RestoreBegin, Step::ActionBegin, Step::ActionComplete, Step::ActionBegin,
                                        Step::ActionComplete, Step::RestoreEnd}));
  EXPECT_EQ(resumed.state->current_action.load(), 4);
}

TEST_F(PlanRunnerTest, ACreationFindsItsAllocationAfterASaveAndLoad) {
  // The first run stops at the creation; the resumed one runs only the
  // creation, which finds the allocation among the loaded records.
  executor_->script(testing::sample_id(2), {{}, {}, failure(87, "interrupted")});
  auto& first = make_plan({allocation(1), creation(2, 1)});
  ASSERT_FALSE(first.run().succeeded);
  const std::string document = first.state->document;
  ASSERT_EQ(stored_step(document, testing::sample_id(2)), 8);

  executor_ = std::make_shared<RecordingActionExecutor>();
  events_.clear();
  auto& resumed = make_plan();
  resumed.load_state(document, "", {});
  const ActionResult result = resumed.run();
  EXPECT_TRUE(result.succeeded) << result.message;
  EXPECT_EQ(executor_->called_ids(), std::vector<std::string>{testing::sample_id(2)});
  const auto creation_record =
      find_execution_info<CreateVolumeActionExecutionInfo>(executor_->execution_info(), testing::sample_id(2));
  ASSERT_NE(creation_record, nullptr);

  // Without the allocation's record the creation fails as an internal error.
  executor_ = std::make_shared<RecordingActionExecutor>();
  auto& orphan = make_plan({creation(4, 1)});
  const ActionResult missing = orphan.run();
  EXPECT_EQ(missing.code, 1359);
  EXPECT_EQ(missing.message, fmt::format("no volume allocation is recorded for action [ {} ]", testing::sample_id(1)));
}

TEST_F(PlanRunnerTest, TheFirstActionIsStoredAsBegunAndEachDiskChangeAsDoneWithTheTimerKept) {
  // The observer stores the document as the pages do: when a save is due,
  // and then it moves the save timer.
  const virel::Clock::SteadyTime armed_at = clock_.steady_now();
  config_->timer_start = armed_at;
  config_->timer_armed = true;
  std::vector<Type> stored;
  std::vector<Type> stored_begun;
  on_event_ = [&](const Event& event, std::atomic<bool>&) {
    if (!config_->state_changed.exchange(false)) return;
    (event.step == Step::ActionComplete ? stored : stored_begun).push_back(event.type);
    config_->timer_start = clock_.steady_now() + std::chrono::hours(1);
    config_->timer_armed = false;
  };
  auto actions = testing::one_action_of_each_kind();
  for (const auto& action : actions) executor_->script(action->id, {});
  auto& plan = make_plan(actions);
  ASSERT_TRUE(plan.run().succeeded);
  EXPECT_EQ(stored, (std::vector<Type>{Type::DeleteVolume, Type::RestoreVolume, Type::FormatDisk, Type::CreateVolume,
                                       Type::RestoreVolumeFromLocal, Type::AllocateVolume, Type::AdjustBCD,
                                       Type::ConfigurePemvoAgent}));
  // The first one is stored as begun, too: the run's begin has no document.
  EXPECT_EQ(stored_begun, std::vector<Type>{Type::DeleteVolume});
  // The stakes of a data action that follows keep the timer's pace.
  EXPECT_EQ(config_->timer_start, armed_at);
  EXPECT_TRUE(config_->timer_armed);
  // What was stored holds the action as done.
  for (const auto& event : events_) {
    if (event.step == Step::ActionComplete) {
      EXPECT_EQ(stored_step(event.document, event.action_id), 5);
    }
  }

  // A failed one is not stored as done: the run's abort stores its document.
  stored.clear();
  stored_begun.clear();
  executor_ = std::make_shared<RecordingActionExecutor>();
  executor_->script(testing::sample_id(3), {{}, {}, failure(5)});
  auto& failing = make_plan({format(3)});
  EXPECT_FALSE(failing.run().succeeded);
  EXPECT_TRUE(stored.empty());
  EXPECT_EQ(stored_begun, std::vector<Type>{Type::FormatDisk});
}

TEST_F(PlanRunnerTest, ADestructivePlansDocumentGoesOnWithItsRestoration) {
  // Killed as its format is stored as begun: a job resumed from that
  // document formats the disk and restores, though the restoration plan
  // never ran.
  auto restoring_executor = std::make_shared<RecordingActionExecutor>();
  ImageRestorePlan restoration([](ImageRestoreAction&, const ImageRestoreStep&, const ImageRestoreError&,
                                  const std::string&, std::atomic<bool>&, std::shared_ptr<const ImageRestorerState>) {},
                               config_, restoring_executor, clock_);
  restoration.add_action(allocation(1));
  restoration.add_action(creation(2, 1));
  restoration.validate = true;
  std::string begun;
  on_event_ = [&](const Event& event, std::atomic<bool>&) {
    if (event.step == Step::ActionBegin && begun.empty()) begun = event.document;
  };
  auto& destructive = make_plan({format(3)});
  destructive.restoration_plan = &restoration;
  ASSERT_TRUE(destructive.run().succeeded);
  EXPECT_TRUE(restoring_executor->called_ids().empty());
  EXPECT_EQ(executor_->called_ids(), std::vector<std::string>{testing::sample_id(3)});
  const json last = json::parse(events_.back().document);
  ASSERT_EQ(last["actions"].size(), 3u);
  EXPECT_EQ(stored_step(events_.back().document, testing::sample_id(3)), 5);
  EXPECT_EQ(stored_step(events_.back().document, testing::sample_id(1)), 0);
  EXPECT_TRUE(last["validate"].get<bool>());

  executor_ = std::make_shared<RecordingActionExecutor>();
  events_.clear();
  auto& resumed = make_plan();
  resumed.load_state(begun, "", {});
  ASSERT_TRUE(resumed.run().succeeded);
  EXPECT_EQ(executor_->called_ids(),
            (std::vector<std::string>{testing::sample_id(3), testing::sample_id(1), testing::sample_id(2)}));
  EXPECT_TRUE(resumed.validate);
}

TEST_F(PlanRunnerTest, APlanWithoutAnObserverCannotRun) {
  ImageRestorePlan plan(nullptr, config_, executor_, clock_);
  plan.add_action(allocation(1));
  EXPECT_THROW(plan.run(), std::bad_function_call);
  // Its event sink, though, takes events and stores their steps.
  std::atomic<bool> stop{false};
  plan.on_action_event(*plan.actions[0], Step::ActionValidate, ImageRestoreError(), "", stop, nullptr);
  EXPECT_EQ(plan.actions[0]->get_state()->step, Step::ActionValidate);
  EXPECT_EQ(plan.state->document, "");
}

} // namespace
} // namespace ImageRestoreLib
