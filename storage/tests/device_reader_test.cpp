// FileDescriptorReader and create_device_reader over image files, with the
// device layer's faults scripted by FaultInjectingBlockDeviceLayer.

#include "storage/device_reader.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/tests/log_capture.h"
#include "common/tests/test_files.h"
#include "common/win32_category.h"
#include "platform/testing/fault_injecting_block_device.h"
#include "platform/win_error.h"

namespace virel {
namespace {

using Call = platform::FaultInjectingBlockDeviceLayer::Call;
using testing::seeded_bytes;
using testing::TempFolder;
using testing::write_file;

// Every test gets its own 64 KiB image file and a device layer that counts calls and fails them on
// request. Tests of FileDescriptorReader pass the layer in through make_reader(); those of
// create_device_reader() install it globally first, because that function takes no layer.
class DeviceReaderTest : public ::testing::Test {
protected:
  void SetUp() override {
    data_ = seeded_bytes(64 * 1024, 3);
    path_ = (folder_ / "disk.img").string();
    write_file(path_, data_);
    layer_ = std::make_shared<platform::FaultInjectingBlockDeviceLayer>();
  }
  // The installed layer is global, so it is taken out after every test; otherwise the next one
  // would still run on this test's layer and its scripted faults.
  void TearDown() override { platform::set_block_device_layer(nullptr); }

  // The reader is returned unopened, so a test can check that state or script faults before
  // open(). The options are, in order, the number of retries, the delay in milliseconds, whether
  // to reopen on a retry, and low IO priority.
  std::unique_ptr<FileDescriptorReader> make_reader(DeviceReaderOptions options) {
    auto reader = std::make_unique<FileDescriptorReader>(options, path_, layer_);
    // Replaces the real pause by a record of its deadline, so delays cost the tests no time. The
    // lambda holds the fixture's this pointer, so a reader must not outlive the fixture.
    reader->set_wait_for_testing(
        [this](std::chrono::steady_clock::time_point deadline) { waits_.push_back(deadline); });
    return reader;
  }

  TempFolder folder_;
  std::string data_;
  std::string path_;
  std::shared_ptr<platform::FaultInjectingBlockDeviceLayer> layer_;
  std::vector<std::chrono::steady_clock::time_point> waits_;
};

TEST_F(DeviceReaderTest, NotReadyReadsAreRetriedAsTheOptionsSay) {
  // failures is how many reads the layer fails before it lets one through. A device that never
  // gets ready is read max_retries + 1 times, so 3 retries make 4 reads. With reopen each retry
  // adds an open to the first one: two failures give 3 reads and 3 opens. An error other than not
  // ready is returned after a single read.
  struct Case {
    const char* what;
    uint32_t max_retries;
    bool reopen;
    int32_t error;
    uint32_t failures;
    int32_t result; // 0: the data
    size_t device_reads;
    uint32_t opens;
  } cases[] = {
      {"no retries", 0, false, platform::kErrorNotReady, 1, platform::kErrorNotReady, 1, 1},
      {"never ready", 3, false, platform::kErrorNotReady, 100, platform::kErrorNotReady, 4, 1},
      {"ready at the third try", 3, false, platform::kErrorNotReady, 2, 0, 3, 1},
      {"ready after reopening", 3, true, platform::kErrorNotReady, 2, 0, 3, 3},
      {"ready at the last try", 2, true, platform::kErrorNotReady, 2, 0, 3, 3},
      {"another error", 3, true, platform::kErrorIoDevice, 1, platform::kErrorIoDevice, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one layer, so its record is cleared for the counts below to cover this row
    // only.
    layer_->clear_record();
    auto reader = make_reader({c.max_retries, 0, c.reopen, false});
    ASSERT_TRUE(reader->open().has_value());
    ASSERT_TRUE(reader->seek(1000, 0).has_value());
    layer_->fail(Call::read, c.error, c.failures);

    std::vector<uint8_t> buffer(500);
    ErrorOr<size_t> got = reader->read(buffer.data(), buffer.size());
    if (c.result == 0) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_EQ(got.value(), 500u);
      EXPECT_EQ(std::memcmp(buffer.data(), data_.data() + 1000, 500), 0); // from where the failed read started
      EXPECT_EQ(reader->position, 1500);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), make_win32_error(c.result));
      // A failed read must leave the position where it was, so that the caller can try the same
      // range again.
      EXPECT_EQ(reader->position, 1000);
    }
    EXPECT_EQ(layer_->calls(Call::read), c.device_reads);
    EXPECT_EQ(layer_->calls(Call::open), c.opens);
    // Each attempt has to start at the old position, also on a device that has just been reopened.
    for (const auto& read : layer_->reads()) EXPECT_EQ(read.offset, 1000u);
    // Drops the failures that were not used up. The row that is never ready consumes 4 of its 100,
    // and the other 96 would hit the rows after it.
    layer_->fail(Call::read, 0, 0);
  }
  EXPECT_TRUE(waits_.empty()); // no delay: no pause
}

