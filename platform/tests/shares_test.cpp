/*
 * Checks share connections, files read over a share, and the session, connection and network
 * listings of a machine. The connection tests talk to Samba servers: files are put straight into
 * the server's folder and then reached by UNC path through the machine, which must hold a
 * connection to the share first. The listing tests need no server, since their tables and scripted
 * errors come from the state.json that the fixture writes before it makes the machine. The last
 * test asks the host machine, whose listings are empty and whose name is that of the system.
 */
#include "platform/shares.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/machine.h"
#include "platform/sim_machine.h"
#include "platform/testing/temp_folder.h"
#include "platform/win_error.h"
#include "testbed/samba/shared_samba_servers.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// These are references to functions, so a server is reached only where a test calls server() or
// guest_server().
constexpr auto& server = testbed::shared_samba_server;
constexpr auto& guest_server = testbed::shared_guest_samba_server;

// Gives a loopback port that refuses connections. The port in the address stays zero, so bind lets
// the system choose a free one, getsockname reads the choice back, and closing the socket gives it
// up.
uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd); // nobody listens there now
  // The socket address holds the port in network byte order, while callers want the plain number.
  return ntohs(address.sin_port);
}

class SharesTest : public ::testing::Test {
protected:
  // The unnamed stream closes at the end of its statement, so the file is complete before the
  // machine is made. Connections belong to the machine returned: a test that needs a clean start
  // calls this again.
  std::shared_ptr<const Machine> machine(const std::string& state = "{}") {
    std::ofstream(folder_ / "state.json") << state;
    return make_sim_machine(folder_);
  }
  // An empty remote stands for the server's own share. No user and no password mean an anonymous
  // login, which is not the same as a user with an empty password. The port is passed on its own
  // because the UNC names used here carry none.
  static ShareConnectRequest request(const testbed::SambaServer& s, std::optional<std::string> user,
                                     std::optional<std::string> password, const std::string& remote = {}) {
    ShareConnectRequest r;
    r.remote_name = remote.empty() ? s.unc_path() : remote;
    r.user = std::move(user);
    r.password = std::move(password);
    r.port = s.port();
    return r;
  }
  virel::testing::TempFolder temp_{"dxq-shares-"};
  // Initialised from temp_, so it has to be declared after it.
  const fs::path folder_ = temp_.path();
};

TEST_F(SharesTest, AConnectionListsTheShareAndEndsWhenCancelled) {
  fs::create_directories(server().share_folder() / "e" / "d");
  std::ofstream(server().share_folder() / "e" / "d" / "object") << "x";
  auto m = machine();
  ASSERT_EQ(m->add_share_connection(request(server(), server().user(), server().password())), 0);
  std::vector<std::string> names;
  // The path mixes both kinds of slash on purpose; either one separates folders.
  ASSERT_EQ(m->list_share_folder(server().unc_path() + "\\e/d", names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"object"});
  // The same credentials again find the connection made.
  EXPECT_EQ(m->add_share_connection(request(server(), server().user(), server().password())), 0);

  // The connection is keyed by its remote name without regard to case.
  std::string upper = server().unc_path();
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The trailing backslash must not matter either. The share was added twice above, yet this one
  // cancel ends the connection, as the next two calls show: repeated adds are not counted.
  EXPECT_EQ(m->cancel_share_connection(upper + "\\", 0, false), 0);
  EXPECT_EQ(m->cancel_share_connection(server().unc_path(), 0, false), kNerrUseNotFound);
  EXPECT_EQ(m->list_share_folder(server().unc_path() + "\\e\\d", names), kNerrUseNotFound);
}

