/*
 * Checks how restore jobs are started, updated and listed through the replicator wrappers, and how
 * large a reply the client accepts. Most tests register a job, change the local record, send it
 * with an update wrapper and compare the server's stored job or recorded updates with it. Listing
 * and the active token lookup take no restore token, so an earlier call must have signed in. Times
 * are checked by reading the clock before and after a call and expecting the stamp to lie between
 * the two.
 */
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/tests/log_capture.h"
#include "platform/machine.h"
#include "service/grpc_errors.h"
#include "service/replicator_call_runner.h"
#include "service/replicator_calls.h"
#include "service/tests/replicator_test_support.h"

namespace virel {
namespace {

using testbed::ReplicatorTestServer;
using testing::kRestoreToken;
using testing::LogCapture;
using testing::ReplicatorClient;

constexpr const char* kMachine = "{0a1b2c3d-0000-4e5f-8a9b-00c0ffee0102}";

// Drops the fraction of a second, so a stamp may equal either bound and the range checks have to
// be inclusive.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The server is declared before the client because members are built in that order and the client
// is constructed from it; destruction runs the other way round. Building the client makes no call,
// so the token may still be registered in the constructor's body.
class ReplicatorJobsTest : public ::testing::Test {
protected:
  ReplicatorJobsTest() : client(server) { server.accept_restore_token(kRestoreToken); }

  // A job registered through the tool, as the service lists it back.
  ImageRestoreJobRecord started_job() {
    const StartedImageRestoreJob started =
        start_image_restore_job(kRestoreToken, 5, 50, kMachine, "{\"page\":1}", vrk::STREAMING, "10.0.0.2");
    EXPECT_TRUE(started.status);
    // Passes no restore token and relies on the session that the start call above opened.
    const auto jobs = get_image_restore_job(kMachine, started.job_guid);
    if (jobs.size() != 1) {
      ADD_FAILURE() << "job not listed";
      return {};
    }
    return jobs[0];
  }

  ReplicatorTestServer server;
  ReplicatorClient client;
};

TEST_F(ReplicatorJobsTest, StartRegistersANewProcessingJob) {
  const int64_t before = now_seconds();
  const StartedImageRestoreJob started =
      start_image_restore_job(kRestoreToken, 5, 50, kMachine, "{\"page\":1}", vrk::STREAMING, "10.0.0.2");
  const int64_t after = now_seconds();
  EXPECT_TRUE(started.status);
  // regex_match has to cover the whole text, so the guid is a lower-case version 4 UUID without
  // braces around it.
  EXPECT_TRUE(std::regex_match(started.job_guid,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << started.job_guid;

  const auto stored = server.image_restore_jobs();
  ASSERT_EQ(stored.count(started.job_guid), 1u);
  const vrk::ImageRestoreJob& job = stored.at(started.job_guid);
  EXPECT_EQ(job.token(), kRestoreToken);
  EXPECT_EQ(job.plan_id(), 5);
  EXPECT_EQ(job.job_id(), 50);
  EXPECT_EQ(job.machine_uuid(), kMachine);
  EXPECT_EQ(job.ip_address(), "10.0.0.2");
  EXPECT_EQ(job.state(), "{\"page\":1}");
  EXPECT_EQ(job.status(), vrk::ImageRestoreJob::PROCESSING);
  EXPECT_EQ(job.restore_type(), vrk::STREAMING);
  // The tool sends no times: the service keeps its own.
  const auto sent = server.job_starts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].start_time(), 0);
  EXPECT_EQ(sent[0].end_time(), 0);
  EXPECT_EQ(sent[0].updated_time(), 0);
  EXPECT_GE(job.start_time(), before);
  EXPECT_LE(job.start_time(), after);
  EXPECT_EQ(job.end_time(), 0);
  EXPECT_TRUE(job.error_message().empty());
  EXPECT_EQ(server.sign_ins().at(0).dxq_token(), kRestoreToken);

  // The listing sends the wrapper's guid: only that job comes back.
  start_image_restore_job(kRestoreToken, 5, 51, kMachine, "", vrk::DOWNLOAD, "10.0.0.2");
  const auto listed = get_image_restore_job(kMachine, started.job_guid);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], ImageRestoreJobRecord::from_proto(job));
  EXPECT_TRUE(server.violations().empty());
}

// The type is checked ahead of the sign-in, so the server sees no call at all. The error is both
// logged and thrown.
TEST_F(ReplicatorJobsTest, RestoreTypeNoneThrowsBeforeAnyTraffic) {
  // Only the guid is set, and the two updates are rejected for the restore type the record has by
  // default.
  ImageRestoreJobRecord record;
  record.guid = "rj";
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"start", [] { start_image_restore_job(kRestoreToken, 5, 50, kMachine, "", vrk::RESTORE_JOB_TYPE_NONE, ""); }},
      {"state", [&] { update_image_restore_job_state(record); }},
      {"resume count", [&] { update_image_restore_job_resume_count(record); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    LogCapture log;
    try {
      call();
      ADD_FAILURE() << "no exception";
    } catch (const zuz_error& error) {
      EXPECT_STREQ(error.what(), "ImageRestoreJobType::None is an invalid restore job type");
    }
    EXPECT_NE(log.text().find("ImageRestoreJobType::None is an invalid restore job type"), std::string::npos);
  }
  EXPECT_TRUE(server.calls().empty());
}

