/*
 * Runs a private smbd on a loopback port for as long as a SambaServer object lives. The
 * constructor makes a temporary folder, writes the configuration and credentials into it,
 * registers the current account with pdbedit, then starts smbd and polls its port, in that order
 * because each step reads what the one before left. pid_ and the watchdog's pid and pipe are the
 * shared state: start_on sets them, while stop and end_watchdog clear them and may be called again
 * at no cost. A forked watchdog ends smbd's process group if this process dies without running the
 * destructor.
 */
#include "testbed/samba/samba_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// Both posix_spawn calls pass this on, so pdbedit and smbd see the same environment as this
// process.
extern char** environ;

namespace testbed {
namespace {

std::runtime_error failure(const std::string& what) { return std::runtime_error("samba server: " + what); }

std::string errno_text(int error) { return std::strerror(error); }

// The alphabet has 32 characters, leaving out l, o, 0 and 1, which are easily misread. The result
// is 19 characters long: the prefix and 16 drawn ones.
std::string random_password() {
  std::random_device device;
  static const char kDigits[] = "abcdefghijkmnpqrstuvwxyz23456789";
  std::string text = "Pw-";
  for (int i = 0; i < 16; ++i) text += kDigits[device() % (sizeof kDigits - 1)];
  return text;
}

// The effective user matters because smbd and pdbedit run under it, and pdbedit can only add a
// user that exists as a Unix account. The name is copied out of getpwuid's static storage on
// return.
std::string account_name() {
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr || entry->pw_name == nullptr) throw failure("this process's account has no name");
  return entry->pw_name;
}

// A port that was free a moment ago. smbd cannot be told to pick one and
// report it, so one is taken from the kernel's ephemeral range here; a
// start that loses the race to another process is retried with a new one.
uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw failure("socket: " + errno_text(errno));
  // The zeroed port field is what asks the kernel to choose; getsockname then writes the chosen
  // number back into the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // close may overwrite errno, so the reason is kept before the descriptor is released.
    const int saved = errno;
    ::close(fd);
    throw failure("no free port on 127.0.0.1: " + errno_text(saved));
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// True as soon as anything listens on the loopback port; no SMB traffic is exchanged. Failing to
// get a socket counts as not listening, so start_on simply polls again.
bool accepts_connections(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Turns a waitpid status into words: on Linux 256 becomes "exit status 1" and 9 becomes "signal
// 9".
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

void write_file(const std::filesystem::path& path, const std::string& text, std::filesystem::perms perms) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a full disk shows up in the check below and not silently in the
  // destructor.
  out.close();
  if (!out) throw failure("cannot write " + path.string());
  std::filesystem::permissions(path, perms);
}

// A missing file gives an empty string, since this feeds error messages and must not hide the
// first failure. With 5000 bytes and a limit of 2000, the text from offset 3000 on is returned.
std::string read_tail(const std::filesystem::path& path, size_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > max_bytes ? all.substr(all.size() - max_bytes) : all;
}

// Runs argv with stdin_text on its standard input and its output appended
// to log; returns its wait status.
int run_tool(const std::vector<std::string>& arguments, const std::string& stdin_text,
             const std::filesystem::path& log) {
  int in_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw failure("pipe: " + errno_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open of descriptor 1, so that errors land in the same log as normal output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawn wants mutable char pointers, so argv points into this copy, which has to stay
  // unchanged until the call returns.
  std::vector<std::string> copy = arguments;
  std::vector<char*> argv;
  for (auto& argument : copy) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] is used as a path, without a PATH search. The error comes back as the return value and
  // not through errno.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  if (spawned != 0) {
    ::close(in_pipe[1]);
    throw failure("cannot start " + arguments.front() + ": " + errno_text(spawned));
  }
  // A short text fits the pipe; the tool reads it when it asks.
  const ssize_t written = ::write(in_pipe[1], stdin_text.data(), stdin_text.size());
  ::close(in_pipe[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Checked only after the child has been reaped, so throwing here leaves no zombie behind.
  if (written != static_cast<ssize_t>(stdin_text.size()))
    throw failure("cannot hand " + arguments.front() + " its input");
  return status;
}

} // namespace

SambaServer::SambaServer(SambaServerOptions options) : options_(std::move(options)) {
  user_ = account_name();
  password_ = options_.password.empty() ? random_password() : options_.password;

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dxq-samba-XXXXXX";
  // mkdtemp replaces the X characters in the string's own buffer and creates the folder for its
  // owner only. This stands before the try block because a failure here leaves nothing to clean
  // up.
  if (::mkdtemp(pattern.data()) == nullptr) throw failure("cannot make a folder: " + errno_text(errno));
  folder_ = pattern;
  try {
    write_files();
    add_share_user();
    std::string why;
    for (int attempt = 0; attempt < 5; ++attempt) {
      // A failed start has already ended its smbd and reset pid_, so the next attempt begins
      // afresh with a new port. After five failures the last reason is thrown.
      if (start_on(free_loopback_port(), why)) return;
      // Only a port taken meanwhile is worth another try.
      if (why.find("in use") == std::string::npos) break;
    }
    throw failure(why);
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the process and the
    // folder are cleaned up here.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    throw;
  }
}

// smbd is stopped first, so that it no longer writes into the folder while it is being removed.
// The error_code overload keeps a failed removal from throwing out of the destructor.
SambaServer::~SambaServer() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

void SambaServer::write_files() const {
  using std::filesystem::perms;
  // The configuration below refers to these names, so a directory renamed in one place has to be
  // renamed in the other.
  for (const char* name : {"share", "state", "lock", "cache", "pid", "private", "ncalrpc", "log", "binddns"}) {
    std::filesystem::create_directories(folder_ / name);
  }
  std::filesystem::permissions(folder_ / "private", perms::owner_all);
  const std::string f = folder_.string();
  // map_to_guest drives two settings that only work together: unknown users become the guest, and
  // the share admits guests. The guest is the current account, so guest files belong to the same
  // owner as the others. A log size of 0 means no limit, which keeps smbd from rotating away the
  // log that errors quote.
  std::ostringstream conf;
  // The port is given on smbd's command line, so one file serves every try.
  conf << "[global]\n"
       << "  netbios name = DXQSMB\n"
       << "  workgroup = " << domain_ << "\n"
       << "  server role = standalone server\n"
       << "  security = user\n"
       << "  map to guest = " << (options_.map_to_guest ? "Bad User" : "Never") << "\n"
       << "  guest account = " << user_ << "\n"
       << "  passdb backend = tdbsam:" << f << "/private/passdb.tdb\n"
       << "  smb passwd file = " << f << "/private/smbpasswd\n"
       << "  private dir = " << f << "/private\n"
       << "  binddns dir = " << f << "/binddns\n"
       << "  state directory = " << f << "/state\n"
       << "  lock directory = " << f << "/lock\n"
       << "  cache directory = " << f << "/cache\n"
       << "  pid directory = " << f << "/pid\n"
       << "  ncalrpc dir = " << f << "/ncalrpc\n"
       << "  log file = " << f << "/log/smbd.log\n"
       << "  max log size = 0\n"
       << "  interfaces = 127.0.0.1\n"
       << "  bind interfaces only = yes\n"
       << "  disable netbios = yes\n"
       << "  load printers = no\n"
       << "  printing = bsd\n"
       << "  printcap name = /dev/null\n"
       << "  disable spoolss = yes\n"
       << "  usershare max shares = 0\n"
       << "  server min protocol = SMB2_02\n"
       << "[" << options_.share << "]\n"
       << "  path = " << f << "/share\n"
       << "  read only = no\n"
       << "  guest ok = " << (options_.map_to_guest ? "yes" : "no") << "\n";
  write_file(smb_conf(), conf.str(), perms::owner_read | perms::owner_write);
  // This is the layout smbclient reads through --authentication-file, which keeps the password out
  // of its arguments too.
  write_file(credentials_file(), "username = " + user_ + "\npassword = " + password_ + "\ndomain = " + domain_ + "\n",
             perms::owner_read | perms::owner_write);
}

void SambaServer::add_share_user() const {
  // The password goes through standard input (-t), never the command line.
  const std::vector<std::string> command = {
      options_.pdbedit.string(), "-s", smb_conf().string(), "-t", "-a", "-u", user_};
  const std::filesystem::path log = folder_ / "log" / "pdbedit.log";
  // pdbedit reads the new password and then its confirmation, hence the same line twice.
  const int status = run_tool(command, password_ + "\n" + password_ + "\n", log);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw failure("pdbedit could not add " + user_ + " (" + describe_status(status) + "): " + read_tail(log, 2000));
  }
}

