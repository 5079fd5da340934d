#include "storage/restore_block_saver.h"

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/digest.h"
#include "common/logging.h"
#include "storage/string_reader.h"
#include "storage/writer.h"

namespace virel {

namespace {

std::string hex(const uint8_t* data, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0F];
  }
  return out;
}

struct BlockKey {
  std::array<uint8_t, 32> bytes{};

  explicit BlockKey(const RestoreBlockEntry& e) {
    std::memcpy(bytes.data(), e.name.data(), 16);
    std::memcpy(bytes.data() + 16, e.md5.data(), 16);
  }
  bool operator==(const BlockKey&) const = default;
};

struct BlockKeyHash {
  size_t operator()(const BlockKey& k) const noexcept {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, k.bytes.data(), 8);
    std::memcpy(&b, k.bytes.data() + 16, 8);
    return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
  }
};

struct SavedBlockLocation {
  uint64_t offset = 0;
  uint32_t length = 0;
};

using Locations = std::unordered_map<BlockKey, SavedBlockLocation, BlockKeyHash>;

struct WriterState {
  uint64_t offset = 0;
  Locations pending;
};

class RestoreBlockSaverImpl : public RestoreBlockSaver {
public:
  RestoreBlockSaverImpl(OpenDestination open, uint64_t base) : RestoreBlockSaver(std::move(open)), base_(base) {}

  void register_writer(uint64_t writer) override {
    std::lock_guard<std::mutex> lock(writers_mutex_);
    writers_[writer].offset = 0;
  }

  void set_writer_offset(uint64_t writer, uint64_t offset) override {
    std::lock_guard<std::mutex> lock(writers_mutex_);
    auto it = writers_.find(writer);
    if (it != writers_.end()) it->second.offset = offset;
  }

  void add_pending(uint64_t writer, const RestoreBlockEntry& entry, uint64_t stream_offset, uint32_t length) override {
    std::lock_guard<std::mutex> lock(writers_mutex_);
    auto it = writers_.find(writer);
    if (it == writers_.end()) return;
    it->second.pending.emplace(BlockKey(entry), SavedBlockLocation{it->second.offset + stream_offset, length});
  }

  void commit(uint64_t writer) override {
    Locations taken;
    {
      std::lock_guard<std::mutex> lock(writers_mutex_);
      auto it = writers_.find(writer);
      if (it == writers_.end()) return;
      taken = std::move(it->second.pending);
      writers_.erase(it);
    }
    if (taken.empty()) return;
    std::lock_guard<std::mutex> lock(saved_mutex_);
    for (auto& [key, location] : taken) saved_.emplace(key, location); // the first committed copy stays
  }

  void forget(uint64_t writer) override {
    std::lock_guard<std::mutex> lock(writers_mutex_);
    writers_.erase(writer);
  }

  std::unique_ptr<KnownSizeSeekableReader> read_saved_block(const RestoreBlockEntry& entry) override {
    SavedBlockLocation location;
    {
      std::lock_guard<std::mutex> lock(saved_mutex_);
      auto it = saved_.find(BlockKey(entry));
      if (it == saved_.end()) return nullptr;
      location = it->second;
    }
    ErrorOr<std::unique_ptr<SeekableReader>> opened = open_destination();
    if (!opened.has_value()) {
      log_warning("failed to create destination reader: {}", opened.error().message());
      return nullptr;
    }
    std::unique_ptr<SeekableReader> destination = std::move(opened).value();
    if (!destination) {
      log_warning("internal error - got a null destination reader");
      return nullptr;
    }
    ErrorOr<uint64_t> sought = destination->seek(static_cast<int64_t>(location.offset + base_), 0);
    if (!sought.has_value()) {
      log_warning("destination reader seek failed: {}", sought.error().message());
      return nullptr;
    }
    std::string data;
    {
      StringWriter writer(data);
      ErrorOr<uint64_t> copied = writer.consume(*destination, location.length);
      if (!copied.has_value()) {
        log_warning("failed to read saved block data: {}", copied.error().message());
        return nullptr;
      }
    }
    destination.reset();
    if (std::error_code ec = verify_data(data, entry.md5, location.length)) {
      log_warning("saved block data verification failed: {}", ec.message());
      return nullptr;
    }
    return std::make_unique<StringReaderWithData>(std::move(data));
  }

private:
  const uint64_t base_;
  std::mutex writers_mutex_;
  std::unordered_map<uint64_t, WriterState> writers_;
  std::mutex saved_mutex_;
  Locations saved_;
};

} // namespace

std::error_code verify_data(const std::string& data, const BlockName& expected_md5, uint64_t length) {
  if (data.size() != length) {
    log_error("RestoreBlockSaverImpl::verify_data() - bad block data size ({}); block size {}", data.size(), length);
    return VR_BAD_BLOCK_SIZE;
  }
  ErrorOr<std::array<uint8_t, 16>> digest = calc_md5_buffer(data.data(), data.size());
  if (!digest.has_value()) return digest.error();
  if (digest.value() == expected_md5) return {};
  log_error("RestoreBlockSaverImpl::verify_data() - block data hash {}; expected {}", hex(digest.value().data(), 16),
            hex(expected_md5.data(), 16));
  return VR_CHECKSUM_MISMATCH;
}

std::shared_ptr<RestoreBlockSaver> make_restore_block_saver(RestoreBlockSaver::OpenDestination open_destination,
                                                            uint64_t destination_base_offset) {
  return std::make_shared<RestoreBlockSaverImpl>(std::move(open_destination), destination_base_offset);
}

} // namespace virel