// The update wrappers take the record by reference and may change it. RUNNING leaves it as it was,
// while COMPLETED writes the current time into the caller's end_time and sends that same value.
TEST_F(ReplicatorJobsTest, CompletedStateCarriesTheEndTimeOfNow) {
  ImageRestoreJobRecord record = started_job();
  record.status = vrk::ImageRestoreJob::RUNNING;
  // Copied before the call, to show afterwards that the update left the record alone and to build
  // the message expected at the server.
  ImageRestoreJobRecord unchanged = record;
  ASSERT_TRUE(update_image_restore_job_state(record));
  EXPECT_EQ(record, unchanged);

  record.status = vrk::ImageRestoreJob::COMPLETED;
  const int64_t before = now_seconds();
  ASSERT_TRUE(update_image_restore_job_state(record));
  const int64_t after = now_seconds();
  ASSERT_TRUE(record.end_time.has_value());
  EXPECT_GE(*record.end_time, before);
  EXPECT_LE(*record.end_time, after);

  const auto updates = server.updates();
  ASSERT_EQ(updates.size(), 2u);
  vrk::ImageRestoreJob expected;
  unchanged.to_proto(expected);
  // Comparing the serialized messages covers all their fields at once, including ones a list of
  // single checks would miss.
  EXPECT_EQ(updates[0].job.SerializeAsString(), expected.SerializeAsString());
  EXPECT_EQ(updates[1].job.end_time(), *record.end_time);
  EXPECT_EQ(updates[1].job.status(), vrk::ImageRestoreJob::COMPLETED);
}

