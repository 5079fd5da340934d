#pragma once
// Loop devices that a test makes from its own image file, and the set-ups
// the write guards refuse (a mount of the device or of a partition of it,
// swap, a device-mapper holder), each undone when its object goes: after a failed assertion as after a pass.
//
// LoopDevice attaches only an image inside a folder the test made
// (TempFolder), by `losetup -f --show`, and detaches it in its destructor;
// every device still attached when the process exits is detached then too,
// and the kernel detaches the device of a process that is killed (the
// device is set to clear itself once its last user, the object, closes it).
// When this machine cannot make loop devices, the constructor leaves
// path() empty and reason() says why: the test then calls
// skip_or_fail_without_loop_devices, which fails it when CI=true and skips
// it with the reason elsewhere.
//
// Objects belong to the test that made them; one thread.

#include <cstdint>
#include <filesystem>
#include <string>

namespace virel::testing {

// Runs a shell command line (the caller quotes its words); its exit code,
// with standard output and error in output when given.
int run_command(const std::string& line, std::string* output = nullptr);
std::string shell_quoted(const std::string& word);

class LoopDevice {
public:
  // image must lie inside folder, a folder the test made.
  LoopDevice(const std::filesystem::path& folder, const std::filesystem::path& image);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& path() const noexcept { return path_; }
  const std::string& reason() const noexcept { return reason_; }

private:
  void release(const std::string& device);

  std::string path_;
  std::string reason_;
  int held_ = -1; // open on the device for the object's life
};

// A set-up made on a device: ok() once made (and undone by the destructor
// of the class that made it), else reason() says why it could not be.
class DeviceSetUp {
public:
  DeviceSetUp() = default;
  DeviceSetUp(const DeviceSetUp&) = delete;
  DeviceSetUp& operator=(const DeviceSetUp&) = delete;
  bool ok() const noexcept { return ok_; }
  const std::string& reason() const noexcept { return reason_; }

protected:
  ~DeviceSetUp() = default;
  bool ok_ = false;
  std::string reason_;
};

// A read-only ext4 mount of device at point (made by the test), unmounted
// when it goes.
class TestMount : public DeviceSetUp {
public:
  TestMount(const std::string& device, const std::filesystem::path& point);
  ~TestMount();

private:
  std::filesystem::path point_;
};

// A partition of device mounted: a GPT with one 8 MiB partition written on
// device, its partition added to the kernel (partx -a, which needs no
// partition scanning), a read-only ext4 mount of that partition's node at
// point; unmounted and the partition removed from the kernel when it goes.
// Fails where the kernel's partition gets no node under /dev (no devtmpfs).
class TestPartitionMount : public DeviceSetUp {
public:
  TestPartitionMount(const std::string& device, const std::filesystem::path& point);
  ~TestPartitionMount();

  // The partition's node, e.g. /dev/loop3p1.
  const std::string& partition() const noexcept { return partition_; }

private:
  std::string device_;
  std::string partition_;
  std::filesystem::path point_;
  bool added_ = false;
  bool mounted_ = false;
};

// swapon of the first area_bytes of device (after mkswap), swapoff when it
// goes. The kernel may page out into the area's slots (every byte after its
// first page) while it is on; the rest of the device stays as it was.
class TestSwap : public DeviceSetUp {
public:
  TestSwap(const std::string& device, uint64_t area_bytes);
  ~TestSwap();

private:
  std::string device_;
};

// A device-mapper linear device over all of device, removed when it goes.
class TestLinearMapping : public DeviceSetUp {
public:
  TestLinearMapping(const std::string& device, const std::string& name);
  ~TestLinearMapping();

private:
  std::string name_;
};

} // namespace virel::testing

// In a test body: fails (CI=true) or skips with the reason when loop is
// not attached.
#define SKIP_OR_FAIL_WITHOUT_LOOP_DEVICE(loop)                                                         \
  do {                                                                                                 \
    if ((loop).path().empty()) {                                                                       \
      const char* ci = std::getenv("CI");                                                              \
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "no loop device: " << (loop).reason(); \
      GTEST_SKIP() << "no loop device: " << (loop).reason();                                           \
    }                                                                                                  \
  } while (false)
