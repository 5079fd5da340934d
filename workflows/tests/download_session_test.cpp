// The download session without a page: the key's plans, the choice that
// makes the plan, the run's outcome as the service records it (the job's
// calls, the activities) and as the session reports it, and a resume record
// that cannot be resumed.
#include "workflows/download_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/errors.h"
#include "common/testing/fake_clock.h"
#include "plan/restore_actions.h"
#include "protocol/rest.pb.h"
#include "workflows/testing/recording_download_services.h"

namespace vrui::workflows {
namespace {

using ImageRestoreLib::ActionResult;
using ImageRestoreLib::ImageRestoreActionType;
using ImageRestoreLib::ImageRestoreError;
using ImageRestoreLib::ImageRestoreStep;
using testing::RecordingExecutor;

constexpr const char* kVolumeC = "{11111111-2222-4333-8444-555555555555}";
constexpr const char* kVolumeD = "{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}";

// The events in order, and the warnings, each acknowledged at once.
class RecordingListener final : public DownloadListener {
public:
  // The event is stored under the mutex that wait_for holds while it counts, so an event cannot
  // slip in between the count and the sleep.
  void on_download_event(DownloadEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // Wakes nobody: wait_for counts events only, so the tests read the warnings after the finished
  // event.
  void on_download_warning(DownloadWarning warning) override {
    std::lock_guard lock(mutex_);
    warnings_.push_back(warning);
  }
  // Waits until the event came `times` times; false after 60 s, so that a
  // fault fails the test instead of hanging it.
  bool wait_for(DownloadEvent event, long times = 1) {
    std::unique_lock lock(mutex_);
    // The count is checked before the first sleep, so an event that came earlier satisfies the
    // wait at once. Events are never removed, so waiting for a second one needs times = 2.
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return std::count(events_.begin(), events_.end(), event) >= times; });
  }
  std::vector<DownloadEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<DownloadWarning> warnings() const {
    std::lock_guard lock(mutex_);
    return warnings_;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DownloadEvent> events_;
  std::vector<DownloadWarning> warnings_;
};

ActionResult failure(int32_t code, const std::string& text) { return RecordingExecutor::failure(code, text); }

// Prepares one device with two plans, of which only plan 7 has a job, and that job holds two
// volumes with one file each. GoogleTest builds a new fixture for each test, so recorded calls and
// events do not carry over between tests.
class DownloadSessionTest : public ::testing::Test {
protected:
  DownloadSessionTest() {
    clock.set_auto_advance(true);
    testing::RecordingRepository& repo = *services.repo;
    repo.plans_reply.status = {200, {}};
    // The company and device names each hold a character that Windows does not allow in file
    // names, '/' and ':'.
    repo.plans_reply.device.companyName = "A/B";
    repo.plans_reply.device.deviceName = "PC:1";
    repo.plans_reply.device.divisionUid = "division-9";
    // 4294967301 is 2^32 + 5, so an id cut to 32 bits anywhere on the way would turn into 5.
    repo.plans_reply.device.nodeId = 4294967301;
    // The order matters: choose_first_plan is expected to take "Nightly", and its number 7 is the
    // key under which the jobs are stored below.
    repo.plans_reply.device.plans = {{"7", "Nightly", "IMAGE", "CLOUD", 7}, {"8", "Weekly", "IMAGE", "HYBRID", 8}};
    virel::PlanJob job;
    job.id = "70";
    job.uploadedFiles = 2;
    for (const char* guid : {kVolumeC, kVolumeD}) {
      virel::StorageDiskVolume volume;
      // With the escapes resolved the id reads \\?\Volume{...}, while the tests choose volumes by
      // "Volume{...}" without the leading \\?\.
      volume.id = std::string("\\\\?\\Volume") + guid;
      job.layout.volumes.push_back(volume);
    }
    repo.jobs[7] = {job};
    // The job's restore plan lists both files in the cloud.
    vrk::ImageRestorePlan plan;
    for (const char* name : {kVolumeC, kVolumeD}) {
      vrk::VirelRestorePlan* file = plan.add_virel_restore_plans();
      file->set_file_name(name);
      file->set_virel_file_id(std::string("file-") + name);
      // Block size and revision size are both 1 << 20 = 1048576, so each file's revision is
      // exactly one block long.
      file->set_block_size(1 << 20);
      file->set_revision_size(1 << 20);
      file->set_node_s3_storage_path("node/7");
    }
    virel::BackupFilesReply files;
    files.status = {200, {}};
    // The serialized plan is binary, so it is encoded as base64 text, and it names the same two
    // files as the list below.
    files.files.protobuf = virel::base64_encode(plan.SerializeAsString());
    files.files.files = {{1, 11, kVolumeC, 1'700'000'000, 1000}, {2, 12, kVolumeD, 1'700'000'000, 2000}};
    // The key is the job's id: get_plan_files looks files up by job id and answers 404 for an id
    // that is not here.
    repo.files["70"] = files;
  }

