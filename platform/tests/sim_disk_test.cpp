// The simulated machine's disk devices: the device list, open handles with
// their geometry, descriptor and raw I/O, scripted faults, and the read-only
// device layer's way to the same images.

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/block_device.h"
#include "platform/disk_device.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/win_error.h"

namespace platform {
namespace {

using namespace platform::disk_testing;

constexpr uint64_t kMiB = 1024 * 1024;

// memcpy lets the value lie at an address that is not a multiple of four and reads it in the
// host's byte order. The caller must keep at + 4 within the vector.
uint32_t u32_at(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

// The offset counts from the start of the descriptor, and the text runs to its first zero byte, so
// that byte has to lie inside the vector.
std::string text_at(const std::vector<uint8_t>& bytes, uint32_t at) {
  return std::string(reinterpret_cast<const char*>(bytes.data() + at));
}

using SimDiskTest = MachineFolderTest;

// The list keeps the order of the entries in state.json, numbers 2, 0, 0, none and 1, and does not
// sort them. Entries that leave out a field show its default: device type 7 and removal policy 1.
TEST_F(SimDiskTest, DevicesListInStateOrderWithTheirNumbersAndPolicies) {
  write_state(R"({"disks": [
    {"number": 2, "removal_policy": 3, "bus_type": 7, "removable_media": true},
    {"number": 0},
    {"device_type": 2, "number": 0},
    {"number": 4294967295},
    {"number": 1, "removal_policy": 2}
  ]})");
  make_image(0, kMiB);
  make_image(1, kMiB);
  make_image(2, kMiB);
  auto machine = current_machine();
  std::vector<DiskDeviceInfo> devices;
  ASSERT_EQ(machine->list_disk_devices(devices), 0);
  ASSERT_EQ(devices.size(), 5u);
  struct Expected {
    uint32_t type;
    uint32_t number;
    uint32_t policy;
  };
  // Each row is type, number, policy. The second entry gives only its number, so 7 and 1 are
  // defaults. The fourth gives 4294967295, the largest 32-bit value, which has to come back as
  // kNoDeviceNumber.
  const Expected expected[] = {{7, 2, 3}, {7, 0, 1}, {2, 0, 1}, {7, kNoDeviceNumber, 1}, {7, 1, 2}};
  for (uint32_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(i);
    // The index is the place in the list, not the device number, and read_disk_removal_policy goes
    // by it too: index 0 is disk number 2 with policy 3, while index 4 is disk number 1 with
    // policy 2.
    EXPECT_EQ(devices[i].index, i);
    std::unique_ptr<DiskHandle> disk;
    ASSERT_EQ(machine->open_disk(devices[i].device_path, kGenericRead, disk), 0);
    StorageDeviceNumber number;
    ASSERT_EQ(disk->get_device_number(number), 0);
    EXPECT_EQ(number.device_type, expected[i].type);
    EXPECT_EQ(number.device_number, expected[i].number);
    uint32_t policy = 0;
    ASSERT_EQ(machine->read_disk_removal_policy(i, policy), 0);
    EXPECT_EQ(policy, expected[i].policy);
  }
  // Devices without an image open but answer like a drive without media;
  // the physical-drive path reaches disk devices only.
  std::unique_ptr<DiskHandle> cd;
  // This is the type 2 device, which shares number 0 with a disk. disk0's image exists, yet the
  // geometry call answers not ready, so an image is matched by type as well as by number.
  ASSERT_EQ(machine->open_disk(devices[2].device_path, kGenericRead, cd), 0);
  DiskGeometryEx geometry;
  EXPECT_EQ(cd->get_geometry(geometry), kErrorNotReady);
  std::unique_ptr<DiskHandle> disk;
  EXPECT_EQ(machine->open_disk("\\\\.\\PhysicalDrive2", kGenericRead, disk), 0);
  // No entry has the number 3. A path of another form, as on the next line, gets the same answer.
  EXPECT_EQ(machine->open_disk("\\\\.\\PHYSICALDRIVE3", kGenericRead, disk), kErrorFileNotFound);
  EXPECT_EQ(machine->open_disk("/dev/sda", kGenericRead, disk), kErrorFileNotFound);

