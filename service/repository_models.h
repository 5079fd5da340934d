#pragma once
// The records in which the backup repository client hands over the REST
// replies of the backup service (device and plans, the jobs of a plan, the
// files of a job with the encoded restore plan and the network-share
// target), with their JSON conversions; and the conversion of a job received
// over gRPC into the same job record.
//
// Reading: a required member that is missing raises the JSON library's
// out_of_range error (naming the key), a member of another JSON type its
// type_error; either aborts the whole conversion. Numbers accept any JSON
// number (a fraction is cut toward zero), never a boolean or a string. A
// job's layout is the exception: a job with a missing or unreadable layout
// is kept with a default one ("No valid layout for job {}").
//
// Written objects list their keys in sorted order. Plain values; any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "disk/layout_json.h"
#include "service/image_job_record.h"

namespace virel {

struct BackupPlan {
  std::string id;
  std::string name;
  std::string type;
  std::string destination = "CLOUD";
  int64_t planId = 0;
};

struct DeviceInfo {
  std::string companyName;
  std::string organizationName;
  std::string deviceName;
  std::string deviceType;
  std::string deviceClass;
  std::string deviceBackupStatus;
  std::string divisionUid;
  int64_t nodeId = 0;
  std::vector<BackupPlan> plans;
};

struct PlanRevision {
  uint64_t id = 0;
  uint64_t revisionId = 0;
  std::string name;
  int64_t date = 0;
  uint64_t size = 0;
};

// Holds a password: never logged.
struct BackupNetworkStorage {
  std::string path;
  std::string username;
  std::string password;
  std::string domain;
};

struct PlanFiles {
  // Base64 of a Zstandard frame of a serialised vrk::ImageRestorePlan; it
  // carries credentials, so it is never logged.
  std::string protobuf;
  std::vector<PlanRevision> files;
  BackupNetworkStorage backupNetworkStorage;
};

struct PlanJob {
  std::string id;
  int64_t created = 0;
  int64_t started = 0;
  int64_t completed = 0;
  std::string status;
  uint64_t totalFiles = 0;
  uint64_t totalBytes = 0;
  uint64_t uploadedFiles = 0;
  uint64_t uploadedBytes = 0;
  uint64_t warningsNumber = 0;
  StorageLayout layout;
};

void from_json(const nlohmann::json& json, BackupPlan& plan);
void from_json(const nlohmann::json& json, DeviceInfo& device);
void from_json(const nlohmann::json& json, PlanRevision& revision);
void from_json(const nlohmann::json& json, BackupNetworkStorage& storage);
void from_json(const nlohmann::json& json, PlanFiles& files);
void from_json(const nlohmann::json& json, PlanJob& job);
// An array gives its elements in order, null no job, an object one job per
// member value in key order; anything else fails.
void from_json(const nlohmann::json& json, std::vector<PlanJob>& jobs);

// The list form: an array of jobs whose warnings count is "warningsNumber".
void to_json(nlohmann::json& json, const std::vector<PlanJob>& jobs);
// The single form: one job whose warnings count is "warnings".
void to_json(nlohmann::json& json, const PlanJob& job);

// "processing(0)" .. "failed(4)", "unknown" for any other number.
std::string job_status_text(int status);

// Never fails; a layout text that does not read is logged ("parsing
// server_rec.layout_json failed: [ {} ]") and a default layout kept. A layout
// that reads has its mirrored dynamic volumes reconciled onto one disk.
PlanJob plan_job_from_record(const ImageJobRecord& record);

// Lets a local file supply the network-share target when the service gave
// none (empty path) and the destination is not "CLOUD". The file holds one
// JSON object with the optional strings "path", "username", "password" and
// "domain"; only a file that reads whole replaces the four members. Never
// throws; failures are logged and leave files as it was.
inline constexpr const char* kNetworkStorageFileName = "network_storage.json";
void read_network_storage_file(PlanFiles& files, const std::string& destination,
                               const std::filesystem::path& file = kNetworkStorageFileName);

} // namespace virel
