// The restore session's run without a page: the job it keeps on the
// service through both phases, the activities, and the run's end reported
// once, also for a run stopped before its restoration.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/fake_clock.h"
#include "disk/storage_layout.h"
#include "plan/disk_actions.h"
#include "plan/restore_actions.h"
#include "workflows/restore_session.h"
#include "workflows/testing/recording_restore_run.h"

namespace vrui::workflows {
namespace {

// Needed only to construct the session: these tests set the plans directly and unpack nothing.
class NoLocalSource final : public LocalSourceListener {
public:
  void on_unpack_started() override {}
  void on_unpack_progress(const std::shared_ptr<virel::ZipDecompressCtx>&) override {}
  void on_local_source_ready() override {}
};

// Counts whole-string matches, so "start" does not count an event that merely begins with it. The
// cast gives the unsigned type that the 1u and 2u comparisons expect.
std::size_t count(const std::vector<std::string>& events, const std::string& event) {
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

// Holds a session ready to run, with one action in each plan: a format of disk 2, then a 1 GiB
// volume allocated on that same disk.
class RestoreSessionRunTest : public ::testing::Test {
protected:
  RestoreSessionRunTest() {
    clock.set_auto_advance(true);
    RestoreChoice& choice = session.choice();
    choice.plan_id = 7;
    choice.plan_uid = u"7";
    choice.plan_name = u"Nightly (C)";
    choice.plan_destination = u"CLOUD";
    choice.job_guid = u"70";
    // The first argument becomes the destructive plan and the second the restoration plan. They
    // must be set before the actions are added, since those go in through the session's accessors.
    session.set_plans(session.make_run_plan(), session.make_run_plan());
    virel::StorageDisk disk;
    disk.disk_number = 2;
    auto format = std::make_shared<ImageRestoreLib::FormatDiskAction>(disk, 1);
    // The ids are fixed by hand because the executor's record is compared by type and id, as in
    // "FormatDisk format-2".
    format->id = "format-2";
    session.destructive_plan()->add_action(format);
    auto allocate = std::make_shared<ImageRestoreLib::AllocateVolumeAction>(2, 1ull << 30, false);
    allocate->id = "allocate-1";
    session.restoration_plan()->add_action(allocate);
    session.set_run_source("RK-1", true);
  }
  // A failed ASSERT leaves a test before its own join. Joining here ends the run's threads while
  // the session, listener, services and clock still exist, because members are destroyed only
  // after this body.
  ~RestoreSessionRunTest() override { session.join_run_threads(); }

  std::vector<std::string> activities() const {
    std::vector<std::string> sent;
    for (const std::string& call : services.repo.calls()) {
      // The prefix "activity " is 9 characters long, so substr(9) leaves just the activity's name.
      // Calls of other kinds are passed over.
      if (call.rfind("activity ", 0) == 0) sent.push_back(call.substr(9));
    }
    return sent;
  }

  virel::FakeClock clock;
  testing::RecordingRunServices services{clock};
  testing::RecordingRunListener listener;
  NoLocalSource local;
  RestoreSession session{services, clock, local, listener};
};

TEST_F(RestoreSessionRunTest, ARunGoesFromItsDestructiveToItsRestorationPhaseAndEndsOnce) {
  listener.ends_at_end = false; // the destructive plan's end is not the run's
  session.start_destructive_phase();
  ASSERT_TRUE(listener.wait_for("restoration_due"));
  // Switched back before the restoration phase starts, since that phase's end is the one that ends
  // the run.
  listener.ends_at_end = true;
  session.start_restoration_phase();
  ASSERT_TRUE(listener.wait_for("ended"));
  session.end_watch();
  // Joined before the records are read, so the run's threads add nothing while they are compared.
  session.join_run_threads();

  EXPECT_EQ(services.executor->executed(),
            (std::vector<std::string>{"FormatDisk format-2", "AllocateVolume allocate-1"}));
  const std::vector<std::string> calls = services.job_calls();
  // A job per phase; the first ends only once the second holds a document.
  EXPECT_EQ(count(calls, "start"), 2u);
  EXPECT_EQ(count(calls, "final COMPLETED"), 2u);
  EXPECT_EQ(calls.back(), "final COMPLETED");
  EXPECT_EQ(session.job_guid(), "job-2");
  // One pair of activities covers the whole run, although it used two jobs: the change of phase
  // reports neither an end nor a second start.
  EXPECT_EQ(activities(), (std::vector<std::string>{kRestoreStarted, kRestoreCompleted}));
  EXPECT_EQ(count(listener.events(), "ended"), 1u);
  EXPECT_FALSE(session.run_failed());
}

TEST_F(RestoreSessionRunTest, ARunStoppedInItsDestructivePhaseEndsThereCanceled) {
  listener.ends_at_end = false;
  // Asked for before the phase starts, so the outcome does not depend on how far the phase's
  // thread has come.
  session.request_stop();
  session.start_destructive_phase();
  // The listener is set as in the previous test, where the destructive plan's end led to
  // "restoration_due". Here "ended" arrives instead, so the stop itself must end the run.
  ASSERT_TRUE(listener.wait_for("ended"));
  session.join_run_threads();

  EXPECT_FALSE(listener.saw("restoration_due"));
  EXPECT_EQ(count(listener.events(), "ended"), 1u);
  // The aborted plan's job is told CANCELED.
  EXPECT_EQ(services.job_calls().back(), "state CANCELED");
  EXPECT_TRUE(activities().empty()); // nothing was restored, nothing began
  EXPECT_TRUE(session.stop_requested());
  // The stop is visible in two places, the session and the state configuration, and both must
  // agree.
  EXPECT_TRUE(session.state_config()->stop_requested.load());
}

} // namespace
} // namespace vrui::workflows