  // The vector still holds the five entries from above, so finding it empty shows that the host's
  // call clears what it is given.
  EXPECT_EQ(make_host_machine()->list_disk_devices(devices), 0);
  EXPECT_TRUE(devices.empty());
}

// A fault is matched by interface and operation, and can be narrowed by a call count or a disk
// number. The matching call then answers the fault's error in place of its own result.
TEST_F(SimDiskTest, ScriptedFaultsHitTheChosenCall) {
  write_state(R"({"disks": [{"number": 0}, {"number": 1}],
    "faults": [{"interface": "setupapi", "operation": "class_list", "error": 5}]})");
  make_image(0, kMiB);
  make_image(1, kMiB);
  auto machine = current_machine();
  // One entry is put in beforehand, so the emptiness check below proves that a failing call clears
  // the list as well. Error 5 is kErrorAccessDenied.
  std::vector<DiskDeviceInfo> devices{DiskDeviceInfo{}};
  EXPECT_EQ(machine->list_disk_devices(devices), kErrorAccessDenied);
  EXPECT_TRUE(devices.empty());

  // The first fault names no disk, so its count runs over the geometry calls of both handles: disk
  // 0 makes call 1, disk 1 makes call 2 and gets error 21, disk 0 makes call 3 and succeeds. The
  // second fault names disk 1 and no call, so disk 0's layout call passes.
  write_state(R"({"disks": [{"number": 0}, {"number": 1}],
    "faults": [{"interface": "disk", "operation": "geometry", "call": 2, "error": 21},
               {"interface": "disk", "operation": "drive_layout", "disk": 1, "error": 1117}]})");
  auto disk0 = open(0);
  auto disk1 = open(1);
  DiskGeometryEx geometry;
  EXPECT_EQ(disk0->get_geometry(geometry), 0);
  EXPECT_EQ(disk1->get_geometry(geometry), kErrorNotReady); // the second call
  EXPECT_EQ(disk0->get_geometry(geometry), 0);
  DriveLayoutInformationEx layout;
  EXPECT_EQ(disk0->get_drive_layout(0x2430, layout), 0);
  EXPECT_EQ(disk1->get_drive_layout(0x2430, layout), kErrorIoDevice);

  // disk0 was opened under the earlier state and still meets this fault, so open handles follow
  // changes to state.json.
  write_state(R"({"disks": [{"number": 0}], "faults": [{"interface": "disk", "operation": "geometry"}]})");
  EXPECT_EQ(disk0->get_geometry(geometry), kErrorInvalidData); // a fault without its error
}

