#include "service/running_downloads.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace virel {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<RunningDownload*> running;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

} // namespace

RunningDownload::RunningDownload() {
  Registry& list = registry();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.running.push_back(this);
}

RunningDownload::~RunningDownload() {
  Registry& list = registry();
  std::lock_guard<std::mutex> lock(list.mutex);
  list.running.erase(std::remove(list.running.begin(), list.running.end(), this), list.running.end());
}

bool abort_running_downloads() {
  Registry& list = registry();
  std::lock_guard<std::mutex> lock(list.mutex);
  bool pending = false;
  for (RunningDownload* download : list.running) {
    if (download->abort_.exchange(true, std::memory_order_acq_rel)) pending = true;
  }
  return pending;
}

} // namespace virel
