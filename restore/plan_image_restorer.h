#pragma once
// What the image restorer asks of an image's plan kind, without knowing the
// kind: a PlanImageRestorer per restored file (owned by the image restorer,
// through a unique pointer) and a PlanImageStream per restore task (owned by
// the task that reads it).
//
// Order of use: one storage choice (use_nas_storage or use_s3_storage) right
// after construction; set_target_file once, before the workers start; any
// number of streams, each read by one thread; then the checks and
// apply_overlays on the driving thread, with no worker running. A storage
// choice may throw std::runtime_error (the plan lacks what the choice needs,
// the storage lock cannot be had) or std::system_error (the image's
// metadata cannot be read); apply_overlays throws std::system_error.
//
// Streams report failures in one of two ways, and callers handle both: an
// exception from seek or read (ok() is false afterwards), or a short read
// with ok() false. One exception is no read failure to retry:
// storage_lock_lapsed ends the restore.

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "plan/restore_plan.h"

namespace virel {
class S3StorageAccess;
}

namespace ImageRestoreLib {

// Thrown by a stream, or by apply_overlays, when the read lock on the
// image's storage has lapsed: the storage may be changing under the restore,
// so nothing more is read from it, and the restore ends with this message
// rather than as missing bytes.
class storage_lock_lapsed : public std::runtime_error {
public:
  storage_lock_lapsed()
      : std::runtime_error("the read lock on the backup's storage has lapsed: the restore cannot go on") {}
};

// True once the restore is being abandoned; streams and their sources ask
// it while they wait on storage. Called from any worker thread.
using ShouldStop = std::function<bool()>;

// Bytes checked so far; false asks the check to stop.
using CheckProgress = std::function<bool(int64_t)>;

class PlanImageStream {
public:
  virtual ~PlanImageStream() = default;

  // Bytes the stream can deliver from offset 0.
  virtual int64_t size() = 0;
  // whence: 0 from the start, 1 from the current position, 2 from the end.
  virtual void seek(int64_t offset, int whence) = 0;
  // At most count bytes into buffer; 0 when nothing more comes.
  virtual int64_t read(uint8_t* buffer, int64_t count) = 0;
  // The task's use of the stream has ended (successful or not); the stream
  // can be read again after a new seek.
  virtual void restart() = 0;
  virtual bool ok() = 0;
  // Reads deliver at most count more bytes from where reading starts.
  virtual void limit(uint64_t count) = 0;
  // The writes of what the reads since the last seek delivered have
  // returned, up to image offset end: a kind that serves repeated blocks
  // back from the target may take these from there from now on.
  virtual void written(uint64_t end) { (void)end; }
  // One block source per block; a kind without block sources ignores it.
  virtual void use_single_block_sources() = 0;
};

class PlanImageRestorer {
public:
  explicit PlanImageRestorer(bool file_target) : file_target(file_target) {}
  virtual ~PlanImageRestorer() = default;
  PlanImageRestorer(const PlanImageRestorer&) = delete;
  PlanImageRestorer& operator=(const PlanImageRestorer&) = delete;

  virtual void use_nas_storage(const std::string& nas_root, std::shared_ptr<virel::S3StorageAccess> s3_access) = 0;
  virtual void use_s3_storage(std::shared_ptr<virel::S3StorageAccess> s3_access) = 0;
  // The plan's block size, when its kind has one the caller may use.
  virtual std::optional<uint32_t> block_size() = 0;
  // A stream over the whole image as the target receives it, from the
  // primary storage.
  virtual std::unique_ptr<PlanImageStream> create_stream(ShouldStop should_stop) = 0;
  // The same bytes from the secondary storage; null without a failover.
  virtual std::unique_ptr<PlanImageStream> create_failover_stream(ShouldStop should_stop) = 0;
  // Where the restored bytes land: a device with the volume's byte offset on
  // it, or the file being written (offset 0).
  virtual void set_target_file(const std::string& path, uint64_t offset, bool is_device) = 0;
  virtual void apply_overlays() = 0;
  // No value: the file passed (or the check was abandoned); else a short
  // error text, the details logged.
  virtual std::optional<std::string> check_file(const std::u16string& path, CheckProgress progress) = 0;
  virtual std::optional<std::string> validate_padding_or_volume(std::istream& stream) = 0;
  // From the stream's position, which is the image's first byte.
  virtual std::optional<std::string> validate_data(std::istream& stream) = 0;

  // Blocks restored as stored though their check value did not match (while
  // checksum errors are ignored, and after their re-reads): the restore goes
  // on, and ends as completed with errors. Streams count them, with their
  // image offset, from any thread.
  void count_ignored_checksum_error(uint64_t offset) { ignored_checksum_errors_->add(offset); }
  uint64_t ignored_checksum_errors() const { return ignored_checksum_errors_->count(); }
  std::optional<uint64_t> first_ignored_checksum_error() const { return ignored_checksum_errors_->first_offset(); }

protected:
  CheckProgress progress;
  bool validating = false;
  const bool file_target;

private:
  std::shared_ptr<ChecksumErrorTally> ignored_checksum_errors_ = std::make_shared<ChecksumErrorTally>();

protected:
  // The counter itself, for the decoding chains of a kind that counts there.
  const std::shared_ptr<ChecksumErrorTally>& ignored_checksum_error_counter() const { return ignored_checksum_errors_; }
};

} // namespace ImageRestoreLib