// A held call creates a file named after the hold with ".held" added, then waits until a file with
// the plain name exists. Error 0 lets the call go on and do its work after the release; any other
// error is answered instead.
TEST_F(SimDiskTest, AHeldCallWaitsForItsReleaseFileThenAnswersItsError) {
  write_state(R"({"disks": [{"number": 0}, {"number": 1}],
    "faults": [{"interface": "disk", "operation": "create_disk", "disk": 1, "hold": "go-format", "error": 0},
               {"interface": "disk", "operation": "flush", "disk": 1, "hold": "go-flush", "error": 1117}]})");
  make_image(0, 4 * kMiB);
  make_image(1, 4 * kMiB);
  auto disk0 = open(0);
  auto disk1 = open(1);
  CreateDiskParameters gpt;
  gpt.partition_style = kPartitionStyleGpt;
  // Disk 0 is not held.
  ASSERT_EQ(disk0->create_disk(gpt), 0);
  EXPECT_FALSE(fs::exists(folder_ / "go-format.held"));

  // The call blocks until the release file exists, so it needs a thread of its own while this one
  // looks on and releases it. The check in between is an EXPECT for a reason: the future's
  // destructor waits for the thread, so an early return before the release file is written would
  // hang the test.
  auto formatted = std::async(std::launch::async, [&] { return disk1->create_disk(gpt); });
  while (!fs::exists(folder_ / "go-format.held")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Held before it wrote anything.
  EXPECT_EQ(layout(1).partition_style, kPartitionStyleRaw);
  // An empty file is enough, because its existence is the signal.
  std::ofstream(folder_ / "go-format").close();
  EXPECT_EQ(formatted.get(), 0);
  EXPECT_EQ(layout(1).partition_style, kPartitionStyleGpt);
  // Released once, released for good.
  EXPECT_EQ(disk1->create_disk(gpt), 0);

  auto flushed = std::async(std::launch::async, [&] { return disk1->flush(); });
  while (!fs::exists(folder_ / "go-flush.held")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Here the fault has an error of its own, so the released flush answers 1117, kErrorIoDevice,
  // where the released create_disk succeeded.
  std::ofstream(folder_ / "go-flush").close();
  EXPECT_EQ(flushed.get(), kErrorIoDevice);

  // A hold names a file of the machine folder only.
  for (const char* name : {R"("")", R"("../go")", R"("a/b")", R"(7)"}) {
    SCOPED_TRACE(name);
    // The name is pasted in as raw JSON, which is why the quotes belong to the list entries and 7
    // arrives as a number instead of a string. All four are turned down at once without waiting,
    // so this flush can run on the test's own thread.
    write_state(std::string(R"({"disks": [{"number": 0}], "faults": [{"interface": "disk", "operation": "flush",
      "hold": )") +
                name + R"(, "error": 0}]})");
    EXPECT_EQ(disk0->flush(), kErrorInvalidData);
  }
}

// The heads and sectors are fixed at 255 and 63, so a cylinder is 255 x 63 x sector size: 8225280
// bytes with 512-byte sectors, 65802240 with 4096. The cylinder count is the disk size divided by
// that, rounded down, and removable_media decides the media type.
TEST_F(SimDiskTest, GeometryAsWindowsGivesIt) {
  write_state(R"({"disks": [{"number": 0}, {"number": 1, "sector_size": 4096, "removable_media": true}]})");
  struct Case {
    uint32_t number;
    uint64_t size;
    int64_t cylinders;
    uint32_t media;
  };
  const Case cases[] = {
      {0, 255 * 63 * 512 * uint64_t{3}, 3, kMediaTypeFixed}, // whole cylinders
      {0, 64 * kMiB, 8, kMediaTypeFixed},                    // 8.16 cylinders, truncated
      {1, 255 * 63 * 4096 * uint64_t{2} + 4096, 2, kMediaTypeRemovable},
  };
  // Disk 0 comes up twice with different sizes, so the image is made anew and a fresh handle
  // opened for each case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    make_image(c.number, c.size);
    auto disk = open(c.number, kGenericRead);
    DiskGeometryEx geometry;
    ASSERT_EQ(disk->get_geometry(geometry), 0);
    EXPECT_EQ(geometry.tracks_per_cylinder, 255u);
    EXPECT_EQ(geometry.sectors_per_track, 63u);
    EXPECT_EQ(geometry.bytes_per_sector, c.number == 1 ? 4096u : 512u);
    EXPECT_EQ(geometry.cylinders, c.cylinders);
    EXPECT_EQ(geometry.media_type, c.media);
    // The byte size is exact and keeps what the cylinder count drops. In the third case that is
    // the last 4096 bytes after two whole cylinders.
    EXPECT_EQ(geometry.disk_size, static_cast<int64_t>(c.size));
    uint64_t length = 0;
    ASSERT_EQ(disk->get_length(length), 0);
    EXPECT_EQ(length, c.size);
  }
}

