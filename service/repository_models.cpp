#include "service/repository_models.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/logging.h"
#include "disk/layout_queries.h"

namespace virel {

using nlohmann::json;

namespace {

[[noreturn]] void type_mismatch(const json& value, const char* expected) {
  throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + value.type_name(),
                                 &value);
}

// at() raises out_of_range for a missing key and type_error on a non-object.
std::string text(const json& object, const char* key) { return object.at(key).get<std::string>(); }

template <typename T>
T number(const json& object, const char* key) {
  const json& value = object.at(key);
  if (!value.is_number()) type_mismatch(value, "number");
  if (value.is_number_float()) return static_cast<T>(value.get<double>());
  return value.get<T>();
}

void optional_text(const json& object, const char* key, std::string& out) {
  if (!object.is_object()) type_mismatch(object, "object");
  if (object.contains(key)) out = text(object, key);
}

template <typename T>
void optional_number(const json& object, const char* key, T& out) {
  if (!object.is_object()) type_mismatch(object, "object");
  if (object.contains(key)) out = number<T>(object, key);
}

const json& array(const json& object, const char* key) {
  const json& value = object.at(key);
  if (!value.is_array()) type_mismatch(value, "array");
  return value;
}

json job_object(const PlanJob& job, const char* warnings_key) {
  json object = json::object();
  object["id"] = job.id;
  object["created"] = job.created;
  object["started"] = job.started;
  object["completed"] = job.completed;
  object["status"] = job.status;
  object["totalFiles"] = job.totalFiles;
  object["totalBytes"] = job.totalBytes;
  object["uploadedFiles"] = job.uploadedFiles;
  object["uploadedBytes"] = job.uploadedBytes;
  object[warnings_key] = job.warningsNumber;
  object["layout"] = job.layout;
  return object;
}

} // namespace

void from_json(const json& j, BackupPlan& plan) {
  BackupPlan read;
  read.id = text(j, "id");
  read.name = text(j, "name");
  read.type = text(j, "type");
  optional_text(j, "destination", read.destination);
  optional_number(j, "planId", read.planId);
  plan = std::move(read);
}

void from_json(const json& j, DeviceInfo& device) {
  DeviceInfo read;
  read.companyName = text(j, "companyName");
  read.organizationName = text(j, "organizationName");
  read.deviceName = text(j, "deviceName");
  read.deviceType = text(j, "deviceType");
  read.deviceClass = text(j, "deviceClass");
  read.deviceBackupStatus = text(j, "deviceBackupStatus");
  optional_text(j, "divisionUid", read.divisionUid);
  optional_number(j, "nodeId", read.nodeId);
  for (const json& plan : array(j, "plans")) read.plans.push_back(plan.get<BackupPlan>());
  device = std::move(read);
}

void from_json(const json& j, PlanRevision& revision) {
  PlanRevision read;
  read.id = number<uint64_t>(j, "id");
  read.revisionId = number<uint64_t>(j, "revisionId");
  read.name = text(j, "name");
  read.date = number<int64_t>(j, "date");
  read.size = number<uint64_t>(j, "size");
  revision = std::move(read);
}

void from_json(const json& j, BackupNetworkStorage& storage) {
  if (!j.is_object()) type_mismatch(j, "object");
  BackupNetworkStorage read;
  optional_text(j, "path", read.path);
  optional_text(j, "username", read.username);
  optional_text(j, "password", read.password);
  optional_text(j, "domain", read.domain);
  storage = std::move(read);
}

void from_json(const json& j, PlanFiles& files) {
  PlanFiles read;
  read.protobuf = text(j, "protobuf");
  for (const json& file : array(j, "files")) read.files.push_back(file.get<PlanRevision>());
  read.backupNetworkStorage = j.at("backupNetworkStorage").get<BackupNetworkStorage>();
  files = std::move(read);
}

namespace {

// The plans name files after a volume's id: a layout of the service's is
// used only when each id is a volume path. The first id that is not (cut
// for the log), or "".
std::string odd_volume_id(const StorageLayout& layout) {
  const StorageDiskVolume* odd = volume_without_path(layout);
  return odd == nullptr ? std::string() : odd->id.substr(0, 80);
}

} // namespace

