#include "network/nas_diagnostics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/tests/log_capture.h"
#include "common/tests/test_files.h"
#include "common/text.h"
#include "platform/machine.h"

namespace virel {
namespace {

using Json = nlohmann::json;

// A simulated machine with this state, current for the object's life.
class DiagnosedMachine {
public:
  explicit DiagnosedMachine(const Json& state) {
    testing::write_file(folder_ / "state.json", state.dump());
    platform::set_machine_folder(folder_.path().string());
  }
  ~DiagnosedMachine() { platform::set_machine_folder(""); }

private:
  testing::TempFolder folder_{"dxq-diag-"};
};

// Each line of the log as its severity letter, a blank and its message.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < log.size()) {
    size_t end = log.find('\n', begin);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(begin, end - begin);
    begin = end + 1;
    // "01:47:50.559 I <tag>:<thread> message"
    const size_t letter = line.find(' ');
    if (letter == std::string::npos || letter + 1 >= line.size()) continue;
    const size_t label = line.find(':', letter + 2);
    const size_t text = label == std::string::npos ? label : line.find(' ', label);
    if (text == std::string::npos) continue;
    std::string message = line.substr(text + 1);
    message.erase(0, message.find_first_not_of(' '));
    while (!message.empty() && message.back() == '\r') message.pop_back();
    lines.push_back(line.substr(letter + 1, 1) + " " + message);
  }
  return lines;
}

