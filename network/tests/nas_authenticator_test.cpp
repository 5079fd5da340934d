#include "network/nas_authenticator.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/config.h"
#include "common/process.h"
#include "common/service_registry.h"
#include "common/tests/log_capture.h"
#include "common/tests/test_files.h"
#include "common/text.h"
#include "network/s3_to_nas.h"
#include "platform/machine.h"
#include "testbed/samba/shared_samba_servers.h"

namespace virel {
namespace {

using Json = nlohmann::json;

constexpr auto& server = testbed::shared_samba_server;
constexpr auto& guest_server = testbed::shared_guest_samba_server;

// A simulated machine with this state, current for the object's life, and
// the setting nas.smb_port.
class SignInMachine {
public:
  explicit SignInMachine(const std::string& port_setting, Json state = Json::object()) {
    testing::write_file(folder_ / "state.json", state.dump());
    platform::set_machine_folder(folder_.path().string());
    push_stack();
    auto config = std::make_unique<Config>(false);
    if (!port_setting.empty()) config->load_yaml("nas:\n  smb_port: " + port_setting + "\n");
    push_service(std::make_unique<Initializer<Config>>(std::move(config)));
  }
  explicit SignInMachine(uint16_t port, Json state = Json::object()) : SignInMachine(std::to_string(port), state) {}
  ~SignInMachine() {
    destroy_stack();
    platform::set_machine_folder("");
  }
  SignInMachine(const SignInMachine&) = delete;
  SignInMachine& operator=(const SignInMachine&) = delete;

private:
  testing::TempFolder folder_{"dxq-nas-"};
};

// Each part in this order in the log; the first one missing is reported.
::testing::AssertionResult in_order(const std::string& log, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t found = log.find(parts[i], at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure()
             << "part " << i << " \"" << parts[i] << "\" missing after offset " << at << " of:\n"
             << log;
    }
    at = found + parts[i].size();
  }
  return ::testing::AssertionSuccess();
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

BackupNetworkStorage storage(const testbed::SambaServer& s, std::string user, std::string password,
                             std::string domain = {}) {
  return {s.unc_path(), std::move(user), std::move(password), std::move(domain)};
}

// What a failed attempt logs after its error line.
std::vector<std::string> diagnostics_and_disconnect(const std::string& unc) {
  return {"enumerating sessions...",
          "enumerating connections for resource: " + unc,
          "enumerating local connections to server 127.0.0.1...",
          "enumerating network...",
          "attempt to disconnect from " + unc,
          "unable to disconnect from `" + unc + "`: system not currently connected to the specified device"};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(NasAuthenticator, GoodCredentialsConnectAtTheFirstAttempt) {
  const std::string unc = server().unc_path();
  struct Case {
    const char* what;
    BackupNetworkStorage storage;
    std::string connecting;
  };
  const Case cases[] = {
      {"user alone", storage(server(), server().user(), server().password()),
       "connecting to network storage: [" + unc + "] [" + server().user() + "] [set]"},
      {"domain and user", storage(server(), server().user(), server().password(), server().domain()),
       "connecting to network storage: [" + unc + "] [" + server().domain() + "\\" + server().user() + "] [set]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SignInMachine machine(server().port());
    testing::LogCapture log;
    NasAuthenticator authenticator;
    EXPECT_TRUE(authenticator.authenticate(c.storage));
    const std::string text = log.text();
    EXPECT_TRUE(in_order(text, {c.connecting, "connect to `" + unc + "` succeeded"}));
    EXPECT_EQ(count_of(text, "connecting to network storage"), 1u);
    EXPECT_EQ(count_of(text, "enumerating sessions..."), 0u);
    EXPECT_EQ(count_of(text, server().password()), 0u) << "the password is in the log";
    EXPECT_EQ(count_of(text, "domain empty, only using username"), c.storage.domain.empty() ? 1u : 0u);
  }
}

TEST(NasAuthenticator, AWrongPasswordTriesAllThreeAttemptsInOrder) {
  struct Case {
    const char* what;
    testbed::SambaServer& s;
    bool result;
    const char* last_line;
  };
  const Case cases[] = {
      {"a share without guests", server(), false, "`: access denied"},
      {"map to guest = Bad User", guest_server(), true, "` succeeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string unc = c.s.unc_path();
    const std::string user = c.s.user();
    SignInMachine machine(c.s.port());
    testing::LogCapture log;
    NasAuthenticator authenticator;
    EXPECT_EQ(authenticator.authenticate(storage(c.s, user, "wrong-password", c.s.domain())), c.result);
    const std::string refused = "unable to connect to `" + unc +
                                "`:logon failure because of an unknown user name or a bad password: "
                                "Error: 0x52e";
    const std::string text = log.text();
    EXPECT_TRUE(in_order(
        text,
        std::vector<std::string>{
            "connecting to network storage: [" + unc + "] [" + c.s.domain() + "\\" + user + "] [set]", refused} +
            diagnostics_and_disconnect(unc) +
            std::vector<std::string>{"trying again without the domain name",
                                     "connecting to network storage: [" + unc + "] [" + user + "] [set]", refused} +
            diagnostics_and_disconnect(unc) +
            std::vector<std::string>{"trying again with no username or password",
                                     "connecting to network storage: [" + unc + "] [username not specified] [not set]",
                                     "connect to `" + unc + c.last_line}));
    EXPECT_EQ(count_of(text, "connecting to network storage"), 3u);
    EXPECT_EQ(count_of(text, "enumerating sessions..."), c.result ? 2u : 3u);
    EXPECT_EQ(count_of(text, "wrong-password"), 0u) << "the password is in the log";
  }
}

TEST(NasAuthenticator, EmptyCredentialsConnectWithoutAnyTwice) {
  struct Case {
    const char* what;
    testbed::SambaServer& s;
    bool result;
    size_t attempts;
  };
  const Case cases[] = {{"a share without guests", server(), false, 2}, {"a guest share", guest_server(), true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SignInMachine machine(c.s.port());
    testing::LogCapture log;
    NasAuthenticator authenticator;
    EXPECT_EQ(authenticator.authenticate(storage(c.s, "", "")), c.result);
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, "[username not specified] [not set]"), c.attempts);
    EXPECT_EQ(count_of(text, "trying again without the domain name"), 0u);
    EXPECT_TRUE(in_order(text, {"domain empty, only using username", "[username not specified] [not set]"}));
  }
}

TEST(NasAuthenticator, AMissingShareLogsItsLineOnly) {
  SignInMachine machine(server().port());
  testing::LogCapture log;
  NasAuthenticator authenticator;
  BackupNetworkStorage missing{"\\\\127.0.0.1\\no-such-share", server().user(), server().password(), ""};
  EXPECT_FALSE(authenticator.authenticate(missing));
  const std::string text = log.text();
  EXPECT_EQ(count_of(text, "unable to connect to `\\\\127.0.0.1\\no-such-share`: network name cannot be found"), 2u);
  EXPECT_EQ(count_of(text, "enumerating sessions..."), 0u);
  EXPECT_EQ(count_of(text, "attempt to disconnect"), 0u);
}

TEST(NasAuthenticator, ScriptedResultsOfTheConnection) {
  const std::string unc = server().unc_path();
  auto fault = [](int call, int error) {
    return Json{{"interface", "mpr"}, {"operation", "add_connection"}, {"call", call}, {"error", error}};
  };
  struct Case {
    const char* what;
    Json faults;
    bool result;
    std::vector<std::string> lines;
    size_t diagnostics;
  };
  const Case cases[] = {
      {"85 counts as success",
       Json::array({fault(1, 85)}),
       true,
       {"already connected to " + unc + ", treating as success", "connect to `" + unc + "` succeeded"},
       0},
      {"1219 disconnects and tries once more",
       Json::array({fault(1, 1219)}),
       true,
       {"error connecting to `" + unc + "`: Error: 0x4c3", "attempt to disconnect from " + unc,
        "unable to disconnect from `" + unc + "`: system not currently connected to the specified device",
        "connect to `" + unc + "` succeeded"},
       0},
      {"1219 twice is a failure",
       Json::array({fault(1, 1219), fault(2, 1219)}),
       true,
       {"error connecting to `" + unc + "`: Error: 0x4c3", "attempt to disconnect from " + unc,
        "unable to connect to `" + unc + "`: Error: 0x4c3", "enumerating sessions...",
        "attempt to disconnect from " + unc, "trying again with no username or password",
        "connect to `" + unc + "` succeeded"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The last case's third attempt is anonymous: it reaches the guest server.
    const auto& s = c.faults.size() == 2 ? guest_server() : server();
    SignInMachine machine(s.port(), Json{{"faults", c.faults}});
    testing::LogCapture log;
    NasAuthenticator authenticator;
    BackupNetworkStorage target = storage(s, s.user(), s.password());
    const std::string target_unc = s.unc_path();
    std::vector<std::string> lines = c.lines;
    for (auto& line : lines) {
      for (size_t at = line.find(unc); at != std::string::npos; at = line.find(unc, at + target_unc.size())) {
        line.replace(at, unc.size(), target_unc);
      }
    }
    EXPECT_EQ(authenticator.authenticate(target), c.result);
    const std::string text = log.text();
    EXPECT_TRUE(in_order(text, lines));
    EXPECT_EQ(count_of(text, "enumerating sessions..."), c.diagnostics);
  }
}

TEST(NasAuthenticator, OtherResultsHaveTheirLines) {
  const std::string unc = "\\\\nas\\backups";
  struct Case {
    int error;
    Json shares;
    Json more_faults;
    std::string line;
  };
  const Case cases[] = {
      {5, {}, Json::array(), "unable to connect to `\\\\nas\\backups`: access denied"},
      {86,
       {},
       Json::array(),
       "unable to connect to `\\\\nas\\backups`:logon failure because of an unknown user name or a bad password: "
       "Error: 0x56"},
      {1200, {}, Json::array(), "unable to connect to `\\\\nas\\backups`: invalid network resource"},
      {1203,
       {},
       Json::array(),
       "unable to connect to `\\\\nas\\backups`: no network provider accepted the given network path"},
      {1206, {}, Json::array(), "unable to connect to `\\\\nas\\backups`: incorrect user profile format"},
      {1208,
       {{"last_error", {{"code", 1326}, {"text", "the provider said no"}, {"provider", "SMB"}}}},
       Json::array(),
       "unable to connect to `\\\\nas\\backups`: network error: [0x52e] the provider said no"},
      {1208,
       {},
       Json::array({{{"interface", "mpr"}, {"operation", "last_error"}, {"error", 6}}}),
       "unable to connect to `\\\\nas\\backups`: unable to retrieve extended network error information: Error: 0x6"},
      {1222, {}, Json::array(), "unable to connect to `\\\\nas\\backups`: the network is unavailable"},
      {2401, {}, Json::array(), "unable to connect to `\\\\nas\\backups`: there are open files"},
      {2404,
       {},
       Json::array(),
       "unable to connect to `\\\\nas\\backups`: device in use by an active process and cannot be disconnected"},
      {53, {}, Json::array(), "unable to connect to `\\\\nas\\backups`: Error: 0x35"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Json faults = c.more_faults;
    faults.push_back({{"interface", "mpr"}, {"operation", "add_connection"}, {"error", c.error}});
    Json state = {{"faults", faults}};
    if (!c.shares.is_null()) state["shares"] = c.shares;
    SignInMachine machine(445, state);
    testing::LogCapture log;
    EXPECT_FALSE(connect_network_storage({unc, "", "", ""}, std::nullopt, std::nullopt));
    const std::string text = log.text();
    EXPECT_TRUE(in_order(text, {c.line}));
    EXPECT_EQ(count_of(text, "enumerating sessions..."), c.error == 1200 ? 0u : 1u);
  }
}

TEST(NasAuthenticator, DisconnectingEndsEveryConnectionOfTheName) {
  SignInMachine machine(server().port());
  ASSERT_EQ(wnet_connect(server().unc_path(), server().password(), server().user(), 4), 0);
  testing::LogCapture log;
  wnet_disconnect(server().unc_path());
  const std::string text = log.text();
  EXPECT_TRUE(in_order(text, {"attempt to disconnect from " + server().unc_path(),
                              "disconnect from `" + server().unc_path() + "` succeeded"}));
  // The second cancellation finds nothing and ends the loop without a line.
  EXPECT_EQ(count_of(text, "system not currently connected"), 0u);
  std::vector<std::string> names;
  EXPECT_EQ(platform::current_machine()->list_share_folder(server().unc_path(), names), platform::kNerrUseNotFound);
}

TEST(NasAuthenticator, ALongSharePathIsCutTo1023Bytes) {
  const std::string path = "\\\\nas\\" + std::string(1100, 'p');
  SignInMachine machine(
      445, Json{{"faults", Json::array({{{"interface", "mpr"}, {"operation", "add_connection"}, {"error", 67}}})}});
  testing::LogCapture log;
  EXPECT_FALSE(connect_network_storage({path, "", "", ""}, std::nullopt, std::nullopt));
  EXPECT_TRUE(
      in_order(log.text(), {"connecting to network storage: [" + path + "]",
                            "unable to connect to `" + path.substr(0, 1023) + "`: network name cannot be found"}));
}

TEST(NasAuthenticator, ThePortSetting) {
  struct Case {
    std::string setting;
    uint16_t port;
    bool warned;
  };
  const Case cases[] = {{"", 445, false}, {"139", 139, false}, {"0", 445, true}, {"70000", 445, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    SignInMachine machine(c.setting);
    testing::LogCapture log;
    EXPECT_EQ(configured_smb_port(), c.port);
    EXPECT_EQ(count_of(log.text(), "nas.smb_port = "), c.warned ? 1u : 0u);
  }
}

TEST(NasAuthenticator, AFilePutWithSmbclientIsListedWhereItsSharePathSays) {
  const std::string object = "e1/d2/7/42/AbCdefgh-abcd-abcd-abcd-abcdefghijkl";
  const std::string relative = to_utf8(s3_to_nas(object));
  ASSERT_EQ(relative, "e1/d2/7/42/AbC/AbCdefgh-abcd-abcd-abcd-abcdefghijkl");
  testing::TempFolder local;
  testing::write_file(local / "block", "backup bytes");
  uint32_t exit_code = 0;
  const std::string output = execute_shell_command(
      server().smbclient_command("mkdir e1; mkdir e1/d2; mkdir e1/d2/7; mkdir e1/d2/7/42; mkdir e1/d2/7/42/AbC; put " +
                                 (local / "block").string() + " " + relative),
      exit_code);
  ASSERT_EQ(exit_code, 0u) << output;

  SignInMachine machine(server().port());
  NasAuthenticator authenticator;
  ASSERT_TRUE(authenticator.authenticate(storage(server(), server().user(), server().password())));
  const std::string folder = relative.substr(0, relative.rfind('/'));
  std::vector<std::string> names;
  ASSERT_EQ(platform::current_machine()->list_share_folder(server().unc_path() + "/" + folder, names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"AbCdefgh-abcd-abcd-abcd-abcdefghijkl"});
}

} // namespace
} // namespace virel
