// A whole restore of a storage-format volume from a share folder onto a
// simulated disk, as a RestoreVolume action runs it (the disk restorer with
// its tasks and block saver), timed. Prints one line:
//
//   threads=8 bytes=... seconds=... MiB/s=...
//
//   restore_bench --machine DIR --share DIR --plan FILE --file-name GUID
//                 --offset BYTES --size BYTES [--threads N]
//
// The machine folder holds disk0.img; the allocation is disk 0 at offset.

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/service_registry.h"
#include "plan/restore_actions.h"
#include "platform/sim_machine.h"
#include "restore/image_to_disk_restorer.h"
#include "s3/storage_services.h"
#include "service/image_restore_node_storage_lock.h"

namespace {

class NoS3 final : public virel::S3StorageProvider {
public:
  virel::S3Location get_bucket() override { return {}; }
  std::shared_ptr<virel::S3StorageAccess> create_storage_access(std::unique_ptr<virel::CredentialsProvider>) override {
    return nullptr;
  }
};

} // namespace

int main(int argc, char** argv) {
  using namespace ImageRestoreLib;
  std::string machine, share, plan_file, file_name;
  uint64_t offset = 0, size = 0;
  int32_t threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i], value = argv[i + 1];
    if (arg == "--machine") machine = value;
    else if (arg == "--share") share = value;
    else if (arg == "--plan") plan_file = value;
    else if (arg == "--file-name") file_name = value;
    else if (arg == "--offset") offset = std::stoull(value);
    else if (arg == "--size") size = std::stoull(value);
    else if (arg == "--threads") threads = std::stoi(value);
  }
  if (machine.empty() || share.empty() || plan_file.empty() || file_name.empty() || size == 0) {
    std::cerr << "usage: restore_bench --machine DIR --share DIR --plan FILE --file-name GUID --offset BYTES "
                 "--size BYTES [--threads N]\n";
    return 2;
  }
  std::stringstream plan;
  plan << std::ifstream(plan_file).rdbuf();
  platform::set_machine_folder(machine);
  virel::push_stack();
  virel::push_service(std::make_unique<virel::Initializer<virel::S3StorageProvider>>(std::make_unique<NoS3>()));
  virel::push_service(std::make_unique<virel::Initializer<virel::ImageRestoreNodeStorageLock>>(
      std::make_unique<virel::ImageRestoreNodeStorageLock>([] { return std::string(); })));

  ActionExecutionInfoMap records;
  records["alloc"] = std::make_shared<AllocateVolumeActionExecutionInfo>("alloc", 0, size, offset);
  records["nas"] = std::make_shared<ActionExecutionInfo>("nas", ImageRestoreActionType::AuthorizeNAS, 1);
  auto config = std::make_shared<RestoreStateManagementConfig>();
  config->thread_count = threads;
  RestoreVolumeAction action("alloc", virel::StorageDisk{}, virel::StorageDiskVolume{}, plan.str(), file_name, "nas",
                             share);
  const auto start = std::chrono::steady_clock::now();
  ActionResult result;
  {
    ImageToDiskRestorer restorer(nullptr, action, records, config, 0);
    result = restorer.restore();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  virel::destroy_stack();
  if (!result.succeeded) {
    std::cerr << "restore failed: " << result.code << " " << result.message << "\n";
    return 1;
  }
  std::cout << "threads=" << threads << " bytes=" << size << " seconds=" << seconds
            << " MiB/s=" << static_cast<double>(size) / 1048576.0 / seconds << "\n";
  return 0;
}
