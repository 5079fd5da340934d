// Phase 4 while it runs, with plans on a recording executor: the two phases
// and the service's jobs, the execution log, a stop, failures and throwing
// plans, and the resume of an interrupted job.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ui/page_host.h"
#include "common/errors.h"
#include "pages/restore/image_restore.h"
#include "pages/restore/tests/restore_page_fixture.h"
#include "plan/disk_actions.h"
#include "plan/restore_actions.h"
#include "plan/system_actions.h"

namespace vrui::pages {
namespace {

using ImageRestoreLib::ImageRestoreActionType;
using ImageRestoreLib::ImageRestoreStep;
using testing::from_char_refs;
using testing::RecordingExecutor;

// Runs the restore page's fourth phase with real plans on an executor that records actions instead
// of touching disks. A test fills the destructive and the restoration plan, posts the message that
// starts the run, and pumps the queue while the run's threads work. Scripts on the executor let an
// action fail, report progress or wait, so a stop or a lost connection can be placed at an exact
// moment. Afterwards the calls to the job service, the activities, the log's html and the bars are
// compared. Threads have to be joined and the queue emptied before those records are final.
constexpr const char* kSystemId = "\\\\?\\Volume{11112222-3333-4444-5555-666677778888}";
// The log cuts these ids: this one shows as "Volume{abcd", the one above as "Volume{1111" or,
// without a label, as "111122".
constexpr const char* kDataId = "\\\\?\\Volume{abcd1234-0000-4000-8000-000000000001}";

virel::StorageDisk disk(uint32_t number) {
  virel::StorageDisk d;
  d.disk_number = number;
  d.size = 64ull << 30;
  d.style = 1;
  return d;
}

// The label is set both as UTF-8 and as wide text. The single extent starts at 1 MiB on disk 2,
// the disk that the restore and deletion actions below name.
virel::StorageDiskVolume volume(const std::string& id, const std::string& label) {
  virel::StorageDiskVolume v;
  v.id = id;
  v.label = label;
  v.label_wide = virel::to_wstring(label);
  v.size = 1ull << 30;
  v.file_system = "NTFS";
  v.disk_extents = {{2, 1048576, 1ull << 30}};
  return v;
}

// Gives the action a fixed id and returns the same object. The executor's record, the log and the
// stored documents can then be compared with plain strings such as "RestoreVolume restore-1".
std::shared_ptr<ImageRestoreLib::ImageRestoreAction> with_id(std::shared_ptr<ImageRestoreLib::ImageRestoreAction> a,
                                                             const std::string& id) {
  a->id = id;
  return a;
}

std::shared_ptr<ImageRestoreLib::ImageRestoreAction> format_disk(uint32_t number) {
  return with_id(std::make_shared<ImageRestoreLib::FormatDiskAction>(disk(number), 1),
                 "format-" + std::to_string(number));
}
// The label holds markup, so a log line that passed it on unescaped would show a raw "<b>".
std::shared_ptr<ImageRestoreLib::ImageRestoreAction> delete_volume() {
  return with_id(std::make_shared<ImageRestoreLib::DeleteVolumeAction>(disk(2), volume(kDataId, "Data <b>")),
                 "delete-1");
}
// Its id is what create_volume() refers to, so the two have to be changed together.
std::shared_ptr<ImageRestoreLib::ImageRestoreAction> allocate() {
  return with_id(std::make_shared<ImageRestoreLib::AllocateVolumeAction>(2, 1ull << 30, false), "allocate-1");
}
// An empty label selects the log's other form, which names the volume by letters of its id.
std::shared_ptr<ImageRestoreLib::ImageRestoreAction> restore_volume(const std::string& label = "System") {
  return with_id(std::make_shared<ImageRestoreLib::RestoreVolumeAction>(disk(2), volume(kSystemId, label)),
                 "restore-1");
}
// The first argument is the id of the allocation this action belongs to. The log, however, names
// the action by its own id, "Disk create-1".
std::shared_ptr<ImageRestoreLib::ImageRestoreAction> create_volume() {
  return with_id(
      std::make_shared<ImageRestoreLib::CreateVolumeAction>("allocate-1", false, std::nullopt, std::nullopt, ""),
      "create-1");
}

// Adds to the page fixture what a run needs: plans to fill, ways to wait for the end, and readers
// that turn recorded calls into short strings.
class ImageRestoreRunTest : public testing::RestorePageFixture {
protected:
  // Puts the plans on the test's clock, so rates and waits depend on what a test advances and not
  // on real time.
  ImageRestoreRunTest() { services.plan_clock = &clock; }
  // The run's threads use the page and the fixture's services. Joining in this destructor happens
  // before the base class's members are destroyed; a test may already have reset the page, hence
  // the check.
  ~ImageRestoreRunTest() override {
    if (page) page->join_run_threads();
  }

  // A shown page in phase 4 with the chosen plan of a cloud restore and the
  // two plans the test fills.
  void open_run_page() {
    // A test that replaces services.executor does so before calling this, as the plans are made at
    // the end of it. Actions are added afterwards, and then set_total() has to follow.
    services.restore_key = "RK-1";
    open_page();
    testing::RestorePageProbe::set_restore_token(*page, u"RK-1");
    chosen().plan_id = 7;
    chosen().plan_uid = u"7";
    chosen().job_guid = u"70";
    chosen().plan_name = u"Nightly (C)";
    chosen().plan_destination = u"CLOUD";
    chosen().division_uid = "division-9";
    chosen().node_id = 12;
    // Two fresh, empty plans. A plan left empty by the test still takes part: the destructive
    // phase then registers its job and the run passes on to the restoration.
    page->set_run_plans(page->make_run_plan(), page->make_run_plan());
  }
  // A case of a table on a fresh page whose run restores one volume: a new
  // executor, no record cleared yet.
  void open_one_volume_run() {
    // A new executor also drops the scripts and the record of the case before.
    services.executor = std::make_shared<RecordingExecutor>();
    services.cleared_records.clear();
    open_run_page();
    page->restoration_plan()->add_action(allocate());
    page->restoration_plan()->add_action(restore_volume());
    set_total();
  }
  // Counts both plans at the time of the call, so it belongs after the last add_action(). The
  // total progress bar and the "n of m" numbers are measured against it.
  void set_total() {
    testing::RestorePageProbe::set_actions_total(
        *page, page->destructive_plan()->action_count() + page->restoration_plan()->action_count());
  }

  // True as soon as any record has been cleared. A test that runs several cases has to empty
  // services.cleared_records between them, or the next wait would end at once.
  bool run_ended() { return records_cleared() != 0; }
  std::size_t records_cleared() {
    // A run thread may be adding a record at this moment, so the size is read under the services'
    // lock.
    std::lock_guard lock(services.mutex_);
    return services.cleared_records.size();
  }
  // Starts the run as p4_submit does and serves the queue until its end was
  // handled; then every thread is done and what they posted is delivered.
  // The end is this run's: a record cleared by a case before it does not
  // count, nor does the moment before the run's thread has started.
  void run_to_end() {
    // Taken before the message is posted; taken later, a quick run could already be counted in it
    // and the wait would not end.
    const std::size_t cleared_before = records_cleared();
    post_thread(kMsgRunDestructivePhase);
    // The end handled to its last step (the buttons), not only begun.
    ASSERT_TRUE(pump_until([&] { return records_cleared() > cleared_before && !page->job_running(); }));
    // Joining comes before the flush, since a thread still running could post more after the queue
    // was emptied.
    page->join_run_threads();
    flush();
  }
  // Each round posts a marker and pumps until it has run. A served task may post another one
  // behind that marker, which is why one round is not enough; three cover the short chains a run's
  // end leaves.
  void flush() {
    for (int i = 0; i < 3; ++i) {
      bool done = false;
      queue.post_task([&] { done = true; });
      ASSERT_TRUE(pump_until([&] { return done; }));
    }
  }

