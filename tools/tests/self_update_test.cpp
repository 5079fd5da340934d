#include "tools/self_update.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "common/hex_text.h"
#include "common/logging.h"
#include "common/testing/fake_clock.h"
#include "common/text.h"
#include "platform/testing/temp_folder.h"
#include "service/backup_repository.h"
#include "service/internet_access.h"

namespace virel {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The digit case is selectable because a published digest must be accepted in both: byte 0xab
// becomes "AB" or "ab".
std::string sha256_hex(const std::string& bytes, bool upper) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += upper ? fmt::format("{:02X}", b) : fmt::format("{:02x}", b);
  return hex;
}

// Serves GET bodies by URL and downloads by URL from memory, recording both.
class ScriptedInternet final : public PemvoRMM::Common::IInternetAccess {
public:
  // Keys are full URLs and must match exactly. A URL without an entry fails the call, which
  // differs from an entry with an empty body.
  std::map<std::string, std::string> bodies;
  std::map<std::string, std::string> files;
  std::vector<std::string> gets, downloads;

  bool get(const std::string& url, std::string& body, uint32_t, uint32_t) override {
    // Recorded before the lookup, so a request that fails is counted too.
    gets.push_back(url);
    const auto it = bodies.find(url);
    if (it == bodies.end()) return false;
    body = it->second;
    return true;
  }
  bool download(const std::string& url, const std::string& folder, const std::string& file_name) override {
    downloads.push_back(url);
    const auto it = files.find(url);
    if (it == files.end()) return false;
    // The stream is a temporary, closed at the end of the statement, so the file is complete when
    // the caller goes on to check its digest.
    std::ofstream(fs::path(folder) / file_name, std::ios::binary) << it->second;
    return true;
  }
  bool download(const std::string& url, const std::string& folder, const std::string& file_name,
                PemvoRMM::Common::DownloadOptions, PemvoRMM::Common::DownloadProgress) override {
    // Options and progress are dropped. Forwarding keeps one record for each download, whichever
    // overload is called.
    return download(url, folder, file_name);
  }
  bool post(const std::string&, const std::string&, std::string&, uint32_t) override { return false; }
  uint32_t get_status_code() override { return 0; }
  bool patch(const std::string&) override { return false; }
  std::shared_ptr<IInternetAccess> new_instance() override { return nullptr; }
};

class ScriptedPrompts final : public UpdatePrompts {
public:
  // Set this before the call under test; it answers each question until changed.
  bool answer = true;
  std::vector<std::string> asked, shown;
  bool ask_yes_no(const std::u16string& text) override {
    asked.push_back(to_utf8(text));
    return answer;
  }
  void show_error_string(uint32_t id) override { shown.push_back(std::to_string(id)); }
  void show_error(const std::u16string& text) override { shown.push_back(to_utf8(text)); }
};

// Only submit_signal keeps a record and reports 200; the other calls return empty results.
class SignalRepository final : public IBackupRepository {
public:
  std::vector<std::string> codes, messages;
  RepositoryStatus submit_signal(const AgentSignal& s) override {
    codes.push_back(s.code);
    // Joins message, data and node id with bars, so empty data shows as two bars in a row:
    // "PemvoDxm upgrade failed||-1".
    messages.push_back(s.message + "|" + s.data + "|" + std::to_string(s.nodeId));
    return {200, {}};
  }
  ServerCheckReply check_server_error(const std::string&) override { return {}; }
  DeviceFetchResult get_device_plans(const std::string&) override { return {}; }
  std::vector<PlanJob> get_plan_jobs(int64_t, const std::string&, const std::string&) override { return {}; }
  PlanJobsReply get_plan_revisions(const std::string&, const std::string&) override { return {}; }
  BackupFilesReply get_plan_files(const std::string&, const std::string&, const std::string&) override { return {}; }
  RepositoryStatus submit_activity(const std::string&, const std::string&, const std::string&, const std::string&,
                                   const std::string&, const std::string&, bool) override {
    return {};
  }
};

