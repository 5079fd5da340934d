// Tables written through the simulated disk's set, delete and create
// control codes, checked with sgdisk, parted and sfdisk.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/disk_device.h"
#include "platform/testing/disk_image_tools.h"
#include "platform/win_error.h"

namespace platform {
namespace {

using namespace platform::disk_testing;

// Writes partition tables through a disk handle and checks the image with outside tools, raw bytes
// and the disk's own layout query. Small builders make the entries and layouts, without checking
// them, so the same helpers serve for good tables and for ones that must be refused. The tests
// cover new tables, refused ones, growing an EBR chain, changing between GPT and MBR, and
// deleting. The last test runs each kind of change under a system call filter that counts
// whole-file-system syncs, using a global counter and a process-wide signal handler.
constexpr int64_t kMiB = 1024 * 1024;
const GUID kBasicData = guid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
const GUID kEsp = guid("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
const GUID kDiskId = guid("6A0B3E55-0C1D-4E2F-8A9B-1C2D3E4F5061");

// Start and length are in bytes. The partition number keeps its default, so a test that compares
// whole entries must fill it in first.
PartitionInformationEx gpt_entry(int64_t start, int64_t length, const GUID& type, const char* id, const char* name,
                                 uint64_t attributes = 0) {
  PartitionInformationEx entry;
  entry.partition_style = kPartitionStyleGpt;
  entry.starting_offset = start;
  entry.partition_length = length;
  entry.gpt.partition_type = type;
  entry.gpt.partition_id = guid(id);
  entry.gpt.attributes = attributes;
  set_name(entry.gpt, name);
  return entry;
}

// Hidden sectors, partition number and the recognized flag keep their defaults. The tests then
// rely on the written table matching the offset, length, type and boot flag alone.
PartitionInformationEx mbr_entry(int64_t start, int64_t length, uint8_t type, bool boot = false) {
  PartitionInformationEx entry;
  entry.partition_style = kPartitionStyleMbr;
  entry.starting_offset = start;
  entry.partition_length = length;
  entry.mbr.partition_type = type;
  entry.mbr.boot_indicator = boot;
  return entry;
}

// The disk id and slot count are the same for each GPT layout here, and the usable range is left
// at its default.
DriveLayoutInformationEx gpt_layout(std::vector<PartitionInformationEx> entries) {
  DriveLayoutInformationEx layout;
  layout.partition_style = kPartitionStyleGpt;
  layout.gpt.disk_id = kDiskId;
  layout.gpt.max_partition_count = 128;
  layout.partition_entry = std::move(entries);
  return layout;
}

// The order of the entries matters: in these tests the primaries and the extended partition come
// first, and the logicals follow.
DriveLayoutInformationEx mbr_layout(std::vector<PartitionInformationEx> entries) {
  DriveLayoutInformationEx layout;
  layout.partition_style = kPartitionStyleMbr;
  layout.mbr.signature = 0x5eed1e55;
  layout.partition_entry = std::move(entries);
  return layout;
}

// It is global because a signal handler gets no context of the caller's, and atomic because the
// worker thread counts while the test's thread resets and reads.
std::atomic<int> host_syncs{0};

// It runs inside a signal handler, so it must do no more than an atomic add: no allocation, no
// locks, no test macros.
void count_host_sync(int, siginfo_t*, void*) { host_syncs.fetch_add(1); }

// How often fn asked the kernel to sync whole file systems (sync, syncfs):
// fn runs on a thread of its own whose filter turns those calls into a
// signal that only counts them. The filter goes with the thread.
int host_syncs_during(const std::function<void()>& fn) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_sigaction = count_host_sync;
  // SA_SIGINFO selects the three-argument handler set just above.
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSYS, &action, &previous) != 0) ADD_FAILURE() << "no SIGSYS handler";
  // Reset before the worker starts, so that counts from an earlier call do not leak into this one.
  host_syncs = 0;
  // A seccomp filter cannot be taken off again and binds the thread that installs it. On the
  // test's own thread it would stay for all later tests. Threads that fn starts inherit it, but
  // threads already running do not, and their calls are not counted.
  std::thread worker([&] {
    // Jump distances count from the next instruction. A matching architecture skips one, past the
    // first ALLOW, to the load of the call number. A match on sync skips two and a match on syncfs
    // skips one, both landing on the final TRAP. Inserting an instruction means recounting these.
    // The architecture is tested first because call numbers differ between architectures.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sync, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_syncfs, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // The order matters: without no_new_privs, an unprivileged process may not install a filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ADD_FAILURE() << "no system call filter";
      // fn is not run without the filter, since a count of zero would then prove nothing.
      return;
    }
    fn();
  });
  worker.join();
  // Only after the join, because a trapped call that met the default SIGSYS action would kill the
  // process.
  sigaction(SIGSYS, &previous, nullptr);
  return host_syncs;
}