TEST_F(SharesTest, AShareFileReadsAtAnyOffsetAndOutlivesItsConnection) {
  const fs::path folder = server().share_folder() / "env" / "f1e";
  fs::create_directories(folder);
  // 307207 bytes, far more than the largest single read below, with an odd tail of seven bytes
  // after the last full KiB.
  std::string bytes(300 * 1024 + 7, '\0');
  // The product alone would repeat every 256 bytes. Mixing in i >> 9 changes the pattern every 512
  // bytes, so data from a wrong nearby block shows: byte 0 is 0, but byte 512 is 1.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  std::ofstream(folder / "object", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const std::string path = server().unc_path() + "\\env/f1e\\object";

  auto m = machine();
  std::unique_ptr<ShareFile> file;
  uint64_t size = 0;
  // Without a connection to the share, neither opening nor asking for the size works, even though
  // the file exists.
  EXPECT_EQ(m->open_share_file(path, file), kNerrUseNotFound);
  EXPECT_EQ(m->get_share_file_size(path, size), kNerrUseNotFound);
  ASSERT_EQ(m->add_share_connection(request(server(), server().user(), server().password())), 0);
  ASSERT_EQ(m->get_share_file_size(path, size), 0);
  EXPECT_EQ(size, bytes.size());

  // Well in the past, so that the expected time cannot be confused with the moment the file was
  // written or opened.
  const auto written = std::filesystem::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(folder / "object", written);
  ASSERT_EQ(m->open_share_file(path, file), 0);
  ASSERT_EQ(file->size(size), 0);
  EXPECT_EQ(size, bytes.size());
  // The time the share's file system kept for the file when it was opened.
  int64_t seconds = 0;
  ASSERT_EQ(file->last_write_time(seconds), 0);
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it is cut to whole seconds.
  EXPECT_EQ(seconds, std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::file_clock::to_sys(written).time_since_epoch())
                         .count());
  struct Read {
    uint64_t offset;
    size_t count;
    size_t expected;
  };
  // Out of order, across the end, past the end.
  const Read reads[] = {{200000, 4096, 4096},         {0, 1, 1},
                        {bytes.size() - 10, 100, 10}, {bytes.size(), 10, 0},
                        {bytes.size() + 5000, 10, 0}, {65535, 70000, 70000}};
  for (const auto& r : reads) {
    SCOPED_TRACE(r.offset);
    std::string got(r.count, 'x');
    // A value no read here returns, which proves that the call sets the count, also when it is 0.
    size_t n = 99;
    ASSERT_EQ(file->read_at(r.offset, got.data(), r.count, n), 0);
    ASSERT_EQ(n, r.expected);
    // The offset is clamped because substr throws when it starts beyond the end. For a read at
    // size + 5000 it becomes size, and the expected text is empty.
    EXPECT_EQ(got.substr(0, n), bytes.substr(std::min<size_t>(r.offset, bytes.size()), n));
  }

  // Cancelled, the connection takes no new file, but the open one reads on.
  ASSERT_EQ(m->cancel_share_connection(server().unc_path(), 0, false), 0);
  std::unique_ptr<ShareFile> other;
  EXPECT_EQ(m->open_share_file(path, other), kNerrUseNotFound);
  // Offset 300 * 1024 is 307200, so exactly the last seven bytes remain.
  std::string tail(7, '\0');
  size_t n = 0;
  ASSERT_EQ(file->read_at(300 * 1024, tail.data(), tail.size(), n), 0);
  EXPECT_EQ(tail, bytes.substr(300 * 1024));
  file.reset();

  // Closed and opened again through a new connection.
  ASSERT_EQ(m->add_share_connection(request(server(), server().user(), server().password())), 0);
  ASSERT_EQ(m->open_share_file(path, file), 0);
  std::string whole(bytes.size(), '\0');
  size_t at = 0;
  // A read may return less than asked, so the loop advances by what arrived. The check for more
  // than zero keeps a read that yields nothing from looping for ever.
  while (at < whole.size()) {
    ASSERT_EQ(file->read_at(at, whole.data() + at, std::min<size_t>(50000, whole.size() - at), n), 0);
    ASSERT_GT(n, 0u);
    at += n;
  }
  EXPECT_EQ(whole, bytes);

  EXPECT_EQ(m->open_share_file(server().unc_path() + "\\env\\f1e\\absent", other), kErrorFileNotFound);
  EXPECT_EQ(m->get_share_file_size(server().unc_path() + "\\env\\absent", size), kErrorFileNotFound);
  // A folder is there but is no file, which gives access denied and not "not found".
  EXPECT_EQ(m->open_share_file(server().unc_path() + "\\env\\f1e", other), kErrorAccessDenied);
  EXPECT_EQ(m->get_share_file_size(server().unc_path() + "\\env", size), kErrorAccessDenied);
  // The bare share name has no file part and is answered as if there were no connection, although
  // one is live.
  EXPECT_EQ(m->open_share_file(server().unc_path(), other), kNerrUseNotFound);
  EXPECT_EQ(other, nullptr);
}

