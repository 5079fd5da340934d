/*
 * Drives a ResumableJob against a recording job service and checks which requests it sends, in
 * what order and with which record. Most tests bring the job to life with start() or resume(),
 * drop the calls that made, then act and read the list. The two origins behave differently: a
 * started job without a document sends "{}", while a resumed one sends nothing or falls back to
 * the document it was resumed with, so the service's copy is not emptied. A job handed over to a
 * next one is ended only after that next job has sent a document or ended itself.
 */
#include "workflows/resumable_job.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/tests/log_capture.h"

namespace vrui::workflows {
namespace {

using Status = ResumableJob::Status;

// The service's side: every call in order, and a failure on demand.
class RecordingJobService final : public JobService {
public:
  // The record is a copy taken at the time of the call, so later changes to the job do not alter
  // what a test reads.
  struct Call {
    std::string kind; // "start", "state", "final", "resume_count"
    virel::ImageRestoreJobRecord record;
  };

  virel::StartedImageRestoreJob start_image_restore_job(const std::string& token, int64_t plan_id, int64_t job_id,
                                                        const std::string& machine_id, const std::string& state,
                                                        vrk::ImageRestoreJobType restore_type) override {
    // Thrown before anything is recorded or counted, so a failed start leaves no entry in calls
    // and uses up no guid.
    if (throw_on_start) throw std::runtime_error("the service is away");
    virel::ImageRestoreJobRecord record;
    record.token = token;
    record.plan_id = plan_id;
    record.job_id = job_id;
    record.machine_uuid = machine_id;
    record.state = state;
    record.restore_type = restore_type;
    calls.push_back({"start", record});
    // The first start yields "job-guid", the second "job-guid-2". Clearing calls does not reset
    // the counter, so the numbering goes on across a clear.
    return {++starts == 1 ? "job-guid" : "job-guid-" + std::to_string(starts), true};
  }
  bool update_image_restore_state(const virel::ImageRestoreJobRecord& record) override { return add("state", record); }
  bool update_image_restore_job_state(virel::ImageRestoreJobRecord& record) override { return add("final", record); }
  bool update_image_restore_job_resume_count(const virel::ImageRestoreJobRecord& record) override {
    return add("resume_count", record);
  }

