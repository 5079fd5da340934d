// The 7-Zip tool set fetched from the testbed's resources host when the
// configured tool is hidden: a copy of Debian's 7zz serves as "7za.exe", the
// digests are sha256sum's, and the archive it must unpack is made by 7zz
// itself. A set that fails any check is never run, and neither is a
// "7za.exe" someone left in the folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/process.h"
#include "common/seven_zip_tools.h"
#include "common/service_registry.h"
#include "common/tests/log_capture.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/testing/temp_folder.h"
#include "service/seven_zip_download.h"
#include "testbed/backup_service/backup_service.h"
#include "testbed/backup_service/backup_service_rest.h"

namespace virel {
namespace {

namespace fs = std::filesystem;
using platform::disk_testing::quoted;
using platform::disk_testing::run;

std::string upper_sha256(const fs::path& file) {
  std::string hex = platform::disk_testing::sha256(file);
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
  return hex;
}

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Digests {
  std::string exe, dll, xdll;
};

class SevenZipToolsTest : public ::testing::Test {
protected:
  SevenZipToolsTest() {
    // The good set: Debian's 7zz as the tool, two small libraries, and a
    // manifest of their digests.
    fs::create_directories(folder_);
    serve_good_set();
    service_.set_resources_folder(temp_ / "resources");

    settings_.extra_ca_file = testbed::backup_service_test_pki().ca();
    settings_.connect_to = service_.connect_to();
    settings_.resources_host = testbed::kResourcesHost;
    configure(good_);
  }
  ~SevenZipToolsTest() override {
    if (registered_) destroy_stack();
  }

  // The good set on the host; good_ holds its digests.
  void serve_good_set() {
    fs::create_directories(tools_);
    std::string debian_tool = run("command -v 7zz");
    debian_tool.erase(debian_tool.find_last_not_of('\n') + 1);
    fs::copy_file(debian_tool, tools_ / "7za.exe", fs::copy_options::overwrite_existing);
    write_text(tools_ / "7za.dll", "the tool's library\n");
    write_text(tools_ / "7zxa.dll", "the tool's extraction library\n");
    good_ = {upper_sha256(tools_ / "7za.exe"), upper_sha256(tools_ / "7za.dll"), upper_sha256(tools_ / "7zxa.dll")};
    write_manifest(good_);
  }

  void write_manifest(const Digests& d, const std::string& extra = {}) {
    write_text(tools_ / "7zip.json", "{\"7za.exe\": \"" + d.exe + "\", \"7za.dll\": \"" + d.dll +
                                         "\", \"7zxa.dll\": \"" + d.xdll + "\"" + extra + "}");
  }

  // A registration level with the settings (the configured tool hidden, the
  // carried digests when given) and the resources host's source.
  void configure(const std::optional<Digests>& carried) {
    if (registered_) destroy_stack();
    push_stack();
    registered_ = true;
    std::string yaml = "archive:\n  seven_zip: " + (temp_ / "no-7zz-here").string() + "\n";
    if (carried) {
      yaml += "  seven_zip_sha256:\n    7za_exe: \"" + carried->exe + "\"\n    7za_dll: \"" + carried->dll +
              "\"\n    7zxa_dll: \"" + carried->xdll + "\"\n";
    }
    auto config = std::make_unique<Config>(false);
    config->load_yaml(yaml);
    push_service(std::make_unique<Initializer<Config>>(std::move(config)));
    push_service(
        std::make_unique<Initializer<SevenZipToolSource>>(std::make_unique<ResourcesHostSevenZipSource>(settings_)));
  }

  size_t fetches() const {
    const testbed::ServiceRecord record = service_.record();
    return static_cast<size_t>(std::count_if(
        record.begin(), record.end(), [](const testbed::ServiceEvent& e) { return e.name() == "GET resource"; }));
  }

