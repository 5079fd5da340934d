#include "common/io_service.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/config.h"
#include "common/errors.h"
#include "common/service_registry.h"

namespace virel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A thread of this process as the kernel reports it.
struct TaskInfo {
  pid_t tid = 0;
  std::string name;
  int nice = 0;
  int io_class = 0;
};

std::string read_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

TaskInfo task_info(pid_t tid) {
  const std::filesystem::path dir = std::filesystem::path("/proc/self/task") / std::to_string(tid);
  TaskInfo info;
  info.tid = tid;
  info.name = read_line(dir / "comm");
  // Field 19 of stat is the nice value; fields are counted from the pid, and
  // the name (field 2, in parentheses) may hold blanks.
  const std::string stat = read_line(dir / "stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int number = 3; number <= 19 && fields >> field; ++number) {
    if (number == 19) info.nice = std::stoi(field);
  }
  constexpr int kIoprioWhoProcess = 1;
  const long prio = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, tid);
  info.io_class = prio < 0 ? -1 : static_cast<int>(prio >> 13);
  return info;
}

// The threads whose name starts with prefix, sorted by name.
std::vector<TaskInfo> tasks_named(const std::string& prefix) {
  std::vector<TaskInfo> tasks;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    TaskInfo info = task_info(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    if (info.name.rfind(prefix, 0) == 0) tasks.push_back(info);
  }
  std::sort(tasks.begin(), tasks.end(), [](const TaskInfo& a, const TaskInfo& b) { return a.name < b.name; });
  return tasks;
}

std::vector<std::string> names_of(const std::vector<TaskInfo>& tasks) {
  std::vector<std::string> names;
  for (const auto& task : tasks) names.push_back(task.name);
  return names;
}

// True once count pool threads hold a task at the same time, which proves
// that count threads have attached (each names itself and sets its priority
// before it attaches). Gives up after ten seconds.
bool threads_attached(IoService& service, int count) {
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  int left = 0;
  bool release = false;
  for (int i = 0; i < count; ++i) {
    boost::asio::post(service.get_executor(), [&] {
      std::unique_lock lock(mutex);
      ++arrived;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      ++left;
      cv.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  const bool all = cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == count; });
  release = true;
  cv.notify_all();
  cv.wait(lock, [&] { return left == arrived; });
  return all;
}

class IoServiceTest : public ::testing::Test {
protected:
  TaskInfo self_before_ = task_info(static_cast<pid_t>(::syscall(SYS_gettid)));

  void TearDown() override {
    // The pool threads' priority must not leak into the thread that started them.
    const TaskInfo self = task_info(static_cast<pid_t>(::syscall(SYS_gettid)));
    EXPECT_EQ(self.nice, self_before_.nice);
    EXPECT_EQ(self.io_class, self_before_.io_class);
  }
};

TEST_F(IoServiceTest, StartWithoutConfigRunsSixNamedBackgroundThreads) {
  IoService service;
  service.start();
  ASSERT_TRUE(threads_attached(service, 6));

  const auto tasks = tasks_named("IoService");
  EXPECT_THAT(names_of(tasks),
              ElementsAre("IoService-0", "IoService-1", "IoService-2", "IoService-3", "IoService-4", "IoService-5"));
  for (const auto& task : tasks) {
    SCOPED_TRACE(task.name);
    EXPECT_EQ(task.nice, 19);
    EXPECT_EQ(task.io_class, 3) << "idle I/O class";
  }
  service.stop();
  EXPECT_THAT(tasks_named("IoService"), IsEmpty());
}

TEST_F(IoServiceTest, StartReadsCountAndPriorityFromTheConfigService) {
  const char* count_name = "BACKUP_IO_THREADS";
  const char* priority_name = "BACKUP_IO_THREAD_BACKGROUND_PRIORITY";
  ::setenv(count_name, "2", 1);
  ::setenv(priority_name, "no", 1);
  push_stack();
  push_service(std::make_unique<Initializer<Config>>(std::make_unique<Config>(/*env_override=*/true)));
  {
    IoService service;
    service.start();
    EXPECT_TRUE(threads_attached(service, 2));
    const auto tasks = tasks_named("IoService");
    EXPECT_THAT(names_of(tasks), ElementsAre("IoService-0", "IoService-1"));
    for (const auto& task : tasks) {
      SCOPED_TRACE(task.name);
      EXPECT_EQ(task.nice, self_before_.nice);
      EXPECT_EQ(task.io_class, self_before_.io_class);
    }
  }
  destroy_stack();
  ::unsetenv(count_name);
  ::unsetenv(priority_name);
}

// "many" threads is no count: the start goes on with the default of 6.
TEST_F(IoServiceTest, CountOfTheWrongKindStartsTheDefault) {
  push_stack();
  auto config = std::make_unique<Config>(/*env_override=*/false);
  config->load_yaml("backup:\n  io_threads: many\n");
  push_service(std::make_unique<Initializer<Config>>(std::move(config)));
  {
    IoService service;
    ASSERT_NO_THROW(service.start());
    EXPECT_TRUE(threads_attached(service, 6));
  }
  destroy_stack();
}

TEST_F(IoServiceTest, SingleThreadCarriesTheBareName) {
  IoService service;
  ASSERT_FALSE(service.start_threads("IoService", 1, /*normal_priority=*/false));
  ASSERT_TRUE(threads_attached(service, 1));
  const auto tasks = tasks_named("IoService");
  ASSERT_THAT(names_of(tasks), ElementsAre("IoService"));
  EXPECT_EQ(tasks[0].nice, 19);
  EXPECT_EQ(tasks[0].io_class, 3);
}

TEST_F(IoServiceTest, LongNamesAreCutToWhatTheKernelKeeps) {
  IoService service;
  ASSERT_FALSE(service.start_threads("FileStorageUploadContext", 2, true));
  ASSERT_TRUE(threads_attached(service, 2));
  // "FileStorageUploadContext-0" cut to 15 bytes: both threads read the same.
  EXPECT_THAT(names_of(tasks_named("FileStorageUpl")), ElementsAre("FileStorageUplo", "FileStorageUplo"));
}

TEST_F(IoServiceTest, PoolStartsOnlyOnce) {
  IoService service;
  ASSERT_FALSE(service.start_threads("IoService", 2, true));
  EXPECT_EQ(service.start_threads("IoService", 2, true), make_error_code(VR_INTERNAL_ERROR));
  service.stop();
  EXPECT_EQ(service.start_threads("IoService", 2, true), make_error_code(VR_INTERNAL_ERROR));
  try {
    service.start();
    FAIL() << "start did not throw";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), make_error_code(VR_INTERNAL_ERROR));
  }
  EXPECT_THAT(tasks_named("IoService"), IsEmpty());
}

