#pragma once
// FaultInjectingBlockDeviceLayer: a device layer for tests. It opens devices
// through an inner layer (the host's by default, on image files) and, as
// scripted, fails calls with a given Windows error before they reach the
// inner device, reports another logical sector size, and records what its
// devices were asked. Safe from several threads; devices it opened keep
// working after the layer is gone.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/block_device.h"

namespace platform {

class FaultInjectingBlockDeviceLayer final : public BlockDeviceLayer {
public:
  enum class Call { open, read, seek, sector_size, low_io_priority, extended_dasd_io, count_ };

  struct Read {
    uint64_t offset; // the device position the read started at
    uint64_t count;  // bytes asked
    uint64_t done;   // bytes delivered
    int32_t error;   // 0, or the error returned
  };

  explicit FaultInjectingBlockDeviceLayer(std::shared_ptr<BlockDeviceLayer> inner = host_block_device_layer());

  // After `skip` further calls of this kind have gone through, the next
  // `times` calls fail with error. A later script for the same call
  // replaces an earlier one.
  void fail(Call call, int32_t error, uint32_t times = 1, uint32_t skip = 0);
  // Every device reports this logical sector size (0: the inner device's).
  void set_sector_size(uint32_t size);

  // Every read of every device, in order, failed ones included.
  std::vector<Read> reads() const;
  // How many calls of the kind were made, failed ones included.
  uint32_t calls(Call call) const;
  // Devices open now.
  uint32_t open_devices() const;
  void clear_record();

  int32_t open(const std::string& path, std::unique_ptr<BlockDevice>& device) override;

  struct State;

private:
  std::shared_ptr<State> state_;
};

} // namespace platform