// win_error_text as a line shows it: the system text's line break ends the
// line.
std::string error_text(int32_t code) {
  std::string text = win_error_text(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(NasDiagnostics, TheDumpWalksSessionsConnectionsAndTheNetworkTree) {
  DiagnosedMachine machine(Json::parse(R"({
    "dns_host_name": "restore-pc.example",
    "shares": {
      "session_page": 1,
      "sessions": [
        {"client": "10.0.0.5", "user": "alice", "opens": 1, "time": 60, "idle": 5, "flags": 0,
         "client_type": "Windows 10", "transport": "\\Device\\NetBT_Tcpip"},
        {"client": "10.0.0.6", "user": "bob", "time": 7, "flags": 1}],
      "connections": [
        {"server": "nas", "qualifier": "\\\\restore-pc.example", "id": 3, "type": 1, "opens": 2, "users": 1,
         "time": 40, "user": "alice", "netname": "backups"}],
      "network": [
        {"display_type": 6, "usage": 2, "provider": "Microsoft Windows Network",
         "remote_name": "Microsoft Windows Network", "children": [
          {"display_type": 1, "usage": 2, "remote_name": "WORKGROUP", "children": [
            {"display_type": 2, "usage": 18, "remote_name": "\\\\NAS", "comment": "backup server"}]}]},
        {"scope": 7, "type": 5, "display_type": 12, "usage": 257, "local_name": "Z:",
         "remote_name": "\\\\NAS\\backups", "provider": "Microsoft Windows Network", "comment": "plans"}]}})"));
  testing::LogCapture log;
  log_nas_diagnostics("\\\\nas\\backups\\plan 7");
  const std::vector<std::string> expected = {
      "I enumerating sessions...",
      "I name: 10.0.0.5 user: alice time: 60 idle: 5 flags: 0 type name: Windows 10 transport: \\Device\\NetBT_Tcpip",
      "I name: 10.0.0.5 username: alice time: 60 idle time: 5",
      "I name: 10.0.0.6 user: bob time: 7 idle: 0 flags: 1 type name:  transport: ",
      "I name: 10.0.0.6 username: bob time: 7 idle time: 0",
      "I enumerating connections for resource: \\\\nas\\backups\\plan 7",
      "D resource string split into: server `nas`, share `backups\\plan 7`",
      "I enumerating local connections to server nas...",
      "I id: 3 type: 1 num_opens: 2 num_users: 1 time: 40 username: alice netname: backups",
      "I enumerating connections to share backups\\plan 7 on server nas...",
      "I no connections found",
      "I enumerating network...",
      "I scope: all resources type: any display type: network usage: container provider: Microsoft Windows Network "
      "local name: <null> remote name: Microsoft Windows Network comment: <null>",
      "I scope: all resources type: any display type: domain usage: container provider: <null> local name: <null> "
      "remote name: WORKGROUP comment: <null>",
      "I scope: all resources type: any display type: server usage: container, attached provider: <null> "
      "local name: <null> remote name: \\\\NAS comment: backup server",
      "I scope: unknown scope 7 type: unknown type 5 display type: unknown display type 12 usage: connectable, "
      "unknown(256) provider: Microsoft Windows Network local name: Z: remote name: \\\\NAS\\backups comment: plans",
  };
  EXPECT_EQ(messages(log.text()), expected);
}

TEST(NasDiagnostics, SharePathsSplitIntoServerAndShare) {
  struct Case {
    std::u16string path, server, share;
  } cases[] = {
      {u"\\\\nas01\\backups", u"nas01", u"backups"},
      {u"\\\\nas01\\backups\\plan 7", u"nas01", u"backups\\plan 7"},
      {u"\\\\nas01", u"nas01", u""},
      {u"\\\\nas01\\", u"nas01", u""},
      {u"\\\\", u"", u""},
      {u"Z:\\backups", u"", u"Z:\\backups"},
      {u"\\single", u"", u"\\single"},
      {u"", u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(to_utf8(c.path));
    const ResourcePathSplit split = split_resource_path(c.path);
    EXPECT_EQ(split.server, c.server);
    EXPECT_EQ(split.share, c.share);
  }
}

TEST(NasDiagnostics, ResourceTexts) {
  const std::pair<uint32_t, const char*> scopes[] = {{1, "connected"},
                                                     {2, "all resources"},
                                                     {3, "remembered"},
                                                     {0, "unknown scope 0"},
                                                     {4294967295u, "unknown scope 4294967295"}};
  for (const auto& [value, text] : scopes) EXPECT_EQ(resource_scope_text(value), text);
  const std::pair<uint32_t, const char*> types[] = {
      {0, "any"}, {1, "disk"}, {2, "print"}, {3, "unknown type 3"}, {0x80000000u, "unknown type 2147483648"}};
  for (const auto& [value, text] : types) EXPECT_EQ(resource_type_text(value), text);
  const std::pair<uint32_t, const char*> displays[] = {{0, "generic"},
                                                       {1, "domain"},
                                                       {2, "server"},
                                                       {3, "share"},
                                                       {4, "file"},
                                                       {5, "group"},
                                                       {6, "network"},
                                                       {7, "root"},
                                                       {8, "share admin"},
                                                       {9, "directory"},
                                                       {10, "unknown display type 10"}};
  for (const auto& [value, text] : displays) EXPECT_EQ(display_type_text(value), text);
  const std::pair<uint32_t, const char*> usages[] = {
      {0, "0"},
      {1, "connectable"},
      {0x12, "container, attached"},
      {0x102, "container, unknown(256)"},
      {0x17, "connectable, container, no local device, attached"},
      {8, "unknown(8)"},
      {0x80000001u, "connectable, unknown(2147483648)"},
  };
  for (const auto& [value, text] : usages) EXPECT_EQ(usage_text(value), text);
}

TEST(NasDiagnostics, FailingCallsAreLoggedAndTheWalkGoesOn) {
  DiagnosedMachine machine(Json::parse(R"({
    "faults": [
      {"interface": "netapi", "operation": "session_enum", "error": 5},
      {"interface": "netapi", "operation": "connection_enum", "call": 2, "error": 2310},
      {"interface": "kernel32", "operation": "computer_name", "error": 8},
      {"interface": "mpr", "operation": "enum_resource", "call": 2, "error": 1222},
      {"interface": "mpr", "operation": "close_enum", "error": 6}],
    "shares": {
      "connections": [{"server": "", "qualifier": "\\\\", "id": 9, "netname": "IPC$"}],
      "network": [{"display_type": 6, "usage": 2, "remote_name": "Microsoft Windows Network"}]}})"));
  testing::LogCapture log;
  // A drive path: no server, the whole path is the share, asked of this
  // computer; with no DNS host name the local qualifier is two backslashes.
  log_nas_diagnostics("Z:\\backups");
  const std::vector<std::string> lines = messages(log.text());
  const std::vector<std::string> expected = {
      "I enumerating sessions...",
      "E NetSessionEnum() API failed " + error_text(5),
      "I enumerating connections for resource: Z:\\backups",
      "D resource string split into: server ``, share `Z:\\backups`",
      "I enumerating local connections to server ...",
      "I id: 9 type: 0 num_opens: 0 num_users: 0 time: 0 username:  netname: IPC$",
      "I enumerating connections to share Z:\\backups on server ...",
      "E NetConnectionEnum() API failed " + error_text(2310),
      "I enumerating network...",
      "I scope: all resources type: any display type: network usage: container provider: <null> local name: <null> "
      "remote name: Microsoft Windows Network comment: <null>",
      // The container's level fails at its first step and is closed, then
      // the root's closes.
      "E unable to enumerate network resources: the network is unavailable",
      "E unable to close network resource enumeration: " + error_text(6),
      "E unable to close network resource enumeration: " + error_text(6),
  };
  EXPECT_EQ(lines, expected);
}

TEST(NasDiagnostics, QuietMachinesAndEnumerationsThatCannotStart) {
  struct Case {
    const char* what;
    const char* state;
    std::vector<std::string> network_lines;
  };
  const Case cases[] = {
      {"nothing at all", R"({})", {"I enumerating network..."}},
      {"the enumeration does not open",
       R"({"faults": [{"interface": "mpr", "operation": "open_enum", "error": 1222}]})",
       {"I enumerating network...", "E unable to start network resource enumeration: the network is unavailable"}},
      {"an entry larger than the buffer",
       R"({"shares": {"network": [{"remote_name": "x", "comment": "%COMMENT%"}]}})",
       {"I enumerating network...", "E unable to enumerate network resources: " + error_text(234)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string state = c.state;
    if (const size_t at = state.find("%COMMENT%"); at != std::string::npos)
      state.replace(at, 9, std::string(9000, 'c'));
    DiagnosedMachine machine(Json::parse(state));
    testing::LogCapture log;
    log_nas_diagnostics("\\\\nas\\backups");
    const std::vector<std::string> lines = messages(log.text());
    ASSERT_GE(lines.size(), 2u);
    // No sessions: the first line alone.
    EXPECT_EQ(lines[0], "I enumerating sessions...");
    EXPECT_EQ(lines[1], "I enumerating connections for resource: \\\\nas\\backups");
    const std::vector<std::string> tail(lines.end() - static_cast<long>(std::min(lines.size(), c.network_lines.size())),
                                        lines.end());
    EXPECT_EQ(tail, c.network_lines);
  }
}

TEST(NasDiagnostics, TheDnsHostNameFitsItsBuffer) {
  for (const auto& [name, expected] :
       {std::pair{std::string(255, 'h'), std::string(255, 'h')}, std::pair{std::string(256, 'h'), std::string()}}) {
    DiagnosedMachine machine(Json{{"dns_host_name", name}});
    EXPECT_EQ(get_dns_host_name(), expected);
  }
}

} // namespace
} // namespace virel
