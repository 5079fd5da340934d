/*
 * Logs in to SMB shares through libsmbclient and lists folders and reads files through those
 * logins. add() parses a UNC name, builds a library context with its own credentials, proves the
 * login by opening the folder, and stores the connection under a lower-case key. list_folder(),
 * open_file() and file_size() then look up the connection that covers their path, so they work
 * only after add() has succeeded for it. An opened file shares ownership of its context and
 * therefore outlives cancel(). One mutex guards both the library and the map of connections.
 */
#include <fcntl.h>
#include <libsmbclient.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/shares.h"
#include "platform/win_error.h"
#include "platform/ascii.h"

namespace platform {
namespace {

// libsmbclient keeps process-wide state (its loaded configuration, talloc
// pools); every call into it holds this lock.
std::mutex& library_mutex() {
  // Built on first use, so code that runs early in the process can already lock it. A std::mutex
  // is not recursive: code that holds it must not call anything that locks it again.
  static std::mutex mutex;
  return mutex;
}

// The client's own configuration and caches, so that neither the host's
// smb.conf nor its Samba state folders take part. Made on first use, under
// library_mutex(); removed as the process ends.
class ClientFolder {
public:
  ~ClientFolder() {
    if (folder_.empty()) return;
    // The error_code form keeps remove_all() from throwing, which must not happen in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The smb.conf path, or empty when no folder can be made.
  std::string conf() {
    if (!folder_.empty()) return (folder_ / "smb.conf").string();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/dxq-smbclient-XXXXXX";
    // mkdtemp() replaces the X characters in place, so pattern holds the real folder name only
    // after this call. It creates the folder for its owner alone.
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    const std::filesystem::path folder = pattern;
    std::error_code error;
    for (const char* name : {"cache", "state", "lock", "private", "ncalrpc"}) {
      std::filesystem::create_directory(folder / name, error);
      std::filesystem::permissions(folder / name, std::filesystem::perms::owner_all, error);
    }
    const std::string f = folder.string();
    {
      // The enclosing block ends the stream's life, so the file is flushed and closed before its
      // permissions are set and its path is handed out.
      std::ofstream out(folder / "smb.conf", std::ios::trunc);
      out << "[global]\n"
          << "  client use kerberos = disabled\n"
          << "  client min protocol = SMB2_02\n"
          << "  disable netbios = yes\n"
          << "  name resolve order = host\n"
          << "  cache directory = " << f << "/cache\n"
          << "  state directory = " << f << "/state\n"
          << "  lock directory = " << f << "/lock\n"
          << "  private dir = " << f << "/private\n"
          << "  ncalrpc dir = " << f << "/ncalrpc\n";
      if (!out) {
        std::filesystem::remove_all(folder, error);
        return {};
      }
    }
    std::filesystem::permissions(folder / "smb.conf",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, error);
    // Set last, because a non-empty folder_ means "ready" to the test at the top. After a failed
    // attempt it is still empty, and the next call starts over with a new folder.
    folder_ = folder;
    return (folder_ / "smb.conf").string();
  }

private:
  std::filesystem::path folder_;
};

ClientFolder& client_folder() {
  static ClientFolder folder;
  return folder;
}

// The components of "\\server\share\a" (either slash), empty ones dropped;
// nothing when the text does not start with two slashes.
std::vector<std::string> unc_components(const std::string& path) {
  std::vector<std::string> parts;
  auto slash = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() < 2 || !slash(path[0]) || !slash(path[1])) return parts;
  std::string part;
  // Runs one step past the last character so that a final component without a slash after it is
  // stored too. "\\nas\media\" and "//nas//media" both give {"nas", "media"}.
  for (size_t i = 2; i <= path.size(); ++i) {
    if (i == path.size() || slash(path[i])) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += path[i];
    }
  }
  return parts;
}

// The lower-case form by which connections are compared: {"NAS", "Media"} gives "\nas\media".
// Components hold no slash, so the backslash before each one keeps {"ab", "c"} and {"a", "bc"}
// apart.
std::string key_of(const std::vector<std::string>& parts) {
  std::string key;
  for (const auto& part : parts) {
    key += '\\';
    for (char c : part) key += ascii_lower(c);
  }
  return key;
}

std::string percent_encoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because a negative char shifted right would index outside
  // kHex. A space, 0x20, becomes "%20", and a UTF-8 letter of two bytes becomes two such groups.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string url_of(const std::vector<std::string>& parts) {
  std::string url = "smb:/";
  for (const auto& part : parts) url += "/" + percent_encoded(part);
  return url + "/";
}

// A file's URL has no trailing slash.
std::string file_url_of(const std::vector<std::string>& parts) {
  std::string url = url_of(parts);
  url.pop_back();
  return url;
}