TEST_F(SharesTest, ResultsBecomeTheNetworkingCodes) {
  struct Case {
    const char* what;
    ShareConnectRequest request;
    int32_t result;
  };
  const std::string user = server().user();
  const std::string domain_user = server().domain() + "\\" + user;
  // A refused password and a refused anonymous login give different codes. A missing share, a name
  // without a share and a local path all give kErrorBadNetName.
  const Case cases[] = {
      {"good credentials", request(server(), user, server().password()), 0},
      {"domain and user", request(server(), domain_user, server().password()), 0},
      {"wrong password", request(server(), user, "not-it"), kErrorLogonFailure},
      {"anonymous on a share without guests", request(server(), std::nullopt, std::nullopt), kErrorAccessDenied},
      {"missing share", request(server(), user, server().password(), "\\\\127.0.0.1\\no-such-share"), kErrorBadNetName},
      {"no share in the name", request(server(), user, server().password(), "\\\\127.0.0.1"), kErrorBadNetName},
      {"not a UNC path", request(server(), user, server().password(), "D:\\backups"), kErrorBadNetName},
      {"anonymous on a guest share", request(guest_server(), std::nullopt, std::nullopt), 0},
      // libsmbclient would try anonymously after a refused login; Windows does not.
      {"wrong password on a guest share", request(guest_server(), user, "not-it"), kErrorLogonFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new machine for each case; with a shared one, a login that succeeded earlier would turn
    // later ones into credential conflicts.
    auto m = machine();
    EXPECT_EQ(m->add_share_connection(c.request), c.result);
    // Cancelling shows whether a connection was recorded: a failed add must leave nothing behind
    // to cancel.
    EXPECT_EQ(m->cancel_share_connection(c.request.remote_name, 0, false), c.result == 0 ? 0 : kNerrUseNotFound);
  }

  auto m = machine();
  auto unreachable = request(server(), user, server().password());
  // Nothing answers at this port, so the failure concerns the path to the server and not the share
  // name or the login.
  unreachable.port = closed_port();
  EXPECT_EQ(m->add_share_connection(unreachable), kErrorBadNetpath);
}

TEST_F(SharesTest, AnAnonymousLoginNeverBecomesTheAccountsOwn) {
  // libsmbclient offers $USER when no user is given. Here $USER is the share
  // user, whom the guest server knows: offered with an empty password, the
  // login would be refused (a known user with a bad password is no guest),
  // while the anonymous login reaches the share.
  const char* previous = std::getenv("USER");
  // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("USER", guest_server().user().c_str(), 1);
  auto m = machine();
  EXPECT_EQ(m->add_share_connection(request(guest_server(), std::nullopt, std::nullopt)), 0);
  // The conflict proves that the session above was kept as anonymous. Had it been taken for the
  // user in $USER, this request would name the same account.
  EXPECT_EQ(
      m->add_share_connection(request(guest_server(), guest_server().user(), "", guest_server().unc_path() + "\\x")),
      kErrorSessionCredentialConflict);
  // A variable that was not set has to be removed again, since an empty one is not the same as
  // none.
  if (previous != nullptr) {
    ::setenv("USER", saved.c_str(), 1);
  } else {
    ::unsetenv("USER");
  }
  // This machine has no session yet, so the login really goes to the server and is refused there
  // instead of ending in a conflict.
  auto other = machine();
  EXPECT_EQ(other->add_share_connection(request(guest_server(), guest_server().user(), "")), kErrorLogonFailure);
}

TEST_F(SharesTest, OtherCredentialsForAConnectedServerConflict) {
  auto m = machine();
  ASSERT_EQ(m->add_share_connection(request(server(), server().user(), server().password())), 0);
  EXPECT_EQ(m->add_share_connection(request(server(), std::nullopt, std::nullopt)), kErrorSessionCredentialConflict);
  // Credentials are held per server, so another remote name on it conflicts too. The answer is the
  // conflict and not a logon failure, although the account is made up.
  EXPECT_EQ(m->add_share_connection(request(server(), "someone-else", "x", server().unc_path() + "\\other")),
            kErrorSessionCredentialConflict);
  ASSERT_EQ(m->cancel_share_connection(server().unc_path(), 0, false), 0);
  // With the connection gone, the anonymous request is tried at the server, which refuses it with
  // its own code.
  EXPECT_EQ(m->add_share_connection(request(server(), std::nullopt, std::nullopt)), kErrorAccessDenied);
}

TEST_F(SharesTest, ScriptedResultsStandForTheCall) {
  // Calls are counted from 1 for each operation separately. The first add gives 1219, the second
  // reaches the server and connects, and the third gives 85. The first cancel gives 2401, and the
  // second really ends the connection.
  auto m = machine(R"({"faults": [
    {"interface": "mpr", "operation": "add_connection", "call": 1, "error": 1219},
    {"interface": "mpr", "operation": "add_connection", "call": 3, "error": 85},
    {"interface": "mpr", "operation": "cancel_connection", "call": 1, "error": 2401}]})");
  const auto good = request(server(), server().user(), server().password());
  EXPECT_EQ(m->add_share_connection(good), kErrorSessionCredentialConflict);
  EXPECT_EQ(m->cancel_share_connection(good.remote_name, 0, false), 2401);
  EXPECT_EQ(m->add_share_connection(good), 0);
  EXPECT_EQ(m->add_share_connection(good), kErrorAlreadyAssigned);
  EXPECT_EQ(m->cancel_share_connection(good.remote_name, 0, false), 0);
}

