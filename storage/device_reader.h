#pragma once
// Readers over raw disks, volumes and disk image files.
//
// create_device_reader builds the stack RestrictedReader -> AlignedReader ->
// FileDescriptorReader, each owning the next: the device opened read-only
// through the current block device layer (platform/block_device.h), every
// access aligned to the device's logical sector size, and the byte range the
// caller asked for. The restore reads back through it what it already wrote
// to a target disk.
//
// FileDescriptorReader retries reads that fail with ERROR_NOT_READY as its
// options say, pausing (and, when asked, closing and reopening the device)
// between tries. Failures are logged once and returned as Windows-numbered
// codes of win32_category() or VrError codes. One thread at a time; the
// retry pause blocks the reading thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/block_device.h"
#include "storage/reader.h"
#include "storage/restricted_reader.h"

namespace virel {

struct DeviceReaderOptions {
  uint32_t max_retries = 0;     // retries of a read that failed with ERROR_NOT_READY
  int64_t retry_delay_ms = 0;   // pause before each retry; 0 or less: none
  bool reopen_on_retry = false; // close the device before the pause, open it again after
  bool low_priority_io = false; // ask for the lowest I/O priority
};

class FileDescriptorReader : public SeekableReader {
public:
  // Made closed, at position 0, without a size; open() opens the device.
  FileDescriptorReader(DeviceReaderOptions options, std::string device_path,
                       std::shared_ptr<platform::BlockDeviceLayer> layer = platform::current_block_device_layer());
  ~FileDescriptorReader() override;

  std::optional<uint64_t> size() override { return size_; }
  ErrorOr<uint64_t> do_seek(int64_t target) override;
  ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) override;

  // Opens the device, placed at the reader's position. Fails with
  // VR_INTERNAL_ERROR when already open, the layer's error when the device
  // cannot be opened, VR_SEEK_FAILURE when it cannot be placed (it then
  // stays open).
  ErrorOr<platform::BlockDevice*> open();
  // Whether the read that failed with error, the attempt-th failure within
  // one do_read, is to be tried again; pauses (and reopens) before saying so.
  ErrorOr<bool> should_retry_read(std::error_code error, uint32_t attempt);

  // The end of the readable range; none: unknown.
  void set_size(std::optional<uint64_t> size) { size_ = size; }
  bool is_open() const noexcept { return device_ != nullptr; }
  const std::string& device_path() const noexcept { return device_path_; }

  // Tests: how the retry pause waits for its deadline (by default the
  // thread sleeps until then).
  using WaitUntil = std::function<void(std::chrono::steady_clock::time_point)>;
  void set_wait_for_testing(WaitUntil wait) { wait_until_ = std::move(wait); }

private:
  DeviceReaderOptions options_;
  std::string device_path_; // a copy: the reader never depends on the caller's string
  std::shared_ptr<platform::BlockDeviceLayer> layer_;
  std::unique_ptr<platform::BlockDevice> device_;
  std::optional<uint64_t> size_;
  WaitUntil wait_until_;
};

// IOCTL_STORAGE_QUERY_PROPERTY's BytesPerLogicalSector of the device.
ErrorOr<uint32_t> get_logical_sector_size(platform::BlockDevice& device);
[[nodiscard]] std::error_code allow_extended_dasd_io(platform::BlockDevice& device);
[[nodiscard]] std::error_code set_low_io_priority(platform::BlockDevice& device);

// The bytes [offset, offset + size) of the device at path (to its end
// without a size). Fails with the open's or the sector size query's error.
ErrorOr<std::unique_ptr<RestrictedReader>> create_device_reader(const std::string& path, uint64_t offset,
                                                                std::optional<uint64_t> size,
                                                                const DeviceReaderOptions& options);

} // namespace virel
