// The download run of the page against the testbed's backup service, with
// an executor each case scripts: the plan the page builds (names, actions),
// the outcome as the service records it (the job's status, the activities)
// and as the page shows it, and the progress the observer reports.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "ui/localized_strings.h"
#include "common/text.h"
#include "pages/download/tests/download_page_fixture.h"
#include "plan/restore_actions.h"
#include "plan/system_actions.h"

namespace vrui::pages::testing {
namespace {

using ImageRestoreLib::ActionResult;
using ImageRestoreLib::ImageRestoreError;
using ImageRestoreLib::ImageRestoreStep;
using nlohmann::json;

std::string text(uint32_t id) { return virel::to_utf8(load_page_string(1033, id)); }

ActionResult failure(int32_t code, const std::string& message) {
  return ActionResult(false, ImageRestoreError(code, message));
}

// Reports a file written in four steps of a quarter, each with the plan's
// observer as a real download does.
ActionResult write_in_quarters(ImageRestoreLib::ImageRestoreObserver& progress,
                               ImageRestoreLib::DownloadFileAction& action) {
  std::atomic<bool> stop{false};
  action.state.total_bytes = action.filesize;
  for (uint64_t quarter = 1; quarter <= 4; ++quarter) {
    action.state.bytes_written = action.filesize * quarter / 4;
    progress(action, ImageRestoreStep::ActionInProcess, ImageRestoreError(), "", stop, nullptr);
  }
  return ScriptedExecutor::ok();
}

class DownloadRunTest : public DownloadPageTest {
protected:
  DownloadRunTest() {
    // The job's restore plan lists both files in the cloud.
    set_plan_of_both_files([](vrk::VirelRestorePlan& file) { file.set_node_s3_storage_path("node/7"); });
  }

  // The job's restore plan of both volumes' files, each kept where `keep` says.
  void set_plan_of_both_files(void (*keep)(vrk::VirelRestorePlan&)) {
    vrk::ImageRestorePlan plan;
    for (const char* name : {kVolumeC, kVolumeD}) {
      vrk::VirelRestorePlan* file = plan.add_virel_restore_plans();
      file->set_file_name(name);
      file->set_virel_file_id(std::string("file-") + name);
      file->set_block_size(1 << 20);
      file->set_revision_size(104'857'600);
      keep(*file);
    }
    service.set_restore_plan(kPlanId, kJobId, plan);
  }