class PartitionTableWriteTest : public MachineFolderTest {
protected:
  void SetUp() override {
    MachineFolderTest::SetUp();
    write_state(R"({"disks": [{"number": 0}, {"number": 1, "sector_size": 4096}]})");
  }
  // sgdisk -v passes even when it finds problems; its words tell.
  void expect_sgdisk_verifies(const fs::path& path) {
    EXPECT_NE(run("sgdisk -v " + quoted(path)).find("No problems found."), std::string::npos);
  }
};

TEST_F(PartitionTableWriteTest, GptLayoutSetIsTheOneSgdiskReads) {
  const auto path = make_image(0, 256 * kMiB);
  auto disk = open(0);
  CreateDiskParameters create;
  create.partition_style = kPartitionStyleGpt;
  create.gpt_disk_id = kDiskId;
  // No slot count is given here, yet the new table is expected to read back with 128 slots and no
  // entries.
  ASSERT_EQ(disk->create_disk(create), 0);
  expect_sgdisk_verifies(path);
  auto created = layout(0);
  EXPECT_EQ(created.partition_style, kPartitionStyleGpt);
  EXPECT_EQ(created.gpt.disk_id, kDiskId);
  EXPECT_EQ(created.gpt.max_partition_count, 128u);
  EXPECT_TRUE(created.partition_entry.empty());

  // The two partitions touch at 101 MiB, which must not count as an overlap.
  const auto set = gpt_layout({
      gpt_entry(1 * kMiB, 100 * kMiB, kEsp, "11111111-2222-3333-4444-555555555555", "EFI system partition"),
      gpt_entry(101 * kMiB, 64 * kMiB, kBasicData, "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", "Basic data",
                uint64_t{1} << 63),
  });
  ASSERT_EQ(disk->set_drive_layout(set), 0);
  expect_sgdisk_verifies(path);
  EXPECT_NE(run("sgdisk -p " + quoted(path)).find("Disk identifier (GUID): 6A0B3E55-0C1D-4E2F-8A9B-1C2D3E4F5061"),
            std::string::npos);
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    const auto& want = set.partition_entry[n - 1];
    auto info = sgdisk_info(path, n);
    EXPECT_EQ(std::stoll(info["First sector"]) * 512, want.starting_offset);
    // sgdisk's last sector is inclusive. The first partition ends at 101 MiB, so its last sector
    // is 206847, and (206847 + 1) * 512 is that end again.
    EXPECT_EQ((std::stoll(info["Last sector"]) + 1) * 512, want.starting_offset + want.partition_length);
    EXPECT_EQ(braced(info["Partition GUID code"].substr(0, 36)), braced(want.gpt.partition_type));
    EXPECT_EQ(braced(info["Partition unique GUID"]), braced(want.gpt.partition_id));
    EXPECT_EQ(std::stoull(info["Attribute flags"], nullptr, 16), want.gpt.attributes);
    EXPECT_EQ(info["Partition name"], "'" + name_utf8(want.gpt) + "'");
  }
  // The protective MBR's one entry, as parted shows a GPT disk's.
  EXPECT_EQ(read_bytes(path, 446 + 4, 1)[0], 0xEE);

  auto read = layout(0);
  ASSERT_EQ(read.partition_entry.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto expected = set.partition_entry[i];
    // Numbers follow the order of the entries and start at 1. With the number filled in, the whole
    // entry can be compared.
    expected.partition_number = static_cast<uint32_t>(i + 1);
    EXPECT_EQ(read.partition_entry[i], expected);
  }
}

