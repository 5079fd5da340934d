#pragma once
// Test support of the restorer tests: the registered services a restorer
// looks up (an S3 storage provider that hands out no access, and the
// application's storage lock, which needs no service for a share's folder),
// a generated backup of the storage format in a share folder, and its
// restore plan text encoded by the Debian tools.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/service_registry.h"
#include "plan/tests/restore_plan_text.h"
#include "s3/storage_services.h"
#include "service/image_restore_node_storage_lock.h"
#include "testbed/backup/backup_writer.h"

namespace ImageRestoreLib::testing {

namespace fs = std::filesystem;

class NoS3StorageProvider final : public virel::S3StorageProvider {
public:
  virel::S3Location get_bucket() override { return {}; }
  std::shared_ptr<virel::S3StorageAccess> create_storage_access(std::unique_ptr<virel::CredentialsProvider>) override {
    return nullptr;
  }
};

// A registration level for one test.
class RestorerServices {
public:
  RestorerServices() {
    virel::push_stack();
    virel::push_service(std::make_unique<virel::Initializer<virel::S3StorageProvider>>(
        std::make_unique<NoS3StorageProvider>()));
    virel::push_service(std::make_unique<virel::Initializer<virel::ImageRestoreNodeStorageLock>>(
        std::make_unique<virel::ImageRestoreNodeStorageLock>([] { return std::string(); })));
  }
  ~RestorerServices() { virel::destroy_stack(); }
  RestorerServices(const RestorerServices&) = delete;
  RestorerServices& operator=(const RestorerServices&) = delete;
};

// A text-format bytes literal.
inline std::string bytes_literal(const std::string& bytes) {
  std::string literal = "\"";
  char octal[8];
  for (unsigned char c : bytes) {
    std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>(c));
    literal += octal;
  }
  return literal + "\"";
}

// The GUID text a plan names a storage-format volume by.
inline constexpr const char* kVolumeFileName = "6f1d2c3b-4a59-4e68-9d7c-0b1a2f3e4d5c";

struct ShareBackup {
  fs::path share;     // the share's root
  fs::path store;     // <share>/node1, the node's folder store
  fs::path expected;  // the restored volume as it must come out
  testbed::BackupResult result;
  std::string plan_data;
};

// Writes a backup of a generated volume of `size` bytes into
// <root>/share/node1 and the plan text that names it. plan_revision_size:
// the plan's revision size when not the volume's.
inline ShareBackup make_share_backup(const fs::path& root, uint64_t size, const testbed::BackupOptions& options,
                                     std::optional<int64_t> plan_revision_size = std::nullopt) {
  ShareBackup backup;
  backup.share = root / "share";
  backup.store = backup.share / "node1";
  backup.expected = root / "expected.img";
  fs::create_directories(backup.store);
  const fs::path source = root / "source.img";
  testbed::make_image(source, size, options.seed);
  backup.result = testbed::write_backup(source, backup.store, options, backup.expected);
  const std::string text = fmt::format(
      "region: \"us-east-1\" bucket: \"bucket\" encryption_key: {}\n"
      "virel_restore_plans {{ file_name: \"{}\" virel_file_id: \"{}\" block_size: {} revision_size: {} "
      "encryption_type: {} node_nas_storage_path: \"node1\" node_s3_storage_path: \"node1\" "
      "namespace_id: \"namespace-1\" }}",
      bytes_literal(backup.result.key), kVolumeFileName, backup.result.file_id, backup.result.block_size,
      plan_revision_size.value_or(static_cast<int64_t>(backup.result.size)),
      backup.result.encrypted ? "VET_AES256CTR" : "VET_NONE");
  backup.plan_data = virel::testing::restore_plan_text(text);
  return backup;
}

} // namespace ImageRestoreLib::testing
