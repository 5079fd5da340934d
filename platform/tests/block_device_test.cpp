#include "platform/block_device.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/fault_injecting_block_device.h"
#include "platform/testing/temp_folder.h"
#include "platform/win_error.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class BlockDeviceTest : public ::testing::Test {
protected:
  void SetUp() override {
    image_ = folder_ / "disk.img";
    std::ofstream out(image_, std::ios::binary);
    for (int i = 0; i < 3000; ++i) out.put(static_cast<char>(i % 251));
  }
  void TearDown() override {
    ::unsetenv("DXQ_BLOCK_DEVICES");
    set_block_device_layer(nullptr);
  }

  virel::testing::TempFolder temp_{"dxq-blockdev-"};
  const fs::path folder_ = temp_.path();
  fs::path image_;
};

TEST_F(BlockDeviceTest, ImageFileReadsSeeksAndIsOpenedReadOnly) {
  std::unique_ptr<BlockDevice> device;
  ASSERT_EQ(host_block_device_layer()->open(image_.string(), device), kErrorSuccess);

  uint32_t sector = 0;
  EXPECT_EQ(device->logical_sector_size(sector), kErrorSuccess);
  EXPECT_EQ(sector, 512u);
  EXPECT_EQ(device->allow_extended_dasd_io(), kErrorSuccess);
  EXPECT_EQ(device->set_low_io_priority(), kErrorSuccess);

  uint64_t reached = 0;
  ASSERT_EQ(device->seek(2990, reached), kErrorSuccess);
  EXPECT_EQ(reached, 2990u);
  uint8_t buffer[64] = {};
  uint64_t done = 0;
  ASSERT_EQ(device->read(buffer, sizeof buffer, done), kErrorSuccess);
  ASSERT_EQ(done, 10u); // short only at the end
  EXPECT_EQ(buffer[0], 2990 % 251);
  EXPECT_EQ(buffer[9], 2999 % 251);
  ASSERT_EQ(device->read(buffer, sizeof buffer, done), kErrorSuccess);
  EXPECT_EQ(done, 0u);

  // The descriptor cannot write: the target being read back stays as it is.
  const int fd = device->native_handle();
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_LT(::write(fd, "x", 1), 0);
}

TEST_F(BlockDeviceTest, OpenRefusesWhatIsNoFileOrAllowedDisk) {
  fs::create_directory(folder_ / "folder");
  ASSERT_EQ(::mkfifo((folder_ / "fifo").c_str(), 0600), 0); // opening it would block: it must not be opened
  struct Case {
    std::string path;
    int32_t error;
  } cases[] = {
      {(folder_ / "missing.img").string(), kErrorFileNotFound},
      {(folder_ / "missing" / "disk.img").string(), kErrorFileNotFound},
      {(folder_ / "folder").string(), kErrorAccessDenied},
      {(folder_ / "fifo").string(), kErrorNotSupported},
      {"/dev/null", kErrorNotSupported},
  };
  for (const auto& c : cases) {
    std::unique_ptr<BlockDevice> device;
    EXPECT_EQ(host_block_device_layer()->open(c.path, device), c.error) << c.path;
    EXPECT_EQ(device, nullptr) << c.path;
  }
}

// A device node of our own with a number no driver serves: opening it
// reaches no disk (the open fails with "no such device").
TEST_F(BlockDeviceTest, BlockDevicesOpenOnlyFromTheAllowList) {
  const fs::path node = folder_ / "blk";
  if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(240, 0)) != 0) GTEST_SKIP() << "cannot make a device node";
  std::unique_ptr<BlockDevice> device;
  EXPECT_EQ(host_block_device_layer()->open(node.string(), device), kErrorAccessDenied);

  ::setenv("DXQ_BLOCK_DEVICES", ("/nonexistent:" + node.string()).c_str(), 1);
  EXPECT_EQ(host_block_device_layer()->open(node.string(), device), kErrorNotReady); // tried, and no driver
  EXPECT_EQ(device, nullptr);
}

TEST_F(BlockDeviceTest, FaultLayerScriptsFailuresAndRecordsReads) {
  auto layer = std::make_shared<FaultInjectingBlockDeviceLayer>();
  using Call = FaultInjectingBlockDeviceLayer::Call;

  std::unique_ptr<BlockDevice> device;
  layer->fail(Call::open, kErrorSharingViolation);
  EXPECT_EQ(layer->open(image_.string(), device), kErrorSharingViolation);
  ASSERT_EQ(layer->open(image_.string(), device), kErrorSuccess);
  EXPECT_EQ(layer->open_devices(), 1u);

  layer->set_sector_size(4096);
  uint32_t sector = 0;
  EXPECT_EQ(device->logical_sector_size(sector), kErrorSuccess);
  EXPECT_EQ(sector, 4096u);

  layer->fail(Call::read, kErrorNotReady, /*times=*/2, /*skip=*/1);
  uint8_t buffer[100];
  uint64_t done = 0;
  EXPECT_EQ(device->read(buffer, 100, done), kErrorSuccess);
  EXPECT_EQ(device->read(buffer, 100, done), kErrorNotReady);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(device->read(buffer, 100, done), kErrorNotReady);
  EXPECT_EQ(device->read(buffer, 100, done), kErrorSuccess);
  EXPECT_EQ(buffer[0], 100 % 251); // failed reads moved nothing

  uint64_t reached = 0;
  ASSERT_EQ(device->seek(2950, reached), kErrorSuccess);
  EXPECT_EQ(device->read(buffer, 100, done), kErrorSuccess);
  EXPECT_EQ(done, 50u);

  const auto reads = layer->reads();
  ASSERT_EQ(reads.size(), 5u);
  EXPECT_EQ(reads[1].offset, 100u);
  EXPECT_EQ(reads[1].error, kErrorNotReady);
  EXPECT_EQ(reads[3].offset, 100u);
  EXPECT_EQ(reads[3].done, 100u);
  EXPECT_EQ(reads[4].offset, 2950u);
  EXPECT_EQ(reads[4].done, 50u);
  EXPECT_EQ(layer->calls(Call::read), 5u);
  EXPECT_EQ(layer->calls(Call::open), 2u);

  device.reset();
  EXPECT_EQ(layer->open_devices(), 0u);
}

TEST_F(BlockDeviceTest, CurrentLayerIsTheHostsUnlessReplaced) {
  EXPECT_EQ(current_block_device_layer(), host_block_device_layer());
  auto layer = std::make_shared<FaultInjectingBlockDeviceLayer>();
  set_block_device_layer(layer);
  EXPECT_EQ(current_block_device_layer(), layer);
  set_block_device_layer(nullptr);
  EXPECT_EQ(current_block_device_layer(), host_block_device_layer());
}

} // namespace
} // namespace platform
