#pragma once
// Test support of the restorer tests: the registered services a restorer
// looks up (an S3 storage provider that hands out no access, and the
// application's storage lock, which needs no service for a share's folder),
// a generated backup of the storage format in a share folder, and its
// restore plan text encoded by the Debian tools; and a simulated disk whose
// middle partition a volume is restored into, between neighbours of random
// bytes that must come out as they went in.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/service_registry.h"
#include "disk/disk_identity.h"
#include "platform/testing/disk_image_tools.h"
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
    virel::push_service(
        std::make_unique<virel::Initializer<virel::S3StorageProvider>>(std::make_unique<NoS3StorageProvider>()));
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
  fs::path share;    // the share's root
  fs::path store;    // <share>/node1, the node's folder store
  fs::path expected; // the restored volume as it must come out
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

// Disk 0 of the test's machine: 64 MiB, partitions A (8 MiB), B (24 MiB) and
// C (8 MiB); A and C hold random bytes. offset_ and allocated_ are B's,
// identity_ the disk's.
class PartitionedDiskTest : public platform::disk_testing::MachineFolderTest {
protected:
  void SetUp() override {
    using platform::disk_testing::quoted;
    using platform::disk_testing::run;
    MachineFolderTest::SetUp();
    write_state(R"({"disks": [{"number": 0}]})");
    make_image(0, 64 * 1024 * 1024);
    int status = 0;
    run("sgdisk -o -n 1:0:+8M -c 1:A -n 2:0:+24M -c 2:B -n 3:0:+8M -c 3:C " + quoted(image(0)), &status);
    ASSERT_EQ(status, 0);
    run(fmt::format("dd if=/dev/urandom of={} bs=1M seek=1 count=8 conv=notrunc status=none", quoted(image(0))));
    run(fmt::format("dd if=/dev/urandom of={} bs=1M seek=33 count=8 conv=notrunc status=none", quoted(image(0))));
    const auto partitions = platform::disk_testing::parted(image(0));
    ASSERT_EQ(partitions.size(), 3u);
    offset_ = partitions[1].start;
    allocated_ = partitions[1].size;
    ASSERT_EQ(virel::read_disk_identity(0, identity_), 0);
  }

  // sha256 of the disk's bytes before from and from end on.
  std::string outside(uint64_t from, uint64_t end) {
    using platform::disk_testing::quoted;
    using platform::disk_testing::run;
    return run(fmt::format("head -c {} {} | sha256sum", from, quoted(image(0)))) +
           run(fmt::format("tail -c +{} {} | sha256sum", end + 1, quoted(image(0))));
  }

  uint64_t offset_ = 0;
  uint64_t allocated_ = 0;
  virel::DiskIdentity identity_;
};

} // namespace ImageRestoreLib::testing
