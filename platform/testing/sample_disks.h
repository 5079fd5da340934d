#pragma once
// Test support: two disk images made only with outside tools (sfdisk,
// mkfs.fat --offset, mkntfs on a file copied into its range), and the views
// of blkid, sfdisk and ntfsinfo that tests compare the simulated machine
// with.
//
// disk0.img, GPT, 52 MiB: an EFI system partition (FAT32 "EFISYS"), a
// Microsoft reserved partition, an NTFS basic data partition ("DataVol") and
// a basic data partition never formatted.
// disk1.img, MBR, 32 MiB: a FAT16 primary ("FAT16VOL"), an NTFS primary
// ("MbrNtfs"), an extended partition holding one FAT12 logical ("LOGICAL").

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/testing/disk_image_tools.h"

namespace platform::disk_testing {

// One partition as `sfdisk --json` lists it, in bytes.
struct SfdiskPartition {
  uint64_t start = 0;
  uint64_t size = 0;
  std::string type; // GPT: the type GUID in upper case; MBR: hex digits ("c")
  std::string uuid; // GPT only, upper case
};

inline std::vector<SfdiskPartition> sfdisk_partitions(const fs::path& image, std::string* label = nullptr) {
  std::vector<SfdiskPartition> partitions;
  const auto json = nlohmann::json::parse(run("sfdisk --json " + quoted(image)), nullptr, false);
  if (json.is_discarded()) return partitions;
  if (!json.contains("partitiontable")) return partitions;
  const auto& table = json["partitiontable"];
  if (label != nullptr) *label = table.value("label", "");
  const uint64_t sector = table.value("sectorsize", 512);
  if (!table.contains("partitions")) return partitions;
  for (const auto& entry : table["partitions"]) {
    SfdiskPartition partition;
    partition.start = entry["start"].get<uint64_t>() * sector;
    partition.size = entry["size"].get<uint64_t>() * sector;
    partition.type = entry.value("type", "");
    partition.uuid = entry.value("uuid", "");
    partitions.push_back(partition);
  }
  return partitions;
}

// `blkid -p -O offset`: its KEY="value" pairs (empty for nothing found).
inline std::map<std::string, std::string> blkid_probe(const fs::path& image, uint64_t offset) {
  std::map<std::string, std::string> values;
  const std::string out = run(fmt::format("blkid -p -O {} {}", offset, quoted(image)));
  size_t at = out.find(": ");
  if (at == std::string::npos) return values;
  at += 2;
  while (at < out.size()) {
    const size_t equal = out.find("=\"", at);
    if (equal == std::string::npos) break;
    const size_t close = out.find('"', equal + 2);
    if (close == std::string::npos) break;
    values[out.substr(at, equal - at)] = out.substr(equal + 2, close - equal - 2);
    at = close + 1;
    while (at < out.size() && (out[at] == ' ' || out[at] == '\n')) ++at;
  }
  return values;
}

// The bytes of a range copied out into a file of their own.
inline fs::path copy_range(const fs::path& image, uint64_t offset, uint64_t size, const fs::path& out) {
  run(fmt::format("dd if={} of={} bs=512 skip={} count={} status=none", quoted(image), quoted(out), offset / 512,
                  size / 512));
  return out;
}

// `ntfsinfo -m` on an NTFS range copied out: "3.1".
inline std::string ntfsinfo_version(const fs::path& image, uint64_t offset, uint64_t size, const fs::path& scratch) {
  copy_range(image, offset, size, scratch);
  std::istringstream lines(run("ntfsinfo -m " + quoted(scratch)));
  std::string version;
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("Volume Version: ");
    if (at != std::string::npos) version = line.substr(at + 16);
  }
  fs::remove(scratch);
  return version;
}

// blkid's UUID of a FAT ("CE66-DE39") or NTFS ("5ABA5AB61880B0F8") file
// system as the 32-bit serial Windows reports (NTFS: the low half).
inline uint32_t serial_from_blkid_uuid(std::string uuid) {
  std::string hex;
  for (char c : uuid) {
    if (c != '-') hex.push_back(c);
  }
  if (hex.size() > 8) hex = hex.substr(hex.size() - 8);
  return hex.empty() ? 0 : static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
}

inline void make_ntfs_in(const fs::path& image, uint64_t offset, uint64_t size, const std::string& label) {
  const fs::path scratch = image.string() + ".ntfs";
  run(fmt::format("truncate -s {} {}", size, quoted(scratch)));
  run(fmt::format("mkntfs -q -F -Q -L {} -p {} -H 255 -S 63 {}", label, offset / 512, quoted(scratch)));
  run(fmt::format("dd if={} of={} bs=512 seek={} conv=notrunc status=none", quoted(scratch), quoted(image),
                  offset / 512));
  fs::remove(scratch);
}

inline void make_fat_in(const fs::path& image, const SfdiskPartition& partition, int bits, const std::string& label,
                        const char* extra = "") {
  run(fmt::format("mkfs.fat -F{} {} -n {} --offset {} {} {}", bits, extra, label, partition.start / 512, quoted(image),
                  partition.size / 1024));
}

inline void make_sample_gpt_disk(const fs::path& image) {
  run(fmt::format("truncate -s 52M {}", quoted(image)));
  run("printf 'label: gpt\\n"
      "start=2048, size=73728, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\n"
      "size=2048, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\\n"
      "size=16384, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n"
      "size=4096, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q " +
      quoted(image));
  const auto parts = sfdisk_partitions(image);
  if (parts.size() != 4) return;
  make_fat_in(image, parts[0], 32, "EFISYS", "-s 1");
  make_ntfs_in(image, parts[2].start, parts[2].size, "DataVol");
}

inline void make_sample_mbr_disk(const fs::path& image) {
  run(fmt::format("truncate -s 32M {}", quoted(image)));
  run("printf 'label: dos\\nlabel-id: 0x1a2b3c4d\\n"
      "start=2048, size=32768, type=6\\n"
      "size=16384, type=7\\n"
      "type=5\\n"
      "size=8192, type=1\\n' | sfdisk -q " +
      quoted(image));
  const auto parts = sfdisk_partitions(image);
  if (parts.size() != 4) return;
  make_fat_in(image, parts[0], 16, "FAT16VOL");
  make_ntfs_in(image, parts[1].start, parts[1].size, "MbrNtfs");
  make_fat_in(image, parts[3], 12, "LOGICAL");
}

} // namespace platform::disk_testing
