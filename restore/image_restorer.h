#pragma once
// ImageRestorer: copies one backed-up image, as its plan restorer's streams
// deliver it, onto a target (a disk at a byte offset, or a VHDX file; the
// subclasses of restore/disk_target_restorer.h, for a backup's image or a
// downloaded one, and restore/image_to_file_restorer.h). run() finds the image in the job's
// restore plan, sizes it, splits what is not yet restored into tasks, runs
// them on worker threads (each task streams its range and writes it), retries
// a failed task (a failed write or flush among the causes) up to five more
// times, records a task's range only after its flush succeeded, fails a task over to the secondary
// storage when its stream ended early, feeds the staked offset a resumed
// restore starts from, reports progress every 2 s, then finishes and
// validates the target.
//
// Results of run:
//   2     the plan has no entry for the file
//   24    "Unable to complete restore": the image cannot be sized or is empty
//   24    "Unable to restore volume": a task failed for good (the failover
//         rule of the plan runner keys on it)
//   1223  a stop request ended the copy
//   1359  the read lock on the image's storage lapsed (no retry, no
//         failover: its own message)
//   1006  the validation after the copy found a difference
//   1003  "Operation completed with errors: ..." with the count and the
//         first offset, succeeded: blocks whose check value did not match
//         on any read (re-reads and the other storage included) were
//         restored as stored, since the policy ignores checksum errors
//   and what the subclass's steps around the copy return.
//
// Threads: run is called on the plan's thread, which waits for the workers
// (waking every 2 s on the configuration's clock for the progress call).
// Every progress call made while workers run holds the state lock, so the
// observer is never entered twice at once; writes to the target pass the
// write lock. No thread holds both locks.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "plan/execution_info.h"
#include "plan/image_restore_action.h"
#include "plan/image_restore_observer.h"
#include "plan/restore_state_management_config.h"
#include "restore/plan_image_restorer.h"

namespace virel {
class S3StorageAccess;
class NodeStorageLock;
} // namespace virel

namespace ImageRestoreLib {

class RestoreTarget;

// The crash dump of a failing image read. The program installs the writer
// of its crash reports (a minidump of the process, client pointers set, no
// exception record) and the private crash folder used when no boot medium
// carries a log folder. Without a writer nothing is written. Set at start-up,
// before any restore runs.
struct ReadFailureDumps {
  std::function<bool(const std::string& path)> write;
  std::function<std::string()> fallback_folder;
};
void set_read_failure_dumps(ReadFailureDumps dumps);

struct RestoreTaskRange {
  int32_t index = 0;
  uint64_t start = 0;
  uint64_t amount = 0;
  int32_t attempts = 0;
};

class ImageRestorer {
public:
  // The image's own storage services come from the registry, when
  // create_plan_restorer makes the plan restorer: the S3 storage provider
  // (whose access object is made then) and, when a plan of the storage
  // format's kind is restored, the storage lock. A subclass that brings a
  // plan restorer of its own needs neither.
  ImageRestorer(ImageRestoreObserver progress, const ActionExecutionInfoMap& execution_info,
                std::shared_ptr<RestoreStateManagementConfig> config, int32_t validate);
  virtual ~ImageRestorer();
  ImageRestorer(const ImageRestorer&) = delete;
  ImageRestorer& operator=(const ImageRestorer&) = delete;

  virtual ImageRestoreAction& action() = 0;
  virtual const std::string& restore_plan_data() = 0;
  virtual bool is_disk_target() = 0;

  ActionResult create_plan_restorer();
  std::unique_ptr<PlanImageStream> create_plan_stream();
  // Throws what the stream's sizing throws.
  uint64_t image_size();
  ActionResult run();

  bool full_validation_enabled() const;
  static unsigned max_hardware_threads();

  // Where "full_validation.txt" and "ignore_checksum_errors.txt" are looked
  // for: the current folder unless set.
  void set_marker_folder(std::filesystem::path folder) { marker_folder_ = std::move(folder); }

