// The offline driver installation's stand-in on a simulated machine whose
// Windows volume keeps its files in a host folder; the driver store read
// back with diff -r against the packages.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "platform/testing/disk_image_tools.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using disk_testing::quoted;
using disk_testing::run;
using disk_testing::write_file;

class DismToolTest : public disk_testing::MachineFolderTest {
protected:
  void SetUp() override {
    MachineFolderTest::SetUp();
    // D: an offline Windows, E: a data volume holding drivers, F: no Windows.
    write_state(R"({"volumes": [{"folder": "volumes/d", "mount_paths": ["D:\\"]},
                               {"folder": "volumes/e", "mount_paths": ["E:\\"]},
                               {"folder": "volumes/f", "mount_paths": ["F:\\"]}]})");
    fs::create_directories(windows() / "System32" / "drivers");
    fs::create_directories(folder_ / "volumes" / "f");
    package(drivers() / "net", "net", true);
    package(drivers() / "storage" / "disk", "disk", true);
  }
  fs::path windows() const { return folder_ / "volumes" / "d" / "Windows"; }
  fs::path store() const { return windows() / "System32" / "DriverStore" / "FileRepository"; }
  fs::path drivers() const { return folder_ / "volumes" / "e" / "drv"; }
  static void package(const fs::path& folder, const std::string& name, bool with_version) {
    write_file(folder / (name + ".inf"), with_version ? "[Version]\r\nClass=Net\r\n" : "[Strings]\r\nx=y\r\n");
    write_file(folder / (name + ".sys"), "driver " + name);
    write_file(folder / "lang" / "en-US" / (name + ".mui"), "resources of " + name);
  }
  uint32_t dism(const std::vector<std::string>& args, std::string* output = nullptr) {
    std::vector<std::string> command = {"dism"};
    command.insert(command.end(), args.begin(), args.end());
    std::string out;
    uint32_t exit_code = 12345;
    EXPECT_TRUE(current_machine()->run_system_tool(command, out, exit_code));
    if (output) *output = out;
    return exit_code;
  }
  // diff -r of a package folder and its place in the driver store.
  int differs(const fs::path& package, const std::string& inf) const {
    int status = -1;
    run("diff -r " + quoted(package) + " " + quoted(store() / inf), &status);
    return status;
  }
};

TEST_F(DismToolTest, EveryPackageBelowTheFolderLandsInTheDriverStore) {
  std::string output;
  ASSERT_EQ(dism({"/image:D:", "/add-driver", "/driver:E:\\drv", "/forceunsigned", "/recurse"}, &output), 0u) << output;
  EXPECT_EQ(differs(drivers() / "net", "net.inf"), 0);
  EXPECT_EQ(differs(drivers() / "storage" / "disk", "disk.inf"), 0);

  // The run is on the machine's record, word by word.
  std::ifstream in(folder_ / "state.json");
  const auto state = nlohmann::json::parse(in);
  ASSERT_EQ(state.at("dism_runs").size(), 1u);
  EXPECT_EQ(state["dism_runs"][0]["command"][3], "/driver:E:\\drv");
  EXPECT_EQ(state["dism_runs"][0]["exit_code"], 0);
}

TEST_F(DismToolTest, WithoutRecurseOnlyTheFolderItselfIsSearched) {
  EXPECT_EQ(dism({"/Image:D:\\", "/Add-Driver", "/Driver:E:\\drv"}), 2u);
  EXPECT_FALSE(fs::exists(store()));
  package(drivers() / "top", "top", true);
  fs::rename(drivers() / "top" / "top.inf", drivers() / "top.inf");
  ASSERT_EQ(dism({"/Image:D:\\", "/Add-Driver", "/Driver:E:\\drv"}), 0u);
  // The folder of the INF is the package: here the whole driver folder.
  EXPECT_TRUE(fs::is_regular_file(store() / "top.inf" / "net" / "net.sys"));
  EXPECT_FALSE(fs::exists(store() / "net.inf"));
  EXPECT_FALSE(fs::exists(store() / "disk.inf"));
}

TEST_F(DismToolTest, AFolderNamedWithQuotesAndAmpersandsIsOneWord) {
  const fs::path odd = folder_ / "volumes" / "e" / "a&b \"c\" & echo";
  package(odd, "odd", true);
  ASSERT_EQ(dism({"/image:D:", "/add-driver", "/driver:" + odd.string(), "/recurse"}), 0u);
  EXPECT_EQ(differs(odd, "odd.inf"), 0);
}

TEST_F(DismToolTest, RefusalsAnswerWithWindowsErrorNumbers) {
  fs::create_directories(folder_ / "volumes" / "e" / "empty");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    uint32_t exit_code;
  } cases[] = {
      {"no image", {"/add-driver", "/driver:E:\\drv"}, 87},
      {"no add-driver", {"/image:D:", "/driver:E:\\drv"}, 87},
      {"no driver", {"/image:D:", "/add-driver"}, 87},
      {"unknown switch", {"/image:D:", "/add-driver", "/driver:E:\\drv", "/all"}, 87},
      {"no such volume", {"/image:Q:", "/add-driver", "/driver:E:\\drv"}, 3},
      {"no Windows on the volume", {"/image:F:", "/add-driver", "/driver:E:\\drv"}, 3},
      {"no driver folder", {"/image:D:", "/add-driver", "/driver:E:\\none"}, 3},
      {"no packages", {"/image:D:", "/add-driver", "/driver:E:\\empty", "/recurse"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dism(c.args), c.exit_code);
    EXPECT_FALSE(fs::exists(store()));
  }
}

TEST_F(DismToolTest, ARefusedPackageFailsTheRunAfterTheOthersAreAdded) {
  package(drivers() / "broken", "broken", false);
  std::string output;
  EXPECT_EQ(dism({"/image:D:", "/add-driver", "/driver:E:\\drv", "/recurse"}, &output), 1627u);
  EXPECT_NE(output.find("broken.inf: Error"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(store() / "broken.inf"));
  EXPECT_EQ(differs(drivers() / "net", "net.inf"), 0);

  // A scripted fault stands for the whole run.
  fs::remove_all(store());
  std::ifstream in(folder_ / "state.json");
  auto state = nlohmann::json::parse(in);
  state["faults"] = {{{"interface", "tool"}, {"operation", "dism"}, {"error", 5}}};
  write_state(state.dump());
  EXPECT_EQ(dism({"/image:D:", "/add-driver", "/driver:E:\\drv", "/recurse"}), 5u);
  EXPECT_FALSE(fs::exists(store()));
}

} // namespace
} // namespace platform