TEST_F(PartitionTableWriteTest, RefusedTablesLeaveTheDiskAsItWas) {
  const auto path = make_image(0, 64 * kMiB);
  auto disk = open(0);
  // The disk goes from GPT to MBR and back to GPT before the baseline is taken, so the refusals
  // are tried on a disk whose style has already changed twice.
  ASSERT_EQ(disk->set_drive_layout(
                gpt_layout({gpt_entry(kMiB, kMiB, kBasicData, "A0000000-0000-0000-0000-000000000001", "kept")})),
            0);
  ASSERT_EQ(disk->set_drive_layout(mbr_layout({mbr_entry(kMiB, kMiB, 7)})), 0);
  ASSERT_EQ(disk->set_drive_layout(
                gpt_layout({gpt_entry(kMiB, kMiB, kBasicData, "A0000000-0000-0000-0000-000000000001", "kept")})),
            0);
  // One baseline serves all the cases, since a refused table must not change a byte of the image.
  const std::string before = sha256(path);
  const char* id1 = "B0000000-0000-0000-0000-000000000001";
  const char* id2 = "B0000000-0000-0000-0000-000000000002";
  struct Case {
    const char* what;
    DriveLayoutInformationEx layout;
  };
  // Each layout breaks one rule on a 64 MiB disk. In the first, "a" covers 1 to 5 MiB and "b"
  // starts at 4. An entry at byte 512 covers the primary header and array, and one from 63 to 64
  // MiB covers the backup at the end. The MBR entry from 60 MiB would end at 68. The two logicals
  // lie properly inside the extended partition, 1 to 33 MiB, but the first ends at 6 MiB and the
  // second starts at 5.
  const Case cases[] = {
      {"overlapping GPT entries",
       gpt_layout({gpt_entry(kMiB, 4 * kMiB, kBasicData, id1, "a"), gpt_entry(4 * kMiB, kMiB, kBasicData, id2, "b")})},
      {"GPT entry over the primary entry array", gpt_layout({gpt_entry(512, kMiB, kBasicData, id1, "a")})},
      {"GPT entry into the backup table", gpt_layout({gpt_entry(63 * kMiB, kMiB, kBasicData, id1, "a")})},
      {"GPT entry not on a sector", gpt_layout({gpt_entry(kMiB + 100, kMiB, kBasicData, id1, "a")})},
      {"MBR entry past the end", mbr_layout({mbr_entry(60 * kMiB, 8 * kMiB, 7)})},
      {"a fifth primary",
       mbr_layout({mbr_entry(1 * kMiB, kMiB, 7), mbr_entry(2 * kMiB, kMiB, 7), mbr_entry(3 * kMiB, kMiB, 7),
                   mbr_entry(4 * kMiB, kMiB, 7), mbr_entry(5 * kMiB, kMiB, 7)})},
      {"overlapping primaries", mbr_layout({mbr_entry(1 * kMiB, 4 * kMiB, 7), mbr_entry(3 * kMiB, kMiB, 7)})},
      {"overlapping logicals", mbr_layout({mbr_entry(1 * kMiB, 32 * kMiB, 5), mbr_entry(2 * kMiB, 4 * kMiB, 7),
                                           mbr_entry(5 * kMiB, 4 * kMiB, 7)})},
      {"MBR entry at sector 0", mbr_layout({mbr_entry(0, kMiB, 7)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(disk->set_drive_layout(c.layout), kErrorInvalidParameter);
    // The hash covers the whole image, so a write begun before the refusal would show up.
    EXPECT_EQ(sha256(path), before);
  }
}

TEST_F(PartitionTableWriteTest, CompactedMbrTableGetsAValidEbrChain) {
  const auto path = make_image(0, 128 * kMiB);
  auto disk = open(0);
  // What a partition creator hands in: the slots compacted, no links.
  const auto set = mbr_layout({
      mbr_entry(1 * kMiB, 16 * kMiB, 0x07, true),
      mbr_entry(17 * kMiB, 16 * kMiB, 0x0C),
      mbr_entry(33 * kMiB, 90 * kMiB, 0x0F),
      mbr_entry(34 * kMiB, 20 * kMiB, 0x07),
      mbr_entry(55 * kMiB, 20 * kMiB, 0x07),
  });
  // The caller gives no links, so the disk has to build the EBRs itself. The layout leaves room: 1
  // MiB between the start of the extended partition at 33 MiB and the first logical, and another
  // from 54 to 55 MiB before the second.
  ASSERT_EQ(disk->set_drive_layout(set), 0);
  EXPECT_NE(run("sfdisk -V " + quoted(path)).find("No errors detected."), std::string::npos);
  auto listed = parted(path);
  ASSERT_EQ(listed.size(), 5u);
  // parted starts logicals at 5 even when a primary slot is free, so 4 is missing here.
  const int parted_numbers[] = {1, 2, 3, 5, 6};
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(listed[i].number, parted_numbers[i]);
    EXPECT_EQ(static_cast<int64_t>(listed[i].start), set.partition_entry[i].starting_offset);
    EXPECT_EQ(static_cast<int64_t>(listed[i].size), set.partition_entry[i].partition_length);
    EXPECT_EQ(listed[i].flags.find("boot") != std::string::npos, set.partition_entry[i].mbr.boot_indicator);
  }
  EXPECT_EQ(read_bytes(path, 440, 4), (std::vector<uint8_t>{0x55, 0x1e, 0xed, 0x5e}));

  // Read back (with its link and empty entries), compacted again with one
  // logical more: the chain takes it.
  auto read = layout(0);
  // Four slots of the MBR and four for each of the two EBRs.
  ASSERT_EQ(read.partition_entry.size(), 12u);
  DriveLayoutInformationEx grown = mbr_layout({});
  for (const auto& entry : read.partition_entry) {
    // Type 0 marks an empty slot. The old link has a type and is kept, so grown holds six entries
    // read back, the link among them, before the new logical is added.
    if (entry.mbr.partition_type != 0) grown.partition_entry.push_back(entry);
  }
  grown.partition_entry.push_back(mbr_entry(80 * kMiB, 30 * kMiB, 0x07));
  ASSERT_EQ(disk->set_drive_layout(grown), 0);
  EXPECT_NE(run("sfdisk -V " + quoted(path)).find("No errors detected."), std::string::npos);
  listed = parted(path);
  // Seven entries went in and six partitions come out: the stale link must not turn into a
  // partition.
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ(listed[5].number, 7);
  EXPECT_EQ(static_cast<int64_t>(listed[5].start), 80 * kMiB);
  EXPECT_EQ(static_cast<int64_t>(listed[5].size), 30 * kMiB);
  read = layout(0);
  // Four slots of the MBR and three EBRs of four. Entry 12 is the first slot of the third EBR.
  ASSERT_EQ(read.partition_entry.size(), 16u);
  EXPECT_EQ(read.partition_entry[12].partition_number, 5u); // after two primaries and two logicals
}

TEST_F(PartitionTableWriteTest, MbrPartitionsMayStartBelowTheFirstMebibyte) {
  // Where Windows puts them on small disks: 64 KiB, and the old 63 sectors.
  const auto path = make_image(0, 64 * kMiB);
  auto disk = open(0);
  // The first partition starts at sector 128. The logical lies 63 sectors after the start of the
  // extended partition, which leaves room for the EBR in front of it.
  const auto set = mbr_layout({
      mbr_entry(64 * 1024, 8 * kMiB, 0x07, true),
      mbr_entry(9 * kMiB, 20 * kMiB, 0x0F),
      mbr_entry(9 * kMiB + 63 * 512, 10 * kMiB, 0x07),
  });
  ASSERT_EQ(disk->set_drive_layout(set), 0);
  EXPECT_NE(run("sfdisk -V " + quoted(path)).find("No errors detected."), std::string::npos);
  const auto listed = parted(path);
  ASSERT_EQ(listed.size(), 3u);
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<int64_t>(listed[i].start), set.partition_entry[i].starting_offset);
    EXPECT_EQ(static_cast<int64_t>(listed[i].size), set.partition_entry[i].partition_length);
  }
  // The table sector itself stays out of reach.
  EXPECT_NE(disk->set_drive_layout(mbr_layout({mbr_entry(0, 8 * kMiB, 0x07)})), 0);
}

