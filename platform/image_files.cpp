#include "platform/image_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}

#include "platform/block_device.h"
#include "platform/child_process.h"
#include "platform/win_error.h"
#include "platform/ascii.h"

extern char** environ;

namespace platform {
namespace {

constexpr int32_t kErrorUnrecognizedVolume = 1005;

// The path's parts, without empty ones.
std::vector<std::string> parts_of(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

std::string joined(const std::vector<std::string>& parts, size_t count) {
  std::string path;
  for (size_t i = 0; i < count && i < parts.size(); ++i) path += "/" + parts[i];
  return path.empty() ? "/" : path;
}

bool is_fat(const ImageRange& range) { return range.file_system == "FAT32" || range.file_system == "FAT"; }
bool is_ntfs(const ImageRange& range) { return range.file_system == "NTFS"; }

// ---- FAT: mtools, each run by argument vector with the range as its drive.

struct ToolRun {
  int exit_code = -1;
  std::string output;
};

// Runs argv with input on its standard input and its standard output kept;
// mtools reads no configuration of the host's and checks no geometry.
ToolRun run_tool(const std::vector<std::string>& argv, std::string_view input) {
  ToolRun run;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return run;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return run;
  }
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "MTOOLS", 6) != 0) env_text.emplace_back(*e);
  }
  env_text.emplace_back("MTOOLS_SKIP_CHECK=1");
  env_text.emplace_back("MTOOLSRC=/dev/null");
  ChildOptions options;
  options.search_path = true;
  options.stdin_fd = in[0];
  options.stdout_fd = out[1];
  options.stderr_fd = kNullStream;
  options.environment = std::move(env_text);
  pid_t pid = 0;
  const int started = start_child(argv, options, pid);
  ::close(in[0]);
  ::close(out[1]);
  if (started != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return run;
  }
  // Input and output at once, so that neither pipe fills while the other
  // waits.
  size_t written = 0;
  int writer = in[1];
  if (input.empty()) {
    ::close(writer);
    writer = -1;
  }
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {writer, POLLOUT, 0}};
    if (::poll(fds, writer >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (writer >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = ::write(writer, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == input.size()) {
        ::close(writer);
        writer = -1;
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n > 0) {
        run.output.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  if (writer >= 0) ::close(writer);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string drive(const ImageRange& range) { return fmt::format("{}@@{}", range.image.string(), range.offset); }

int32_t fat_status(const ImageRange& range, const std::vector<std::string>& parts, FileKind& kind) {
  if (parts.empty()) {
    kind = FileKind::folder;
    return kErrorSuccess;
  }
  const ToolRun listing =
      run_tool({"mdir", "-b", "-a", "-i", drive(range), "::" + joined(parts, parts.size() - 1)}, {});
  if (listing.exit_code != 0) {
    // A missing folder on the way, or no file system the tool can read.
    const ToolRun root = run_tool({"mdir", "-b", "-i", drive(range), "::/"}, {});
    if (root.exit_code != 0) return kErrorUnrecognizedVolume;
    kind = FileKind::missing;
    return parts.size() > 1 ? kErrorPathNotFound : kErrorSuccess;
  }
  const std::string wanted = platform::ascii_lower("::" + joined(parts, parts.size()));
  kind = FileKind::missing;
  size_t start = 0;
  while (start < listing.output.size()) {
    size_t end = listing.output.find('\n', start);
    if (end == std::string::npos) end = listing.output.size();
    std::string line = platform::ascii_lower(listing.output.substr(start, end - start));
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == wanted) kind = FileKind::file;
    if (line == wanted + "/") kind = FileKind::folder;
  }
  return kErrorSuccess;
}

// ---- NTFS: libntfs-3g over a device of our own that reads and writes the
// range of the image.

struct RangeDevice {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
  int64_t position = 0;
};

RangeDevice& range_of(ntfs_device* dev) { return *static_cast<RangeDevice*>(dev->d_private); }

int range_open(ntfs_device* dev, int flags) {
  RangeDevice& r = range_of(dev);
  (void)flags;
  r.position = 0;
  NDevSetOpen(dev);
  return 0;
}
int range_close(ntfs_device* dev) {
  NDevClearOpen(dev);
  return 0;
}
s64 range_seek(ntfs_device* dev, s64 offset, int whence) {
  RangeDevice& r = range_of(dev);
  s64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r.position : static_cast<s64>(r.length);
  if (base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  r.position = base + offset;
  return r.position;
}
s64 range_pread(ntfs_device* dev, void* buf, s64 count, s64 at) {
  RangeDevice& r = range_of(dev);
  if (at < 0 || static_cast<uint64_t>(at) >= r.length) return 0;
  count = std::min<s64>(count, static_cast<s64>(r.length) - at);
  return ::pread(r.fd, buf, static_cast<size_t>(count), static_cast<off_t>(r.offset + static_cast<uint64_t>(at)));
}
s64 range_pwrite(ntfs_device* dev, const void* buf, s64 count, s64 at) {
  RangeDevice& r = range_of(dev);
  if (at < 0 || static_cast<uint64_t>(at) + static_cast<uint64_t>(count) > r.length) {
    errno = ENOSPC;
    return -1;
  }
  NDevSetDirty(dev);
  return ::pwrite(r.fd, buf, static_cast<size_t>(count), static_cast<off_t>(r.offset + static_cast<uint64_t>(at)));
}
s64 range_read(ntfs_device* dev, void* buf, s64 count) {
  RangeDevice& r = range_of(dev);
  const s64 n = range_pread(dev, buf, count, r.position);
  if (n > 0) r.position += n;
  return n;
}
s64 range_write(ntfs_device* dev, const void* buf, s64 count) {
  RangeDevice& r = range_of(dev);
  const s64 n = range_pwrite(dev, buf, count, r.position);
  if (n > 0) r.position += n;
  return n;
}
int range_sync(ntfs_device* dev) {
  NDevClearDirty(dev);
  return ::fdatasync(range_of(dev).fd);
}
int range_stat(ntfs_device* dev, struct stat* buf) {
  std::memset(buf, 0, sizeof *buf);
  buf->st_mode = S_IFREG | 0600;
  buf->st_size = static_cast<off_t>(range_of(dev).length);
  return 0;
}
int range_ioctl(ntfs_device*, unsigned long, void*) {
  errno = ENOTTY;
  return -1;
}

ntfs_device_operations range_operations = {range_open,  range_close,  range_seek, range_read, range_write,
                                           range_pread, range_pwrite, range_sync, range_stat, range_ioctl};

// The library keeps global state (its logging, its caches per volume);
// one volume of ours is open at a time.
std::mutex& ntfs_mutex() {
  static std::mutex mutex;
  return mutex;
}

class NtfsVolume {
public:
  // read_only: open without write access to the image.
  NtfsVolume(const ImageRange& range, bool read_only) {
    static const bool quiet = [] {
      ntfs_log_set_handler(ntfs_log_handler_null);
      return true;
    }();
    (void)quiet;
    if (!read_only && check_host_disk_writable(range.image.string()) != 0) return;
    device_.fd = ::open(range.image.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (device_.fd < 0) return;
    device_.offset = range.offset;
    device_.length = range.length;
    ntfs_device* dev = ntfs_device_alloc(range.image.c_str(), 0, &range_operations, &device_);
    if (dev == nullptr) return;
    volume_ = ntfs_device_mount(dev, read_only ? NTFS_MNT_RDONLY : NTFS_MNT_NONE);
    if (volume_ == nullptr) {
      ntfs_device_free(dev);
      return;
    }
    ntfs_set_ignore_case(volume_);
  }
  ~NtfsVolume() {
    if (volume_ != nullptr) ntfs_umount(volume_, FALSE);
    if (device_.fd >= 0) ::close(device_.fd);
  }
  NtfsVolume(const NtfsVolume&) = delete;
  NtfsVolume& operator=(const NtfsVolume&) = delete;

  ntfs_volume* get() const { return volume_; }
  // Umounts now, writing what the library holds back; false when that fails.
  bool close() {
    if (volume_ == nullptr) return false;
    const int result = ntfs_umount(volume_, FALSE);
    volume_ = nullptr;
    return result == 0;
  }

private:
  RangeDevice device_;
  ntfs_volume* volume_ = nullptr;
};

struct InodeCloser {
  void operator()(ntfs_inode* inode) const {
    if (inode != nullptr) ntfs_inode_close(inode);
  }
};
using Inode = std::unique_ptr<ntfs_inode, InodeCloser>;

struct AttrCloser {
  void operator()(ntfs_attr* attr) const {
    if (attr != nullptr) ntfs_attr_close(attr);
  }
};
using Attr = std::unique_ptr<ntfs_attr, AttrCloser>;

struct Name {
  ntfschar* text = nullptr;
  int length = -1;
  explicit Name(const std::string& part) { length = ntfs_mbstoucs(part.c_str(), &text); }
  ~Name() { std::free(text); }
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;
};

bool is_folder(ntfs_inode* inode) { return (inode->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0; }

Inode lookup(ntfs_volume* volume, const std::vector<std::string>& parts, size_t count) {
  return Inode(ntfs_pathname_to_inode(volume, nullptr, joined(parts, count).c_str()));
}

// The folder holding the path's last part: null with error set when a
// folder on the way is missing or is a file.
Inode parent_folder(ntfs_volume* volume, const std::vector<std::string>& parts, int32_t& error) {
  Inode parent = lookup(volume, parts, parts.size() - 1);
  if (parent == nullptr || !is_folder(parent.get())) {
    error = kErrorPathNotFound;
    return nullptr;
  }
  return parent;
}

int32_t ntfs_status(const ImageRange& range, const std::vector<std::string>& parts, FileKind& kind) {
  NtfsVolume volume(range, true);
  if (volume.get() == nullptr) return kErrorUnrecognizedVolume;
  Inode inode = lookup(volume.get(), parts, parts.size());
  if (inode == nullptr) {
    kind = FileKind::missing;
    if (parts.size() > 1) {
      int32_t error = kErrorSuccess;
      if (parent_folder(volume.get(), parts, error) == nullptr) return error;
    }
    return kErrorSuccess;
  }
  kind = is_folder(inode.get()) ? FileKind::folder : FileKind::file;
  return kErrorSuccess;
}

int32_t ntfs_read(const ImageRange& range, const std::vector<std::string>& parts, std::string& bytes) {
  NtfsVolume volume(range, true);
  if (volume.get() == nullptr) return kErrorUnrecognizedVolume;
  Inode inode = lookup(volume.get(), parts, parts.size());
  if (inode == nullptr) return kErrorFileNotFound;
  if (is_folder(inode.get())) return kErrorAccessDenied;
  Attr data(ntfs_attr_open(inode.get(), AT_DATA, AT_UNNAMED, 0));
  if (data == nullptr) return kErrorWriteFault;
  std::string read(static_cast<size_t>(data->data_size), '\0');
  if (!read.empty() && ntfs_attr_pread(data.get(), 0, data->data_size, read.data()) != data->data_size) {
    return kErrorWriteFault;
  }
  bytes = std::move(read);
  return kErrorSuccess;
}

int32_t ntfs_write(const ImageRange& range, const std::vector<std::string>& parts, std::string_view bytes) {
  NtfsVolume volume(range, false);
  if (volume.get() == nullptr) return kErrorUnrecognizedVolume;
  int32_t error = kErrorSuccess;
  {
    Inode inode = lookup(volume.get(), parts, parts.size());
    if (inode == nullptr) {
      Inode parent = parent_folder(volume.get(), parts, error);
      if (parent == nullptr) return error;
      Name name(parts.back());
      if (name.length <= 0) return kErrorInvalidParameter;
      inode.reset(ntfs_create(parent.get(), 0, name.text, static_cast<u8>(name.length), S_IFREG));
      if (inode == nullptr) return kErrorWriteFault;
    } else if (is_folder(inode.get())) {
      return kErrorAccessDenied;
    }
    Attr data(ntfs_attr_open(inode.get(), AT_DATA, AT_UNNAMED, 0));
    if (data == nullptr) return kErrorWriteFault;
    if (ntfs_attr_truncate(data.get(), 0) != 0) return kErrorWriteFault;
    const s64 count = static_cast<s64>(bytes.size());
    if (count > 0 && ntfs_attr_pwrite(data.get(), 0, count, bytes.data()) != count) return kErrorWriteFault;
    data.reset();
    ntfs_inode_mark_dirty(inode.get());
  }
  return volume.close() ? kErrorSuccess : kErrorWriteFault;
}

int32_t ntfs_make_folders(const ImageRange& range, const std::vector<std::string>& parts) {
  NtfsVolume volume(range, false);
  if (volume.get() == nullptr) return kErrorUnrecognizedVolume;
  for (size_t count = 1; count <= parts.size(); ++count) {
    Inode inode = lookup(volume.get(), parts, count);
    if (inode != nullptr) {
      if (!is_folder(inode.get())) return kErrorAccessDenied;
      continue;
    }
    Inode parent = lookup(volume.get(), parts, count - 1);
    if (parent == nullptr) return kErrorPathNotFound;
    Name name(parts[count - 1]);
    if (name.length <= 0) return kErrorInvalidParameter;
    Inode made(ntfs_create(parent.get(), 0, name.text, static_cast<u8>(name.length), S_IFDIR));
    if (made == nullptr) return kErrorWriteFault;
  }
  return volume.close() ? kErrorSuccess : kErrorWriteFault;
}

int32_t ntfs_remove(const ImageRange& range, const std::vector<std::string>& parts) {
  NtfsVolume volume(range, false);
  if (volume.get() == nullptr) return kErrorUnrecognizedVolume;
  Inode inode = lookup(volume.get(), parts, parts.size());
  int32_t error = kErrorSuccess;
  if (inode == nullptr) {
    if (parts.size() > 1 && parent_folder(volume.get(), parts, error) == nullptr) return error;
    return kErrorFileNotFound;
  }
  if (is_folder(inode.get())) return kErrorAccessDenied;
  Inode parent = parent_folder(volume.get(), parts, error);
  if (parent == nullptr) return error;
  Name name(parts.back());
  if (name.length <= 0) return kErrorInvalidParameter;
  // The library closes both inodes, whatever the outcome.
  const int removed = ntfs_delete(volume.get(), joined(parts, parts.size()).c_str(), inode.release(), parent.release(),
                                  name.text, static_cast<u8>(name.length));
  if (removed != 0) return kErrorWriteFault;
  return volume.close() ? kErrorSuccess : kErrorWriteFault;
}

} // namespace

int32_t image_file_status(const ImageRange& range, const std::string& path, FileKind& kind) {
  const auto parts = parts_of(path);
  if (is_fat(range)) return fat_status(range, parts, kind);
  if (!is_ntfs(range)) return kErrorUnrecognizedVolume;
  if (parts.empty()) {
    kind = FileKind::folder;
    return kErrorSuccess;
  }
  std::lock_guard<std::mutex> lock(ntfs_mutex());
  return ntfs_status(range, parts, kind);
}

int32_t read_image_file(const ImageRange& range, const std::string& path, std::string& bytes) {
  const auto parts = parts_of(path);
  if (parts.empty()) return kErrorAccessDenied;
  if (is_fat(range)) {
    FileKind kind = FileKind::missing;
    if (int32_t error = fat_status(range, parts, kind)) return error;
    if (kind == FileKind::missing) return kErrorFileNotFound;
    if (kind == FileKind::folder) return kErrorAccessDenied;
    ToolRun run = run_tool({"mtype", "-i", drive(range), "::" + joined(parts, parts.size())}, {});
    if (run.exit_code != 0) return kErrorWriteFault;
    bytes = std::move(run.output);
    return kErrorSuccess;
  }
  if (!is_ntfs(range)) return kErrorUnrecognizedVolume;
  std::lock_guard<std::mutex> lock(ntfs_mutex());
  return ntfs_read(range, parts, bytes);
}

int32_t write_image_file(const ImageRange& range, const std::string& path, std::string_view bytes) {
  if (int32_t error = check_host_disk_writable(range.image.string())) return error;
  const auto parts = parts_of(path);
  if (parts.empty()) return kErrorAccessDenied;
  if (is_fat(range)) {
    FileKind kind = FileKind::missing;
    if (int32_t error = fat_status(range, parts, kind)) return error;
    if (kind == FileKind::folder) return kErrorAccessDenied;
    if (parts.size() > 1) {
      FileKind parent = FileKind::missing;
      if (int32_t error = fat_status(range, std::vector<std::string>(parts.begin(), parts.end() - 1), parent)) {
        return error;
      }
      if (parent != FileKind::folder) return kErrorPathNotFound;
    }
    const ToolRun run = run_tool({"mcopy", "-o", "-i", drive(range), "-", "::" + joined(parts, parts.size())}, bytes);
    return run.exit_code == 0 ? kErrorSuccess : kErrorWriteFault;
  }
  if (!is_ntfs(range)) return kErrorUnrecognizedVolume;
  std::lock_guard<std::mutex> lock(ntfs_mutex());
  return ntfs_write(range, parts, bytes);
}

int32_t create_image_folders(const ImageRange& range, const std::string& path) {
  if (int32_t error = check_host_disk_writable(range.image.string())) return error;
  const auto parts = parts_of(path);
  if (parts.empty()) return kErrorSuccess;
  if (is_fat(range)) {
    for (size_t count = 1; count <= parts.size(); ++count) {
      const std::vector<std::string> head(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
      FileKind kind = FileKind::missing;
      if (int32_t error = fat_status(range, head, kind)) return error;
      if (kind == FileKind::folder) continue;
      if (kind == FileKind::file) return kErrorAccessDenied;
      if (run_tool({"mmd", "-i", drive(range), "::" + joined(parts, count)}, {}).exit_code != 0)
        return kErrorWriteFault;
    }
    return kErrorSuccess;
  }
  if (!is_ntfs(range)) return kErrorUnrecognizedVolume;
  std::lock_guard<std::mutex> lock(ntfs_mutex());
  return ntfs_make_folders(range, parts);
}

int32_t remove_image_file(const ImageRange& range, const std::string& path) {
  if (int32_t error = check_host_disk_writable(range.image.string())) return error;
  const auto parts = parts_of(path);
  if (parts.empty()) return kErrorAccessDenied;
  if (is_fat(range)) {
    FileKind kind = FileKind::missing;
    if (int32_t error = fat_status(range, parts, kind)) return error;
    if (kind == FileKind::missing) return kErrorFileNotFound;
    if (kind == FileKind::folder) return kErrorAccessDenied;
    return run_tool({"mdel", "-i", drive(range), "::" + joined(parts, parts.size())}, {}).exit_code == 0
               ? kErrorSuccess
               : kErrorWriteFault;
  }
  if (!is_ntfs(range)) return kErrorUnrecognizedVolume;
  std::lock_guard<std::mutex> lock(ntfs_mutex());
  return ntfs_remove(range, parts);
}

} // namespace platform
