#include "disk/disk_enumeration.h"

#include <algorithm>
#include <memory>

#include "common/logging.h"
#include "platform/disk_device.h"
#include "platform/machine.h"

namespace virel {
namespace {

// The number of an open device when it is a disk with a real number.
bool disk_number_of(platform::DiskHandle& device, int32_t& error, uint32_t& number) {
  platform::StorageDeviceNumber answer;
  error = device.get_device_number(answer);
  if (error != 0 || answer.device_type != platform::kFileDeviceDisk ||
      answer.device_number == platform::kNoDeviceNumber) {
    return false;
  }
  number = answer.device_number;
  return true;
}

} // namespace

void enumerate_disk_numbers(std::vector<uint32_t>& disk_numbers) {
  const auto machine = platform::current_machine();
  std::vector<platform::DiskDeviceInfo> devices;
  if (int32_t error = machine->list_disk_devices(devices)) {
    log_error_code(error, "SetupDiGetClassDevs failed.");
    return;
  }
  for (const auto& device : devices) {
    std::unique_ptr<platform::DiskHandle> handle;
    if (int32_t error = machine->open_disk(device.device_path, platform::kGenericRead, handle)) {
      log_error("Unable to CreateFile: {}", error);
      continue;
    }
    int32_t error = 0;
    uint32_t number = 0;
    if (!disk_number_of(*handle, error, number)) {
      log_error("Unable to get disk number: {}", error);
      continue;
    }
    if (std::find(disk_numbers.begin(), disk_numbers.end(), number) == disk_numbers.end()) {
      disk_numbers.push_back(number);
    }
  }
}

void enumerate_fixed_disk_numbers(std::vector<uint32_t>& disk_numbers) {
  log_info("attempt to exclude removable drives");
  const auto machine = platform::current_machine();
  std::vector<platform::DiskDeviceInfo> devices;
  if (int32_t error = machine->list_disk_devices(devices)) {
    log_error_code(error, "SetupDiGetClassDevs failed.");
    return;
  }
  // Devices in enumeration order, each with its own interfaces.
  std::vector<uint32_t> indices;
  for (const auto& device : devices) {
    if (std::find(indices.begin(), indices.end(), device.index) == indices.end()) indices.push_back(device.index);
  }
  for (uint32_t index : indices) {
    uint32_t policy = 0;
    if (int32_t error = machine->read_disk_removal_policy(index, policy)) {
      log_error_code(error, "Unable to check SPDRP_REMOVAL_POLICY");
      continue;
    }
    if (policy != platform::kRemovalPolicyExpectNoRemoval) {
      log_info("device {} SPDRP_REMOVAL_POLICY: {}", index, policy);
    }
    if (policy != platform::kRemovalPolicyExpectSurpriseRemoval) continue;
    log_info("treating device {} as removable disk, because of <CM_REMOVAL_POLICY_EXPECT_SURPRISE_REMOVAL> policy",
             index);
    for (const auto& device : devices) {
      if (device.index != index) continue;
      std::unique_ptr<platform::DiskHandle> handle;
      if (int32_t error = machine->open_disk(device.device_path, platform::kGenericRead, handle)) {
        log_error_code(error, "unable to CreateFile");
        continue;
      }
      platform::StorageDeviceNumber answer;
      if (int32_t error = handle->get_device_number(answer)) {
        log_error_code(error, "Unable to get device disk number");
        continue;
      }
      if (answer.device_type != platform::kFileDeviceDisk) continue;
      auto listed = std::find(disk_numbers.begin(), disk_numbers.end(), answer.device_number);
      if (listed == disk_numbers.end()) continue;
      disk_numbers.erase(listed);
      log_info("excluded removable disk {} due to Removal policy", answer.device_number);
    }
  }
}

} // namespace virel
