// The real dxq on a simulated machine: the single-instance lock held by
// util-linux flock, the environment rewrite from a copy, a copy's start
// with its own endpoints, and a start whose connectivity test the testbed's
// backup service answers over TLS. A run that reaches the pages prints its launch URL
// into a file and, told to terminate, takes the exit path.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/env_resource.h"
#include "app/tests/app_test_support.h"
#include "platform/testing/refused_port.h"
#include "testbed/backup_service/backup_service_process.h"

namespace virel {
namespace {

using testing::read_whole_file;
using testing::TempFolder;

class DxqProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::copy_file(DXQ_DXQ, program());
    std::filesystem::create_directory(machine_.path() / "tmp");
  }

  std::filesystem::path program() const { return folder_ / "dxq-copy"; }
  std::filesystem::path lock() const { return machine_.path() / "_corvane_event_.lock"; }

  std::filesystem::path launch_url_file() const { return machine_.path() / "launch_url"; }

  // Runs the command line with the simulated machine, a temporary folder
  // of the test's own and settings that point the network utility's
  // connectivity test at a loopback port that refuses it, with no browser;
  // standard error goes into stderr_text.
  int run(const std::string& command) { return run_line(command); }

  // The same for a run that reaches the pages: once its launch URL is
  // written and its log holds logged_first (or it ended), it is told to
  // terminate.
  int run_to_pages(const std::string& command, const std::string& logged_first = "") {
    std::filesystem::remove(launch_url_file());
    const std::filesystem::path script = machine_.path() / "to_pages.sh";
    std::string ready = "[ -s " + launch_url_file().string() + " ]";
    if (!logged_first.empty())
      ready += " && cat " + folder_.string() + "/*.log 2>/dev/null | grep -qF '" + logged_first + "'";
    std::ofstream(script) << command << " &\npid=$!\nuntil " << ready
                          << "; do kill -0 $pid 2>/dev/null || break; sleep 0.05; done\n"
                          << "kill -TERM $pid 2>/dev/null\nwait $pid\n";
    return run_line("sh " + script.string());
  }

  int run_line(const std::string& command) {
    const std::filesystem::path err = machine_.path() / "stderr.txt";
    const std::filesystem::path settings = machine_.path() / "settings.yaml";
    std::ofstream(settings) << network_settings << "ui:\n  browser: none\n  launch_url_file: \""
                            << launch_url_file().string() << "\"\n";
    const std::string line = "env DXQ_SETTINGS=" + settings.string() + " DXQ_MACHINE=" + machine_.string() +
                             " TMPDIR=" + (machine_.path() / "tmp").string() + " " + command + " 2>" + err.string() +
                             " >" + (machine_.path() / "stdout.txt").string();
    const int status = std::system(line.c_str());
    stderr_text = read_whole_file(err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Every log file the program wrote beside itself.
  std::string logs() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
      if (entry.path().extension() == ".log") text += read_whole_file(entry.path());
    }
    return text;
  }

  testing::RefusedPort refused_;
  // The settings of the run's network: by default a resources host that
  // refuses the connectivity test.
  std::string network_settings = "resources:\n  host: \"" + refused_.host() + "\"\n";
  TempFolder folder_{"dxq-process-"};
  TempFolder machine_{"dxq-process-machine-"};
  std::string stderr_text;
};

TEST_F(DxqProcessTest, ASecondInstanceStops) {
  // It says so on standard error and in its log, and in a box of its pages,
  // which it offers (its launch URL) until it is told to end.
  // The shell holds the lock on a descriptor of its own and becomes dxq,
  // so that the signal reaches dxq itself.
  EXPECT_EQ(run_to_pages("sh -c 'exec 9>" + lock().string() + " && flock -n 9 && exec " + program().string() + "'"), 1);
  EXPECT_NE(stderr_text.find("Only one instance allowed at a time."), std::string::npos) << stderr_text;
  EXPECT_NE(logs().find("Only one instance allowed at a time."), std::string::npos);
  EXPECT_EQ(read_whole_file(launch_url_file()).rfind("http://127.0.0.1:", 0), 0u);
}

