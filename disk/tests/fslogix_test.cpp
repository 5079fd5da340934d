#include "disk/fslogix.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "disk/tests/logged_lines.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/win_error.h"

namespace virel {
namespace {

using testing::logged;
using testing::LogLine;
using Texts = std::vector<std::u16string>;

std::string summary(bool enabled, bool cloud_cache, size_t roots, size_t matchers) {
  return fmt::format("FSLogix config: present=true enabled={} cloud_cache={} container_roots={} name_matchers={}",
                     enabled, cloud_cache, roots, matchers);
}

class FslogixConfigTest : public platform::disk_testing::MachineFolderTest {
protected:
  void registry(const std::string& keys, const std::string& rest = "") {
    write_state(R"({"registry": {)" + keys + "}" + rest + "}");
  }
};

constexpr const char* kDriver = R"("HKLM\\SYSTEM\\CurrentControlSet\\Services\\frxdrv": {})";

TEST_F(FslogixConfigTest, WithoutTheDriverThereIsNoConfiguration) {
  registry(R"("HKLM\\SOFTWARE\\FSLogix\\Profiles": {"Enabled": 1, "VHDLocations": "D:\\C"})");
  testing::LogCapture log;
  EXPECT_FALSE(read_fslogix_config().has_value());
  EXPECT_TRUE(logged(log).empty());
}

TEST_F(FslogixConfigTest, SettingsKeysGiveFlagsRootsAndPatterns) {
  struct Case {
    std::string name;
    std::string keys;
    bool enabled;
    bool cloud_cache;
    Texts roots;
    Texts patterns;
  };
  const Case cases[] = {
      {"disabled everywhere, 2 does not enable",
       R"("HKLM\\SOFTWARE\\FSLogix\\Profiles": {"Enabled": 0, "VHDLocations": "D:\\C"},
          "HKLM\\SOFTWARE\\Policies\\FSLogix\\Profiles": {"Enabled": 2},
          "HKLM\\SOFTWARE\\FSLogix\\ODFC": {"Enabled": 0},
          "HKLM\\SOFTWARE\\Policies\\FSLogix\\ODFC": {"Enabled": {"type": "REG_SZ", "data": "1"}})",
       false,
       false,
       {u"D:\\C"},
       {u"ODFC*", u"Profile*"}},
      {"only the profiles keys",
       R"("HKLM\\SOFTWARE\\FSLogix\\Profiles": {"Enabled": 1},
          "HKLM\\SOFTWARE\\Policies\\FSLogix\\Profiles": {"VHDNameMatch": ""})",
       true,
       false,
       {},
       {u"Profile*"}},
      {"plain string locations split at semicolons",
       R"("HKLM\\SOFTWARE\\FSLogix\\Profiles": {"Enabled": 1,
            "VHDLocations": "\\\\server\\share\\profiles;;D:\\Containers\\"})",
       true,
       false,
       {u"D:\\Containers", u"\\\\server\\share\\profiles"},
       {u"Profile*"}},
      {"multi-string locations taken whole, sorted, unique",
       R"("HKLM\\SOFTWARE\\FSLogix\\Profiles": {"Enabled": 1, "VHDLocations":
            {"type": "REG_MULTI_SZ", "data": ["E:\\a;b", "D:\\x/", "D:\\x", "D:\\X\\y"]}},
          "HKLM\\SOFTWARE\\FSLogix\\ODFC": {"VHDNameMatch": "Office_*.vhdx", "VHDLocations": "D:\\x"})",
       true,
       false,
       {u"D:\\X\\y", u"D:\\x", u"E:\\a;b"},
       {u"Office_*.vhdx", u"Profile*"}},
      {"cloud cache adds the default directories, expanded",
       R"("HKLM\\SOFTWARE\\Policies\\FSLogix\\ODFC": {"Enabled": 1,
            "CCDLocations": "type=smb,connectionString=\\\\s\\c"})",
       true,
       true,
       {u"C:\\ProgramData\\FSLogix\\Cache", u"C:\\ProgramData\\FSLogix\\Proxy"},
       {u"ODFC*"}},
      {"cloud cache directories from their keys",
       R"("HKLM\\SOFTWARE\\FSLogix\\Profiles": {"Enabled": 1,
            "CCDLocations": {"type": "REG_MULTI_SZ", "data": ["x"]}},
          "HKLM\\SYSTEM\\CurrentControlSet\\Services\\frxccd\\Parameters": {"CacheDirectory": "%Cache%\\"},
          "HKLM\\SYSTEM\\CurrentControlSet\\Services\\frxccds\\Parameters": {"ProxyDirectory": ""})",
       true,
       true,
       {u"%Cache%", u"C:\\ProgramData\\FSLogix\\Proxy"},
       {u"Profile*"}},
  };
  for (const auto& c : cases) {
    registry(std::string(kDriver) + ", " + c.keys, R"(, "environment": {"PROGRAMDATA": "C:\\ProgramData"})");
    testing::LogCapture log;
    const auto config = read_fslogix_config();
    ASSERT_TRUE(config.has_value()) << c.name;
    EXPECT_TRUE(config->present);
    EXPECT_EQ(config->enabled, c.enabled) << c.name;
    EXPECT_EQ(config->cloud_cache, c.cloud_cache) << c.name;
    EXPECT_EQ(config->container_roots, c.roots) << c.name;
    EXPECT_EQ(config->name_patterns, c.patterns) << c.name;
    EXPECT_EQ(config->name_matchers.size(), c.patterns.size()) << c.name;
    EXPECT_EQ(logged(log),
              (std::vector<LogLine>{{'I', summary(c.enabled, c.cloud_cache, c.roots.size(), c.patterns.size())}}))
        << c.name;
  }
}

