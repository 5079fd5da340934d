// The shape of the three schema files as the generated descriptors show it:
// declaration order, counts, numbering, presence, options and the service.

#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/generated_message_bases.h>
#include <google/protobuf/message.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "protocol/brennick.grpc.pb.h"
#include "protocol/brennick.pb.h"
#include "protocol/common.pb.h"
#include "protocol/rest.pb.h"

namespace virel {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using ::testing::ElementsAreArray;

// Referring to a class of each file links its generated code, which
// registers the file with the pool.
const FileDescriptor* file(const std::string& name) {
  static const Descriptor* linked[] = {vrk::PingRequest::descriptor(), vrk::ImageRestorePlan::descriptor(),
                                       vrk::Job::descriptor()};
  (void)linked;
  return google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
}

const char* const kBrennickMessages[] = {"PingRequest",
                                         "PingResponse",
                                         "AuthenticateRequest",
                                         "AuthenticateResponse",
                                         "AuthenticateImageRestoreToolRequest",
                                         "AuthenticateImageRestoreToolResponse",
                                         "Event",
                                         "PushEventsRequest",
                                         "PushEventsResponse",
                                         "PhysicalRequest",
                                         "PhysicalResponse",
                                         "GetRestorePlanRequest",
                                         "VerifyAvailabilityOfRevisionsRequest",
                                         "VerifyAvailabilityOfRevisionsResponse",
                                         "PushPlanRequest",
                                         "PushPlanResponse",
                                         "PushJobRequest",
                                         "PushJobResponse",
                                         "PushRestoreJobRequest",
                                         "PushRestoreJobResponse",
                                         "PushUpsyncJobRequest",
                                         "PushUpsyncJobResponse",
                                         "PushUpsyncPhysicalsRequest",
                                         "PushUpsyncPhysicalsResponse",
                                         "PushIntegrityCheckJobRequest",
                                         "PushIntegrityCheckJobResponse",
                                         "PushLogsRequest",
                                         "PushLogsResponse",
                                         "PushIntegrityCheckLogsRequest",
                                         "PushIntegrityCheckLogsResponse",
                                         "PushRestoreLogsRequest",
                                         "PushRestoreLogsResponse",
                                         "CreateNodeRequest",
                                         "CreateNodeResponse",
                                         "GetAwsCredentialsRequest",
                                         "GetAwsCredentialsResponse",
                                         "GetVirelMetaReadCredentialsRequest",
                                         "GetVirelMetaReadCredentialsResponse",
                                         "GetRestoreJobRequest",
                                         "GetRestoreJobResponse",
                                         "ListRestoreJobFilesFoldersRequest",
                                         "RestoreJobFileFolderEntry",
                                         "GetImageRestorePlanRequest",
                                         "GetImageRestorePlanResponse",
                                         "SetRestoreJobStatusRequest",
                                         "SetRestoreJobStatusResponse",
                                         "GetPlanVersionRequest",
                                         "GetPlanVersionResponse",
                                         "CreatePlanIdRequest",
                                         "CreatePlanIdResponse",
                                         "CreatePlanRequest",
                                         "CreatePlanResponse",
                                         "GetPlansRequest",
                                         "GetImagePlansWithDataRequest",
                                         "GetPlansResponse",
                                         "GetPlanEventsRequest",
                                         "GetNodeMaxIdsRequest",
                                         "GetNodeMaxIdsResponse",
                                         "GetPlanJobsRequest",
                                         "LogNodeErrorRequest",
                                         "LogNodeErrorResponse",
                                         "LogPlanErrorRequest",
                                         "LogPlanErrorResponse",
                                         "GetPlanLogsRequest",
                                         "GetRestoreJobCredentialsRequest",
                                         "GetRestoreJobCredentialsResponse",
                                         "GetRestoreJobKeyRequest",
                                         "GetRestoreJobKeyResponse",
                                         "GetNasPhysicalsToTrimRequest",
                                         "GetNasPhysicalsToTrimResponse",
                                         "PushNasTrimmedPhysicalsRequest",
                                         "PushNasTrimmedPhysicalsResponse",
                                         "GetPlanUpsyncJobsRequest",
                                         "GetPlanIntegrityCheckJobsRequest",
                                         "GetPlanIntegrityCheckLogsRequest",
                                         "RequestS3DeleteRequest",
                                         "RequestS3DeleteResponse",
                                         "GetSystemDefinitionsRequest",
                                         "GetSystemDefinitionsResponse",
                                         "RestoreToken",
                                         "SetRestoreJobAuthRequest",
                                         "SetRestoreJobAuthResponse",
                                         "StartImageRestoreJobRequest",
                                         "StartImageRestoreJobResponse",
                                         "UpdateImageRestoreJobRequest",
                                         "UpdateImageRestoreJobResponse",
                                         "GetImageRestoreJobRequest",
                                         "GetImageRestoreJobResponse",
                                         "GetActiveImageRestoreTokenRequest",
                                         "GetActiveImageRestoreTokenResponse",
                                         "GetAgentTasksCountRequest",
                                         "GetAgentTasksCountResponse",
                                         "AgentTask",
                                         "GetAgentTasksRequest",
                                         "GetAgentTasksResponse",
                                         "GetAgentTaskParamsRequest",
                                         "GetAgentTaskParamsResponse",
                                         "MarkAgentTaskAsExecutedRequest",
                                         "MarkAgentTaskAsExecutedResponse",
                                         "GetPlanIdByGuidRequest",
                                         "GetPlanIdByGuidResponse",
                                         "GetJobIdByGuidRequest",
                                         "GetJobIdByGuidResponse",
                                         "GetFilesToForceFullForPlanRequest",
                                         "GetFilesToForceFullForPlanResponse",
                                         "PushNasCheckingResultRequest",
                                         "PushNasCheckingResultResponse",
                                         "GetImageJobsWithDataRequest",
                                         "GetImageJobsWithDataResponse",
                                         "ClearNodeActionRequiredRequest",
                                         "ClearNodeActionRequiredResponse",
                                         "CreateNodeStorageLockRequest",
                                         "CreateNodeStorageLockResponse",
                                         "ExtendNodeStorageLockRequest",
                                         "ExtendNodeStorageLockResponse",
                                         "ReleaseNodeStorageLockRequest",
                                         "ReleaseNodeStorageLockResponse",
                                         "StorageUsage",
                                         "NullableStorageUsage",
                                         "OverlayStats",
                                         "NullableOverlayStats",
                                         "PushVirelStorageUsageStatsRequest",
                                         "PushVirelStorageUsageStatsResponse",
                                         "GetVirelDeletedFilesRequest",
                                         "GetVirelDeletedFilesResponse",
                                         "GetPhysicalRequest",
                                         "GetPhysicalResponse",
                                         "PushCorruptedOnNasPhysicalsRequest",
                                         "PushCorruptedOnNasPhysicalsResponse"};

const char* const kRestMessages[] = {"VirelRestorePlan", "ImageRestorePlan"};

const char* const kCommonMessages[] = {"InitializationPayload",
                                       "Bucket",
                                       "AwsCredentials",
                                       "GlobalPemvoNodeId",
                                       "Plan",
                                       "Job",
                                       "RestoreJob",
                                       "ImageRestoreJob",
                                       "UpsyncJob",
                                       "IntegrityCheckJob",
                                       "Log",
                                       "IntegrityCheckLog",
                                       "RestoreLog",
                                       "RestorePlan",
                                       "NasCheckingResult"};

std::vector<std::string> message_names(const FileDescriptor* f) {
  std::vector<std::string> names;
  for (int i = 0; i < f->message_type_count(); ++i) names.push_back(f->message_type(i)->name());
  return names;
}

int count_classes(const Descriptor* type) {
  int count = 1;
  for (int i = 0; i < type->nested_type_count(); ++i) count += count_classes(type->nested_type(i));
  return count;
}

// Every message of the file, nested ones (and map entries) included.
std::vector<const Descriptor*> all_messages(const FileDescriptor* f) {
  std::vector<const Descriptor*> found;
  std::vector<const Descriptor*> pending;
  for (int i = f->message_type_count() - 1; i >= 0; --i) pending.push_back(f->message_type(i));
  while (!pending.empty()) {
    const Descriptor* type = pending.back();
    pending.pop_back();
    found.push_back(type);
    for (int i = type->nested_type_count() - 1; i >= 0; --i) pending.push_back(type->nested_type(i));
  }
  return found;
}

// "AMAZON=0 WASABI=1 LOCAL_S3=-1"
std::string enum_values(const EnumDescriptor* e) {
  std::string text;
  for (int i = 0; i < e->value_count(); ++i) {
    if (!text.empty()) text += ' ';
    text += e->value(i)->name() + "=" + std::to_string(e->value(i)->number());
  }
  return text;
}

TEST(DescriptorTest, FilesHaveTheirPackageImportsAndOptions) {
  for (const char* name : {"brennick.proto", "rest.proto", "common.proto"}) {
    SCOPED_TRACE(name);
    const FileDescriptor* f = file(name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), "vrk");
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(f->extension_count(), 0);
    google::protobuf::FileDescriptorProto proto;
    f->CopyTo(&proto);
    if (std::string(name) == "common.proto") {
      EXPECT_EQ(f->dependency_count(), 0);
      EXPECT_FALSE(proto.has_options());
      continue;
    }
    ASSERT_EQ(f->dependency_count(), 1);
    EXPECT_EQ(f->dependency(0)->name(), "common.proto");
    const auto& options = f->options();
    EXPECT_EQ(options.java_package(), "brennick");
    EXPECT_EQ(options.java_outer_classname(), "BrennickProto");
    EXPECT_TRUE(options.java_multiple_files());
    EXPECT_EQ(options.objc_class_prefix(), "VRK");
    EXPECT_EQ(options.ByteSizeLong(), proto.options().ByteSizeLong());
    google::protobuf::FileOptions only_four;
    only_four.set_java_package("brennick");
    only_four.set_java_outer_classname("BrennickProto");
    only_four.set_java_multiple_files(true);
    only_four.set_objc_class_prefix("VRK");
    EXPECT_EQ(proto.options().SerializeAsString(), only_four.SerializeAsString());
  }
}