TEST_F(DeviceReaderTest, ShouldRetryReadChecksCategoryAttemptAndPauses) {
  testing::LogCapture log;
  auto reader = make_reader({3, 2500, false, false});
  ASSERT_TRUE(reader->open().has_value());
  ASSERT_TRUE(reader->seek(4096, 0).has_value());

  // 21 is also the number of ERROR_NOT_READY, but in the generic category it means something else,
  // so comparing the number alone would retry wrongly.
  EXPECT_FALSE(reader->should_retry_read(std::error_code(21, std::generic_category()), 1).value());
  EXPECT_FALSE(reader->should_retry_read(make_win32_error(platform::kErrorIoDevice), 1).value());
  // Attempts count from 1 and the limit is inclusive: with 3 retries attempt 3 is still allowed,
  // as shown below, and attempt 4 is not.
  EXPECT_FALSE(reader->should_retry_read(make_win32_error(platform::kErrorNotReady), 4).value());
  // A refusal must come back at once, without a pause.
  EXPECT_TRUE(waits_.empty());

  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(reader->should_retry_read(make_win32_error(platform::kErrorNotReady), 3).value());
  ASSERT_EQ(waits_.size(), 1u);
  // The time was taken before the call, so the deadline can't be less than 2500 ms after it. The
  // extra second above leaves room for a slow machine.
  EXPECT_GE(waits_[0] - before, std::chrono::milliseconds(2500));
  EXPECT_LT(waits_[0] - before, std::chrono::milliseconds(3500));
  // The message gives whole seconds, so 2500 ms appears as 2, while the deadline checked above
  // keeps the full delay.
  EXPECT_NE(log.text().find("ERROR_NOT_READY on volume read (offset 4096), will retry in 2 seconds (3/3)"),
            std::string::npos)
      << log.text();
  EXPECT_TRUE(reader->is_open()); // without reopen_on_retry the device stays

  // A delay past the clock's range waits until its end rather than wrapping.
  auto patient = make_reader({1, std::numeric_limits<int64_t>::max(), false, false});
  ASSERT_TRUE(patient->open().has_value());
  EXPECT_TRUE(patient->should_retry_read(make_win32_error(platform::kErrorNotReady), 1).value());
  // The fixture records the pauses of all its readers in one list, so this one comes second.
  ASSERT_EQ(waits_.size(), 2u);
  EXPECT_EQ(waits_[1], std::chrono::steady_clock::time_point::max());
}