  testing::LogCapture log_;
  testbed::BackupService service_;
  testing::TempFolder temp_;
  fs::path tools_ = temp_ / "resources" / "tools";
  fs::path folder_ = temp_ / "current";
  Digests good_;
  HttpClientSettings settings_;
  bool registered_ = false;
};

TEST_F(SevenZipToolsTest, TheGoodSetIsFetchedVerifiedAndUnpacksAnArchive) {
  std::string tool;
  ASSERT_TRUE(provision_7zip_tools(folder_, tool)) << log_.text();
  EXPECT_EQ(tool, (folder_ / "7za.exe").string());
  EXPECT_EQ(fetches(), 4u);
  for (const char* name : {"7za.exe", "7za.dll", "7zxa.dll", "7zip.json"})
    EXPECT_EQ(read_text(folder_ / name), read_text(tools_ / name)) << name;

  // An archive made by Debian's tool unpacks with the fetched one.
  const fs::path content = temp_ / "content", out = temp_ / "out", archive = temp_ / "backup.pva";
  write_text(content / "layout.json", "{\"disks\": []}\n");
  write_text(content / "sub" / "disk0_vol1.vhdx", std::string(100000, 'v'));
  int status = -1;
  run("cd " + quoted(content) + " && 7zz a -t7z -y " + quoted(archive) + " . >/dev/null", &status);
  ASSERT_EQ(status, 0);
  uint32_t exit_code = 1;
  execute_shell_command({tool, "x", archive.string(), "-aoa", "-y", "-o" + out.string()}, exit_code);
  EXPECT_EQ(exit_code, 0u);
  run("diff -r " + quoted(content) + " " + quoted(out), &status);
  EXPECT_EQ(status, 0) << "the unpacked files differ";

  // The set in place is checked again and used without a fetch.
  ASSERT_TRUE(provision_7zip_tools(folder_, tool));
  EXPECT_EQ(fetches(), 4u);
}

TEST_F(SevenZipToolsTest, ASetThatFailsACheckIsNeverTrusted) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  const std::vector<Case> cases = {
      {"files matching the manifest but not the carried digests",
       [this] {
         write_text(tools_ / "7za.dll", "another library\n");
         write_manifest({good_.exe, upper_sha256(tools_ / "7za.dll"), good_.xdll});
       }},
      {"lower-case digests in the manifest",
       [&] {
         write_manifest({lower(good_.exe), lower(good_.dll), lower(good_.xdll)});
       }},
      {"no 7zxa.dll member",
       [this] {
         write_text(tools_ / "7zip.json", "{\"7za.exe\": \"" + good_.exe + "\", \"7za.dll\": \"" + good_.dll + "\"}");
       }},
      {"an HTML page as the manifest",
       [this] { write_text(tools_ / "7zip.json", "<html><body>Not here</body></html>\n"); }},
      {"a digest as a number",
       [this] {
         write_text(tools_ / "7zip.json",
                    "{\"7za.exe\": \"" + good_.exe + "\", \"7za.dll\": \"" + good_.dll + "\", \"7zxa.dll\": 7}");
       }},
      {"a 404 for a library", [this] { fs::remove(tools_ / "7zxa.dll"); }},
      {"a 404 for the manifest", [this] { fs::remove(tools_ / "7zip.json"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the good set on the host and an empty folder.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    serve_good_set();
    c.arrange();

    std::string tool;
    EXPECT_FALSE(provision_7zip_tools(folder_, tool));
    EXPECT_NE(tool, (folder_ / "7za.exe").string());
    // Whatever was fetched stays unable to run.
    std::error_code error;
    const fs::perms perms = fs::status(folder_ / "7za.exe", error).permissions();
    EXPECT_EQ(perms & fs::perms::owner_exec, fs::perms::none);
  }
}

TEST_F(SevenZipToolsTest, APresentToolWithAWrongDigestIsNeverRun) {
  // Something that would show that it ran, left where the tool goes.
  const fs::path marker = temp_ / "ran";
  write_text(folder_ / "7za.exe", "#!/bin/sh\necho ran > " + quoted(marker) + "\n");
  fs::permissions(folder_ / "7za.exe", fs::perms::owner_all);
  write_text(folder_ / "7za.dll", read_text(tools_ / "7za.dll"));
  write_text(folder_ / "7zxa.dll", read_text(tools_ / "7zxa.dll"));
  write_text(folder_ / "7zip.json", read_text(tools_ / "7zip.json"));

  // With nothing on the host it stays unused.
  fs::remove_all(tools_);
  std::string tool;
  EXPECT_FALSE(provision_7zip_tools(folder_, tool));
  EXPECT_FALSE(fs::exists(folder_ / "7za.exe"));

  // With the good set on the host, that one takes its place.
  write_text(folder_ / "7za.exe", "#!/bin/sh\necho ran > " + quoted(marker) + "\n");
  fs::permissions(folder_ / "7za.exe", fs::perms::owner_all);
  serve_good_set();
  ASSERT_TRUE(provision_7zip_tools(folder_, tool)) << log_.text();
  EXPECT_EQ(upper_sha256(folder_ / "7za.exe"), good_.exe);
  uint32_t exit_code = 1;
  execute_shell_command({tool}, exit_code);
  EXPECT_EQ(exit_code, 0u);
  EXPECT_FALSE(fs::exists(marker)) << "the left-behind tool ran";
}

TEST_F(SevenZipToolsTest, WithoutCarriedDigestsNothingIsFetched) {
  configure(std::nullopt);
  std::string tool;
  EXPECT_FALSE(provision_7zip_tools(folder_, tool));
  EXPECT_EQ(fetches(), 0u);
  EXPECT_TRUE(fs::is_empty(folder_));

  // Digests that are not upper-case hexadecimal are none.
  configure(Digests{good_.exe, good_.dll, "not-a-digest"});
  EXPECT_FALSE(provision_7zip_tools(folder_, tool));
  EXPECT_EQ(fetches(), 0u);
}

TEST_F(SevenZipToolsTest, TheConfiguredToolIsUsedWhenItRuns) {
  if (registered_) destroy_stack();
  push_stack();
  auto config = std::make_unique<Config>(false);
  config->load_yaml("archive:\n  seven_zip: 7zz\n");
  push_service(std::make_unique<Initializer<Config>>(std::move(config)));
  push_service(
      std::make_unique<Initializer<SevenZipToolSource>>(std::make_unique<ResourcesHostSevenZipSource>(settings_)));
  std::string tool;
  EXPECT_TRUE(provision_7zip_tools(folder_, tool));
  EXPECT_EQ(tool, "7zz");
  EXPECT_EQ(fetches(), 0u);
}

TEST_F(SevenZipToolsTest, OnlyAWhole200ReplyIsWritten) {
  // The host's 404 page never lands in the folder.
  ResourcesHostSevenZipSource source(settings_);
  EXPECT_FALSE(source.fetch("missing.dll", folder_ / "missing.dll"));
  EXPECT_FALSE(fs::exists(folder_ / "missing.dll"));
  EXPECT_FALSE(fs::exists(folder_ / "missing.dll.partial"));
  EXPECT_TRUE(source.fetch("7za.dll", folder_ / "7za.dll"));
  EXPECT_EQ(read_text(folder_ / "7za.dll"), read_text(tools_ / "7za.dll"));

  // A host that does not answer within the connect time-out fails the fetch.
  HttpClientSettings unreachable = settings_;
  unreachable.connect_to.clear();
  unreachable.resources_host = "127.0.0.1:1";
  EXPECT_FALSE(ResourcesHostSevenZipSource(unreachable).fetch("7za.dll", folder_ / "other.dll"));
  EXPECT_FALSE(fs::exists(folder_ / "other.dll"));
}

} // namespace
} // namespace virel
