/*
 * Runs the read-ahead thread and the consumer's side of its one-item hand-over. run() fills a
 * pooled buffer and parks it in slot_; take() empties the slot, and give_back() offers the buffer
 * for a later read. slot_mutex_ guards the slot, error_ and ended_, while the pool has its own
 * mutex, so recycling does not contend with a hand-over.
 */
#include "restore/sources/block_reader.h"

#include <utility>

namespace ImageRestoreLib {
namespace {

constexpr size_t kSpareBuffers = 2;

} // namespace

BlockReader::BlockReader(BlockSource& source, uint64_t block_size) : source_(source), block_size_(block_size) {
  thread_ = std::thread([this] { run(); });
}

BlockReader::~BlockReader() { stop(); }

std::vector<char> BlockReader::pooled_buffer() {
  {
    std::lock_guard lock(pool_mutex_);
    if (!pool_.empty()) {
      std::vector<char> buffer = std::move(pool_.back());
      pool_.pop_back();
      buffer.resize(block_size_);
      return buffer;
    }
  }
  return std::vector<char>(block_size_, '\0');
}

void BlockReader::give_back(std::vector<char> buffer) {
  std::lock_guard lock(pool_mutex_);
  if (pool_.size() < kSpareBuffers) pool_.push_back(std::move(buffer));
}

void BlockReader::run() {
  try {
    while (true) {
      std::vector<char> buffer = pooled_buffer();
      uint64_t number = 0;
      uint64_t count = 0;
      const int result = source_.read_block(buffer, number, count, stop_);
      if (result == kBlockStopped) break;
      // Trims the last buffer to what arrived: 2500 bytes in blocks of 1000 give items of 1000,
      // 1000 and 500, the last with end set.
      if (count < buffer.size()) buffer.resize(count);
      const bool end = result == kBlockEnded;
      std::unique_lock lock(slot_mutex_);
      slot_emptied_.wait(lock, [&] { return !slot_ || stop_.load(); });
      if (stop_.load()) break;
      slot_ = Item{std::move(buffer), end};
      if (end) ended_ = true;
      slot_filled_.notify_one();
      if (end) return;
    }
  } catch (...) {
    std::lock_guard lock(slot_mutex_);
    if (!stop_.load()) error_ = std::current_exception();
  }
  std::lock_guard lock(slot_mutex_);
  ended_ = true;
  slot_filled_.notify_one();
}

BlockReader::Item BlockReader::take() {
  std::unique_lock lock(slot_mutex_);
  slot_filled_.wait(lock, [&] { return slot_.has_value() || ended_; });
  // The slot goes before the error, so a block read before the failure still reaches the consumer.
  if (slot_) {
    Item item = std::move(*slot_);
    slot_.reset();
    slot_emptied_.notify_one();
    return item;
  }
  if (error_) std::rethrow_exception(error_);
  return Item{{}, true};
}

void BlockReader::stop() {
  {
    // The flag changes under the slot mutex; otherwise the reader could test it, miss the
    // notification and sleep on while join() waits.
    std::lock_guard lock(slot_mutex_);
    stop_.store(true);
    slot_emptied_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

} // namespace ImageRestoreLib