  // Phase 3 with both volumes and the options asked for, then the start.
  void start_download(bool archive, bool hashes) {
    open_page();
    reach_phase2();
    document->on_script("get_selected_partitions", [](const std::vector<std::string>&) {
      return json(std::string(R"({"disk_0":["Volume)") + kVolumeC + R"(","Volume)" + kVolumeD + R"("]})");
    });
    document->call("onLoadPhase3");
    ASSERT_TRUE(pump_until(
        [&] { return document->first_args_of("setNotificationAreaFade") == std::vector<std::string>{text(3303)}; }));
    navigator.box_answer = kIdYes;
    for (const auto& [id, on] :
         {std::pair{"create_pva_checkbox", archive}, {"compute_hash_validation_checkbox", hashes}}) {
      if (!on) continue;
      const size_t boxes = navigator.boxes.size();
      document->event(id);
      ASSERT_TRUE(pump_until([&] { return navigator.boxes.size() > boxes; }));
    }
    pump();
    navigator.boxes.clear();
    navigator.box_answer = kIdOk;
    document->event("p3_execute");
  }

  bool finished() { return document->element("p3_done").styles["display"] == "block"; }
  void wait_for_finish() {
    ASSERT_TRUE(pump_until([&] { return page->outcome() != DownloadOutcome::none && finished(); }));
    page->join_workers();
    pump();
  }

  // The activities after STARTED, by name.
  const std::thread::id test_thread = std::this_thread::get_id();

  std::vector<std::string> activities() const {
    std::vector<std::string> names;
    for (const testbed::ServiceEvent& event : service.record()) {
      if (event.name() == "POST create-activity") names.push_back(json::parse(event.body).value("activityStatus", ""));
    }
    return names;
  }
  vrk::ImageRestoreJob::ImageRestoreJobStatus job_status() {
    const auto jobs = service.replicator().image_restore_jobs();
    const auto found = jobs.find(page->resumable_job_guid());
    return found == jobs.end() ? vrk::ImageRestoreJob::ABANDONED : found->second.status();
  }
  bool bar_is_red() {
    return document->element("p3_loading_bar_total_progress_move").styles["background-color"] == "red";
  }
};

TEST_F(DownloadRunTest, ThePlanNamesTheJobsFolderAfterCompanyAndDevice) {
  struct Case {
    bool archive;
    std::string folder; // the DownloadFile actions' working directory
    std::string archive_name;
  };
  const Case cases[] = {
      {false, "/downloads/A~B-PC~1-70.d", ""},
      {true, "/downloads/A~B-PC~1-70.tmp", "A~B-PC~1-70.pva"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive ? "archive" : "folder");
    std::vector<std::string> folders;
    std::vector<std::string> names;
    std::vector<std::string> files;
    context.executor->download = [&](ImageRestoreLib::ImageRestoreObserver&,
                                     ImageRestoreLib::DownloadFileAction& action) {
      folders.push_back(virel::to_utf8(action.working_directory));
      files.push_back(action.filename);
      return ScriptedExecutor::ok();
    };
    start_download(c.archive, false);
    wait_for_finish();
    EXPECT_EQ(folders, (std::vector<std::string>{c.folder, c.folder}));
    EXPECT_EQ(files, (std::vector<std::string>{kVolumeC, kVolumeD}));
    page.reset();
    document.reset();
  }
}

TEST_F(DownloadRunTest, TheOutcomeIsDecidedOnceAndShownAsItWas) {
  struct Case {
    const char* name;
    bool hashes;
    ScriptedExecutor::Download download;
    vrk::ImageRestoreJob::ImageRestoreJobStatus job;
    const char* activity;
    bool folder_shown;
    uint32_t box;     // the string of the worker's box, 0 for none
    bool failure_box; // a box with the error's text
    bool red;
  };
  const Case cases[] = {
      {"success", false, write_in_quarters, vrk::ImageRestoreJob::COMPLETED, kDownloadCompleted, true, 0, false, false},
      // A copy that breaks off is a failed run, hash check or not.
      {"a failed copy", true, [](auto&, auto&) { return failure(24, "block 7 of the backup does not match its hash"); },
       vrk::ImageRestoreJob::FAILED, kDownloadFailed, false, 0, true, true},
      // Only a check that fails after the copy counts as done.
      {"a failed check", true,
       [](ImageRestoreLib::ImageRestoreObserver& progress, ImageRestoreLib::DownloadFileAction& action) {
         std::atomic<bool> stop{false};
         progress(action, ImageRestoreStep::ActionValidate, ImageRestoreError(), "", stop, nullptr);
         return failure(kVerificationFailed, "hash mismatch");
       },
       vrk::ImageRestoreJob::COMPLETED, kDownloadCompleted, true, 3440, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_record();
    context.folders_shown.clear();
    context.executor->download = c.download;
    // A worker's box is shown by the user-interface thread while the worker
    // waits for its answer: nothing of the outcome is out yet.
    std::vector<std::string> while_boxed;
    navigator.on_box = [&](const TestNavigator::Box& box) {
      if (c.box == 0 || box.text != load_page_string(1033, c.box)) return;
      EXPECT_EQ(box.thread, test_thread);
      EXPECT_EQ(page->outcome(), DownloadOutcome::none);
      while_boxed = activities();
    };
    start_download(false, c.hashes);
    wait_for_finish();
    navigator.on_box = nullptr;
    if (c.box != 0) {
      EXPECT_EQ(while_boxed, std::vector<std::string>{kDownloadStarted});
    }
    EXPECT_EQ(job_status(), c.job);
    EXPECT_EQ(activities(), (std::vector<std::string>{kDownloadStarted, c.activity}));
    EXPECT_EQ(context.folders_shown.size(), c.folder_shown ? 1u : 0u);
    EXPECT_EQ(bar_is_red(), c.red);
    std::vector<std::string> boxes;
    for (const auto& box : navigator.boxes) boxes.push_back(virel::to_utf8(box.text));
    std::vector<std::string> expected;
    if (c.box != 0) expected.push_back(text(c.box));
    if (c.failure_box) expected.push_back("block 7 of the backup does not match its hash");
    EXPECT_EQ(boxes, expected);
    // What the outcome says stays in the notification area.
    const auto notes = document->first_args_of("setNotificationArea");
    ASSERT_FALSE(notes.empty());
    if (c.failure_box) {
      EXPECT_EQ(notes.back(), "block 7 of the backup does not match its hash");
      EXPECT_NE(std::find(notes.begin(), notes.end(), text(3280)), notes.end());
    } else if (c.box != 0) {
      EXPECT_EQ(notes.back(), text(c.box));
    } else {
      EXPECT_EQ(notes.back(), "");
    }
    EXPECT_EQ(context.uploads.size(), 1u);
    EXPECT_EQ(context.records_cleared, 1);
    page.reset();
    document.reset();
    context.uploads.clear();
    context.records_cleared = 0;
  }
}

TEST_F(DownloadRunTest, AnAbortConfirmedMidFileCancelsWithoutFolderFailureOrUpload) {
  std::promise<void> aborted;
  std::shared_future<void> aborted_future = aborted.get_future().share();
  std::atomic<bool> writing{false};
  context.executor->download = [&](ImageRestoreLib::ImageRestoreObserver& progress,
                                   ImageRestoreLib::DownloadFileAction& action) {
    std::atomic<bool> stop{false};
    action.state.total_bytes = action.filesize;
    action.state.bytes_written = action.filesize / 2;
    progress(action, ImageRestoreStep::ActionInProcess, ImageRestoreError(), "", stop, nullptr);
    writing = true;
    aborted_future.wait();
    progress(action, ImageRestoreStep::ActionInProcess, ImageRestoreError(), "", stop, nullptr);
    return stop.load() ? failure(1223, "the restore operation has been interrupted") : ScriptedExecutor::ok();
  };
  start_download(false, false);
  ASSERT_TRUE(pump_until([&] { return writing.load(); }));
  navigator.box_answer = kIdYes;
  document->event("p3_abort");
  ASSERT_TRUE(pump_until([&] { return page->stop_requested(); }));
  aborted.set_value();
  navigator.box_answer = kIdOk;
  wait_for_finish();
  EXPECT_EQ(page->outcome(), DownloadOutcome::canceled);
  EXPECT_EQ(job_status(), vrk::ImageRestoreJob::CANCELED);
  EXPECT_EQ(activities(), (std::vector<std::string>{kDownloadStarted, kDownloadCanceled}));
  EXPECT_TRUE(context.folders_shown.empty());
  EXPECT_TRUE(context.uploads.empty());
  // The abort question only; no failure text.
  ASSERT_EQ(navigator.boxes.size(), 1u);
  EXPECT_EQ(navigator.boxes[0].text, load_page_string(1033, 3015) + u" " + load_page_string(1033, 3025) + u"?");
  EXPECT_EQ(document->first_args_of("setNotificationArea").back(), "");
  EXPECT_EQ(context.executor->downloads.load(), 1);
}

TEST_F(DownloadRunTest, ARefusedShareSignInFailsTheRunWithItsBox) {
  // Both files only on the share.
  set_plan_of_both_files(
      [](vrk::VirelRestorePlan& file) { file.set_node_nas_storage_path("\\\\nas\\backups\\node7"); });
  context.executor->authorize = [] { return failure(kNasSignInFailed, "The user name or password is incorrect."); };
  bool boxed = false;
  navigator.on_box = [&](const TestNavigator::Box& box) {
    if (box.text != load_page_string(1033, 3380)) return;
    boxed = true;
    EXPECT_EQ(box.thread, test_thread);
    EXPECT_EQ(page->outcome(), DownloadOutcome::none);
    EXPECT_EQ(activities(), std::vector<std::string>{kDownloadStarted});
  };
  start_download(false, false);
  wait_for_finish();
  navigator.on_box = nullptr;
  EXPECT_TRUE(boxed);
  EXPECT_EQ(job_status(), vrk::ImageRestoreJob::FAILED);
  EXPECT_EQ(activities(), (std::vector<std::string>{kDownloadStarted, kDownloadFailed}));
  ASSERT_FALSE(navigator.boxes.empty());
  EXPECT_EQ(virel::to_utf8(navigator.boxes[0].text), text(3380));
  EXPECT_TRUE(bar_is_red());
  EXPECT_TRUE(context.folders_shown.empty());
  EXPECT_EQ(context.executor->downloads.load(), 0);
  // From then on the notifications of a file's steps name the share's
  // refusal instead.
  for (const uint32_t message : {kDlValidating, kDlFileBegins, kDlResumedDestination}) {
    document->clear_calls();
    queue.post_thread_message(message, reinterpret_cast<uint64_t>(page.get()));
    ASSERT_TRUE(pump_until([&] { return !document->calls_of("setNotificationArea").empty(); }));
    EXPECT_EQ(document->first_args_of("setNotificationArea"), std::vector<std::string>{text(3380)}) << message;
  }
}

// A long download trims the working set as it goes, but never twice within
// five minutes, however often the files report.
TEST_F(DownloadRunTest, TheWorkingSetIsTrimmedAtMostOnceInFiveMinutes) {
  context.executor->download = [&](ImageRestoreLib::ImageRestoreObserver& progress,
                                   ImageRestoreLib::DownloadFileAction& action) {
    std::atomic<bool> stop{false};
    action.state.total_bytes = action.filesize;
    for (uint64_t step = 1; step <= 10; ++step) {
      clock.advance(std::chrono::seconds(70));
      action.state.bytes_written = action.filesize * step / 10;
      progress(action, ImageRestoreStep::ActionInProcess, ImageRestoreError(), "", stop, nullptr);
    }
    return ScriptedExecutor::ok();
  };
  start_download(false, false);
  wait_for_finish();
  ASSERT_EQ(page->outcome(), DownloadOutcome::completed);
  std::lock_guard lock(context.mutex_);
  // Two files of ten reports 70 s apart: 1,400 s, room for four trims.
  ASSERT_GE(context.trim_times.size(), 3u);
  EXPECT_LE(context.trim_times.size(), 5u);
  for (size_t n = 1; n < context.trim_times.size(); ++n) {
    EXPECT_GT(context.trim_times[n] - context.trim_times[n - 1], std::chrono::seconds(300)) << n;
  }
}

// Beside the bar: the bytes written of all files, the rate once the page's
// clock has measured one, and the time left of the whole download while
// bytes move; a pause of the store shows no rate and no time left.
TEST_F(DownloadRunTest, TheTextBesideTheBarGivesTheBytesTheRateAndTimeLeftOfTheWholeDownload) {
  constexpr uint64_t kMiB = 1ull << 20;
  const std::string beside = "p3_total_progress_percent_left";
  const auto shown = [&](const std::string& text) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (document->element(beside).content != text && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    return document->element(beside).content;
  };
  struct Step {
    const char* file;
    int seconds;      // since the report before
    uint64_t written; // MiB of the file's 100
    std::string text;
  };
  const std::string gap = " &nbsp;&nbsp;&nbsp;";
  const std::vector<Step> steps = {
      {kVolumeC, 0, 10, "5%" + gap + "10.00 MiB&nbsp;(0.00 KiB/s)&nbsp; --:--"},
      // 20 MiB in two seconds, 170 MiB of both files to go.
      {kVolumeC, 2, 30, "15%" + gap + "30.00 MiB&nbsp;(10.00 MiB/s)&nbsp; 00:17"},
      {kVolumeC, 3, 30, "15%" + gap + "30.00 MiB&nbsp;(10.00 MiB/s)&nbsp; 00:17"},
      // Six seconds without a byte.
      {kVolumeC, 3, 30, "15%" + gap + "30.00 MiB&nbsp;(0.00 KiB/s)&nbsp; --:--"},
      // The mean of the steps (20 and 70 MiB) over the 13 s since bytes
      // last came: 3.46 MiB/s, 100 MiB to go.
      {kVolumeC, 7, 100, "50%" + gap + "100.00 MiB&nbsp;(3.46 MiB/s)&nbsp; 00:28"},
      {kVolumeD, 1, 100, "100%"},
  };
  std::vector<std::string> texts;
  size_t next = 0;
  context.executor->download = [&](ImageRestoreLib::ImageRestoreObserver& progress,
                                   ImageRestoreLib::DownloadFileAction& action) {
    std::atomic<bool> stop{false};
    action.state.total_bytes = 100 * kMiB;
    for (; next < steps.size() && action.filename == steps[next].file; ++next) {
      clock.advance(std::chrono::seconds(steps[next].seconds));
      action.state.bytes_written = steps[next].written * kMiB;
      progress(action, ImageRestoreStep::ActionInProcess, ImageRestoreError(), "", stop, nullptr);
      texts.push_back(shown(steps[next].text));
    }
    return ScriptedExecutor::ok();
  };
  start_download(false, false);
  wait_for_finish();
  std::vector<std::string> wanted;
  for (const Step& step : steps) wanted.push_back(step.text);
  EXPECT_EQ(texts, wanted);
  EXPECT_EQ(document->element(beside).content, "100%");
  EXPECT_EQ(page->outcome(), DownloadOutcome::completed);
}

// A run that breaks off while bytes move leaves what it wrote beside the
// bar, with no rate and no time left: the last ones measured would say
// that it still moves and is nearly done.
TEST_F(DownloadRunTest, ARunThatBreaksOffLeavesNoRateNorTimeLeftBesideTheBar) {
  constexpr uint64_t kMiB = 1ull << 20;
  const std::string beside = "p3_total_progress_percent_left";
  const std::string gap = " &nbsp;&nbsp;&nbsp;";
  std::vector<std::string> while_moving;
  context.executor->download = [&](ImageRestoreLib::ImageRestoreObserver& progress,
                                   ImageRestoreLib::DownloadFileAction& action) {
    std::atomic<bool> stop{false};
    action.state.total_bytes = 100 * kMiB;
    for (const uint64_t written : {10, 30}) {
      action.state.bytes_written = written * kMiB;
      progress(action, ImageRestoreStep::ActionInProcess, ImageRestoreError(), "", stop, nullptr);
      clock.advance(std::chrono::seconds(2));
    }
    // Shown by the user-interface thread, which the test's wait serves.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (document->element(beside).content.find("MiB/s") == std::string::npos &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    while_moving.push_back(document->element(beside).content);
    return failure(24, "the store is gone");
  };
  start_download(false, false);
  wait_for_finish();
  EXPECT_EQ(while_moving, std::vector<std::string>{"15%" + gap + "30.00 MiB&nbsp;(10.00 MiB/s)&nbsp; 00:17"});
  EXPECT_EQ(page->outcome(), DownloadOutcome::failed);
  EXPECT_EQ(document->element(beside).content, "15%" + gap + "30.00 MiB&nbsp;(0.00 KiB/s)&nbsp; --:--");
}

TEST_F(DownloadRunTest, TheBarGoesOnceThroughTheWholeDownloadItsChecksAndItsArchive) {
  struct Case {
    bool archive;
    bool hashes;
    // As the bar shows them, repeats dropped: each file's four quarters,
    // with hashes then half its check and its end, and the archive's half
    // and end.
    std::vector<std::string> widths;
  };
  // Two files of 100 MiB: each is half of the bar, or with hashes a
  // quarter for its copy and a quarter for its check, which reports no more
  // than half of the file here (a check counts the image's data, or, as a
  // digest of the whole file, nothing): the file's end makes it whole.
  // With an archive the files take the bar to 80 %.
  const Case cases[] = {
      {false, false, {"12%", "25%", "37%", "50%", "62%", "75%", "87%", "100%"}},
      {true, false, {"10%", "20%", "30%", "40%", "50%", "60%", "70%", "80%", "90%", "100%"}},
      {false, true, {"6%", "12%", "18%", "25%", "37%", "50%", "56%", "62%", "68%", "75%", "87%", "100%"}},
      {true, true, {"5%", "10%", "15%", "20%", "30%", "40%", "45%", "50%", "55%", "60%", "70%", "80%", "90%", "100%"}},
  };
  const std::string bar = "p3_loading_bar_total_progress_move";
  // Each step waits until the page has shown it, so that the bar's record
  // holds every step however the two threads run.
  const auto shown = [&](const std::string& width) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (document->element(bar).styles["width"] != width && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.archive ? "archive" : "folder") + (c.hashes ? " with hashes" : ""));
    const size_t per_file = c.hashes ? 6 : 4;
    context.executor->download = [&](ImageRestoreLib::ImageRestoreObserver& progress,
                                     ImageRestoreLib::DownloadFileAction& action) {
      std::atomic<bool> stop{false};
      const size_t first = action.filename == kVolumeC ? 0 : per_file;
      // The end of the file before: the plan reports it after the copy.
      if (c.hashes && first != 0) shown(c.widths[first - 1]);
      action.state.total_bytes = action.filesize;
      for (uint64_t quarter = 1; quarter <= 4; ++quarter) {
        action.state.bytes_written = action.filesize * quarter / 4;
        progress(action, ImageRestoreStep::ActionInProcess, ImageRestoreError(), "", stop, nullptr);
        shown(c.widths[first + quarter - 1]);
      }
      if (c.hashes) {
        // The check starts from the file's first byte: the bar stays.
        action.state.bytes_validated = 0;
        progress(action, ImageRestoreStep::ActionValidate, ImageRestoreError(), "", stop, nullptr);
        action.state.bytes_validated = action.filesize / 2;
        progress(action, ImageRestoreStep::ActionValidate, ImageRestoreError(), "", stop, nullptr);
        shown(c.widths[first + 4]);
      }
      return ScriptedExecutor::ok();
    };
    context.executor->compress = [&](ImageRestoreLib::ImageRestoreObserver& progress,
                                     const ImageRestoreLib::CompressFolderAction& action) {
      std::atomic<bool> stop{false};
      auto& packed = const_cast<ImageRestoreLib::CompressFolderAction&>(action);
      shown(c.widths[2 * per_file - 1]);
      for (const uint64_t percent : {50u, 100u}) {
        packed.state.bytes_written = percent;
        progress(packed, ImageRestoreStep::ActionInProcess, ImageRestoreError(), "", stop, nullptr);
        shown(percent == 50 ? "90%" : "100%");
      }
      return ScriptedExecutor::ok();
    };
    start_download(c.archive, c.hashes);
    wait_for_finish();
    std::vector<std::string> widths;
    for (const std::string& style : document->element(bar).style_log) {
      if (style.rfind("width: ", 0) != 0) continue;
      const std::string width = style.substr(7);
      if (width == "0%" && widths.empty()) continue;
      if (widths.empty() || widths.back() != width) widths.push_back(width);
    }
    EXPECT_EQ(widths, c.widths);
    EXPECT_EQ(page->outcome(), DownloadOutcome::completed);
    if (c.archive) {
      const auto notes = document->first_args_of("setNotificationArea");
      EXPECT_NE(std::find(notes.begin(), notes.end(), text(3342)), notes.end());
    }
    page.reset();
    document.reset();
  }
}

} // namespace
} // namespace vrui::pages::testing

