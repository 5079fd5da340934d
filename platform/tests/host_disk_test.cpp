// Disks of the machine that are block devices of this host: loop devices
// this test makes from its own images, never any other device.

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/block_device.h"
#include "platform/disk_device.h"
#include "platform/image_files.h"
#include "platform/partition_table.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/testing/loop_device.h"
#include "platform/win_error.h"

namespace platform::disk_testing {
namespace {

using virel::testing::LoopDevice;
using virel::testing::run_command;
using virel::testing::shell_quoted;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kImageBytes = 32 * kMiB;
// A small swap area, so that what the kernel pages out under memory
// pressure lands in its slots and nowhere else; its header page and the
// rest of the device are still compared.
constexpr uint64_t kSwapAreaBytes = 256 * 1024;
const GUID kBasicData = guid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");

// What the device holds now: its buffer cache is dropped first (BLKFLSBUF),
// so that what reached the device by another path than the cache, such as
// the kernel's swap writes, is read and not a cached copy from before.
std::string device_bytes(const std::string& device) {
  if (const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::ioctl(fd, BLKFLSBUF, 0);
    ::close(fd);
  }
  std::ifstream in(device, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

DriveLayoutInformationEx one_partition_gpt(uint64_t start, uint64_t length) {
  DriveLayoutInformationEx layout;
  layout.partition_style = kPartitionStyleGpt;
  layout.gpt.disk_id = guid("6A0B3E55-0C1D-4E2F-8A9B-1C2D3E4F5061");
  layout.gpt.max_partition_count = 128;
  PartitionInformationEx entry;
  entry.partition_style = kPartitionStyleGpt;
  entry.starting_offset = static_cast<int64_t>(start);
  entry.partition_length = static_cast<int64_t>(length);
  entry.gpt.partition_type = kBasicData;
  entry.gpt.partition_id = guid("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");
  set_name(entry.gpt, "data");
  layout.partition_entry.push_back(entry);
  return layout;
}

// A set-up of the guards' table: the object while it stands, or null with
// why_not saying why this machine could not make it.
template <typename SetUp, typename... Args>
std::shared_ptr<void> made(std::string& why_not, const Args&... args) {
  auto set_up = std::make_shared<SetUp>(args...);
  if (set_up->ok()) return set_up;
  why_not = set_up->reason();
  return nullptr;
}

class HostDiskTest : public MachineFolderTest {
protected:
  void SetUp() override {
    MachineFolderTest::SetUp();
    image_ = folder_ / "device.img";
    std::ofstream out(image_, std::ios::binary);
    std::string block(kMiB, '\0');
    for (uint64_t at = 0; at < kImageBytes; at += kMiB) {
      for (size_t i = 0; i < block.size(); i += 512) block[i] = static_cast<char>((at + i) / 512 % 251);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  void TearDown() override {
    loop_.reset(); // detached before the folder holding its image goes
    ::unsetenv("DXQ_BLOCK_DEVICES");
    MachineFolderTest::TearDown();
  }
  // Attaches the image; empty path when this machine makes no loop devices.
  const LoopDevice& attach() {
    loop_ = std::make_unique<LoopDevice>(folder_, image_);
    return *loop_;
  }
  void allow(const std::string& device) { ::setenv("DXQ_BLOCK_DEVICES", device.c_str(), 1); }
  void use_as_disk0(const std::string& device) {
    write_state(fmt::format(R"({{"disks": [{{"number": 0, "device": "{}"}}]}})", device));
  }

  fs::path image_;
  std::unique_ptr<LoopDevice> loop_;
};

TEST_F(HostDiskTest, ADeviceDiskTakesTheKernelsSizeAndTakesTablesFilesAndWrites) {
  const LoopDevice& loop = attach();
  SKIP_OR_FAIL_WITHOUT_LOOP_DEVICE(loop);
  allow(loop.path());
  use_as_disk0(loop.path());

  std::vector<DiskDeviceInfo> devices;
  ASSERT_EQ(current_machine()->list_disk_devices(devices), 0);
  ASSERT_EQ(devices.size(), 1u);
  auto disk = open(0);
  ASSERT_NE(disk, nullptr);
  uint64_t length = 0;
  ASSERT_EQ(disk->get_length(length), 0);
  EXPECT_EQ(length, kImageBytes);

  // The table through libfdisk, read back by an independent tool.
  CreateDiskParameters gpt;
  gpt.partition_style = kPartitionStyleGpt;
  gpt.gpt_disk_id = guid("6A0B3E55-0C1D-4E2F-8A9B-1C2D3E4F5061");
  gpt.gpt_max_partition_count = 128;
  ASSERT_EQ(disk->create_disk(gpt), 0);
  ASSERT_EQ(disk->set_drive_layout(one_partition_gpt(kMiB, 16 * kMiB)), 0);
  std::string verify;
  EXPECT_EQ(run_command("sgdisk -v " + shell_quoted(loop.path()), &verify), 0) << verify;
  EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;

  // Writes: an aligned buffer (direct I/O where the device allows it) and
  // an unaligned one (through the page cache) land alike.
  struct Case {
    const char* name;
    uint64_t offset;
    size_t misalign;
  };
  const Case cases[] = {{"aligned", 2 * kMiB, 0}, {"unaligned buffer", 3 * kMiB, 512}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* raw = nullptr;
    ASSERT_EQ(::posix_memalign(&raw, 4096, 64 * 1024 + 4096), 0);
    std::unique_ptr<void, decltype(&std::free)> memory(raw, &std::free);
    auto* buffer = static_cast<uint8_t*>(raw) + c.misalign;
    for (size_t i = 0; i < 64 * 1024; ++i) buffer[i] = static_cast<uint8_t>(i * 7 + c.offset / kMiB);
    uint64_t reached = 0;
    uint32_t done = 0;
    ASSERT_EQ(disk->seek(c.offset, reached), 0);
    ASSERT_EQ(disk->write(buffer, 64 * 1024, done), 0);
    EXPECT_EQ(done, 64u * 1024);
    ASSERT_EQ(disk->flush(), 0);
    const std::string on_device = device_bytes(loop.path()).substr(c.offset, 64 * 1024);
    EXPECT_EQ(on_device, std::string(reinterpret_cast<const char*>(buffer), 64 * 1024));
  }

  // File access through the partition's range of the whole device.
  disk.reset();
  ASSERT_EQ(run_command(fmt::format("mkfs.fat -F 16 -S 512 --offset {} {} {}", kMiB / 512, shell_quoted(loop.path()),
                                    16 * kMiB / 1024)),
            0);
  const ImageRange range{loop.path(), kMiB, 16 * kMiB, "FAT"};
  ASSERT_EQ(write_image_file(range, "hello.txt", "from the device"), 0);
  std::string read;
  ASSERT_EQ(read_image_file(range, "hello.txt", read), 0);
  EXPECT_EQ(read, "from the device");
  const fs::path volume = folder_ / "volume.bin";
  ASSERT_EQ(run_command(fmt::format("dd if={} of={} bs=1M skip=1 count=16 status=none", shell_quoted(loop.path()),
                                    shell_quoted(volume.string()))),
            0);
  std::string fsck;
  EXPECT_EQ(run_command("fsck.fat -n " + shell_quoted(volume.string()), &fsck), 0) << fsck;
}

// A test process that is killed runs no destructor: its loop device still
// goes, since the kernel detaches it once the process's descriptor closes.
TEST_F(HostDiskTest, ALoopDeviceOfAKilledProcessIsDetached) {
  SKIP_OR_FAIL_WITHOUT_LOOP_DEVICE(attach());
  loop_.reset(); // the machine makes loop devices; the child makes its own
  const std::string listing = "losetup -n -O NAME -j " + shell_quoted(image_.string());
  // The child runs this test again from its start, in a folder of its
  // own: it is told this image through its environment, which it keeps.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("DXQ_TEST_KILLED_PROCESS_IMAGE", image_.c_str(), 0);
  EXPECT_EXIT(
      {
        const fs::path image = std::getenv("DXQ_TEST_KILLED_PROCESS_IMAGE");
        LoopDevice loop(image.parent_path(), image);
        std::string attached;
        const std::string own = "losetup -n -O NAME -j " + shell_quoted(image.string());
        if (loop.path().empty() || run_command(own, &attached) != 0 || attached != loop.path()) std::_Exit(3);
        std::raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  ::unsetenv("DXQ_TEST_KILLED_PROCESS_IMAGE");
  // The kernel may finish the detach just after the process is reaped.
  std::string left = "?";
  for (int i = 0; i < 600 && !left.empty(); ++i) {
    ASSERT_EQ(run_command(listing, &left), 0) << left;
    if (!left.empty()) ::usleep(50 * 1000);
  }
  EXPECT_EQ(left, "") << "still attached to the killed process's image";
}

TEST_F(HostDiskTest, ADeviceOffTheAllowListIsNotOfferedNorWritten) {
  const LoopDevice& loop = attach();
  SKIP_OR_FAIL_WITHOUT_LOOP_DEVICE(loop);
  use_as_disk0(loop.path());
  std::vector<DiskDeviceInfo> devices;
  ASSERT_EQ(current_machine()->list_disk_devices(devices), 0);
  EXPECT_TRUE(devices.empty());
  const std::string before = device_bytes(loop.path());
  EXPECT_EQ(write_partition_table(loop.path(), 512, one_partition_gpt(kMiB, kMiB)), kErrorAccessDenied);
  EXPECT_EQ(write_image_file(ImageRange{loop.path(), 0, kImageBytes, "FAT32"}, "x", "y"), kErrorAccessDenied);
  EXPECT_EQ(host_disk_write_refusal(loop.path()),
            fmt::format("{} is not on the allow list (DXQ_BLOCK_DEVICES)", loop.path()));
  EXPECT_TRUE(device_bytes(loop.path()) == before) << "the device's bytes changed";
}

// Each set-up the guards refuse: the device is then neither opened for
// writing nor changed, and stays readable.
TEST_F(HostDiskTest, DevicesInUseAreRefusedForWritingWithTheirReason) {
  struct Case {
    const char* name;
    // Makes the set-up; returns its undoer, or null and the reason it could
    // not be made here.
    std::function<std::shared_ptr<void>(const std::string& device, std::string& why_not)> set_up;
    std::string reason; // after "<device> "
    // Bytes [first, second) belong to the kernel while the set-up stands
    // and are left out of the comparison (the swap area's slots).
    std::pair<uint64_t, uint64_t> kernel_owned{0, 0};
  };
  // The swap header fills the area's first page.
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  const fs::path point = folder_ / "mounted";
  const std::vector<Case> cases = {
      {"mounted",
       [&](const std::string& device, std::string& why_not) {
         return made<virel::testing::TestMount>(why_not, device, point);
       },
       fmt::format("is mounted ({{device}} on {})", point.string())},
      {"a partition mounted",
       [&](const std::string& device, std::string& why_not) {
         return made<virel::testing::TestPartitionMount>(why_not, device, point);
       },
       fmt::format("is mounted ({{device}}p1 on {})", point.string())},
      {"swap",
       [](const std::string& device, std::string& why_not) {
         return made<virel::testing::TestSwap>(why_not, device, kSwapAreaBytes);
       },
       "is in use as swap ({device})",
       {page, kSwapAreaBytes}},
      {"held by a mapping",
       [](const std::string& device, std::string& why_not) {
         return made<virel::testing::TestLinearMapping>(why_not, device, fmt::format("dxq-test-{}", ::getpid()));
       },
       "is held by dm-"},
  };
  std::vector<std::string> ran;
  std::vector<std::string> skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LoopDevice& loop = attach();
    SKIP_OR_FAIL_WITHOUT_LOOP_DEVICE(loop);
    allow(loop.path());
    use_as_disk0(loop.path());
    std::string why_not;
    auto undo = c.set_up(loop.path(), why_not);
    if (!undo) {
      if (std::string(c.name) == "mounted") ADD_FAILURE() << "mount must work wherever the tests run: " << why_not;
      skipped.push_back(fmt::format("{} ({})", c.name, why_not));
      loop_.reset();
      continue;
    }
    ran.push_back(c.name);
    const auto compared = [&c](std::string bytes) {
      const auto [first, end] = c.kernel_owned;
      if (end > first) bytes.erase(first, end - first);
      return bytes;
    };
    const std::string before = compared(device_bytes(loop.path()));

    std::string expected = c.reason;
    if (auto at = expected.find("{device}"); at != std::string::npos) expected.replace(at, 8, loop.path());
    const std::string refusal = host_disk_write_refusal(loop.path());
    EXPECT_EQ(refusal.rfind(loop.path() + " " + expected, 0), 0u) << refusal;

    std::unique_ptr<DiskHandle> disk;
    EXPECT_EQ(current_machine()->open_disk(physical_drive_path(0), kGenericRead | kGenericWrite, disk),
              kErrorAccessDenied);
    EXPECT_EQ(write_partition_table(loop.path(), 512, one_partition_gpt(kMiB, kMiB)), kErrorAccessDenied);
    EXPECT_EQ(delete_partition_table(loop.path(), 512), kErrorAccessDenied);
    EXPECT_EQ(write_image_file(ImageRange{loop.path(), 0, kImageBytes, "FAT32"}, "x", "y"), kErrorAccessDenied);
    // Reads stay allowed.
    std::unique_ptr<DiskHandle> reader;
    EXPECT_EQ(current_machine()->open_disk(physical_drive_path(0), kGenericRead, reader), 0);
    EXPECT_TRUE(compared(device_bytes(loop.path())) == before) << "the device's bytes changed";
    reader.reset();
    undo.reset(); // the set-up goes before its device
    loop_.reset();
  }
  std::cout << "guard cases run: " << ::testing::PrintToString(ran)
            << "; skipped: " << ::testing::PrintToString(skipped) << "\n";
}

// The device that holds the running system is only asked about, never
// opened for writing: the guard alone is under test.
TEST_F(HostDiskTest, TheDeviceHoldingTheRunningSystemIsRefused) {
  struct stat root {};
  ASSERT_EQ(::stat("/", &root), 0);
  const fs::path sysfs = fmt::format("/sys/dev/block/{}:{}", major(root.st_dev), minor(root.st_dev));
  std::ifstream uevent(sysfs / "uevent");
  std::string line;
  std::string name;
  while (std::getline(uevent, line)) {
    if (line.rfind("DEVNAME=", 0) == 0) name = line.substr(8);
  }
  const std::string device = "/dev/" + name;
  struct stat node {};
  if (name.empty() || ::stat(device.c_str(), &node) != 0 || !S_ISBLK(node.st_mode) || node.st_rdev != root.st_dev) {
    GTEST_SKIP() << "the root file system is on no device node of this machine (" << sysfs << ")";
  }
  allow(device);
  EXPECT_EQ(host_disk_write_refusal(device), fmt::format("{} holds the running system's root (/)", device));
}

} // namespace
} // namespace platform::disk_testing
