/*
 * Puts a wrapper around each device the inner layer opens, so that calls can be counted, failed or
 * recorded on their way through. Each wrapped call except native_handle first goes to
 * State::enter, which counts it and applies the script for its kind; only a zero result lets it go
 * on. The layer and its devices share one State, so a script set later also affects devices
 * already open. The State's mutex is released before the inner layer or device is called.
 */
#include "platform/testing/fault_injecting_block_device.h"

#include <array>
#include <mutex>

#include "platform/win_error.h"

namespace platform {

struct FaultInjectingBlockDeviceLayer::State {
  struct Script {
    int32_t error = kErrorSuccess;
    uint32_t times = 0;
    uint32_t skip = 0;
  };

  explicit State(std::shared_ptr<BlockDeviceLayer> layer) : inner(std::move(layer)) {}

  // Counts the call and tells whether it is to fail (0: go through).
  int32_t enter(Call call) {
    // Takes the mutex itself, and std::mutex is not recursive, so callers must not hold it.
    std::lock_guard lock(mutex);
    const auto index = static_cast<size_t>(call);
    ++counts[index];
    Script& script = scripts[index];
    if (script.times == 0) return kErrorSuccess;
    // Skips are used up before failures: with skip 1 and times 2, the first call goes through, the
    // second and third return error, and the fourth finds times at 0 and goes through.
    if (script.skip > 0) {
      --script.skip;
      return kErrorSuccess;
    }
    --script.times;
    return script.error;
  }

  std::shared_ptr<BlockDeviceLayer> inner;
  mutable std::mutex mutex;
  // count_ gives the size, so a new Call has to be listed before it to get a slot.
  std::array<Script, static_cast<size_t>(Call::count_)> scripts{};
  std::array<uint32_t, static_cast<size_t>(Call::count_)> counts{};
  std::vector<Read> reads;
  uint32_t sector_size = 0;
  uint32_t open_devices = 0;
};

namespace {

using Call = FaultInjectingBlockDeviceLayer::Call;

class FaultInjectingDevice final : public BlockDevice {
public:
  FaultInjectingDevice(std::shared_ptr<FaultInjectingBlockDeviceLayer::State> state, std::unique_ptr<BlockDevice> inner)
      : state_(std::move(state)), inner_(std::move(inner)) {}
  ~FaultInjectingDevice() override {
    std::lock_guard lock(state_->mutex);
    --state_->open_devices;
  }

  int32_t read(void* buffer, uint64_t count, uint64_t& done) override {
    // Cleared first because an injected failure never reaches the inner device, yet done is still
    // recorded and added to position_ below.
    done = 0;
    int32_t error = state_->enter(Call::read);
    if (error == kErrorSuccess) error = inner_->read(buffer, count, done);
    {
      std::lock_guard lock(state_->mutex);
      // Recorded before position_ moves, so the entry holds the starting offset: a read of 4096 at
      // 0 that delivers 512 is stored with offset 0, and the next one starts at 512.
      state_->reads.push_back({position_, count, done, error});
    }
    position_ += done;
    return error;
  }

  int32_t seek(uint64_t offset, uint64_t& reached) override {
    if (int32_t error = state_->enter(Call::seek)) return error;
    const int32_t error = inner_->seek(offset, reached);
    if (error == kErrorSuccess) position_ = reached;
    return error;
  }

  int32_t logical_sector_size(uint32_t& size) override {
    if (int32_t error = state_->enter(Call::sector_size)) return error;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->sector_size != 0) {
        size = state_->sector_size;
        return kErrorSuccess;
      }
    }
    return inner_->logical_sector_size(size);
  }

  int32_t set_low_io_priority() override {
    if (int32_t error = state_->enter(Call::low_io_priority)) return error;
    return inner_->set_low_io_priority();
  }

  int32_t allow_extended_dasd_io() override {
    if (int32_t error = state_->enter(Call::extended_dasd_io)) return error;
    return inner_->allow_extended_dasd_io();
  }

  int native_handle() const override { return inner_->native_handle(); }

private:
  std::shared_ptr<FaultInjectingBlockDeviceLayer::State> state_;
  std::unique_ptr<BlockDevice> inner_;
  uint64_t position_ = 0;
};

} // namespace

FaultInjectingBlockDeviceLayer::FaultInjectingBlockDeviceLayer(std::shared_ptr<BlockDeviceLayer> inner)
    : state_(std::make_shared<State>(inner ? std::move(inner) : host_block_device_layer())) {}

void FaultInjectingBlockDeviceLayer::fail(Call call, int32_t error, uint32_t times, uint32_t skip) {
  std::lock_guard lock(state_->mutex);
  // Replaces the whole script, including any skips or failures left over; times 0 therefore
  // cancels it.
  state_->scripts[static_cast<size_t>(call)] = State::Script{error, times, skip};
}

void FaultInjectingBlockDeviceLayer::set_sector_size(uint32_t size) {
  std::lock_guard lock(state_->mutex);
  state_->sector_size = size;
}

std::vector<FaultInjectingBlockDeviceLayer::Read> FaultInjectingBlockDeviceLayer::reads() const {
  std::lock_guard lock(state_->mutex);
  return state_->reads;
}

uint32_t FaultInjectingBlockDeviceLayer::calls(Call call) const {
  std::lock_guard lock(state_->mutex);
  return state_->counts[static_cast<size_t>(call)];
}

uint32_t FaultInjectingBlockDeviceLayer::open_devices() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_devices;
}

void FaultInjectingBlockDeviceLayer::clear_record() {
  std::lock_guard lock(state_->mutex);
  // Scripts, the sector size and open_devices stay. Devices still open will each decrement that
  // unsigned count, which would wrap if it were reset here.
  state_->reads.clear();
  state_->counts.fill(0);
}

int32_t FaultInjectingBlockDeviceLayer::open(const std::string& path, std::unique_ptr<BlockDevice>& device) {
  if (int32_t error = state_->enter(Call::open)) return error;
  std::unique_ptr<BlockDevice> inner;
  if (int32_t error = state_->inner->open(path, inner)) return error;
  {
    // Counted only once the inner open has succeeded, to pair with the decrement in the device's
    // destructor. On either error return above, device is left untouched.
    std::lock_guard lock(state_->mutex);
    ++state_->open_devices;
  }
  device = std::make_unique<FaultInjectingDevice>(state_, std::move(inner));
  return kErrorSuccess;
}

} // namespace platform
