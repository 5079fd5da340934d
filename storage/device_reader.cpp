/*
 * Opens a raw device and stacks readers on it, retrying reads that fail because the device is not
 * ready. create_device_reader checks the range, opens the device, asks for its sector size and
 * then wraps the reader for alignment and range. Within a read, do_read loops while
 * should_retry_read decides, pauses and, if asked, reopens. Both rely on the reader's position,
 * which open() uses to put a new handle where the failed read began.
 */
#include "storage/device_reader.h"

#include <limits>
#include <thread>

#include "common/errors.h"
#include "common/logging.h"
#include "common/win32_category.h"
#include "platform/win_error.h"
#include "storage/aligned_reader.h"

namespace virel {
namespace {

std::chrono::steady_clock::time_point retry_deadline(int64_t delay_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (delay_ms <= 0) return now;
  // The delay is compared with what is left of the clock's range, because adding a huge delay to
  // now would overflow the time point. Such a delay waits until the last time the clock can
  // express.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  if (delay_ms >= room) return Clock::time_point::max();
  return now + std::chrono::milliseconds(delay_ms);
}

// Checks the category as well as the number, since the same value in another category means a
// different error.
bool is_not_ready(std::error_code error) {
  return error.category() == win32_category() && error.value() == platform::kErrorNotReady;
}

} // namespace

FileDescriptorReader::FileDescriptorReader(DeviceReaderOptions options, std::string device_path,
                                           std::shared_ptr<platform::BlockDeviceLayer> layer)
    : options_(options),
      device_path_(std::move(device_path)),
      layer_(layer ? std::move(layer) : platform::current_block_device_layer()),
      wait_until_([](std::chrono::steady_clock::time_point deadline) { std::this_thread::sleep_until(deadline); }) {}

FileDescriptorReader::~FileDescriptorReader() = default;

// Serves both the first opening and the reopening during a retry. It refuses to run while a device
// is held, so a retry has to drop the old one first.
ErrorOr<platform::BlockDevice*> FileDescriptorReader::open() {
  if (device_) {
    log_error("FileDescriptorReader::open(): source already open");
    return VR_INTERNAL_ERROR;
  }
  // Read access only: the reader reads back what the restore wrote and
  // must never be able to change the target.
  std::unique_ptr<platform::BlockDevice> device;
  if (int32_t error = layer_->open(device_path_, device)) {
    log_error_code(error, "CreateFile() failed for volume `{}`:", device_path_);
    return make_win32_error(error);
  }
  // Stored before the seek, so a failed placement leaves the device open; the retry path clears it
  // for that reason.
  device_ = std::move(device);

  const auto expected = static_cast<uint64_t>(position);
  uint64_t reached = 0;
  if (int32_t error = device_->seek(expected, reached)) {
    log_error_code(error, "FileDescriptorReader::open(): seek to {} failed:", expected);
    return make_win32_error(error);
  }
  // A seek can report success and still end elsewhere; reading on from there would return bytes of
  // the wrong offset.
  if (reached != expected) {
    log_error("failed to seek to expected position: got {} expected {}", reached, expected);
    return VR_SEEK_FAILURE;
  }
  return device_.get();
}

ErrorOr<uint64_t> FileDescriptorReader::do_seek(int64_t target) {
  if (!device_) {
    log_error("FileDescriptorReader::do_seek(): source not open");
    return VR_INTERNAL_ERROR;
  }
  // Negative targets are taken as the start of the device.
  const uint64_t wanted = target < 0 ? 0 : static_cast<uint64_t>(target);
  uint64_t reached = 0;
  if (int32_t error = device_->seek(wanted, reached)) {
    log_error_code(error, "FileDescriptorReader::do_seek(): seek to {} failed:", wanted);
    return make_win32_error(error);
  }
  return reached;
}

ErrorOr<size_t> FileDescriptorReader::do_read(uint8_t* buffer, uint64_t count) {
  if (!device_) {
    log_error("FileDescriptorReader::do_read(): source not open");
    return VR_INTERNAL_ERROR;
  }
  // attempt counts the failures of this one call, so each do_read starts with its full number of
  // retries.
  for (uint32_t attempt = 1;; ++attempt) {
    uint64_t done = 0;
    const int32_t failure = device_->read(buffer, count, done);
    if (failure == platform::kErrorSuccess) return static_cast<size_t>(done);

    const std::error_code error = make_win32_error(failure);
    ErrorOr<bool> retry = should_retry_read(error, attempt);
    // A failed reopening ends the read with the reopening's error, not with the not-ready error
    // that led to it.
    if (!retry.has_value()) return retry.error();
    if (!retry.value()) {
      log_error_code(failure, "FileDescriptorReader::do_read(): read of {} bytes at offset {} failed:", count,
                     position);
      return error;
    }
    // The device (the same one, or a reopened one placed at position) reads
    // again from where the failed read started.
  }
}

ErrorOr<bool> FileDescriptorReader::should_retry_read(std::error_code error, uint32_t attempt) {
  // attempt starts at 1: with max_retries 2, the first and second failures are retried and the
  // third is returned, which makes three reads at most. With max_retries 0 the first failure is
  // final. Errors other than not-ready are not retried.
  if (!is_not_ready(error) || attempt > options_.max_retries) return false;
  log_warning("ERROR_NOT_READY on volume read (offset {}), will retry in {} seconds ({}/{})", position,
              options_.retry_delay_ms / 1000, attempt, options_.max_retries);
  if (options_.reopen_on_retry) {
    log_debug("FileDescriptorReader::should_retry_read(): closing handle");
    // The handle is given up before the pause, so the device is not held open by this reader while
    // it waits.
    device_.reset();
  }
  if (options_.retry_delay_ms > 0) wait_until_(retry_deadline(options_.retry_delay_ms));
  if (options_.reopen_on_retry) {
    log_debug("FileDescriptorReader::should_retry_read(): recreating handle");
    ErrorOr<platform::BlockDevice*> reopened = open();
    if (!reopened.has_value()) {
      log_error("FileDescriptorReader::should_retry_read(): failed to recreate handle - {}",
                reopened.error().message());
      device_.reset(); // later reads fail as "source not open"
      return reopened.error();
    }
  }
  return true;
}

ErrorOr<uint32_t> get_logical_sector_size(platform::BlockDevice& device) {
  uint32_t size = 0;
  int32_t error = device.logical_sector_size(size);
  // A reported size of 0 is turned into an error here, because the value becomes the
  // AlignedReader's alignment, which must not be 0.
  if (error == platform::kErrorSuccess && size == 0) error = platform::kErrorInvalidData;
  if (error) {
    log_error_code(error, "failed to get disk alignment information using IOCTL_STORAGE_QUERY_PROPERTY");
    return make_win32_error(error);
  }
  return size;
}

std::error_code allow_extended_dasd_io(platform::BlockDevice& device) {
  if (int32_t error = device.allow_extended_dasd_io()) {
    log_error_code(error, "DeviceIoControl(FSCTL_ALLOW_EXTENDED_DASD_IO) failed:");
    return make_win32_error(error);
  }
  return {};
}

std::error_code set_low_io_priority(platform::BlockDevice& device) {
  if (int32_t error = device.set_low_io_priority()) {
    log_error_code(error, "SetFileInformationByHandle() failed:");
    return make_win32_error(error);
  }
  return {};
}

ErrorOr<std::unique_ptr<RestrictedReader>> create_device_reader(const std::string& path, uint64_t offset,
                                                                std::optional<uint64_t> size,
                                                                const DeviceReaderOptions& options) {
  // Makes sure offset + size cannot wrap, which the set_size call below depends on. The
  // subtraction itself cannot go below zero.
  if (size && *size > std::numeric_limits<uint64_t>::max() - offset) {
    log_error("create_device_reader() - range at {} of {} bytes is past any device", offset, *size);
    return VR_INVALID_PARAMETER;
  }
  auto reader = std::make_unique<FileDescriptorReader>(options, path);
  ErrorOr<platform::BlockDevice*> device = reader->open();
  if (!device.has_value()) return device.error();

  ErrorOr<uint32_t> sector_size = get_logical_sector_size(*device.value());
  if (!sector_size.has_value()) {
    log_error("failed to determine sector size for device: {}", sector_size.error().message());
    return sector_size.error();
  }
  // The priority and the extended I/O setting are optional: a failure is logged as a warning and
  // the reader is still built. The sector size is not, since alignment depends on it.
  if (options.low_priority_io) {
    if (std::error_code error = set_low_io_priority(*device.value())) {
      log_warning("failed to set low IO priority hint: {}", error.message());
    }
  }
  if (std::error_code error = allow_extended_dasd_io(*device.value())) {
    log_warning("failed to turn on extended DASD IO: {}", error.message());
  }
  // The inner reader counts from the start of the device, so it gets the end of the range and not
  // its length: offset 4096 with size 1000 gives 5096.
  if (size) reader->set_size(offset + *size);

  auto aligned = std::make_unique<AlignedReader>(std::move(reader), sector_size.value());
  // The offset may lie inside a sector; the AlignedReader below turns such accesses into
  // whole-sector ones.
  return RestrictedReader::create(std::move(aligned), offset, size);
}

} // namespace virel
