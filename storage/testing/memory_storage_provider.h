#pragma once
// Test fake: a node storage provider whose objects live in memory, standing
// in for the object-storage provider. Its readers behave as the object-store
// range reader does: no size() (a seek from the end fails), the object's
// last-modified time, short reads only at the end of the object. Any thread
// may use it; objects are copied in and out under one mutex.
//
// Knobs for tests: objects can be planted and inspected directly; opens are
// counted per object; an error can be scripted for the next opens or for
// reads past a given offset of one object.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/digest.h"
#include "common/errors.h"
#include "storage/node_storage_provider.h"

namespace virel::testing {

class MemoryStorageProvider : public NodeStorageProvider {
public:
  using Key = std::pair<int, std::string>; // (kind, name)

  // Plants an object; time is its last-modified time.
  void set_object(const std::string& name, int kind, std::string data, int64_t time = kDefaultTime) {
    std::lock_guard lock(mutex_);
    objects_[{kind, name}] = Object{std::make_shared<const std::string>(std::move(data)), time};
  }
  std::optional<std::string> get_object(const std::string& name, int kind) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find({kind, name});
    if (it == objects_.end()) return std::nullopt;
    return *it->second.data;
  }
  size_t object_count() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
  }
  // How many readers were opened on the object (successful opens only).
  int open_count(const std::string& name, int kind) const {
    std::lock_guard lock(mutex_);
    auto it = opens_.find({kind, name});
    return it == opens_.end() ? 0 : it->second;
  }
  // The next `times` opens of the object fail with error.
  void fail_opens(const std::string& name, int kind, std::error_code error, int times = 1) {
    std::lock_guard lock(mutex_);
    open_faults_[{kind, name}] = {error, times};
  }
  // Reads of the object that reach past offset fail with error.
  void fail_reads_after(const std::string& name, int kind, uint64_t offset, std::error_code error) {
    std::lock_guard lock(mutex_);
    read_faults_[{kind, name}] = {offset, error};
  }
  // The last-modified time given to objects written through the provider.
  void set_now(int64_t seconds) {
    std::lock_guard lock(mutex_);
    now_ = seconds;
  }

  ErrorOr<std::unique_ptr<TimestampedSeekableReader>> create_storage_reader(StorageAccessToken, const std::string& name,
                                                                            int kind) override {
    if (!object_kind_info(kind)) return VR_INTERNAL_ERROR;
    std::lock_guard lock(mutex_);
    const Key key{kind, name};
    if (auto fault = open_faults_.find(key); fault != open_faults_.end() && fault->second.second > 0) {
      --fault->second.second;
      return fault->second.first;
    }
    auto it = objects_.find(key);
    if (it == objects_.end()) return VR_FILE_DOES_NOT_EXIST;
    ++opens_[key];
    std::optional<std::pair<uint64_t, std::error_code>> read_fault;
    if (auto f = read_faults_.find(key); f != read_faults_.end()) read_fault = f->second;
    return std::unique_ptr<TimestampedSeekableReader>(
        std::make_unique<ObjectReader>(it->second.data, it->second.time, read_fault));
  }

  ErrorOr<std::unique_ptr<Writer>> create_storage_writer(StorageAccessToken, const std::string& name,
                                                         int kind) override {
    if (!object_kind_info(kind)) return VR_INTERNAL_ERROR;
    return std::unique_ptr<Writer>(std::make_unique<ObjectWriter>(*this, name, kind));
  }

  std::unique_ptr<NodeStorageUploadContext> create_upload_context() override {
    return std::make_unique<UploadContext>(*this);
  }

  [[nodiscard]] std::error_code delete_storage(StorageAccessToken, const std::string& name, int kind) override {
    if (!object_kind_info(kind)) return VR_INTERNAL_ERROR;
    std::lock_guard lock(mutex_);
    if (objects_.erase({kind, name}) == 0) return VR_FILE_DOES_NOT_EXIST;
    return {};
  }

  ErrorOr<std::unique_ptr<ObjectAttributes>> get_object_modified(StorageAccessToken, const std::string& name,
                                                                 int kind) override {
    if (!object_kind_info(kind)) return VR_INTERNAL_ERROR;
    std::lock_guard lock(mutex_);
    auto it = objects_.find({kind, name});
    if (it == objects_.end()) return VR_FILE_DOES_NOT_EXIST;
    return std::unique_ptr<ObjectAttributes>(std::make_unique<Attributes>(it->second));
  }

  [[nodiscard]] std::error_code list_objects(StorageAccessToken, int kind, ListCallback callback) override {
    if (!object_kind_info(kind)) return VR_INTERNAL_ERROR;
    std::vector<std::pair<std::string, int64_t>> listed;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [key, object] : objects_)
        if (key.first == kind && key.second.size() == 36) listed.emplace_back(key.second, object.time);
    }
    for (const auto& [name, time] : listed)
      if (std::error_code error = callback(name, time)) return error;
    return {};
  }

  static constexpr int64_t kDefaultTime = 1700000000;