TEST_F(SharesTest, TheSimulatedMachineAnswersFromItsTables) {
  // With a page of 2 and three sessions, the first call returns two and kErrorMoreData, the second
  // the remaining one and success.
  auto m = machine(R"({"dns_host_name": "restore-pc.example", "shares": {
    "session_page": 2,
    "sessions": [
      {"client": "10.0.0.5", "user": "alice", "opens": 1, "time": 60, "idle": 5, "flags": 0,
       "client_type": "Windows 10", "transport": "\\Device\\NetBT_Tcpip"},
      {"client": "10.0.0.6", "user": "bob", "time": 7},
      {"client": "10.0.0.7", "user": "carol"}],
    "connections": [
      {"server": "nas", "qualifier": "\\\\restore-pc.example", "id": 3, "type": 1, "opens": 2, "users": 1,
       "time": 40, "user": "alice", "netname": "backups"},
      {"server": "nas", "qualifier": "backups", "id": 4, "netname": "backups"}]}})");

  std::vector<SessionInfo502> page;
  // Holds the position between calls: it starts at 0 and must be handed back as the previous call
  // left it.
  uint32_t resume = 0;
  ASSERT_EQ(m->enum_net_sessions(resume, page), kErrorMoreData);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].client_name, u"10.0.0.5");
  EXPECT_EQ(page[0].client_type_name, u"Windows 10");
  EXPECT_EQ(page[0].transport, u"\\Device\\NetBT_Tcpip");
  EXPECT_EQ(page[1].time, 7u);
  ASSERT_EQ(m->enum_net_sessions(resume, page), 0);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].user_name, u"carol");

  SessionInfo10 info;
  // The user name is matched without regard to case, and the client may carry leading backslashes
  // that the table does not have.
  ASSERT_EQ(m->get_net_session_info(u"\\\\10.0.0.6", u"BOB", info), 0);
  EXPECT_EQ(info.user_name, u"bob");
  EXPECT_EQ(info.time, 7u);
  // Client and user must match in the same entry; alice exists, but at 10.0.0.5.
  EXPECT_EQ(m->get_net_session_info(u"\\\\10.0.0.6", u"alice", info), kNerrClientNameNotFound);

  std::vector<ConnectionInfo1> connections;
  // The qualifier may be a share name, as here, or a computer name, as in the next query. The ids
  // and open counts tell the two entries apart.
  ASSERT_EQ(m->enum_net_connections(u"NAS", u"backups", connections), 0);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].id, 4u);
  ASSERT_EQ(m->enum_net_connections(u"nas", u"\\\\restore-pc.example", connections), 0);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].num_opens, 2u);
  // Finding nothing is a success, and the entry left from the query before must be cleared.
  ASSERT_EQ(m->enum_net_connections(u"", u"backups", connections), 0);
  EXPECT_TRUE(connections.empty());

  std::string name;
  ASSERT_EQ(m->get_dns_host_name(name), 0);
  EXPECT_EQ(name, "restore-pc.example");
}

