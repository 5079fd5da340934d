// The wire form of the protocol's messages, checked against known
// encodings and against the protocol compiler's own encoder.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/brennick.pb.h"
#include "protocol/common.pb.h"
#include "protocol/rest.pb.h"
#include "protocol/tests/protocol_test_support.h"

namespace virel {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using testing::bytes_from_hex;
using ::testing::HasSubstr;
using testing::hex_of;
using testing::ProtobufLogCapture;
using testing::protoc_encode;

using Builder = std::function<std::unique_ptr<Message>()>;

// Compares the bytes of generated protobuf messages with fixed hex strings and with what protoc
// makes of the same message in text format. A Builder puts off making a message until its test row
// runs: make fills a fresh one through setters, and parsed_from reads one from bytes.
// GoldenEncodings takes each row of golden_rows() through writing, sizing, reading back and, where
// the row has text, protoc. The other tests cover what such rows do not show: presence and
// defaults after reading, types that share a shape, unknown fields, and the treatment of invalid
// UTF-8 in each string and bytes field. Bytes are mostly compared as hex text, so that a failure
// prints legibly.
template <typename M, typename Fill>
Builder make(Fill fill) {
  // The fill function is copied into the closure, because the builder runs long after make has
  // returned. The concrete pointer becomes a pointer to Message when std::function hands it back.
  return [fill] {
    auto message = std::make_unique<M>();
    fill(*message);
    return message;
  };
}

// For messages that setters cannot produce, such as one that carries unknown fields. A parse
// failure is recorded when the builder runs, so it appears under the trace of the row in question.
template <typename M>
Builder parsed_from(std::string hex) {
  return [hex] {
    auto message = std::make_unique<M>();
    EXPECT_TRUE(message->ParseFromString(bytes_from_hex(hex)));
    return message;
  };
}

// Rows that set one oneof member after another, carry unknown fields or
// invalid UTF-8 cannot be written in text format.
constexpr std::nullopt_t kCppOnly = std::nullopt;

// The wire pointer does not own its text, so what it points to must live as long as the row.
// Literals do; a composed string has to be kept elsewhere.
struct GoldenRow {
  const char* what;
  Builder build;
  // No value skips the protoc comparison. An empty string does not: it is the text of an empty
  // message and is still encoded.
  std::optional<std::string> text; // the same message in text format
  const char* wire;                // the encoding, in hex
  // False only affects reading: the message is still written and must still match wire.
  bool parses = true;              // false: the encoding is refused on reading
};

// The varint of -1. Negative enum and int32 values are sign-extended to 64 bits, and at seven bits
// a byte that takes nine bytes of FF for 63 bits and a final 01 for the last one.
const std::string kMinusOne = "FF FF FF FF FF FF FF FF FF 01";
// 300.0 as a little-endian double: 300 is 1.171875 times 2 to the 8th, which gives the bits
// 4072C00000000000, stored with the lowest byte first.
const std::string kDouble300 = "00 00 00 00 00 C0 72 40";

// A field starts with a key, the field number times 8 plus the wire type. Above 15 the key takes
// two bytes: field 24 as a varint is 192, written C0 01. Plain fields at their default are left
// out, while fields with presence, oneof members and set sub-messages are written even when zero
// or empty. A map entry writes key and value in any case, so 0 to 0 gives 5A 04 08 00 10 00.
std::vector<GoldenRow> golden_rows() {
  // These strings are static because rows keep only their c_str() pointers, which are still read
  // after this function has returned. Key 18 is field 3 as a varint.
  static const std::string minus_one_18 = "18 " + kMinusOne;
  static const std::string minus_one_10 = "10 " + kMinusOne;
  static const std::string local_s3 = "50 " + kMinusOne;
  // Key 19 is field 3 with wire type 1, eight fixed bytes, so no length stands before the double.
  static const std::string seconds_300 = "19 " + kDouble300;
  static const std::string extend_300 = "08 01 11 " + kDouble300;
  return {
      // Encoding rules of the three files.
      {"Job.with_warnings false is present", make<vrk::Job>([](auto& m) { m.set_with_warnings(false); }),
       "with_warnings: false", "C0 01 00"},
      {"RestorePlan.block_indexes packed", make<vrk::RestorePlan>([](auto& m) {
         // A packed field has one key and one length, which counts bytes and not elements: three
         // numbers take four bytes here. 300 is split into its low seven bits, 2C, marked as
         // continued (AC), and the remaining 2 (02).
         m.add_block_indexes(1);
         m.add_block_indexes(2);
         m.add_block_indexes(300);
       }),
       "block_indexes: [1, 2, 300]", "3A 04 01 02 AC 02"},
      {"ImageRestorePlan.provider LOCAL_S3 takes ten bytes",
       make<vrk::ImageRestorePlan>([](auto& m) { m.set_provider(vrk::LOCAL_S3); }), "provider: LOCAL_S3",
       local_s3.c_str()},
      {"ImageRestorePlan.provider outside the enumeration",
       make<vrk::ImageRestorePlan>([](auto& m) { m.set_provider(static_cast<vrk::Provider>(7)); }), "provider: 7",
       "50 07"},
      {"ImageRestorePlan field 8 before field 10 on the wire", make<vrk::ImageRestorePlan>([](auto& m) {
         // The fields are set in the opposite order on purpose of the row: the encoding follows
         // field numbers, so key 42 (field 8) precedes key 50 (field 10).
         m.set_provider(vrk::WASABI);
         m.set_encryption_key("k");
       }),
       "provider: WASABI encryption_key: \"k\"", "42 01 6B 50 01"},
      {"RestorePlan.name invalid UTF-8 is still written",
       make<vrk::RestorePlan>([](auto& m) { m.set_name("\xC3\x28"); }), kCppOnly, "0A 02 C3 28", false},
      {"RestorePlan.hash takes any bytes", make<vrk::RestorePlan>([](auto& m) { m.set_hash("\xC3\x28"); }),
       "hash: \"\\303(\"", "1A 02 C3 28"},
      {"unknown fields follow the known ones", parsed_from<vrk::GetNodeMaxIdsResponse>("08 07 4A 00"), kCppOnly,
       "4A 00 08 07"},
      {"VirelRestorePlan.encryption_type 2 (open enumeration)",
       make<vrk::VirelRestorePlan>([](auto& m) { m.set_encryption_type(static_cast<vrk::VirelEncryptionType>(2)); }),
       "encryption_type: 2", "28 02"},

      // Image restore and storage locks.
      {"CreateNodeStorageLockRequest READ_LOCK leaves field 2 out",
       make<vrk::CreateNodeStorageLockRequest>([](auto& m) {
         // READ_LOCK is the zero value of its enumeration and the field has no presence, so only
         // the namespace reaches the wire. A reader cannot tell a lock type that was set to
         // READ_LOCK from one that was never set.
         m.set_namespace_id("ns");
         m.set_lock_type(vrk::READ_LOCK);
       }),
       "namespace_id: \"ns\" lock_type: READ_LOCK", "0A 02 6E 73"},
      {"CreateNodeStorageLockRequest zero seconds",
       make<vrk::CreateNodeStorageLockRequest>([](auto& m) { m.set_seconds(0.0); }), "seconds: 0", ""},
      {"CreateNodeStorageLockRequest 300 seconds",
       make<vrk::CreateNodeStorageLockRequest>([](auto& m) { m.set_seconds(300.0); }), "seconds: 300",
       seconds_300.c_str()},
      {"ExtendNodeStorageLockRequest 300 seconds", make<vrk::ExtendNodeStorageLockRequest>([](auto& m) {
         // 08 01 is the lock id; key 11, field 2 with eight fixed bytes, introduces the double.
         m.set_lock_id(1);
         m.set_seconds(300.0);
       }),
       "lock_id: 1 seconds: 300", extend_300.c_str()},
      {"GetImageRestoreJobRequest as the tool builds it", make<vrk::GetImageRestoreJobRequest>([](auto& m) {
         // Only the machine uuid differs from its default. The other three setters leave no trace
         // in the bytes, although the text form names all four fields.
         m.set_machine_uuid("m");
         m.set_job_guid("");
         m.set_plan_id(0);
         m.set_restore_type(vrk::RESTORE_JOB_TYPE_NONE);
       }),
       "machine_uuid: \"m\" job_guid: \"\" plan_id: 0 restore_type: RESTORE_JOB_TYPE_NONE", "0A 01 6D"},
      {"StartImageRestoreJobRequest as the tool builds it", make<vrk::StartImageRestoreJobRequest>([](auto& m) {
         // The sub-message is preceded by its length, 13 in hex, which is 19 bytes. The token, set
         // early here, comes after the state because its field number is 12 and that of the state
         // is 9.
         auto& job = *m.mutable_restore_job();
         job.set_guid("g");
         job.set_ip_address("");
         job.set_token("t");
         job.set_plan_id(3);
         job.set_job_id(4);
         job.set_machine_uuid("m");
         // PROCESSING is the zero value of the status, so it is missing from the expected bytes,
         // as are the empty address, the error code 0 and the resume count 0.
         job.set_status(vrk::ImageRestoreJob::PROCESSING);
         job.set_state("{}");
         job.set_error_code(0);
         job.set_resume_count(0);
         job.set_restore_type(vrk::STREAMING);
       }),
       "restore_job { guid: \"g\" ip_address: \"\" plan_id: 3 machine_uuid: \"m\" status: PROCESSING state: \"{}\" "
       "error_code: 0 token: \"t\" job_id: 4 resume_count: 0 restore_type: STREAMING }",
       "0A 13 0A 01 67 18 03 22 01 6D 4A 02 7B 7D 62 01 74 68 04 78 01"},
      {"GetImageJobsWithDataResponse with a job",
       make<vrk::GetImageJobsWithDataResponse>([](auto& m) { m.mutable_job()->set_id(5); }), "job { id: 5 }",
       "0A 02 10 05"},
      {"GetPlansRequest", make<vrk::GetPlansRequest>([](auto&) {}), "", ""},
      {"ExtendNodeStorageLockResponse", make<vrk::ExtendNodeStorageLockResponse>([](auto&) {}), "", ""},
      {"ReleaseNodeStorageLockResponse", make<vrk::ReleaseNodeStorageLockResponse>([](auto&) {}), "", ""},

      // Agent session, events, plans, jobs and logs.
      {"AuthenticateRequest.architecture empty but set",
       make<vrk::AuthenticateRequest>([](auto& m) { m.set_architecture(""); }), "architecture: \"\"", "42 00"},
      {"AuthenticateRequest empty version, no architecture",
       make<vrk::AuthenticateRequest>([](auto& m) { m.set_version(""); }), "version: \"\"", ""},
      {"AuthenticateRequest.pending_auth_guids one field each", make<vrk::AuthenticateRequest>([](auto& m) {
         // Strings are never packed, so each element repeats the key 3A and has its own length.
         m.add_pending_auth_guids("a");
         m.add_pending_auth_guids("b");
       }),
       "pending_auth_guids: [\"a\", \"b\"]", "3A 01 61 3A 01 62"},
      {"AuthenticateResponse.overlay_percentage_threshold unsigned",
       make<vrk::AuthenticateResponse>([](auto& m) { m.set_overlay_percentage_threshold(4294967295u); }),
       "overlay_percentage_threshold: 4294967295", "40 FF FF FF FF 0F"},
      {"AuthenticateResponse.action_required -1",
       make<vrk::AuthenticateResponse>([](auto& m) { m.set_action_required(-1); }), "action_required: -1",
       minus_one_18.c_str()},
      {"Event.Revision.size_diff 0 with a two-byte key", make<vrk::Event_Revision>([](auto& m) { m.set_size_diff(0); }),
       "size_diff: 0", "80 01 00"},
      {"Event.Revision.virel_revision_stats empty but set",
       make<vrk::Event_Revision>([](auto& m) { m.mutable_virel_revision_stats(); }), "virel_revision_stats {}",
       "72 00"},
      {"Event with id 0 and type CreateFile", make<vrk::Event>([](auto& m) {
         // Neither field tracks presence and CreateFile is the zero value, so an event filled in
         // like this is encoded exactly like an untouched one.
         m.set_id(0);
         m.set_type(vrk::Event::CreateFile);
       }),
       "id: 0 type: CreateFile", ""},
      {"PushEventsRequest empty", make<vrk::PushEventsRequest>([](auto&) {}), "", ""},
      {"PushEventsRequest last_event only", make<vrk::PushEventsRequest>([](auto& m) { m.set_last_event(true); }),
       "last_event: true", "18 01"},
      {"PushEventsRequest with an empty event", make<vrk::PushEventsRequest>([](auto& m) { m.mutable_event(); }),
       "event {}", "0A 00"},
      {"PushEventsRequest hashes set after event", make<vrk::PushEventsRequest>([](auto& m) {
         // The event and the hashes belong to one oneof. Choosing the hashes discards the event
         // with its id 9, and the empty hashes are still written as 12 00, because the choice
         // itself has to survive.
         m.mutable_event()->set_id(9);
         m.mutable_hashes();
       }),
       kCppOnly, "12 00"},
      {"PushEventsRequest member first, then the flags", make<vrk::PushEventsRequest>([](auto& m) {
         // The setters run in reverse order of the field numbers; the bytes still come out as
         // fields 2, 3 and 4.
         m.set_will_set_last_event(true);
         m.set_last_event(true);
         m.mutable_hashes();
       }),
       "hashes {} last_event: true will_set_last_event: true", "12 00 18 01 20 01"},
      {"PushEventsRequest.RevisionHashes packed offsets, one field per hash",
       make<vrk::PushEventsRequest_RevisionHashes>([](auto& m) {
         // Both kinds of repeated field side by side: each hash has its own key and length, while
         // the two offsets share one key and a length of three bytes.
         m.add_block_hashes("a");
         m.add_block_hashes("b");
         m.add_block_offsets(1);
         m.add_block_offsets(300);
       }),
       "block_hashes: \"a\" block_hashes: \"b\" block_offsets: [1, 300]", "0A 01 61 0A 01 62 12 03 01 AC 02"},
      {"PushUpsyncPhysicalsRequest.physical_ids packed", make<vrk::PushUpsyncPhysicalsRequest>([](auto& m) {
         // The length 03 covers one byte for 1 and two bytes for 300.
         m.add_physical_ids(1);
         m.add_physical_ids(300);
       }),
       "physical_ids: [1, 300]", "1A 03 01 AC 02"},
      {"GetNodeMaxIdsResponse.action_required entry 5 to 1",
       make<vrk::GetNodeMaxIdsResponse>([](auto& m) { (*m.mutable_action_required())[5] = 1; }),
       "action_required { key: 5 value: 1 }", "5A 04 08 05 10 01"},
      {"GetNodeMaxIdsResponse.action_required entry 0 to 0",
       make<vrk::GetNodeMaxIdsResponse>([](auto& m) { (*m.mutable_action_required())[0] = 0; }),
       "action_required { key: 0 value: 0 }", "5A 04 08 00 10 00"},
      {"GetNodeMaxIdsResponse.plan_max_ids entry",
       make<vrk::GetNodeMaxIdsResponse>([](auto& m) { (*m.mutable_plan_max_ids())[1].set_log_id(2); }),
       "plan_max_ids { key: 1 value { log_id: 2 } }", "52 06 08 01 12 02 38 02"},

      // Storage maintenance, statistics and agent tasks.
      {"PushNasTrimmedPhysicalsRequest", make<vrk::PushNasTrimmedPhysicalsRequest>([](auto& m) {
         // 08 05 is the plan id; the list follows under key 12 with a length of four, since only
         // 300 needs a second byte.
         m.set_plan_id(5);
         m.add_physical_ids(1);
         m.add_physical_ids(2);
         m.add_physical_ids(300);
       }),
       "plan_id: 5 physical_ids: [1, 2, 300]", "08 05 12 04 01 02 AC 02"},
      {"GetNasPhysicalsToTrimRequest with one plan", make<vrk::GetNasPhysicalsToTrimRequest>([](auto& m) {
         // The plain ids are packed under key 0A, while each plan is a sub-message under key 12.
         // The one here has five bytes: two for the id 7 and three for 300 with its key.
         m.add_plan_ids(7);
         auto& plan = *m.add_plans();
         plan.set_plan_id(7);
         plan.set_last_physical_id(300);
       }),
       "plan_ids: 7 plans { plan_id: 7 last_physical_id: 300 }", "0A 01 07 12 05 08 07 10 AC 02"},
      {"GetNasPhysicalsToTrimResponse may_be_more",
       make<vrk::GetNasPhysicalsToTrimResponse>([](auto& m) { m.set_may_be_more(true); }), "may_be_more: true",
       "10 01"},
      {"GetNasPhysicalsToTrimResponse nothing more",
       make<vrk::GetNasPhysicalsToTrimResponse>([](auto& m) { m.set_may_be_more(false); }), "may_be_more: false", ""},
      {"GetNasPhysicalsToTrimResponse.Trimmed empty list",
       make<vrk::GetNasPhysicalsToTrimResponse_Trimmed>([](auto& m) { m.mutable_physical_ids(); }), "", ""},
      {"NullableStorageUsage null false is written",
       make<vrk::NullableStorageUsage>([](auto& m) { m.set_null(false); }), "null: false", "08 00"},
      {"NullableStorageUsage empty value is written",
       make<vrk::NullableStorageUsage>([](auto& m) { m.mutable_value(); }), "value {}", "12 00"},
      {"NullableStorageUsage value 1 and 2", make<vrk::NullableStorageUsage>([](auto& m) {
         // The second mutable_value() returns the value already chosen and does not reset it, so
         // bytes and count end up in the same sub-message.
         m.mutable_value()->set_bytes(1);
         m.mutable_value()->set_count(2);
       }),
       "value { bytes: 1 count: 2 }", "12 04 08 01 10 02"},
      {"NullableStorageUsage nothing chosen", make<vrk::NullableStorageUsage>([](auto&) {}), "", ""},
      {"NullableStorageUsage null chosen after value", make<vrk::NullableStorageUsage>([](auto& m) {
         // Setting null switches the oneof, so the value and its byte count are dropped and only
         // 08 01 remains.
         m.mutable_value()->set_bytes(1);
         m.set_null(true);
       }),
       kCppOnly, "08 01"},
      {"NullableOverlayStats null true", make<vrk::NullableOverlayStats>([](auto& m) { m.set_null(true); }),
       "null: true", "08 01"},
      {"PushVirelStorageUsageStatsRequest block_usage_nas set, nothing chosen",
       make<vrk::PushVirelStorageUsageStatsRequest>([](auto& m) { m.mutable_block_usage_nas(); }), "block_usage_nas {}",
       "12 00"},
      {"PushVirelStorageUsageStatsRequest overlay_s3 null",
       make<vrk::PushVirelStorageUsageStatsRequest>([](auto& m) { m.mutable_overlay_s3()->set_null(true); }),
       "overlay_s3 { null: true }", "3A 02 08 01"},
      {"PushVirelStorageUsageStatsRequest unref_block_usage_s3",
       make<vrk::PushVirelStorageUsageStatsRequest>([](auto& m) { m.mutable_unref_block_usage_s3(); }),
       "unref_block_usage_s3 {}", "42 00"},
      {"PushVirelStorageUsageStatsRequest unref_block_usage_nas",
       make<vrk::PushVirelStorageUsageStatsRequest>([](auto& m) { m.mutable_unref_block_usage_nas(); }),
       "unref_block_usage_nas {}", "4A 00"},
      {"GetPhysicalResponse.Physical crc32_external empty but set",
       make<vrk::GetPhysicalResponse_Physical>([](auto& m) { m.set_crc32_external(""); }), "crc32_external: \"\"",
       "52 00"},
      {"GetPhysicalResponse.Physical on_s3",
       make<vrk::GetPhysicalResponse_Physical>([](auto& m) { m.set_on_s3(true); }), "on_s3: true", "40 01"},
      {"GetPhysicalResponse.Physical on_nas",
       make<vrk::GetPhysicalResponse_Physical>([](auto& m) { m.set_on_nas(true); }), "on_nas: true", "48 01"},
      {"GetPhysicalResponse empty physical", make<vrk::GetPhysicalResponse>([](auto& m) { m.mutable_physical(); }),
       "physical {}", "0A 00"},
      {"GetPhysicalResponse without physical", make<vrk::GetPhysicalResponse>([](auto&) {}), "", ""},
      {"RequestS3DeleteRequest one field per path", make<vrk::RequestS3DeleteRequest>([](auto& m) {
         // Each path repeats the key 12 with its own length, in the order of adding.
         m.set_bucket("b");
         m.add_s3_paths("x");
         m.add_s3_paths("y");
       }),
       "bucket: \"b\" s3_paths: [\"x\", \"y\"]", "0A 01 62 12 01 78 12 01 79"},
      {"GetVirelDeletedFilesResponse one entry", make<vrk::GetVirelDeletedFilesResponse>([](auto& m) {
         // The reference stays valid because the new element is owned by the message. Its length
         // 05 is two bytes for the id and three for the single guid.
         auto& entry = *m.add_deleted_files();
         entry.set_deleted_id(3);
         entry.add_file_guids("a");
       }),
       "deleted_files { deleted_id: 3 file_guids: \"a\" }", "0A 05 08 03 12 01 61"},
      {"AgentTask.priority -1", make<vrk::AgentTask>([](auto& m) { m.set_priority(-1); }), "priority: -1",
       minus_one_10.c_str()},
      {"GetSystemDefinitionsRequest LINUX",
       make<vrk::GetSystemDefinitionsRequest>([](auto& m) { m.set_operating_system(vrk::LINUX); }),
       "operating_system: LINUX", "08 02"},
      {"GetSystemDefinitionsRequest WINDOWS",
       make<vrk::GetSystemDefinitionsRequest>([](auto& m) { m.set_operating_system(vrk::WINDOWS); }),
       "operating_system: WINDOWS", ""},
      {"MarkAgentTaskAsExecutedRequest failed only",
       make<vrk::MarkAgentTaskAsExecutedRequest>([](auto& m) { m.set_failed(true); }), "failed: true", "10 01"},
      {"GetFilesToForceFullForPlanResponse.file_ids packed", make<vrk::GetFilesToForceFullForPlanResponse>([](auto& m) {
         // Numbers in a repeated field are packed here too: one key, then a length of three bytes
         // for two ids.
         m.add_file_ids(1);
         m.add_file_ids(300);
       }),
       "file_ids: [1, 300]", "0A 03 01 AC 02"},

      // File restore and credentials.
      {"RestoreJobFileFolderEntry folder set after file", make<vrk::RestoreJobFileFolderEntry>([](auto& m) {
         // Choosing the folder removes the file and its name. The empty folder is still written as
         // 12 00, so a reader can tell a folder entry from an entry with no member.
         m.mutable_file()->set_name("f");
         m.mutable_folder();
       }),
       kCppOnly, "12 00"},
      {"RestoreJobFileFolderEntry no member", make<vrk::RestoreJobFileFolderEntry>([](auto&) {}), "", ""},
      {"GetRestoreJobResponse.revision_id 0 but set",
       make<vrk::GetRestoreJobResponse>([](auto& m) { m.set_revision_id(0); }), "revision_id: 0", "38 00"},
      {"GetRestoreJobResponse.mount_restore_details empty but set",
       make<vrk::GetRestoreJobResponse>([](auto& m) { m.set_mount_restore_details(""); }),
       "mount_restore_details: \"\"", "42 00"},
      {"GetRestoreJobResponse.collision_handling -1",
       make<vrk::GetRestoreJobResponse>([](auto& m) { m.set_collision_handling(-1); }), "collision_handling: -1",
       minus_one_18.c_str()},
      {"VerifyAvailabilityOfRevisionsRequest.revision_ids packed",
       make<vrk::VerifyAvailabilityOfRevisionsRequest>([](auto& m) {
         // Key 12 stands once for both ids. With no ids at all the packed field is left out
         // altogether, as the next row shows.
         m.add_revision_ids(1);
         m.add_revision_ids(300);
       }),
       "revision_ids: [1, 300]", "12 03 01 AC 02"},
      {"VerifyAvailabilityOfRevisionsRequest without ids",
       make<vrk::VerifyAvailabilityOfRevisionsRequest>([](auto& m) { m.set_plan_id(1); }), "plan_id: 1", "08 01"},
      {"GetVirelMetaReadCredentialsRequest", make<vrk::GetVirelMetaReadCredentialsRequest>([](auto&) {}), "", ""},
      {"SetRestoreJobStatusResponse", make<vrk::SetRestoreJobStatusResponse>([](auto&) {}), "", ""},
      {"GetRestoreJobKeyResponse.key takes any bytes",
       make<vrk::GetRestoreJobKeyResponse>([](auto& m) { m.set_key("\xC3\x28"); }), "key: \"\\303(\"", "0A 02 C3 28"},
  };
}

TEST(WireFormatTest, GoldenEncodings) {
  for (const auto& row : golden_rows()) {
    SCOPED_TRACE(row.what);
    // One capture per row, made before the message is built, so it also catches what the runtime
    // logs while building. Captures share static storage, so two must not be alive together.
    ProtobufLogCapture quiet; // the invalid UTF-8 row is reported there
    const auto message = row.build();
    const std::string expected = bytes_from_hex(row.wire);
    // A row with a map field must keep to one entry, since protobuf does not fix the order of map
    // entries on the wire and a byte comparison would not be stable.
    EXPECT_EQ(hex_of(message->SerializeAsString()), hex_of(expected));
    // The computed size must agree with the bytes actually written.
    EXPECT_EQ(message->ByteSizeLong(), expected.size());

    // Reading the encoding back gives the same message.
    const std::unique_ptr<Message> read(message->New());
    // New() makes an empty message of the same concrete type. The row with invalid UTF-8 is
    // written without trouble but refused here, which is why the result is compared with
    // row.parses.
    EXPECT_EQ(read->ParseFromString(expected), row.parses);
    if (row.parses) {
      EXPECT_EQ(hex_of(read->SerializeAsString()), hex_of(expected));
    }

    // Tests whether there is a text, not whether it is empty: rows with "" still go through protoc
    // and must yield no bytes.
    if (row.text) {
      // The full name comes from the schema, so a nested type is passed with dots, as
      // vrk.Event.Revision, and not under its C++ class name.
      const auto encoded = protoc_encode(message->GetDescriptor()->full_name(), *row.text);
      // ASSERT ends the whole test, so the rows after one that protoc rejects are not run.
      ASSERT_EQ(encoded.exit_code, 0) << encoded.err;
      EXPECT_EQ(hex_of(encoded.out), hex_of(expected)) << "protoc --encode of: " << *row.text;
    }
  }
}

TEST(WireFormatTest, ReadingGivesPresenceDefaultsAndOpenEnumerations) {
  vrk::Job job;
  // Field 24 with the value 0: the field counts as present although its value equals the default.
  ASSERT_TRUE(job.ParseFromString(bytes_from_hex("C0 01 00")));
  EXPECT_TRUE(job.has_with_warnings());
  EXPECT_FALSE(job.with_warnings());
  // ParseFromString clears the message first, so the flag read above is gone and does not carry
  // over.
  ASSERT_TRUE(job.ParseFromString(""));
  EXPECT_FALSE(job.has_with_warnings());

  // Unpacked input reads as the packed field does.
  vrk::RestorePlan unpacked;
  // Key 38 is field 7 as a single varint, repeated once for each element. The reader accepts this
  // form as well, but writing turns it into the packed form with key 3A.
  ASSERT_TRUE(unpacked.ParseFromString(bytes_from_hex("38 01 38 02 38 AC 02")));
  EXPECT_THAT(unpacked.block_indexes(), ::testing::ElementsAre(1, 2, 300));
  EXPECT_EQ(hex_of(unpacked.SerializeAsString()), "3A 04 01 02 AC 02");

  vrk::ImageRestorePlan plan;
  ASSERT_TRUE(plan.ParseFromString(bytes_from_hex("50 " + kMinusOne)));
  EXPECT_EQ(plan.provider(), vrk::LOCAL_S3);
  // 7 is not a named provider. The enumeration is open, so the number stays in the field itself,
  // can be read through a cast and is written back unchanged. A switch over the named values must
  // therefore expect others.
  ASSERT_TRUE(plan.ParseFromString(bytes_from_hex("50 07")));
  EXPECT_EQ(static_cast<int>(plan.provider()), 7);
  EXPECT_EQ(hex_of(plan.SerializeAsString()), "50 07");

  vrk::VirelRestorePlan virel;
  ASSERT_TRUE(virel.ParseFromString(bytes_from_hex("28 02")));
  EXPECT_EQ(static_cast<int>(virel.encryption_type()), 2);
  vrk::GetSystemDefinitionsRequest definitions;
  ASSERT_TRUE(definitions.ParseFromString(bytes_from_hex("08 09")));
  EXPECT_EQ(static_cast<int>(definitions.operating_system()), 9);
  EXPECT_EQ(hex_of(definitions.SerializeAsString()), "08 09");

  // An absent message field reads as that message's defaults.
  vrk::GetImageJobsWithDataResponse jobs;
  ASSERT_TRUE(jobs.ParseFromString(""));
  EXPECT_FALSE(jobs.has_job());
  // Reading an absent sub-message returns its default instance and does not make it present;
  // calling mutable_job() would.
  EXPECT_EQ(jobs.job().id(), 0);
  EXPECT_EQ(jobs.job().guid(), "");
  vrk::GetImageRestoreJobResponse restore_jobs;
  ASSERT_TRUE(restore_jobs.ParseFromString(""));
  EXPECT_FALSE(restore_jobs.has_restore_job());
  EXPECT_EQ(restore_jobs.restore_job().restore_type(), vrk::RESTORE_JOB_TYPE_NONE);
  vrk::PushVirelStorageUsageStatsRequest stats;
  ASSERT_TRUE(stats.ParseFromString(""));
  EXPECT_FALSE(stats.has_block_usage_nas());
  // An absent record and a present one with nothing chosen give the same case here, so
  // has_block_usage_nas() is needed to tell them apart.
  EXPECT_EQ(stats.block_usage_nas().storage_usage_case(), vrk::NullableStorageUsage::STORAGE_USAGE_NOT_SET);

  // The three states of a nullable record.
  vrk::NullableStorageUsage usage;
  // The null member is chosen and holds false. The state has to be taken from the case, because
  // null() also returns false when the value, or nothing, is chosen.
  ASSERT_TRUE(usage.ParseFromString(bytes_from_hex("08 00")));
  EXPECT_EQ(usage.storage_usage_case(), vrk::NullableStorageUsage::kNull);
  EXPECT_FALSE(usage.null());
  // An empty value still selects the member, so it differs from nothing being chosen.
  ASSERT_TRUE(usage.ParseFromString(bytes_from_hex("12 00")));
  EXPECT_EQ(usage.storage_usage_case(), vrk::NullableStorageUsage::kValue);
  vrk::NullableOverlayStats overlay;
  // mutable_value() selects the value merely by being called; clearing the oneof returns it to the
  // state in which nothing is chosen.
  overlay.mutable_value();
  overlay.clear_storage_usage();
  EXPECT_EQ(overlay.storage_usage_case(), vrk::NullableOverlayStats::STORAGE_USAGE_NOT_SET);

  vrk::RestoreJobFileFolderEntry entry;
  ASSERT_TRUE(entry.ParseFromString(""));
  EXPECT_EQ(entry.entry_type_case(), vrk::RestoreJobFileFolderEntry::ENTRY_TYPE_NOT_SET);
}

TEST(WireFormatTest, MessagesOfTheSameShapeReadEachOthersBytes) {
  // Plan id 5 in field 1 and the packed ids 1, 2 and 300 in field 2. The wire carries field
  // numbers and wire types but no names, so any type that declares these two fields alike can read
  // it.
  const std::string bytes = bytes_from_hex("08 05 12 04 01 02 AC 02");
  // ASSERT inside the lambda leaves only the lambda, so the remaining types are still checked
  // after one fails to parse.
  const auto check = [&bytes](auto message) {
    SCOPED_TRACE(message.GetDescriptor()->full_name());
    ASSERT_TRUE(message.ParseFromString(bytes));
    EXPECT_EQ(message.plan_id(), 5);
    EXPECT_THAT(message.physical_ids(), ::testing::ElementsAre(1, 2, 300));
  };
  check(vrk::PushNasTrimmedPhysicalsRequest());
  check(vrk::PushCorruptedOnNasPhysicalsRequest());
  check(vrk::GetNasPhysicalsToTrimResponse_Trimmed());
  check(vrk::PushNasTrimmedPhysicalsResponse_Trimmed());
}

// Field numbers that the schema skips, and a wire type that does not match
// the declaration, are kept as unknown fields and written back after the
// known ones; copies and merges carry them.
TEST(WireFormatTest, UnknownFieldsSurviveARoundTrip) {
  // The output is compared as text with what hex_of returns, so it must be written in upper case
  // with single blanks. The input goes through bytes_from_hex, which is not so strict.
  struct Row {
    Builder fresh;
    const char* input;
    const char* output;
  };
  // In the first row fields 1 and 2 come in ahead of field 9. The type does not know them, so they
  // go out behind it: 08 07 10 01 moves from the front to the end.
  const Row rows[] = {
      {make<vrk::GetNodeMaxIdsResponse>([](auto&) {}), "08 07 10 01 4A 02 08 01", "4A 02 08 01 08 07 10 01"},
      {make<vrk::GetNodeMaxIdsResponse_MaxIds>([](auto&) {}), "08 01 30 06 38 07", "08 01 38 07 30 06"},
      {make<vrk::AuthenticateResponse>([](auto&) {}), "0A 01 74 12 03 61 62 63 18 01", "0A 01 74 18 01 12 03 61 62 63"},
      {make<vrk::Event>([](auto&) {}), "09 01 02 03 04 05 06 07 08 10 02", "10 02 09 01 02 03 04 05 06 07 08"},
      {make<vrk::PushRestoreJobRequest>([](auto&) {}), "0A 00 12 02 08 01", "12 02 08 01 0A 00"},
      // Field 1 of RestorePlan is a string; as a fixed32 it is unknown.
      {make<vrk::RestorePlan>([](auto&) {}), "0D 01 02 03 04 10 05", "10 05 0D 01 02 03 04"},
      {make<vrk::ImageRestorePlan>([](auto&) {}), "A0 06 01 08 00", "A0 06 01 08 00"},
  };
  for (const auto& row : rows) {
    const auto message = row.fresh();
    SCOPED_TRACE(message->GetDescriptor()->full_name());
    ASSERT_TRUE(message->ParseFromString(bytes_from_hex(row.input)));
    EXPECT_EQ(hex_of(message->SerializeAsString()), row.output);

    // The copy is made through the Message interface, so the one loop serves all types in the
    // table.
    const std::unique_ptr<Message> copy(message->New());
    copy->CopyFrom(*message);
    EXPECT_EQ(hex_of(copy->SerializeAsString()), row.output);
    const std::unique_ptr<Message> merged(message->New());
    // Merging into an empty message must give the same bytes as copying, including the unknown
    // part.
    merged->MergeFrom(*message);
    EXPECT_EQ(hex_of(merged->SerializeAsString()), row.output);
  }

  // Copy construction of a generated class keeps them too.
  vrk::RestorePlan plan;
  // The key F8 01 is 248, that is field 31 as a varint, and 2A is its value 42.
  ASSERT_TRUE(plan.ParseFromString(bytes_from_hex("F8 01 2A")));
  const vrk::RestorePlan copied(plan);
  EXPECT_EQ(hex_of(copied.SerializeAsString()), "F8 01 2A");
  // Equal bytes alone do not say where the field is held; the count shows that it is in the
  // unknown field set.
  EXPECT_EQ(copied.GetReflection()->GetUnknownFields(copied).field_count(), 1);
}

// Every string field of the three files refuses bytes that are not UTF-8 on
// reading and reports its full name when written; every bytes field takes
// them. The runtime's wording differs between versions: only the name is
// checked.
TEST(WireFormatTest, StringFieldsRefuseInvalidUtf8AndBytesFieldsTakeIt) {
  // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte.
  const std::string invalid = "\xC3\x28";
  // The counters are checked after the walk, since a walk that met no string or bytes field would
  // otherwise pass without having tested anything.
  int strings = 0;
  int bytes_fields = 0;
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  std::vector<const Descriptor*> pending;
  for (const char* file : {"brennick.proto", "rest.proto", "common.proto"}) {
    // The pool finds a file by the name under which it was compiled, so these names have to match
    // the schema's path relative to protoc's search folder.
    const auto* descriptor = pool->FindFileByName(file);
    ASSERT_NE(descriptor, nullptr) << file;
    for (int i = 0; i < descriptor->message_type_count(); ++i) pending.push_back(descriptor->message_type(i));
  }
  // The list starts with the top-level types, and each type taken from it adds its nested ones, so
  // every depth is reached without recursion.
  while (!pending.empty()) {
    const Descriptor* type = pending.back();
    pending.pop_back();
    for (int i = 0; i < type->nested_type_count(); ++i) pending.push_back(type->nested_type(i));
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      if (field->type() != FieldDescriptor::TYPE_STRING && field->type() != FieldDescriptor::TYPE_BYTES) continue;
      SCOPED_TRACE(field->full_name());
      // The prototype belongs to the factory and must not be deleted here; only the messages made
      // with New() are owned by this loop.
      const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
      ASSERT_NE(prototype, nullptr);
      const std::unique_ptr<Message> message(prototype->New());
      // Reflection aborts if SetString is used on a repeated field or AddString on a single one,
      // so the two must be kept apart. Only this one field is filled, so a refused parse can be
      // traced to it.
      if (field->is_repeated()) {
        message->GetReflection()->AddString(message.get(), field, invalid);
      } else {
        message->GetReflection()->SetString(message.get(), field, invalid);
      }
      // Created before writing and read after parsing, so it covers both. The constructor empties
      // the shared text, so names reported for the previous field cannot satisfy the check for
      // this one.
      ProtobufLogCapture log;
      const std::string wire = message->SerializeAsString();
      // Writing does not refuse the invalid bytes; the refusal of a string field comes only when
      // they are read.
      EXPECT_THAT(wire, HasSubstr(invalid)) << "the bytes are written all the same";
      const std::unique_ptr<Message> read(prototype->New());
      const bool parsed = read->ParseFromString(wire);
      if (field->type() == FieldDescriptor::TYPE_STRING) {
        ++strings;
        EXPECT_FALSE(parsed);
        EXPECT_THAT(log.logged(), HasSubstr(field->full_name()));
      } else {
        ++bytes_fields;
        EXPECT_TRUE(parsed);
        // For a bytes field the runtime must report nothing, neither on writing nor on reading.
        EXPECT_EQ(log.logged(), "");
      }
    }
  }
  EXPECT_GT(strings, 0);
  EXPECT_GT(bytes_fields, 0);
}

} // namespace
} // namespace virel
