/*
 * Drives the application's command-line handling with made-up arguments and checks its result:
 * true lets the program go on, false ends it after a command was carried out or refused. The
 * uploader and the hardware thread count are replaced, so no dump is sent and the counts are the
 * test's own. The set_agent_env cases read back the environment written to a copy of the
 * executable, and the crash-dump cases also depend on the process-wide lock slot.
 */
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/env_resource.h"
#include "app/pemvo_dxq_app.h"
#include "app/single_instance.h"
#include "app/tests/app_test_support.h"

namespace virel {
namespace {

using testing::LogCapture;
using testing::ScopedEnvironment;
using testing::TempFolder;

class RecordingSeams : public AppSeams {
public:
  void submit_crash_dumps(PemvoDxqApp&, const std::string& dump_path) override { uploads.push_back(dump_path); }
  std::vector<std::string> uploads;
};

class CommandLineTest : public ::testing::Test {
protected:
  // With TMPDIR in a folder of its own and no simulated machine, the lock files stay away from
  // those of a tool really running for the user.
  void SetUp() override {
    env_.set("TMPDIR", tmp_.string());
    env_.set("DXQ_MACHINE", std::nullopt);
  }
  // The lock slot outlives the app object, so a test that took a lock must give it back before the
  // next one.
  void TearDown() override { release_single_instance_event(); }

  PemvoDxqApp make_app(std::vector<std::string> args, unsigned hardware_threads = 16) {
    AppOptions options;
    args.insert(args.begin(), "dxq-test");
    options.arguments = std::move(args);
    options.hardware_threads = [hardware_threads] { return hardware_threads; };
    options.executable_path = folder_ / "dxq-source";
    return PemvoDxqApp(std::move(options), seams_);
  }

  TempFolder tmp_{"dxq-cmd-tmp-"};
  TempFolder folder_{"dxq-cmd-"};
  ScopedEnvironment env_;
  std::shared_ptr<RecordingSeams> seams_ = std::make_shared<RecordingSeams>();
};

// The larger of the request and the hardware count is stored: 4 on 16 threads gives 16, 32 on 16
// gives 32. A hardware count of 0 is taken as 8. Asking for 16 on 16 stores 16 without a log line.
// A request of 255 is accepted, but 300, 0 and "x4" leave the override at 0.
TEST_F(CommandLineTest, ThreadSwitchStoresAtLeastTheHardwareCount) {
  struct Case {
    std::vector<std::string> args;
    unsigned hardware;
    uint32_t stored;
    const char* logged; // null: no override line
  };
  const Case cases[] = {
      {{"/t", "4"}, 16, 16, "Overridden number of download threads to <16>"},
      {{"/t", "4"}, 0, 8, "Overridden number of download threads to <8>"},
      {{"/t", "16"}, 16, 16, nullptr},
      {{"/t", "32"}, 16, 32, "Overridden number of download threads to <32>"},
      {{"/threads", "4"}, 2, 4, "Overridden number of download threads to <4>"},
      {{"/T", "255"}, 16, 255, "Overridden number of download threads to <255>"},
      {{"/t", "300"}, 16, 0, nullptr},
      {{"/t", "0"}, 16, 0, nullptr},
      {{"/t", "x4"}, 16, 0, nullptr},
      {{"/t"}, 16, 0, nullptr},
      {{"/x", "4"}, 16, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "") + " on " + std::to_string(c.hardware));
    // One log for each case, opened before the app handles anything; a line from an earlier case
    // would spoil the check for its absence.
    LogCapture log;
    PemvoDxqApp app = make_app(c.args, c.hardware);
    EXPECT_TRUE(app.handle_command_line());
    EXPECT_EQ(app.download_thread_override(), c.stored);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.contains(c.logged)) << log.text();
    } else {
      EXPECT_FALSE(log.contains("Overridden number of download threads")) << log.text();
    }
  }
}

TEST_F(CommandLineTest, NoArgumentsContinue) {
  AppOptions options;
  options.arguments = {"dxq"};
  PemvoDxqApp app(std::move(options));
  EXPECT_TRUE(app.handle_command_line());
}

TEST_F(CommandLineTest, CrashDumpUploadOfAMissingDumpEndsWithoutUploading) {
  LogCapture log;
  PemvoDxqApp app = make_app({"/submitcrashdumps", (folder_ / "missing.dmp").string()});
  EXPECT_FALSE(app.handle_command_line());
  EXPECT_TRUE(seams_->uploads.empty());
  EXPECT_TRUE(log.contains("Processing cmd : Admin Tasks"));
  EXPECT_TRUE(log.contains("Checking for crash dumps and submitting if found"));
}

