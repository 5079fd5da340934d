#include "platform/testing/loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace virel::testing {
namespace {

namespace fs = std::filesystem;

std::mutex& attached_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by attached_mutex(): the loop devices this process attached and
// has not detached yet.
std::set<std::string>& attached() {
  static std::set<std::string> devices;
  return devices;
}

void detach(const std::string& device) { run_command("losetup -d " + shell_quoted(device)); }

// At exit: detaches what a test left (a test that ended through exit()).
void detach_left_over() {
  std::lock_guard lock(attached_mutex());
  for (const auto& device : attached()) detach(device);
  attached().clear();
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Makes an ext4 file system on node and mounts it read-only at point (made
// here); "" once mounted, else why not. Made whole at once, and mounted
// read-only: the kernel then writes nothing of its own (no background
// zeroing of inode tables, no mount count), so the device's bytes change
// only if the program writes them.
std::string mount_new_ext4(const std::string& node, const fs::path& point) {
  std::error_code ec;
  fs::create_directories(point, ec);
  std::string output;
  if (run_command("mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 " + shell_quoted(node), &output) != 0) {
    return "mkfs.ext4 failed: " + output;
  }
  if (run_command("mount -o ro " + shell_quoted(node) + " " + shell_quoted(point.string()), &output) != 0) {
    return "mount failed: " + output;
  }
  return {};
}

} // namespace

std::string shell_quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

int run_command(const std::string& line, std::string* output) {
  FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
  const int rc = ::pclose(pipe);
  if (output != nullptr) *output = trimmed(text);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

LoopDevice::LoopDevice(const fs::path& folder, const fs::path& image) {
  std::error_code ec;
  const fs::path real_folder = fs::canonical(folder, ec);
  const fs::path real_image = fs::canonical(image, ec);
  if (ec || real_image.parent_path() != real_folder) {
    reason_ = "the image is not a file of the test's own folder";
    return;
  }
  if (!fs::exists("/dev/loop-control", ec)) {
    reason_ = "this machine has no /dev/loop-control";
    return;
  }
  std::string output;
  if (run_command("losetup -f --show " + shell_quoted(real_image.string()), &output) != 0 ||
      output.rfind("/dev/loop", 0) != 0) {
    reason_ = "losetup -f --show failed: " + output;
    return;
  }
  static const bool registered = [] { return std::atexit(detach_left_over) == 0; }();
  (void)registered;
  {
    std::lock_guard lock(attached_mutex());
    attached().insert(output);
  }
  // A process that is killed runs no destructor and no exit handler: the
  // kernel detaches the device once its last user closes it, and this
  // descriptor, held for the object's life, is that user when the process
  // goes.
  held_ = ::open(output.c_str(), O_RDONLY | O_CLOEXEC);
  loop_info64 info{};
  bool clears_itself = false;
  if (held_ >= 0 && ::ioctl(held_, LOOP_GET_STATUS64, &info) == 0) {
    info.lo_flags |= LO_FLAGS_AUTOCLEAR;
    clears_itself = ::ioctl(held_, LOOP_SET_STATUS64, &info) == 0;
  }
  if (!clears_itself) {
    reason_ = "the loop device could not be set to detach itself: " + output;
    release(output);
    return;
  }
  path_ = output;
}

void LoopDevice::release(const std::string& device) {
  detach(device);
  if (held_ >= 0) ::close(held_);
  held_ = -1;
  std::lock_guard lock(attached_mutex());
  attached().erase(device);
}

LoopDevice::~LoopDevice() {
  if (!path_.empty()) release(path_);
}

TestMount::TestMount(const std::string& device, const fs::path& point) : point_(point) {
  reason_ = mount_new_ext4(device, point);
  ok_ = reason_.empty();
}

TestMount::~TestMount() {
  if (ok_) run_command("umount " + shell_quoted(point_.string()));
}

TestPartitionMount::TestPartitionMount(const std::string& device, const fs::path& point)
    : device_(device), partition_(device + "p1"), point_(point) {
  std::string output;
  // The kernel is told below, by partx: sfdisk's own rereading of the
  // table fails on a loop device without partition scanning.
  if (run_command("printf 'label: gpt\\nstart=2048, size=16384\\n' | sfdisk -q --no-reread --no-tell-kernel " +
                      shell_quoted(device),
                  &output) != 0) {
    reason_ = "sfdisk failed: " + output;
    return;
  }
  if (run_command("partx -a " + shell_quoted(device), &output) != 0) {
    reason_ = "partx -a failed: " + output;
    return;
  }
  added_ = true;
  struct stat node {};
  if (::stat(partition_.c_str(), &node) != 0 || !S_ISBLK(node.st_mode)) {
    reason_ = "the kernel's partition has no node " + partition_ + " (no devtmpfs)";
    return;
  }
  reason_ = mount_new_ext4(partition_, point);
  mounted_ = ok_ = reason_.empty();
}

TestPartitionMount::~TestPartitionMount() {
  if (mounted_) run_command("umount " + shell_quoted(point_.string()));
  if (added_) run_command("partx -d " + shell_quoted(device_));
}

TestSwap::TestSwap(const std::string& device, uint64_t area_bytes) : device_(device) {
  std::string output;
  // mkswap's size argument counts KiB.
  if (run_command("mkswap " + shell_quoted(device) + " " + std::to_string(area_bytes / 1024), &output) != 0) {
    reason_ = "mkswap failed: " + output;
    return;
  }
  if (run_command("swapon " + shell_quoted(device), &output) != 0) {
    reason_ = "swapon failed: " + output;
    return;
  }
  ok_ = true;
}

TestSwap::~TestSwap() {
  if (!ok_) return;
  // swapoff pages what the kernel put in the area back into memory, and
  // fails when memory is short; the area would then stay on as this host's
  // swap, keeping its loop device attached. It is said, not left silent.
  std::string output;
  if (run_command("swapoff " + shell_quoted(device_), &output) != 0) {
    std::fprintf(stderr, "swapoff %s failed, it is still this host's swap: %s\n", device_.c_str(), output.c_str());
  }
}

TestLinearMapping::TestLinearMapping(const std::string& device, const std::string& name) : name_(name) {
  std::string sectors;
  if (run_command("blockdev --getsz " + shell_quoted(device), &sectors) != 0) {
    reason_ = "blockdev --getsz failed: " + sectors;
    return;
  }
  std::string output;
  const std::string table = "0 " + sectors + " linear " + device + " 0";
  if (run_command("dmsetup create " + shell_quoted(name) + " --table " + shell_quoted(table), &output) != 0) {
    reason_ = "dmsetup create failed: " + output;
    return;
  }
  ok_ = true;
}

TestLinearMapping::~TestLinearMapping() {
  if (ok_) run_command("dmsetup remove " + shell_quoted(name_));
}

} // namespace virel::testing
