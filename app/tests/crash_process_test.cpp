// A crash of the real dxq on a simulated machine: the handler's report, the
// uploader it starts, and the signal that reaches the testbed's backup
// service, with the offline carry-over of an undelivered report.

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/tests/app_test_support.h"
#include "common/base64.h"
#include "platform/testing/disk_image_tools.h"
#include "testbed/backup_service/backup_service_process.h"

namespace virel {
namespace {

namespace fs = std::filesystem;
using platform::disk_testing::quoted;
using testing::read_whole_file;
using testing::TempFolder;

// Each test gets its own backup service, a folder for the program and its logs, and a separate
// folder that plays the machine. A test that crashes the program must then wait on the service and
// the crash folder, because the upload can outlast the crashed process.
class CrashProcessTest : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directory(machine_.path() / "tmp");
    const nlohmann::json& ports = service_.ports();
    std::string connect_to;
    for (const auto& entry : ports["connect_to"]) connect_to += entry.get<std::string>() + " ";
    std::ofstream(settings()) << "http:\n  connect_to: \"" << connect_to
                              << "\"\ntls:\n  extra_ca_file: " << ports["ca"].get<std::string>() << "\n";
    // A copy that names the testbed's backend as its own.
    fs::copy_file(DXQ_DXQ, folder_ / "dxq-copy");
    // The rewrite puts its result under the name dxq beside the running file and refuses a file
    // that already has that name, so the program runs from a copy named otherwise.
    ASSERT_EQ(run(quoted(folder_ / "dxq-copy") + " set_agent_env https://" + ports["backend_host"].get<std::string>()),
              0);
    // A refused rewrite also exits with 0, so the file's presence is what shows that it worked.
    ASSERT_TRUE(fs::exists(program()));
  }

  fs::path program() const { return folder_ / "dxq"; }
  fs::path settings() const { return machine_.path() / "settings.yaml"; }
  fs::path crash_folder() const { return machine_.path() / "crash"; }

