#pragma once
// A recovery-environment media folder of the tests' own: a small
// Windows\System32 tree captured with wimcapture as
// WinRE_AMD64_Pemvo\media\sources\boot.wim, an empty mount folder, and a
// program folder holding "dxq" with the built-in FIPS files beside it, on a
// simulated machine of its own (for scripted faults).

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/sim_disks.h"
#include "platform/sim_machine.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/testing/temp_folder.h"
#include "resources/resources.h"

namespace bootmedia::testing {

namespace fs = std::filesystem;
using platform::disk_testing::quoted;
using platform::disk_testing::run;

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string resource_text(std::string_view name) {
  auto bytes = resources::find(name);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class MediaFolderTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(machine_folder());
    platform::set_machine(platform::make_sim_machine(machine_folder()));
    write_file(temp_ / "tree" / "Windows" / "System32" / "cmd.exe", "command interpreter");
    write_file(temp_ / "tree" / "Windows" / "System32" / "pemvo-root.cer", "certificate");
    fs::create_directories(image().parent_path());
    int status = -1;
    run("wimcapture " + quoted(temp_ / "tree") + " " + quoted(image()) + " boot", &status);
    ASSERT_EQ(status, 0);
    fs::create_directories(mount());
    write_file(media() / "MakeWinPEMedia.cmd", "@echo off\n");
    // Boot images of our own making: El Torito needs files, not their kind.
    write_file(work() / "media" / "boot" / "etfsboot.com", std::string(2048, 'B'));
    write_file(work() / "media" / "efi" / "microsoft" / "boot" / "efisys.bin", std::string(64 * 1024, 'U'));
    write_file(program(), "the program");
    write_file(program_folder() / "fips.so", resource_text(resources::kFipsModule));
    write_file(program_folder() / "openssl", resource_text(resources::kOpensslProgram));
  }
  void TearDown() override { platform::set_machine(nullptr); }

  fs::path machine_folder() const { return temp_ / "machine"; }
  fs::path media() const { return temp_ / "Pemvo_WinRE_amd64"; }
  fs::path work() const { return media() / "WinRE_AMD64_Pemvo"; }
  fs::path image() const { return work() / "media" / "sources" / "boot.wim"; }
  fs::path mount() const { return work() / "mount"; }
  fs::path program_folder() const { return temp_ / "program"; }
  fs::path program() const { return program_folder() / "dxq"; }

  std::string wimdir() const { return run("wimdir " + quoted(image()) + " 1"); }
  std::string extract(const std::string& path) const {
    return run("wimextract " + quoted(image()) + " 1 '" + path + "' --to-stdout");
  }
  std::string image_digest() const { return platform::disk_testing::sha256(image()); }

  // Scripted faults, keeping the rest of the machine's state.
  void set_faults(const std::string& json) {
    platform::sim::SimState state(machine_folder());
    ASSERT_EQ(state.update([&](platform::sim::Json& all) {
      all["faults"] = platform::sim::Json::parse(json);
      return 0;
    }),
              0);
  }

  virel::testing::TempFolder temp_;
};

} // namespace bootmedia::testing
