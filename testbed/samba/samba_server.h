#pragma once
// SambaServer: a real Samba file server (Debian's smbd) on 127.0.0.1, for
// the tests of share sign-in and reads from a share, and for the demo.
//
// Everything it needs lives in a private folder made under $TMPDIR (mode
// 0700): its smb.conf, its state, lock, cache, pid and private folders, the
// passdb with the one share user, the log and the share's own files. The
// host's Samba configuration and accounts are never read or changed, and no
// account is added to the host: the share user is the account this process
// runs as, known only to the private passdb. smbd does not need root: it
// serves an unprivileged account's own login just as well.
//
// The constructor returns once smbd accepts connections on its port, an
// unprivileged one picked free at start; it throws std::runtime_error ("samba
// server: ..." with the tail of smbd's log) when smbd cannot be started, ends
// early or does not listen within the start timeout, so a test never hangs on
// a server that did not come up. The destructor stops smbd and every process
// it forked (they share one process group) and removes the folder. A watchdog
// process stops them too when this process ends without its destructor (a
// crash, a kill), so no smbd outlives its test.
//
// Threads: the accessors are safe from any thread; construction and
// destruction belong to one owner.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testbed {

struct SambaServerOptions {
  std::string share = "backups";
  // false: the share refuses guests and smb.conf says "map to guest =
  // Never". true: "map to guest = Bad User" and a guest-ok share, so an
  // unknown user or an anonymous login reaches it as the guest.
  bool map_to_guest = false;
  std::string password; // of the share user; empty: a fresh random one
  std::filesystem::path smbd = "/usr/sbin/smbd";
  std::filesystem::path pdbedit = "/usr/bin/pdbedit";
  std::chrono::seconds start_timeout{30};
};

class SambaServer {
public:
  explicit SambaServer(SambaServerOptions options = {});
  ~SambaServer();
  SambaServer(const SambaServer&) = delete;
  SambaServer& operator=(const SambaServer&) = delete;

  const std::string& host() const noexcept { return host_; } // "127.0.0.1"
  uint16_t port() const noexcept { return port_; }
  const std::string& share() const noexcept { return options_.share; }
  const std::string& user() const noexcept { return user_; }
  const std::string& password() const noexcept { return password_; }
  // The server's workgroup, which it takes as its own domain name.
  const std::string& domain() const noexcept { return domain_; }
  // "\\127.0.0.1\backups", the form a Windows path names the share by.
  std::string unc_path() const;
  // The folder that holds the share's files (the test may put files there
  // directly, or check what a client wrote).
  std::filesystem::path share_folder() const { return folder_ / "share"; }
  std::filesystem::path smb_conf() const { return folder_ / "smb.conf"; }
  // An smbclient authentication file (-A) with the user, password and
  // domain, so that the password stays off command lines.
  std::filesystem::path credentials_file() const { return folder_ / "credentials"; }
  std::filesystem::path log_file() const { return folder_ / "log" / "smbd.log"; }

  // smbclient's argument vector that runs commands (-c) on the share as the
  // share user, against this server's own configuration.
  std::vector<std::string> smbclient_command(const std::string& commands) const;

  // {"host", "port", "share", "unc", "user", "password", "domain",
  // "map_to_guest", "folder", "share_folder", "smb_conf", "credentials_file",
  // "pid"}: the line the samba_server command prints.
  nlohmann::json description() const;

  // The tail of smbd's log (for failure texts).
  std::string log_tail(size_t max_bytes = 4000) const;

private:
  void write_files() const;
  void add_share_user() const;
  bool start_on(uint16_t port, std::string& why);
  void stop() noexcept;
  void start_watchdog(int group);
  void end_watchdog() noexcept;

  SambaServerOptions options_;
  std::string host_ = "127.0.0.1";
  std::string user_;
  std::string password_;
  std::string domain_ = "DXQTEST";
  std::filesystem::path folder_;
  uint16_t port_ = 0;
  int pid_ = -1; // smbd, the leader of its own process group
  int watchdog_pid_ = -1;
  int watchdog_pipe_ = -1; // our end; its closing (or our death) wakes the watchdog
};

} // namespace testbed