TEST(DescriptorTest, TopLevelMessagesInDeclarationOrder) {
  EXPECT_THAT(message_names(file("brennick.proto")), ElementsAreArray(kBrennickMessages));
  EXPECT_THAT(message_names(file("rest.proto")), ElementsAreArray(kRestMessages));
  EXPECT_THAT(message_names(file("common.proto")), ElementsAreArray(kCommonMessages));
  EXPECT_EQ(std::size(kBrennickMessages) + std::size(kRestMessages) + std::size(kCommonMessages), 146u);

  // 146 + 2 + 17 generated message classes with nested types and map entries.
  std::map<std::string, int> classes;
  for (const char* name : {"brennick.proto", "rest.proto", "common.proto"}) {
    classes[name] = static_cast<int>(all_messages(file(name)).size());
  }
  EXPECT_EQ(classes["brennick.proto"], 146);
  EXPECT_EQ(classes["rest.proto"], 2);
  EXPECT_EQ(classes["common.proto"], 17);
  EXPECT_EQ(count_classes(vrk::GetNodeMaxIdsResponse::descriptor()), 4);
}

TEST(DescriptorTest, NestedTypesInDeclarationOrder) {
  struct Row {
    const Descriptor* type;
    std::vector<std::string> nested;
  };
  const Row rows[] = {
      {vrk::Plan::descriptor(), {"PlanFolder"}},
      {vrk::RestorePlan::descriptor(), {"Revision"}},
      {vrk::Event::descriptor(), {"Revision", "Physical"}},
      {vrk::Event_Revision::descriptor(), {"VirelRevisionStats"}},
      {vrk::PushEventsRequest::descriptor(), {"RevisionHashes"}},
      {vrk::GetNodeMaxIdsResponse::descriptor(), {"MaxIds", "PlanMaxIdsEntry", "ActionRequiredEntry"}},
      {vrk::RestoreJobFileFolderEntry::descriptor(),
       {"RestoreJobFile", "RestoreJobFolder", "RestoreJobTotals", "RestoreJobPreparationProgress",
        "FileRestorePlanResponse"}},
      {vrk::GetNasPhysicalsToTrimRequest::descriptor(), {"Plan"}},
      {vrk::GetNasPhysicalsToTrimResponse::descriptor(), {"Trimmed"}},
      {vrk::PushNasTrimmedPhysicalsResponse::descriptor(), {"Trimmed"}},
      {vrk::GetVirelDeletedFilesResponse::descriptor(), {"DeletedFiles"}},
      {vrk::GetPhysicalResponse::descriptor(), {"Physical"}},
  };
  int with_nested = 0;
  for (const char* name : {"brennick.proto", "rest.proto", "common.proto"}) {
    for (const Descriptor* type : all_messages(file(name))) with_nested += type->nested_type_count() > 0;
  }
  EXPECT_EQ(with_nested, static_cast<int>(std::size(rows)));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type->full_name());
    std::vector<std::string> nested;
    for (int i = 0; i < row.type->nested_type_count(); ++i) nested.push_back(row.type->nested_type(i)->name());
    EXPECT_EQ(nested, row.nested);
  }
  const Descriptor* entry = vrk::GetNodeMaxIdsResponse::descriptor()->nested_type(1);
  EXPECT_TRUE(entry->options().map_entry());
  EXPECT_EQ(vrk::GetNodeMaxIdsResponse::descriptor()->FindFieldByName("plan_max_ids")->message_type(), entry);
}