bool SambaServer::start_on(uint16_t port, std::string& why) {
  const std::filesystem::path out = folder_ / "log" / "smbd.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A process group of its own, so that stopping it reaches the processes
  // smbd forks for each client and its RPC helpers.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 means the child's own pid becomes its group id, which is why later code can signal
  // -pid to reach the whole group.
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<std::string> arguments = {options_.smbd.string(), "--foreground",
                                        "--no-process-group",   "--configfile=" + smb_conf().string(),
                                        "--debuglevel=1",       "--option=smb ports=" + std::to_string(port)};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    why = "cannot start " + options_.smbd.string() + ": " + errno_text(spawned);
    return false;
  }
  // Set before the watchdog is started: if that throws, the constructor's stop() can still find
  // and end smbd.
  pid_ = pid;
  start_watchdog(pid);

  const auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
  for (;;) {
    int status = 0;
    // Asked before the port is probed, so an smbd that has already ended is reported with its
    // status instead of being polled until the deadline.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // The pid has been reaped and may be reused, so stop() must not signal it later; the local
      // copy serves for the last kill.
      pid_ = -1;
      ::kill(-pid, SIGKILL); // whatever it forked before it ended
      end_watchdog();
      const std::string log = read_tail(out, 2000) + log_tail(2000);
      // The constructor searches this text for "in use" to decide on another attempt, so the
      // wording is part of the logic. A taken port reads like "smbd ended before it listened on
      // port 40123 (exit status 1): port in use".
      why = "smbd ended before it listened on port " + std::to_string(port) + " (" + describe_status(status) + ")" +
            (log.find("Address already in use") != std::string::npos ? ": port in use" : "") + "\n" + log;
      return false;
    }
    if (accepts_connections(port)) {
      port_ = port;
      return true;
    }
    // Tested after the probe, so even a zero timeout gets one attempt.
    if (std::chrono::steady_clock::now() >= deadline) {
      why = "smbd did not listen on port " + std::to_string(port) + " within " +
            std::to_string(options_.start_timeout.count()) + " s\n" + read_tail(out, 2000) + log_tail(2000);
      stop();
      return false;
    }
    // smbd gives no sign when it is ready; its port is polled.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void SambaServer::start_watchdog(int group) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw failure("pipe: " + errno_text(errno));
  const pid_t watchdog = ::fork();
  if (watchdog < 0) {
    const int saved = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    throw failure("fork: " + errno_text(saved));
  }
  if (watchdog == 0) {
    // Async-signal-safe calls only: the test process may have threads. It
    // lets go of every other descriptor, so that it holds no other child's
    // pipe open, then waits for the end of the pipe: our close, or our end.
    const int keep = ends[0];
    // With a pipe of 7 and 8, this closes 3 to 6 and the next call closes 8 upwards. That includes
    // the child's own copy of the write end, without which read would never see the end of the
    // pipe. When keep is 3 the range would be empty, so the call is skipped.
    if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
    // Nothing is ever written to the pipe: read returns 0 once the write end is closed, and an
    // interrupted read gives -1 and is repeated.
    char byte;
    while (::read(keep, &byte, 1) != 0) {
    }
    ::kill(-group, SIGTERM);
    // The group gets two seconds to finish after SIGTERM before it is killed.
    const timespec pause{2, 0};
    ::nanosleep(&pause, nullptr);
    ::kill(-group, SIGKILL);
    ::_exit(0);
  }
  ::close(ends[0]);
  watchdog_pid_ = watchdog;
  watchdog_pipe_ = ends[1];
}

