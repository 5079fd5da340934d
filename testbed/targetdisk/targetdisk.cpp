// targetdisk DEVICE: whether the demo may put DEVICE in place of its empty
// target disk. Asks the tool's own write guards (the caller puts DEVICE on
// DXQ_BLOCK_DEVICES) and prints one JSON line: the device's size and names,
// exit 0; or {"refused": "<reason>"}, exit 1 (a device of 0 bytes too).
// Opens nothing for writing.

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/block_device.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: targetdisk DEVICE\n");
    return 2;
  }
  const std::string device = argv[1];
  nlohmann::json out;
  if (const std::string refusal = platform::host_disk_write_refusal(device); !refusal.empty()) {
    out["refused"] = refusal;
    std::printf("%s\n", out.dump().c_str());
    return 1;
  }
  platform::HostDiskFacts facts;
  if (int32_t error = platform::read_host_disk_facts(device, facts)) {
    out["refused"] = device + " cannot be read (error " + std::to_string(error) + ")";
    std::printf("%s\n", out.dump().c_str());
    return 1;
  }
  // A loop device with nothing attached, or a reader without a card: a
  // mistyped name more likely than a disk to restore onto.
  if (facts.length == 0) {
    out["refused"] = device + " has no media (0 bytes)";
    std::printf("%s\n", out.dump().c_str());
    return 1;
  }
  out["device"] = device;
  out["length"] = facts.length;
  out["logical_sector_size"] = facts.logical_sector_size;
  out["vendor"] = facts.vendor;
  out["product"] = facts.product;
  out["serial"] = facts.serial;
  out["removable"] = facts.removable;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