TEST(DescriptorTest, EnumerationsAndTheirValues) {
  struct Row {
    const char* full_name;
    const char* values;
  };
  const Row top_level[] = {
      // common.proto
      {"vrk.Provider", "AMAZON=0 WASABI=1 LOCAL_S3=-1"},
      {"vrk.PlanType", "FILEFOLDER=0 IMAGE=1 VIRELIMAGE=2 NETWORKSHARE=3"},
      {"vrk.PlanDestination", "CLOUD=0 LOCAL=1 HYBRID=2"},
      {"vrk.OperatingSystem", "WINDOWS=0 OSX=1 LINUX=2"},
      {"vrk.ImageRestoreJobType", "RESTORE_JOB_TYPE_NONE=0 STREAMING=1 LOCAL_OFFLINE=2 DOWNLOAD=3"},
      {"vrk.JobStatus", "PROCESSING=0 RUNNING=1 COMPLETED=2 CANCELED=3 FAILED=4"},
      {"vrk.EncryptionType", "NO_ENCRYPTION=0 AES_256_CBC=1 AES_256_CTR=2 AES_256_GCM=3"},
      {"vrk.CompressionType", "NO_COMPRESSION=0 ZLIB=1 BZIP2=2 GZIP=3 LZMA=4 ZSTD=5"},
      {"vrk.CompressionLevel", "OPTIMAL=0 BEST_SPEED=1 BEST_COMPRESSION=2"},
      {"vrk.BldType", "NONE=0 FULL=1 DELTA=2"},
      {"vrk.DataSourceType", "FILESYSTEM=0 RAW_DISK=1 VSS_SNAPSHOT=2 VSS_FAST_DELTA=3"},
      // rest.proto
      {"vrk.VirelEncryptionType", "VET_NONE=0 VET_AES256CTR=1"},
      // brennick.proto
      {"vrk.CollisionHandling", "OVERWRITE=0 SKIP=1 OVERWRITE_OLDER=2"},
      {"vrk.AwsCredentialsType", "backup=0 virelMetaRead=1 virelBlockScan=2"},
      {"vrk.RestoreJobType", "REGULAR=0 FROM_MOUNTED_IMAGE=1"},
      {"vrk.LockType", "READ_LOCK=0 WRITE_LOCK=1 DELETE_LOCK=2"},
  };
  const Row nested[] = {
      {"vrk.Plan.BootVerifySchedule", "NONE=0 BI_WEEKLY=1 MONTHLY=2 WEEKLY=3"},
      {"vrk.RestoreJob.RestoreJobStatus", "PROCESSING=0 RUNNING=1 COMPLETED=2 CANCELED=3 FAILED=4"},
      {"vrk.ImageRestoreJob.ImageRestoreJobStatus",
       "PROCESSING=0 RUNNING=1 COMPLETED=2 CANCELED=3 FAILED=4 ABANDONED=5"},
      {"vrk.Event.Type",
       "CreateFile=0 RenameFile=1 MoveFile=2 VersionFile=3 DeleteFile=4 CreateFolder=5 RenameFolder=6 "
       "MoveFolder=7 DeleteFolder=8"},
      {"vrk.PhysicalResponse.Status", "Applied=0 AlreadyExists=1 Error=2"},
      {"vrk.SetRestoreJobStatusRequest.RestoreJobStatus", "CREATED=0 RUNNING=1 COMPLETED=2 CANCELED=3 RESTORE_ERROR=4"},
  };

  // Top-level enumerations per file, in declaration order: 11, 1 and 4.
  std::vector<std::string> declared;
  std::map<std::string, int> nested_count;
  for (const char* name : {"common.proto", "rest.proto", "brennick.proto"}) {
    const FileDescriptor* f = file(name);
    for (int i = 0; i < f->enum_type_count(); ++i) declared.push_back(f->enum_type(i)->full_name());
    for (const Descriptor* type : all_messages(f)) nested_count[name] += type->enum_type_count();
  }
  std::vector<std::string> expected;
  for (const auto& row : top_level) expected.push_back(row.full_name);
  EXPECT_EQ(declared, expected);
  EXPECT_EQ(file("common.proto")->enum_type_count(), 11);
  EXPECT_EQ(file("rest.proto")->enum_type_count(), 1);
  EXPECT_EQ(file("brennick.proto")->enum_type_count(), 4);
  EXPECT_EQ(nested_count["common.proto"], 3);
  EXPECT_EQ(nested_count["rest.proto"], 0);
  EXPECT_EQ(nested_count["brennick.proto"], 3);

  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto& row : top_level) {
    const EnumDescriptor* e = pool->FindEnumTypeByName(row.full_name);
    ASSERT_NE(e, nullptr) << row.full_name;
    EXPECT_EQ(e->containing_type(), nullptr) << row.full_name;
    EXPECT_EQ(enum_values(e), row.values) << row.full_name;
  }
  for (const auto& row : nested) {
    const EnumDescriptor* e = pool->FindEnumTypeByName(row.full_name);
    ASSERT_NE(e, nullptr) << row.full_name;
    EXPECT_NE(e->containing_type(), nullptr) << row.full_name;
    EXPECT_EQ(enum_values(e), row.values) << row.full_name;
  }

  // The generated names: top-level values in namespace vrk, nested ones
  // behind their message.
  static_assert(vrk::LOCAL_S3 == -1 && vrk::NONE == 0 && vrk::FAILED == 4 && vrk::virelBlockScan == 2);
  static_assert(vrk::Plan::NONE == vrk::Plan_BootVerifySchedule_NONE);
  static_assert(vrk::ImageRestoreJob::ABANDONED == vrk::ImageRestoreJob_ImageRestoreJobStatus_ABANDONED);
  static_assert(vrk::Event::DeleteFolder == 8 && vrk::PhysicalResponse::Error == 2);
  static_assert(vrk::SetRestoreJobStatusRequest::RESTORE_ERROR == 4);
  static_assert(!std::is_same_v<vrk::LockType, vrk::RestoreJobType>);
}