void SambaServer::end_watchdog() noexcept {
  // The watchdog is killed before its pipe is closed; the other way round it would wake up and
  // signal a group id that may by then belong to others.
  if (watchdog_pid_ <= 0) return;
  ::kill(watchdog_pid_, SIGKILL); // the group is stopped already
  ::close(watchdog_pipe_);
  int status = 0;
  while (::waitpid(watchdog_pid_, &status, 0) < 0 && errno == EINTR) {
  }
  watchdog_pid_ = -1;
  watchdog_pipe_ = -1;
}

void SambaServer::stop() noexcept {
  // Also guards the negation below: -0 would signal our own process group, and -(-1) would address
  // process 1.
  if (pid_ <= 0) {
    end_watchdog();
    return;
  }
  const pid_t group = pid_;
  ::kill(-group, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    const pid_t done = ::waitpid(group, &status, WNOHANG);
    // An error other than an interruption means there is no such child left to wait for, so it
    // counts as ended and the blocking wait below is skipped.
    if (done == group || (done < 0 && errno != EINTR)) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Forked clients outlive their parent for a moment; none may stay.
  ::kill(-group, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this blocking wait only has to collect the status.
  if (!ended) {
    while (::waitpid(group, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  // The group's other members were our child's children: init reaps them,
  // and until then they still count. Waiting here means a server that is
  // gone has let go of its port and files.
  const auto reaped = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Signal 0 delivers nothing and succeeds while the group still has a member, zombies included.
  // The deadline keeps a slow init from holding up the caller for more than ten seconds.
  while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < reaped) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Comes last, so that the watchdog still finishes the job if this process dies partway through
  // stopping.
  end_watchdog();
}

// Half of the backslashes are escapes: host h and share s give \\h\s.
std::string SambaServer::unc_path() const { return "\\\\" + host_ + "\\" + options_.share; }

// Builds the arguments but runs nothing. The program is a bare name, so the caller needs a PATH
// search, and commands stays one argument that needs no shell quoting.
std::vector<std::string> SambaServer::smbclient_command(const std::string& commands) const {
  return {"smbclient",
          "--configfile=" + smb_conf().string(),
          "--port=" + std::to_string(port_),
          "//" + host_ + "/" + options_.share,
          "--authentication-file=" + credentials_file().string(),
          "--command=" + commands};
}

// Pairs that begin with a string make nlohmann::json build an object. The password is included in
// plain text. After stop() the pid reads -1, while the port keeps its last value.
nlohmann::json SambaServer::description() const {
  return {{"host", host_},
          {"port", port_},
          {"share", options_.share},
          {"unc", unc_path()},
          {"user", user_},
          {"password", password_},
          {"domain", domain_},
          {"map_to_guest", options_.map_to_guest},
          {"folder", folder_.string()},
          {"share_folder", share_folder().string()},
          {"smb_conf", smb_conf().string()},
          {"credentials_file", credentials_file().string()},
          {"pid", pid_}};
}

std::string SambaServer::log_tail(size_t max_bytes) const { return read_tail(log_file(), max_bytes); }

} // namespace testbed