TEST_F(FslogixConfigTest, BracesInPatternsAreThemselves) {
  registry(std::string(kDriver) + R"(,
      "HKLM\\SOFTWARE\\FSLogix\\Profiles": {"Enabled": 1, "VHDNameMatch": "Profile{x}*"},
      "HKLM\\SOFTWARE\\FSLogix\\ODFC": {"VHDNameMatch": "a{2}"})");
  const auto config = read_fslogix_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->name_patterns, (Texts{u"Profile{x}*", u"a{2}"}));
  EXPECT_TRUE(matches_fslogix_naming(u"D:\\c\\Profile{x}_u.vhdx", config->name_matchers));
  EXPECT_FALSE(matches_fslogix_naming(u"D:\\c\\Profilex_u.vhdx", config->name_matchers));
}

TEST(FslogixNamingTest, GlobsMatchWholeNamesIgnoringCase) {
  struct Case {
    std::string pattern;
    std::string name;
    bool matches;
  };
  const Case cases[] = {
      {"Profile?.vhdx", "Profile1.vhdx", true},
      {"Profile?.vhdx", "Profile12.vhdx", false},
      {"Profile*", "profile_USER1.VHDX", true},
      {"Profile*", "xProfile", false},
      {"a(b)+c.vhd", "a(b)+c.vhd", true},
      {"a(b)+c.vhd", "abbc.vhd", false},
      {"a{2}", "a{2}", true},
      {"a{2}", "aa", false},
      {"Profile{x}*", "profile{X}_1", true},
      {"x.y", "xzy", false},
      {"[ab]|^$\\/", "[ab]|^$\\/", true},
      {"[ab]|^$\\/", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::regex_match(c.name, glob_to_regex(c.pattern)), c.matches) << c.pattern << " " << c.name;
  }
}

TEST(FslogixNamingTest, OnlyVhdFilesAreJudgedByName) {
  const std::vector<std::regex> matchers{glob_to_regex("Profile*"), glob_to_regex("ODFC*")};
  struct Case {
    std::u16string path;
    bool matches;
  };
  const Case cases[] = {
      {u"D:\\Containers\\user1\\Profile_user1.vhdx", true},
      {u"D:\\Containers\\user1\\profile_USER1.VHDX", true},
      {u"\\\\server\\share\\ODFC_u.vhd", true},
      {u"D:\\Containers\\user1\\Profile_user1.vhd.bak", false},
      {u"D:\\Containers\\user1\\Other.vhdx", false},
      {u"D:\\Profile.vhdx\\data.bin", false},
      {u"D:\\c\\.vhdx", false},
      {u"Profile_x.vhdx", true},
  };
  for (const auto& c : cases) EXPECT_EQ(matches_fslogix_naming(c.path, matchers), c.matches) << to_utf8(c.path);
}