TEST(DescriptorTest, FieldNumbersKeepTheirGapsAndOrder) {
  // Messages whose declared numbers are not 1, 2, ... n in order.
  const std::map<std::string, std::vector<int>> irregular = {
      {"vrk.ImageRestorePlan", {1, 2, 3, 4, 5, 6, 7, 10, 8, 9, 11}},
      {"vrk.AuthenticateResponse", {1, 3, 4, 5, 6, 7, 8, 9}},
      {"vrk.Event", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"vrk.PushRestoreJobRequest", {2}},
      {"vrk.GetNodeMaxIdsResponse", {9, 10, 11}},
      {"vrk.GetNodeMaxIdsResponse.MaxIds", {1, 2, 3, 4, 5, 7, 8, 9, 10, 11}},
  };
  int irregular_seen = 0;
  for (const char* name : {"brennick.proto", "rest.proto", "common.proto"}) {
    for (const Descriptor* type : all_messages(file(name))) {
      std::vector<int> numbers;
      for (int i = 0; i < type->field_count(); ++i) numbers.push_back(type->field(i)->number());
      const auto found = irregular.find(type->full_name());
      if (found != irregular.end()) {
        ++irregular_seen;
        EXPECT_EQ(numbers, found->second) << type->full_name();
        continue;
      }
      for (size_t i = 0; i < numbers.size(); ++i) {
        EXPECT_EQ(numbers[i], static_cast<int>(i) + 1) << type->full_name();
      }
      EXPECT_EQ(type->reserved_range_count(), 0) << type->full_name();
      EXPECT_EQ(type->extension_range_count(), 0) << type->full_name();
    }
  }
  EXPECT_EQ(irregular_seen, static_cast<int>(irregular.size()));
}

