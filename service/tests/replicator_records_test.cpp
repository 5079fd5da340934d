/*
 * Checks how protobuf job messages turn into records and, for restore jobs, back again. A table
 * case holds two functions: one fills a message, the other fills a default record with what the
 * conversion must give. The loop converts the message and compares whole records, so a field that
 * is set without being named in the case fails too. Restore jobs are then written to a fresh
 * message whose bytes must equal those of the first. A separate table covers the resume count,
 * which is narrower in the record than in the message.
 */
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "service/image_job_record.h"
#include "service/image_restore_job_record.h"

namespace virel {
namespace {

// Each case sets some fields of a Job and states the record it must give;
// everything not named stays at its default on both sides.
TEST(ImageJobRecord, PresenceRulesOfTheJobFields) {
  struct Case {
    const char* name;
    // Both functions change the object they are given, so the loop owns the message and the
    // expected record and each case starts from fresh defaults.
    std::function<void(vrk::Job&)> set;
    std::function<void(ImageJobRecord&)> expect;
  };
  const Case cases[] = {
      {"empty job", [](vrk::Job&) {}, [](ImageJobRecord&) {}},
      {"plain fields are copied",
       [](vrk::Job& j) {
         // The numbers differ from each other so that two swapped fields would show up in the
         // comparison.
         j.set_plan_id(7);
         j.set_id(70);
         j.set_guid("g");
         j.set_created_at(1700000000);
         j.set_status(vrk::COMPLETED);
         j.set_total_files(3);
         j.set_total_bytes(4);
         j.set_files_uploaded(5);
         j.set_bytes_uploaded(6);
         j.set_total_actual(8);
         j.set_scheduled(true);
         j.set_destination(vrk::HYBRID);
         j.set_error_code(-2);
         // The expected record below has no entry for this text: setting it must not change the
         // result.
         j.set_plan_name("not kept");
       },
       [](ImageJobRecord& r) {
         r.plan_id = 7;
         r.job_id = 70;
         r.guid = "g";
         r.created_at = 1700000000;
         r.status = vrk::COMPLETED;
         r.total_files = 3;
         r.total_bytes = 4;
         r.files_uploaded = 5;
         r.bytes_uploaded = 6;
         r.total_actual = 8;
         r.scheduled = true;
         r.destination = vrk::HYBRID;
         r.error_code = -2;
       }},
      {"source needs both ids", [](vrk::Job& j) { j.set_source_plan_id(9); }, [](ImageJobRecord&) {}},
      {"source job without plan", [](vrk::Job& j) { j.set_source_job_id(9); }, [](ImageJobRecord&) {}},
      {"source with both ids",
       [](vrk::Job& j) {
         // The source is one pair, plan id first and job id second: 9 and 90 give {9, 90}. The two
         // cases above set only one of them and must leave the source absent.
         j.set_source_plan_id(9);
         j.set_source_job_id(90);
       },
       [](ImageJobRecord& r) { r.source = std::make_pair(int64_t{9}, int64_t{90}); }},
      {"non-zero times and codes",
       [](vrk::Job& j) {
         j.set_start_time(11);
         j.set_end_time(12);
         // A negative code counts as present just like a positive one.
         j.set_ext_error_code(-1);
       },
       [](ImageJobRecord& r) {
         r.start_time = 11;
         r.end_time = 12;
         r.ext_error_code = -1;
       }},
      {"non-empty texts",
       [](vrk::Job& j) {
         j.set_external_guid("x");
         // The layout stays plain text in the record, so even an empty JSON object is carried over
         // as the two characters it consists of.
         j.set_layout_json("{}");
         j.set_audit("a");
         j.set_ext_error("e");
         j.set_step("s");
       },
       [](ImageJobRecord& r) {
         r.external_guid = "x";
         r.layout_json = "{}";
         r.audit = "a";
         r.ext_error = "e";
         r.step = "s";
       }},
      {"with_warnings false is present", [](vrk::Job& j) { j.set_with_warnings(false); },
       [](ImageJobRecord& r) { r.with_warnings = false; }},
      {"with_warnings true", [](vrk::Job& j) { j.set_with_warnings(true); },
       [](ImageJobRecord& r) { r.with_warnings = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vrk::Job job;
    c.set(job);
    ImageJobRecord expected;
    c.expect(expected);
    EXPECT_EQ(ImageJobRecord::from_proto(job), expected);
  }
}

TEST(ImageRestoreJobRecord, PresenceRulesBothWays) {
  struct Case {
    const char* name;
    std::function<void(vrk::ImageRestoreJob&)> set;
    std::function<void(ImageRestoreJobRecord&)> expect;
  };
  // Each case is checked in both directions, so a message field set here must survive the way into
  // the record and out again.
  const Case cases[] = {
      {"empty job", [](vrk::ImageRestoreJob&) {}, [](ImageRestoreJobRecord&) {}},
      {"copied fields",
       [](vrk::ImageRestoreJob& j) {
         j.set_guid("g");
         j.set_ip_address("10.0.0.2");
         j.set_plan_id(5);
         j.set_job_id(50);
         j.set_machine_uuid("{m}");
         j.set_status(vrk::ImageRestoreJob::FAILED);
         j.set_state("{\"step\":1}");
         j.set_error_code(-7);
         // A small count that fits 32 bits; larger ones do not come back unchanged and have a test
         // of their own below.
         j.set_resume_count(3);
         j.set_restore_type(vrk::DOWNLOAD);
       },
       [](ImageRestoreJobRecord& r) {
         r.guid = "g";
         r.ip_address = "10.0.0.2";
         r.plan_id = 5;
         r.job_id = 50;
         r.machine_uuid = "{m}";
         r.status = vrk::ImageRestoreJob::FAILED;
         r.state = "{\"step\":1}";
         r.error_code = -7;
         r.resume_count = 3;
         r.restore_type = vrk::DOWNLOAD;
       }},
      {"optional fields present",
       [](vrk::ImageRestoreJob& j) {
         // These are the fields the record may lack. The empty job above covers their absence,
         // this case their presence.
         j.set_token("t");
         j.set_start_time(1);
         j.set_end_time(2);
         j.set_updated_time(3);
         j.set_error_message("boom");
       },
       [](ImageRestoreJobRecord& r) {
         r.token = "t";
         r.start_time = 1;
         r.end_time = 2;
         r.updated_time = 3;
         r.error_message = "boom";
       }},
      {"negative times are present", [](vrk::ImageRestoreJob& j) { j.set_start_time(-1); },
       [](ImageRestoreJobRecord& r) { r.start_time = -1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vrk::ImageRestoreJob job;
    c.set(job);
    ImageRestoreJobRecord expected;
    c.expect(expected);
    const ImageRestoreJobRecord record = ImageRestoreJobRecord::from_proto(job);
    EXPECT_EQ(record, expected);

    // Sent back, the record gives the same message: absent values stay unset
    // (proto3 leaves unset scalars out of the bytes).
    vrk::ImageRestoreJob sent;
    record.to_proto(sent);
    // Comparing bytes catches more than comparing records: a field that from_proto dropped would
    // be missing from the sent message even though the expected record did not mention it.
    EXPECT_EQ(sent.SerializeAsString(), job.SerializeAsString());
  }
}

TEST(ImageRestoreJobRecord, ResumeCountKeepsItsLow32Bits) {
  struct Case {
    int64_t service;
    int32_t record;
    int64_t sent_back;
  };
  // The record holds 32 bits where the service uses 64. 4'294'967'296 + 5 loses its high half and
  // becomes 5; 4'294'967'295 has all low bits set, becomes -1 and is sent back as -1, not as the
  // number received. The smallest value is written as -2'147'483'647 - 1 because 2'147'483'648
  // does not fit an int.
  const Case cases[] = {
      {0, 0, 0},
      {2'147'483'647, 2'147'483'647, 2'147'483'647},
      {2'147'483'648, -2'147'483'647 - 1, -2'147'483'648},
      {4'294'967'295, -1, -1},
      {4'294'967'296 + 5, 5, 5},
      {-1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    vrk::ImageRestoreJob job;
    job.set_resume_count(c.service);
    const ImageRestoreJobRecord record = ImageRestoreJobRecord::from_proto(job);
    EXPECT_EQ(record.resume_count, c.record);
    // A fresh message, so the value checked below can only come from to_proto.
    vrk::ImageRestoreJob sent;
    record.to_proto(sent);
    EXPECT_EQ(sent.resume_count(), c.sent_back); // widened with its sign
  }
}

} // namespace
} // namespace virel