TEST(FslogixNamingTest, PathsUnderRootsCompareByElementIgnoringCase) {
  struct Case {
    std::u16string root;
    std::u16string path;
    bool under;
  };
  const Case cases[] = {
      {u"d:\\containers", u"D:\\Containers\\user1\\Profile_user1.vhdx", true},
      {u"D:\\Containers", u"D:\\Containers", false}, // strictly shorter only
      {u"D:\\Containers\\user1\\Profile_user1.vhdx", u"D:\\Containers\\user1\\Profile_user1.vhdx", false},
      {u"D:\\Contain", u"D:\\Containers\\x.vhdx", false},
      {u"E:\\Containers", u"D:\\Containers\\x.vhdx", false},
      {u"\\\\server\\share\\profiles", u"\\\\SERVER\\Share\\Profiles\\u\\p.vhdx", true},
      {u"\\\\server\\share", u"\\\\server\\shares\\p.vhdx", false},
      {u"D:/Containers", u"D:\\Containers\\x.vhdx", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_path_under_root(c.root, c.path), c.under) << to_utf8(c.root) << " " << to_utf8(c.path);
  }
}

// A volume device with a scripted bus type and dependency records, counting
// the dependency calls and the buffer sizes they were given.
class FakeVolume final : public platform::VolumeHandle {
public:
  int32_t bus_error = 0;
  uint32_t bus_type = platform::kBusTypeFileBackedVirtual;
  std::vector<platform::StorageDependencyEntry> entries;
  int32_t dependency_error = 0;
  std::optional<uint32_t> report_needed; // in place of the records' own size
  bool always_short = false;             // a careless driver's answer
  std::vector<uint32_t> capacities;

  int32_t query_adapter_bus_type(uint32_t& type) override {
    type = bus_type;
    return bus_error;
  }
  int32_t get_storage_dependency(uint32_t capacity, std::vector<platform::StorageDependencyEntry>& out,
                                 uint32_t& needed) override {
    capacities.push_back(capacity);
    if (dependency_error) return dependency_error;
    const uint32_t wanted = report_needed.value_or(platform::storage_dependency_bytes(entries));
    if (wanted > capacity || always_short) {
      needed = wanted;
      return platform::kErrorInsufficientBuffer;
    }
    out = entries;
    return 0;
  }
};

class FslogixExclusionTest : public platform::disk_testing::MachineFolderTest {
protected:
  void SetUp() override {
    MachineFolderTest::SetUp();
    write_state(
        R"({"volumes": [{"name": "\\\\?\\Volume{host}\\", "folder": "v", "mount_paths": ["C:\\Mounts\\D\\", "D:\\"]}]})");
    config.present = true;
    config.enabled = true;
    config.container_roots = {u"d:\\containers"};
    config.name_patterns = {u"Profile*"};
    config.name_matchers = {glob_to_regex("Profile*")};
  }
  FakeVolume on(std::string relative, std::string host = "\\\\?\\Volume{host}\\") {
    FakeVolume volume;
    volume.entries = {{std::move(host), std::move(relative)}};
    return volume;
  }
  FslogixConfig config;
};

TEST_F(FslogixExclusionTest, BackingFilesUnderRootsOrNamedLikeContainersAreLeftOut) {
  struct Case {
    std::string relative;
    bool excluded;
    std::string line;
  };
  const Case cases[] = {
      {"\\Containers\\user1\\Other_user1.vhdx", true,
       "FSLogix: excluding volume \\\\?\\Volume{v}\\ (backing file D:\\Containers\\user1\\Other_user1.vhdx under a "
       "configured location)"},
      {"\\Elsewhere\\Profile_user1.vhdx", true,
       "FSLogix: excluding volume \\\\?\\Volume{v}\\ (backing file Profile_user1.vhdx matches FSLogix naming)"},
      {"\\Elsewhere\\Profile_user1.vhd.bak", false,
       "FSLogix: not excluding volume \\\\?\\Volume{v}\\ backed by D:\\Elsewhere\\Profile_user1.vhd.bak(virtual disk "
       "but no FSLogix match)"},
  };
  for (const auto& c : cases) {
    FakeVolume volume = on(c.relative);
    testing::LogCapture log(SeverityLevel::info);
    EXPECT_EQ(fslogix_exclude_volume(volume, u"\\\\?\\Volume{v}\\", config), c.excluded) << c.relative;
    std::vector<LogLine> wanted{{'I', c.line}};
    if (!c.excluded) {
      wanted.insert(wanted.end(), {{'I', "FSLogix roots:"},
                                   {'I', "  root d:\\containers"},
                                   {'I', "FSLogix matchers:"},
                                   {'I', "  glob Profile*"}});
    }
    EXPECT_EQ(logged(log), wanted) << c.relative;
  }
}