// Filled once by add() and read by give_credentials() through the context's user data. All three
// texts stay empty for a request without user and password.
struct Credentials {
  std::string workgroup;
  std::string user;
  std::string password;
};

void copy_text(const std::string& text, char* out, int capacity) {
  // The capacity is tested before the cast below, since a negative number would turn into a huge
  // size. Longer text is cut: a capacity of 16 takes 15 bytes and the terminator.
  if (out == nullptr || capacity <= 0) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(capacity - 1));
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// Always overwrites what libsmbclient offers: its default user is $USER,
// and an empty user must stay an anonymous login.
void give_credentials(SMBCCTX* context, const char*, const char*, char* workgroup, int workgroup_size, char* user,
                      int user_size, char* password, int password_size) {
  // The server and share names are ignored, because each context serves a single connection and
  // carries that connection's credentials.
  const auto* credentials = static_cast<const Credentials*>(smbc_getOptionUserData(context));
  if (credentials == nullptr) return;
  copy_text(credentials->workgroup, workgroup, workgroup_size);
  copy_text(credentials->user, user, user_size);
  copy_text(credentials->password, password, password_size);
}

// For errors met on a share or folder, where a missing name means a missing share. open_file() and
// file_size() skip this mapping, so there ENOENT goes straight to win_error_from_errno(). had_user
// separates a refused login from a refused anonymous access.
int32_t share_error(int error, bool had_user) {
  switch (error) {
    case ENOENT: return kErrorBadNetName;
    case EACCES:
    case EPERM: return had_user ? kErrorLogonFailure : kErrorAccessDenied;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ETIMEDOUT:
    case ENOTCONN: return kErrorBadNetpath;
    default: return win_error_from_errno(error);
  }
}

// One libsmbclient context: a connection's, and that of every file opened
// through it, which keeps it alive after the connection is cancelled. Only
// ever released with library_mutex() held, since freeing it calls into the
// library.
struct SmbContext {
  explicit SmbContext(SMBCCTX* c) : context(c) {}
  ~SmbContext() { smbc_free_context(context, 1); }
  // A copy would free the same context twice.
  SmbContext(const SmbContext&) = delete;
  SmbContext& operator=(const SmbContext&) = delete;
  SMBCCTX* context;
};

class SmbShareFile final : public ShareFile {
public:
  SmbShareFile(std::shared_ptr<SmbContext> context, SMBCFILE* file) : context_(std::move(context)), file_(file) {}
  ~SmbShareFile() override {
    std::lock_guard lock(library_mutex());
    // The handle belongs to the context, so it is closed before this file's share of the context
    // is dropped.
    smbc_getFunctionClose(context_->context)(context_->context, file_);
    // Dropped by hand while the lock is held. Members are destroyed after the body, when the lock
    // guard is already gone, and this may be the last owner, whose release frees the context.
    context_.reset();
  }

  int32_t size(uint64_t& size) override {
    std::lock_guard lock(library_mutex());
    struct stat status {};
    errno = 0;
    if (smbc_getFunctionFstat(context_->context)(context_->context, file_, &status) != 0) {
      return win_error_from_errno(errno);
    }
    size = static_cast<uint64_t>(status.st_size);
    return kErrorSuccess;
  }

  int32_t last_write_time(int64_t& seconds) override {
    std::lock_guard lock(library_mutex());
    struct stat status {};
    errno = 0;
    if (smbc_getFunctionFstat(context_->context)(context_->context, file_, &status) != 0) {
      return win_error_from_errno(errno);
    }
    seconds = static_cast<int64_t>(status.st_mtime);
    return kErrorSuccess;
  }

  int32_t read_at(uint64_t offset, void* buffer, size_t count, size_t& got) override {
    got = 0;
    // The seek and the read form one step under the lock, since they share the handle's position.
    // got is already 0 here, so a failing call reports no bytes.
    std::lock_guard lock(library_mutex());
    SMBCCTX* context = context_->context;
    errno = 0;
    if (smbc_getFunctionLseek(context)(context, file_, static_cast<off_t>(offset), SEEK_SET) < 0) {
      return win_error_from_errno(errno);
    }
    const ssize_t n = smbc_getFunctionRead(context)(context, file_, buffer, count);
    if (n < 0) return win_error_from_errno(errno);
    got = static_cast<size_t>(n);
    return kErrorSuccess;
  }

private:
  std::shared_ptr<SmbContext> context_;
  SMBCFILE* file_;
};

} // namespace

struct ShareConnections::Impl {
  struct Connection {
    std::string remote_name;
    std::vector<std::string> parts;
    std::optional<std::string> user;
    std::unique_ptr<Credentials> credentials; // the context's user data: a stable address
    std::shared_ptr<SmbContext> context;
  };