TEST_F(CommandLineTest, CrashDumpUploadRunsOnceUnderItsLock) {
  const std::string dump = (folder_ / "dxq_1.dmp").string();
  std::ofstream(dump) << "dump";
  {
    PemvoDxqApp app = make_app({"/SubmitCrashDumps", dump});
    EXPECT_FALSE(app.handle_command_line());
    EXPECT_EQ(seams_->uploads, std::vector<std::string>{dump});
  }
  // Another uploader holds the lock: nothing is uploaded.
  release_single_instance_event();
  const std::filesystem::path lock = single_instance_lock_path(kCrashDumpUploadEventName);
  // An flock lock belongs to the open file description, so this separate open of the file
  // conflicts with the app's own, within one process, just as another process would.
  const int holder = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  ::testing::internal::CaptureStderr();
  PemvoDxqApp second = make_app({"/submitcrashdumps", dump});
  EXPECT_FALSE(second.handle_command_line());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Only one instance allowed at a time.\n");
  EXPECT_EQ(seams_->uploads.size(), 1u);
  ::close(holder);
}

TEST_F(CommandLineTest, CrashDumpSwitchWithoutAPathFallsThrough) {
  PemvoDxqApp app = make_app({"/submitcrashdumps"});
  EXPECT_TRUE(app.handle_command_line());
  EXPECT_TRUE(seams_->uploads.empty());
}

class SetAgentEnvTest : public CommandLineTest {
protected:
  void SetUp() override {
    CommandLineTest::SetUp();
    std::filesystem::copy_file("/usr/bin/true", folder_ / "dxq-source");
  }
  std::optional<nlohmann::json> written() const {
    std::optional<std::string> text = read_env_trailer(folder_ / "dxq");
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text);
  }
};

TEST_F(SetAgentEnvTest, WritesTheCopyWithBothUrls) {
  LogCapture log;
  PemvoDxqApp app = make_app({"set_agent_env", "https://rest.example", "set_grpc_env", "grpc.example:8443"});
  EXPECT_FALSE(app.handle_command_line());
  // Compared as raw text, which also fixes the order of the keys and the absence of spaces.
  EXPECT_EQ(read_env_trailer(folder_ / "dxq"),
            R"({"agent_server_url":"https://rest.example","grpc_server_url":"grpc.example:8443"})");
  EXPECT_TRUE(log.contains("Env url : https://rest.example"));
  EXPECT_TRUE(log.contains("gRPC url : grpc.example:8443"));
  EXPECT_TRUE(log.contains("Done updating resources."));
}

// The first keyword matches in upper or lower case, the second in lower case alone: SET_GRPC_ENV
// writes no gRPC address, and reading then falls back to port 443. Both still match with extra
// letters behind them, as set_agent_env_x shows.
TEST_F(SetAgentEnvTest, KeywordCases) {
  struct Case {
    std::vector<std::string> args;
    bool has_grpc;
  };
  for (const Case& c :
       {Case{{"SET_AGENT_ENV", "https://r", "set_grpc_env", "g:1"}, true},
        Case{{"set_agent_env", "https://r", "SET_GRPC_ENV", "g:1"}, false}, Case{{"set_agent_env", "https://r"}, false},
        Case{{"set_agent_env_x", "https://r", "set_grpc_env_y", "g:1"}, true}}) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 2 ? c.args[2] : ""));
    // The output of the case before would otherwise be read if this one wrote nothing.
    std::filesystem::remove(folder_ / "dxq");
    PemvoDxqApp app = make_app(c.args);
    EXPECT_FALSE(app.handle_command_line());
    std::optional<nlohmann::json> env = written();
    ASSERT_TRUE(env);
    EXPECT_EQ((*env)["agent_server_url"], "https://r");
    EXPECT_EQ(env->contains("grpc_server_url"), c.has_grpc);
    if (!c.has_grpc) {
      EXPECT_EQ(get_grpc_server_url(EnvSource{folder_ / "dxq", {}}).port, 443);
    }
  }
}

// An empty string stands for the keyword with nothing after it. Of the ports, 0 and 65536 lie just
// outside 1 to 65535, and x is no number.
TEST_F(SetAgentEnvTest, AGrpcUrlWithoutAPortIsRefused) {
  for (const std::string url : {"g", "g:0", "g:65536", "g:x", ""}) {
    SCOPED_TRACE(url);
    LogCapture log;
    std::vector<std::string> args = {"set_agent_env", "https://r", "set_grpc_env"};
    if (!url.empty()) args.push_back(url);
    PemvoDxqApp app = make_app(args);
    EXPECT_FALSE(app.handle_command_line());
    EXPECT_FALSE(std::filesystem::exists(folder_ / "dxq"));
    EXPECT_TRUE(log.contains("nothing written"));
  }
}

} // namespace
} // namespace virel