TEST_F(PartitionTableWriteTest, ChangingTheStyleLeavesNoTraceOfTheOldOne) {
  const auto path = make_image(0, 32 * kMiB);
  auto disk = open(0);
  const auto gpt = gpt_layout({gpt_entry(kMiB, kMiB, kBasicData, "D0000000-0000-0000-0000-000000000001", "x")});
  ASSERT_EQ(disk->set_drive_layout(gpt), 0);
  ASSERT_EQ(disk->set_drive_layout(mbr_layout({mbr_entry(kMiB, 4 * kMiB, 0x07)})), 0);
  // parted's machine-readable output names the table type between colons.
  EXPECT_NE(run("parted -m -s " + quoted(path) + " unit B print").find(":msdos:"), std::string::npos);
  EXPECT_NE(read_bytes(path, 512, 8), (std::vector<uint8_t>{'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'}));
  // The backup header in the last sector must go too, since tools can rebuild a GPT from it.
  EXPECT_NE(read_bytes(path, 32 * kMiB - 512, 8), (std::vector<uint8_t>{'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'}));
  EXPECT_EQ(layout(0).partition_style, kPartitionStyleMbr);

  // Going back to GPT must also work over the MBR just written, and sgdisk then checks both copies
  // of the table.
  ASSERT_EQ(disk->set_drive_layout(gpt), 0);
  EXPECT_NE(run("parted -m -s " + quoted(path) + " unit B print").find(":gpt:"), std::string::npos);
  expect_sgdisk_verifies(path);
}

