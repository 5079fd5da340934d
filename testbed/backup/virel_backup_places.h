#pragma once
// Where a storage-format backup (backup_writer.h) is put for a restore to
// find it, and the job's restore plan that names it: the node's folder on a
// share (the share root joined with the node's path) and the object store's
// data folder (testbed/s3_server: "<data>/<bucket>/<encoded key>", the key
// "<prefix>/<object's path in the folder store>"), each when given. The plan
// carries the file's one storage-format entry, the bucket, region and key.
//
// Throws std::runtime_error on failure; one thread.

#include <filesystem>
#include <string>

#include "protocol/rest.pb.h"
#include "testbed/backup/backup_writer.h"

namespace testbed {

struct VirelPlaces {
  std::filesystem::path share_root;    // empty: not on a share
  std::string node_nas_path = "node1"; // the node's folder below the share root
  std::filesystem::path s3_data;       // empty: not in the object store
  std::string bucket = "dxq-virel-backups";
  std::string region = "us-east-1";
  std::string node_s3_prefix = "dxqtest/division-1/1001/node";
  std::string file_name = "6f1d2c3b-4a59-4e68-9d7c-0b1a2f3e4d5c"; // the volume's GUID text
  std::string namespace_id = "namespace-1";
  // A plan of earlier volumes of the same job (as encode_plan_text gives
  // it) that this volume's entry joins, so that one job restores a whole
  // disk; empty for a plan of this volume alone. Its bucket, region and
  // key must be this backup's.
  std::string base_plan_text;
};

struct VirelPlan {
  vrk::ImageRestorePlan plan;
  std::string plan_text; // as the service sends it (encode_plan_text)
};

// The folder store a backup is written into first: the share's node folder
// when there is a share, else staging.
std::filesystem::path virel_store_folder(const VirelPlaces& places, const std::filesystem::path& staging);

// Copies what the folder store at store holds into the object store's data
// folder (when given) and returns the plan: the base plan with this file's
// entry added, or a new one.
VirelPlan place_virel_backup(const std::filesystem::path& store, const BackupResult& result, const VirelPlaces& places);

} // namespace testbed