TEST_F(FslogixExclusionTest, NothingIsExcludedOffVirtualDisksOrWithoutABackingFile) {
  struct Case {
    std::string name;
    FakeVolume volume;
  };
  auto with = [&](auto change) {
    FakeVolume volume = on("\\Containers\\Profile_u.vhdx");
    change(volume);
    return volume;
  };
  Case cases[] = {
      {"SATA", with([](FakeVolume& v) { v.bus_type = platform::kBusTypeSata; })},
      {"NVMe", with([](FakeVolume& v) { v.bus_type = platform::kBusTypeNvme; })},
      {"USB", with([](FakeVolume& v) { v.bus_type = platform::kBusTypeUsb; })},
      {"failed adapter query", with([](FakeVolume& v) { v.bus_error = platform::kErrorInvalidParameter; })},
      {"no records", with([](FakeVolume& v) { v.entries.clear(); })},
      {"failed dependency query", with([](FakeVolume& v) { v.dependency_error = platform::kErrorNotSupported; })},
  };
  for (auto& c : cases) {
    testing::LogCapture log(SeverityLevel::info);
    EXPECT_FALSE(fslogix_exclude_volume(c.volume, u"V", config)) << c.name;
    EXPECT_TRUE(logged(log).empty()) << c.name;
  }
  FakeVolume volume = on("\\Containers\\Profile_u.vhdx");
  FslogixConfig off = config;
  off.enabled = false;
  EXPECT_FALSE(fslogix_exclude_volume(volume, u"V", off));
  off = config;
  off.container_roots.clear();
  EXPECT_FALSE(fslogix_exclude_volume(volume, u"V", off));
  EXPECT_TRUE(volume.capacities.empty()); // not even asked
}

TEST_F(FslogixExclusionTest, BackingFilesResolveThroughTheHostsFirstMountPath) {
  struct Case {
    std::string host;
    std::string relative;
    std::optional<std::u16string> path;
  };
  const Case cases[] = {
      {"\\\\?\\Volume{host}\\", "\\Containers\\p.vhdx", u"D:\\Containers\\p.vhdx"},
      {"\\\\?\\Volume{HOST}", "Containers\\p.vhdx", u"D:\\Containers\\p.vhdx"}, // backslash appended
      {"\\\\?\\Volume{unknown}\\", "\\c\\p.vhdx", u"\\\\?\\Volume{unknown}\\c\\p.vhdx"},
      {"", "\\\\server\\share\\p.vhdx", u"\\\\server\\share\\p.vhdx"},
  };
  for (const auto& c : cases) {
    FakeVolume volume = on(c.relative, c.host);
    EXPECT_EQ(resolve_fslogix_backing_file(volume), c.path) << c.host;
  }
}

TEST_F(FslogixExclusionTest, TheDependencyBufferGrowsOnceAtMost) {
  struct Case {
    std::string name;
    std::optional<uint32_t> needed;
    bool always_short;
    std::vector<uint32_t> capacities;
    bool resolved;
  };
  const Case cases[] = {
      {"fits", std::nullopt, false, {4488}, true},
      {"grows by half", 5000, false, {4488, 6732}, true},
      {"grows to what is needed", 9000, false, {4488, 9000}, true},
      {"short but needs no more than it had", 4000, true, {4488}, false},
      {"short twice", 5000, true, {4488, 6732}, false},
  };
  for (const auto& c : cases) {
    FakeVolume volume = on("\\Containers\\p.vhdx");
    volume.report_needed = c.needed;
    volume.always_short = c.always_short;
    EXPECT_EQ(resolve_fslogix_backing_file(volume).has_value(), c.resolved) << c.name;
    EXPECT_EQ(volume.capacities, c.capacities) << c.name;
  }
}

} // namespace
} // namespace virel