TEST(DescriptorTest, PresenceOneofsAndMaps) {
  const std::set<std::string> explicit_presence = {
      "vrk.Job.with_warnings",
      "vrk.AuthenticateRequest.architecture",
      "vrk.Event.Revision.virel_revision_stats",
      "vrk.Event.Revision.size_diff",
      "vrk.GetRestoreJobResponse.revision_id",
      "vrk.GetRestoreJobResponse.mount_restore_details",
      "vrk.GetRestoreJobResponse.networkshare_restore_details",
      "vrk.GetPhysicalResponse.physical",
      "vrk.GetPhysicalResponse.Physical.crc32_external",
  };
  const std::map<std::string, std::vector<std::string>> oneofs = {
      {"vrk.PushEventsRequest.request_type", {"event", "hashes"}},
      {"vrk.RestoreJobFileFolderEntry.entry_type",
       {"file", "folder", "totals", "restore_plan_part", "preparation_progress"}},
      {"vrk.NullableStorageUsage.storage_usage", {"null", "value"}},
      {"vrk.NullableOverlayStats.storage_usage", {"null", "value"}},
  };
  const std::set<std::string> maps = {"vrk.GetNodeMaxIdsResponse.plan_max_ids",
                                      "vrk.GetNodeMaxIdsResponse.action_required"};
  std::set<std::string> seen_optional;
  std::map<std::string, std::vector<std::string>> seen_oneofs;
  std::set<std::string> seen_maps;
  for (const char* name : {"brennick.proto", "rest.proto", "common.proto"}) {
    for (const Descriptor* type : all_messages(file(name))) {
      for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* field = type->field(i);
        if (field->is_map()) seen_maps.insert(field->full_name());
        if (field->has_optional_keyword()) {
          seen_optional.insert(field->full_name());
          EXPECT_EQ(field->containing_oneof()->name(), "_" + field->name());
        }
        google::protobuf::FieldDescriptorProto proto;
        field->CopyTo(&proto);
        EXPECT_FALSE(proto.has_options()) << field->full_name();
      }
      for (int i = 0; i < type->real_oneof_decl_count(); ++i) {
        const auto* oneof = type->oneof_decl(i);
        auto& members = seen_oneofs[oneof->full_name()];
        for (int j = 0; j < oneof->field_count(); ++j) members.push_back(oneof->field(j)->name());
      }
    }
  }
  EXPECT_EQ(seen_optional, explicit_presence);
  EXPECT_EQ(seen_oneofs, oneofs);
  EXPECT_EQ(seen_maps, maps);

  const auto* with_warnings = vrk::Job::descriptor()->FindFieldByName("with_warnings");
  EXPECT_TRUE(with_warnings->has_presence());
  EXPECT_FALSE(vrk::Job::descriptor()->FindFieldByName("scheduled")->has_presence());
  EXPECT_TRUE(vrk::RestorePlan::descriptor()->FindFieldByName("block_indexes")->is_packed());
}

