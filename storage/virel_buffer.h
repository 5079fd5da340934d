#pragma once
// Pooled block buffers. A VirelBuffer is a fixed byte area with head room in
// front of its payload area; pools lend buffers out as shared pointers that
// give them back when the last reference goes, from whatever thread that is.
//
// Layout of data (head_room + capacity bytes, zero-filled at creation):
//
//   |<----- head_room ----->|<------------ capacity ------------>|
//                 |<prefix>| payload start
//                 ^ content / fill area start = data + head_room - prefix
//
// The content is `length` bytes from content_begin(); a producer may fill up
// to fill_size() = capacity + prefix bytes there. Recycling resets prefix and
// length only; the bytes keep what the last user left.
//
// A pool's free list is guarded by one mutex: acquire and release may run on
// any threads at once. A buffer itself is not locked: one user at a time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace virel {

struct VirelBuffer {
  std::unique_ptr<uint8_t[]> data;
  uint64_t head_room = 0;
  uint64_t prefix = 0;
  uint64_t length = 0;
  uint64_t capacity = 0;

  // Start of the content (and of the area a producer may fill).
  uint8_t* content_begin() noexcept { return data.get() + (head_room - prefix); }
  const uint8_t* content_begin() const noexcept { return data.get() + (head_room - prefix); }
  // The payload start: head_room bytes into data.
  uint8_t* payload_begin() noexcept { return data.get() + head_room; }
  const uint8_t* payload_begin() const noexcept { return data.get() + head_room; }
  // How many bytes a producer may place at content_begin().
  uint64_t fill_size() const noexcept { return capacity + prefix; }
};

using VirelBufferPtr = std::shared_ptr<VirelBuffer>;

// Makes the buffers of one pool: every buffer gets the same capacity and
// head room.
struct VirelBufferFactory {
  uint64_t capacity = 0;
  uint64_t head_room = 0;

  std::unique_ptr<VirelBuffer> create() const {
    auto buffer = std::make_unique<VirelBuffer>();
    // make_unique<T[]> value-initialises: the bytes start as zeros.
    buffer->data = std::make_unique<uint8_t[]>(head_room + capacity);
    buffer->head_room = head_room;
    buffer->capacity = capacity;
    return buffer;
  }
  // Readies a given-back buffer for its next user.
  void recycle(VirelBuffer& buffer) const noexcept {
    buffer.prefix = 0;
    buffer.length = 0;
  }
};

// A pool of T made by Factory (create() -> unique_ptr<T>, recycle(T&)). It
// lives only inside a shared pointer (create()); every buffer lent out by
// acquire() holds the pool alive, so a buffer outliving its last user-side
// holder still comes home. The free list is first in, first out.
template <typename T, typename Factory>
class GenericPool : public std::enable_shared_from_this<GenericPool<T, Factory>> {
  struct MakeSharedEnabler;

public:
  // max_pooled: the most free buffers kept; 0 means no limit.
  static std::shared_ptr<GenericPool> create(Factory factory, uint64_t max_pooled) {
    return std::make_shared<MakeSharedEnabler>(std::move(factory), max_pooled);
  }

  GenericPool(const GenericPool&) = delete;
  GenericPool& operator=(const GenericPool&) = delete;
  ~GenericPool() = default;

  // A buffer whose deleter gives it back to this pool.
  std::shared_ptr<T> acquire() {
    std::shared_ptr<GenericPool> self = this->shared_from_this();
    std::unique_ptr<T> item = acquire_unique();
    T* raw = item.release();
    return std::shared_ptr<T>(raw, [self = std::move(self)](T* p) mutable {
      self->release(std::unique_ptr<T>(p));
      self.reset();
    });
  }

  // An owned buffer; give it back with release() or let it go.
  std::unique_ptr<T> acquire_unique() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!free_.empty()) {
      std::unique_ptr<T> item = std::move(free_.front());
      free_.pop_front();
      return item;
    }
    return factory_.create();
  }

  void release(std::unique_ptr<T> item) {
    if (!item) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (max_pooled_ == 0 || free_.size() < max_pooled_) {
      factory_.recycle(*item);
      free_.push_back(std::move(item));
    } else {
      item.reset(); // freed under the lock, as the allocation is
    }
  }

  uint64_t max_pooled() const noexcept { return max_pooled_; }
  const Factory& factory() const noexcept { return factory_; }
  // Free buffers held right now (for tests and diagnostics).
  size_t free_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
  }

private:
  GenericPool(Factory factory, uint64_t max_pooled) : max_pooled_(max_pooled), factory_(std::move(factory)) {}

  uint64_t max_pooled_;
  Factory factory_;
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<T>> free_;
};

template <typename T, typename Factory>
struct GenericPool<T, Factory>::MakeSharedEnabler : GenericPool<T, Factory> {
  MakeSharedEnabler(Factory factory, uint64_t max_pooled) : GenericPool(std::move(factory), max_pooled) {}
};

using VirelBufferGenericPool = GenericPool<VirelBuffer, VirelBufferFactory>;

// What users hold: the settings and the pool made with them. Copies share
// the pool.
struct VirelBufferPool {
  uint64_t max_pooled;
  uint64_t head_room;
  uint64_t buffer_size;
  std::shared_ptr<VirelBufferGenericPool> pool;

  VirelBufferPool(uint64_t buffer_size, uint64_t max_pooled, uint64_t head_room)
      : max_pooled(max_pooled),
        head_room(head_room),
        buffer_size(buffer_size),
        pool(VirelBufferGenericPool::create(VirelBufferFactory{buffer_size, head_room}, max_pooled)) {}

  VirelBufferPtr acquire() { return pool->acquire(); }
};

} // namespace virel