  ~Impl() {
    std::lock_guard lock(library_mutex());
    // Cleared here and not left to the member's own destructor, which would run after the lock is
    // released.
    connections.clear();
  }

  // The connection whose remote name covers the path's components (the
  // longest), or null. Called with library_mutex() held.
  const Connection* covering(const std::vector<std::string>& parts) const {
    const Connection* found = nullptr;
    for (const auto& [key, connection] : connections) {
      // Must come first: the prefix taken below would otherwise run past the end of parts. It also
      // rules out an empty path, as add() stores no connection with fewer than two components.
      if (connection.parts.size() > parts.size()) continue;
      // Whole components are compared, so "\nas\media" covers "\nas\media\films" but not
      // "\nas\media2". If "\nas\media\films" is connected as well, its three components win over
      // two.
      if (key_of(std::vector<std::string>(parts.begin(), parts.begin() + static_cast<long>(connection.parts.size()))) !=
          key) {
        continue;
      }
      if (found == nullptr || connection.parts.size() > found->parts.size()) found = &connection;
    }
    return found;
  }

  // Guarded by library_mutex().
  std::multimap<std::string, Connection> connections;
};

ShareConnections::ShareConnections() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as the unique_ptr needs that to delete it.
ShareConnections::~ShareConnections() = default;

int32_t ShareConnections::add(const ShareConnectRequest& request) {
  const std::vector<std::string> parts = unc_components(request.remote_name);
  if (parts.size() < 2) return kErrorBadNetName;
  const std::string key = key_of(parts);
  // The server alone, since the rule about credentials below applies across all shares of one
  // server.
  const std::string server = key_of({parts[0]});

  auto credentials = std::make_unique<Credentials>();
  if (request.user) {
    // "HOME\anna" gives workgroup "HOME" and user "anna"; plain "anna" leaves the workgroup empty.
    const size_t backslash = request.user->find('\\');
    if (backslash == std::string::npos) {
      credentials->user = *request.user;
    } else {
      credentials->workgroup = request.user->substr(0, backslash);
      credentials->user = request.user->substr(backslash + 1);
    }
  }
  credentials->password = request.password.value_or("");
  // Takes a copy, so the texts as given stay unchanged. A missing user stays missing and does not
  // equal an empty one.
  auto lower = [](std::optional<std::string> text) {
    if (text) {
      for (char& c : *text) c = ascii_lower(c);
    }
    return text;
  };

  // Held through the network login below, so other calls that need the library wait until the
  // server has answered or failed.
  std::lock_guard lock(library_mutex());
  // Keeps two rules: connections to one server have the same user, and a key is stored at most
  // once. The user is compared before the key, so repeating a name with another user is a
  // conflict, not a success.
  for (const auto& [other_key, connection] : impl_->connections) {
    if (key_of({connection.parts[0]}) != server) continue;
    if (lower(connection.user) != lower(request.user)) return kErrorSessionCredentialConflict;
    if (other_key == key) return kErrorSuccess; // already connected with these credentials
  }

  const std::string conf = client_folder().conf();
  if (conf.empty()) return kErrorAccessDenied;
  SMBCCTX* context = smbc_new_context();
  if (context == nullptr) return kErrorNotEnoughMemory;
  smbc_setDebug(context, 0);
  // The configuration is process-wide in libsmbclient: loaded once.
  static bool configured = false;
  if (!configured) configured = smbc_setConfiguration(context, conf.c_str()) == 0;
  // The context must know its credentials and the callback before the folder is opened, because
  // the login happens there and calls give_credentials().
  smbc_setOptionUserData(context, credentials.get());
  smbc_setFunctionAuthDataWithContext(context, &give_credentials);
  smbc_setUser(context, credentials->user.c_str());
  if (!credentials->workgroup.empty()) smbc_setWorkgroup(context, credentials->workgroup.c_str());
  smbc_setPort(context, request.port);
  smbc_setOptionUseKerberos(context, 0);
  smbc_setOptionFallbackAfterKerberos(context, 1);
  smbc_setOptionUseCCache(context, 0);
  smbc_setOptionNoAutoAnonymousLogin(context, 1);
  if (smbc_init_context(context) == nullptr) {
    // Saved first, since freeing the context may change errno. Until an SmbContext owns the
    // context, each failing path frees it by hand.
    const int error = errno;
    smbc_free_context(context, 1);
    return win_error_from_errno(error);
  }
  errno = 0;
  SMBCFILE* root = smbc_getFunctionOpendir(context)(context, url_of(parts).c_str());
  if (root == nullptr) {
    const int error = errno;
    smbc_free_context(context, 1);
    return share_error(error, request.user.has_value());
  }
  // The handle was needed only to prove that the name and login work; the context keeps its
  // session for later calls.
  smbc_getFunctionClosedir(context)(context, root);

  Impl::Connection connection;
  connection.remote_name = request.remote_name;
  connection.parts = parts;
  connection.user = request.user;
  connection.credentials = std::move(credentials);
  connection.context = std::make_shared<SmbContext>(context);
  impl_->connections.emplace(key, std::move(connection));
  return kErrorSuccess;
}