  PlanImageRestorer* plan_restorer() { return plan_restorer_.get(); }
  // The partition GUIDs of a compact VHDX download (random by default).
  void set_partition_uuid_source(std::function<std::string()> source) { partition_uuids_ = std::move(source); }

protected:
  virtual void validate_target(ImageRestoreError& result) = 0;
  virtual void finish_target(ImageRestoreError& result) = 0;
  virtual void prepare_target(ImageRestoreError& result) = 0;
  // Whether the target has room for an image of size bytes at target_offset;
  // called before anything is written. Default: yes.
  virtual void check_target_room(uint64_t size, ImageRestoreError& result);

  ImageRestoreActionState& action_state();
  bool marker_exists(const char* name) const;
  // The progress call of a step outside the copy, on the driving thread,
  // with a stop flag of the caller's.
  void report(ImageRestoreStep step, std::atomic<bool>& stop);
  // Opens target_path for a task's writes; tests put faults in between.
  virtual int32_t open_task_target(std::unique_ptr<RestoreTarget>& target);
  // The message of a task whose write failed or was short.
  virtual const char* write_failed_text() const;
  // After run: the result of the task that failed for good (its last
  // attempt), when one did.
  std::optional<ImageRestoreError> abandoned_task_result();

  ImageRestoreObserver progress;
  const ActionExecutionInfoMap& execution_info;
  std::shared_ptr<virel::S3StorageAccess> s3_access;
  std::atomic<bool> abort{false};
  uint64_t target_offset = 0;
  std::mutex write_lock;
  std::mutex state_lock;
  std::unique_ptr<PlanImageRestorer> plan_restorer_;
  std::string nas_authentication_id;
  std::string nas_path;
  std::string file_name;
  std::string target_path;
  std::shared_ptr<RestoreStateManagementConfig> config;
  int32_t validate = 0;
  CompletedRanges completed;
  uint64_t staked_offset = 0;
  // The image offset the copy starts from: the resume point, which
  // prepare_target may set back to 0 when the target cannot be resumed.
  uint64_t resume_start = 0;

private:
  // The cancel query handed to every stream and source: true once the owner
  // asked to stop, through the configuration's stop_requested or through
  // the stop flag its observer set at a progress call. It calls no one.
  bool should_stop();
  void run_task_worker(std::deque<RestoreTaskRange>& queue, std::vector<ImageRestoreError>& results);
  // Copies the task's range. A task that wrote its whole range hands its
  // target to the flusher through flush (when given; unflushed, unrecorded)
  // and returns success; the flusher's result is the task's.
  ImageRestoreError restore_task(const RestoreTaskRange& task, PlanImageStream& stream,
                                 std::unique_ptr<RestoreTarget>* flush = nullptr);
  // Flushes the targets of finished tasks in turn, records each range once
  // its flush has completed and settles the task; ends once told to and
  // nothing is left to flush.
  void run_flusher(std::deque<RestoreTaskRange>& queue, std::vector<ImageRestoreError>& results);
  // A task's end, with state_lock held: its result, its retry or the
  // restore's end.
  void settle_task(RestoreTaskRange task, const ImageRestoreError& result, bool lapsed,
                   std::deque<RestoreTaskRange>& queue, std::vector<ImageRestoreError>& results);
  // The task's result after a failed flush: it fails and is retried.
  ImageRestoreError flush_failed(const RestoreTaskRange& task, int32_t error);
  void write_read_failure_dump();

  std::filesystem::path marker_folder_;
  std::function<std::string()> partition_uuids_;
  std::condition_variable_any results_changed_;
  // Finished tasks whose end-of-task flush is to come, and how many tasks
  // wait for one (queued or being flushed); while any does, a worker with
  // no task waits, since a failed flush brings its task back. Guarded by
  // state_lock.
  struct PendingFlush {
    RestoreTaskRange task;
    std::unique_ptr<RestoreTarget> target;
  };
  std::deque<PendingFlush> flushes_;
  size_t flushes_pending_ = 0;
  bool flusher_stop_ = false;
  std::condition_variable flush_work_;
  // A task gave up, or a worker failed outside a task: the abort is the
  // restore's failure, not a stop request.
  std::atomic<bool> gave_up_{false};
  // The first task that found the storage's read lock lapsed: the restore's
  // result. Guarded by state_lock; read by run once the workers are joined.
  std::optional<ImageRestoreError> lock_lapsed_;
  // The last result of the first task that used up its attempts. Guarded by
  // state_lock.
  std::optional<ImageRestoreError> abandoned_;
};

} // namespace ImageRestoreLib