TEST_F(DeviceReaderTest, AFailedReopenLeavesTheReaderClosed) {
  testing::LogCapture log;
  auto reader = make_reader({3, 0, true, false});
  ASSERT_TRUE(reader->open().has_value());
  layer_->fail(Call::read, platform::kErrorNotReady, 1);
  // Scripted after the first open() has succeeded, so it strikes the reopen that follows the
  // failed read.
  layer_->fail(Call::open, platform::kErrorAccessDenied, 1);

  uint8_t buffer[16];
  ErrorOr<size_t> got = reader->read(buffer, sizeof buffer);
  ASSERT_FALSE(got.has_value());
  // The caller gets the error of the reopen, not the not-ready error that led to it, and the
  // retries still left are not used.
  EXPECT_EQ(got.error(), make_win32_error(platform::kErrorAccessDenied));
  EXPECT_FALSE(reader->is_open());
  EXPECT_EQ(layer_->open_devices(), 0u);

  // Later calls don't try to open the device again; they report an internal error until someone
  // opens the reader.
  got = reader->read(buffer, sizeof buffer);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), make_error_code(VR_INTERNAL_ERROR));
  EXPECT_FALSE(reader->do_seek(10).has_value());
  const std::string text = log.text();
  EXPECT_NE(text.find("FileDescriptorReader::should_retry_read(): closing handle"), std::string::npos);
  EXPECT_NE(text.find("FileDescriptorReader::should_retry_read(): failed to recreate handle - Access is denied."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("FileDescriptorReader::do_read(): source not open"), std::string::npos);
  EXPECT_NE(text.find("FileDescriptorReader::do_seek(): source not open"), std::string::npos);
}

TEST_F(DeviceReaderTest, OpenStates) {
  testing::LogCapture log;
  auto reader = make_reader({});
  uint8_t buffer[4];
  EXPECT_EQ(reader->read(buffer, 4).error(), make_error_code(VR_INTERNAL_ERROR));
  ASSERT_TRUE(reader->open().has_value());
  // A second open() is refused and must leave the first device as it is, which the count of one
  // open device confirms.
  EXPECT_EQ(reader->open().error(), make_error_code(VR_INTERNAL_ERROR));
  EXPECT_NE(log.text().find("FileDescriptorReader::open(): source already open"), std::string::npos);
  EXPECT_EQ(layer_->open_devices(), 1u);
  reader.reset();
  EXPECT_EQ(layer_->open_devices(), 0u); // destroying the reader closes the device
}

TEST_F(DeviceReaderTest, CreateReadsTheRangeOfTheDevice) {
  platform::set_block_device_layer(layer_);
  // The range covers device bytes 1000 to 3999. The read below asks for 5000 bytes and must get
  // 3000, although the image goes on after them.
  ErrorOr<std::unique_ptr<RestrictedReader>> reader = create_device_reader(path_, 1000, uint64_t{3000}, {});
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  EXPECT_EQ((*reader)->size(), std::optional<uint64_t>(3000));
  std::vector<uint8_t> buffer(5000);
  ErrorOr<size_t> got = (*reader)->read(buffer.data(), buffer.size());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got.value(), 3000u);
  EXPECT_EQ(std::memcmp(buffer.data(), data_.data() + 1000, 3000), 0);
  EXPECT_EQ(layer_->calls(Call::low_io_priority), 0u);
  EXPECT_EQ(layer_->calls(Call::extended_dasd_io), 1u);

  ErrorOr<std::unique_ptr<RestrictedReader>> whole = create_device_reader(path_, 0, std::nullopt, {0, 0, true, true});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ((*whole)->size(), std::nullopt); // the device's end is where reads stop
  // The layer's counts add up over both readers; the first one left this at 0, so the single call
  // belongs to the second.
  EXPECT_EQ(layer_->calls(Call::low_io_priority), 1u);
  // The 100 bytes of extra room make the read run into the end of the device, which must give a
  // short count and not an error.
  std::vector<uint8_t> all(data_.size() + 100);
  got = (*whole)->read(all.data(), all.size());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got.value(), data_.size());
  EXPECT_EQ(std::memcmp(all.data(), data_.data(), data_.size()), 0);

  // 10 plus the largest 64-bit value wraps around to 9, an end before the start, so such a range
  // must be refused.
  EXPECT_EQ(create_device_reader(path_, 10, std::numeric_limits<uint64_t>::max(), {}).error(),
            make_error_code(VR_INVALID_PARAMETER));
}