TEST_F(DxqProcessTest, AnEnvironmentRewriteRunsBesideARunningInstance) {
  EXPECT_EQ(run("flock " + lock().string() + " " + program().string() +
                " set_agent_env https://rest.test set_grpc_env grpc.test:8443"),
            0)
      << stderr_text;
  const std::filesystem::path written = folder_ / "dxq";
  ASSERT_TRUE(std::filesystem::exists(written));
  EXPECT_EQ(read_env_trailer(written),
            R"({"agent_server_url":"https://rest.test","grpc_server_url":"grpc.test:8443"})");
  EXPECT_EQ(std::filesystem::file_size(written),
            std::filesystem::file_size(program()) +
                std::string(R"({"agent_server_url":"https://rest.test","grpc_server_url":"grpc.test:8443"})").size() +
                1 + 16);
  EXPECT_EQ(run("readelf -h " + written.string() + " >/dev/null"), 0);

  // The copy starts on its own endpoints, offers its pages and takes the
  // exit path.
  EXPECT_EQ(run_to_pages(written.string()), 0) << stderr_text;
  EXPECT_EQ(read_whole_file(launch_url_file()).rfind("http://127.0.0.1:", 0), 0u);
  const std::string log = logs();
  EXPECT_NE(log.find("Using Pemvo Server from executable: rest.test"), std::string::npos) << log;
  EXPECT_NE(log.find("Using gRPC Server from executable: grpc.test:8443"), std::string::npos);
  EXPECT_NE(log.find("exiting application"), std::string::npos);
  // The real network utility came up (the machine has no adapter) and its
  // monitor let the process end.
  EXPECT_NE(log.find("Must have 1 or more network adapters. Net config utility unavailable"), std::string::npos);

  // The copy itself is named dxq and refuses to rewrite itself.
  const auto size = std::filesystem::file_size(written);
  EXPECT_EQ(run(written.string() + " set_agent_env https://other.test"), 0);
  EXPECT_NE(logs().find("Invalid filename, please rename the executable."), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(written), size);
}

TEST_F(DxqProcessTest, AnAnsweredConnectionTestBesideThePagesStart) {
  // The connection monitor's TLS handshake and the page server's launch
  // secret draw random bytes on two threads at start-up, whichever first.
  testbed::BackupServiceProcess service;
  const nlohmann::json& ports = service.ports();
  std::string connect_to;
  for (const auto& entry : ports["connect_to"]) connect_to += entry.get<std::string>() + " ";
  network_settings = "http:\n  connect_to: \"" + connect_to + "\"\ntls:\n  extra_ca_file: \"" +
                     ports["ca"].get<std::string>() + "\"\nresources:\n  host: \"resources.backup.dxq.test\"\n";
  const std::string answered =
      "the connection test https://resources.backup.dxq.test/Brennick/connection_test/readme.txt failed with status "
      "404";
  EXPECT_EQ(run_to_pages(program().string(), answered), 0) << stderr_text;
  EXPECT_NE(logs().find(answered), std::string::npos) << logs();
  EXPECT_EQ(read_whole_file(launch_url_file()).rfind("http://127.0.0.1:", 0), 0u);
}

TEST_F(DxqProcessTest, FipsFilesAbsentBesideAReadOnlyFolderStopNothing) {
  // The program's folder can take neither the FIPS files nor a log: the
  // private folder serves FIPS, and the run ends through the exit path.
  // Permission bits do not stop root, so root gets a read-only bind mount
  // of the folder in a mount namespace of the run's own.
  const std::string folder = folder_.string();
  std::string command = program().string();
  const bool root = ::geteuid() == 0;
  if (root) {
    if (run("unshare -m true") != 0) GTEST_SKIP() << "no mount namespace for a read-only folder: " << stderr_text;
    command = "unshare -m sh -c 'mount --bind " + folder + " " + folder + " && mount -o remount,ro,bind " + folder +
              " " + folder + " && exec " + command + "'";
  } else {
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  }
  const int code = run_to_pages(command);
  if (!root) ::chmod(folder.c_str(), 0700);
  EXPECT_EQ(code, 0) << stderr_text;
  EXPECT_FALSE(std::filesystem::exists(folder_ / "fips.so"));
  EXPECT_EQ(stderr_text.find("unable to start DXQ in FIPS mode."), std::string::npos) << stderr_text;
}

} // namespace
} // namespace virel