// The generated classes: field-less messages derive from the runtime's base
// for them and encode to nothing; map entries have the standard names.
TEST(DescriptorTest, GeneratedClasses) {
  int field_less = 0;
  for (const char* name : {"brennick.proto", "rest.proto", "common.proto"}) {
    for (const Descriptor* type : all_messages(file(name))) {
      const google::protobuf::Message* prototype =
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
      ASSERT_NE(prototype, nullptr) << type->full_name();
      if (type->field_count() != 0) continue;
      ++field_less;
      EXPECT_NE(dynamic_cast<const google::protobuf::internal::ZeroFieldsBase*>(prototype), nullptr)
          << type->full_name();
      std::unique_ptr<google::protobuf::Message> message(prototype->New());
      EXPECT_EQ(message->SerializeAsString(), "") << type->full_name();
      EXPECT_TRUE(message->ParseFromString("")) << type->full_name();
    }
  }
  EXPECT_GT(field_less, 0);

  static_assert(std::is_base_of_v<google::protobuf::Message, vrk::RestorePlan_Revision>);
  static_assert(std::is_base_of_v<google::protobuf::internal::ZeroFieldsBase, vrk::PingRequest>);
  static_assert(std::is_class_v<vrk::GetNodeMaxIdsResponse_PlanMaxIdsEntry_DoNotUse>);
  static_assert(std::is_class_v<vrk::GetNodeMaxIdsResponse_ActionRequiredEntry_DoNotUse>);
  static_assert(std::is_same_v<vrk::Plan::PlanFolder, vrk::Plan_PlanFolder>);
  static_assert(
      std::is_same_v<vrk::RestoreJobFileFolderEntry::RestoreJobFile, vrk::RestoreJobFileFolderEntry_RestoreJobFile>);

  // The client stub and the server base of the service.
  static_assert(std::is_final_v<vrk::Replicator::Stub>);
  static_assert(std::is_base_of_v<vrk::Replicator::StubInterface, vrk::Replicator::Stub>);
  static_assert(std::is_base_of_v<grpc::Service, vrk::Replicator::Service>);
  static_assert(std::is_same_v<decltype(vrk::Replicator::NewStub(std::shared_ptr<grpc::ChannelInterface>())),
                               std::unique_ptr<vrk::Replicator::Stub>>);
}

enum class Kind { unary, server_streaming, client_streaming };

