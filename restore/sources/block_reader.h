#pragma once
// BlockReader: one reader thread that reads blocks from a BlockSource ahead
// of the thread that consumes them (hashing, checksumming), so that the input
// and the consumer are busy at the same time. Blocks pass through a single
// hand-over slot: the reader waits while the slot is full, the consumer waits
// while it is empty. Buffers go back to a pool that keeps at most two spare
// ones, so that a run recycles a handful of block-sized buffers instead of
// allocating one per block.
//
// The reader hands over, in order, every full block, then one last item with
// the end flag and whatever arrived of the block that ended the input (maybe
// nothing). An exception in the reader (unless a stop was asked for) is
// handed over in place of a block and rethrown by take(). A stop seen by the
// source ends the thread without an item.
//
// Threads: the object belongs to the consuming thread; its members are
// called from that thread only. The destructor stops and joins the reader.
// The source must outlive the object.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "restore/sources/block_source.h"

namespace ImageRestoreLib {

class BlockReader {
public:
  struct Item {
    std::vector<char> buffer; // the bytes that arrived, no more
    bool end = false;         // the input ended with this item
  };

  // Starts the reader thread.
  BlockReader(BlockSource& source, uint64_t block_size);
  ~BlockReader();
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;

  // Waits for the next item and takes it out of the slot. After the end item
  // every call returns an empty end item. Rethrows the reader's exception.
  Item take();
  // Returns a buffer to the pool once its bytes are consumed.
  void give_back(std::vector<char> buffer);
  // Asks the reader to stop and joins it; later calls do nothing.
  void stop();

private:
  void run();
  std::vector<char> pooled_buffer();

  BlockSource& source_;
  const uint64_t block_size_;
  std::atomic<bool> stop_{false};

  std::mutex slot_mutex_;
  std::condition_variable slot_filled_;
  std::condition_variable slot_emptied_;
  std::optional<Item> slot_;
  std::exception_ptr error_;
  bool ended_ = false; // the reader has handed over its last item or error

  std::mutex pool_mutex_;
  std::vector<std::vector<char>> pool_;

  std::thread thread_;
};

} // namespace ImageRestoreLib
