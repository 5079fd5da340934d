#pragma once
// Test support of the VHDX tests: files made by qemu-img, the raw disk that
// qemu-img reads out of a VHDX file, and in-place edits of a VHDX file's
// structures with their checksums made good again (or left bad on purpose).

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/disk_image_tools.h"
#include "restore/vhdx/crc32c.h"
#include "restore/vhdx/vhdx_format.h"
#include "restore/vhdx/vhdx_reader.h"
#include "storage/file_reader.h"

namespace vkvhdx::testing {

namespace fs = std::filesystem;
using platform::disk_testing::quoted;
using platform::disk_testing::run;

inline std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_all(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a command line and fails the test when it exits with other than 0.
inline std::string must_run(const std::string& command) {
  int status = -1;
  std::string out = run(command, &status);
  EXPECT_EQ(status, 0) << command;
  return out;
}

inline virel::ErrorOr<std::unique_ptr<VHDXReader>> open_vhdx(const fs::path& path) {
  auto file = virel::FileReader::create(path);
  if (!file.has_value()) return file.error();
  return read_vhdx(std::make_unique<virel::FileReader>(std::move(file.value())));
}

// A VHDX file held in memory for edits; save() writes it back.
class VhdxBytes {
public:
  explicit VhdxBytes(fs::path path) : path_(std::move(path)), bytes_(read_all(path_)) {}

  uint8_t* at(uint64_t offset) { return reinterpret_cast<uint8_t*>(bytes_.data()) + offset; }
  std::string& bytes() { return bytes_; }
  void save() const { write_all(path_, bytes_); }

  static uint64_t header_offset(int which) { return which == 1 ? kHeader1Offset : kHeader2Offset; }
  static uint64_t table_offset(int which) { return which == 1 ? kRegionTable1Offset : kRegionTable2Offset; }

  void seal_header(int which) {
    uint8_t* h = at(header_offset(which));
    store_le32(h + 4, crc32c_with_zero_field(h, kHeaderLength, 4));
  }
  void seal_table(int which) {
    uint8_t* t = at(table_offset(which));
    store_le32(t + 4, crc32c_with_zero_field(t, kRegionTableLength, 4));
  }
  void set_sequence(int which, uint64_t sequence) {
    store_le64(at(header_offset(which)) + 8, sequence);
    seal_header(which);
  }

  // The region entry of id in region table which.
  uint8_t* region_entry(int which, const Guid& id) {
    uint8_t* t = at(table_offset(which));
    for (uint32_t i = 0; i < load_le32(t + 8); ++i) {
      if (load_guid(t + 16 + 32 * i) == id) return t + 16 + 32 * i;
    }
    ADD_FAILURE() << "no region " << guid_text(id);
    return nullptr;
  }
  uint64_t metadata_offset() { return load_le64(region_entry(1, kMetadataRegion) + 16); }
  uint64_t bat_offset() { return load_le64(region_entry(1, kBatRegion) + 16); }

  // The metadata table entry of id.
  uint8_t* metadata_entry(const Guid& id) {
    uint8_t* m = at(metadata_offset());
    for (uint16_t i = 0; i < load_le16(m + 10); ++i) {
      if (load_guid(m + 32 + 32 * i) == id) return m + 32 + 32 * i;
    }
    ADD_FAILURE() << "no metadata item " << guid_text(id);
    return nullptr;
  }
  uint8_t* metadata_item(const Guid& id) { return at(metadata_offset() + load_le32(metadata_entry(id) + 16)); }

private:
  fs::path path_;
  std::string bytes_;
};

} // namespace vkvhdx::testing
