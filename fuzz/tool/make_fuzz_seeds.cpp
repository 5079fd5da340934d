// make_fuzz_seeds: writes seed inputs of the fuzz targets with the tool's own
// writers, for fuzz/make_seeds.sh, which gathers them into fuzz/corpus/.
//
//   make_fuzz_seeds layout LAYOUT.json OUT          the layout as the writer writes it
//   make_fuzz_seeds plans LAYOUT.json BASE64-FILE OUTDIR
//                                                   plan documents of downloads of volume-1.img,
//                                                   with and without an archive, from the service's plan text
//   make_fuzz_seeds zip FOLDER OUT                  the folder zipped as the tool zips logs
//   make_fuzz_seeds restore-plan BASE64-FILE OUT    the serialised plan inside a service's text
//   make_fuzz_seeds smbios OUTDIR                   smbios.bin dumps of made-up firmware tables
//   make_fuzz_seeds sparse FILE OUT                 a file in the VHDX target's sparse form
//
// Exits 0 when every file was written, 1 with the reason on standard error.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/zip_utils.h"
#include "disk/layout_json.h"
#include "fuzz/sparse_file_reader.h"
#include "network/smbios_parser.h"
#include "plan/download_plan_builder.h"
#include "plan/image_restore_plan.h"
#include "plan/restore_state_management_config.h"
#include "platform/firmware_table.h"
#include "platform/machine.h"
#include "protocol/image_restore_plan_codec.h"

namespace {

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

virel::StorageLayout read_layout(const std::filesystem::path& file) {
  virel::StorageLayout layout;
  if (!virel::parse_storage_layout(layout, read_file(file))) throw std::runtime_error(file.string() + " is no layout");
  return layout;
}

std::unique_ptr<ImageRestoreLib::ImageRestorePlan> empty_plan() {
  return std::make_unique<ImageRestoreLib::ImageRestorePlan>(
      ImageRestoreLib::ImageRestoreObserver{}, std::make_shared<ImageRestoreLib::RestoreStateManagementConfig>(),
      nullptr);
}

void make_plans(const std::filesystem::path& layout_file, const std::filesystem::path& plan_file,
                const std::filesystem::path& folder) {
  const virel::StorageLayout layout = read_layout(layout_file);
  std::string plan_text = read_file(plan_file);
  while (!plan_text.empty() && (plan_text.back() == '\n' || plan_text.back() == '\r')) plan_text.pop_back();
  virel::DeviceInfo device;
  device.companyName = "Acme";
  device.deviceName = "PC-1";
  for (const bool archive : {false, true}) {
    virel::PlanFiles files;
    files.protobuf = plan_text;
    files.files = {{1, 2, "volume-1.img", 0, 2097152}};
    files.backupNetworkStorage = {"\\\\nas\\backups", "user", "secret", "domain"};
    auto plan = empty_plan();
    uint64_t size = 0;
    const auto result = ImageRestoreLib::build_download_plan(*plan, "/downloads", device, files, size, nullptr, layout,
                                                             "job-guid-1", "division-1", 7, archive, true);
    if (!result.succeeded) throw std::runtime_error("the download plan was not built");
    write_file(folder / (archive ? "download_archive.json" : "download.json"), plan->document_text());
  }
}

// One SMBIOS structure: its formatted area after the 4-byte header, then its
// strings.
std::string structure(uint8_t type, uint16_t handle, const std::string& formatted,
                      const std::vector<std::string>& strings) {
  std::string out;
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(4 + formatted.size()));
  out.push_back(static_cast<char>(handle));
  out.push_back(static_cast<char>(handle >> 8));
  out += formatted;
  for (const auto& s : strings) out += s + std::string(1, '\0');
  if (strings.empty()) out.push_back('\0');
  out.push_back('\0');
  return out;
}

std::string raw_table(uint8_t major, uint8_t minor, const std::string& structures) {
  std::string raw(8, '\0');
  raw[1] = static_cast<char>(major);
  raw[2] = static_cast<char>(minor);
  for (int i = 0; i < 4; ++i) raw[4 + i] = static_cast<char>(structures.size() >> (8 * i));
  return raw + structures;
}

class TableMachine final : public platform::Machine {
public:
  explicit TableMachine(std::vector<uint8_t> table) : table_(std::move(table)) {}
  int32_t open_registry_key(platform::RegistryRoot, std::string_view, uint32_t) const override { return 2; }
  int32_t read_registry_value(platform::RegistryRoot, std::string_view, uint32_t, std::string_view,
                              platform::RegistryValue&) const override {
    return 2;
  }
  int32_t list_volumes(std::vector<platform::VolumeInfo>&) const override { return 0; }
  int32_t read_firmware_table(uint32_t, uint32_t, std::vector<uint8_t>& table) const override {
    table = table_;
    return 0;
  }

private:
  std::vector<uint8_t> table_;
};

