/*
 * Starts real smbd processes and checks them from outside, through smbclient, signals and the file
 * system. The first four tests build the server in this process, so its constructor and destructor
 * run here; the last two run the samba_server command as a child and learn its port, paths and pid
 * from its JSON line. Every test starts a server of its own instead of sharing one, since several
 * of them end it or make its start fail. A negative smbd pid addresses its whole process group.
 */
#include "testbed/samba/samba_server.h"

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.h"
#include "platform/testing/temp_folder.h"
#include "testbed/child/controlled_child.h"

namespace testbed {
namespace {

// The exit code comes back through the parameter, which the tests reuse, so check it before the
// next call overwrites it.
std::string run(const std::vector<std::string>& command, uint32_t& exit_code) {
  return virel::execute_shell_command(command, exit_code);
}

// Unlike smbclient_command(), which signs in as the share user, this leaves the login to the
// caller: "--user=name%password" or "--no-pass".
std::vector<std::string> smbclient_as(const SambaServer& server, const std::string& user_option,
                                      const std::string& commands) {
  return {"smbclient",
          "--configfile=" + server.smb_conf().string(),
          "--port=" + std::to_string(server.port()),
          "//127.0.0.1/" + server.share(),
          user_option,
          "--command=" + commands};
}

TEST(SambaServerTest, ServesTheShareUserAndRefusesWrongPasswordsAndGuests) {
  SambaServer server;
  // Ports below 1024 need privileges, and 0 is the value before a start.
  ASSERT_GT(server.port(), 1023);
  EXPECT_EQ(server.unc_path(), "\\\\127.0.0.1\\backups");

  virel::testing::TempFolder local;
  { std::ofstream(local / "put.txt") << "written through smbclient"; }
  uint32_t exit_code = 0;
  const std::string output =
      run(server.smbclient_command("mkdir a; put " + (local / "put.txt").string() + " a/put.txt; ls a/*"), exit_code);
  ASSERT_EQ(exit_code, 0u) << output;
  EXPECT_NE(output.find("put.txt"), std::string::npos) << output;
  // Reads the file from the server's folder, not through smbclient, to show that the upload
  // reached the disk.
  std::ifstream written(server.share_folder() / "a" / "put.txt");
  std::string text;
  std::getline(written, text);
  EXPECT_EQ(text, "written through smbclient");

  const std::string wrong = run(smbclient_as(server, "--user=" + server.user() + "%not-it", "ls"), exit_code);
  EXPECT_NE(exit_code, 0u);
  EXPECT_NE(wrong.find("NT_STATUS_LOGON_FAILURE"), std::string::npos) << wrong;
  // Here the status differs from the wrong password's: the anonymous session itself is accepted,
  // and the refusal comes when it connects to the share.
  const std::string anonymous = run(smbclient_as(server, "--no-pass", "ls"), exit_code);
  EXPECT_NE(exit_code, 0u);
  EXPECT_NE(anonymous.find("NT_STATUS_ACCESS_DENIED"), std::string::npos) << anonymous;
}

TEST(SambaServerTest, TheGuestVariantLetsAnonymousAndUnknownUsersIn) {
  SambaServerOptions options;
  options.map_to_guest = true;
  options.share = "public";
  SambaServer server(options);
  uint32_t exit_code = 0;
  const std::string anonymous = run(smbclient_as(server, "--no-pass", "ls"), exit_code);
  EXPECT_EQ(exit_code, 0u) << anonymous;
  const std::string unknown = run(smbclient_as(server, "--user=nobody-here%x", "ls"), exit_code);
  EXPECT_EQ(exit_code, 0u) << unknown;
  // The known user with a wrong password is no guest.
  const std::string wrong = run(smbclient_as(server, "--user=" + server.user() + "%not-it", "ls"), exit_code);
  EXPECT_NE(exit_code, 0u) << wrong;
}

TEST(SambaServerTest, StopsEverythingAndLeavesNothingBehind) {
  std::filesystem::path folder;
  int pid = 0;
  {
    SambaServer server;
    // Copied out because the folder and pid are still needed after the server is destroyed.
    folder = server.description()["folder"].get<std::string>();
    pid = server.description()["pid"].get<int>();
    ASSERT_TRUE(std::filesystem::exists(server.smb_conf()));
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  // Signal 0 delivers nothing and only tests existence. An unreaped child still counts as
  // existing, so smbd must have been waited for as well as stopped.
  const int alive = ::kill(-pid, 0);
  // Saved at once, before the expectations can change errno.
  const int error = errno;
  EXPECT_NE(alive, 0) << "a process of smbd's group is still there";
  EXPECT_EQ(error, ESRCH);
}

TEST(SambaServerTest, AServerThatCannotStartFailsClearlyAndAtOnce) {
  struct Case {
    const char* smbd;
    const char* reason;
  };
  const Case cases[] = {
      {"/nonexistent/smbd", "cannot start /nonexistent/smbd"},
      {"/bin/false", "smbd ended before it listened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.smbd);
    SambaServerOptions options;
    options.smbd = c.smbd;
    try {
      SambaServer server(options);
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& error) {
      const std::string what = error.what();
      // rfind from position 0 can match only at the start, so this tests the prefix.
      EXPECT_EQ(what.rfind("samba server: ", 0), 0u) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
    }
  }
}

TEST(SambaServerTest, TheCommandPrintsOneLineAndEndsWithItsInput) {
  ControlledChildOptions options;
  options.name = "samba_server";
  options.argv = {DXQ_SAMBA_SERVER, "--guest", "--share", "demo", "--password", "Secret-1"};
  ControlledChild child(options);
  const auto& line = child.announcement();
  EXPECT_EQ(line["host"], "127.0.0.1");
  EXPECT_EQ(line["share"], "demo");
  EXPECT_EQ(line["unc"], "\\\\127.0.0.1\\demo");
  EXPECT_EQ(line["password"], "Secret-1");
  EXPECT_EQ(line["map_to_guest"], true);
  const std::filesystem::path folder = line["folder"].get<std::string>();

  uint32_t exit_code = 0;
  const std::string output =
      run({"smbclient", "--configfile=" + line["smb_conf"].get<std::string>(),
           "--port=" + std::to_string(line["port"].get<int>()), "//127.0.0.1/demo",
           "--authentication-file=" + line["credentials_file"].get<std::string>(), "--command=ls"},
          exit_code);
  EXPECT_EQ(exit_code, 0u) << output;

  // The command's read then returns 0, its loop ends and the server's destructor runs before main
  // returns 0. The folder may therefore be checked only after the exit.
  child.close_input();
  EXPECT_EQ(child.wait_for_exit(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(SambaServerTest, SmbdEndsWithAnOwnerThatIsKilled) {
  ControlledChildOptions options;
  options.name = "samba_server";
  options.argv = {DXQ_SAMBA_SERVER};
  ControlledChild child(options);
  const int smbd = child.announcement()["pid"].get<int>();
  // Shows that the group exists first; otherwise the final check could pass without proving
  // anything.
  ASSERT_EQ(::kill(-smbd, 0), 0);
  // SIGKILL cannot be caught, so no destructor runs in the child and only the watchdog is left to
  // stop smbd.
  ASSERT_EQ(::kill(child.process_id(), SIGKILL), 0);
  // A death by signal is reported as 128 plus its number: 128 + 9 = 137.
  EXPECT_EQ(child.wait_for_exit(std::chrono::seconds(30)), 128 + SIGKILL);
  // The watchdog stops the group within a few seconds; the loop waits for
  // that to happen, never for something not to.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::kill(-smbd, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Asked again because the loop also ends at the deadline.
  EXPECT_NE(::kill(-smbd, 0), 0) << "smbd outlived its owner";
}

} // namespace
} // namespace testbed