// A failed update is not thrown but reported as false, with a line in the log. The first two
// wrappers add the service's message to that line and the third leaves it out.
TEST_F(ReplicatorJobsTest, UpdatesReportWhetherTheServiceTookThem) {
  const ImageRestoreJobRecord job = started_job();
  struct Case {
    const char* method;
    std::function<bool(ImageRestoreJobRecord&)> update;
    const char* logged;
  };
  const Case cases[] = {
      {"UpdateImageRestoreJob", [](ImageRestoreJobRecord& r) { return update_image_restore_job_state(r); },
       "update_image_restore_job_state failed to complete the request. : service down\n"},
      {"UpdateImageRestoreJobResumeCount",
       [](ImageRestoreJobRecord& r) { return update_image_restore_job_resume_count(r); },
       "update_image_restore_job_resume_count failed to complete the request. : service down\n"},
      {"UpdateImageRestoreState", [](ImageRestoreJobRecord& r) { return update_image_restore_state(r); },
       "update_image_restore_state failed to complete the request.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Works on a copy, because the updates can modify the record they are given.
    ImageRestoreJobRecord record = job;
    record.resume_count = 4;
    // Fails one call only. UNAVAILABLE is not retried, so the first update returns false and the
    // second, with the same record, goes through.
    server.fail_next(c.method, 1, grpc::StatusCode::UNAVAILABLE, "service down");
    LogCapture log;
    EXPECT_FALSE(c.update(record));
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    EXPECT_TRUE(c.update(record));
    EXPECT_EQ(server.updates().back().method, c.method);
    EXPECT_EQ(server.image_restore_jobs().at(job.guid).resume_count(), 4);
  }
  EXPECT_TRUE(server.violations().empty());
}

// An update sent without a start time must not erase the one the service holds, and the service
// sets the updated time itself.
TEST_F(ReplicatorJobsTest, TheServiceKeepsTheStartAndStampsEachUpdate) {
  const ImageRestoreJobRecord listed = started_job();
  ASSERT_TRUE(listed.start_time.has_value());
  const int64_t started = *listed.start_time;
  struct Case {
    const char* name;
    std::function<bool(ImageRestoreJobRecord&)> update;
  };
  const Case cases[] = {
      {"state", [](ImageRestoreJobRecord& r) { return update_image_restore_job_state(r); }},
      {"resume count", [](ImageRestoreJobRecord& r) { return update_image_restore_job_resume_count(r); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tool's own record of a job it started holds no times.
    ImageRestoreJobRecord record = listed;
    // Both times are cleared, so whatever the listing shows afterwards comes from the service and
    // not from this record.
    record.start_time.reset();
    record.updated_time.reset();
    record.status = vrk::ImageRestoreJob::RUNNING;
    const int64_t before = now_seconds();
    ASSERT_TRUE(c.update(record));
    const int64_t after = now_seconds();
    const auto jobs = get_image_restore_job(kMachine, listed.guid);
    ASSERT_EQ(jobs.size(), 1u);
    // Compares an optional with a plain number; an empty optional is unequal to any number, so
    // this also checks that the time is present.
    EXPECT_EQ(jobs[0].start_time, started);
    ASSERT_TRUE(jobs[0].updated_time.has_value());
    EXPECT_GE(*jobs[0].updated_time, before);
    EXPECT_LE(*jobs[0].updated_time, after);
  }
}

TEST_F(ReplicatorJobsTest, ListedRestoreJobsKeepTheLow32BitsOfTheResumeCount) {
  vrk::ImageRestoreJob job;
  job.set_guid("rj-1");
  job.set_machine_uuid(kMachine);
  // The value is 4294967299, or 2^32 + 3. Keeping the low 32 bits leaves 3.
  job.set_resume_count((int64_t{1} << 32) + 3);
  job.set_restore_type(vrk::STREAMING);
  server.add_image_restore_job(job);
  // Listing relies on a session from an earlier sign-in, as the pages do.
  client.manager().create_credentials(kRestoreToken);
  const auto listed = get_image_restore_job(kMachine, "rj-1");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].resume_count, 3);
  // Fields left unset in the message come back as empty optionals, not as empty text or 0.
  EXPECT_FALSE(listed[0].token.has_value());
  EXPECT_FALSE(listed[0].start_time.has_value());
}

TEST_F(ReplicatorJobsTest, ActiveRestoreTokenOrEmptyText) {
  server.set_active_restore_token(kMachine, "active-key");
  client.manager().create_credentials(kRestoreToken);
  EXPECT_EQ(get_active_restore_token(kMachine), "active-key");
  // An unknown machine and a failed call both give empty text; only the log line checked below
  // tells them apart.
  EXPECT_EQ(get_active_restore_token("{other}"), "");

  server.fail_next("GetActiveRestoreToken", 1, grpc::StatusCode::INTERNAL, "broken");
  LogCapture log;
  EXPECT_EQ(get_active_restore_token(kMachine), "");
  EXPECT_NE(log.text().find("get_active_restore_token failed to complete the request. : broken"), std::string::npos);
}

// The bytes of a GetActiveRestoreToken reply whose token makes it exactly
// `size` bytes long.
std::string token_for_reply_of(size_t size) {
  vrk::GetActiveImageRestoreTokenResponse reply;
  // The field's overhead is its tag and a varint length, which takes four bytes for tokens from 2
  // MiB to just under 256 MiB. Starting six bytes short leaves the loop only a few steps. The size
  // must be at least 6, or the unsigned subtraction wraps around.
  size_t token = size - 6;
  for (;; ++token) {
    reply.set_token(std::string(token, 'k'));
    if (reply.ByteSizeLong() >= size) break;
  }
  // The length prefix sometimes grows by a byte together with the token, so the reply grows by two
  // and skips a size. With a one-byte tag, 127 characters give 129 bytes and 128 give 131, so 130
  // cannot be met.
  if (reply.ByteSizeLong() != size) throw std::runtime_error("no token fits");
  return reply.token();
}

// The limit in force is the larger of the configured size and gRPC's own 4 MiB. With "2M" a reply
// of 4 MiB still passes, and with "4M" one more byte is refused.
TEST(ReplicatorReceiveLimit, ConfiguredSizeAboveTheLibraryLimitRaisesIt) {
  constexpr size_t kMiB = 1024 * 1024;
  struct Case {
    const char* setting; // nullptr: not configured
    size_t reply;
    bool passes;
  };
  const Case cases[] = {
      {nullptr, 8 * kMiB, true}, // "8M" by default
      {nullptr, 8 * kMiB + 1, false}, {nullptr, 9 * kMiB, false},  {"8M", 8 * kMiB, true}, {"8M", 9 * kMiB, false},
      {"16M", 9 * kMiB, true},        {"4M", 4 * kMiB + 1, false}, // the library's own limit stays
      {"2M", 4 * kMiB, true},                                      // and is never lowered
  };
  ReplicatorTestServer server;
  server.accept_restore_token(kRestoreToken);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "default") + " / " + std::to_string(c.reply));
    const std::string token = token_for_reply_of(c.reply);
    server.set_active_restore_token(kMachine, token);
    // The size is part of the settings given at construction, so each row needs a new client,
    // while the server can be shared.
    ReplicatorClient client(
        server, c.setting ? std::string("replication_server:\n  max_receive_message_size: ") + c.setting + "\n" : "");
    vrk::GetActiveImageRestoreTokenRequest request;
    request.set_machine_uuid(kMachine);
    vrk::GetActiveImageRestoreTokenResponse response;
    try {
      // Called directly because get_active_restore_token would turn the error into empty text and
      // hide its code.
      call_replicator(request, response, &vrk::Replicator::Stub::GetActiveRestoreToken, kRestoreToken, 60, "");
      EXPECT_TRUE(c.passes);
      // Compares lengths only, so a mismatch prints two numbers instead of megabytes of text.
      EXPECT_EQ(response.token().size(), token.size());
    } catch (const grpc_code_error& error) {
      EXPECT_FALSE(c.passes);
      // This is the status gRPC gives for a message above the receive limit.
      EXPECT_EQ(error.code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << error.what();
    }
  }
}

} // namespace
} // namespace virel
