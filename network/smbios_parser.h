#pragma once
// SmbiosParser: the machine's raw SMBIOS table, read once at construction
// from the firmware-table call of the current machine (or, when the machine
// has no such call, the registry's copy under mssmbios), dumped raw to
// "<dump_folder>smbios.bin" and walked for the BIOS, system, enclosure,
// processor, cache and memory-device structures; plus the registry's system
// identifier text.
//
// Construction never throws but for memory exhaustion: what cannot be read
// is logged and left empty. The walk stays inside the table: a structure or
// string set running past its end ends the walk, and a field beyond a
// structure's formatted length reads as absent. Read-only after
// construction; a parser belongs to the thread that made it. Two parsers
// with the same dump folder write the same file.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/clock.h"

namespace virel {

struct SmbiosSystemInfo {
  std::string bios_vendor;
  std::string bios_release_date; // "YYYYMMDD", "20010101" for a date that does not read
  std::string system_serial_number;
  std::string bios_version;
  std::u16string manufacturer; // from the OEM code page (437)
  std::u16string product_name;
  std::u16string system_identifier;
  std::string enclosure_serial_number;
  std::string enclosure_asset_tag;
  std::string uuid; // upper-case 8-4-4-4-12; empty when absent or all zero
};

struct SmbiosProcessorInfo {
  uint8_t smbios_major_version = 0;
  uint8_t smbios_minor_version = 0;
  uint32_t index = 0;
  std::string processor_id; // 16 upper-case hexadecimal digits
  std::string description;  // the string whose number sits at offset 5
  uint64_t current_speed_hz = 0;
  uint64_t max_speed_hz = 0;
  uint64_t external_clock_hz = 0;
  std::string device_id; // "CPU<index>"
  // Cache handles until the walk ends, then the caches' installed sizes.
  uint64_t l1_cache = 0;
  uint64_t l2_cache = 0;
  uint64_t l3_cache = 0;
  uint32_t core_count = 0;
  uint32_t thread_count = 0;
};

struct SmbiosCacheInfo {
  std::string designation;
  uint64_t installed_size = 0; // bytes
  uint16_t handle = 0;
};

struct SmbiosMemoryDevice {
  uint16_t size = 0;
  uint32_t speed = 0;
  std::string device_locator;
  std::string part_number;
  std::string serial_number;
  std::string tag; // "Physical Memory <n>", n counting the dropped "[Empty]" ones too
  std::string manufacturer;
  std::string name = "Physical Memory";
};

class SmbiosParser {
public:
  // dump_folder is a plain prefix of the dump file's name ("" is the
  // working directory). The clock gives the current year for the BIOS date.
  explicit SmbiosParser(std::string dump_folder, const Clock& clock = system_clock());

  SmbiosSystemInfo system_information() const { return system_; }

  uint8_t smbios_major_version() const { return smbios_major_version_; }
  uint8_t smbios_minor_version() const { return smbios_minor_version_; }
  uint32_t processor_count() const { return processor_count_; }
  uint32_t memory_device_count() const { return memory_device_count_; }
  uint32_t chassis_type() const { return chassis_type_; }
  const std::map<std::string, SmbiosProcessorInfo>& processors() const { return processors_; }
  const std::map<uint64_t, SmbiosCacheInfo>& caches() const { return caches_; }
  const std::vector<SmbiosMemoryDevice>& memory_devices() const { return memory_devices_; }

private:
  // One structure inside the table: its formatted area and its string set.
  struct Structure {
    const uint8_t* data;
    size_t length; // formatted length
    const uint8_t* strings;
    size_t strings_size; // up to and with the closing NUL pair
  };

  void read_smbios_table();
  void dump_table(const uint8_t* bytes, size_t size);
  void walk_structures(const uint8_t* table, size_t length);
  void parse_structure(const Structure& s);
  static std::string structure_string(const Structure& s, size_t offset);
  void parse_bios_information(const Structure& s);
  void parse_system_information(const Structure& s);
  void parse_processor_information(const Structure& s);
  void parse_cache_information(const Structure& s);
  void parse_memory_device(const Structure& s);
  void read_system_identifier();
  void resolve_cache_sizes();
  bool is_virtual_machine() const;

  const Clock& clock_;
  SmbiosSystemInfo system_;
  uint8_t smbios_major_version_ = 0;
  uint8_t smbios_minor_version_ = 0;
  uint32_t processor_count_ = 0;
  uint32_t memory_device_count_ = 0;
  uint32_t chassis_type_ = 0;
  std::string dump_file_name_ = "smbios.bin";
  std::string dump_folder_;
  std::map<std::string, SmbiosProcessorInfo> processors_;
  std::map<uint64_t, SmbiosCacheInfo> caches_;
  std::vector<SmbiosMemoryDevice> memory_devices_;
};

} // namespace virel
