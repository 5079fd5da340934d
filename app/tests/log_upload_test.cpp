// The log upload through the real HTTP client and repository against the
// testbed's backup service in this process; the archive the service
// received is decoded by base64 and checked by unzip.

#include "app/log_upload.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/logging.h"
#include "common/process.h"
#include "common/testing/fake_clock.h"
#include "platform/testing/temp_folder.h"
#include "service/backup_repository.h"
#include "service/network_request.h"
#include "testbed/backup_service/backup_service.h"

namespace virel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests search for this value as plain text in the log and in the unpacked archive, so it must
// be a string that could not turn up there by chance.
constexpr const char* kRestoreToken = "restore-token-never-logged";

// Reads the file in binary mode, so its bytes come back unchanged. A file that cannot be opened
// gives an empty string, not an error.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Connects a real repository to a backup service running in this process and gives each test its
// own log folder with two log files. Member order matters: repository_ keeps a pointer to pauses_,
// so the clock is declared first and destroyed later.
class LogUploadTest : public ::testing::Test {
protected:
  LogUploadTest() {
    service_.add_token(kRestoreToken);
    settings_.extra_ca_file = testbed::backup_service_test_pki().ca();
    settings_.connect_to = service_.connect_to();
    // The repository takes its time from this clock, which moves on by itself, so the repeated
    // tries of a refused signal need no real waiting.
    pauses_.set_auto_advance(true);
    BackupRepositorySettings repository_settings;
    repository_settings.clock = &pauses_;
    repository_ =
        std::make_shared<BackupRepository>(testbed::kRestBackendHost, std::make_shared<NetworkRequest>(settings_),
                                           kDefaultRepositoryBasePath, true, repository_settings);
  }

  void SetUp() override {
    fs::create_directories(logs_);
    LogOptions options;
    // With this naming the log is found under exactly the base name given to init_logging, which
    // logged() and the archive check rely on.
    options.file_naming = 0;
    init_logging(get_logger(), logs_.string(), "PemvoDxqApp_test", "test", SeverityLevel::debug, true, options);
    log_info("a line of the session before the upload");
    // The temporary stream is closed at the end of the statement, so the second log is complete on
    // disk before a test packs the folder.
    std::ofstream(logs_ / "PemvoDxqApp_20261227_101010.log") << "an earlier session\n";
  }
  // Runs before the members are destroyed, so logging has stopped by the time temp_ goes.
  void TearDown() override { stop_logging(get_logger()); }

  // Filters by event name, so that other calls in the service's record do not disturb the counts.
  // The events are copies and stay valid after the record is cleared.
  std::vector<testbed::ServiceEvent> signals() const {
    std::vector<testbed::ServiceEvent> found;
    for (const testbed::ServiceEvent& event : service_.record())
      if (event.name() == "POST signal") found.push_back(event);
    return found;
  }
  std::string logged() const { return read_text(logs_ / "PemvoDxqApp_test.log"); }

  testbed::BackupService service_;
  HttpClientSettings settings_;
  FakeClock pauses_;
  std::shared_ptr<BackupRepository> repository_;
  testing::TempFolder temp_;
  // Built from temp_, which therefore has to be declared before it.
  fs::path logs_ = temp_ / "logs";
};