constexpr const char* kEndpoint = "/ws/infrastructure/component/BRENNICK_IMAGETOOL_WINDOWS/default-version";
constexpr const char* kBuildUrl = "https://resources.dxq.test/tools/dxq-build";

class SelfUpdateTest : public ::testing::Test {
protected:
  SelfUpdateTest() {
    fs::create_directory(folder_);
    std::ofstream(executable_) << "running build\n";
    // Owner-only rights (0700) differ from the 0755 expected after an update, so that check can't
    // pass just because the first program's mode was kept.
    fs::permissions(executable_, fs::perms::owner_all);
    context_.agent_host = "agent-app.dxq.test";
    context_.running_version = "1.4.2.7";
    // Hands out the same object at each call, so the requests of one update gather in one record.
    context_.make_client = [this] { return internet_; };
    context_.prompts = &prompts_;
    context_.repository = &repository_;
    context_.division_uid = [] { return std::string("div-3"); };
    context_.release_single_instance = [this] { ++released_; };
    context_.executable = executable_;
    context_.clock = &clock_;
  }

  // A second call for the same host replaces its reply, which the looping tests rely on.
  void serve(const std::string& host, const nlohmann::json& reply) {
    internet_->bodies["https://" + host + kEndpoint] = reply.dump();
  }
  // The digest is computed from the build argument, not from what the download delivers. A test
  // gets a mismatch by putting other bytes under kBuildUrl.
  nlohmann::json component(const std::string& version, const std::string& build, bool upper = true) {
    return {{"version", version},
            {"url_64", kBuildUrl},
            {"url_64_sha256", sha256_hex(build, upper)},
            {"url_64_md5", "ignored"}};
  }
  // What the folder holds besides the program and its old copy.
  std::vector<std::string> leftovers() const {
    // The marker is left out as well, since the started test build writes it. Anything else, such
    // as a partial download, is reported by name.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      const std::string name = entry.path().filename().string();
      if (name != "dxq" && name != "dxq.old" && name != "marker") names.push_back(name);
    }
    return names;
  }

  // The order is needed: folder_ is built from temp_, and executable_ from folder_.
  testing::TempFolder temp_;
  fs::path folder_ = temp_ / "tool";
  fs::path executable_ = folder_ / "dxq";
  std::shared_ptr<ScriptedInternet> internet_ = std::make_shared<ScriptedInternet>();
  ScriptedPrompts prompts_;
  SignalRepository repository_;
  FakeClock clock_;
  int released_ = 0;
  UpdateContext context_;
};

TEST_F(SelfUpdateTest, TheSameVersionIsNoUpdate) {
  // A suffix after the four numbers makes no difference, and a missing fourth number counts as 0,
  // so 1.4.2 equals 1.4.2.0.
  const struct {
    const char* running;
    const char* server;
  } cases[] = {
      {"1.4.2.7", "1.4.2.7"},
      {"1.4.2.7", "1.4.2.7 (develop)"},
      {"1.4.2", "1.4.2.0"},
      {"v1.4", "1.4"}, // neither parses: both are 0.0.0.0 (develop)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.running) + " / " + c.server);
    context_.running_version = c.running;
    // The component is complete, so only the equal version can keep the update from being offered.
    serve("agent-app.dxq.test", component(c.server, "build"));
    EXPECT_FALSE(check_for_update(context_));
    EXPECT_TRUE(prompts_.asked.empty());
    EXPECT_TRUE(internet_->downloads.empty());
  }
}

TEST_F(SelfUpdateTest, AComponentWithoutItsDigestIsAskedForAgainWithoutTheAgentPrefix) {
  nlohmann::json reply = component("1.5.0.0", "build");
  reply.erase("url_64_sha256");
  serve("agent-app.dxq.test", reply);
  // The second host's reply lacks the digest too, so the update ends there without a question to
  // the user.
  serve("app.dxq.test", reply);
  EXPECT_FALSE(check_for_update(context_));
  EXPECT_EQ(internet_->gets, (std::vector<std::string>{std::string("https://agent-app.dxq.test") + kEndpoint,
                                                       std::string("https://app.dxq.test") + kEndpoint}));
  EXPECT_TRUE(prompts_.asked.empty());
}

