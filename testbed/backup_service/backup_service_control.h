#pragma once
// BackupServiceControl: the control commands of the backup_service command
// (README.md beside this file lists them), one JSON object in, the reply's
// fields out, run against a BackupService and, when one runs, the object
// store that the restore plans' credentials open. The demo scenario is a list
// of the same commands.
//
// One thread at a time (the command's input loop); the service itself may
// be serving meanwhile.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testbed/backup_service/backup_service.h"
#include "testbed/s3_server/s3_server_process.h"

namespace testbed {

// What the demo scenario is built around.
struct DemoScenario {
  std::string bucket = "dxq-demo-backups";
  std::string region = "us-east-1";
};

class BackupServiceControl {
public:
  // s3 may be null (no object store). Both must outlive the control.
  BackupServiceControl(BackupService& service, S3ServerProcess* s3, DemoScenario demo);

  // Runs one command and returns the fields of its reply. Throws
  // std::exception with the reason for a command that is refused (unknown
  // op, missing or malformed field, unknown token, plan or job); the state
  // is then as before the command.
  nlohmann::json run(const nlohmann::json& command);

  // The demo: a fresh random token opening one plan (5) with two jobs (50,
  // 51), and fresh random credentials for the demo bucket valid for an hour.
  std::vector<nlohmann::json> demo_commands() const;

  // The fields of the ports line.
  nlohmann::json ports() const;

private:
  nlohmann::json add_job(const nlohmann::json& command);
  nlohmann::json set_credentials(const nlohmann::json& command);
  nlohmann::json fail_next(const nlohmann::json& command);
  nlohmann::json wait_record(const nlohmann::json& command);

  BackupService& service_;
  S3ServerProcess* s3_;
  DemoScenario demo_;
  std::string first_token_;
};

// A restore-token-like random text, and random object-storage credentials
// (from the system's random source).
std::string random_token();
StorageCredentials random_credentials(int64_t expires);

// The record as JSON objects (the fields of ServiceEvent, and "name").
nlohmann::json record_json(const ServiceRecord& record);

} // namespace testbed