void from_json(const json& j, PlanJob& job) {
  PlanJob read;
  read.id = text(j, "id");
  read.created = number<int64_t>(j, "created");
  read.started = number<int64_t>(j, "started");
  read.completed = number<int64_t>(j, "completed");
  read.status = text(j, "status");
  read.totalFiles = number<uint64_t>(j, "totalFiles");
  read.totalBytes = number<uint64_t>(j, "totalBytes");
  read.uploadedFiles = number<uint64_t>(j, "uploadedFiles");
  read.uploadedBytes = number<uint64_t>(j, "uploadedBytes");
  read.warningsNumber = number<uint64_t>(j, "warningsNumber");
  try {
    read.layout = j.at("layout").get<StorageLayout>();
    if (const std::string odd = odd_volume_id(read.layout); !odd.empty()) {
      log_error("No valid layout for job {}: volume id \"{}\" is not a volume path", read.id, odd);
      read.layout = StorageLayout{};
    }
  } catch (...) {
    log_error("No valid layout for job {}", read.id);
    read.layout = StorageLayout{};
  }
  job = std::move(read);
}

void from_json(const json& j, std::vector<PlanJob>& jobs) {
  std::vector<PlanJob> read;
  if (j.is_array() || j.is_object()) {
    for (const json& element : j) read.push_back(element.get<PlanJob>());
  } else if (!j.is_null()) {
    type_mismatch(j, "array");
  }
  jobs = std::move(read);
}

void to_json(json& j, const std::vector<PlanJob>& jobs) {
  j = json::array();
  for (const PlanJob& job : jobs) j.push_back(job_object(job, "warningsNumber"));
}

void to_json(json& j, const PlanJob& job) { j = job_object(job, "warnings"); }

std::string job_status_text(int status) {
  switch (status) {
    case 0: return "processing(0)";
    case 1: return "running(1)";
    case 2: return "completed(2)";
    case 3: return "canceled(3)";
    case 4: return "failed(4)";
    default: return "unknown";
  }
}

PlanJob plan_job_from_record(const ImageJobRecord& record) {
  PlanJob job;
  job.id = record.guid;
  job.created = record.created_at;
  job.started = record.start_time.value_or(0);
  job.completed = record.end_time.value_or(0);
  job.status = job_status_text(static_cast<int>(record.status));
  job.totalFiles = static_cast<uint64_t>(record.total_files);
  job.totalBytes = static_cast<uint64_t>(record.total_bytes);
  job.uploadedFiles = static_cast<uint64_t>(record.files_uploaded);
  job.uploadedBytes = static_cast<uint64_t>(record.bytes_uploaded);
  if (record.layout_json) {
    try {
      StorageLayout layout;
      from_json(json::parse(*record.layout_json), layout);
      if (const std::string odd = odd_volume_id(layout); !odd.empty()) {
        throw std::invalid_argument("volume id \"" + odd + "\" is not a volume path");
      }
      job.layout = std::move(layout);
      job.layout.reconcile_mirrored_dynamic_volumes();
    } catch (const std::exception& error) {
      log_error("parsing server_rec.layout_json failed: [ {} ]", error.what());
    }
  }
  return job;
}

void read_network_storage_file(PlanFiles& files, const std::string& destination, const std::filesystem::path& file) {
  if (!files.backupNetworkStorage.path.empty() || destination == "CLOUD") return;
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return;
  try {
    std::ifstream stream(file, std::ios::binary);
    std::ostringstream content;
    content << stream.rdbuf();
    const std::string text = content.str();
    if (text.empty()) {
      log_error("Failed to read from network_storage.json file: {}", file.string());
      return;
    }
    BackupNetworkStorage storage = json::parse(text).get<BackupNetworkStorage>();
    files.backupNetworkStorage = std::move(storage);
    log_info("Read network storage from local file.");
  } catch (const std::exception&) {
    log_error("Failed to parse json in file: {}", file.string());
  }
}

} // namespace virel