TEST_F(PartitionTableWriteTest, DeleteLeavesARawDiskAndCreateMbrASignedSector) {
  struct Case {
    const char* what;
    uint32_t number;
    int sector;
  };
  for (const Case c : {Case{"512-byte sectors", 0, 512}, Case{"4096-byte sectors", 1, 4096}}) {
    SCOPED_TRACE(c.what);
    const auto path = make_image(c.number, 32 * kMiB);
    auto disk = open(c.number);
    // A GPT is written first so that the delete has a protective MBR, a primary header and a
    // backup header to clear.
    ASSERT_EQ(disk->set_drive_layout(
                  gpt_layout({gpt_entry(kMiB, kMiB, kBasicData, "C0000000-0000-0000-0000-000000000001", "x")})),
              0);
    ASSERT_EQ(disk->delete_drive_layout(), 0);
    EXPECT_EQ(layout(c.number).partition_style, kPartitionStyleRaw);
    // From byte 446 on, 64 bytes of table records and the two signature bytes, 66 in all.
    EXPECT_EQ(read_bytes(path, 446, 66), std::vector<uint8_t>(66, 0));
    // The primary header is in the second sector and the backup in the last one, so both places
    // move with the sector size.
    EXPECT_EQ(read_bytes(path, c.sector, 8), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(read_bytes(path, 32 * kMiB - c.sector, 8), std::vector<uint8_t>(8, 0));

    CreateDiskParameters create;
    create.partition_style = kPartitionStyleMbr;
    create.mbr_signature = 0xA1B2C3D4;
    ASSERT_EQ(disk->create_disk(create), 0);
    // The signature bytes stay at 510 and 511 even with 4096-byte sectors, so the first 512 bytes
    // are enough.
    auto sector = read_bytes(path, 0, 512);
    std::vector<uint8_t> expected(512, 0);
    // The signature is stored little-endian, so 0xA1B2C3D4 begins with D4. Everything else up to
    // the closing 55 AA must be zero, boot code included.
    expected[440] = 0xD4, expected[441] = 0xC3, expected[442] = 0xB2, expected[443] = 0xA1;
    expected[510] = 0x55, expected[511] = 0xAA;
    EXPECT_EQ(sector, expected);
    auto read = layout(c.number);
    EXPECT_EQ(read.partition_style, kPartitionStyleMbr);
    EXPECT_EQ(read.mbr.signature, 0xA1B2C3D4u);
    EXPECT_EQ(read.partition_entry.size(), 4u);
  }
}

// A table change makes its own disk durable, not the whole host: a sync()
// waits for every other file's dirty pages as well.
TEST_F(PartitionTableWriteTest, TableChangesSyncNoWholeFileSystem) {
  struct Case {
    const char* what;
    std::function<int32_t(DiskHandle&)> change;
  };
  // The cases share one disk and run in this order, so each change works on what the one before
  // left: the delete, for example, removes the MBR table.
  const Case cases[] = {
      {"GPT layout",
       [](DiskHandle& disk) {
         return disk.set_drive_layout(
             gpt_layout({gpt_entry(kMiB, kMiB, kBasicData, "E0000000-0000-0000-0000-000000000001", "x")}));
       }},
      {"MBR layout", [](DiskHandle& disk) { return disk.set_drive_layout(mbr_layout({mbr_entry(kMiB, kMiB, 0x07)})); }},
      {"delete", [](DiskHandle& disk) { return disk.delete_drive_layout(); }},
      {"create GPT",
       [](DiskHandle& disk) {
         CreateDiskParameters create;
         create.partition_style = kPartitionStyleGpt;
         create.gpt_disk_id = kDiskId;
         create.gpt_max_partition_count = 128;
         return disk.create_disk(create);
       }},
      {"create MBR",
       [](DiskHandle& disk) {
         CreateDiskParameters create;
         create.partition_style = kPartitionStyleMbr;
         create.mbr_signature = 0x5eed1e55;
         return disk.create_disk(create);
       }},
  };
  make_image(0, 32 * kMiB);
  auto disk = open(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // If the filter cannot be installed, the change never runs and the -1 fails the second check.
    int32_t result = -1;
    // The worker thread writes result through the reference. It can be read afterwards because the
    // thread is joined before the count is returned.
    EXPECT_EQ(host_syncs_during([&] { result = c.change(*disk); }), 0);
    EXPECT_EQ(result, 0);
  }
}

} // namespace
} // namespace platform
