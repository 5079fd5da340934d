#include "disk/vds_error.h"

#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/errors.h"

namespace virel {
namespace {

TEST(VdsErrorNames, NamedCodesAndTheirLogText) {
  const struct {
    uint32_t code;
    const char* name;
  } cases[] = {
      {0x80042400, "VDS_E_NOT_SUPPORTED"},        {0x80042405, "VDS_E_OBJECT_NOT_FOUND"},
      {0x80042419, "VDS_E_UNRECOVERABLE_ERROR"},  {0x8004241B, "VDS_E_DMADMIN_SERVICE_CONNECTION_FAILED"},
      {0x80042468, "VDS_E_MAX_USABLE_MBR"},       {0x80042551, "VDS_E_VOLUME_RETAINED"},
      {0x80042576, "VDS_E_VOLUME_HIDDEN"},        {0x80042823, "VDS_E_SECTOR_SIZE_ERROR"},
      {0x80042938, "VDS_E_VD_IS_BEING_DETACHED"}, {0x80042A09, "VDS_E_CLEAN_WITH_BOOTBACKING"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vds_error_name(c.code), c.name);
    EXPECT_EQ(vds_error_text(c.code), fmt::format("error 0x{:x}, {}", c.code, c.name));
  }
  EXPECT_EQ(vds_error_text(0x80042405), "error 0x80042405, VDS_E_OBJECT_NOT_FOUND");
}

TEST(VdsErrorNames, CodesOutsideTheTableGetTheWindowsText) {
  for (uint32_t code :
       {0x800423FFu, 0x80042A0Au, 0x8004241Au, 0x80042702u, 0x80042421u, 0x80042469u, 0x800425FFu,
        0x80070005u /* access denied, Win32 facility */, 0x00042405u /* same low bits, success */, 0xC0042405u, 0u}) {
    EXPECT_EQ(vds_error_name(code), "") << std::hex << code;
    EXPECT_EQ(vds_error_text(code), win_error_text(static_cast<int32_t>(code))) << std::hex << code;
  }
  EXPECT_EQ(vds_error_text(0), "");
  EXPECT_NE(vds_error_text(0x80070005u).find("Error: 0x80070005"), std::string::npos);
}

TEST(VdsErrorNames, TheTableItself) {
  const std::vector<VdsErrorName> table = vds_error_names();
  EXPECT_EQ(table.size(), 348u);
  std::set<uint32_t> codes;
  std::set<std::string> names;
  for (const VdsErrorName& entry : table) {
    const std::string name = entry.name;
    EXPECT_TRUE(codes.insert(entry.code).second) << std::hex << entry.code;
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(name.rfind("VDS_E_", 0), 0u) << name;
    EXPECT_LE(name.size(), 44u) << name;
    EXPECT_GE(entry.code, 0x80042400u);
    EXPECT_LE(entry.code, 0x80042A09u);
    EXPECT_EQ(vds_error_name(entry.code), name);
  }
  // Every code of the span that is not an entry has no name.
  size_t named = 0;
  for (uint32_t code = 0x80042400; code <= 0x80042A09; ++code) named += vds_error_name(code).empty() ? 0 : 1;
  EXPECT_EQ(named, table.size());
}

} // namespace
} // namespace virel