TEST_F(SharesTest, TheNetworkTreeComesInBuffersAndLevels) {
  auto m = machine(R"({"shares": {"network": [
    {"display_type": 6, "usage": 2, "provider": "Microsoft Windows Network",
     "remote_name": "Microsoft Windows Network", "children": [
       {"display_type": 1, "usage": 2, "remote_name": "WORKGROUP", "children": [
         {"display_type": 2, "usage": 2, "remote_name": "\\\\NAS", "comment": "backups"}]}]},
    {"type": 1, "display_type": 3, "usage": 1, "remote_name": "\\\\NAS\\backups"}]}})");
  std::unique_ptr<NetworkEnumeration> root;
  // A null container opens the top level; passing an entry, as below, opens its children.
  ASSERT_EQ(m->open_network_enumeration(kResourceGlobalnet, kResourceTypeAny, 0, nullptr, root), 0);
  std::vector<NetResource> entries;
  ASSERT_EQ(root->next(UINT32_MAX, 16384, entries), 0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].scope, kResourceGlobalnet);
  EXPECT_EQ(entries[0].provider, u"Microsoft Windows Network");
  EXPECT_FALSE(entries[0].comment.has_value());
  EXPECT_FALSE(entries[0].local_name.has_value());
  EXPECT_EQ(entries[1].type, 1u);
  // The end is reported by the call after the last entry. The entries themselves must survive it,
  // because entries[0] and entries[1] are passed as containers further down.
  EXPECT_EQ(root->next(UINT32_MAX, 16384, entries), kErrorNoMoreItems);
  EXPECT_EQ(root->close(), 0);

  std::unique_ptr<NetworkEnumeration> level;
  ASSERT_EQ(m->open_network_enumeration(kResourceGlobalnet, kResourceTypeAny, 0, &entries[0], level), 0);
  std::vector<NetResource> workgroups;
  ASSERT_EQ(level->next(UINT32_MAX, 16384, workgroups), 0);
  ASSERT_EQ(workgroups.size(), 1u);
  EXPECT_EQ(workgroups[0].remote_name, u"WORKGROUP");
  // An entry that does not fit the buffer.
  std::unique_ptr<NetworkEnumeration> small;
  ASSERT_EQ(m->open_network_enumeration(kResourceGlobalnet, kResourceTypeAny, 0, &workgroups[0], small), 0);
  std::vector<NetResource> servers;
  // After this failure the enumeration must not have moved on: the next call, with enough room,
  // still returns the same server.
  EXPECT_EQ(small->next(UINT32_MAX, 48, servers), kErrorMoreData);
  ASSERT_EQ(small->next(1, 16384, servers), 0);
  EXPECT_EQ(servers[0].comment, u"backups");
  // A share is no container.
  std::unique_ptr<NetworkEnumeration> share;
  // This entry has usage 1, where the ones opened as containers above have usage 2.
  EXPECT_EQ(m->open_network_enumeration(kResourceGlobalnet, kResourceTypeAny, 0, &entries[1], share),
            kErrorNotContainer);
}

