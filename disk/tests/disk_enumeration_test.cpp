/*
 * Scripts a machine with a set of disks and checks which disk numbers two passes leave in a
 * caller's list. enumerate_disk_numbers appends disks the list lacks, and
 * enumerate_fixed_disk_numbers takes out those with a surprise-removal policy. Each test writes
 * the machine state first, makes images for the disks that should open, runs a pass inside a log
 * capture, then compares both the list and the logged lines.
 */
#include "disk/disk_enumeration.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "disk/tests/logged_lines.h"
#include "platform/testing/disk_image_tools.h"

namespace virel {
namespace {

using testing::error_text;
using testing::logged;
using testing::LogLine;

using DiskEnumerationTest = platform::disk_testing::MachineFolderTest;

TEST_F(DiskEnumerationTest, AddsTheDisksVolumeEnumerationMissed) {
  // Disk 3 is in the list already and must not be added twice; 1 and 0 are appended in the order
  // the machine reports them. The entries with device_type 2 and with number 4294967295 open but
  // are refused, each with a logged code of 0. Disk 6 gives the last error.
  write_state(R"({"disks": [
    {"number": 3}, {"number": 1}, {"device_type": 2, "number": 4}, {"number": 4294967295}, {"number": 0},
    {"number": 6}
  ]})");
  for (uint32_t n : {0, 1, 3}) make_image(n, 1024 * 1024); // disk 6 has no image and does not open
  std::vector<uint32_t> numbers = {3};                     // a disk with a volume
  testing::LogCapture log;
  enumerate_disk_numbers(numbers);
  EXPECT_EQ(numbers, (std::vector<uint32_t>{3, 1, 0}));
  EXPECT_EQ(logged(log, 'E'), (std::vector<LogLine>{{'E', "Unable to get disk number: 0"},
                                                    {'E', "Unable to get disk number: 0"},
                                                    {'E', "Unable to CreateFile: 2"}}));
}

TEST_F(DiskEnumerationTest, FailuresLeaveTheListAlone) {
  write_state(R"({"disks": [{"number": 0}, {"number": 1}],
    "faults": [{"interface": "disk", "operation": "device_number", "disk": 1, "error": 31}]})");
  make_image(0, 1024 * 1024);
  make_image(1, 1024 * 1024);
  std::vector<uint32_t> numbers;
  {
    testing::LogCapture log;
    enumerate_disk_numbers(numbers);
    EXPECT_EQ(numbers, (std::vector<uint32_t>{0}));
    EXPECT_EQ(logged(log, 'E'), (std::vector<LogLine>{{'E', "Unable to get disk number: 31"}}));
  }
  write_state(R"({"disks": [{"number": 0}, {"number": 1}],
    "faults": [{"interface": "setupapi", "operation": "class_list", "error": 5}]})");
  for (auto pass : {enumerate_disk_numbers, enumerate_fixed_disk_numbers}) {
    // Refilled for each pass, so a change made by the first cannot hide in the second.
    numbers = {7, 2};
    testing::LogCapture log;
    pass(numbers);
    EXPECT_EQ(numbers, (std::vector<uint32_t>{7, 2}));
    EXPECT_EQ(logged(log, 'E'), (std::vector<LogLine>{{'E', "SetupDiGetClassDevs failed. " + error_text(5)}}));
  }
}

TEST_F(DiskEnumerationTest, SurpriseRemovalPolicyExcludesTheDisk) {
  // Disk 2 shares bus type 7 with disk 1 yet stays, and disk 5 has no bus type yet is flagged: the
  // policy value decides, 3 against 2. The log counts devices by position, so disk 5 appears as
  // device 3.
  write_state(R"({"disks": [
    {"number": 0},
    {"number": 1, "removal_policy": 3, "bus_type": 7, "removable_media": true},
    {"number": 2, "removal_policy": 2, "bus_type": 7},
    {"number": 5, "removal_policy": 3}
  ]})");
  for (uint32_t n : {0, 1, 2, 5}) make_image(n, 1024 * 1024);
  const std::vector<LogLine> policy_lines = {
      {'I', "attempt to exclude removable drives"},
      {'I', "device 1 SPDRP_REMOVAL_POLICY: 3"},
      {'I', "treating device 1 as removable disk, because of <CM_REMOVAL_POLICY_EXPECT_SURPRISE_REMOVAL> policy"},
      {'I', "device 2 SPDRP_REMOVAL_POLICY: 2"},
      {'I', "device 3 SPDRP_REMOVAL_POLICY: 3"},
      {'I', "treating device 3 as removable disk, because of <CM_REMOVAL_POLICY_EXPECT_SURPRISE_REMOVAL> policy"},
  };
  {
    std::vector<uint32_t> numbers = {2, 1, 0}; // disk 5 is not listed: passed over silently
    testing::LogCapture log;
    enumerate_fixed_disk_numbers(numbers);
    EXPECT_EQ(numbers, (std::vector<uint32_t>{2, 0}));
    auto expected = policy_lines;
    // The exclusion is logged right after device 1 is judged, before device 2 is read, hence index
    // 3.
    expected.insert(expected.begin() + 3, {'I', "excluded removable disk 1 due to Removal policy"});
    EXPECT_EQ(logged(log), expected);
  }
  {
    // With nothing to remove, the devices are still walked and judged, but no exclusion line
    // follows.
    std::vector<uint32_t> numbers;
    testing::LogCapture log;
    enumerate_fixed_disk_numbers(numbers);
    EXPECT_TRUE(numbers.empty());
    EXPECT_EQ(logged(log), policy_lines);
  }
  // A policy that cannot be read keeps the disk, even though its scripted value is 3.
  write_state(R"({"disks": [{"number": 1, "removal_policy": 3}],
    "faults": [{"interface": "setupapi", "operation": "removal_policy", "error": 13}]})");
  std::vector<uint32_t> numbers = {1};
  testing::LogCapture log;
  enumerate_fixed_disk_numbers(numbers);
  EXPECT_EQ(numbers, (std::vector<uint32_t>{1}));
  EXPECT_EQ(logged(log), (std::vector<LogLine>{{'I', "attempt to exclude removable drives"},
                                               {'E', "Unable to check SPDRP_REMOVAL_POLICY " + error_text(13)}}));
}

} // namespace
} // namespace virel
