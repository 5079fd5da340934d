// The raw SMBIOS table of the firmware-table call, as the machine's
// identity and inventory read it: every structure walked and each of the
// parser's answers read. The input is the table as the call hands it out
// (its 8-byte header, then the structures), the form the parser dumps as
// smbios.bin.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "fuzz/work_folder.h"
#include "network/smbios_parser.h"
#include "platform/firmware_table.h"
#include "platform/machine.h"

namespace virel::fuzz {
namespace {

// A machine whose firmware table is the input and that has nothing else.
class FirmwareOnlyMachine final : public platform::Machine {
public:
  explicit FirmwareOnlyMachine(std::string_view table) : table_(table.begin(), table.end()) {}
  int32_t open_registry_key(platform::RegistryRoot, std::string_view, uint32_t) const override { return 2; }
  int32_t read_registry_value(platform::RegistryRoot, std::string_view, uint32_t, std::string_view,
                              platform::RegistryValue&) const override {
    return 2;
  }
  int32_t list_volumes(std::vector<platform::VolumeInfo>&) const override { return 0; }
  int32_t read_firmware_table(uint32_t provider, uint32_t table_id, std::vector<uint8_t>& table) const override {
    if (provider != platform::kFirmwareProviderRsmb || table_id != 0) return 2;
    table = table_;
    return 0;
  }

private:
  std::vector<uint8_t> table_;
};

void run(std::string_view input) {
  platform::set_machine(std::make_shared<FirmwareOnlyMachine>(input));
  struct Restore {
    ~Restore() { platform::set_machine(nullptr); }
  } restore;
  // Where the parser dumps the table.
  static const std::string dump_prefix = work_folder("smbios").string() + "/";
  const SmbiosParser parser(dump_prefix);
  const SmbiosSystemInfo info = parser.system_information();
  size_t total = info.bios_vendor.size() + info.uuid.size() + info.manufacturer.size() + info.product_name.size();
  for (const auto& [name, processor] : parser.processors()) total += name.size() + processor.description.size();
  for (const auto& [handle, cache] : parser.caches()) total += cache.designation.size();
  for (const auto& device : parser.memory_devices()) total += device.part_number.size() + device.tag.size();
  total += parser.processor_count() + parser.memory_device_count() + parser.chassis_type();
  (void)total;
}

} // namespace

FuzzTarget smbios_target() {
  FuzzTarget target;
  target.name = "smbios";
  target.max_size = 16 * 1024;
  // Structure headers of the types the parser reads (type, length, handle),
  // the end of a string set, and the end-of-table structure.
  target.dictionary = {
      std::string("\x00\x18\x00\x00", 4),
      std::string("\x01\x1b\x01\x00", 4),
      std::string("\x03\x16\x03\x00", 4),
      std::string("\x04\x30\x04\x00", 4),
      std::string("\x07\x13\x07\x00", 4),
      std::string("\x11\x28\x11\x00", 4),
      std::string("\x7f\x04\xff\xff\x00\x00", 6),
      std::string("\x00\x00", 2),
      std::string("\xff\xff", 2),
      "[Empty]",
      "Not Specified",
      std::string("\x03\x02", 2),
      std::string("\x02\x08", 2),
  };
  target.run = run;
  return target;
}

} // namespace virel::fuzz