int32_t ShareConnections::cancel(const std::string& name) {
  const std::vector<std::string> parts = unc_components(name);
  const std::string key = key_of(parts);
  std::lock_guard lock(library_mutex());
  auto [first, last] = impl_->connections.equal_range(key);
  // equal_range() finds nothing for a name that was never added. Erasing drops the map's share of
  // the context, which is freed here, under the lock, unless an open file still holds it.
  if (parts.empty() || first == last) return kNerrUseNotFound;
  impl_->connections.erase(first, last);
  return kErrorSuccess;
}

int32_t ShareConnections::list_folder(const std::string& path, std::vector<std::string>& names) {
  const std::vector<std::string> parts = unc_components(path);
  std::lock_guard lock(library_mutex());
  // Points into the map, so it is valid only while the lock is held.
  const Impl::Connection* covering = impl_->covering(parts);
  if (covering == nullptr) return kNerrUseNotFound;
  SMBCCTX* context = covering->context->context;
  errno = 0;
  SMBCFILE* folder = smbc_getFunctionOpendir(context)(context, url_of(parts).c_str());
  if (folder == nullptr) return share_error(errno, covering->user.has_value());
  // Collected apart, so names keeps its old content when the folder cannot be opened.
  std::vector<std::string> found;
  while (const smbc_dirent* entry = smbc_getFunctionReaddir(context)(context, folder)) {
    const std::string name(entry->name);
    if (name != "." && name != "..") found.push_back(name);
  }
  smbc_getFunctionClosedir(context)(context, folder);
  names = std::move(found);
  return kErrorSuccess;
}

int32_t ShareConnections::open_file(const std::string& path, std::unique_ptr<ShareFile>& file) {
  const std::vector<std::string> parts = unc_components(path);
  std::lock_guard lock(library_mutex());
  const Impl::Connection* covering = impl_->covering(parts);
  // Two components name only the share itself; a file needs at least a third.
  if (covering == nullptr || parts.size() <= 2) return kNerrUseNotFound;
  SMBCCTX* context = covering->context->context;
  errno = 0;
  SMBCFILE* opened = smbc_getFunctionOpen(context)(context, file_url_of(parts).c_str(), O_RDONLY, 0);
  if (opened == nullptr) return win_error_from_errno(errno);
  // A folder opens too; Windows refuses it as a file.
  struct stat status {};
  if (smbc_getFunctionFstat(context)(context, opened, &status) == 0 && S_ISDIR(status.st_mode)) {
    smbc_getFunctionClose(context)(context, opened);
    return kErrorAccessDenied;
  }
  // The file gets its own share of the context, and the handle is closed by its destructor.
  file = std::make_unique<SmbShareFile>(covering->context, opened);
  return kErrorSuccess;
}

int32_t ShareConnections::file_size(const std::string& path, uint64_t& size) {
  const std::vector<std::string> parts = unc_components(path);
  std::lock_guard lock(library_mutex());
  const Impl::Connection* covering = impl_->covering(parts);
  if (covering == nullptr || parts.size() <= 2) return kNerrUseNotFound;
  SMBCCTX* context = covering->context->context;
  struct stat status {};
  errno = 0;
  if (smbc_getFunctionStat(context)(context, file_url_of(parts).c_str(), &status) != 0) {
    return win_error_from_errno(errno);
  }
  if (S_ISDIR(status.st_mode)) return kErrorAccessDenied;
  size = static_cast<uint64_t>(status.st_size);
  return kErrorSuccess;
}

std::vector<std::string> ShareConnections::names() const {
  std::lock_guard lock(library_mutex());
  std::vector<std::string> names;
  // The order is that of the lower-case keys, not the order in which the connections were made.
  for (const auto& [key, connection] : impl_->connections) names.push_back(connection.remote_name);
  return names;
}

int32_t host_dns_host_name(std::string& name) {
  char buffer[256] = {};
  // One byte less than the zero-filled buffer is offered, so the text ends with a terminator even
  // if the name is cut.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return win_error_from_errno(errno);
  name = buffer;
  return kErrorSuccess;
}

} // namespace platform