  bool throw_on_start = false;
  // Affects the state, final and resume count requests, which all pass through add(); a start has
  // its own switch.
  bool throw_on_update = false;
  int starts = 0;
  std::vector<Call> calls;

private:
  bool add(const char* kind, const virel::ImageRestoreJobRecord& record) {
    if (throw_on_update) throw std::runtime_error("deadline exceeded");
    calls.push_back({kind, record});
    return true;
  }
};

// The values are chosen to tell sources apart: plan id 99 differs from the 5 in the documents, and
// a resume count of 2 must become 3 once the job is resumed.
virel::ImageRestoreJobRecord resume_record(const std::string& state) {
  virel::ImageRestoreJobRecord record;
  record.guid = "resumed-guid";
  record.plan_id = 99; // the document's plan id wins
  record.state = state;
  record.resume_count = 2;
  record.restore_type = vrk::DOWNLOAD;
  return record;
}

TEST(ResumableJobTest, StartRegistersAnEmptyDocumentAndItsRecordsCarryTheGuid) {
  RecordingJobService service;
  ResumableJob job(service, "machine-1");
  EXPECT_TRUE(job.start("key", 7, 42, vrk::STREAMING));
  ASSERT_EQ(service.calls.size(), 1u);
  EXPECT_EQ(service.calls[0].record.state, "{}");
  EXPECT_EQ(service.calls[0].record.plan_id, 7);
  EXPECT_EQ(service.calls[0].record.job_id, 42);
  EXPECT_EQ(service.calls[0].record.machine_uuid, "machine-1");
  const virel::ImageRestoreJobRecord record = job.record(vrk::ImageRestoreJob::RUNNING);
  EXPECT_EQ(record.guid, "job-guid");
  EXPECT_EQ(record.plan_id, 7);
  // The job id 42 went out with the start only; the records built afterwards carry 0 and name the
  // job by its guid.
  EXPECT_EQ(record.job_id, 0);
  EXPECT_EQ(record.resume_count, 0);
  EXPECT_EQ(record.restore_type, vrk::STREAMING);
  EXPECT_EQ(record.machine_uuid, "machine-1");

  // The log names the job and its status by their texts.
  virel::testing::LogCapture log;
  job.update(vrk::ImageRestoreJob::RUNNING, "{}", false);
  EXPECT_EQ(log.count("Updating resumable job: job-guid with status: running(1)"), 1u) << log.text();
}

TEST(ResumableJobTest, AFailedRegistrationLeavesNoGuidAndTheRunGoesOn) {
  RecordingJobService service;
  service.throw_on_start = true;
  ResumableJob job(service, "machine-1");
  // The service's exception becomes a false return value; it does not reach the caller.
  EXPECT_FALSE(job.start("key", 7, 42, vrk::DOWNLOAD));
  EXPECT_EQ(job.guid(), "");
  job.update(vrk::ImageRestoreJob::RUNNING, "{\"a\":1}", false);
  // The failed start recorded nothing, so this single call is the update, sent although the job
  // has no guid.
  ASSERT_EQ(service.calls.size(), 1u);
  EXPECT_EQ(service.calls[0].kind, "state");
}

// Each row gives the origin of the job, the document passed and the final flag, and expects one
// request or none. Only a resumed job without a document stays silent, even for a final update.
TEST(ResumableJobTest, UpdatesOfNewAndResumedJobs) {
  struct Case {
    const char* name;
    bool resumed;
    std::string document;
    bool final_update;
    const char* kind; // "" when nothing is sent
    std::string sent_state;
  };
  const std::string doc = R"({"plan_id":5,"actions":[]})";
  for (const Case& c : {
           Case{"new, document, state update", false, doc, false, "state", doc},
           Case{"new, document, final", false, doc, true, "final", doc},
           Case{"new, no document goes as {}", false, "", false, "state", "{}"},
           Case{"new, no document, final", false, "", true, "final", "{}"},
           Case{"resumed, document", true, doc, false, "state", doc},
           Case{"resumed, no document keeps the service's", true, "", false, "", ""},
           Case{"resumed, no document, final", true, "", true, "", ""},
       }) {
    SCOPED_TRACE(c.name);
    RecordingJobService service;
    ResumableJob job(service, "m");
    if (c.resumed) {
      job.resume(resume_record(doc));
    } else {
      job.start("key", 5, 1, vrk::STREAMING);
      // Drops the registration, so the size check below counts the update alone.
      service.calls.clear();
    }
    // The flag, not the status, picks the request: RUNNING with final_update set still goes out as
    // "final".
    job.update(vrk::ImageRestoreJob::RUNNING, c.document, c.final_update);
    if (std::string(c.kind).empty()) {
      EXPECT_TRUE(service.calls.empty());
      // Nothing was sent, so there is no calls[0] to look at.
      continue;
    }
    ASSERT_EQ(service.calls.size(), 1u);
    EXPECT_EQ(service.calls[0].kind, c.kind);
    EXPECT_EQ(service.calls[0].record.state, c.sent_state);
    EXPECT_EQ(service.calls[0].record.status, vrk::ImageRestoreJob::RUNNING);
    // For a new job the 5 is the argument of start(); for a resumed one it comes from the document
    // and replaces the record's 99.
    EXPECT_EQ(service.calls[0].record.plan_id, 5);
    // The resumed record's 2 is already 3 here without a call to count_resume(), while a new job
    // stays at 0.
    EXPECT_EQ(service.calls[0].record.resume_count, c.resumed ? 3 : 0);
  }
}

// Between two phases the service should hold a resumable document at any moment. The first job
// therefore stays open after the hand-over, and its end is sent behind the next job's request,
// never ahead of it.
TEST(ResumableJobTest, AJobHandedOverEndsOnceTheNextHoldsADocument) {
  // The two documents differ, so the state in a record shows which job's document was sent.
  const std::string handed = R"({"actions":[{"type":2},{"type":6}]})";
  const std::string next = R"({"actions":[{"type":6}]})";
  struct Case {
    const char* name;
    std::function<void(ResumableJob&)> next_job; // what the next job sends
    std::vector<std::string> calls;              // kind and guid, after the hand-over's own
  };
  const Case cases[] = {
      {"a document",
       [&](ResumableJob& job) { job.update(vrk::ImageRestoreJob::PROCESSING, next, false); },
       {"state job-guid-2", "final job-guid"}},
      {"its begin without a document, then one",
       [&](ResumableJob& job) {
         // With no document this goes out as "{}", which is nothing to resume from, so the job
         // handed over must stay open. The next update carries a document and releases it.
         job.update(vrk::ImageRestoreJob::RUNNING, "", false);
         job.update(vrk::ImageRestoreJob::PROCESSING, next, false);
       },
       {"state job-guid-2", "state job-guid-2", "final job-guid"}},
      {"its final update",
       [&](ResumableJob& job) { job.update(vrk::ImageRestoreJob::FAILED, "", true); },
       {"final job-guid-2", "final job-guid"}},
      {"its failure", [&](ResumableJob& job) { job.fail(); }, {"final job-guid-2", "final job-guid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingJobService service;
    ResumableJob job(service, "m");
    job.start("key", 5, 1, vrk::STREAMING);
    // COMPLETED is only remembered for later: the request sent now is a state update with
    // PROCESSING, as the checks below show.
    job.hand_over(vrk::ImageRestoreJob::COMPLETED, handed);
    // Resumable until the next job stores its own.
    ASSERT_EQ(service.calls.size(), 2u);
    EXPECT_EQ(service.calls[1].kind, "state");
    EXPECT_EQ(service.calls[1].record.status, vrk::ImageRestoreJob::PROCESSING);
    EXPECT_EQ(service.calls[1].record.state, handed);
    // The same object now stands for the second job, "job-guid-2", while it still owes "job-guid"
    // its end.
    job.start("key", 5, 1, vrk::STREAMING);
    service.calls.clear();
    c.next_job(job);
    std::vector<std::string> calls;
    for (const auto& call : service.calls) calls.push_back(call.kind + " " + call.record.guid);
    EXPECT_EQ(calls, c.calls);
    ASSERT_FALSE(service.calls.empty());
    // The end sent last belongs to the first job, with its own status and document. In the FAILED
    // row the next job ends as FAILED, and the one handed over still ends as COMPLETED.
    EXPECT_EQ(service.calls.back().record.status, vrk::ImageRestoreJob::COMPLETED);
    EXPECT_EQ(service.calls.back().record.state, handed);
    // Once.
    service.calls.clear();
    // Another update sends only its own request; two calls here would mean the first job was ended
    // again.
    job.update(vrk::ImageRestoreJob::PROCESSING, next, false);
    EXPECT_EQ(service.calls.size(), 1u);
  }
}

TEST(ResumableJobTest, ResumeTakesTheRecordsJobAndCountsOnlyAResumedRun) {
  RecordingJobService service;
  ResumableJob job(service, "m");
  // This job was not resumed, so there is nothing to count and no request goes out.
  job.count_resume(vrk::ImageRestoreJob::PROCESSING);
  EXPECT_TRUE(service.calls.empty());

  // resume() returns the parsed document, from which the caller can read further fields. It sends
  // nothing itself, as the single call counted below shows.
  const nlohmann::json document = job.resume(resume_record(R"({"plan_id":5,"job_guid":"g"})"));
  EXPECT_EQ(document.value("job_guid", std::string()), "g");
  EXPECT_TRUE(job.resumed());
  EXPECT_EQ(job.guid(), "resumed-guid");
  job.count_resume(vrk::ImageRestoreJob::PROCESSING);
  ASSERT_EQ(service.calls.size(), 1u);
  EXPECT_EQ(service.calls[0].kind, "resume_count");
  EXPECT_EQ(service.calls[0].record.resume_count, 3);
  EXPECT_EQ(service.calls[0].record.plan_id, 5);
  EXPECT_EQ(service.calls[0].record.restore_type, vrk::DOWNLOAD);
  // The job does hold a document, but the resume count request leaves the state empty.
  EXPECT_EQ(service.calls[0].record.state, "");
}

TEST(ResumableJobTest, AResumeRecordThatIsNoJsonChangesNothing) {
  RecordingJobService service;
  ResumableJob job(service, "m");
  // Started first, so that there is a guid to lose: a resume that throws must leave the job as the
  // started one.
  job.start("key", 5, 1, vrk::STREAMING);
  // An empty text, one that is malformed from the start and one that breaks off after a key are
  // refused alike, with the same exception type.
  for (const char* state : {"", "{not json", "{\"plan_id\":"}) {
    SCOPED_TRACE(state);
    EXPECT_THROW(job.resume(resume_record(state)), virel::zuz_error);
    EXPECT_FALSE(job.resumed());
    EXPECT_EQ(job.guid(), "job-guid");
  }
}

// The document sent is the last non-empty one kept, else the one the job was resumed with, else
// "{}".
TEST(ResumableJobTest, FailEndsTheJobWithTheBestDocumentItHas) {
  struct Case {
    const char* name;
    bool resumed;
    std::string kept;
    std::string sent;
  };
  const std::string resumed_doc = R"({"plan_id":5,"actions":[1]})";
  for (const Case& c : {
           Case{"new job before any document", false, "", "{}"},
           Case{"new job with a document", false, "{\"step\":2}", "{\"step\":2}"},
           // The job must not stay RUNNING, and its document must survive.
           Case{"resumed job before any document", true, "", resumed_doc},
           Case{"resumed job with a newer document", true, "{\"step\":3}", "{\"step\":3}"},
       }) {
    SCOPED_TRACE(c.name);
    RecordingJobService service;
    ResumableJob job(service, "m");
    if (c.resumed) {
      job.resume(resume_record(resumed_doc));
    } else {
      job.start("key", 5, 1, vrk::LOCAL_OFFLINE);
      service.calls.clear();
    }
    // Keeping a document only stores it. The single call counted after fail() shows that neither
    // of these two lines sends anything.
    job.keep_document(c.kept);
    job.keep_document(""); // an empty text keeps the last one
    job.fail();
    ASSERT_EQ(service.calls.size(), 1u);
    EXPECT_EQ(service.calls[0].kind, "final");
    EXPECT_EQ(service.calls[0].record.status, vrk::ImageRestoreJob::FAILED);
    EXPECT_EQ(service.calls[0].record.state, c.sent);
  }
}

TEST(ResumableJobTest, AbandonSendsTheResumeRecordAsItWas) {
  RecordingJobService service;
  ResumableJob job(service, "m");
  // Without a resume record there is nothing to abandon, so no request is made.
  job.abandon();
  EXPECT_TRUE(service.calls.empty());
  const virel::ImageRestoreJobRecord record = resume_record(R"({"plan_id":5})");
  job.resume(record);
  job.abandon();
  ASSERT_EQ(service.calls.size(), 1u);
  // Only the status differs from the record passed in. Plan id 99 and resume count 2 stay as they
  // were, whereas an update of a resumed job sends the document's plan id and the raised count.
  virel::ImageRestoreJobRecord expected = record;
  expected.status = vrk::ImageRestoreJob::ABANDONED;
  EXPECT_EQ(service.calls[0].record, expected);
}

TEST(ResumableJobTest, ServiceErrorsGoNoFurther) {
  RecordingJobService service;
  ResumableJob job(service, "m");
  job.resume(resume_record(R"({"plan_id":5})"));
  // Set after the resume, so the job is a resumed one with a document when the failures begin.
  service.throw_on_update = true;
  // An exception from the service must not break off a running restore, so each of these calls has
  // to swallow it.
  EXPECT_NO_THROW(job.update(vrk::ImageRestoreJob::RUNNING, "{}", false));
  EXPECT_NO_THROW(job.update(vrk::ImageRestoreJob::COMPLETED, "{}", true));
  EXPECT_NO_THROW(job.count_resume(vrk::ImageRestoreJob::PROCESSING));
  EXPECT_NO_THROW(job.fail());
  EXPECT_NO_THROW(job.abandon());
}

} // namespace
} // namespace vrui::workflows