// Errors from opening the device or finding its sector size make the creation fail. Errors from
// the priority hint or the extended DASD call are only logged, and the reader must work without
// them.
TEST_F(DeviceReaderTest, CreateFailuresAndWarnings) {
  platform::set_block_device_layer(layer_);
  struct Case {
    const char* what;
    std::string path;
    Call fault;
    // 0 means that no fault is scripted: the missing file fails by itself, with the system's
    // file-not-found error.
    int32_t error;
    bool succeeds;
    std::vector<std::string> logged;
  } cases[] = {
      {"missing device",
       (folder_ / "nothing").string(),
       Call::open,
       0,
       false,
       {"CreateFile() failed for volume `" + (folder_ / "nothing").string() +
        "`: Error: 0x2, Message: The system cannot find the file specified."}},
      {"sector size unknown",
       path_,
       Call::sector_size,
       1,
       false,
       {"failed to get disk alignment information using IOCTL_STORAGE_QUERY_PROPERTY Error: 0x1, Message: "
        "Incorrect function.",
        "failed to determine sector size for device: Incorrect function."}},
      {"no priority hint",
       path_,
       Call::low_io_priority,
       platform::kErrorNotSupported,
       true,
       {"SetFileInformationByHandle() failed: Error: 0x32", "failed to set low IO priority hint: "}},
      {"no extended DASD",
       path_,
       Call::extended_dasd_io,
       platform::kErrorInvalidParameter,
       true,
       {"DeviceIoControl(FSCTL_ALLOW_EXTENDED_DASD_IO) failed: Error: 0x57",
        "failed to turn on extended DASD IO: The parameter is incorrect."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LogCapture log;
    if (c.error != 0) layer_->fail(c.fault, c.error);
    ErrorOr<std::unique_ptr<RestrictedReader>> reader =
        create_device_reader(c.path, 0, std::nullopt, {0, 0, true, true});
    EXPECT_EQ(reader.has_value(), c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(reader.error(), make_win32_error(c.error != 0 ? c.error : platform::kErrorFileNotFound));
      // A sector size failure comes when the device is already open, so giving up has to close it
      // again.
      EXPECT_EQ(layer_->open_devices(), 0u);
    } else {
      uint8_t byte = 0;
      ASSERT_EQ((*reader)->read(&byte, 1).value(), 1u);
      EXPECT_EQ(byte, static_cast<uint8_t>(data_[0]));
    }
    const std::string text = log.text();
    // Each text is searched for as a part of the log, so a row may give just the beginning of a
    // message. The codes are logged in hex: error 87 appears as 0x57.
    for (const auto& line : c.logged) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

// The program's own read-back options (no retries, reopen, low priority)
// over a 4096-byte-sector device that is not ready.
TEST_F(DeviceReaderTest, NotReadyThroughTheWholeStack) {
  platform::set_block_device_layer(layer_);
  // Must come before the reader is created, since the sector size is asked for during creation.
  layer_->set_sector_size(4096);
  ErrorOr<std::unique_ptr<RestrictedReader>> reader = create_device_reader(path_, 0, std::nullopt, {0, 0, true, true});
  ASSERT_TRUE(reader.has_value());
  layer_->fail(Call::read, platform::kErrorNotReady);
  ASSERT_TRUE((*reader)->seek(5000, 0).has_value());
  uint8_t buffer[100];
  // No retries are allowed, so the first failure reaches the caller. The failed read must not move
  // the position, or the second one would not return the bytes at 5000.
  EXPECT_EQ((*reader)->read(buffer, sizeof buffer).error(), make_win32_error(platform::kErrorNotReady));
  ErrorOr<size_t> again = (*reader)->read(buffer, sizeof buffer);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(std::memcmp(buffer, data_.data() + 5000, sizeof buffer), 0);
  ASSERT_GE(layer_->reads().size(), 2u);
  // Bytes 5000 to 5099 lie inside the sector that runs from 4096 to 8191, so the small request
  // becomes one aligned read of that whole sector.
  EXPECT_EQ(layer_->reads()[0].offset, 4096u);
  EXPECT_EQ(layer_->reads()[0].count, 4096u);
}

} // namespace
} // namespace virel