private:
  struct Object {
    std::shared_ptr<const std::string> data;
    int64_t time = kDefaultTime;
  };

  class ObjectReader : public TimestampedSeekableReader {
  public:
    ObjectReader(std::shared_ptr<const std::string> data, int64_t time,
                 std::optional<std::pair<uint64_t, std::error_code>> fault)
        : data_(std::move(data)), time_(time), fault_(fault) {}

    ErrorOr<size_t> do_read(uint8_t* buffer, uint64_t count) override {
      const uint64_t at = static_cast<uint64_t>(position);
      if (fault_ && at + count > fault_->first) return fault_->second;
      if (at >= data_->size()) return size_t{0};
      const uint64_t n = std::min<uint64_t>(count, data_->size() - at);
      std::memcpy(buffer, data_->data() + at, n);
      return static_cast<size_t>(n);
    }
    // No length is known: any target is reached (reads past the end give 0).
    ErrorOr<uint64_t> do_seek(int64_t target) override { return static_cast<uint64_t>(target); }
    void set_max_read_position(uint64_t limit) override { max_read_position = limit; }
    std::optional<int64_t> timestamp() override { return time_; }

    std::optional<uint64_t> max_read_position;

  private:
    std::shared_ptr<const std::string> data_;
    int64_t time_;
    std::optional<std::pair<uint64_t, std::error_code>> fault_;
  };

  class ObjectWriter : public Writer {
  public:
    ObjectWriter(MemoryStorageProvider& provider, std::string name, int kind)
        : provider_(provider), name_(std::move(name)), kind_(kind) {}
    [[nodiscard]] std::error_code do_write(const uint8_t* data, uint64_t count) override {
      content_.append(reinterpret_cast<const char*>(data), count);
      return {};
    }
    [[nodiscard]] std::error_code finish(std::error_code& status, bool&) override {
      if (!status) provider_.store(name_, kind_, std::move(content_));
      return status;
    }
    [[nodiscard]] std::error_code close() override { return {}; }

  private:
    MemoryStorageProvider& provider_;
    std::string name_;
    int kind_;
    std::string content_;
  };

  // Runs every upload on a thread of its own, as a real context completes
  // on its pool; the threads are joined when the context goes.
  class UploadContext : public NodeStorageUploadContext {
  public:
    explicit UploadContext(MemoryStorageProvider& provider) : provider_(provider) {}
    ~UploadContext() override {
      for (std::thread& t : threads_) t.join();
    }
    void upload(const std::string& name, int kind, const uint8_t* data, uint64_t count,
                Completion completion) override {
      threads_.emplace_back([this, name, kind, data, count, completion = std::move(completion)] {
        if (!object_kind_info(kind)) {
          completion(make_error_code(VR_INTERNAL_ERROR));
          return;
        }
        provider_.store(name, kind, std::string(reinterpret_cast<const char*>(data), count));
        completion({});
      });
    }

  private:
    MemoryStorageProvider& provider_;
    std::vector<std::thread> threads_;
  };

  class Attributes : public ObjectAttributes {
  public:
    explicit Attributes(Object object) : object_(std::move(object)) {}
    ErrorOr<int64_t> last_modified() override { return object_.time; }
    ErrorOr<uint64_t> size() override { return static_cast<uint64_t>(object_.data->size()); }
    ErrorOr<std::array<uint8_t, 16>> content_md5() override {
      return calc_md5_buffer(object_.data->data(), object_.data->size());
    }

  private:
    Object object_;
  };

  void store(const std::string& name, int kind, std::string data) {
    std::lock_guard lock(mutex_);
    objects_[{kind, name}] = Object{std::make_shared<const std::string>(std::move(data)), now_};
  }

  mutable std::mutex mutex_;
  std::map<Key, Object> objects_;
  std::map<Key, int> opens_;
  std::map<Key, std::pair<std::error_code, int>> open_faults_;
  std::map<Key, std::pair<uint64_t, std::error_code>> read_faults_;
  int64_t now_ = kDefaultTime;
};

} // namespace virel::testing
