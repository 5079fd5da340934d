#pragma once
// Test support of the disk tests: a machine folder of their own, disk images,
// and the outside tools (sgdisk, parted, sfdisk, sha256sum) whose view of an
// image the tests compare with the simulated machine's.

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/disk_device.h"
#include "platform/machine.h"
#include "platform/sim_machine.h"
#include "platform/testing/temp_folder.h"

namespace platform::disk_testing {

namespace fs = std::filesystem;

// Runs a shell command line of the test's own making; returns its
// standard output, and its exit status in status.
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer;
  size_t got;
  while ((got = ::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), got);
  const int rc = ::pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

inline std::string sha256(const fs::path& path) { return run("sha256sum " + quoted(path)).substr(0, 64); }

// "{0f1e2d3c-...}": the braced lower-case form the layout model keeps.
inline std::string braced(const GUID& g) {
  return fmt::format("{{{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}}}", g.Data1, g.Data2,
                     g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                     g.Data4[7]);
}
// sgdisk's bare upper-case GUID in the same form.
inline std::string braced(std::string bare) {
  for (auto& c : bare) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "{" + bare + "}";
}

inline GUID guid(const std::string& bare) {
  GUID g;
  unsigned d[11];
  std::sscanf(bare.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d[0], &d[1], &d[2], &d[3], &d[4], &d[5], &d[6],
              &d[7], &d[8], &d[9], &d[10]);
  g.Data1 = d[0];
  g.Data2 = static_cast<uint16_t>(d[1]);
  g.Data3 = static_cast<uint16_t>(d[2]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(d[3 + i]);
  return g;
}

inline std::string name_utf8(const PartitionInformationGpt& gpt) {
  std::string out;
  for (char16_t c : gpt.name_text()) out.push_back(static_cast<char>(c)); // the tests' names are ASCII
  return out;
}

inline void set_name(PartitionInformationGpt& gpt, const std::string& name) {
  gpt.name.fill(u'\0');
  for (size_t i = 0; i < name.size() && i < gpt.name.size(); ++i) gpt.name[i] = static_cast<char16_t>(name[i]);
}

// `sgdisk -i n`: "Key: value" lines.
inline std::map<std::string, std::string> sgdisk_info(const fs::path& image, int number) {
  std::map<std::string, std::string> info;
  std::istringstream lines(run(fmt::format("sgdisk -i {} {}", number, quoted(image))));
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) info[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return info;
}

// One partition line of `parted -m -s <image> unit B print`.
struct PartedEntry {
  int number = 0;
  uint64_t start = 0;
  uint64_t size = 0;
  std::string flags;
};

inline std::vector<PartedEntry> parted(const fs::path& image) {
  std::vector<PartedEntry> entries;
  std::istringstream lines(run("parted -m -s " + quoted(image) + " unit B print"));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::stringstream parts(line);
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    if (fields.size() < 7 || fields[0].empty() || !std::isdigit(static_cast<unsigned char>(fields[0][0]))) continue;
    PartedEntry entry;
    entry.number = std::stoi(fields[0]);
    entry.start = std::stoull(fields[1]);
    entry.size = std::stoull(fields[3]);
    entry.flags = fields[6].substr(0, fields[6].find(';'));
    entries.push_back(entry);
  }
  return entries;
}

inline std::vector<uint8_t> read_bytes(const fs::path& path, uint64_t offset, size_t count) {
  std::vector<uint8_t> bytes(count);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  return bytes;
}

inline void write_bytes(const fs::path& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes text as the whole of the file at path, making its folders first.
inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A machine folder of the test's own, chosen as the current machine.
class MachineFolderTest : public ::testing::Test {
protected:
  void SetUp() override { set_machine_folder(folder_.string()); }
  void TearDown() override { set_machine_folder(""); }
  void write_state(const std::string& json) {
    std::ofstream(folder_ / "state.json", std::ios::binary | std::ios::trunc) << json;
  }
  fs::path image(uint32_t number) const { return folder_ / fmt::format("disk{}.img", number); }
  // A sparse image of size bytes, zero-filled.
  fs::path make_image(uint32_t number, uint64_t size) {
    const fs::path path = image(number);
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    fs::resize_file(path, size);
    return path;
  }
  std::unique_ptr<DiskHandle> open(uint32_t number, uint32_t access = kGenericRead | kGenericWrite) {
    std::unique_ptr<DiskHandle> disk;
    EXPECT_EQ(current_machine()->open_disk(physical_drive_path(number), access, disk), 0);
    return disk;
  }
  DriveLayoutInformationEx layout(uint32_t number) {
    DriveLayoutInformationEx read;
    auto disk = open(number, kGenericRead);
    if (disk) {
      EXPECT_EQ(disk->get_drive_layout(0x2430, read), 0);
    }
    return read;
  }

  virel::testing::TempFolder temp_{"dxq-disks-"};
  const fs::path folder_ = temp_.path();
};

} // namespace platform::disk_testing
