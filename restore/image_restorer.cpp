/*
 * Restores one image onto its target with several threads and keeps a resume point that never
 * passes unflushed bytes. run() sizes the image, prepares the target and cuts what is left into
 * tasks; workers copy tasks from plan streams to the target, and a single flusher thread flushes
 * finished ones and records their ranges. A task that fails is queued again until its attempts run
 * out, and a source that comes up short is first tried on the failover storage. The queue, the
 * results and the recorded ranges are shared under state_lock, and `abort` stops all threads.
 * Finishing, validation and overlays follow once the threads have joined.
 */
#include "restore/image_restorer.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <ios>
#include <new>
#include <stdexcept>
#include <thread>

#include "common/cpu.h"
#include "common/logging.h"
#include "common/media_log_folder.h"
#include "common/service_registry.h"
#include "plan/restore_plan_file_lookup.h"
#include "platform/disk_device.h"
#include "platform/win_error.h"
#include "restore/plan_image_restorer_bld.h"
#include "restore/plan_image_restorer_virel.h"
#include "restore/restore_target.h"
#include "s3/storage_services.h"
#include "service/image_restore_node_storage_lock.h"

namespace ImageRestoreLib {

namespace {

// The most that is read and written in one go; it has to fit the 32-bit length that the target's
// write takes.
constexpr uint64_t kChunkBytes = 1'048'576;
// Compared before a task is queued again: one that fails with attempts at 4 goes back as 5, and
// one that fails at 5 ends the whole restore.
constexpr int32_t kMaxTaskAttempts = 5;
constexpr auto kProgressInterval = std::chrono::seconds(2);
constexpr auto kReadRetryPause = std::chrono::seconds(5);

constexpr int32_t kPlanEntryNotFound = 2;
// Besides being a final result, this code tells a worker that the source fell short, which is the
// one case where it tries the failover storage.
constexpr int32_t kImageIncomplete = 24;
// Returned together with success: the image was restored, but some blocks did not match their
// check values.
constexpr int32_t kCompletedWithErrors = 1003;

const char* const kInterruptedText = "the restore operation has been interrupted";

// Guards the installed callbacks, which can be replaced while workers are running.
std::mutex dumps_mutex;
ReadFailureDumps& installed_dumps() {
  static ReadFailureDumps dumps;
  return dumps;
}
// A dump written once is enough for the process: later failures only log.
std::atomic<bool> dump_written{false};

// Owns a zeroed block aligned to 32 bytes. The destructor has to pass the same alignment as the
// allocation, and copying is ruled out because two owners would free the block twice.
struct AlignedBuffer {
  explicit AlignedBuffer(size_t size) : data(static_cast<uint8_t*>(::operator new[](size, std::align_val_t(32)))) {
    std::fill_n(data, size, uint8_t{0});
  }
  ~AlignedBuffer() { ::operator delete[](data, std::align_val_t(32)); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  uint8_t* data;
};

} // namespace

void set_read_failure_dumps(ReadFailureDumps dumps) {
  std::lock_guard<std::mutex> lock(dumps_mutex);
  installed_dumps() = std::move(dumps);
}

ImageRestorer::ImageRestorer(ImageRestoreObserver progress, const ActionExecutionInfoMap& execution_info,
                             std::shared_ptr<RestoreStateManagementConfig> config, int32_t validate)
    : progress(std::move(progress)), execution_info(execution_info), config(std::move(config)), validate(validate) {}

ImageRestorer::~ImageRestorer() = default;

// The cast is unchecked, so the action's state has to be an ImageRestoreActionState.
ImageRestoreActionState& ImageRestorer::action_state() {
  return *static_cast<ImageRestoreActionState*>(action().get_state());
}

// A marker that cannot be queried counts as absent; the error_code form keeps such a failure from
// throwing into the restore.
bool ImageRestorer::marker_exists(const char* name) const {
  std::error_code error;
  const auto status = std::filesystem::status(marker_folder_ / name, error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

// The marker file can switch full validation on, but it cannot switch it off when `validate` asks
// for it.
bool ImageRestorer::full_validation_enabled() const { return validate != 0 || marker_exists("full_validation.txt"); }

unsigned ImageRestorer::max_hardware_threads() {
  const unsigned count = virel::get_cpu_count(8);
  virel::log_info("using max_hardware_threads {}", count);
  return count;
}

// Leaves the error untouched, so run() goes on whatever the image size is.
void ImageRestorer::check_target_room(uint64_t, ImageRestoreError&) {}

const char* ImageRestorer::write_failed_text() const { return "failed to write data to volume"; }

// Gives the error of the first task that ran out of attempts. It stays empty when the restore
// ended for another reason, such as a stop request or a lapsed storage lock.
std::optional<ImageRestoreError> ImageRestorer::abandoned_task_result() {
  std::lock_guard<std::mutex> lock(state_lock);
  return abandoned_;
}

// Called once per restore_task(), so concurrent tasks have their own targets and do not disturb
// each other's seek position.
int32_t ImageRestorer::open_task_target(std::unique_ptr<RestoreTarget>& target) {
  return RestoreTarget::open(target_path, platform::kGenericWrite, false, false, target);
}

void ImageRestorer::report(ImageRestoreStep step, std::atomic<bool>& stop) {
  if (progress) progress(action(), step, ImageRestoreError(), std::string(), stop, nullptr);
}

bool ImageRestorer::should_stop() {
  // No progress call: sources ask this many times a second while storage is
  // away, and every event makes the plan write its whole document.
  if (config && config->stop_requested.load()) abort = true;
  // The abort is sticky: once set here it stays set, even if the request is withdrawn.
  const bool stop = abort.load();
  if (stop) {
    // Notifying under the lock means a thread between its check and its wait cannot miss the stop.
    // It also means that this method must not be called with state_lock held, since that thread
    // would then wait for itself.
    std::lock_guard<std::mutex> lock(state_lock);
    results_changed_.notify_all();
  }
  return stop;
}

ActionResult ImageRestorer::create_plan_restorer() {
  ImageRestoreActionState& state = action_state();
  // The size class is the size in whole TiB: 3.5 TiB gives 3, and anything under 1 TiB gives 0. It
  // uses the total already in the state, as run() stores the measured size later.
  if (config && config->size_class == 0) config->size_class = static_cast<int32_t>(state.total_bytes.load() >> 40);

  // Access that was set beforehand is kept.
  if (!s3_access) s3_access = virel::get_service<virel::S3StorageProvider>()->create_storage_access(nullptr);
  RestorePlanFileLookup lookup = find_file_in_restore_plan(restore_plan_data(), file_name);
  if (lookup.restore_plan) {
    // Mismatches stop the restore only when full validation is on, the target is not a disk and
    // the marker file is absent; otherwise they are tolerated and reported at the end.
    const bool ignore = marker_exists("ignore_checksum_errors.txt") || is_disk_target() || !full_validation_enabled();
    // Has to be set before the plan is moved into the restorer below.
    lookup.restore_plan->ignore_checksum_errors = ignore;
    virel::log_info("Restore plan is configured to {} during restore",
                    ignore ? "ignore checksum errors" : "verify checksums");
    plan_restorer_ = std::make_unique<PlanImageRestorerBld>(
        std::make_shared<RestorePlan>(std::move(*lookup.restore_plan)), lookup.plan.encryption_key(), is_disk_target());
  } else if (!lookup.virel_file) {
    return ActionResult(false, ImageRestoreError(kPlanEntryNotFound, fmt::format("file {} not found", file_name)));
  } else {
    const int32_t provider = static_cast<int32_t>(lookup.plan.provider());
    // Checked before the cast further down, which would accept other numbers without complaint.
    if (provider != 0 && provider != 1 && provider != -1) {
      return ActionResult(false, ImageRestoreError(platform::kErrorInternalError,
                                                   fmt::format("Invalid S3 service provider {}", provider)));
    }
    virel::S3Location location{static_cast<virel::ProviderKind>(provider), lookup.plan.region(), lookup.plan.bucket()};
    auto* lock = virel::get_service<virel::ImageRestoreNodeStorageLock>();
    auto virel_restorer = std::make_unique<PlanImageRestorerVirel>(*lock, *lookup.virel_file, location,
                                                                   lookup.plan.encryption_key(), is_disk_target(), 1);
    if (partition_uuids_) virel_restorer->set_partition_uuid_source(partition_uuids_);
    plan_restorer_ = std::move(virel_restorer);
  }

  bool from_share = false;
  if (!nas_authentication_id.empty()) {
    const auto found = execution_info.find(nas_authentication_id);
    // The share is used only if the authentication action is found and has a nonzero result; a
    // missing or null entry leads to S3 instead.
    from_share = found != execution_info.end() && found->second != nullptr && found->second->generic_result != 0;
  }
  if (from_share) {
    // S3 access is passed along with the share.
    plan_restorer_->use_nas_storage(nas_path, s3_access);
  } else {
    plan_restorer_->use_s3_storage(s3_access);
  }
  return ActionResult(true, ImageRestoreError());
}

std::unique_ptr<PlanImageStream> ImageRestorer::create_plan_stream() {
  // Streams exist only after create_plan_restorer() has succeeded. Their stop callback captures
  // `this`, so they must not outlive the restorer.
  if (!plan_restorer_) throw std::logic_error("the image's plan restorer has not been created");
  return plan_restorer_->create_stream([this] { return should_stop(); });
}

uint64_t ImageRestorer::image_size() {
  std::string failure;
  try {
    auto stream = create_plan_stream();
    const int64_t size = stream->size();
    // A size of zero or less is treated like a failed read, so the failover storage still gets its
    // turn.
    if (size > 0) return static_cast<uint64_t>(size);
    failure = "the image is empty";
  } catch (const storage_lock_lapsed&) {
    // Passed on without trying the failover: once the lock has lapsed, further reads could be
    // wrong.
    throw;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // The image's opening bytes (a share's header object) may be what is
  // broken; the failover storage holds every revision too.
  auto failover = plan_restorer_->create_failover_stream([this] { return should_stop(); });
  // With no failover the first failure is the one to report.
  if (!failover) throw std::runtime_error(failure);
  virel::log_error("the image cannot be sized from the NAS ({}), sizing it from S3", failure);
  // Clamping turns a negative size into 0, which run() rejects; cast directly, -1 would become an
  // enormous image.
  return static_cast<uint64_t>(std::max<int64_t>(failover->size(), 0));
}

ActionResult ImageRestorer::run() {
  if (!plan_restorer_) {
    ActionResult created = create_plan_restorer();
    if (!created.succeeded) return created;
  }

  uint64_t size = 0;
  try {
    size = image_size();
  } catch (const storage_lock_lapsed& error) {
    return ActionResult(false, ImageRestoreError(platform::kErrorInternalError, error.what()));
  } catch (const std::exception& error) {
    virel::log_error("VHDX Operation failed with error: [{}], [{}]", 0, error.what());
    return ActionResult(false, ImageRestoreError(kImageIncomplete, "Unable to complete restore"));
  }
  if (size == 0) return ActionResult(false, ImageRestoreError(kImageIncomplete, "Unable to complete restore"));

  ImageRestoreError room;
  // Asked before prepare_target(), so a refusal leaves the target untouched.
  check_target_room(size, room);
  if (room.code != 0) return ActionResult(false, room);

  ImageRestoreActionState& state = action_state();
  state.total_bytes = size;
  resume_start = 0;
  if (state.resumed) {
    // Limiting the stake to the size keeps `size - start` below from wrapping: a stake of 10 GiB
    // on an image of 8 GiB gives 8 GiB and nothing left to copy.
    resume_start = std::min(state.staked_offset.load(), size);
    // Progress starts from the bytes restored earlier and not from zero.
    state.bytes_written = resume_start;
  }

  ImageRestoreError prepared;
  prepare_target(prepared);
  if (prepared.code != 0) {
    virel::log_info("Failed to create vhdx file.");
    return ActionResult(false, prepared);
  }
  // prepare_target may have had to give up the resume point.
  const uint64_t start = resume_start;
  // Staking goes on from where this run begins, so the first range that can move it is the one
  // starting here.
  staked_offset = start;

  const TaskSplit split = split_into_tasks(size - start, config, std::nullopt);
  std::deque<RestoreTaskRange> queue;
  for (uint64_t i = 0; i < split.task_count; ++i) {
    RestoreTaskRange task;
    task.index = static_cast<int32_t>(i);
    task.start = start + i * split.task_size;
    // The last task takes the remainder. For example, start 100, size 200 and a task size of 40
    // give the ranges 100-140, 140-180 and 180-200.
    task.amount = i + 1 == split.task_count ? split.last_task_size : split.task_size;
    queue.push_back(task);
  }
  // Taken before the workers start, because they shrink the queue; this is the number of final
  // results to wait for.
  const size_t n = queue.size();

  plan_restorer_->set_target_file(target_path, target_offset, is_disk_target());

  std::vector<ImageRestoreError> results;
  // With nothing left to copy, no threads are started and the restore goes straight to finishing
  // and validation.
  if (n != 0) {
    // A configured thread count is used as it stands, even above the number of tasks; the default
    // is capped by that number. Surplus workers wait and pick up tasks that come back.
    const uint64_t threads = config && config->thread_count != 0 ? static_cast<uint64_t>(config->thread_count)
                                                                 : std::min<uint64_t>(max_hardware_threads(), n);
    virel::log_info("using {} threads for downloading", threads);
    std::vector<std::thread> workers;
    {
      // Cleared before the flusher starts, which would otherwise return as soon as it found no
      // work.
      std::lock_guard<std::mutex> lock(state_lock);
      flusher_stop_ = false;
    }
    // The end-of-task flushes run here, so that a worker starts its next
    // task at once; the stake moves only as they complete.
    std::thread flusher([this, &queue, &results] { run_flusher(queue, results); });
    for (uint64_t i = 0; i < threads && !abort; ++i) {
      workers.emplace_back([this, &queue, &results] { run_task_worker(queue, results); });
    }
    {
      std::unique_lock<std::mutex> lock(state_lock);
      virel::Clock& clock = config ? config->clock() : virel::system_clock();
      for (;;) {
        // A task that is queued again adds no result, so the count reaches n only when the tasks
        // have ended for good.
        if (results.size() >= n || abort) break;
        const bool ended = clock.wait_for(lock, results_changed_, kProgressInterval,
                                          [&] { return results.size() >= n || abort.load(); });
        if (ended) break;
        if (!abort && progress) {
          // The observer is called with state_lock held, so it must not call back into methods
          // that take this lock, such as abandoned_task_result().
          progress(action(), ImageRestoreStep::ActionInProcess, ImageRestoreError(), std::string(), abort, nullptr);
        }
      }
    }
    // A worker waiting for the flusher sees a stop request too.
    results_changed_.notify_all();
    // Workers are joined before the flusher is told to stop, since until then they may still hand
    // it targets. After both joins the results are read without the lock.
    for (auto& worker : workers) worker.join();
    {
      std::lock_guard<std::mutex> lock(state_lock);
      flusher_stop_ = true;
    }
    flush_work_.notify_all();
    flusher.join();
    virel::log_info("all threads have completed.");
  }

  const bool failed = std::any_of(results.begin(), results.end(), [](const auto& r) { return r.code != 0; });
  // A set abort is enough, even if no task failed: some ranges may never have been started.
  if (failed || abort) {
    // The order decides what is reported: a lapsed lock first, then a stop from outside, then a
    // full disk, then the general failure. gave_up_ marks an abort that the restorer raised
    // itself.
    if (lock_lapsed_) return ActionResult(false, *lock_lapsed_);
    // A stop request is not a broken copy: the runner tells them apart.
    if (abort && !gave_up_) return ActionResult(false, ImageRestoreError(platform::kErrorCancelled, kInterruptedText));
    // A full destination says so: room can be made and the job resumed,
    // which a broken copy does not tell.
    for (const ImageRestoreError& result : results) {
      if (result.code == platform::kErrorDiskFull) return ActionResult(false, result);
    }
    return ActionResult(false, ImageRestoreError(kImageIncomplete, "Unable to restore volume"));
  }

  // Said before the checks, which may fail on these very blocks.
  std::string bad_blocks;
  // Tolerated mismatches do not fail the restore; the text is kept and returned with the
  // successful result at the end.
  if (const uint64_t mismatches = plan_restorer_->ignored_checksum_errors()) {
    bad_blocks = fmt::format(
        "Operation completed with errors: {} blocks did not match their check values and were restored as stored, "
        "the first at offset {}",
        mismatches, plan_restorer_->first_ignored_checksum_error().value_or(0));
    virel::log_error("volume {} ({} at offset {}): {}", file_name, target_path, target_offset, bad_blocks);
  }

  ImageRestoreError finished;
  // An error here is held back until the end, so validation and overlays still run and a failed
  // validation is reported in its place.
  finish_target(finished);
  // The step is announced for full validation only, while validate_target() is called either way.
  if (full_validation_enabled()) report(ImageRestoreStep::ActionValidate, abort);
  ImageRestoreError validated;
  validate_target(validated);
  if (validated.code != 0) {
    virel::log_info("Failed to restore, hash mismatch.");
    return ActionResult(false, validated);
  }
  try {
    // Comes after validation, so the target is checked as the tasks left it, before overlays
    // change it.
    plan_restorer_->apply_overlays();
  } catch (const storage_lock_lapsed& error) {
    return ActionResult(false, ImageRestoreError(platform::kErrorInternalError, error.what()));
  }
  if (finished.code != 0) return ActionResult(false, finished);
  if (!bad_blocks.empty()) return ActionResult(true, ImageRestoreError(kCompletedWithErrors, bad_blocks));
  return ActionResult(true, ImageRestoreError());
}

// Takes tasks until none can come any more. A successful task goes to the flusher, which settles
// it; a failed one is settled here.
void ImageRestorer::run_task_worker(std::deque<RestoreTaskRange>& queue, std::vector<ImageRestoreError>& results) {
  try {
    std::unique_lock<std::mutex> lock(state_lock);
    for (;;) {
      // A task waiting for its flush may come back to the queue.
      results_changed_.wait(lock, [&] { return !queue.empty() || abort.load() || flushes_pending_ == 0; });
      // An empty queue with no flush pending ends this worker. Tasks that others are still reading
      // need no waiting for: if one fails, its own worker comes back to the queue for it.
      if (queue.empty() || abort) return;
      RestoreTaskRange task = queue.front();
      queue.pop_front();
      // The task is a copy, so the long read and write can run without the lock.
      lock.unlock();

      virel::log_info("Starting task {}, start: {}, amount: {}, offset: {}, attempts: {}", task.index, task.start,
                      task.amount, target_offset, task.attempts);
      ImageRestoreError result;
      bool lapsed = false;
      std::unique_ptr<RestoreTarget> to_flush;
      try {
        std::unique_ptr<PlanImageStream> stream;
        try {
          stream = plan_restorer_->create_stream([this] { return should_stop(); });
        } catch (const storage_lock_lapsed&) {
          // Passed on so that a lapsed lock is not taken for a stream that failed to open, which
          // would start the failover.
          throw;
        } catch (const std::exception& error) {
          // A stream that cannot even open (its header object broken) has
          // failed its read as surely as one that ended early.
          virel::log_error("restore task {} cannot open its stream: {}", task.index, error.what());
          result = ImageRestoreError(kImageIncomplete, fmt::format("unable to open the image: {}", error.what()));
        }
        if (stream) {
          result = restore_task(task, *stream, &to_flush);
          stream->restart();
          stream.reset();
        }
        if (result.code == kImageIncomplete) {
          auto failover = plan_restorer_->create_failover_stream([this] { return should_stop(); });
          if (failover) {
            virel::log_info(
                "restore task {}, start: {}, amount: {}, offset: {}, attempts: {} failed download from NAS, "
                "attempting failover to S3",
                task.index, task.start, task.amount, target_offset, task.attempts);
            // The failover copies the task again from its start, and its result replaces the first
            // one.
            result = restore_task(task, *failover, &to_flush);
            failover->restart();
          }
        }
      } catch (const storage_lock_lapsed& error) {
        // No retry and no failover: any read from here on could be wrong.
        virel::log_error("restore task {} stopped: {}", task.index, error.what());
        result = ImageRestoreError(platform::kErrorInternalError, error.what());
        lapsed = true;
      } catch (const std::exception& error) {
        virel::log_error("unhandled exception in RestorePart");
        result =
            ImageRestoreError(platform::kErrorInternalError, fmt::format("failed to restore part: {}", error.what()));
      }

      lock.lock();
      // The pending count goes up under the same lock hold as the push, so no idle worker can find
      // both the queue and the count empty while this task may still return.
      if (to_flush && result.code == 0 && !lapsed) {
        flushes_.push_back(PendingFlush{task, std::move(to_flush)});
        ++flushes_pending_;
        flush_work_.notify_one();
        continue;
      }
      // restart() can throw after restore_task() has handed over its target. The target is then
      // closed unflushed, and the task is settled as failed.
      to_flush.reset();
      settle_task(task, result, lapsed, queue, results);
    }
  } catch (const std::exception& error) {
    virel::log_error("fatal error in thread_func: {}", error.what());
    // Leaving the try block has already released the worker's own lock; otherwise this line would
    // block for ever.
    std::lock_guard<std::mutex> lock(state_lock);
    // Set along with abort so that run() reports a failure and not a cancelled job.
    gave_up_ = true;
    abort = true;
    results.push_back(
        ImageRestoreError(platform::kErrorInternalError, fmt::format("fatal error in thread_func: {}", error.what())));
    results_changed_.notify_all();
  }
}

// Expects the caller to hold state_lock. It either adds one final result for the task or puts it
// back in the queue.
void ImageRestorer::settle_task(RestoreTaskRange task, const ImageRestoreError& result, bool lapsed,
                                std::deque<RestoreTaskRange>& queue, std::vector<ImageRestoreError>& results) {
  if (lapsed) {
    // The first lapse is kept; run() returns it ahead of other errors.
    if (!lock_lapsed_) lock_lapsed_ = result;
    gave_up_ = true;
    abort = true;
    results.push_back(result);
  } else if (result.code == 0 || abort) {
    if (!abort) {
      virel::log_info("restore task {}, start: {}, amount: {}, offset: {}, attempts: {} has completed.", task.index,
                      task.start, task.amount, target_offset, task.attempts);
    }
    // Once the restore is aborting, a failed task ends here too and is not tried again.
    results.push_back(result);
  } else {
    virel::log_info("restore task {}, start: {}, amount: {}, offset: {}, attempts: {} has completed with errors",
                    task.index, task.start, task.amount, target_offset, task.attempts);
    if (task.attempts >= kMaxTaskAttempts) {
      virel::log_info("Maximum number {} of attempts has been exceeded. Restoration process has been aborted.",
                      kMaxTaskAttempts);
      gave_up_ = true;
      abort = true;
      // Keeps the error of the first task given up on for abandoned_task_result().
      if (!abandoned_) abandoned_ = result;
      results.push_back(result);
    } else {
      ++task.attempts;
      virel::log_info("Scheduling additional restore task {}, start: {}, amount: {}, offset: {}, attempts: {}",
                      task.index, task.start, task.amount, target_offset, task.attempts);
      // Goes to the back, so waiting tasks are served before the one that just failed.
      queue.push_back(task);
    }
  }
  results_changed_.notify_all();
}

void ImageRestorer::run_flusher(std::deque<RestoreTaskRange>& queue, std::vector<ImageRestoreError>& results) {
  ImageRestoreActionState& state = action_state();
  std::unique_lock<std::mutex> lock(state_lock);
  for (;;) {
    flush_work_.wait(lock, [&] { return !flushes_.empty() || flusher_stop_; });
    // A stop request alone does not end the loop: targets already handed over are flushed first.
    if (flushes_.empty()) return;
    PendingFlush next = std::move(flushes_.front());
    flushes_.pop_front();
    // The flush may take long, so it runs without the lock. The pending count is not lowered yet,
    // which keeps idle workers waiting for the outcome.
    lock.unlock();
    const int32_t error = next.target->flush();
    next.target.reset();
    lock.lock();
    // Lowered in the same lock hold that settles the task, so workers cannot see zero pending
    // before a failed task is back in the queue.
    --flushes_pending_;
    const RestoreTaskRange& task = next.task;
    if (error != 0) {
      // After a failed flush the whole range is copied again, as it is unknown which of its bytes
      // reached the medium.
      settle_task(task, flush_failed(task, error), false, queue, results);
      continue;
    }
    try {
      // Recorded only now: a stake past unflushed bytes would resume after
      // bytes that may be lost.
      completed.insert({task.start, task.amount});
      advance_staked_offset(lock, config, completed, staked_offset);
      if (staked_offset != 0) state.staked_offset = staked_offset;
    } catch (const std::exception& error) {
      virel::log_error("fatal error in the flusher: {}", error.what());
      gave_up_ = true;
      // Set before settle_task(), which then ends the task with this error and does not queue it
      // again.
      abort = true;
      settle_task(
          task,
          ImageRestoreError(platform::kErrorInternalError, fmt::format("fatal error in the flusher: {}", error.what())),
          false, queue, results);
      continue;
    }
    virel::log_info("restore task {} completed without errors (interrupted = {})", task.index, abort.load());
    // After a stop the task counts as cancelled although its range is already recorded, so a
    // resumed job can still build on it.
    settle_task(task, abort ? ImageRestoreError(platform::kErrorCancelled, kInterruptedText) : ImageRestoreError(),
                false, queue, results);
  }
}

void ImageRestorer::write_read_failure_dump() {
  if (dump_written) return;
  ReadFailureDumps dumps;
  {
    std::lock_guard<std::mutex> lock(dumps_mutex);
    // The callbacks are copied under the lock and called outside it, so a slow dump does not hold
    // up set_read_failure_dumps().
    dumps = installed_dumps();
  }
  if (!dumps.write) return;
  std::string folder = virel::find_media_log_folder();
  // Without boot media the dump goes to the program's own crash folder,
  // never to the root of the current drive.
  if (folder.empty() && dumps.fallback_folder) folder = dumps.fallback_folder();
  if (folder.empty()) return;
  const std::string path = fmt::format("{}/dxq_dmp_{}", folder, static_cast<int64_t>(std::time(nullptr)));
  // Set only after success, so a dump that could not be written is tried again at the next read
  // failure.
  if (dumps.write(path)) dump_written = true;
}

// The system's error code is kept, so a full disk is still recognised when run() picks its result.
ImageRestoreError ImageRestorer::flush_failed(const RestoreTaskRange& task, int32_t error) {
  virel::log_error("rti {}: failed to FlushFileBuffers {}", task.index, virel::win_error_text(error));
  return ImageRestoreError(error, "failed to flush data to volume");
}

// Copies one range and returns the outcome as an error value; a lapsed lock is the exception that
// is passed through. If the source falls short the result is kImageIncomplete, and failures to
// open, seek, write or flush keep their own codes. A non-null `flush` may receive the open target,
// which then still has to be flushed.
ImageRestoreError ImageRestorer::restore_task(const RestoreTaskRange& task, PlanImageStream& stream,
                                              std::unique_ptr<RestoreTarget>* flush) {
  virel::log_info("restore task {} started, start: {}, amount: {}, offset: {}, attempts: {}", task.index, task.start,
                  task.amount, target_offset, task.attempts);
  std::unique_ptr<RestoreTarget> target;
  if (int32_t error = open_task_target(target)) {
    return ImageRestoreError(error, fmt::format("rti {}: failed to open volume", task.index));
  }
  uint64_t reached = 0;
  // Task offsets count from the image's start: a task at 2 MiB with the image placed at 1 MiB
  // writes from 3 MiB.
  const uint64_t position = task.start + target_offset;
  // A seek that reports success but lands elsewhere is refused, as the writes would hit the wrong
  // place.
  if (int32_t error = target->seek(position, reached); error != 0 || reached != position) {
    if (error == 0) error = platform::kErrorInvalidParameter;
    virel::log_error("rti {} : failed to seek {} {}", task.index, target_offset, virel::win_error_text(error));
    return ImageRestoreError(error, fmt::format("rti {}: error while seeking to volume beginning", task.index));
  }

  ImageRestoreActionState& state = action_state();
  virel::Clock& clock = config ? config->clock() : virel::system_clock();
  uint64_t remaining = task.amount;
  try {
    virel::log_info("restore task {} will begin reading restore plan info", task.index);
    stream.limit(task.amount);
    stream.seek(static_cast<int64_t>(task.start), 0);
    AlignedBuffer buffer(kChunkBytes);
    virel::log_info("restore task {} calculated buffer size {}", task.index, kChunkBytes);
    int failures = 0;
    for (;;) {
      int64_t got = 0;
      try {
        // The last read is cut to what is left: 2.5 MiB are read as 1, 1 and 0.5 MiB, which keeps
        // writes inside the task's range.
        got = stream.read(buffer.data, static_cast<int64_t>(std::min(remaining, kChunkBytes)));
        // The count covers failures in a row, so scattered ones do not add up over a long task.
        failures = 0;
      } catch (const storage_lock_lapsed&) {
        throw;
      } catch (const std::ios_base::failure& error) {
        virel::log_error("failed to read from vhdx {}, failures encountered {}", error.what(), failures);
        // Counted with the other read failures, so that a stream that keeps
        // failing while it says ok cannot hold the task for ever.
        if (failures > 3 || !stream.ok() || abort) break;
        // Counts of 0 to 3 allow another read, so the fifth failure in a row leaves the loop and
        // the task ends as incomplete.
        ++failures;
        continue;
      } catch (const std::exception& error) {
        write_read_failure_dump();
        virel::log_error("failed to read from vhdx {}", error.what());
        clock.sleep_for(kReadRetryPause);
        if (failures > 3) {
          virel::log_info("empty read");
          break;
        }
        virel::log_error("re-attempting download : retries {}", failures);
        ++failures;
        // Repeating the read makes sense only while the stream still says ok and no stop has been
        // asked for.
        if (stream.ok() && !abort) continue;
        break;
      }
      if (got <= 0 || abort) {
        virel::log_info("empty read");
        break;
      }
      uint32_t done = 0;
      int32_t write_error = 0;
      {
        // Tasks read side by side but write one at a time.
        std::lock_guard<std::mutex> lock(write_lock);
        write_error = target->write(buffer.data, static_cast<uint32_t>(got), done);
      }
      if (write_error != 0 || done != static_cast<uint32_t>(got)) {
        // A short write without an error code still needs one, or the result would look like
        // success.
        if (write_error == 0) write_error = platform::kErrorWriteFault;
        virel::log_error("failed to write to device {}", virel::win_error_text(write_error));
        // Not reported as incomplete, because reading from other storage would not cure a failed
        // write; the task is simply queued again.
        return ImageRestoreError(write_error, write_failed_text());
      }
      state.bytes_written += done;
      remaining -= done;
      // Repeats of the blocks just written may be read back from here on.
      stream.written(task.start + (task.amount - remaining));
      if (config && config->record_each_chunk) {
        {
          std::unique_lock<std::mutex> lock(state_lock);
          // A range is recorded only once it is known to be on the medium:
          // a stake past unflushed bytes would resume after bytes that may
          // be lost. The task is retried as after a failed write.
          if (int32_t error = target->flush()) return flush_failed(task, error);
          // Records the task's range from its start up to here, so after two full chunks it stands
          // at 1 MiB and then 2 MiB.
          completed.insert({task.start, task.amount - remaining});
          advance_staked_offset(lock, config, completed, staked_offset);
          if (staked_offset != 0) state.staked_offset = staked_offset;
        }
        // The progress call again runs under state_lock, which keeps calls from workers and from
        // run() from overlapping.
        std::unique_lock<std::mutex> lock(state_lock);
        if (progress) {
          progress(action(), ImageRestoreStep::ActionInProcess, ImageRestoreError(), std::string(), abort, nullptr);
        }
      }
      if (remaining == 0) {
        virel::log_info("restore task {} amount_remaining: {}", task.index, remaining);
        break;
      }
      if (!stream.ok() || abort) break;
    }
    // A whole range goes to the flusher, which records it once flushed;
    // chunk by chunk every byte is on the medium already.
    if (remaining == 0 && flush != nullptr && !(config && config->record_each_chunk)) {
      *flush = std::move(target);
      return ImageRestoreError();
    }
    // Reached by tasks that stopped short, by chunk-by-chunk recording and by callers that pass no
    // `flush`.
    if (int32_t error = target->flush()) return flush_failed(task, error);
    target.reset();

    if (remaining > 0) {
      const std::string text = fmt::format("restored {} bytes out of expected {} (missing {} bytes)",
                                           task.amount - remaining, task.amount, remaining);
      virel::log_error("{}", text);
      // A stop leaves bytes missing too, but reported as incomplete it would make the worker start
      // the failover.
      if (abort) return ImageRestoreError(platform::kErrorCancelled, kInterruptedText);
      return ImageRestoreError(kImageIncomplete, "Unable to restore volume: " + text);
    }
    {
      std::unique_lock<std::mutex> lock(state_lock);
      // The flush above has succeeded and nothing is missing, so the whole range may count towards
      // the resume point.
      completed.insert({task.start, task.amount});
      advance_staked_offset(lock, config, completed, staked_offset);
      if (staked_offset != 0) state.staked_offset = staked_offset;
    }
    virel::log_info("restore task {} completed without errors (interrupted = {})", task.index, abort.load());
    if (abort) return ImageRestoreError(platform::kErrorCancelled, kInterruptedText);
    return ImageRestoreError();
  } catch (const storage_lock_lapsed&) {
    throw;
  } catch (const std::exception& error) {
    virel::log_info("restore task {} has failed. reason: {}", task.index, error.what());
    // An internal error does not lead to the failover; the worker has the task queued again.
    return ImageRestoreError(platform::kErrorInternalError, fmt::format("unable to restore volume {}", error.what()));
  }
}

} // namespace ImageRestoreLib