TEST_F(SelfUpdateTest, AnotherBuildNewerOrOlderIsCheckedPutInPlaceAndStarted) {
  for (const char* version : {"1.5.0.0", "1.3.9"}) {
    for (const bool upper : {false, true}) {
      SCOPED_TRACE(std::string(version) + (upper ? " upper" : " lower"));
      // Each of the four rounds starts from the old program again, as the round before replaced
      // it. From the second round on, dxq.old already exists, so the swap must also cope with
      // that.
      std::ofstream(executable_) << "running build\n";
      const fs::path marker = folder_ / "marker";
      // Without this, the marker of the round before would end the wait below at once and hide a
      // build that never started.
      fs::remove(marker);
      // The stand-in build writes a marker beside itself when started.
      const std::string build = "#!/bin/sh\necho started > \"$(dirname \"$0\")/marker\"\n";
      internet_->files[kBuildUrl] = build;
      serve("agent-app.dxq.test", component(version, build, upper));
      released_ = 0;

      EXPECT_TRUE(check_for_update(context_));
      ASSERT_EQ(prompts_.asked.size(), 1u);
      EXPECT_NE(prompts_.asked[0].find("You are using : 1.4.2.7. Available update is : "), std::string::npos);
      // Cleared so that the count of exactly one question holds in the next round.
      prompts_.asked.clear();
      EXPECT_EQ(read_text(executable_), build);
      EXPECT_EQ(read_text(folder_ / "dxq.old"), "running build\n");
      // The mask drops the file type and keeps the mode bits, including set-user-id, set-group-id
      // and sticky, so 0755 must match exactly.
      EXPECT_EQ(fs::status(executable_).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
      EXPECT_EQ(released_, 1);
      // The build runs as a separate process and may write its marker late; the wait gives it up
      // to 400 x 25 ms = 10 s.
      for (int i = 0; i < 400 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      EXPECT_TRUE(fs::exists(marker)) << "the new build was not started";
      EXPECT_TRUE(leftovers().empty());
      EXPECT_TRUE(prompts_.shown.empty());
    }
  }
}

TEST_F(SelfUpdateTest, AWrongDigestFiveTimesFailsWithTheSignal) {
  // A folder of its own keeps the log out of folder_, where leftovers() would count it.
  testing::TempFolder logs;
  init_logging(get_logger(), logs.string(), "self_update_test", "test", SeverityLevel::debug, true, LogOptions{});
  internet_->files[kBuildUrl] = "tampered build\n";
  // The digest is that of another text than the one served, so each attempt downloads fully and
  // then fails the check.
  serve("agent-app.dxq.test", component("1.5.0.0", "the published build\n"));
  EXPECT_FALSE(check_for_update(context_));
  EXPECT_EQ(internet_->downloads.size(), 5u);
  EXPECT_EQ(prompts_.shown, (std::vector<std::string>{"3226"}));
  EXPECT_EQ(repository_.codes, (std::vector<std::string>{"RESTORE_TOOL_UPGRADE_FAILED"}));
  EXPECT_EQ(repository_.messages, (std::vector<std::string>{"PemvoDxm upgrade failed||-1"}));
  EXPECT_EQ(read_text(executable_), "running build\n");
  EXPECT_FALSE(fs::exists(folder_ / "dxq.old"));
  EXPECT_TRUE(leftovers().empty());
  // The single-instance hold is kept when the update fails here, as the running program goes on.
  EXPECT_EQ(released_, 0);

  // Flushed first so that the lines of the last attempt are in the file when it is read.
  flush_log();
  const std::string log = read_text(current_log_file_name());
  stop_logging(get_logger());
  // Attempts are numbered from 0, so five of them log 0 to 4; a line with 5 would mean a sixth.
  for (int attempt = 0; attempt < 5; ++attempt)
    EXPECT_NE(log.find(fmt::format("PemvoDxm Download and validate try [ {} ]", attempt)), std::string::npos)
        << attempt;
  EXPECT_EQ(log.find("PemvoDxm Download and validate try [ 5 ]"), std::string::npos);
  EXPECT_NE(log.find("Failed to download the update."), std::string::npos);
}

TEST_F(SelfUpdateTest, ABuildThatCannotStartIsReportedAndTheRunningOneStays) {
  // The digest matches this text, so the update passes the check and fails only when the file is
  // to be started.
  const std::string build = "not a program at all\n";
  internet_->files[kBuildUrl] = build;
  serve("agent-app.dxq.test", component("1.5.0.0", build));
  EXPECT_FALSE(check_for_update(context_));
  ASSERT_EQ(prompts_.shown.size(), 1u);
  // rfind with position 0 tests for a prefix. The error text that follows depends on the system
  // and is not compared.
  EXPECT_EQ(prompts_.shown[0].rfind(
                "Failed to download update. Please check your internet connection and try again. Error : ", 0),
            0u);
  EXPECT_EQ(read_text(executable_), "running build\n") << "the old build is back in its place";
}

TEST_F(SelfUpdateTest, NoDownloadsNothing) {
  // The update is offered once and refused, so the question must come before the download.
  prompts_.answer = false;
  internet_->files[kBuildUrl] = "build";
  serve("agent-app.dxq.test", component("1.5.0.0", "build"));
  EXPECT_FALSE(check_for_update(context_));
  EXPECT_EQ(prompts_.asked.size(), 1u);
  EXPECT_TRUE(internet_->downloads.empty());
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SelfUpdateTest, NoConnectionWithinTenSecondsAsksNothing) {
  // Set before the call so that the waits advance the fake time by themselves; the test doesn't
  // take ten real seconds.
  clock_.set_auto_advance(true);
  context_.is_connected = [] { return false; };
  EXPECT_FALSE(check_for_update(context_));
  // 100 sleeps that add up to 10 s are 100 ms each on average, so the connection is polled rather
  // than awaited in one long sleep.
  EXPECT_EQ(clock_.sleeps().size(), 100u);
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(10));
  EXPECT_TRUE(internet_->gets.empty());
}

TEST_F(SelfUpdateTest, AReplyThatIsNoJsonShowsTheCheckFailure) {
  // The request itself succeeds and only the parsing fails. This shows 3227, not the 3226 of a
  // failed download.
  internet_->bodies[std::string("https://agent-app.dxq.test") + kEndpoint] = "<html>";
  EXPECT_FALSE(check_for_update(context_));
  EXPECT_EQ(prompts_.shown, (std::vector<std::string>{"3227"}));
}

TEST(ComponentTest, RepliesThatAreNotComponents) {
  // Each text is valid JSON, so parsing succeeds and from_json must cope with the wrong shape: an
  // empty object, an array, null, a numeric version and a missing version. It must return an
  // invalid component, as an exception would fail the test.
  for (const char* text : {"{}", "[]", "null", R"({"version": 5, "url_64": "u", "url_64_sha256": "s"})",
                           R"({"url_64": "u", "url_64_sha256": "s"})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Component::from_json(nlohmann::json::parse(text), kImageToolComponentId, true).IsValid());
  }
  // The extra url_32 key does no harm, and the url is taken from url_64.
  const Component ok = Component::from_json(
      nlohmann::json::parse(R"({"version": "1.2.3", "url_64": "u", "url_64_sha256": "s", "url_32": "x"})"),
      kImageToolComponentId, true);
  EXPECT_TRUE(ok.IsValid());
  EXPECT_EQ(ok.url, "u");
}

} // namespace
} // namespace virel
