#include "common/reg_key.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/tests/test_files.h"
#include "common/text.h"
#include "common/win32_category.h"
#include "platform/testing/memory_machine.h"

namespace virel {
namespace {

using platform::RegistryRoot;

std::vector<uint8_t> utf16le(const std::u16string& text) {
  std::vector<uint8_t> out;
  for (char16_t unit : text) {
    out.push_back(static_cast<uint8_t>(unit & 0xff));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return out;
}

const std::error_code kOk{};
const std::error_code kMissing = make_win32_error(2);
const std::error_code kDenied = make_win32_error(5);
const std::error_code kBadFormat = make_error_code(VR_BAD_FORMAT);
const std::error_code kInternal = make_error_code(VR_INTERNAL_ERROR);

struct StoredValue {
  const char16_t* name;
  uint32_t type;
  std::vector<uint8_t> data;
};

// The values every case reads, with the exact bytes a writer may leave.
const std::vector<StoredValue>& stored_values() {
  static const std::vector<StoredValue> values = {
      {u"Dword", 4, {0x2a, 0, 0, 0}},
      {u"BigEndian", 5, {0, 0, 1, 2}},
      {u"Dword8", 4, {1, 0, 0, 0, 0, 0, 0, 0}},
      {u"DwordEmpty", 4, {}},
      {u"BigEndian3", 5, {0, 0, 1}},
      {u"Qword", 11, {1, 0, 0, 0, 0, 0, 0, 0}},
      {u"Binary4", 3, {1, 0, 0, 0}},
      {u"Str", 1, utf16le(std::u16string(u"abc\0", 4))},
      {u"Str3Zeros", 1, utf16le(std::u16string(u"abc\0\0\0", 6))},
      {u"StrNoZero", 1, utf16le(u"abc")},
      {u"StrInnerZero", 1, utf16le(std::u16string(u"a\0b\0", 4))},
      {u"StrEmpty", 1, {}},
      {u"StrZeros", 1, {0, 0, 0, 0}},
      {u"StrOdd", 1, {'a', 0, 'b', 0, 0}},
      {u"StrUnicode", 1, utf16le(std::u16string(u"\u00e9\U0001F600\0", 4))},
      {u"Expand", 2, utf16le(std::u16string(u"%SystemRoot%\\x\0", 15))},
      {u"Link", 6, utf16le(u"\\Registry\\Machine")},
      {u"Multi", 7, utf16le(std::u16string(u"a\0b\0\0", 5))},
      {u"MultiNoFinal", 7, utf16le(std::u16string(u"a\0b\0", 4))},
      {u"MultiNoZero", 7, utf16le(std::u16string(u"a\0b", 3))},
      {u"MultiGap", 7, utf16le(std::u16string(u"a\0\0b\0\0", 6))},
      {u"MultiEmpty", 7, {}},
      {u"MultiOdd", 7, {'a', 0, 0}},
  };
  return values;
}

class RegKeyTest : public ::testing::Test {
protected:
  void SetUp() override {
    machine_ = std::make_shared<platform::MemoryMachine>();
    for (const auto& value : stored_values()) {
      machine_->set_value(RegistryRoot::local_machine, "Software\\FSLogix\\Profiles", to_utf8(value.name), value.type,
                          value.data);
    }
    machine_->set_value(RegistryRoot::local_machine, "Software\\WOW6432Node\\FSLogix\\Profiles", "Dword", 4,
                        {32, 0, 0, 0});
    machine_->set_read_only(RegistryRoot::local_machine, "Software\\FSLogix");
    root_ = RegKey(platform::RegistryKeyHandle::predefined(machine_, RegistryRoot::local_machine));
  }
  void TearDown() override { platform::set_machine(nullptr); }

  RegKey open_profiles(uint32_t flags = kRegKeyRead) {
    ErrorOr<RegKey> key = RegKey::open(root_, u"Software\\FSLogix\\Profiles", flags);
    EXPECT_TRUE(key.has_value()) << key.error().message();
    return key.has_value() ? std::move(key).value() : RegKey();
  }

  std::shared_ptr<platform::MemoryMachine> machine_;
  RegKey root_;
};

TEST_F(RegKeyTest, GetDwordTable) {
  struct Case {
    const char16_t* name;
    std::error_code error;
    uint32_t value;
  } cases[] = {
      {u"Dword", kOk, 42},       {u"BigEndian", kOk, 258}, // 00 00 01 02, byte-swapped
      {u"Dword8", kInternal, 0}, {u"DwordEmpty", kInternal, 0}, {u"BigEndian3", kInternal, 0}, {u"Str", kBadFormat, 0},
      {u"Qword", kBadFormat, 0}, {u"Binary4", kBadFormat, 0},   {u"Missing", kMissing, 0},
  };
  RegKey key = open_profiles();
  for (const auto& c : cases) {
    uint32_t value = 0xdeadbeef;
    EXPECT_EQ(key.get_dword(c.name, value), c.error) << to_utf8(c.name);
    EXPECT_EQ(value, c.error ? 0xdeadbeef : c.value) << to_utf8(c.name);
  }
}

TEST_F(RegKeyTest, GetStringTable) {
  struct Case {
    const char16_t* name;
    std::error_code error;
    std::u16string value;
  } cases[] = {
      {u"Str", kOk, u"abc"},
      {u"Str3Zeros", kOk, u"abc"},
      {u"StrNoZero", kOk, u"abc"},
      {u"StrInnerZero", kOk, std::u16string(u"a\0b", 3)}, // only trailing zeros go
      {u"StrEmpty", kOk, u""},
      {u"StrZeros", kOk, u""},
      {u"StrUnicode", kOk, u"\u00e9\U0001F600"},
      {u"Expand", kOk, u"%SystemRoot%\\x"}, // not expanded
      {u"Link", kOk, u"\\Registry\\Machine"},
      {u"StrOdd", kInternal, u""},
      {u"Multi", kBadFormat, u""},
      {u"Dword", kBadFormat, u""},
      {u"Missing", kMissing, u""},
  };
  RegKey key = open_profiles();
  for (const auto& c : cases) {
    std::u16string value = u"unchanged";
    EXPECT_EQ(key.get_string(c.name, value), c.error) << to_utf8(c.name);
    EXPECT_EQ(value, c.error ? u"unchanged" : c.value) << to_utf8(c.name);
  }
}

TEST_F(RegKeyTest, GetMultiStringTable) {
  using List = std::vector<std::u16string>;
  struct Case {
    const char16_t* name;
    std::error_code error;
    List values;
  } cases[] = {
      {u"Multi", kOk, {u"a", u"b"}},
      {u"MultiNoFinal", kOk, {u"a", u"b"}},
      {u"MultiNoZero", kOk, {u"a", u"b"}},
      {u"MultiGap", kOk, {u"a"}}, // the first empty string ends the list
      {u"MultiEmpty", kOk, {}},
      {u"Expand", kOk, {u"%SystemRoot%\\x"}},
      {u"MultiOdd", kInternal, {}},
      {u"Str", kBadFormat, {}},
      {u"Dword", kBadFormat, {}},
      {u"Missing", kMissing, {}},
  };
  RegKey key = open_profiles();
  for (const auto& c : cases) {
    List values = {u"old", u"list", u"here"};
    EXPECT_EQ(key.get_multi_string(c.name, values), c.error) << to_utf8(c.name);
    EXPECT_EQ(values, c.error ? List({u"old", u"list", u"here"}) : c.values) << to_utf8(c.name);
  }
}

TEST_F(RegKeyTest, OpenFlagsViewsAndRights) {
  struct Case {
    const char16_t* key;
    uint32_t flags;
    std::error_code open_error;
    std::error_code read_error;
    uint32_t value;
  } cases[] = {
      {u"Software\\FSLogix\\Profiles", kRegKeyRead, kOk, kOk, 42},
      {u"software\\fslogix\\PROFILES", kRegKeyRead, kOk, kOk, 42},
      {u"Software\\FSLogix\\Profiles", kRegKeyRead | kRegKey32BitView, kOk, kOk, 32},
      {u"Software\\FSLogix\\Profiles", kRegKey32BitView, kOk, kDenied, 0}, // only the view right
      {u"Software\\FSLogix\\Profiles", 0, kOk, kDenied, 0},
      {u"Software\\FSLogix\\Profiles", kRegKeyReadWrite, kDenied, kOk, 0}, // a read-only key
      {u"Software\\FSLogix\\Profiles", kRegKeyRead | kRegKeyReadWrite, kDenied, kOk, 0},
      {u"Software\\FSLogix\\Absent", kRegKeyRead, kMissing, kOk, 0},
      {u"Software\\Elsewhere", kRegKeyRead | kRegKey32BitView, kMissing, kOk, 0},
      {u"Software", kRegKeyReadWrite, kOk, kMissing, 0}, // outside the read-only key; no value there
  };
  for (const auto& c : cases) {
    ErrorOr<RegKey> key = RegKey::open(root_, c.key, c.flags);
    EXPECT_EQ(key.error(), c.open_error) << to_utf8(c.key) << " flags " << c.flags;
    if (!key.has_value()) continue;
    uint32_t value = 0;
    EXPECT_EQ(key->get_dword(u"Dword", value), c.read_error) << to_utf8(c.key) << " flags " << c.flags;
    if (!c.read_error) {
      EXPECT_EQ(value, c.value) << to_utf8(c.key) << " flags " << c.flags;
    }
  }
  // A missing key reads as the portable "no such file" too.
  EXPECT_EQ(RegKey::open(root_, u"Nowhere", kRegKeyRead).error(), std::errc::no_such_file_or_directory);
}

TEST_F(RegKeyTest, MoveAndReleaseHandOverTheKey) {
  RegKey key = open_profiles();
  RegKey moved(std::move(key));
  EXPECT_FALSE(key.is_open()); // NOLINT(bugprone-use-after-move): the source is left empty on purpose
  uint32_t value = 0;
  EXPECT_EQ(key.get_dword(u"Dword", value), make_win32_error(6));
  EXPECT_EQ(RegKey::open(key, u"Sub", kRegKeyRead).error(), make_win32_error(6));
  EXPECT_EQ(moved.get_dword(u"Dword", value), kOk);

  std::unique_ptr<platform::RegistryKeyHandle> handle = moved.release();
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(moved.is_open());
  EXPECT_EQ(handle->path(), "software\\fslogix\\profiles");
}

// The process-wide HKEY_LOCAL_MACHINE reaches whichever machine is current,
// here a simulated one whose state file holds the typed forms.
TEST(RegKeyLocalMachine, ReadsTheCurrentMachine) {
  testing::TempFolder folder;
  testing::write_file(folder / "state.json", R"({"registry": {
    "HKLM\\Software\\FSLogix\\Profiles": {
      "Enabled": 1,
      "VHDLocations": {"type": "REG_MULTI_SZ", "data": ["\\\\server\\share", "D:\\Profiles"]},
      "Flip": {"type": "REG_DWORD_BIG_ENDIAN", "hex": "00 00 01 02"}
    },
    "HKLM\\Software\\WOW6432Node\\FSLogix\\Profiles": {"Enabled": 0}
  }})");
  platform::set_machine_folder(folder.path().string());