TEST_F(LogUploadTest, OnDemandUploadSendsTheLogArchiveAsTheSignal) {
  // The session has signed in: the repository holds the restore token, which
  // neither the log nor the archive may show.
  ASSERT_EQ(repository_->get_device_plans(kRestoreToken).status.code, 200);
  service_.set_signal_status(202);
  upload_logs(on_demand_log_upload(repository_));

  const std::vector<testbed::ServiceEvent> sent = signals();
  ASSERT_EQ(sent.size(), 1u);
  const json body = json::parse(sent[0].body);
  EXPECT_EQ(body.at("code"), "RESTORE_TOOL_LOGS_UPLOAD");
  // An on-demand upload belongs to no session, so the node is 0 and the plan name is empty; the
  // text keeps both labels all the same.
  EXPECT_EQ(body.at("message"), "Node ID = 0, Plan Name = , On-Demand user log upload");
  EXPECT_EQ(body.at("divisionUid"), "");
  EXPECT_EQ(body.at("nodeId"), 0);
  EXPECT_FALSE(body.at("signalTime").get<std::string>().empty());

  const fs::path encoded = temp_ / "data.b64";
  const fs::path archive = temp_ / "logs.zip";
  std::ofstream(encoded) << body.at("data").get<std::string>();
  uint32_t code = 0;
  // The paths go in as $1 and $2, with "sh" filling $0, so the script needs no quoting for
  // whatever characters the temporary folder's name holds.
  const std::string decoded = execute_shell_command(
      {"/bin/sh", "-c", "base64 -d \"$1\" > \"$2\"", "sh", encoded.string(), archive.string()}, code);
  ASSERT_EQ(code, 0u) << decoded;
  const std::string tested = execute_shell_command({"unzip", "-t", archive.string()}, code);
  EXPECT_EQ(code, 0u) << tested;
  EXPECT_NE(tested.find("PemvoDxqApp_test.log"), std::string::npos) << tested;
  EXPECT_NE(tested.find("PemvoDxqApp_20261227_101010.log"), std::string::npos) << tested;
  // The token check below needs the unpacked text: in the compressed bytes of the archive a search
  // could miss it.
  const std::string listed = execute_shell_command({"unzip", "-p", archive.string()}, code);
  EXPECT_NE(listed.find("an earlier session"), std::string::npos);

  const std::string log = logged();
  EXPECT_NE(log.find("Log upload signal was successful"), std::string::npos);
  EXPECT_EQ(log.find(kRestoreToken), std::string::npos);
  EXPECT_EQ(listed.find(kRestoreToken), std::string::npos);
}

TEST_F(LogUploadTest, RefusedSignalsAreLoggedAsFailed) {
  // 413 is not tried again; 500 is, until the repository's tries run out.
  for (const auto& [status, tried_again] : {std::pair{413u, false}, std::pair{500u, true}}) {
    SCOPED_TRACE(status);
    service_.clear_record();
    service_.set_signal_status(status);
    // The log grows over both rounds. Only the part after this length is searched, or the failure
    // line of the 413 round would satisfy the 500 round too.
    const size_t before = logged().size();
    upload_logs(on_demand_log_upload(repository_));
    EXPECT_EQ(signals().size() > 1, tried_again) << signals().size();
    const std::string log = logged().substr(before);
    EXPECT_NE(log.find("Log upload signal, failed"), std::string::npos);
    EXPECT_EQ(log.find("Log upload signal was successful"), std::string::npos);
  }
}

TEST_F(LogUploadTest, SessionUploadsNameTheirPlanAndNothingIsSentWithoutARepository) {
  // The node id is 2^32 + 5. Were it cut to 32 bits anywhere on the way, the message and the
  // nodeId field would show 5.
  LogUploadRequest request{repository_, kRestoreSessionLogUpload, "division-7", 4294967301, "Nightly image backup"};
  // Waiting on the result makes sure the upload is over before the signals are counted.
  start_log_upload(request).get();
  ASSERT_EQ(signals().size(), 1u);
  const json body = json::parse(signals()[0].body);
  EXPECT_EQ(body.at("message"), "Node ID = 4294967301, Plan Name = Nightly image backup, Restoration Session Logfile");
  EXPECT_EQ(body.at("divisionUid"), "division-7");
  EXPECT_EQ(body.at("nodeId"), 4294967301);

  upload_logs(on_demand_log_upload(nullptr));
  // The one signal is still that of the session upload above; the upload without a repository
  // added none and left just its log line.
  EXPECT_EQ(signals().size(), 1u);
  EXPECT_NE(logged().find("Unable to upload log file"), std::string::npos);
}

} // namespace
} // namespace virel