// Disk 0 has its texts laid out by the simulation, while disk 1 overrides the version and two
// offsets to show that such values are passed on as they are given.
TEST_F(SimDiskTest, DescriptorCarriesItsTextsBehindOffsets) {
  write_state(R"({"disks": [
    {"number": 0, "bus_type": 7, "removable_media": true, "vendor": "Kingcat", "product": "DataStick 3.0",
     "serial": "0425"},
    {"number": 1, "descriptor_version": 36, "vendor_offset": 0, "product_offset": 5000}
  ]})");
  make_image(0, kMiB);
  make_image(1, kMiB);
  auto disk = open(0, kGenericRead);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(disk->query_descriptor(1024, bytes), 0);
  ASSERT_GE(bytes.size(), kStorageDeviceDescriptorSize);
  EXPECT_EQ(u32_at(bytes, descriptor_offset::kVersion), 40u);
  // The size field equals the bytes returned because 1024 bytes hold the whole descriptor.
  EXPECT_EQ(u32_at(bytes, descriptor_offset::kSize), bytes.size());
  EXPECT_EQ(bytes[descriptor_offset::kRemovableMedia], 1);
  EXPECT_EQ(u32_at(bytes, descriptor_offset::kBusType), kBusTypeUsb);
  EXPECT_EQ(text_at(bytes, u32_at(bytes, descriptor_offset::kVendorIdOffset)), "Kingcat");
  EXPECT_EQ(text_at(bytes, u32_at(bytes, descriptor_offset::kProductIdOffset)), "DataStick 3.0");
  EXPECT_EQ(text_at(bytes, u32_at(bytes, descriptor_offset::kSerialNumberOffset)), "0425");
  // A small buffer gets the head of it.
  ASSERT_EQ(disk->query_descriptor(44, bytes), 0);
  EXPECT_EQ(bytes.size(), 44u);

  disk = open(1, kGenericRead);
  ASSERT_EQ(disk->query_descriptor(1024, bytes), 0);
  EXPECT_EQ(u32_at(bytes, descriptor_offset::kVersion), 36u);
  EXPECT_EQ(u32_at(bytes, descriptor_offset::kVendorIdOffset), 0u);
  // 5000 points past the 1024 bytes asked for. Only the number is compared, since text_at with
  // this offset would read outside the vector.
  EXPECT_EQ(u32_at(bytes, descriptor_offset::kProductIdOffset), 5000u);
  EXPECT_EQ(bytes[descriptor_offset::kRemovableMedia], 0);
}

TEST_F(SimDiskTest, RawIoKeepsToSectorsAndTheEndOfTheDisk) {
  write_state(R"({"disks": [{"number": 1, "sector_size": 4096}]})");
  const auto path = make_image(1, 64 * 4096);
  // Two sectors of pattern fill sectors 62 and 63, the last two of the 64-sector image.
  std::vector<uint8_t> pattern(8192);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7);
  write_bytes(path, 62 * 4096, pattern);
  auto disk = open(1);
  std::vector<uint8_t> buffer(16384);
  // Starting at 1 makes the zero below meaningful: a refused read has to reset the count itself.
  uint32_t done = 1;
  uint64_t at = 0;

  EXPECT_EQ(disk->read(buffer.data(), 512, done), kErrorInvalidParameter);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(disk->seek(100, at), kErrorInvalidParameter);
  // 4608 is a multiple of 512 but not of this disk's 4096, so the disk's own sector size is what
  // counts.
  EXPECT_EQ(disk->seek(4096 + 512, at), kErrorInvalidParameter);

  // A read that passes the end stops there.
  ASSERT_EQ(disk->seek(62 * 4096, at), 0);
  // Four sectors are asked for and two are left, which gives 8192 bytes. The next read starts
  // exactly at the end and succeeds with zero bytes, so callers must take zero, not an error, as
  // the end.
  ASSERT_EQ(disk->read(buffer.data(), 16384, done), 0);
  EXPECT_EQ(done, 8192u);
  EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), buffer.begin()));
  ASSERT_EQ(disk->read(buffer.data(), 4096, done), 0);
  EXPECT_EQ(done, 0u);

  // A write that would pass the end writes nothing.
  const std::string before = sha256(path);
  ASSERT_EQ(disk->seek(63 * 4096, at), 0);
  EXPECT_EQ(disk->write(buffer.data(), 8192, done), kErrorInvalidParameter);
  EXPECT_EQ(disk->write(buffer.data(), 100, done), kErrorInvalidParameter);
  EXPECT_EQ(sha256(path), before);
  std::vector<uint8_t> sector(4096, 0xA5);
  // There is no new seek before this write. It lands in sector 63, which shows that the two
  // refused writes left the position where it was.
  ASSERT_EQ(disk->write(sector.data(), 4096, done), 0);
  EXPECT_EQ(done, 4096u);
  EXPECT_EQ(disk->flush(), 0);
  EXPECT_EQ(read_bytes(path, 63 * 4096, 4096), sector);

  // A handle opened for reading changes nothing.
  auto reader = open(1, kGenericRead);
  EXPECT_EQ(reader->write(sector.data(), 4096, done), kErrorAccessDenied);
  EXPECT_EQ(reader->delete_drive_layout(), kErrorAccessDenied);
  EXPECT_EQ(reader->set_drive_layout(DriveLayoutInformationEx{}), kErrorAccessDenied);
}

