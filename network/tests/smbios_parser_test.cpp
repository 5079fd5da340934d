/*
 * Checks the reading of SMBIOS firmware tables. Small builders assemble structures byte by byte,
 * raw_table puts an 8-byte header before them, and FirmwareMachine makes the result the current
 * machine's firmware; a SmbiosParser then reads the table on construction and answers from what it
 * kept. Results are compared with fixed values or with dmidecode run on the same bytes. Other
 * tests cover tables cut short, the dump file written under the parser's path prefix, and machines
 * that supply the table through the registry or give only a UUID.
 */
#include "network/smbios_parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "common/tests/test_files.h"
#include "common/text.h"
#include "network/tests/smbios_tables.h"
#include "platform/machine.h"
#include "platform/testing/memory_machine.h"

namespace virel {
namespace {

using testing::Bytes;
using testing::smbios_structure;

// The first three groups are stored low byte first: 44 45 4C 4C reads as 4C4C4544, 42 00 as 0042
// and 10 35 as 3510. The remaining eight bytes are taken as they stand.
const Bytes kUuid = {0x44, 0x45, 0x4C, 0x4C, 0x42, 0x00, 0x10, 0x35, 0x80, 0x51, 0xC7, 0xC0, 0x4F, 0x4E, 0x32, 0x32};

// The body begins at offset 4, after type, length and handle. 1, 2 and 3 in it are string numbers:
// vendor at offset 4, version at 5, date at 8. The date test relies on the last of these.
Bytes bios(uint16_t handle = 0) {
  return smbios_structure(0, handle, {1, 2, 0x00, 0xE0, 3, 0x0F, 0x80, 0, 0, 0, 0, 0, 0, 0},
                          {"Kestrel Firmware Ltd.", "K1.27.0", "04/15/2023"});
}

// Type 1 with manufacturer, product and serial (0: no string) and the UUID.
Bytes system_info(const Bytes& uuid, uint8_t serial = 3,
                  std::vector<std::string> strings = {"Orrin Systems", "Tally 7000", "SN-4411"}) {
  // The version has string number 0, none. With serial 0 the third string is still in the set but
  // nothing refers to it.
  Bytes body = {1, 2, 0, serial};
  body.insert(body.end(), uuid.begin(), uuid.end());
  body.insert(body.end(), {6, 0, 0});
  return smbios_structure(1, 1, body, strings);
}

Bytes enclosure() {
  return smbios_structure(3, 3, {1, 0x0A, 0, 2, 3, 3, 3, 3, 3}, {"Orrin Systems", "ENC-77", "ASSET-9"});
}

// A machine folder whose firmware table is `raw`, made current for the
// test's life; the dump goes to the folder too.
class FirmwareMachine {
public:
  explicit FirmwareMachine(const Bytes& raw) {
    testing::write_bytes(folder_ / "table.bin", raw);
    testing::write_file(folder_ / "state.json", R"({"firmware": {"smbios": "table.bin"}})");
    platform::set_machine_folder(folder_.path().string());
  }
  ~FirmwareMachine() { platform::set_machine_folder(""); }
  // The slash is needed because the parser appends the dump's file name directly to the prefix.
  std::string prefix() const { return folder_.path().string() + "/"; }
  const testing::TempFolder& folder() const { return folder_; }

private:
  testing::TempFolder folder_;
};

// Byte 1 holds the major version, byte 2 the minor, and the 32 bits at offset 4 the length of the
// structures without this header.
Bytes raw_table(uint8_t major, uint8_t minor, const Bytes& structures) {
  Bytes raw(8, 0);
  raw[1] = major;
  raw[2] = minor;
  testing::put32(raw, 4, static_cast<uint32_t>(structures.size()));
  raw.insert(raw.end(), structures.begin(), structures.end());
  return raw;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// dmidecode's "Not Specified" is the parser's empty text.
std::string specified(const std::string& text) { return text == "Not Specified" ? "" : text; }

// The 8-4-4-4-12 text with the byte order of its first three groups turned.
std::string first_groups_reversed(const std::string& uuid) {
  std::string out = uuid;
  // Swaps whole bytes, two digits at a time, from both ends inwards: 44454C4C becomes 4C4C4544.
  // For four digits one swap is enough, 4200 becoming 0042. The starts 9 and 14 below step over
  // the dashes.
  auto reverse_pairs = [&](size_t from, size_t length) {
    for (size_t i = 0; i < length / 2; i += 2) {
      std::swap(out[from + i], out[from + length - 2 - i]);
      std::swap(out[from + i + 1], out[from + length - 1 - i]);
    }
  };
  reverse_pairs(0, 8);
  reverse_pairs(9, 4);
  reverse_pairs(14, 4);
  return out;
}

// Before version 2.6 dmidecode prints the first three groups in stored order, 44454C4C-4200-1035,
// while the parser turns them at each version tried. Below 2.6 its text is therefore compared with
// dmidecode's groups reversed.
TEST(SmbiosParser, TextsAndUuidAgreeWithDmidecodeAtEveryVersion) {
  struct Case {
    uint8_t major, minor;
    uint8_t serial; // 0: the system serial has no string
  } cases[] = {{3, 2, 3}, {2, 8, 3}, {2, 6, 0}, {2, 4, 3}, {2, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    const std::vector<Bytes> parts = {bios(), system_info(kUuid, c.serial), enclosure(),
                                      testing::smbios_end_structure(4)};
    testing::TempFolder tools;
    // Both readers get the same bytes: the dump goes to dmidecode, and the parser's raw table is
    // taken from that dump. 4 is the number of structures, the end marker included.
    const Bytes dump = testing::dmidecode_dump(c.major, c.minor, testing::join(parts), 4);
    testing::write_bytes(tools / "dump.bin", dump);
    FirmwareMachine machine(testing::raw_from_dmidecode_dump(dump));
    const SmbiosSystemInfo info = SmbiosParser(machine.prefix()).system_information();
    auto dmi = [&](const char* keyword) { return specified(testing::dmidecode_string(tools / "dump.bin", keyword)); };

    EXPECT_EQ(info.bios_vendor, dmi("bios-vendor"));
    EXPECT_EQ(info.bios_version, dmi("bios-version"));
    EXPECT_EQ(to_utf8(info.manufacturer), dmi("system-manufacturer"));
    EXPECT_EQ(to_utf8(info.product_name), dmi("system-product-name"));
    EXPECT_EQ(info.system_serial_number, dmi("system-serial-number"));
    EXPECT_EQ(info.enclosure_serial_number, dmi("chassis-serial-number"));
    EXPECT_EQ(info.enclosure_asset_tag, dmi("chassis-asset-tag"));
    const std::string dmidecode_uuid = upper(dmi("system-uuid"));
    if (c.major > 2 || c.minor >= 6) {
      EXPECT_EQ(info.uuid, dmidecode_uuid);
    } else {
      EXPECT_EQ(info.uuid, first_groups_reversed(dmidecode_uuid));
    }
    // The service knows the machine by one text whatever the version.
    EXPECT_EQ(info.uuid, "4C4C4544-0042-3510-8051-C7C04F4E3232");
    EXPECT_FALSE(info.bios_vendor.empty());
  }
}

// Zeros give an empty text rather than a row of zeros, so a caller can test for a missing UUID
// with empty().
TEST(SmbiosParser, UuidOfAllZeroIsEmptyAndOfAllOnesIsRenderedAsIs) {
  struct Case {
    uint8_t fill;
    const char* uuid;
  } cases[] = {{0x00, ""}, {0xFF, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"}};
  for (const Case& c : cases) {
    FirmwareMachine machine(raw_table(2, 8, system_info(Bytes(16, c.fill))));
    EXPECT_EQ(SmbiosParser(machine.prefix()).system_information().uuid, c.uuid);
  }
}

// Dates are month/day/year, and 4/5/2014 is padded to 20140405. Another form, month 13, day 32,
// the year 1899, the year after the clock's, or no date at all gives 20010101.
TEST(SmbiosParser, BiosDateIsNormalisedOrReplaced) {
  FakeClock clock; // its wall time is the year the test takes as now
  const std::time_t now = std::chrono::system_clock::to_time_t(clock.wall_now());
  std::tm local{};
  localtime_r(&now, &local);
  // tm_year counts from 1900. Taking the year from the fake clock, which the parser is given too,
  // keeps the upper bound the same for both: this year is accepted, the next refused.
  const int year = local.tm_year + 1900;
  struct Case {
    std::string date, expected;
  } cases[] = {
      {"4/5/2014", "20140405"},
      {"04/15/2023", "20230415"},
      {"12/31/" + std::to_string(year), std::to_string(year) + "1231"},
      {"2014-04-05", "20010101"},
      {"13/01/2014", "20010101"},
      {"01/32/2014", "20010101"},
      {"01/01/1899", "20010101"},
      {"01/01/" + std::to_string(year + 1), "20010101"},
      {"", "20010101"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    // An empty string inside the set would end it early, so x is stored for the empty case and the
    // reference to it is cleared below.
    const Bytes structure = smbios_structure(0, 0, {1, 2, 0, 0xE0, 3, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0},
                                             {"V", "1", c.date.empty() ? "x" : c.date});
    Bytes fixed = structure;
    // Offset 8 is the 4-byte header plus the fifth body byte, the date's string number.
    if (c.date.empty()) fixed[8] = 0; // no date string at all
    FirmwareMachine machine(raw_table(2, 8, fixed));
    EXPECT_EQ(SmbiosParser(machine.prefix(), clock).system_information().bios_release_date, c.expected);
  }
}

// A structure is used only when its header, formatted area and strings all lie within the table.
// Where the system structure fails that, the UUID is empty while the BIOS structure before it
// still counts.
TEST(SmbiosParser, WalkStepsOverStringlessStructuresAndStopsAtTheTableEnd) {
  // Without strings a structure still ends in two NUL bytes, which the walk has to step over to
  // find the next header.
  const Bytes stringless = smbios_structure(0x80, 0x50, {1, 2, 3, 4});
  struct Case {
    const char* name;
    Bytes structures;
    const char* vendor;
    const char* uuid;
  } cases[] = {
      {"no strings between", testing::join({stringless, bios(), stringless, system_info(kUuid)}),
       "Kestrel Firmware Ltd.", "4C4C4544-0042-3510-8051-C7C04F4E3232"},
      // The last structure's string set has no closing NUL pair.
      {"string set past the end",
       [] {
         Bytes b = testing::join({bios(), system_info(kUuid)});
         // erase, not resize: GCC's -O1 sanitizer builds take a shrinking
         // resize for a huge fill and refuse it (stringop-overflow).
         b.erase(b.end() - 2, b.end());
         return b;
       }(),
       "Kestrel Firmware Ltd.", ""},
      // The formatted length claims more than the table holds.
      {"formatted area past the end",
       [] {
         Bytes b = testing::join({bios(), Bytes{1, 0xF0, 0, 0, 1, 2}});
         return b;
       }(),
       "Kestrel Firmware Ltd.", ""},
      {"header cut short", testing::join({bios(), Bytes{1, 0x1B}}), "Kestrel Firmware Ltd.", ""},
      // A string number beyond the set reads as no string.
      {"string number beyond the set",
       smbios_structure(0, 0, {7, 2, 0, 0xE0, 3, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0}, {"a", "b"}), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareMachine machine(raw_table(2, 8, c.structures));
    const SmbiosSystemInfo info = SmbiosParser(machine.prefix()).system_information();
    EXPECT_EQ(info.bios_vendor, c.vendor);
    EXPECT_EQ(info.uuid, c.uuid);
  }
  // A header whose length passes the bytes handed out reads only those.
  Bytes raw = raw_table(2, 8, testing::join({bios(), system_info(kUuid)}));
  testing::put32(raw, 4, 0x10000);
  FirmwareMachine machine(raw);
  EXPECT_EQ(SmbiosParser(machine.prefix()).system_information().uuid, "4C4C4544-0042-3510-8051-C7C04F4E3232");
}

// Type 4 with its id, status, speeds, cache handles, cores and threads.
Bytes processor(uint16_t handle, uint64_t id, uint8_t status, uint16_t l1 = 0xFFFF) {
  // 0x2A is the formatted length; at() takes offsets from the start of the structure, as the
  // SMBIOS tables give them, and subtracts the 4 header bytes that are not in body.
  Bytes body(0x2A - 4, 0);
  auto at = [&](size_t offset) -> uint8_t& { return body[offset - 4]; };
  at(4) = 1; // socket designation
  at(5) = 3; // processor type: central
  for (int i = 0; i < 8; ++i) at(8 + i) = static_cast<uint8_t>(id >> (8 * i));
  at(0x12) = 100;
  at(0x14) = 0xB8, at(0x15) = 0x0B; // 3000 MHz
  at(0x16) = 0xD0, at(0x17) = 0x07; // 2000 MHz
  // Bit 6 tells that the socket is populated and the low three bits give the processor's state, 1
  // being enabled.
  at(0x18) = status;
  at(0x1A) = static_cast<uint8_t>(l1), at(0x1B) = static_cast<uint8_t>(l1 >> 8);
  at(0x1C) = 0xFF, at(0x1D) = 0xFF;
  at(0x1E) = 0xFF, at(0x1F) = 0xFF;
  at(0x23) = 4;
  at(0x25) = 8;
  return smbios_structure(4, handle, body, {"CPU socket"});
}

Bytes cache(uint16_t handle, uint16_t kib) {
  // kib must stay below 0x8000, because the top bit of a size field changes its unit from 1 KiB to
  // 64 KiB.
  const auto lo = static_cast<uint8_t>(kib), hi = static_cast<uint8_t>(kib >> 8);
  // designation, configuration, maximum size, installed size, ...
  return smbios_structure(7, handle, {1, 0x80, 0x01, lo, hi, lo, hi, 0, 0, 0, 0, 0, 0, 0, 0}, {"L1 Cache"});
}

// Keys number the processors kept, not the sockets: of four in the first case two remain, as CPU0
// and CPU1. Equal ids are folded only when the product name marks a virtual machine, so four alike
// give one entry on Virtual Platform and four on Tally 7000.
TEST(SmbiosParser, ProcessorsSkipEmptySocketsAndFoldAlikeOnesOnVirtualMachines) {
  constexpr uint8_t kPopulatedEnabled = 0x41;
  constexpr uint8_t kUnpopulated = 0x01;
  struct Case {
    const char* product;
    std::vector<Bytes> processors;
    std::vector<std::string> device_ids;
  } cases[] = {
      {"Tally 7000",
       {processor(0x10, 0xAA, kUnpopulated), processor(0x11, 0xAB, kPopulatedEnabled),
        processor(0x12, 0xAC, 0x43 /* disabled by the user */), processor(0x13, 0xAD, kPopulatedEnabled)},
       {"CPU0", "CPU1"}},
      {"Virtual Platform",
       {processor(0x10, 0xAA, kPopulatedEnabled), processor(0x11, 0xAA, kPopulatedEnabled),
        processor(0x12, 0xAA, kPopulatedEnabled), processor(0x13, 0xAA, kPopulatedEnabled)},
       {"CPU0"}},
      {"Tally 7000",
       {processor(0x10, 0xAA, kPopulatedEnabled), processor(0x11, 0xAA, kPopulatedEnabled),
        processor(0x12, 0xAA, kPopulatedEnabled), processor(0x13, 0xAA, kPopulatedEnabled)},
       {"CPU0", "CPU1", "CPU2", "CPU3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    std::vector<Bytes> parts = {system_info(kUuid, 3, {"Orrin Systems", c.product, "SN"})};
    parts.insert(parts.end(), c.processors.begin(), c.processors.end());
    FirmwareMachine machine(raw_table(2, 8, testing::join(parts)));
    SmbiosParser parser(machine.prefix());
    std::vector<std::string> ids;
    for (const auto& [key, info] : parser.processors()) ids.push_back(key);
    EXPECT_EQ(ids, c.device_ids);
    EXPECT_EQ(parser.processor_count(), c.device_ids.size());
  }

  FirmwareMachine machine(raw_table(2, 8,
                                    testing::join({cache(0x40, 64), processor(0x10, 0x000306A9BFEBFBFF, 0x41, 0x40),
                                                   processor(0x11, 0x1, 0x41, 0x41)})));
  // The only cache in the table has handle 0x40. CPU0 refers to it and gets 64 KiB; CPU1 refers to
  // 0x41, which finds nothing.
  SmbiosParser parser(machine.prefix());
  const SmbiosProcessorInfo& first = parser.processors().at("CPU0");
  EXPECT_EQ(first.processor_id, "000306A9BFEBFBFF");
  // The table holds MHz, the result Hz: 2000 comes from offset 0x16, the maximum of 3000 from 0x14
  // and the 100 of the external clock from 0x12.
  EXPECT_EQ(first.current_speed_hz, 2000000000u);
  EXPECT_EQ(first.max_speed_hz, 3000000000u);
  EXPECT_EQ(first.external_clock_hz, 100000000u);
  EXPECT_EQ(first.core_count, 4u);
  EXPECT_EQ(first.thread_count, 8u);
  EXPECT_EQ(first.l1_cache, 64u * 1024);                     // the cache's size in place of its handle
  EXPECT_EQ(first.l2_cache, 0u);                             // 0xFFFF: none
  EXPECT_EQ(parser.processors().at("CPU1").l1_cache, 0x41u); // a handle without a cache stays
}

// An empty slot is recognised by its maker's text. Two devices are listed but the count is 3, so
// the count must not be used as the length of the list.
TEST(SmbiosParser, EmptyMemorySlotsAreLeftOutButCounted) {
  auto memory = [](uint16_t handle, uint8_t type, const std::string& maker) {
    Bytes body(0x28 - 4, 0);
    auto at = [&](size_t offset) -> uint8_t& { return body[offset - 4]; };
    at(0x0C) = 0x00, at(0x0D) = 0x20; // 8 GiB in MiB
    at(0x10) = 1;
    at(0x12) = type;
    at(0x15) = 0x40, at(0x16) = 0x0C; // 3136
    at(0x17) = 2;
    at(0x18) = 3;
    at(0x1A) = 4;
    return smbios_structure(17, handle, body, {"DIMM", maker, "S-1", "P-1"});
  };
  FirmwareMachine machine(raw_table(2, 8,
                                    testing::join({memory(0x20, 0x1A, "[Empty]"), memory(0x21, 0x1A, "Hollis"),
                                                   memory(0x22, 0 /* not a memory type */, "Hollis"),
                                                   memory(0x23, 0x1F, "Hollis"), memory(0x24, 0x18, "Nash")})));
  SmbiosParser parser(machine.prefix());
  ASSERT_EQ(parser.memory_devices().size(), 2u);
  EXPECT_EQ(parser.memory_devices()[0].tag, "Physical Memory 1");
  EXPECT_EQ(parser.memory_devices()[0].manufacturer, "Hollis");
  EXPECT_EQ(parser.memory_devices()[0].size, 0x2000);
  EXPECT_EQ(parser.memory_devices()[0].speed, 3136u);
  EXPECT_EQ(parser.memory_devices()[0].device_locator, "DIMM");
  EXPECT_EQ(parser.memory_devices()[0].serial_number, "S-1");
  EXPECT_EQ(parser.memory_devices()[0].part_number, "P-1");
  EXPECT_EQ(parser.memory_devices()[1].tag, "Physical Memory 2");
  EXPECT_EQ(parser.memory_device_count(), 3u);
}

// The dump is the raw table with its 8-byte header, byte for byte. The size limit concerns the
// file only: a larger table is still parsed.
TEST(SmbiosParser, DumpIsTheTableAndALargeTableIsParsedButNotDumped) {
  const Bytes raw = raw_table(3, 2, testing::join({bios(), system_info(kUuid), enclosure()}));
  {
    FirmwareMachine machine(raw);
    SmbiosParser parser(machine.prefix());
    EXPECT_EQ(parser.smbios_major_version(), 3);
    EXPECT_EQ(parser.smbios_minor_version(), 2);
    EXPECT_EQ(parser.chassis_type(), 0x0Au);
    testing::run_tool("cmp '" + (machine.folder() / "smbios.bin").string() + "' '" +
                      (machine.folder() / "table.bin").string() + "'");
  }
  {
    // OEM structures of 255 formatted bytes until the table passes 64 KiB.
    std::vector<Bytes> parts;
    // 251 and the 4 header bytes make 255, the most a one-byte length can state; two closing NULs
    // make 257. The loop stops at 273 structures, 70161 bytes.
    Bytes filler(251, 0x5A);
    while (parts.size() * 257 < 70000) parts.push_back(smbios_structure(0x81, 0x100, filler));
    // Placed last, so its UUID is found only if the walk gets through the whole table.
    parts.push_back(system_info(kUuid));
    FirmwareMachine machine(raw_table(2, 8, testing::join(parts)));
    testing::LogCapture log;
    EXPECT_EQ(SmbiosParser(machine.prefix()).system_information().uuid, "4C4C4544-0042-3510-8051-C7C04F4E3232");
    EXPECT_NE(log.text().find("Buffer too large"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(machine.folder() / "smbios.bin"));
  }
}

TEST(SmbiosParser, EmptyDumpFolderWritesIntoTheWorkingDirectory) {
  const Bytes raw = raw_table(2, 8, system_info(kUuid));
  FirmwareMachine machine(raw);
  const auto previous = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is changed only around the parse and
  // then put back.
  std::filesystem::current_path(machine.folder().path());
  const std::string uuid = SmbiosParser("").system_information().uuid;
  std::filesystem::current_path(previous);
  EXPECT_EQ(uuid, "4C4C4544-0042-3510-8051-C7C04F4E3232");
  EXPECT_EQ(testing::read_file(machine.folder() / "smbios.bin"), std::string(raw.begin(), raw.end()));
}

TEST(SmbiosParser, MachineWithoutTheCallReadsTheRegistryCopy) {
  auto machine = std::make_shared<platform::MemoryMachine>();
  const Bytes raw = raw_table(2, 8, testing::join({bios(), system_info(kUuid)}));
  machine->set_value(platform::RegistryRoot::local_machine, "SYSTEM\\CurrentControlSet\\Services\\mssmbios\\Data",
                     "SMBiosData", platform::kRegBinary, raw);
  const std::u16string identifier = u"AT/AT COMPATIBLE";
  Bytes text;
  // Registry text is UTF-16, low byte first, closed by a zero unit; the terminator must not appear
  // in the identifier read back.
  for (char16_t unit : identifier)
    text.insert(text.end(), {static_cast<uint8_t>(unit), static_cast<uint8_t>(unit >> 8)});
  text.insert(text.end(), {0, 0});
  machine->set_value(platform::RegistryRoot::local_machine, "HARDWARE\\DESCRIPTION\\System", "Identifier",
                     platform::kRegSz, text);
  platform::set_machine(machine);
  testing::TempFolder dump;
  testing::LogCapture log;
  SmbiosParser parser(dump.path().string() + "/");
  // The machine is gone before the first question, so the parser has to keep what it read on
  // construction.
  platform::set_machine(nullptr);

  EXPECT_EQ(parser.system_information().uuid, "4C4C4544-0042-3510-8051-C7C04F4E3232");
  EXPECT_EQ(parser.system_information().bios_vendor, "Kestrel Firmware Ltd.");
  EXPECT_EQ(parser.system_information().system_identifier, identifier);
  EXPECT_EQ(parser.smbios_major_version(), 0); // the registry's copy carries no version
  EXPECT_NE(log.text().find("Read SMBIOS2 from registry BufferSize"), std::string::npos);
  EXPECT_EQ(testing::read_file(dump / "smbios.bin"), std::string(raw.begin(), raw.end()));

  // Without the key nothing is read, and the date is empty too.
  platform::set_machine(std::make_shared<platform::MemoryMachine>());
  testing::LogCapture empty_log;
  SmbiosParser nothing(dump.path().string() + "/");
  platform::set_machine(nullptr);
  // Nothing was parsed, so not even the fallback date 20010101 is set; that one belongs to a BIOS
  // structure without a usable date.
  EXPECT_EQ(nothing.system_information().bios_release_date, "");
  EXPECT_EQ(nothing.system_information().uuid, "");
  EXPECT_NE(empty_log.text().find("ERROR reading SMBIOS2 data from registry"), std::string::npos);
  EXPECT_NE(empty_log.text().find("ERROR open registry key"), std::string::npos);
}

// Braces are dropped from the given UUID and its letters raised to upper case, and a table of
// version 2.8 is built around it.
TEST(SmbiosParser, SimulatedFirmwareWithOnlyAUuidGivesThatUuid) {
  testing::TempFolder folder;
  testing::write_file(folder / "state.json",
                      R"({"firmware": {"system_uuid": "{4c4c4544-0042-3510-8051-c7c04f4e3232}"}})");
  platform::set_machine_folder(folder.path().string());
  SmbiosParser parser(folder.path().string() + "/");
  platform::set_machine_folder("");
  EXPECT_EQ(parser.system_information().uuid, "4C4C4544-0042-3510-8051-C7C04F4E3232");
  EXPECT_EQ(parser.smbios_major_version(), 2);
  EXPECT_EQ(parser.smbios_minor_version(), 8);
  // dmidecode reads the built table the same way.
  const std::string built = testing::read_file(folder / "smbios.bin");
  const Bytes table(built.begin() + 8, built.end());
  testing::write_bytes(folder / "dump.bin", testing::dmidecode_dump(2, 8, table, 2));
  EXPECT_EQ(upper(testing::dmidecode_string(folder / "dump.bin", "system-uuid")),
            "4C4C4544-0042-3510-8051-C7C04F4E3232");
}

} // namespace
} // namespace virel