  // The key, its first plan, its restore point and volume C:, collected.
  void choose_volume_c() {
    // Each fetch reports through the listener, so every step waits for its event before the next
    // one uses the result. The ASSERT macros return from the function they stand in, which is why
    // this helper has to return void.
    ASSERT_TRUE(session.fetch_plans("key-1"));
    ASSERT_TRUE(listener.wait_for(DownloadEvent::plans_ready));
    ASSERT_EQ(session.plans_refusal(), std::nullopt);
    ASSERT_TRUE(session.choose_first_plan());
    session.fetch_jobs();
    ASSERT_TRUE(listener.wait_for(DownloadEvent::jobs_ready));
    session.choose_job("70");
    ASSERT_NE(session.chosen_job(), nullptr);
    session.choose_volumes({std::string("Volume") + kVolumeC});
    session.collect_files();
    ASSERT_TRUE(listener.wait_for(DownloadEvent::files_collected));
  }

  std::vector<std::string> activities() const {
    std::vector<std::string> names;
    for (const std::string& call : services.repo->calls()) {
      // rfind with position 0 tests for a prefix, and 9 is the length of "activity ", so "activity
      // X" yields "X".
      if (call.rfind("activity ", 0) == 0) names.push_back(call.substr(9));
    }
    return names;
  }