TEST_F(SimDiskTest, ImagesOutsideTheFolderNeverOpenForWriting) {
  write_state(R"({"disks": [{"number": 0}]})");
  // The file lies beside the machine folder, so the test has to remove it itself at the end. The
  // checks before that are EXPECTs, so a failing one does not skip the removal.
  const fs::path outside = folder_.string() + "-outside.img";
  std::ofstream(outside, std::ios::binary).close();
  fs::resize_file(outside, kMiB);
  fs::create_symlink(outside, image(0));
  const std::string before = sha256(outside);
  std::unique_ptr<DiskHandle> disk;
  // The link inside the folder has the right name, but its target is outside. The refusal comes at
  // the open, before any write could happen, and leaves the handle null.
  EXPECT_EQ(current_machine()->open_disk(physical_drive_path(0), kGenericRead | kGenericWrite, disk),
            kErrorAccessDenied);
  EXPECT_EQ(disk, nullptr);
  EXPECT_EQ(sha256(outside), before);
  fs::remove(outside);
}

TEST_F(SimDiskTest, ReadOnlyDeviceLayerReachesTheSameImage) {
  write_state(R"({"disks": [{"number": 0}, {"number": 1, "sector_size": 4096}]})");
  make_image(0, kMiB);
  const auto path = make_image(1, kMiB);
  std::vector<uint8_t> pattern(4096, 0x3C);
  // Offset 8192 is the start of sector 2 with 4096-byte sectors. The bytes go into the image file
  // directly, so reading them back through the layer proves that both reach the same image.
  write_bytes(path, 8192, pattern);

  std::unique_ptr<BlockDevice> device;
  ASSERT_EQ(host_block_device_layer()->open("\\\\.\\PHYSICALDRIVE1", device), 0);
  uint32_t sector = 0;
  ASSERT_EQ(device->logical_sector_size(sector), 0);
  EXPECT_EQ(sector, 4096u);
  uint64_t at = 0, done = 0;
  ASSERT_EQ(device->seek(8192, at), 0);
  std::vector<uint8_t> buffer(4096);
  ASSERT_EQ(device->read(buffer.data(), buffer.size(), done), 0);
  EXPECT_EQ(buffer, pattern);

  // Disk 0 gives no sector size in the state and gets 512.
  ASSERT_EQ(host_block_device_layer()->open("\\\\.\\PHYSICALDRIVE0", device), 0);
  ASSERT_EQ(device->logical_sector_size(sector), 0);
  EXPECT_EQ(sector, 512u);
  EXPECT_EQ(host_block_device_layer()->open("\\\\.\\PHYSICALDRIVE7", device), kErrorFileNotFound);
}

} // namespace
} // namespace platform