  ErrorOr<RegKey> key = RegKey::open(RegKey::local_machine(), u"Software\\FSLogix\\Profiles", kRegKeyRead);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  uint32_t enabled = 7, flip = 0;
  EXPECT_EQ(key->get_dword(u"Enabled", enabled), std::error_code());
  EXPECT_EQ(enabled, 1u);
  EXPECT_EQ(key->get_dword(u"Flip", flip), std::error_code());
  EXPECT_EQ(flip, 258u);
  std::vector<std::u16string> locations;
  EXPECT_EQ(key->get_multi_string(u"VHDLocations", locations), std::error_code());
  EXPECT_EQ(locations, (std::vector<std::u16string>{u"\\\\server\\share", u"D:\\Profiles"}));

  ErrorOr<RegKey> wow =
      RegKey::open(RegKey::local_machine(), u"Software\\FSLogix\\Profiles", kRegKeyRead | kRegKey32BitView);
  ASSERT_TRUE(wow.has_value());
  EXPECT_EQ(wow->get_dword(u"Enabled", enabled), std::error_code());
  EXPECT_EQ(enabled, 0u);

  platform::set_machine_folder("");
  EXPECT_EQ(RegKey::open(RegKey::local_machine(), u"Software\\FSLogix\\Profiles", kRegKeyRead).error(),
            make_win32_error(2));
}

} // namespace
} // namespace virel
