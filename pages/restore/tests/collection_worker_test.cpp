// The collection worker's rule: one run at a time, the last request once
// more after it, and only its result handed over.
#include "pages/restore/collection_worker.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vrui::pages {
namespace {

// A run that waits until the test opens the gate, one at a time.
class Gate {
public:
  // Arrivals are counted before the wait, so wait_arrivals can see a run that is still held here.
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return opened_ > 0; });
    // Each pass uses up one opening. Openings are counted, so one made before a run arrives is
    // kept for it.
    --opened_;
  }
  void open_one() {
    std::lock_guard lock(mutex_);
    ++opened_;
    // Held runs and wait_arrivals share this condition variable, so notify_one could wake only a
    // waiter whose condition is still false.
    changed_.notify_all();
  }
  // n counts arrivals since the gate was made, not the runs held now.
  void wait_arrivals(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= n; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int opened_ = 0;
};

TEST(CollectionWorkerTest, RequestsDuringARunMakeOneMoreRunWithTheLastOfThem) {
  // The jobs refer to the gate, the mutex and the list, which are declared before the worker and
  // so outlive it.
  Gate gate;
  std::atomic<int> reports{0};
  std::mutex ran_mutex;
  std::vector<std::string> ran;
  CollectionWorker<std::string> worker("test", [&] { ++reports; });
  auto job = [&](std::string name) {
    // The name is copied because the parameter is gone by the time the job runs.
    return [&, name] {
      gate.pass();
      std::lock_guard lock(ran_mutex);
      ran.push_back(name);
      return name;
    };
  };
  ASSERT_TRUE(worker.request(job("first")));
  gate.wait_arrivals(1);
  ASSERT_TRUE(worker.request(job("second")));
  ASSERT_TRUE(worker.request(job("third")));
  EXPECT_TRUE(worker.busy());
  EXPECT_FALSE(worker.take().has_value());
  gate.open_one();
  // The second arrival shows that the first run is over, yet nothing is reported, as a newer
  // request was waiting.
  gate.wait_arrivals(2);
  EXPECT_EQ(reports.load(), 0);
  gate.open_one();
  while (worker.busy()) std::this_thread::yield();
  EXPECT_EQ(reports.load(), 1);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(worker.take(), "third");
  EXPECT_FALSE(worker.take().has_value());
}

TEST(CollectionWorkerTest, AJobThatThrowsGivesADefaultResultAndTheWorkerGoesOn) {
  std::atomic<int> reports{0};
  CollectionWorker<int> worker("test", [&] { ++reports; });
  ASSERT_TRUE(worker.request([]() -> int { throw std::runtime_error("broken"); }));
  while (reports.load() < 1) std::this_thread::yield();
  // An empty optional does not equal 0, so this also proves that a result was handed over.
  EXPECT_EQ(worker.take(), 0);
  ASSERT_TRUE(worker.request([] { return 5; }));
  while (reports.load() < 2) std::this_thread::yield();
  EXPECT_EQ(worker.take(), 5);
}

} // namespace
} // namespace vrui::pages