// The parser's own dump of the table, as it writes smbios.bin.
void dump_through_parser(const std::vector<uint8_t>& table, const std::filesystem::path& out) {
  const auto folder = std::filesystem::temp_directory_path() / ("make-fuzz-seeds-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  platform::set_machine(std::make_shared<TableMachine>(table));
  { virel::SmbiosParser parser(folder.string() + "/"); }
  platform::set_machine(nullptr);
  std::filesystem::copy_file(folder / "smbios.bin", out, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove_all(folder);
}

void make_smbios(const std::filesystem::path& folder) {
  std::vector<uint8_t> uuid_table;
  if (!platform::build_uuid_smbios_table("4c4c4544-0042-3510-8051-c7c04f4e3232", uuid_table))
    throw std::runtime_error("no UUID table");
  dump_through_parser(uuid_table, folder / "uuid_only.bin");

  const std::string uuid("\x44\x45\x4c\x4c\x42\x00\x10\x35\x80\x51\xc7\xc0\x4f\x4e\x32\x32", 16);
  std::string structures;
  // BIOS: vendor 1, version 2, start segment, release date 3, ROM size,
  // characteristics, extensions, release numbers.
  structures +=
      structure(0, 0, std::string("\x01\x02\x00\xf0\x03\xff", 6) + std::string(8, '\x08') + "\x03\x0d\x01\x02\xff\xff",
                {"Orrin BIOS Inc.", "2.17.0", "04/12/2023"});
  // System: manufacturer 1, product 2, version 3, serial 4, UUID, wake-up,
  // SKU 5, family 6.
  structures += structure(1, 1, std::string("\x01\x02\x03\x04", 4) + uuid + "\x06\x05\x06",
                          {"Orrin Systems", "Model 7", "1.0", "SN-12345", "SKU-1", "Family"});
  // Enclosure: manufacturer 1, type, version 2, serial 3, asset tag 4.
  structures += structure(3, 3, std::string("\x01\x0a\x02\x03\x04\x03\x03\x03\x03", 9),
                          {"Orrin Systems", "1", "ENC-77", "ASSET-9"});
  // Caches of the processor: designation 1, configuration, maximum and
  // installed sizes (in KiB).
  structures +=
      structure(7, 0x10, std::string("\x01\x80\x01\x20\x00\x20\x00", 7) + std::string(8, '\x00'), {"L1 Cache"});
  structures +=
      structure(7, 0x11, std::string("\x01\x81\x01\x00\x02\x00\x02", 7) + std::string(8, '\x00'), {"L2 Cache"});
  // Processor: socket 1, type, family, manufacturer 2, ID, version 3,
  // voltage, clock, speeds, status, upgrade, cache handles, serial 4,
  // asset 5, part 6, core and thread counts.
  std::string processor = std::string("\x01\x03\xc6\x02", 4) + std::string("\xa5\x06\x09\x00\xff\xfb\xeb\xbf", 8) +
                          std::string("\x03\x8b\x64\x00\x10\x0e\x10\x0e\x41\x01", 10) +
                          std::string("\x10\x00\x11\x00\xff\xff\x04\x05\x06\x04\x04\x08", 12);
  structures += structure(4, 4, processor, {"CPU 0", "Orrin", "Orrin Core i7", "PSN", "ASSET", "PART"});
  // Memory devices: one fitted, one empty socket.
  const std::string memory = std::string("\x00\x10\xfe\xff\x40\x00\x40\x00\x00\x20\x09\x00\x01\x02\x1a\x80\x00", 17) +
                             std::string("\x60\x09\x03\x04\x05\x06", 6);
  structures += structure(17, 0x20, memory, {"DIMM 0", "BANK 0", "Orrin Memory", "MS-1", "AT-1", "PN-DDR4"});
  structures += structure(
      17, 0x21,
      std::string("\x00\x10\xfe\xff\x40\x00\x40\x00\x00\x00\x09\x00\x01\x02\x1a\x80\x00", 17) + std::string(6, '\0'),
      {"DIMM 1", "BANK 1"});
  structures += structure(127, 0x7f, "", {});
  for (const auto& [major, minor, name] :
       {std::tuple{2, 8, "inventory_2_8.bin"}, std::tuple{3, 2, "inventory_3_2.bin"}}) {
    const std::string raw = raw_table(static_cast<uint8_t>(major), static_cast<uint8_t>(minor), structures);
    dump_through_parser(std::vector<uint8_t>(raw.begin(), raw.end()), folder / name);
  }
}

int run(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "layout" && argc == 4) {
    write_file(argv[3], nlohmann::json(read_layout(argv[2])).dump());
  } else if (what == "plans" && argc == 5) {
    make_plans(argv[2], argv[3], argv[4]);
  } else if (what == "zip" && argc == 4) {
    std::filesystem::remove(argv[3]);
    if (!virel::ZipUtils::compress(argv[3], argv[2])) throw std::runtime_error("the archive was not written");
  } else if (what == "restore-plan" && argc == 4) {
    std::string text = read_file(argv[2]);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auto plan = virel::decode_image_restore_plan(text);
    if (!plan.has_value()) throw std::runtime_error("the text is no restore plan");
    write_file(argv[3], plan.value().SerializeAsString());
  } else if (what == "smbios" && argc == 3) {
    make_smbios(argv[2]);
  } else if (what == "sparse" && argc == 4) {
    write_file(argv[3], virel::fuzz::SparseFileReader::encode(read_file(argv[2])));
  } else {
    std::cerr << "usage: make_fuzz_seeds layout|plans|zip|restore-plan|smbios|sparse ARGUMENTS (see the source)\n";
    return 2;
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "make_fuzz_seeds: " << e.what() << "\n";
    return 1;
  }
}