namespace vrui::pages::testing {
namespace {

// A download whose second file broke off, resumed from the job's saved
// state by a new page, as the main menu's resume does.
TEST_F(DownloadRunTest, AResumedDownloadRunsWhatWasLeftAndReportsItsOutcome) {
  struct Case {
    const char* name;
    bool resumed_copy_fails;
    vrk::ImageRestoreJob::ImageRestoreJobStatus job;
    const char* activity;
  };
  const Case cases[] = {
      {"the rest completes", false, vrk::ImageRestoreJob::COMPLETED, kDownloadCompleted},
      {"the rest fails again", true, vrk::ImageRestoreJob::FAILED, kDownloadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_record();
    context.folders_shown.clear();
    context.executor->download = [](ImageRestoreLib::ImageRestoreObserver& progress,
                                    ImageRestoreLib::DownloadFileAction& action) {
      if (action.filename == kVolumeC) return write_in_quarters(progress, action);
      action.state.total_bytes = action.filesize;
      action.state.staked_offset = action.filesize / 2;
      action.state.bytes_written = action.filesize / 2 + 4096;
      return failure(24, "the connection broke off");
    };
    start_download(false, false);
    wait_for_finish();
    ASSERT_EQ(page->outcome(), DownloadOutcome::failed);
    const std::string guid = page->resumable_job_guid();
    const std::string saved = service.replicator().image_restore_jobs().at(guid).state();
    page.reset();
    document.reset();

    // The main menu kept the job's record; the page shown resumes it.
    virel::ImageRestoreJobRecord record;
    record.guid = guid;
    record.state = saved;
    record.restore_type = vrk::DOWNLOAD;
    context.record = record;
    context.token.clear();
    context.folder.clear();
    service.replicator().set_active_restore_token(context.machine_uuid, kKey);
    std::vector<std::string> resumed_files;
    std::vector<uint64_t> started_at;
    context.executor->download = [&](ImageRestoreLib::ImageRestoreObserver& progress,
                                     ImageRestoreLib::DownloadFileAction& action) {
      resumed_files.push_back(action.filename);
      started_at.push_back(action.state.bytes_written.load());
      if (c.resumed_copy_fails) return failure(24, "the connection broke off again");
      return write_in_quarters(progress, action);
    };
    service.clear_record();
    open_page();
    navigator.boxes.clear();
    page->resume_from_record();
    wait_for_finish();

    // Only the file that broke off runs again, from its staked offset.
    EXPECT_EQ(resumed_files, std::vector<std::string>{kVolumeD});
    EXPECT_EQ(started_at, std::vector<uint64_t>{104'857'600ull / 2});
    EXPECT_EQ(activities(), (std::vector<std::string>{kDownloadResumed, c.activity}));
    const vrk::ImageRestoreJob job = service.replicator().image_restore_jobs().at(guid);
    EXPECT_EQ(job.status(), c.job);
    EXPECT_EQ(job.resume_count(), 1);
    EXPECT_EQ(document->element("p3_dl_location_file_selection").content, "\\downloads");
    EXPECT_EQ(context.folders_shown.size(), c.resumed_copy_fails ? 0u : 1u);
    EXPECT_EQ(bar_is_red(), c.resumed_copy_fails);
    if (c.resumed_copy_fails) {
      ASSERT_FALSE(navigator.boxes.empty());
      EXPECT_EQ(virel::to_utf8(navigator.boxes.back().text), "the connection broke off again");
      EXPECT_EQ(document->first_args_of("setNotificationArea").back(), "the connection broke off again");
    }
    EXPECT_EQ(document->element("p3_files_val").content, "1");
    page.reset();
    document.reset();
    context.record.reset();
  }
}

} // namespace
} // namespace vrui::pages::testing