  // Members are built in this order and destroyed in reverse: the services refer to the clock, and
  // the session takes the services and the listener, so the session must come last.
  virel::FakeClock clock;
  testing::RecordingDownloadServices services{clock};
  RecordingListener listener;
  DownloadSession session{services, listener};
};

TEST_F(DownloadSessionTest, TheChoiceMakesThePlanOfTheChosenVolumesOnly) {
  choose_volume_c();
  EXPECT_EQ(services.token_text(), "key-1");
  // The division comes from the device in the plans reply, so this shows that the session passed
  // it on to the services.
  EXPECT_EQ(services.division, "division-9");
  EXPECT_EQ(session.plan_name(), "Nightly (C)");
  ASSERT_EQ(session.files().files.size(), 1u);
  EXPECT_EQ(session.files().files[0].name, kVolumeC);
  ASSERT_TRUE(session.build_plan().succeeded);
  session.start_run();
  ASSERT_TRUE(listener.wait_for(DownloadEvent::finished));
  session.join_workers();
  std::vector<std::string> downloads;
  for (const std::string& executed : services.executor->executed()) {
    // The space after the type ends the match there, so a type whose text merely begins the same
    // way is not counted.
    if (executed.rfind(fmt::format("{} ", ImageRestoreActionType::DownloadFile), 0) == 0) downloads.push_back(executed);
  }
  EXPECT_EQ(downloads.size(), 1u);
}

TEST_F(DownloadSessionTest, TheKeysRefusalIsTheServicesReasonOrNone) {
  struct Case {
    int code;
    std::string message;
    std::optional<std::string> refusal;
  };
  // No value means that the key was accepted, an empty string that it was refused without a reason
  // to pass on, and a text is the service's own reason. The general "Something went wrong" has to
  // come out like an empty message.
  const Case cases[] = {
      {200, "OK", std::nullopt},
      {401, "Something went wrong", std::string()},
      {401, "", std::string()},
      {401, "This key has expired", std::string("This key has expired")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new listener and session for each case, because a plans_ready left from the case before
    // would end the wait too early.
    RecordingListener heard;
    DownloadSession fresh(services, heard);
    services.repo->check_reply = {c.message, {c.code, {}}};
    ASSERT_TRUE(fresh.fetch_plans("key-1"));
    ASSERT_TRUE(heard.wait_for(DownloadEvent::plans_ready));
    EXPECT_EQ(fresh.plans_refusal(), c.refusal);
  }
  // An empty key asks nothing.
  const size_t asked = services.repo->calls().size();
  EXPECT_FALSE(session.fetch_plans(""));
  EXPECT_EQ(services.repo->calls().size(), asked);
}

TEST_F(DownloadSessionTest, APlansFetchUnderWayIsBusyUntilItReported) {
  // Keeps the fetch inside check_server_error, so it is certain to be under way when plans_busy is
  // read; otherwise it could have ended by then.
  services.repo->hold("check");
  ASSERT_TRUE(session.fetch_plans("key-1"));
  EXPECT_TRUE(session.plans_busy());
  services.repo->release("check");
  ASSERT_TRUE(listener.wait_for(DownloadEvent::plans_ready));
  // The task ends right after its report, and is forgotten then.
  while (session.plans_busy()) {
  }
  const size_t asked = services.repo->count("check");
  ASSERT_TRUE(session.fetch_plans("key-1"));
  // The first plans_ready is still in the list, so only a count of two proves that the second
  // fetch reported.
  ASSERT_TRUE(listener.wait_for(DownloadEvent::plans_ready, 2));
  EXPECT_EQ(services.repo->count("check"), asked + 1);
}

TEST_F(DownloadSessionTest, TheOutcomeIsDecidedOnceAndTheServiceHearsItLast) {
  struct Case {
    const char* name;
    // An empty script makes the executor answer with success, which is what the nullptr of the
    // first case relies on.
    RecordingExecutor::Script download;
    DownloadOutcome outcome;
    vrk::ImageRestoreJob::ImageRestoreJobStatus status;
    const char* activity;
    std::vector<DownloadWarning> warnings;
    DownloadCheck check;
    std::string failure_text;
    bool uploaded;
  };
  // The stop script is written before any session exists, so it captures this pointer by reference
  // and finds the current case's session when it runs.
  DownloadSession* running = nullptr;
  const Case cases[] = {
      {"success",
       nullptr,
       DownloadOutcome::completed,
       vrk::ImageRestoreJob::COMPLETED,
       kDownloadCompleted,
       {},
       DownloadCheck::none,
       "",
       true},
      {"a failed copy",
       [](auto&, auto&) { return failure(24, "block 7 does not match its hash"); },
       DownloadOutcome::failed,
       vrk::ImageRestoreJob::FAILED,
       kDownloadFailed,
       {},
       DownloadCheck::none,
       "block 7 does not match its hash",
       true},
      {"a refused share",
       [](auto&, auto&) { return failure(kNasSignInFailed, "wrong password"); },
       DownloadOutcome::failed,
       vrk::ImageRestoreJob::FAILED,
       kDownloadFailed,
       {DownloadWarning::nas_sign_in_failed},
       DownloadCheck::none,
       "wrong password",
       true},
      {"a failed check",
       [](ImageRestoreLib::ImageRestoreObserver& progress, ImageRestoreLib::ImageRestoreAction& action) {
         std::atomic<bool> stop{false};
         // Reports the validate step before failing. With kVerificationFailed the download still
         // counts as completed, with a warning and a check result in place of a failure text.
         progress(action, ImageRestoreStep::ActionValidate, ImageRestoreError(), "", stop, nullptr);
         return failure(kVerificationFailed, "hash mismatch");
       },
       DownloadOutcome::completed,
       vrk::ImageRestoreJob::COMPLETED,
       kDownloadCompleted,
       {DownloadWarning::verification_failed},
       DownloadCheck::verification_failed,
       "",
       true},
      {"a stop",
       [&](ImageRestoreLib::ImageRestoreObserver& progress, ImageRestoreLib::ImageRestoreAction& action) {
         // The stop is requested first, then progress is reported with a flag that the observer is
         // expected to set. If the flag stayed false the script would answer success, and the
         // expected canceled outcome would not come.
         running->request_stop();
         std::atomic<bool> stop{false};
         progress(action, ImageRestoreStep::ActionInProcess, ImageRestoreError(), "", stop, nullptr);
         return stop.load() ? failure(1223, "interrupted") : RecordingExecutor::ok();
       },
       DownloadOutcome::canceled,
       vrk::ImageRestoreJob::CANCELED,
       kDownloadCanceled,
       {},
       DownloadCheck::none,
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New services for each case, so that job calls, uploads, clearings and reloads count from
    // zero.
    testing::RecordingDownloadServices fresh_services(clock);
    fresh_services.repo = services.repo;
    // The repository is shared by all cases, and activities() reads its whole record, so the calls
    // of the case before must go first.
    services.repo->clear_calls();
    fresh_services.executor->script(ImageRestoreActionType::DownloadFile, c.download);
    RecordingListener heard;
    DownloadSession fresh(fresh_services, heard);
    // Points to a session that lives for this pass of the loop only, and has to be set before
    // start_run lets the script use it.
    running = &fresh;
    ASSERT_TRUE(fresh.fetch_plans("key-1"));
    ASSERT_TRUE(heard.wait_for(DownloadEvent::plans_ready));
    ASSERT_TRUE(fresh.choose_first_plan());
    fresh.fetch_jobs();
    ASSERT_TRUE(heard.wait_for(DownloadEvent::jobs_ready));
    fresh.choose_job("70");
    fresh.choose_volumes({std::string("Volume") + kVolumeC});
    fresh.collect_files();
    ASSERT_TRUE(heard.wait_for(DownloadEvent::files_collected));
    // A failed check counts only where the hashes are checked.
    fresh.set_validate_hashes(true);
    ASSERT_TRUE(fresh.build_plan().succeeded);
    fresh.start_run();
    ASSERT_TRUE(heard.wait_for(DownloadEvent::finished));
    // Joined before the results are read, so that a late second event or job call would show in
    // the counts below.
    fresh.join_workers();

    EXPECT_EQ(fresh.outcome(), c.outcome);
    EXPECT_EQ(fresh.failure_text(), c.failure_text);
    EXPECT_EQ(fresh.check(), c.check);
    EXPECT_EQ(heard.warnings(), c.warnings);
    const std::vector<DownloadEvent> events = heard.events();
    EXPECT_EQ(events.back(), DownloadEvent::finished);
    EXPECT_EQ(std::count(events.begin(), events.end(), DownloadEvent::finished), 1);
    // A canceled run must not report run_failed; only the failed outcome does, and once.
    EXPECT_EQ(std::count(events.begin(), events.end(), DownloadEvent::run_failed),
              c.outcome == DownloadOutcome::failed ? 1 : 0);
    const std::vector<std::string> calls = fresh_services.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "start");
    // The final state has to be the last job call, so a state update recorded after it would fail
    // here.
    EXPECT_EQ(calls.back(), fmt::format("final {}", static_cast<int>(c.status)));
    EXPECT_EQ(
        std::count_if(calls.begin(), calls.end(), [](const std::string& call) { return call.rfind("final", 0) == 0; }),
        1);
    // Compares the whole list, so an extra, missing or swapped activity fails as well.
    EXPECT_EQ(activities(), (std::vector<std::string>{kDownloadStarted, c.activity}));

    fresh.conclude();
    EXPECT_EQ(fresh_services.records_cleared, 1);
    EXPECT_EQ(fresh_services.reloads, 1);
    // The logs go up after success and after failure, but not after a stop.
    EXPECT_EQ(fresh_services.uploads.size(), c.uploaded ? 1u : 0u);
  }
}

TEST_F(DownloadSessionTest, AResumeRecordThatCannotBeResumedStartsNothing) {
  struct Case {
    const char* name;
    std::string state;
    std::string active_token;
  };
  // Each of the first three states lacks one thing: valid JSON, plan_guid, or job_guid. The last
  // state has them all, so there only the empty active token can be the reason for the refusal.
  const Case cases[] = {
      {"no JSON", "{", "key-1"},
      {"no plan", R"({"plan_id":7,"job_guid":"70","actions":[]})", "key-1"},
      {"no restore point", R"({"plan_id":7,"plan_guid":"7","actions":[]})", "key-1"},
      {"no key on the service", R"({"plan_id":7,"plan_guid":"7","job_guid":"70","actions":[]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    virel::ImageRestoreJobRecord record;
    record.guid = "resumed-guid";
    record.state = c.state;
    services.record = record;
    services.active_token = c.active_token;
    RecordingListener heard;
    DownloadSession fresh(services, heard);
    // The refusal has to come as an exception out of the call itself; the checks below then show
    // that no run, job call, file request or event came before it.
    EXPECT_THROW(fresh.resume_from_record(), virel::zuz_error);
    EXPECT_FALSE(fresh.running());
    // The services are shared by all cases, so a job started in an earlier case would still be
    // found here.
    EXPECT_TRUE(services.calls().empty());
    EXPECT_EQ(services.repo->count("files"), 0u);
    EXPECT_TRUE(heard.events().empty());
  }
}

} // namespace
} // namespace vrui::workflows
