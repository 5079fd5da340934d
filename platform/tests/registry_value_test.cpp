/*
 * Checks how registry values and keys answer when the registry comes from a state.json in a
 * temporary folder or from one built in memory. The base fixture writes the JSON, and its tests
 * compare the raw type and bytes read back, or the error. The derived fixture builds the same keys
 * for both kinds of machine, so one set of expectations runs over the two. Those tests go through
 * key handles opened from a predefined root, which adds view redirection, buffer sizes and access
 * rights. The machine installed with set_machine is shared by the whole process, so the fixture
 * clears it after a test.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/testing/memory_machine.h"
#include "platform/sim_machine.h"
#include "platform/testing/temp_folder.h"
#include "platform/win_error.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The cast keeps the low eight bits of an int, so callers should pass values from 0 to 255.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// UTF-16LE units of an ASCII text, without a terminator.
std::vector<uint8_t> units(const std::string& ascii) {
  std::vector<uint8_t> out;
  // The low byte goes first, so "bc" becomes 62 00 63 00. A zero high byte is right only for
  // characters below 0x80, which is why the Unicode case below spells out its bytes.
  for (char c : ascii) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// The left operand is taken by value, so a chain such as units("a") + bytes({0, 0}) + units("bc")
// keeps extending its own temporary and changes no named vector.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class RegistryValueTest : public ::testing::Test {
protected:
  // Runs even after a failed ASSERT, so a machine installed by one test cannot leak into the next.
  void TearDown() override { set_machine(nullptr); }
  void write_state(const std::string& json) {
    // Truncating lets a test rewrite the state many times. The unnamed stream is destroyed at the
    // end of the statement, which flushes the text before a machine reads it.
    std::ofstream(folder_ / "state.json", std::ios::binary | std::ios::trunc) << json;
  }

  virel::testing::TempFolder temp_{"dxq-registry-"};
  // Must stay below temp_: members are initialised in the order of declaration, and this one reads
  // temp_.path().
  const fs::path folder_ = temp_.path();
};

// Every form of state.json gives the bytes and type Windows would store.
TEST_F(RegistryValueTest, StateFileFormsGiveRawTypedValues) {
  // The raw string passes its backslashes on untouched, so the JSON escape "\\" stands for one
  // backslash in the stored key name or value.
  write_state(R"({"registry": {
    "HKLM\\Software\\Pemvo": {
      "Plain": "C:\\Pemvo",
      "Build": 42,
      "Dword": {"type": "REG_DWORD", "data": 4294967295},
      "BigEndian": {"type": "REG_DWORD_BIG_ENDIAN", "data": 258},
      "Qword": {"type": "REG_QWORD", "data": 18446744073709551615},
      "Expand": {"type": "REG_EXPAND_SZ", "data": "%SystemRoot%\\x"},
      "Multi": {"type": "REG_MULTI_SZ", "data": ["a", "bc"]},
      "Link": {"type": "REG_LINK", "data": "\\Registry\\Machine"},
      "Binary": {"type": "REG_BINARY", "hex": "00 01 fe FF"},
      "Raw": {"type": 5, "hex": "00000102"},
      "Empty": {"type": "REG_NONE", "hex": ""},
      "Unicode": "\u00e9\ud83d\ude00",
      "": "default value"
    }
  }})");
  auto machine = make_sim_machine(folder_);
  // Numbers are expected low byte first, so 42 is 2a 00 00 00. The big-endian type is the
  // exception: 258 is 0x0102 and is stored as 00 00 01 02. Strings gain a two-byte terminator that
  // the JSON does not spell out, and a REG_MULTI_SZ gains one more for the list, hence the four
  // zeros after "bc". A value given as hex is stored exactly as written.
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
  } cases[] = {
      {"Plain", kRegSz, units("C:\\Pemvo") + bytes({0, 0})},
      {"plain", kRegSz, units("C:\\Pemvo") + bytes({0, 0})}, // names compare without case
      {"Build", kRegDword, bytes({42, 0, 0, 0})},
      {"Dword", kRegDword, bytes({0xff, 0xff, 0xff, 0xff})},
      {"BigEndian", kRegDwordBigEndian, bytes({0, 0, 1, 2})},
      {"Qword", kRegQword, bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {"Expand", kRegExpandSz, units("%SystemRoot%\\x") + bytes({0, 0})},
      {"Multi", kRegMultiSz, units("a") + bytes({0, 0}) + units("bc") + bytes({0, 0, 0, 0})},
      {"Link", kRegLink, units("\\Registry\\Machine") + bytes({0, 0})},
      {"Binary", kRegBinary, bytes({0, 1, 0xfe, 0xff})},
      {"Raw", kRegDwordBigEndian, bytes({0, 0, 1, 2})},
      {"Empty", kRegNone, {}},
      {"Unicode", kRegSz, bytes({0xe9, 0, 0x3d, 0xd8, 0x00, 0xde, 0, 0})}, // a surrogate pair
      {"", kRegSz, units("default value") + bytes({0, 0})},
  };
  for (const auto& c : cases) {
    RegistryValue value;
    // The key is spelled in another case than in the file, so the lookup has to ignore case in key
    // names as well. A failure ends the test, since the comparisons after it would have nothing to
    // compare.
    ASSERT_EQ(machine->read_registry_value(RegistryRoot::local_machine, "software\\PEMVO", 0, c.name, value),
              kErrorSuccess)
        << c.name;
    EXPECT_EQ(value.type, c.type) << c.name;
    EXPECT_EQ(value.data, c.data) << c.name;
  }

  // Filled beforehand so that the checks after the three failing reads can show that a failure
  // leaves the caller's value as it was.
  RegistryValue untouched{kRegBinary, {7}};
  EXPECT_EQ(machine->read_registry_value(RegistryRoot::local_machine, "Software\\Pemvo", 0, "Missing", untouched),
            kErrorFileNotFound);
  EXPECT_EQ(machine->read_registry_value(RegistryRoot::local_machine, "Software", 0, "Plain", untouched),
            kErrorFileNotFound); // an ancestor has no values of its own
  EXPECT_EQ(machine->read_registry_value(RegistryRoot::current_user, "Software\\Pemvo", 0, "Plain", untouched),
            kErrorFileNotFound);
  EXPECT_EQ(untouched.type, kRegBinary);
  EXPECT_EQ(untouched.data, bytes({7}));
}

TEST_F(RegistryValueTest, MalformedValuesFailAsInvalidData) {
  // An entry becomes the value of V. The list covers JSON kinds that are no value, numbers outside
  // the range of a DWORD (4294967296 is one too many), a missing or unknown type, data that does
  // not match its type, data and hex given together or not at all, hex with an odd or invalid
  // digit, and an unknown member.
  const char* values[] = {
      R"(true)",
      R"(null)",
      R"(-1)",
      R"(1.5)",
      R"(4294967296)", // a plain number is a DWORD
      R"([1, 2])",
      R"({"data": 1})",
      R"({"type": "REG_WORD", "data": 1})",
      R"({"type": "REG_DWORD", "data": "1"})",
      R"({"type": "REG_DWORD", "data": 4294967296})",
      R"({"type": "REG_DWORD", "data": 1, "hex": "01000000"})",
      R"({"type": "REG_DWORD"})",
      R"({"type": "REG_SZ", "data": 5})",
      R"({"type": "REG_MULTI_SZ", "data": "a"})",
      R"({"type": "REG_MULTI_SZ", "data": ["a", 1]})",
      R"({"type": "REG_BINARY", "data": "00"})",
      R"({"type": "REG_BINARY", "hex": "0"})",
      R"({"type": "REG_BINARY", "hex": "zz"})",
      R"({"type": "REG_SZ", "data": "x", "extra": 1})",
      R"({"type": 4294967296, "hex": ""})",
  };
  // Made once, before state.json exists, so the reads in the loop pass only if the machine takes
  // up the file as it has since been rewritten.
  auto machine = make_sim_machine(folder_);
  for (const char* stored : values) {
    // For the entry true the file reads {"registry": {"HKLM\\K": {"V": true}}}.
    write_state(std::string(R"({"registry": {"HKLM\\K": {"V": )") + stored + "}}}");
    RegistryValue value;
    EXPECT_EQ(machine->read_registry_value(RegistryRoot::local_machine, "K", 0, "V", value), kErrorInvalidData)
        << stored;
    // The key itself still opens: only reading the broken value fails.
    EXPECT_EQ(machine->open_registry_key(RegistryRoot::local_machine, "K", kKeyRead), kErrorSuccess) << stored;
  }
  // Here the key itself is malformed: a list stands where the object of its values belongs.
  write_state(R"({"registry": {"HKLM\\K": []}})");
  RegistryValue value;
  EXPECT_EQ(machine->read_registry_value(RegistryRoot::local_machine, "K", 0, "V", value), kErrorInvalidData);
}

// The same registry built in the state file and in memory answers alike.
class RegistryBothMachinesTest : public RegistryValueTest {
protected:
  // The value of Bits tells which copy of a key was opened: 64 for the plain path, 32 for the one
  // under WOW6432Node. A change to the JSON needs the same change in the calls on memory below, or
  // the two machines stop being comparable.
  std::vector<std::shared_ptr<const Machine>> machines() {
    write_state(R"({"registry": {
      "HKLM\\Software\\Pemvo": {"Bits": 64},
      "HKLM\\Software\\WOW6432Node\\Pemvo": {"Bits": 32},
      "HKLM\\System\\Setup": {"Bits": 0},
      "HKLM\\Software\\Locked": {"Bits": 1}
    }, "registry_read_only": ["HKLM\\Software\\Locked"]})");
    auto memory = std::make_shared<MemoryMachine>();
    memory->set_value(RegistryRoot::local_machine, "Software\\Pemvo", "Bits", kRegDword, bytes({64, 0, 0, 0}));
    memory->set_value(RegistryRoot::local_machine, "Software\\WOW6432Node\\Pemvo", "Bits", kRegDword,
                      bytes({32, 0, 0, 0}));
    memory->set_value(RegistryRoot::local_machine, "System\\Setup", "Bits", kRegDword, bytes({0, 0, 0, 0}));
    memory->set_value(RegistryRoot::local_machine, "Software\\Locked", "Bits", kRegDword, bytes({1, 0, 0, 0}));
    memory->set_read_only(RegistryRoot::local_machine, "Software\\Locked");
    return {make_sim_machine(folder_), memory};
  }
};

TEST_F(RegistryBothMachinesTest, ViewsRedirectOnlyHklmSoftware) {
  // Opening Software\Pemvo with the 32-bit view must land on Software\WOW6432Node\Pemvo and so
  // read 32. Where the error is not success, bits goes unused.
  struct Case {
    const char* key;
    uint32_t view;
    int32_t error;
    uint8_t bits;
  } cases[] = {
      {"Software\\Pemvo", 0, kErrorSuccess, 64},
      {"Software\\Pemvo", kKeyWow64_64Key, kErrorSuccess, 64},
      {"Software\\Pemvo", kKeyWow64_32Key, kErrorSuccess, 32},
      {"Software\\WOW6432Node\\Pemvo", 0, kErrorSuccess, 32},
      {"Software\\WOW6432Node\\Pemvo", kKeyWow64_32Key, kErrorSuccess, 32}, // not redirected twice
      {"System\\Setup", kKeyWow64_32Key, kErrorSuccess, 0},                 // shared by both views
      {"Software\\Locked", kKeyWow64_32Key, kErrorFileNotFound, 0},         // no 32-bit copy
  };
  for (const auto& machine : machines()) {
    auto root = RegistryKeyHandle::predefined(machine, RegistryRoot::local_machine);
    for (const auto& c : cases) {
      std::unique_ptr<RegistryKeyHandle> key;
      // The view flag travels in the same mask as the access rights.
      ASSERT_EQ(root->open_sub_key(c.key, kKeyRead | c.view, key), c.error) << c.key << " view " << c.view;
      if (c.error != kErrorSuccess) {
        EXPECT_EQ(key, nullptr);
        continue;
      }
      uint32_t type = 0;
      uint8_t data[4] = {};
      uint32_t size = sizeof data;
      ASSERT_EQ(key->query_value("Bits", &type, data, &size), kErrorSuccess) << c.key;
      EXPECT_EQ(type, kRegDword);
      EXPECT_EQ(size, 4u);
      // The first byte is enough, because the numbers used are below 256 and stored low byte
      // first.
      EXPECT_EQ(data[0], c.bits) << c.key << " view " << c.view;
    }
  }
}

TEST_F(RegistryBothMachinesTest, QueryValueSizesAndRights) {
  for (const auto& machine : machines()) {
    auto root = RegistryKeyHandle::predefined(machine, RegistryRoot::local_machine);
    std::unique_ptr<RegistryKeyHandle> key;
    ASSERT_EQ(root->open_sub_key("Software\\Pemvo", kKeyRead, key), kErrorSuccess);

    uint32_t type = 0;
    uint32_t size = 0;
    // A null buffer turns the call into a size query, so a size of 0 going in is no
    // kErrorMoreData.
    ASSERT_EQ(key->query_value("bits", &type, nullptr, &size), kErrorSuccess); // type and size only
    EXPECT_EQ(type, kRegDword);
    EXPECT_EQ(size, 4u);

    // One byte short of a DWORD. The call must report the 4 bytes needed, and the 9 still in place
    // shows that no partial value was copied.
    uint8_t small[3] = {9, 9, 9};
    size = sizeof small;
    EXPECT_EQ(key->query_value("Bits", &type, small, &size), kErrorMoreData);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(small[0], 9);

    EXPECT_EQ(key->query_value("Nothing", &type, nullptr, &size), kErrorFileNotFound);

    // A key opened only with its view right may not read values.
    std::unique_ptr<RegistryKeyHandle> view_only;
    ASSERT_EQ(root->open_sub_key("Software\\Pemvo", kKeyWow64_64Key, view_only), kErrorSuccess);
    EXPECT_EQ(view_only->query_value("Bits", &type, nullptr, &size), kErrorAccessDenied);

    std::unique_ptr<RegistryKeyHandle> locked;
    // The read-only mark is enforced when the key is opened: asking for the right to set values is
    // refused, while reading alone is granted.
    EXPECT_EQ(root->open_sub_key("Software\\Locked", kKeyRead | kKeySetValue, locked), kErrorAccessDenied);
    EXPECT_EQ(root->open_sub_key("Software\\Locked", kKeyRead, locked), kErrorSuccess);

    // A sub-key opened from a key continues its path.
    std::unique_ptr<RegistryKeyHandle> software, pemvo;
    ASSERT_EQ(root->open_sub_key("Software", kKeyRead, software), kErrorSuccess);
    ASSERT_EQ(software->open_sub_key("Pemvo", kKeyRead, pemvo), kErrorSuccess);
    // The path comes back in lower case although both parts were opened with capitals.
    EXPECT_EQ(pemvo->path(), "software\\pemvo");
    EXPECT_EQ(pemvo->query_value("Bits", &type, nullptr, &size), kErrorSuccess);
  }
}

TEST_F(RegistryValueTest, PredefinedRootFollowsTheCurrentMachine) {
  // No machine is passed, so the root looks up the current one when a key is opened. That is why
  // the same root object fails here and succeeds after set_machine.
  auto root = RegistryKeyHandle::predefined(RegistryRoot::local_machine);
  std::unique_ptr<RegistryKeyHandle> key;
  EXPECT_EQ(root->open_sub_key("Software\\A", kKeyRead, key), kErrorFileNotFound); // the host

  auto memory = std::make_shared<MemoryMachine>();
  // One character and its terminator take two bytes each, which gives the size of 4 checked at the
  // end.
  memory->set_value(RegistryRoot::local_machine, "Software\\A", "V", kRegSz, units("x") + bytes({0, 0}));
  set_machine(memory);
  ASSERT_EQ(root->open_sub_key("Software\\A", kKeyRead, key), kErrorSuccess);

  // An opened key stays with the machine that opened it.
  set_machine(nullptr);
  uint32_t size = 0;
  EXPECT_EQ(key->query_value("V", nullptr, nullptr, &size), kErrorSuccess);
  EXPECT_EQ(size, 4u);
}

} // namespace
} // namespace platform