  // The execution log's paragraphs, as plain text.
  static std::vector<std::string> paragraphs(const std::string& html) {
    std::vector<std::string> lines;
    // For "<p>ab</p>" at is 0 and end is 5, so the text starts at 3 and is 5 - 0 - 3 = 2
    // characters long. The next search starts at the closing tag. Only the bare tag "<p>" is
    // matched.
    for (std::size_t at = 0; (at = html.find("<p>", at)) != std::string::npos;) {
      const std::size_t end = html.find("</p>", at);
      lines.push_back(from_char_refs(html.substr(at + 3, end - at - 3)));
      at = end;
    }
    return lines;
  }
  // Reads the log as it stands now; shown_at_done() gives it as it stood when the button appeared.
  std::vector<std::string> log_lines() const {
    return paragraphs(browser->element(frame, "p4_restore_msg_ticker").html);
  }
  // What the page showed as its done button appeared (the first time after
  // the browser's operation `from`): the execution log's last paragraph and
  // the bars' colours. Whoever sees the button must see the run as it ended.
  struct AtDone {
    // Stays false if the button was not shown. The colours stay empty if none was set before it,
    // which is how a run without an error looks.
    bool shown = false;
    std::string ticker; // the log's html
    std::string last_line;
    std::string total_colour;
    std::string item_colour;
  };
  // Replays the recorded operations in order and keeps the latest value of the log and of both
  // bars. The loop stops at the operation that shows the button, so anything written later is left
  // out, and a line that came too late makes the comparison fail.
  AtDone shown_at_done(std::size_t from = 0) const {
    AtDone at;
    std::string& ticker = at.ticker;
    // A copy of the record, so its size and entries do not change during the replay.
    const auto operations = browser->operations();
    for (std::size_t i = from; i < operations.size() && !at.shown; ++i) {
      const auto& op = operations[i];
      // Operations of other frames may use the same element names and must not count.
      if (op.frame != frame) continue;
      const std::string kind = op.request.value("op", "");
      const std::string element = op.request.value("element", "");
      const std::string value = op.request.value("value", "");
      if (kind == "set_html" && element == "p4_restore_msg_ticker") ticker = value;
      if (kind != "set_style") continue;
      const std::string property = op.request.value("name", "");
      if (element == "p4_loading_bar_total_progress_move" && property == "background-color") at.total_colour = value;
      if (element == "p4_loading_bar_item_progress_move" && property == "background-color") at.item_colour = value;
      if (element == "p4_done" && property == "display" && value == "block") at.shown = true;
    }
    const std::vector<std::string> lines = paragraphs(ticker);
    if (!lines.empty()) at.last_line = lines.back();
    return at;
  }
  // The last value native code set for an element's style property.
  std::string style(const std::string& id, const std::string& property) const {
    std::string value;
    for (const auto& op : browser->operations()) {
      // The property's name is looked up under "name" and, if that is missing, under "property".
      // An empty result means that no value was set, which the checks for a bar without colour
      // rely on.
      if (op.frame == frame && op.request.value("op", "") == "set_style" && op.request.value("element", "") == id &&
          op.request.value("name", op.request.value("property", "")) == property) {
        value = op.request.value("value", "");
      }
    }
    return value;
  }
  std::vector<std::string> activities() const {
    std::vector<std::string> found;
    for (const std::string& call : services.repo.calls()) {
      // The prefix is nine characters with its space, so substr(9) leaves just the activity's own
      // name. Calls for plans, jobs and files are skipped.
      if (call.rfind("activity ", 0) == 0) found.push_back(call.substr(9));
    }
    return found;
  }
  // "start", "state RUNNING job-1", ... in order.
  std::vector<std::string> job_trace() const {
    // A start has no status worth comparing and shows just the guid. For the rest the kind
    // matters: "final" ends a job whose plan ran through or threw, while a plan that stops itself
    // on a failed or refused action ends with a plain "state FAILED" or "state CANCELED".
    std::vector<std::string> trace;
    for (const auto& call : services.job_log()) {
      trace.push_back(call.kind == "start"
                          ? "start " + call.record.guid
                          : call.kind + " " + vrk::ImageRestoreJob::ImageRestoreJobStatus_Name(call.record.status) +
                                " " + call.record.guid);
    }
    return trace;
  }
};

// The full course of a cloud run: one format, then allocation, restore and creation. Each phase
// has its own job, but the user's activity is reported once, from the restoration's start to its
// end.
TEST_F(ImageRestoreRunTest, ACloudRunRegistersAJobPerPhaseAndReportsItsActivities) {
  open_run_page();
  page->destructive_plan()->add_action(format_disk(2));
  page->restoration_plan()->add_action(allocate());
  page->restoration_plan()->add_action(restore_volume());
  page->restoration_plan()->add_action(create_volume());
  // One destructive and three restoring actions make a total of 4, which the counter shows at the
  // end.
  set_total();
  run_to_end();

  EXPECT_EQ(services.executor->executed(),
            (std::vector<std::string>{"FormatDisk format-2", "AllocateVolume allocate-1", "RestoreVolume restore-1",
                                      "CreateVolume create-1"}));
  // Stored as the first action of each run begins, and as each action that
  // changed the disk is done. The destructive phase's job ends only once
  // the restoration's holds a document: a crash between them resumes.
  EXPECT_EQ(job_trace(), (std::vector<std::string>{
                             "start job-1", "state RUNNING job-1", "state PROCESSING job-1", "state PROCESSING job-1",
                             "state PROCESSING job-1", "start job-2", "state RUNNING job-2", "state PROCESSING job-2",
                             "final COMPLETED job-1", "state PROCESSING job-2", "state PROCESSING job-2",
                             "state PROCESSING job-2", "final COMPLETED job-2"}));
  const auto calls = services.job_log();
  EXPECT_EQ(calls.front().record.restore_type, vrk::STREAMING);
  // At the start there is no plan document yet, so the job is registered with an empty JSON
  // object.
  EXPECT_EQ(calls.front().record.state, "{}");
  EXPECT_EQ(calls.front().record.plan_id, 7);
  // The final state is the plan document.
  EXPECT_EQ(nlohmann::json::parse(calls.back().record.state).at("actions").size(), 3u);
  // The destructive phase's job holds the restoration too: a crash in the
  // format resumes to a restored disk.
  for (const auto& call : calls) {
    if (call.record.guid != "job-1" || call.record.state == "{}") continue;
    EXPECT_EQ(nlohmann::json::parse(call.record.state).at("actions").size(), 4u) << call.kind;
  }
  EXPECT_EQ(activities(), (std::vector<std::string>{workflows::kRestoreStarted, workflows::kRestoreCompleted}));
  // Key, plan id and restore point, asked for once although two jobs ran.
  EXPECT_EQ(services.credential_jobs, std::vector<std::string>{"RK-1 7 70"});
  EXPECT_EQ(watch.count(kMsgRunRestorationPhase), 1u);
  EXPECT_EQ(watch.count(kMsgRunEnded), 1u);
  // A cloud run clears record 1; the local run further down clears record 2.
  EXPECT_EQ(services.cleared_records, std::vector<int>{1});
  EXPECT_EQ(services.record_reloads, 1);
  EXPECT_EQ(services.uploads, std::vector<std::string>{"division-9 12 Nightly (C)"});
  EXPECT_EQ(style("p4_abort", "display"), "none");
  EXPECT_EQ(style("p4_done", "display"), "block");
  EXPECT_EQ(style("p4_loading_bar_total_progress_move", "width"), "100%");
  // Empty, because a run without errors sets no colour at all.
  EXPECT_EQ(style("p4_loading_bar_total_progress_move", "background-color"), "");
  EXPECT_EQ(browser->element(frame, "p4_total_progress_ops_1").html, "4");
  EXPECT_FALSE(page->job_running());
}

// Compares the whole log for each case, so an extra, missing or reordered line fails. Each phase
// that completes is framed by its own "Restore Begin" and "Restore End".
TEST_F(ImageRestoreRunTest, TheExecutionLogHasOneLineForEachStepItDescribes) {
  struct Case {
    const char* name;
    std::function<void(ImageRestore&, RecordingExecutor&)> arrange;
    std::vector<std::string> lines;
  };
  // Part of every described line. Named references such as &nbsp; are left alone by
  // from_char_refs, so they appear in the expected text as written.
  const std::string indent = " : <br /> &nbsp;&nbsp;&nbsp;&nbsp;";
  const std::vector<Case> cases = {
      {"deletion, restore and creation",
       [](ImageRestore& page, RecordingExecutor&) {
         page.destructive_plan()->add_action(delete_volume());
         // The allocation gets the bare lines "Action Begin " and "Action Complete ", because the
         // volume description appends nothing for it.
         page.restoration_plan()->add_action(allocate());
         page.restoration_plan()->add_action(restore_volume());
         page.restoration_plan()->add_action(create_volume());
       },
       {"<span style='color:#555;'>Restore Begin</span> ",
        "Action Begin  - Delete Volume" + indent + "Data <b> Volume{abcd",
        "Action Complete  - Delete Volume" + indent + "Data <b> Volume{abcd",
        "<span style='color:#555;'>Restore End</span> ", "<span style='color:#555;'>Restore Begin</span> ",
        "Action Begin ", "Action Complete ", "Action Begin  - Restore Volume" + indent + "System Volume{1111",
        "Action Complete  - Restore Volume" + indent + "System Volume{1111",
        "Action Begin  - Checking for destination volume" + indent + "Disk create-1",
        "Action Complete  - Checking for destination volume" + indent + "Disk create-1",
        "<span style='color:#555;'>Restore End</span> "}},
      {"a failed format: two lines for it, no restoration",
       [](ImageRestore& page, RecordingExecutor& executor) {
         // The error code is printed in hexadecimal, and the closing line repeats the failed
         // action with its error. The restoration plan holds an action, so the missing second
         // "Restore Begin" proves that the phase was left out.
         page.destructive_plan()->add_action(format_disk(2));
         page.restoration_plan()->add_action(restore_volume());
         executor.script(ImageRestoreActionType::FormatDisk,
                         [](auto&, auto&) { return RecordingExecutor::failure(5, "Access is denied."); });
       },
       {"<span style='color:#555;'>Restore Begin</span> ", "Action Begin  - Format Disk" + indent + "Disk 2",
        "Action Failed  - Format Disk" + indent + "Disk 2 | error 0x5, Access is denied.\r\n",
        "<span style='color:#555;'>Operation aborted!</span>  - Format Disk" + indent +
            "Disk 2 | error 0x5, Access is denied.\r\n"}},
      {"a volume without a label, and an action the log does not describe",
       [](ImageRestore& page, RecordingExecutor&) {
         // Without a label the volume is named "111122", the first six letters of its id after the
         // brace.
         page.restoration_plan()->add_action(restore_volume(""));
         // A download runs like the other actions but leaves no line at all, not even a bare
         // "Action Begin ".
         auto download = std::make_shared<ImageRestoreLib::DownloadFileAction>();
         download->id = "download-1";
         page.restoration_plan()->add_action(download);
       },
       {"<span style='color:#555;'>Restore Begin</span> ", "Action Begin  - Restore Volume" + indent + "111122",
        "Action Complete  - Restore Volume" + indent + "111122", "<span style='color:#555;'>Restore End</span> "}},
      {"a failed volume restore",
       [](ImageRestore& page, RecordingExecutor& executor) {
         page.restoration_plan()->add_action(restore_volume());
         // The executor gives no message of its own, so the log falls back to the system's text
         // for the code: 23 is 0x17. A failed volume restore also ends with a closing line of its
         // own instead of "Operation aborted!".
         executor.script(ImageRestoreActionType::RestoreVolume,
                         [](auto&, auto&) { return RecordingExecutor::failure(23, ""); });
       },
       {"<span style='color:#555;'>Restore Begin</span> ",
        "Action Begin  - Restore Volume" + indent + "System Volume{1111",
        "Action Failed  - Restore Volume" + indent +
            "System Volume{1111 | error 0x17, Data error (cyclic redundancy check).\r\n",
        "<span style='color:#555;'>Failed to create volume</span> "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.executor = std::make_shared<RecordingExecutor>();
    services.cleared_records.clear();
    open_run_page();
    // The scripts go onto the executor that open_run_page() has just given to the plans, and
    // before the run starts.
    c.arrange(*page, *services.executor);
    set_total();
    run_to_end();
    EXPECT_EQ(log_lines(), c.lines);
    // Texts of the machine and the service are references, never markup.
    const std::string html = browser->element(frame, "p4_restore_msg_ticker").html;
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    page->join_run_threads();
    // The next case opens a new page, so neither log lines nor bars are carried over.
    page.reset();
  }
}

// The restoration plan is filled, so its absence from every record comes from the failed format.
// No activity is sent either, as the first one belongs to the restoration phase.
TEST_F(ImageRestoreRunTest, AFailedFormatEndsTheRunFailedWithoutARestorationPhase) {
  open_run_page();
  page->destructive_plan()->add_action(format_disk(2));
  page->restoration_plan()->add_action(allocate());
  page->restoration_plan()->add_action(restore_volume());
  services.executor->script(ImageRestoreActionType::FormatDisk,
                            [](auto&, auto&) { return RecordingExecutor::failure(5, "Access is denied."); });
  set_total();
  run_to_end();
  // A failed action is an orderly end for the plan: it stores the failure itself, as "state", and
  // no second job is started.
  EXPECT_EQ(job_trace(), (std::vector<std::string>{"start job-1", "state RUNNING job-1", "state PROCESSING job-1",
                                                   "state FAILED job-1"}));
  EXPECT_EQ(watch.count(kMsgRunRestorationPhase), 0u);
  EXPECT_TRUE(activities().empty());
  EXPECT_EQ(services.executor->executed(), std::vector<std::string>{"FormatDisk format-2"});
  EXPECT_TRUE(page->run_failed());
  EXPECT_EQ(style("p4_loading_bar_total_progress_move", "background-color"), "red");
  EXPECT_EQ(style("p4_loading_bar_item_progress_move", "background-color"), "red");
}

// Guards the order of the last steps. If the button were shown before the last log line or the
// colour, someone reading the page at that moment would take a failed run for a good one.
TEST_F(ImageRestoreRunTest, DoneShowsOnlyBesideTheWholeLog) {
  struct Case {
    const char* name;
    bool format_fails;
    const char* last;   // in the log's last line
    const char* colour; // of both bars
  };
  const Case cases[] = {
      {"a run that ends well", false, "Restore End", ""},
      {"a run that fails", true, "Operation aborted!", "red"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_run_page();
    page->destructive_plan()->add_action(format_disk(2));
    page->restoration_plan()->add_action(allocate());
    page->restoration_plan()->add_action(create_volume());
    if (c.format_fails) {
      services.executor->script(ImageRestoreActionType::FormatDisk,
                                [](auto&, auto&) { return RecordingExecutor::failure(5, "Access is denied."); });
    }
    set_total();
    run_to_end();
    // The log and bars as they stood when Done appeared: a user (or a
    // check) that reads them then sees how the run ended.
    const AtDone done = shown_at_done();
    ASSERT_TRUE(done.shown);
    const auto lines = log_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(c.last), std::string::npos) << lines.back();
    // Equal logs mean that nothing was added after the button appeared. Both sides are decoded, so
    // the way characters are written as references makes no difference.
    EXPECT_EQ(from_char_refs(done.ticker), from_char_refs(browser->element(frame, "p4_restore_msg_ticker").html));
    EXPECT_EQ(done.total_colour, c.colour);
    EXPECT_EQ(done.item_colour, c.colour);
    page->join_run_threads();
    page.reset();
  }
}

// A stop takes effect between actions: the format under way is finished, the next one is refused,
// and the run ends without the second phase.
TEST_F(ImageRestoreRunTest, AStopInTheDestructivePhaseStartsNoRestoration) {
  open_run_page();
  page->destructive_plan()->add_action(format_disk(2));
  // The action that must not run. Its disk number, 3, is what the log's last line names.
  page->destructive_plan()->add_action(format_disk(3));
  page->restoration_plan()->add_action(restore_volume());
  set_total();
  // The first format waits until the user has confirmed the stop.
  std::promise<void> go;
  // The script waits on this from the run's thread and captures it by reference, so it has to
  // outlive that thread; the join below sees to that.
  std::shared_future<void> released = go.get_future().share();
  // Atomic, since the run's thread sets it while the test's thread polls it.
  std::atomic<bool> formatting{false};
  services.executor->script(ImageRestoreActionType::FormatDisk, [&](auto&, auto&) {
    formatting = true;
    released.wait();
    return RecordingExecutor::ok();
  });
  post_thread(kMsgRunDestructivePhase);
  ASSERT_TRUE(pump_until([&] { return formatting.load(); }));
  EXPECT_TRUE(page->job_running());
  navigator.box_answer = kIdYes;
  ASSERT_TRUE(browser->send_event(frame, "p4_abort"));
  // The format is released only after the request has arrived. Released earlier, the second format
  // could begin before the plan knew of the stop.
  ASSERT_TRUE(pump_until([&] { return page->stop_requested(); }));
  go.set_value();
  ASSERT_TRUE(pump_until([&] { return run_ended(); }));
  page->join_run_threads();
  flush();

  EXPECT_EQ(services.executor->executed(), std::vector<std::string>{"FormatDisk format-2"});
  // The two PROCESSING entries are the first format's begin and its end; the plan then stores the
  // cancellation itself.
  EXPECT_EQ(job_trace(), (std::vector<std::string>{"start job-1", "state RUNNING job-1", "state PROCESSING job-1",
                                                   "state PROCESSING job-1", "state CANCELED job-1"}));
  EXPECT_EQ(watch.count(kMsgRunRestorationPhase), 0u);
  EXPECT_TRUE(activities().empty());
  const std::vector<std::string> lines = log_lines();
  ASSERT_FALSE(lines.empty());
  // The error shown is the system's code for a canceled operation, 1223 or 0x4c7, given to the
  // action that would have come next.
  EXPECT_EQ(lines.back(),
            "<span style='color:#555;'>Operation aborted!</span> <br /><strong>User Canceled "
            "Operation</strong>  - Format Disk : <br /> &nbsp;&nbsp;&nbsp;&nbsp;Disk 3 | error 0x4c7, The "
            "operation was canceled by the user.\r\n");
  EXPECT_TRUE(browser->has_attribute(frame, "p4_abort", "disabled"));
  EXPECT_EQ(from_char_refs(last_arg("setNotificationArea")), "User Canceled Operation");
  // A second click asks nothing.
  const std::size_t boxes = navigator.boxes.size();
  // After a confirmed stop the button is disabled, and an event that still arrives must not ask
  // again.
  ASSERT_TRUE(browser->send_event(frame, "p4_abort"));
  barrier();
  EXPECT_EQ(navigator.boxes.size(), boxes);
}

// No run is started. The question alone is tested, and the answer No must leave both the stop flag
// and the button as they were.
TEST_F(ImageRestoreRunTest, AStopAnsweredNoChangesNothing) {
  open_run_page();
  navigator.box_answer = kIdNo;
  ASSERT_TRUE(browser->send_event(frame, "p4_abort"));
  barrier();
  ASSERT_EQ(navigator.boxes.size(), 1u);
  EXPECT_EQ(navigator.boxes.back().text, u"Cancel Restore?");
  EXPECT_EQ(navigator.boxes.back().icon, BoxIcon::warning);
  EXPECT_FALSE(page->stop_requested());
  EXPECT_FALSE(browser->has_attribute(frame, "p4_abort", "disabled"));
}

// An exception leaves the plan no chance to store a state, so the page has to end the job itself.
// The trace therefore goes from "start" straight to "final FAILED".
TEST_F(ImageRestoreRunTest, APlanThatThrowsEndsTheRunFailed) {
  struct Case {
    const char* phase;
    bool destructive_throws;
    std::vector<std::string> jobs;
    std::vector<std::string> activities;
  };
  // In the second case the destructive plan is empty and ends without needing the executor, so the
  // first job is just started and the exception comes from the restoration.
  const std::vector<Case> cases = {
      {"destructive", true, {"start job-1", "final FAILED job-1"}, {}},
      {"restoration",
       false,
       {"start job-1", "start job-2", "final FAILED job-2"},
       {workflows::kRestoreStarted, workflows::kRestoreFailed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    // Plans without an executor throw from run.
    services.executor = nullptr;
    services.cleared_records.clear();
    services.job_calls.clear();
    // Restarts the numbering, so each case can expect "job-1" and "job-2" again.
    services.jobs_started = 0;
    open_run_page();
    if (c.destructive_throws) page->destructive_plan()->add_action(format_disk(2));
    page->restoration_plan()->add_action(restore_volume());
    set_total();
    // The record of activities grows over the cases. Its length before the run marks where this
    // case's own entries start.
    const std::size_t activity_calls = activities().size();
    run_to_end();
    EXPECT_EQ(job_trace(), c.jobs);
    const std::vector<std::string> sent = activities();
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<long>(activity_calls), sent.end()), c.activities);
    EXPECT_TRUE(page->run_failed());
    EXPECT_EQ(style("p4_done", "display"), "block");
    EXPECT_EQ(style("p4_loading_bar_total_progress_move", "background-color"), "red");
    EXPECT_FALSE(page->job_running());
    page->join_run_threads();
    page.reset();
  }
}

// Success and error are not opposites in an action's result: the restore counts as done and
// carries an error as well. The run goes to its end, but job and activity are reported as failed.
TEST_F(ImageRestoreRunTest, AVolumeRestoredWithBadBlocksShowsInTheErrorColourAndIsNoCleanSuccess) {
  open_run_page();
  page->restoration_plan()->add_action(allocate());
  page->restoration_plan()->add_action(restore_volume());
  set_total();
  const std::string text =
      "Operation completed with errors: 1 blocks did not match their check values and were restored as stored, "
      "the first at offset 4194304";
  services.executor->script(ImageRestoreActionType::RestoreVolume, [&](auto&, auto&) {
    // True means the action succeeded; the error beside it is what turns the outcome.
    return ImageRestoreLib::ActionResult(true, ImageRestoreLib::ImageRestoreError(1003, text));
  });
  run_to_end();
  EXPECT_EQ(job_trace().back(), "final FAILED job-2");
  EXPECT_EQ(activities(), (std::vector<std::string>{workflows::kRestoreStarted, workflows::kRestoreFailed}));
  const std::vector<std::string> lines = log_lines();
  const auto volume = std::find_if(lines.begin(), lines.end(),
                                   [&](const std::string& line) { return line.find(text) != std::string::npos; });
  ASSERT_NE(volume, lines.end()) << ::testing::PrintToString(lines);
  // rfind with position 0 tests the start of the line, so the colour has to enclose the whole
  // paragraph.
  EXPECT_EQ(volume->rfind("<span style='color:#c00;'>", 0), 0u) << *volume;
}

// The exception comes from the observer, not from an action, after one action is complete. What
// was already done must reach the service, since a later resume would build on it.
TEST_F(ImageRestoreRunTest, APlanThatThrowsPartWaySendsItsLastDocumentAsFailed) {
  open_run_page();
  page->restoration_plan()->add_action(allocate());
  page->restoration_plan()->add_action(restore_volume());
  set_total();
  services.observer_fault = [](const ImageRestoreLib::ImageRestoreAction& action, ImageRestoreStep step) {
    // Thrown as the restore begins, before the executor sees it. The text holds markup to show
    // that exception texts are escaped in the log too.
    if (action.id == "restore-1" && step == ImageRestoreStep::ActionBegin) throw std::runtime_error("lost <it>");
  };
  run_to_end();
  // The two PROCESSING entries are the begin and the end of the allocation. The begin of a later
  // action is not stored by itself, so none follows for the restore.
  EXPECT_EQ(job_trace(),
            (std::vector<std::string>{"start job-1", "start job-2", "state RUNNING job-2", "state PROCESSING job-2",
                                      "state PROCESSING job-2", "final FAILED job-2"}));
  // The service keeps what was done: the allocation, complete.
  const nlohmann::json state = nlohmann::json::parse(services.job_log().back().record.state);
  ASSERT_EQ(state.at("actions").size(), 2u);
  // The document still lists both actions, and the first one is marked complete.
  EXPECT_EQ(state["actions"][0].at("action_state").at("step").get<int>(),
            static_cast<int>(ImageRestoreStep::ActionComplete));
  EXPECT_EQ(activities(), (std::vector<std::string>{workflows::kRestoreStarted, workflows::kRestoreFailed}));
  EXPECT_EQ(watch.count(kMsgRunEnded), 1u);
  EXPECT_TRUE(page->run_failed());
  EXPECT_EQ(log_lines().back(), "<span style='color:#555;'>Operation aborted!</span> | lost <it>");
  EXPECT_EQ(browser->element(frame, "p4_restore_msg_ticker").html.find("<it>"), std::string::npos);
  EXPECT_EQ(style("p4_loading_bar_item_progress_move", "background-color"), "red");
  EXPECT_EQ(style("p4_done", "display"), "block");
}

// Places the stop at three points: in the last action, before a further action, and at the end of
// the destructive phase. The outcome is canceled each time, whether the plan noticed or not.
TEST_F(ImageRestoreRunTest, AStopEndsTheRunCanceledWhereverThePlanLearnsOfIt) {
  struct Case {
    const char* name;
    std::function<void(ImageRestore&)> arrange;
    // The kind of action that waits until the stop is confirmed; the stop thus always falls inside
    // it.
    ImageRestoreActionType held;
    std::vector<std::string> jobs;
    std::vector<std::string> activities;
    std::vector<std::string> executed;
    std::string last_line;
    bool restoration_phase;
    // The bars turn red only when the plan refused an action, as that is an error of the plan. A
    // stop after the last action leaves them without colour.
    bool red;
  };
  // Added behind the closing line of a stopped run, whichever closing line that is.
  const std::string stopped = "<br /><strong>User Canceled Operation</strong> ";
  const std::vector<Case> cases = {
      // The plan itself succeeds: the stop still decides the job and the
      // activity.
      {"in the restoration's last action",
       [](ImageRestore& page) {
         // Both actions are executed and the plan ends well, so the page ends the job: "final
         // CANCELED", with "Restore End" in the log.
         page.restoration_plan()->add_action(allocate());
         page.restoration_plan()->add_action(restore_volume());
       },
       ImageRestoreActionType::RestoreVolume,
       {"start job-1", "start job-2", "state RUNNING job-2", "state PROCESSING job-2", "state PROCESSING job-2",
        "state PROCESSING job-2", "final CANCELED job-2"},
       {workflows::kRestoreStarted, workflows::kRestoreCanceled},
       {"AllocateVolume allocate-1", "RestoreVolume restore-1"},
       "<span style='color:#555;'>Restore End</span> " + stopped,
       true,
       false},
      {"in a restoration action with more to come",
       [](ImageRestore& page) {
         // The creation is still to come and gets refused. The plan stores the cancellation
         // itself, and the last line names the refused action.
         page.restoration_plan()->add_action(allocate());
         page.restoration_plan()->add_action(restore_volume());
         page.restoration_plan()->add_action(create_volume());
       },
       ImageRestoreActionType::RestoreVolume,
       {"start job-1", "start job-2", "state RUNNING job-2", "state PROCESSING job-2", "state PROCESSING job-2",
        "state PROCESSING job-2", "state CANCELED job-2"},
       {workflows::kRestoreStarted, workflows::kRestoreCanceled},
       {"AllocateVolume allocate-1", "RestoreVolume restore-1"},
       "<span style='color:#555;'>Operation aborted!</span> " + stopped +
           " - Checking for destination volume : <br /> &nbsp;&nbsp;&nbsp;&nbsp;Disk create-1 | error 0x4c7, The "
           "operation was canceled by the user.\r\n",
       true,
       true},
      // The destructive plan ends well after its only action: no
      // restoration may follow all the same.
      {"in the destructive plan's only action",
       [](ImageRestore& page) {
         // There is nothing left in this plan to refuse. The page has to look at the stop again
         // before it starts the second phase; without that the restoration would follow.
         page.destructive_plan()->add_action(format_disk(2));
         page.restoration_plan()->add_action(restore_volume());
       },
       ImageRestoreActionType::FormatDisk,
       {"start job-1", "state RUNNING job-1", "state PROCESSING job-1", "state PROCESSING job-1",
        "final CANCELED job-1"},
       {},
       {"FormatDisk format-2"},
       "<span style='color:#555;'>Restore End</span> " + stopped,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.executor = std::make_shared<RecordingExecutor>();
    services.cleared_records.clear();
    services.job_calls.clear();
    services.jobs_started = 0;
    // These records are not emptied between cases, so each check below compares the growth since
    // this point.
    const std::size_t activities_before = activities().size();
    const std::size_t restorations_before = watch.count(kMsgRunRestorationPhase);
    const std::size_t ends_before = watch.count(kMsgRunEnded);
    // Taken before the page opens, so that shown_at_done() cannot find the button of an earlier
    // case.
    const std::size_t operations_before = browser->operations().size();
    open_run_page();
    c.arrange(*page);
    set_total();
    // The held action waits until the user has confirmed the stop.
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<bool> running{false};
    // Captures locals of this loop by reference. The threads are joined before the end of the
    // iteration, so none can touch them afterwards.
    services.executor->script(c.held, [&](auto&, auto&) {
      running = true;
      released.wait();
      return RecordingExecutor::ok();
    });
    post_thread(kMsgRunDestructivePhase);
    ASSERT_TRUE(pump_until([&] { return running.load(); }));
    navigator.box_answer = kIdYes;
    ASSERT_TRUE(browser->send_event(frame, "p4_abort"));
    ASSERT_TRUE(pump_until([&] { return page->stop_requested(); }));
    go.set_value();
    ASSERT_TRUE(pump_until([&] { return run_ended(); }));
    page->join_run_threads();
    flush();

    EXPECT_EQ(job_trace(), c.jobs);
    const std::vector<std::string> sent = activities();
    // Takes just the activities sent since the case began.
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<long>(activities_before), sent.end()), c.activities);
    EXPECT_EQ(services.executor->executed(), c.executed);
    EXPECT_EQ(watch.count(kMsgRunRestorationPhase) - restorations_before, c.restoration_phase ? 1u : 0u);
    EXPECT_EQ(watch.count(kMsgRunEnded) - ends_before, 1u);
    ASSERT_FALSE(log_lines().empty());
    EXPECT_EQ(log_lines().back(), c.last_line);
    const AtDone done = shown_at_done(operations_before);
    ASSERT_TRUE(done.shown);
    // The log's last line was there when the button appeared, the user's cancellation included.
    EXPECT_EQ(done.last_line, c.last_line);
    EXPECT_EQ(done.total_colour, c.red ? "red" : "");
    page->join_run_threads();
    page.reset();
  }
}

// The page reads the counters once more when the action ends. Without that the bar would stay at
// the first report, 0 bytes, although the volume was written.
TEST_F(ImageRestoreRunTest, AVolumeBarEndsWhereItsRestoreEndedThoughNoReportFollowed) {
  // A cloud restorer reports once as it starts and then every two seconds
  // while its tasks run: a small volume is done before a second report.
  struct Case {
    const char* name;
    uint64_t written;
    ImageRestoreLib::ActionResult result;
    std::string width;
    std::string done;
    std::string background;
  };
  constexpr uint64_t kMiB = 1ull << 20;
  const std::vector<Case> cases = {
      {"restored whole", 40 * kMiB, RecordingExecutor::ok(), "100%", "40.00 MiB", ""},
      {"failed a quarter in", 10 * kMiB, RecordingExecutor::failure(23, ""), "25%", "10.00 MiB", "red"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_one_volume_run();
    services.executor->script(ImageRestoreActionType::RestoreVolume, [&](auto& progress, auto& action) {
      // The action's state is held through a base type; the cast gives access to the byte counters
      // that the page reads for the bar.
      auto* counters = dynamic_cast<ImageRestoreLib::ImageRestoreActionState*>(action.get_state());
      counters->total_bytes = 40 * kMiB;
      counters->bytes_written = 0;
      // The progress function needs a stop flag to report through. Nothing in this script reads
      // it.
      std::atomic<bool> stop{false};
      progress(action, ImageRestoreStep::ActionInProcess, ImageRestoreLib::ImageRestoreError(), std::string(), stop,
               nullptr);
      // Changed after the single report and without a second one. 40 of 40 MiB has to give 100%,
      // and 10 of 40 MiB 25%.
      counters->bytes_written = c.written;
      return c.result;
    });
    run_to_end();
    EXPECT_EQ(style("p4_loading_bar_item_progress_move", "width"), c.width);
    EXPECT_EQ(browser->element(frame, "p4_item_progress_bytes_1").html, c.done);
    EXPECT_EQ(browser->element(frame, "p4_item_progress_bytes_2").html, "40.00 MiB");
    EXPECT_EQ(style("p4_loading_bar_item_progress_move", "background-color"), c.background);
    page->join_run_threads();
    page.reset();
  }
}

// While bytes move, the volume's rate and time left by the page's clock;
// once the run ended, nothing moves any more: a volume left part way shows
// no rate and no time left (not the last ones measured), a whole one 00:00.
TEST_F(ImageRestoreRunTest, TheVolumeShowsItsRateAndTimeLeftByThePagesClockUntilTheRunEnds) {
  // The rate is taken between two reports on the test's clock, and the time left follows from it.
  // Both are looked at twice: during the transfer and after the end.
  constexpr uint64_t kMiB = 1ull << 20;
  struct Case {
    const char* name;
    uint64_t written_at_end;
    ImageRestoreLib::ActionResult result;
    const char* beside_at_end;
  };
  const Case cases[] = {
      {"a volume that breaks off", 30 * kMiB, RecordingExecutor::failure(1359, "the store is gone"),
       "0.00 KiB/s&nbsp;&nbsp;--:--"},
      {"a volume written whole", 100 * kMiB, RecordingExecutor::ok(), "0.00 KiB/s&nbsp;&nbsp;00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_one_volume_run();
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    services.executor->script(ImageRestoreActionType::RestoreVolume, [&](auto& progress, auto& action) {
      auto* counters = dynamic_cast<ImageRestoreLib::ImageRestoreActionState*>(action.get_state());
      counters->total_bytes = 100 * kMiB;
      std::atomic<bool> stop{false};
      // The first report gives the starting point, the second one the rate: 30 - 10 = 20 MiB in 2
      // seconds is 10 MiB/s, and the 70 MiB left take 7 seconds, shown as 00:07.
      for (const uint64_t written : {10 * kMiB, 30 * kMiB}) {
        counters->bytes_written = written;
        progress(action, ImageRestoreStep::ActionInProcess, ImageRestoreLib::ImageRestoreError(), std::string(), stop,
                 nullptr);
        // Moves the clock after the report, so two seconds lie between the first report and the
        // second.
        clock.advance(std::chrono::seconds(2));
      }
      // Holds the action so that the numbers can be read while the transfer is still under way.
      released.wait();
      // The last count comes without a report. 30 of 100 MiB leaves the time unknown, "--:--",
      // while 100 of 100 MiB leaves nothing to do, "00:00".
      counters->bytes_written = c.written_at_end;
      return c.result;
    });
    post_thread(kMsgRunDestructivePhase);
    // 20 MiB in two seconds, 70 MiB to go.
    ASSERT_TRUE(pump_until([&] {
      return browser->element(frame, "p4_item_progress_bytes_left").html == "10.00 MiB/s&nbsp;&nbsp;00:07";
    })) << browser->element(frame, "p4_item_progress_bytes_left").html;
    EXPECT_EQ(browser->element(frame, "p4_item_progress_bytes_1").html, "30.00 MiB");
    EXPECT_EQ(browser->element(frame, "p4_item_progress_bytes_2").html, "100.00 MiB");
    EXPECT_EQ(style("p4_loading_bar_item_progress_move", "width"), "30%");
    go.set_value();
    ASSERT_TRUE(pump_until([&] { return run_ended(); }));
    EXPECT_EQ(browser->element(frame, "p4_item_progress_bytes_left").html, c.beside_at_end);
    page->join_run_threads();
    page.reset();
  }
}

// The same run with a folder as its source. The jobs are still registered, but as local ones, and
// neither an activity nor a credential is asked of the service.
TEST_F(ImageRestoreRunTest, ALocalRestoreSendsNoActivityAndRegistersItsJobsAsLocal) {
  open_run_page();
  page->set_local_choice({"", "", {"layout.json", "Volume{11112222-3333-4444-5555-666677778888}.vhdx"}});
  // The log upload needs a division to go to; with an empty one there must be no upload.
  chosen().division_uid.clear();
  page->restoration_plan()->add_action(restore_volume());
  set_total();
  run_to_end();
  const auto calls = services.job_log();
  // Start of the first job, start of the second, RUNNING, PROCESSING at the restore's begin and at
  // its end, and the final state. The empty destructive phase adds nothing but its start.
  ASSERT_EQ(calls.size(), 6u); // the restore stored as begun and as done among them
  for (const auto& call : calls) EXPECT_EQ(call.record.restore_type, vrk::LOCAL_OFFLINE);
  EXPECT_EQ(calls.back().record.status, vrk::ImageRestoreJob::COMPLETED);
  EXPECT_TRUE(activities().empty());
  EXPECT_TRUE(services.credential_jobs.empty());
  EXPECT_EQ(services.cleared_records, std::vector<int>{2});
  // No division in the layout: the logs stay here.
  EXPECT_TRUE(services.uploads.empty());
}

// The run's thread asks for the box, and the queue shows it while run_to_end() pumps. The failed
// sign-in ends the plan, so the volume restore behind it is not executed.
TEST_F(ImageRestoreRunTest, ARefusedShareSignInShowsItsBoxFromTheRunAndFails) {
  open_run_page();
  page->restoration_plan()->add_action(
      with_id(std::make_shared<ImageRestoreLib::AuthorizeNASAction>(virel::BackupNetworkStorage{}), "nas-1"));
  page->restoration_plan()->add_action(restore_volume());
  // 1326 is the system's code for a failed logon. The box shows the page's own wording, not the
  // text given here.
  services.executor->script(ImageRestoreActionType::AuthorizeNAS,
                            [](auto&, auto&) { return RecordingExecutor::failure(1326, "bad password"); });
  set_total();
  run_to_end();
  ASSERT_EQ(navigator.boxes.size(), 1u);
  EXPECT_EQ(navigator.boxes[0].text, u"Failed to authenticate against specified NAS server.");
  EXPECT_EQ(navigator.boxes[0].icon, BoxIcon::error);
  EXPECT_EQ(job_trace().back(), "state FAILED job-2");
  EXPECT_EQ(activities(), (std::vector<std::string>{workflows::kRestoreStarted, workflows::kRestoreFailed}));
  EXPECT_EQ(services.executor->executed(), std::vector<std::string>{"AuthorizeNAS nas-1"});
}

// A run's thread can wait for a box that only the queue's thread can show, while that thread waits
// for the run to end. The test builds this situation and checks that leaving the page resolves it.
TEST_F(ImageRestoreRunTest, APageThatGoesWhileARunThreadWaitsForItsBoxEnds) {
  open_run_page();
  page->restoration_plan()->add_action(
      with_id(std::make_shared<ImageRestoreLib::AuthorizeNASAction>(virel::BackupNetworkStorage{}), "nas-1"));
  services.executor->script(ImageRestoreActionType::AuthorizeNAS,
                            [](auto&, auto&) { return RecordingExecutor::failure(1326, "bad password"); });
  set_total();
  post_thread(kMsgRunDestructivePhase);
  // The restoration thread has begun; from here on nothing serves the
  // queue, so its box can only wait.
  ASSERT_TRUE(pump_until([&] { return watch.count(kMsgRunRestorationPhase) == 1; }));
  // Real time, because the test's clock says nothing about when the other thread gets to its box.
  // The limit turns a hang into a failed check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls without pumping on purpose. One pump would show the box, and the case under test would
  // be gone.
  while (testing::RestorePageProbe::waiting_boxes(*page) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(testing::RestorePageProbe::waiting_boxes(*page), 1u);

  // Leaving the page (the user left it at Done) waits for the run's
  // threads: the box is answered unseen, or that wait would never end.
  page.reset();
  // Delivers what was posted before the page went. The box must not appear even then.
  flush();
  EXPECT_TRUE(navigator.boxes.empty());
  // Although its page is gone, the run still reports how it ended.
  EXPECT_EQ(activities(), (std::vector<std::string>{workflows::kRestoreStarted, workflows::kRestoreFailed}));
}

// A cloud run without a connection, its one restore held until
// end_held_run(), on the test's clock.
class ImageRestoreWatchTest : public ImageRestoreRunTest {
protected:
  void start_offline_run() {
    open_run_page();
    // Set after the page has opened and before the run starts, so the run's first check already
    // finds no connection.
    services.connected = false;
    page->restoration_plan()->add_action(restore_volume());
    set_total();
    services.executor->script(ImageRestoreActionType::RestoreVolume, [this](auto&, auto&) {
      restoring_ = true;
      released_.wait();
      return RecordingExecutor::ok();
    });
    // The clock stands still from here on. The watch's waits then end just when next_check() moves
    // the clock, which keeps the number of checks exact.
    clock.set_auto_advance(false);
    post_thread(kMsgRunDestructivePhase);
    ASSERT_TRUE(pump_until([&] { return restoring_.load(); }));
  }
  void end_held_run() {
    // A promise can be fulfilled once, so each test can hold and end one run.
    go_.set_value();
    // Lets the clock move by itself again, so that waits during the run's end do not hang.
    clock.set_auto_advance(true);
    ASSERT_TRUE(pump_until([&] { return run_ended(); }));
    page->join_run_threads();
    flush();
  }
  // The watch's wait, once it has begun, ends six seconds on.
  void next_check() {
    const auto passed = clock.advance_to_next_wait(std::chrono::seconds(10), std::chrono::milliseconds(6000));
    // An empty result means that no wait had begun in time, so the watch was not running.
    ASSERT_TRUE(passed.has_value());
    // Fixes the interval itself: a watch that waited for another time would fail here.
    EXPECT_EQ(*passed, std::chrono::milliseconds(6000));
  }
  void set_connected(bool connected) {
    // The watch reads this flag from its own thread during the run, hence the lock.
    std::lock_guard lock(services.mutex_);
    services.connected = connected;
  }
  int checks() {
    std::lock_guard lock(services.mutex_);
    return services.connection_checks;
  }
  std::vector<testing::FakeDocumentBrowser::ScriptCall> conditions() const {
    return browser->script_calls("setNotificationCondition");
  }

private:
  // Declared before the future, because members are initialized in this order and released_ is
  // taken from go_.
  std::promise<void> go_;
  std::shared_future<void> released_ = go_.get_future().share();
  std::atomic<bool> restoring_{false};
};

TEST_F(ImageRestoreWatchTest, WithoutAConnectionTheWatchReportsEverySixSeconds) {
  start_offline_run();
  ASSERT_TRUE(pump_until([&] { return checks() == 1; }));
  // The first check came without a wait. Two steps of the clock bring two more, so the count is 3
  // when the run is ended.
  for (int n = 2; n <= 3; ++n) {
    next_check();
    ASSERT_TRUE(pump_until([&] { return checks() == n; }));
  }
  end_held_run();
  // The end of the run checks once more, for the log upload.
  EXPECT_EQ(checks(), 4);
  // A cloud restore says that the connection is gone, at every check, as a
  // condition beside the notices; the run's end takes it away, as nothing
  // checks the connection any more.
  const auto shown = conditions();
  ASSERT_GE(shown.size(), 4u);
  // Looks at every entry but the last. Writing it as i + 1 < size keeps the unsigned arithmetic
  // from wrapping if the list were empty.
  for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
    EXPECT_EQ(from_char_refs(shown[i].args.at(0)), "Cannot connect to internet.");
  }
  EXPECT_EQ(shown.back().args.at(0), "");
  // The fading notice is another call. A lost connection must not go there, as it would vanish
  // while the state lasts.
  EXPECT_EQ(browser->script_calls("setNotificationAreaFade").size(), 0u);
}

// The condition is sent when it changes to found, not at each later check. Two entries therefore
// remain: the warning and the empty text that takes it away.
TEST_F(ImageRestoreWatchTest, ALostConnectionIsShownUntilTheWatchFindsItAgain) {
  start_offline_run();
  ASSERT_TRUE(pump_until([&] { return conditions().size() == 1; }));
  EXPECT_EQ(from_char_refs(conditions().back().args.at(0)), "Cannot connect to internet.");
  set_connected(true);
  next_check();
  ASSERT_TRUE(pump_until([&] { return conditions().size() == 2; }));
  EXPECT_EQ(conditions().back().args.at(0), "");
  // Found once is said once, and the run's end has nothing to take away.
  next_check();
  end_held_run();
  EXPECT_EQ(conditions().size(), 2u);
}

// --- resume

class ImageRestoreResumeTest : public ImageRestoreRunTest {
public:
  // A document as the restoration plan writes it, the first `completed`
  // actions done.
  std::string document(std::vector<std::shared_ptr<ImageRestoreLib::ImageRestoreAction>> actions, std::size_t completed,
                       int64_t plan = 7, const std::string& job = "70") {
    // A real plan that is never run. It is built just to write its document, so the form matches
    // what a run stores, and its observer can be empty.
    ImageRestoreLib::ImageRestorePlan plan_of_record(
        [](ImageRestoreLib::ImageRestoreAction&, const ImageRestoreStep&, const ImageRestoreLib::ImageRestoreError&,
           const std::string&, std::atomic<bool>&, std::shared_ptr<const ImageRestoreLib::ImageRestorerState>) {},
        std::make_shared<ImageRestoreLib::RestoreStateManagementConfig>(clock), std::make_shared<RecordingExecutor>(),
        clock);
    for (std::size_t i = 0; i < actions.size(); ++i) {
      // Marks the action before it is added. The actions are shared pointers, so the caller's
      // objects change too.
      if (i < completed) actions[i]->get_state()->step = ImageRestoreStep::ActionComplete;
      plan_of_record.add_action(actions[i]);
    }
    // Plan id and restore point are parameters, so a test can write a document in which one of
    // them is missing.
    plan_of_record.set_job_identity("7", plan, job, "CLOUD");
    return plan_of_record.document_text();
  }
  void give_record(const std::string& state) {
    virel::ImageRestoreJobRecord record;
    record.guid = "resumed-job";
    record.plan_id = 7;
    record.state = state;
    // A resume raises this by one, which the resumed run's calls show as 3.
    record.resume_count = 2;
    record.status = vrk::ImageRestoreJob::RUNNING;
    // Slot 1 is the record of a cloud run, the same number that such a run clears at its end.
    services.resume_records[1] = record;
    virel::BackupFilesReply files;
    files.status = {200, {}};
    files.files.protobuf = "restore-plan-data";
    // Keyed by the restore point's guid, "70", which is also the default in document(). With
    // another guid the resumed run would not find its files.
    services.repo.files["70"] = files;
  }
  std::shared_ptr<ImageRestoreLib::ImageRestoreAction> authorize() {
    return with_id(std::make_shared<ImageRestoreLib::AuthorizeNASAction>(virel::BackupNetworkStorage{}), "nas-1");
  }
};

// Each record has to be refused before a key is looked up or a thread is started. The error is
// compared where its text is the page's own.
TEST_F(ImageRestoreResumeTest, RecordsThatCannotBeResumedStartNothing) {
  struct Case {
    const char* name;
    // The lambdas reach the fixture through a reference to this class and not to the test's own
    // class, so document() and give_record() have to be public.
    std::function<std::string(ImageRestoreResumeTest&)> state;
    std::string error;
    // True if the job is also ended at the service, so that it is not offered again as resumable.
    bool abandoned;
  };
  const std::vector<Case> cases = {
      {"plan id 0",
       [](ImageRestoreResumeTest& t) {
         return t.document({allocate(), restore_volume()}, 0, 0, "70");
       },
       "active_plan_id empty [ 0 ] | active_job_guid empty [ false ]", false},
      {"no job guid",
       [](ImageRestoreResumeTest& t) {
         return t.document({allocate(), restore_volume()}, 0, 7, "");
       },
       "active_plan_id empty [ 7 ] | active_job_guid empty [ true ]", false},
      {"not JSON", [](ImageRestoreResumeTest&) { return std::string("{\"actions\": ["); }, "", false},
      {"a destructive phase's record",
       [](ImageRestoreResumeTest& t) {
         // Deletions and formats alone, one of them done. Resuming them would leave an emptied
         // disk with no restoration to follow, so the job is given up.
         return t.document({delete_volume(), format_disk(2), format_disk(3)}, 1);
       },
       "resume record of job [ resumed-job ] holds only volume deletions and disk formats", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.job_calls.clear();
    services.token_lookups.clear();
    open_run_page();
    give_record(c.state(*this));
    try {
      page->resume_from_record();
      // Reached only if nothing was thrown, which is the failure this test looks for. An exception
      // of another type is not caught below and fails the test as well.
      ADD_FAILURE() << "resumed";
    } catch (const virel::zuz_error& e) {
      // For text that is not JSON just the type of the error is checked, not its wording.
      if (!c.error.empty()) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
    flush();
    // The message that starts a resumed run must not have been posted, not even late; the flush
    // above would have delivered it.
    EXPECT_EQ(watch.count(kMsgResumeRun), 0u);
    EXPECT_TRUE(services.token_lookups.empty());
    EXPECT_TRUE(services.executor->executed().empty());
    if (c.abandoned) {
      ASSERT_EQ(services.job_log().size(), 1u);
      // One call and no start before it: the old job is closed under its own guid.
      EXPECT_EQ(services.job_log()[0].kind, "final");
      EXPECT_EQ(services.job_log()[0].record.status, vrk::ImageRestoreJob::ABANDONED);
      EXPECT_EQ(services.job_log()[0].record.guid, "resumed-job");
    } else {
      EXPECT_TRUE(services.job_log().empty());
    }
    page.reset();
  }
}

// The chosen plan's name and division are emptied first, so what is shown and uploaded later can
// only come from the service's reply.
TEST_F(ImageRestoreResumeTest, AResumedRunCountsTheDoneActionsAndRunsTheRest) {
  open_run_page();
  give_record(document({authorize(), allocate(), restore_volume(), create_volume()}, 3));
  services.repo.plans_reply.device.divisionUid = "division-5";
  services.repo.plans_reply.device.nodeId = 77;
  services.repo.plans_reply.device.companyName = "A <b>";
  services.repo.plans_reply.device.plans = {{"7", "Nightly", "IMAGE", "CLOUD", 7}};
  chosen().division_uid.clear();
  chosen().plan_name.clear();
  page->resume_from_record();
  EXPECT_EQ(page->get_plan_name_utf8(), "Nightly (C)");
  EXPECT_EQ(browser->element(frame, "p4_company_val").text, "A <b>");
  // Three actions are marked done, but the share sign-in is not counted, as it has to run again.
  // That leaves 2 of 4, and the two actions still to run bring the counter to 4.
  EXPECT_EQ(page->actions_begun(), 2);
  EXPECT_EQ(page->actions_total(), 4);
  EXPECT_EQ(browser->element(frame, "p4_total_progress_ops_1").html, "2");
  EXPECT_EQ(browser->element(frame, "p4_total_progress_ops_2").html, "4");
  EXPECT_EQ(services.token_lookups, std::vector<std::string>{"machine-1"});
  // The key is not part of the record. It is looked up by the machine's id and stored in the page.
  EXPECT_EQ(page->get_restore_token_utf8(), "active-key");
  ASSERT_FALSE(browser->script_calls("resumeRunningPhase").empty());
  // No start message is posted by the test; resume_from_record() sets the run going itself.
  ASSERT_TRUE(pump_until([&] { return run_ended(); }));
  page->join_run_threads();
  flush();
  // The share sign-in runs again; the done allocation and restore do not.
  EXPECT_EQ(services.executor->executed(), (std::vector<std::string>{"AuthorizeNAS nas-1", "CreateVolume create-1"}));
  // The old job goes on under its guid: no "start", but a "resume_count" call first. After it come
  // the begin of the first action, the end of the creation and the final state.
  EXPECT_EQ(job_trace(),
            (std::vector<std::string>{"resume_count PROCESSING resumed-job", "state PROCESSING resumed-job",
                                      "state PROCESSING resumed-job", "final COMPLETED resumed-job"}));
  for (const auto& call : services.job_log()) EXPECT_EQ(call.record.resume_count, 3);
  // The activity begins as resumed instead of started; its end is reported as in a normal run.
  EXPECT_EQ(activities(), (std::vector<std::string>{workflows::kRestoreResumed, workflows::kRestoreCompleted}));
  EXPECT_EQ(watch.count(kMsgRunEnded), 1u);
  EXPECT_EQ(services.uploads, std::vector<std::string>{"division-5 77 Nightly (C)"});
  EXPECT_EQ(style("p4_loading_bar_total_progress_move", "width"), "100%");
}

// Same record as above, but the one action that is left throws as it begins. The failed job must
// keep the document, so that the three done actions are not lost.
TEST_F(ImageRestoreResumeTest, AResumedPlanThatThrowsEndsFailedWithItsLastDocument) {
  open_run_page();
  give_record(document({authorize(), allocate(), restore_volume(), create_volume()}, 3));
  services.observer_fault = [](const ImageRestoreLib::ImageRestoreAction& action, ImageRestoreStep step) {
    if (action.id == "create-1" && step == ImageRestoreStep::ActionBegin) throw std::runtime_error("gone");
  };
  page->resume_from_record();
  ASSERT_TRUE(pump_until([&] { return run_ended(); }));
  page->join_run_threads();
  flush();
  EXPECT_EQ(job_trace(), (std::vector<std::string>{"resume_count PROCESSING resumed-job",
                                                   "state PROCESSING resumed-job", "final FAILED resumed-job"}));
  const nlohmann::json state = nlohmann::json::parse(services.job_log().back().record.state);
  // All four actions are still in it, not just those that ran after the resume.
  ASSERT_EQ(state.at("actions").size(), 4u);
  // The sign-in is among them: it was run again and is complete once more.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(state["actions"][i].at("action_state").at("step").get<int>(),
              static_cast<int>(ImageRestoreStep::ActionComplete));
  }
  EXPECT_EQ(activities(), (std::vector<std::string>{workflows::kRestoreResumed, workflows::kRestoreFailed}));
  EXPECT_EQ(watch.count(kMsgRunEnded), 1u);
  EXPECT_TRUE(page->run_failed());
  EXPECT_EQ(style("p4_loading_bar_total_progress_move", "background-color"), "red");
}

// The bytes written may run ahead of the offset that is known to be stored, and a resume starts at
// that offset. The bar has to start there too.
TEST_F(ImageRestoreResumeTest, AResumedVolumeStartsItsBarAtTheStakedOffset) {
  open_run_page();
  auto resumed = restore_volume();
  auto* counters = dynamic_cast<ImageRestoreLib::ImageRestoreActionState*>(resumed->get_state());
  counters->step = ImageRestoreStep::ActionInProcess;
  counters->total_bytes = 1000ull << 20;
  counters->bytes_written = 700ull << 20;
  // 600 of 1000 MiB gives 60%. Had the page taken bytes_written, the bar would start at 70% and
  // then fall back.
  counters->staked_offset = 600ull << 20;
  // Only the allocation counts as done, so the restore is the first action of the resumed run.
  give_record(document({allocate(), resumed}, 1));
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  services.executor->script(ImageRestoreActionType::RestoreVolume, [&](auto&, auto&) {
    // Holds the restore without a progress report, so the bar read below shows what the page set
    // at the begin.
    released.wait();
    return RecordingExecutor::ok();
  });
  page->resume_from_record();
  ASSERT_TRUE(pump_until([&] { return style("p4_loading_bar_item_progress_move", "width") == "60%"; }));
  EXPECT_EQ(browser->element(frame, "p4_item_progress_bytes_1").html, "600.00 MiB");
  EXPECT_EQ(browser->element(frame, "p4_item_progress_bytes_2").html, "1000.00 MiB");
  EXPECT_EQ(from_char_refs(browser->element(frame, "p4_item_loading_header_part_2").html), "System");
  EXPECT_EQ(browser->element(frame, "p4_item_loading_header_part_4").html, "2");
  go.set_value();
  // The join is left to the fixture's destructor; the script has already passed its wait by now.
  ASSERT_TRUE(pump_until([&] { return run_ended(); }));
}

} // namespace
} // namespace vrui::pages