  // The command line on the simulated machine; its raw wait status.
  int run(const std::string& command) {
    // Standard error is appended, so stderr_text() covers all runs of a test, the one in SetUp
    // included.
    const std::string line = "DXQ_SETTINGS=" + settings().string() + " DXQ_MACHINE=" + machine_.string() +
                             " TMPDIR=" + (machine_.path() / "tmp").string() + " " + command + " 2>>" +
                             (machine_.path() / "stderr.txt").string();
    const int status = std::system(line.c_str());
    // The shell may become the command itself, and then the wait status carries the signal, or it
    // may stay its parent and exit with 128 plus the signal. Both give one number here: SIGSEGV is
    // 11, so a crash reads as 139 either way.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The crash test's run: the process ends by SIGSEGV.
  void crash() { EXPECT_EQ(run(quoted(program()) + " /crashtest"), 128 + SIGSEGV) << stderr_text(); }

  std::string stderr_text() const { return read_whole_file(machine_.path() / "stderr.txt"); }

  // count is the total since the service started, not the number of new signals. A timeout after
  // 60 seconds fails the test without stopping it, so a caller that indexes the result must check
  // its size first.
  std::vector<nlohmann::json> wait_for_signals(int count) {
    const nlohmann::json reply =
        service_.control({{"op", "wait_record"}, {"name", "POST signal"}, {"count", count}, {"timeout_ms", 60000}});
    EXPECT_TRUE(reply["found"].get<bool>()) << "signals seen: " << reply["events"].size() << "\n" << stderr_text();
    return reply["events"].get<std::vector<nlohmann::json>>();
  }

  std::vector<std::string> crash_files() const {
    std::vector<std::string> names;
    if (!fs::exists(crash_folder())) return names;
    for (const auto& entry : fs::directory_iterator(crash_folder())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The uploader ends on its own after its last upload: wait until the
  // folder holds what it should.
  void wait_for_crash_files(size_t count) {
    // At most 600 pauses of 50 ms, about 30 seconds. Running out of time is not reported here, so
    // the caller checks the folder afterwards.
    for (int i = 0; i < 600 && crash_files().size() != count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  testbed::BackupServiceProcess service_;
  TempFolder folder_{"dxq-crash-"};
  TempFolder machine_{"dxq-crash-machine-"};
};

TEST_F(CrashProcessTest, AnOfflineReportTravelsWithTheNextCrash) {
  // With this reply the upload counts as undelivered, which keeps the payload on disk for the next
  // crash.
  service_.control({{"op", "set_signal_status"}, {"status", 413}});
  crash();
  wait_for_signals(1);
  // The signal has to be seen first, since a count of one could also be the bare report before its
  // payload is written.
  wait_for_crash_files(1);
  const std::vector<std::string> kept = crash_files();
  ASSERT_EQ(kept.size(), 1u) << "the payload stays, the report is gone";
  EXPECT_EQ(fs::path(kept[0]).extension(), ".vrdxqsignal");
  const std::string first_payload = read_whole_file(crash_folder() / kept[0]);

  // Reports are named by the second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  service_.control({{"op", "set_signal_status"}, {"status", 200}});
  crash();
  // One refused attempt from the first crash, then two from the second: its own report and the
  // carried-over payload.
  const std::vector<nlohmann::json> signals = wait_for_signals(3);
  ASSERT_EQ(signals.size(), 3u);
  wait_for_crash_files(0);
  EXPECT_TRUE(crash_files().empty()) << "delivered payloads are removed";

  // Index 0 is the refused attempt; the new report goes out before the older one.
  const nlohmann::json own = nlohmann::json::parse(signals[1]["body"].get<std::string>());
  const nlohmann::json older = nlohmann::json::parse(signals[2]["body"].get<std::string>());
  EXPECT_EQ(older["data"], first_payload);
  for (const nlohmann::json& body : {own, older}) {
    EXPECT_EQ(body["code"], "RESTORE_TOOL_CRASH_DUMP_UPLOAD");
    EXPECT_EQ(body["nodeId"], -1);
    EXPECT_EQ(body["divisionUid"], "");
    // The size in the message is the length of the base64 text, not of the zip: 3000 zip bytes
    // become 4000 characters, and the message says 4000.
    EXPECT_EQ(body["message"],
              "Division UUID = , Image Tool Crash Dump Size " + std::to_string(body["data"].get<std::string>().size()));
  }
  // The payload is a zip of the report alone, under the report's name.
  const ErrorOr<std::string> zip = base64_decode(own["data"].get<std::string>());
  ASSERT_TRUE(zip.has_value());
  const fs::path archive = folder_ / "own.zip";
  // The temporary stream closes at the end of the statement, so unzip finds the whole file.
  std::ofstream(archive, std::ios::binary) << *zip;
  int status = -1;
  platform::disk_testing::run("unzip -t " + quoted(archive), &status);
  EXPECT_EQ(status, 0);
  const std::string entries = platform::disk_testing::run("unzip -Z1 " + quoted(archive));
  EXPECT_EQ(entries.rfind("dxq_", 0), 0u) << entries;
  EXPECT_NE(entries.find(".dmp\n"), std::string::npos) << entries;
  const std::string report = platform::disk_testing::run("unzip -p " + quoted(archive));
  EXPECT_EQ(report.rfind("dxq crash report 1\n", 0), 0u) << report;
  EXPECT_NE(report.find("signal: 11 SIGSEGV"), std::string::npos);
}

TEST_F(CrashProcessTest, TheUploaderRefusesAFileOutsideTheCrashFolder) {
  // The name has the form of a real report, so the refusal must come from the folder alone.
  const fs::path victim = folder_ / "dxq_1700000000.dmp";
  std::ofstream(victim) << "not a report of this machine\n";
  // A refusal also exits with 0; the checks on the file, the service's record and the log tell it
  // from a submission.
  EXPECT_EQ(run(quoted(program()) + " /submitcrashdumps " + quoted(victim)), 0) << stderr_text();
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_EQ(read_whole_file(victim), "not a report of this machine\n");
  EXPECT_FALSE(fs::exists(victim.string() + ".vrdxqsignal"));
  const nlohmann::json record = service_.control({{"op", "record"}});
  for (const auto& event : record["events"]) EXPECT_NE(event["name"], "POST signal");
  std::string logs;
  for (const auto& entry : fs::directory_iterator(folder_.path()))
    if (entry.path().extension() == ".log") logs += read_whole_file(entry.path());
  EXPECT_NE(logs.find("refusing to submit " + victim.string()), std::string::npos) << logs;
}

} // namespace
} // namespace virel
