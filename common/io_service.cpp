#include "common/io_service.h"

#include <fmt/format.h>

#include "common/cpu.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/settings.h"
#include "platform/thread.h"

namespace virel {
namespace {

void run_pool_thread(boost::asio::thread_pool& pool, const std::string& name, bool normal_priority) {
  // Either may be refused (an unprivileged process, a sandbox); the thread
  // serves the pool all the same.
  platform::set_current_thread_name(name);
  if (!normal_priority) platform::set_current_thread_background();
  // An exception escaping a completion handler ends the process.
  pool.attach();
}

} // namespace

IoService::IoService() : pool_(std::make_unique<boost::asio::thread_pool>(0)) {}

IoService::~IoService() {
  stop();
  pool_.reset();
}

void IoService::start() {
  const uint64_t count = setting_int(setting("backup.io_threads"));
  const bool background = setting_bool(setting("backup.io_thread_background_priority"));
  const std::error_code error = start_threads("IoService", count, !background);
  if (error) {
    log_error("failed to start thread pool: {}", error.message());
    throw std::system_error(error);
  }
}

std::error_code IoService::start_threads(const std::string& name, std::optional<uint64_t> count, bool normal_priority) {
  if (started_) {
    log_error("attempted to start already started thread pool");
    return make_error_code(VR_INTERNAL_ERROR);
  }
  const uint64_t number = count ? *count : 2ull * get_cpu_count(1);
  if (number == 0) {
    log_error("thread pool {} asked to start no threads", name);
    return make_error_code(VR_INVALID_PARAMETER);
  }
  try {
    for (uint64_t i = 0; i < number; ++i) {
      std::string thread_name = number == 1 ? name : fmt::format("{}-{}", name, i);
      threads_.emplace_back([pool = pool_.get(), thread_name = std::move(thread_name), normal_priority] {
        run_pool_thread(*pool, thread_name, normal_priority);
      });
    }
  } catch (...) {
    // The threads that did start serve the pool; marking it started lets
    // stop (and so the destructor) join them.
    started_ = true;
    throw;
  }
  started_ = true;
  return {};
}

void IoService::stop() {
  if (!pool_ || !started_) return;
  if (!pool_released_) {
    pool_released_ = true;
    // Gives up the pool's unit of outstanding work, so each attached loop
    // ends once no work is left. thread_pool::join() would not do it here:
    // in this Boost it releases the work only when the pool has threads of
    // its own, and this one has none.
    pool_->wait();
  }
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

IoService::executor_type IoService::get_executor() noexcept { return pool_->get_executor(); }

} // namespace virel
