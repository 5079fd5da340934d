#pragma once
// Network shares as the Windows networking interfaces give them: the
// connections of the logon session (WNetAddConnection2A,
// WNetCancelConnection2A, WNetGetLastErrorA), the browsable network tree
// (WNetOpenEnumW, WNetEnumResourceW, WNetCloseEnum), the sessions and
// connections of the network-management interface (NetSessionEnum level 502,
// NetSessionGetInfo level 10, NetConnectionEnum level 1) and the DNS host
// name (GetComputerNameExA). Plain values; texts are UTF-8 (the "A" calls)
// or UTF-16 (the "W" and network-management calls), results Windows error
// numbers.
//
// Connections are real on both machines: SMB over libsmbclient (see
// ShareConnections), and so are reads of the files on a connected share
// (ShareFile). The tables of the diagnostics come from the simulated
// machine's state file; the host answers empty lists and gethostname.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr int32_t kErrorBadNetpath = 53;      // ERROR_BAD_NETPATH: the server is unreachable
inline constexpr int32_t kErrorBadNetName = 67;      // ERROR_BAD_NET_NAME: no such share
inline constexpr int32_t kErrorAlreadyAssigned = 85; // ERROR_ALREADY_ASSIGNED
inline constexpr int32_t kErrorBadDevice = 1200;     // ERROR_BAD_DEVICE
inline constexpr int32_t kErrorNotContainer = 1207;  // ERROR_NOT_CONTAINER
inline constexpr int32_t kErrorExtendedError = 1208; // ERROR_EXTENDED_ERROR
inline constexpr int32_t kErrorSessionCredentialConflict = 1219;
inline constexpr int32_t kErrorLogonFailure = 1326;      // ERROR_LOGON_FAILURE
inline constexpr int32_t kNerrUseNotFound = 2250;        // NERR_UseNotFound: no such connection
inline constexpr int32_t kNerrClientNameNotFound = 2312; // NERR_ClientNameNotFound

// WNetAddConnection2A's CONNECT_TEMPORARY.
inline constexpr uint32_t kConnectTemporary = 4;
// WNetOpenEnum's scope, type and usage values.
inline constexpr uint32_t kResourceGlobalnet = 2;
inline constexpr uint32_t kResourceTypeAny = 0;
inline constexpr uint32_t kResourceUsageContainer = 2;

// One connection request: the NETRESOURCEA (remote name only: no local
// device), password and user as given (nullopt: none), the flags, and the
// SMB port of the server (the setting nas.smb_port, 445 by default), which
// Windows never asks for but a loopback server needs.
struct ShareConnectRequest {
  std::string remote_name; // "\\server\share" or "\\server\share\folder"
  std::optional<std::string> password;
  std::optional<std::string> user; // "user" or "DOMAIN\user"
  uint32_t flags = kConnectTemporary;
  uint16_t port = 445;
};

// WNetGetLastErrorA's answer.
struct ExtendedNetworkError {
  uint32_t code = 0;
  std::string text;
  std::string provider;
};

// One NETRESOURCEW; absent texts are null pointers there.
struct NetResource {
  uint32_t scope = 0;
  uint32_t type = 0;
  uint32_t display_type = 0;
  uint32_t usage = 0;
  std::optional<std::u16string> local_name;
  std::optional<std::u16string> remote_name;
  std::optional<std::u16string> comment;
  std::optional<std::u16string> provider;
};

// The bytes a NETRESOURCEW takes in WNetEnumResourceW's buffer on a 64-bit
// system: the record, then its texts with their terminators.
uint32_t net_resource_buffer_size(const NetResource& resource);

// An open WNetOpenEnumW enumeration. next() is WNetEnumResourceW: up to
// count entries whose records fit buffer_size bytes; 0 with the entries,
// ERROR_NO_MORE_ITEMS at the end, ERROR_MORE_DATA when not even the next
// entry fits. close() is WNetCloseEnum. One owner, one thread at a time.
class NetworkEnumeration {
public:
  virtual ~NetworkEnumeration() = default;
  virtual int32_t next(uint32_t count, uint32_t buffer_size, std::vector<NetResource>& entries) = 0;
  virtual int32_t close() = 0;
};

