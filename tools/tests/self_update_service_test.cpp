// The self-update through the real HTTP client against the testbed's backup
// service: its component endpoint on the backend hosts and its resources host.

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "common/testing/fake_clock.h"
#include "common/text.h"
#include "platform/testing/temp_folder.h"
#include "service/backup_repository.h"
#include "service/network_request.h"
#include "testbed/backup_service/backup_service.h"
#include "tools/self_update.h"

namespace virel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps the bytes as written, so comparisons are exact. A file that can't be opened
// reads as an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Two digits for each byte, with a leading zero where needed (0x0a gives "0a"), so the text has 64
// characters.
std::string sha256_lower(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

// Error ids and error texts go into one list, ids in decimal, so a test can compare the whole list
// with {"3226"}.
class AnswerYes final : public UpdatePrompts {
public:
  std::vector<std::string> shown;
  bool ask_yes_no(const std::u16string&) override { return true; }
  void show_error_string(uint32_t id) override { shown.push_back(std::to_string(id)); }
  void show_error(const std::u16string& text) override { shown.push_back(to_utf8(text)); }
};

class SelfUpdateServiceTest : public ::testing::Test {
protected:
  SelfUpdateServiceTest() {
    // The test CA and the host redirection must be in the settings before the client is built from
    // them.
    settings_.extra_ca_file = testbed::backup_service_test_pki().ca();
    settings_.connect_to = service_.connect_to();
    client_ = std::make_shared<NetworkRequest>(settings_);
    pauses_.set_auto_advance(true);
    BackupRepositorySettings repository_settings;
    repository_settings.clock = &pauses_;
    repository_ = std::make_unique<BackupRepository>(testbed::kRestBackendHost, client_, kDefaultRepositoryBasePath,
                                                     true, repository_settings);

    fs::create_directories(tool_);
    // The temporary stream closes at the end of the statement, so the program is complete on disk
    // before a test starts the update.
    std::ofstream(tool_ / "dxq") << "running build\n";
    fs::create_directories(resources_ / "tools");
    service_.set_resources_folder(resources_);

    context_.agent_host = testbed::kRestAgentHost;
    context_.running_version = "1.4.2.7";
    context_.make_client = [this] { return client_; };
    context_.prompts = &prompts_;
    context_.repository = repository_.get();
    context_.executable = tool_ / "dxq";
  }

  // An empty digest leaves the url_64_sha256 key out of the reply altogether instead of sending an
  // empty value.
  void publish(const std::string& host, const std::string& version, const std::string& digest) {
    json reply = json::object();
    reply["version"] = version;
    reply["url_64"] = "https://" + std::string(testbed::kResourcesHost) + "/tools/dxq";
    if (!digest.empty()) reply["url_64_sha256"] = digest;
    testbed::RouteReply answer = testbed::RouteReply::text(200, reply.dump());
    answer.headers.emplace_back("Content-Type", "application/json");
    service_.set_component_reply(host, kImageToolComponentId, answer);
  }
  // Keeps the order of the service's record, which lets a test tell the first request from the
  // second.
  std::vector<testbed::ServiceEvent> events(const std::string& name) const {
    std::vector<testbed::ServiceEvent> found;
    for (const testbed::ServiceEvent& event : service_.record())
      if (event.name() == name) found.push_back(event);
    return found;
  }

  // Declaration order matters: tool_ and resources_ are built from temp_, and the repository and
  // the context hold plain pointers to members declared above them, which are therefore destroyed
  // later.
  testbed::BackupService service_;
  HttpClientSettings settings_;
  std::shared_ptr<NetworkRequest> client_;
  FakeClock pauses_;
  std::unique_ptr<BackupRepository> repository_;
  testing::TempFolder temp_;
  fs::path tool_ = temp_ / "tool";
  fs::path resources_ = temp_ / "resources";
  AnswerYes prompts_;
  UpdateContext context_;
};

TEST_F(SelfUpdateServiceTest, TheDefaultBuildComesFromTheResourcesHostAndStarts) {
  const std::string build = "#!/bin/sh\necho started > \"$(dirname \"$0\")/marker\"\n";
  std::ofstream(resources_ / "tools" / "dxq") << build;
  publish(testbed::kRestAgentHost, "1.3.0.0", sha256_lower(build));

  EXPECT_TRUE(check_for_update(context_));
  EXPECT_EQ(read_text(tool_ / "dxq"), build);
  EXPECT_EQ(read_text(tool_ / "dxq.old"), "running build\n");
  // The new build runs as its own process, so its marker may appear after the call returns. The
  // wait ends as soon as it does, or after 400 x 25 ms = 10 s.
  for (int i = 0; i < 400 && !fs::exists(tool_ / "marker"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(fs::exists(tool_ / "marker"));
  EXPECT_EQ(events("GET resource").size(), 1u);
  EXPECT_TRUE(prompts_.shown.empty());
}

TEST_F(SelfUpdateServiceTest, AComponentWithoutDigestIsAskedForAtTheBackendHostToo) {
  // The version differs from the running one, so only the lack of a digest can stop this update.
  publish(testbed::kRestAgentHost, "1.5.0.0", "");
  EXPECT_FALSE(check_for_update(context_));
  const std::vector<testbed::ServiceEvent> asked = events("GET component");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].host, testbed::kRestAgentHost);
  EXPECT_EQ(asked[1].host, testbed::kRestBackendHost);
  EXPECT_TRUE(events("GET resource").empty());
}

TEST_F(SelfUpdateServiceTest, FiveWrongDigestsSendTheUpgradeFailure) {
  // The served bytes and the published digest belong to different texts, so each download fails
  // its check.
  std::ofstream(resources_ / "tools" / "dxq") << "a build that is not the published one\n";
  publish(testbed::kRestAgentHost, "1.5.0.0", sha256_lower("the published build\n"));
  EXPECT_FALSE(check_for_update(context_));
  EXPECT_EQ(events("GET resource").size(), 5u);
  // The error is shown once after the fifth attempt, not once for each attempt.
  EXPECT_EQ(prompts_.shown, (std::vector<std::string>{"3226"}));
  const std::vector<testbed::ServiceEvent> signals = events("POST signal");
  ASSERT_EQ(signals.size(), 1u);
  const json body = json::parse(signals[0].body);
  EXPECT_EQ(body.at("code"), "RESTORE_TOOL_UPGRADE_FAILED");
  EXPECT_EQ(body.at("message"), "PemvoDxm upgrade failed");
  EXPECT_EQ(body.at("nodeId"), -1);
  EXPECT_EQ(read_text(tool_ / "dxq"), "running build\n");
  // No old copy exists because the running program is moved aside only after a download has passed
  // its check.
  EXPECT_FALSE(fs::exists(tool_ / "dxq.old"));
}

} // namespace
} // namespace virel