TEST(DescriptorTest, ReplicatorMethodsInTableOrder) {
  struct Row {
    const char* name;
    const char* request;
    const char* response;
    Kind kind;
  };
  constexpr Kind U = Kind::unary;
  constexpr Kind S = Kind::server_streaming;
  const Row rows[] = {
      {"Ping", "PingRequest", "PingResponse", U},
      {"Authenticate", "AuthenticateRequest", "AuthenticateResponse", U},
      {"AuthenticateImageRestoreTool", "AuthenticateImageRestoreToolRequest", "AuthenticateImageRestoreToolResponse",
       U},
      {"PushEvents", "PushEventsRequest", "PushEventsResponse", Kind::client_streaming},
      {"PushPhysical", "PhysicalRequest", "PhysicalResponse", U},
      {"GetRestorePlan", "GetRestorePlanRequest", "RestorePlan", U},
      {"PushPlan", "PushPlanRequest", "PushPlanResponse", U},
      {"PushJob", "PushJobRequest", "PushJobResponse", U},
      {"PushRestoreJob", "PushRestoreJobRequest", "PushRestoreJobResponse", U},
      {"PushUpsyncJob", "PushUpsyncJobRequest", "PushUpsyncJobResponse", U},
      {"PushUpsyncPhysicals", "PushUpsyncPhysicalsRequest", "PushUpsyncPhysicalsResponse", U},
      {"PushIntegrityCheckJob", "PushIntegrityCheckJobRequest", "PushIntegrityCheckJobResponse", U},
      {"PushLogs", "PushLogsRequest", "PushLogsResponse", U},
      {"PushIntegrityCheckLogs", "PushIntegrityCheckLogsRequest", "PushIntegrityCheckLogsResponse", U},
      {"PushRestoreLogs", "PushRestoreLogsRequest", "PushRestoreLogsResponse", U},
      {"CreateNode", "CreateNodeRequest", "CreateNodeResponse", U},
      {"GetAwsCredentials", "GetAwsCredentialsRequest", "GetAwsCredentialsResponse", U},
      {"GetRestoreJob", "GetRestoreJobRequest", "GetRestoreJobResponse", U},
      {"ListRestoreJobFilesFolders", "ListRestoreJobFilesFoldersRequest", "RestoreJobFileFolderEntry", S},
      {"SetRestoreJobStatus", "SetRestoreJobStatusRequest", "SetRestoreJobStatusResponse", U},
      {"GetPlanVersion", "GetPlanVersionRequest", "GetPlanVersionResponse", U},
      {"CreatePlan", "CreatePlanRequest", "CreatePlanResponse", U},
      {"CreatePlanId", "CreatePlanIdRequest", "CreatePlanIdResponse", U},
      {"GetPlans", "GetPlansRequest", "GetPlansResponse", U},
      {"GetPlanEventsEx", "GetPlanEventsRequest", "PushEventsRequest", S},
      {"GetNodeMaxIds", "GetNodeMaxIdsRequest", "GetNodeMaxIdsResponse", U},
      {"GetPlanJobs", "GetPlanJobsRequest", "Job", S},
      {"LogNodeError", "LogNodeErrorRequest", "LogNodeErrorResponse", U},
      {"LogPlanError", "LogPlanErrorRequest", "LogPlanErrorResponse", U},
      {"GetPlanLogs", "GetPlanLogsRequest", "Log", S},
      {"GetPlanUpsyncJobs", "GetPlanUpsyncJobsRequest", "UpsyncJob", S},
      {"GetPlanIntegrityCheckJobs", "GetPlanIntegrityCheckJobsRequest", "IntegrityCheckJob", S},
      {"GetPlanIntegrityCheckLogs", "GetPlanIntegrityCheckLogsRequest", "IntegrityCheckLog", S},
      {"GetVirelMetaReadCredentials", "GetVirelMetaReadCredentialsRequest", "GetVirelMetaReadCredentialsResponse", U},
      {"GetRestoreJobCredentials", "GetRestoreJobCredentialsRequest", "GetRestoreJobCredentialsResponse", U},
      {"GetRestoreJobKey", "GetRestoreJobKeyRequest", "GetRestoreJobKeyResponse", U},
      {"GetNasPhysicalsToTrim", "GetNasPhysicalsToTrimRequest", "GetNasPhysicalsToTrimResponse", U},
      {"PushNasTrimmedPhysicals", "PushNasTrimmedPhysicalsRequest", "PushNasTrimmedPhysicalsResponse", U},
      {"RequestS3Delete", "RequestS3DeleteRequest", "RequestS3DeleteResponse", U},
      {"GetSystemDefinitions", "GetSystemDefinitionsRequest", "GetSystemDefinitionsResponse", U},
      {"StartImageRestoreJob", "StartImageRestoreJobRequest", "StartImageRestoreJobResponse", U},
      {"GetImageRestoreJobs", "GetImageRestoreJobRequest", "GetImageRestoreJobResponse", S},
      {"SetRestoreJobAuth", "SetRestoreJobAuthRequest", "SetRestoreJobAuthResponse", U},
      {"UpdateImageRestoreJob", "UpdateImageRestoreJobRequest", "UpdateImageRestoreJobResponse", U},
      {"UpdateImageRestoreJobResumeCount", "UpdateImageRestoreJobRequest", "UpdateImageRestoreJobResponse", U},
      {"UpdateImageRestoreState", "UpdateImageRestoreJobRequest", "UpdateImageRestoreJobResponse", U},
      {"VerifyAvailabilityOfRevisions", "VerifyAvailabilityOfRevisionsRequest", "VerifyAvailabilityOfRevisionsResponse",
       U},
      {"GetActiveRestoreToken", "GetActiveImageRestoreTokenRequest", "GetActiveImageRestoreTokenResponse", U},
      {"GetAgentTasks", "GetAgentTasksRequest", "GetAgentTasksResponse", U},
      {"GetAgentTasksEx", "GetAgentTasksRequest", "GetAgentTasksResponse", U},
      {"GetAgentTaskParams", "GetAgentTaskParamsRequest", "GetAgentTaskParamsResponse", S},
      {"GetAgentTasksCount", "GetAgentTasksCountRequest", "GetAgentTasksCountResponse", U},
      {"MarkAgentTaskAsExecuted", "MarkAgentTaskAsExecutedRequest", "MarkAgentTaskAsExecutedResponse", U},
      {"GetPlanIdByGuid", "GetPlanIdByGuidRequest", "GetPlanIdByGuidResponse", U},
      {"GetJobIdByGuid", "GetJobIdByGuidRequest", "GetJobIdByGuidResponse", U},
      {"GetFilesToForceFullForPlan", "GetFilesToForceFullForPlanRequest", "GetFilesToForceFullForPlanResponse", U},
      {"PushNasCheckingResult", "PushNasCheckingResultRequest", "PushNasCheckingResultResponse", U},
      {"GetImageJobsWithData", "GetImageJobsWithDataRequest", "GetImageJobsWithDataResponse", S},
      {"GetImagePlansWithData", "GetImagePlansWithDataRequest", "GetPlansResponse", U},
      {"ClearNodeActionRequired", "ClearNodeActionRequiredRequest", "ClearNodeActionRequiredResponse", U},
      {"CreateNodeStorageLock", "CreateNodeStorageLockRequest", "CreateNodeStorageLockResponse", U},
      {"ExtendNodeStorageLock", "ExtendNodeStorageLockRequest", "ExtendNodeStorageLockResponse", U},
      {"ReleaseNodeStorageLock", "ReleaseNodeStorageLockRequest", "ReleaseNodeStorageLockResponse", U},
      {"PushVirelStorageUsageStats", "PushVirelStorageUsageStatsRequest", "PushVirelStorageUsageStatsResponse", U},
      {"GetVirelDeletedFiles", "GetVirelDeletedFilesRequest", "GetVirelDeletedFilesResponse", U},
      {"GetPhysical", "GetPhysicalRequest", "GetPhysicalResponse", U},
      {"GetImageRestorePlan", "GetImageRestorePlanRequest", "GetImageRestorePlanResponse", S},
      {"PushCorruptedOnNasPhysicals", "PushCorruptedOnNasPhysicalsRequest", "PushCorruptedOnNasPhysicalsResponse", U},
  };
  ASSERT_EQ(std::size(rows), 68u);

  const FileDescriptor* brennick = file("brennick.proto");
  ASSERT_EQ(brennick->service_count(), 1);
  const auto* service = brennick->service(0);
  EXPECT_EQ(service->full_name(), "vrk.Replicator");
  google::protobuf::ServiceDescriptorProto service_proto;
  service->CopyTo(&service_proto);
  EXPECT_FALSE(service_proto.has_options());
  ASSERT_EQ(service->method_count(), 68);

  int server_streaming = 0;
  int client_streaming = 0;
  std::vector<std::string> deprecated;
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* method = service->method(i);
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(method->name(), row.name);
    EXPECT_EQ(method->input_type()->full_name(), std::string("vrk.") + row.request);
    EXPECT_EQ(method->output_type()->full_name(), std::string("vrk.") + row.response);
    EXPECT_EQ(method->server_streaming(), row.kind == Kind::server_streaming);
    EXPECT_EQ(method->client_streaming(), row.kind == Kind::client_streaming);
    server_streaming += method->server_streaming();
    client_streaming += method->client_streaming();
    // Every method is declared with a body, so each carries an options
    // message; only one sets anything in it.
    google::protobuf::MethodDescriptorProto proto;
    method->CopyTo(&proto);
    EXPECT_TRUE(proto.has_options());
    if (method->options().deprecated()) {
      deprecated.push_back(method->name());
    } else {
      EXPECT_EQ(method->options().ByteSizeLong(), 0u);
    }
  }
  EXPECT_EQ(server_streaming, 11);
  EXPECT_EQ(client_streaming, 1);
  EXPECT_EQ(service->method_count() - server_streaming - client_streaming, 56);
  EXPECT_EQ(deprecated, std::vector<std::string>{"GetVirelMetaReadCredentials"});
}

} // namespace
} // namespace virel