TEST_F(SharesTest, ScriptedFaultsAndMalformedTablesFailTheirCalls) {
  // The scripted numbers come back unchanged as the results of the calls.
  auto faulty = machine(R"({"faults": [
    {"interface": "netapi", "operation": "session_enum", "error": 5},
    {"interface": "netapi", "operation": "connection_enum", "error": 2310},
    {"interface": "kernel32", "operation": "computer_name", "error": 8},
    {"interface": "mpr", "operation": "enum_resource", "error": 1222}]})");
  uint32_t resume = 0;
  std::vector<SessionInfo502> sessions;
  EXPECT_EQ(faulty->enum_net_sessions(resume, sessions), 5);
  std::vector<ConnectionInfo1> connections;
  EXPECT_EQ(faulty->enum_net_connections(u"", u"x", connections), 2310);
  std::string name;
  EXPECT_EQ(faulty->get_dns_host_name(name), 8);
  std::unique_ptr<NetworkEnumeration> enumeration;
  // The scripted error belongs to reading the entries, so opening still succeeds and next reports
  // it.
  ASSERT_EQ(faulty->open_network_enumeration(kResourceGlobalnet, kResourceTypeAny, 0, nullptr, enumeration), 0);
  std::vector<NetResource> entries;
  EXPECT_EQ(enumeration->next(UINT32_MAX, 16384, entries), 1222);

  // A client that is a number, sessions given as an object instead of a list, and an entry with an
  // unknown member.
  for (const char* state : {R"({"shares": {"sessions": [{"client": 5}]}})", R"({"shares": {"sessions": {}}})",
                            R"({"shares": {"sessions": [{"client": "a", "extra": 1}]}})"}) {
    SCOPED_TRACE(state);
    // The assignment yields resume itself, so the call gets a reference to it, set back to the
    // start for each state.
    EXPECT_EQ(machine(state)->enum_net_sessions(resume = 0, sessions), kErrorInvalidData);
  }
}

TEST(HostSharesTest, TheHostHasNoTablesAndItsOwnName) {
  auto host = make_host_machine();
  uint32_t resume = 0;
  // Starts with one element, as does the list of connections below, so that an empty result proves
  // the call cleared it.
  std::vector<SessionInfo502> sessions{{}};
  EXPECT_EQ(host->enum_net_sessions(resume, sessions), 0);
  EXPECT_TRUE(sessions.empty());
  std::vector<ConnectionInfo1> connections{{}};
  EXPECT_EQ(host->enum_net_connections(u"", u"share", connections), 0);
  EXPECT_TRUE(connections.empty());
  std::unique_ptr<NetworkEnumeration> enumeration;
  ASSERT_EQ(host->open_network_enumeration(kResourceGlobalnet, kResourceTypeAny, 0, nullptr, enumeration), 0);
  std::vector<NetResource> entries;
  EXPECT_EQ(enumeration->next(UINT32_MAX, 16384, entries), kErrorNoMoreItems);
  EXPECT_EQ(enumeration->close(), 0);
  // One byte less than the array is offered, so the zeroed last byte ends the name even if
  // gethostname fills the rest.
  char expected[256] = {};
  ASSERT_EQ(::gethostname(expected, sizeof expected - 1), 0);
  std::string name;
  ASSERT_EQ(host->get_dns_host_name(name), 0);
  EXPECT_EQ(name, expected);
}

} // namespace
} // namespace platform