TEST_F(IoServiceTest, ZeroThreadsIsRefusedAndLeavesThePoolStartable) {
  IoService service;
  EXPECT_EQ(service.start_threads("IoService", 0, true), make_error_code(VR_INVALID_PARAMETER));
  EXPECT_THAT(tasks_named("IoService"), IsEmpty());
  ASSERT_FALSE(service.start_threads("IoService", 1, true));
  EXPECT_TRUE(threads_attached(service, 1));
}

TEST_F(IoServiceTest, StopIsSafeBeforeStartAndTwice) {
  IoService never_started;
  never_started.stop();

  IoService service;
  ASSERT_FALSE(service.start_threads("IoService", 3, true));
  service.stop();
  service.stop();
  EXPECT_THAT(tasks_named("IoService"), IsEmpty());
}

TEST_F(IoServiceTest, StopLetsPendingWorkComplete) {
  std::atomic<bool> timer_fired{false};
  std::atomic<bool> early_work_ran{false};
  IoService service;
  // Posted before any thread exists: waits in the queue.
  boost::asio::post(service.get_executor(), [&] { early_work_ran = true; });
  boost::asio::steady_timer timer(service.get_executor(), std::chrono::milliseconds(30));
  timer.async_wait([&](const boost::system::error_code& error) { timer_fired = !error; });

  ASSERT_FALSE(service.start_threads("IoService", 2, true));
  service.stop();
  EXPECT_TRUE(early_work_ran);
  EXPECT_TRUE(timer_fired) << "stop must not cancel a pending timer";
}

TEST_F(IoServiceTest, DestructorStopsARunningPool) {
  std::atomic<int> ran{0};
  {
    IoService service;
    ASSERT_FALSE(service.start_threads("IoService", 2, true));
    for (int i = 0; i < 100; ++i) boost::asio::post(service.get_executor(), [&] { ++ran; });
  }
  EXPECT_EQ(ran, 100);
  EXPECT_THAT(tasks_named("IoService"), IsEmpty());
}

TEST_F(IoServiceTest, RegistryStartsAndStopsIt) {
  push_stack();
  auto holder = std::make_unique<Initializer<IoService>>(std::make_unique<IoService>());
  holder->startup_fn = [](std::unique_ptr<IoService>& service) { service->start(); };
  holder->shutdown_fn = [](std::unique_ptr<IoService>& service) { service->stop(); };
  push_service(std::move(holder));
  startup_service();
  EXPECT_TRUE(threads_attached(*get_service<IoService>(), 6));
  shutdown_service();
  EXPECT_THAT(tasks_named("IoService"), IsEmpty());
  destroy_stack();
}

} // namespace
} // namespace virel