// SESSION_INFO_502.
struct SessionInfo502 {
  std::u16string client_name;
  std::u16string user_name;
  uint32_t num_opens = 0;
  uint32_t time = 0;
  uint32_t idle_time = 0;
  uint32_t user_flags = 0;
  std::u16string client_type_name;
  std::u16string transport;
};

// SESSION_INFO_10.
struct SessionInfo10 {
  std::u16string client_name;
  std::u16string user_name;
  uint32_t time = 0;
  uint32_t idle_time = 0;
};

// CONNECTION_INFO_1.
struct ConnectionInfo1 {
  uint32_t id = 0;
  uint32_t type = 0;
  uint32_t num_opens = 0;
  uint32_t num_users = 0;
  uint32_t time = 0;
  std::u16string user_name;
  std::u16string net_name;
};

// An open file on a connected share, read at any offset: the file a
// "\\server\share\..." path names, as Windows reads it with CreateFile and
// ReadFile once the share is connected. Closing the file is destroying the
// object. A file keeps what it needs of its connection: cancelling the
// connection while the file is open leaves the file readable until it is
// destroyed. A lost connection fails the reads; the reader closes the file
// and opens it again to go on.
//
// Errors are Windows error numbers of the errno libsmbclient gives
// (win_error_from_errno): ERROR_FILE_NOT_FOUND (2) for a missing file,
// ERROR_ACCESS_DENIED (5) for a refused one or a folder.
//
// Threads: one owner at a time; each call holds libsmbclient's lock, so reads
// of several files of the process run one after another.
class ShareFile {
public:
  virtual ~ShareFile() = default;
  // The file's size now.
  virtual int32_t size(uint64_t& size) = 0;
  // The file's last write time (GetFileTime) as the share gives it for the
  // open file, seconds since 1970-01-01 UTC.
  virtual int32_t last_write_time(int64_t& seconds) = 0;
  // Up to count bytes from offset into buffer; got is 0 at or past the end.
  virtual int32_t read_at(uint64_t offset, void* buffer, size_t count, size_t& got) = 0;
};

// The live SMB connections of one machine, keyed by remote name (without
// regard to case or a trailing backslash), over libsmbclient. A connection
// is made by opening the share's root (or the folder the remote name
// names), so a wrong share, a refused login or an unreachable server fail at
// once. No user means an anonymous login: never the account's $USER and
// never Kerberos. libsmbclient reads a private smb.conf of this process
// (made on first use in a private folder under $TMPDIR, removed at exit),
// never the host's, and keeps its caches there.
//
// Errors: ENOENT ERROR_BAD_NET_NAME (67); EACCES or EPERM
// ERROR_LOGON_FAILURE (1326) when a user was given, else
// ERROR_ACCESS_DENIED (5); an unreachable server ERROR_BAD_NETPATH (53);
// the same server already connected with other credentials
// ERROR_SESSION_CREDENTIAL_CONFLICT (1219); a remote name that is no
// "\\server\share" ERROR_BAD_NET_NAME; cancelling a name without a
// connection NERR_UseNotFound (2250); other errno values by
// win_error_from_errno.
//
// Threads: any; libsmbclient's process-wide state is guarded by one lock.
class ShareConnections {
public:
  ShareConnections();
  ~ShareConnections();
  ShareConnections(const ShareConnections&) = delete;
  ShareConnections& operator=(const ShareConnections&) = delete;

  int32_t add(const ShareConnectRequest& request);
  // Every connection of this name ends; flags and force are Windows' and
  // change nothing here.
  int32_t cancel(const std::string& name);
  // The names of the entries of a folder ("\\server\share\a\b", or "/" as
  // separator after the share), through the connection whose remote name
  // covers it; "." and ".." are left out. NERR_UseNotFound when no
  // connection covers the path.
  int32_t list_folder(const std::string& path, std::vector<std::string>& names);
  // A file ("\\server\share\a\file", or "/" as separator after the
  // share), opened for reading through the connection whose remote name
  // covers it; NERR_UseNotFound when no connection covers the path. The
  // size form reads the file's size without opening it.
  int32_t open_file(const std::string& path, std::unique_ptr<ShareFile>& file);
  int32_t file_size(const std::string& path, uint64_t& size);
  // The remote names connected, as given.
  std::vector<std::string> names() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The host's DNS host name (gethostname); empty when it cannot be read.
int32_t host_dns_host_name(std::string& name);

} // namespace platform
