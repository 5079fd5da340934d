// The monitor of the network utility on a fake clock: the simulated
// machine's system clock against the testbed backup service's "/ws/clock",
// and the connectivity test against an HTTPS resources host.
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/app_environment.h"
#include "common/testing/fake_clock.h"
#include "common/tests/log_capture.h"
#include "network/net_util.h"
#include "platform/machine.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/refused_port.h"
#include "service/tests/http_test_support.h"
#include "testbed/backup_service/backup_service.h"
#include "testbed/backup_service/routed_https_server.h"

namespace virel {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using testbed::RouteReply;

int64_t milliseconds_of(Clock::WallTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

class ConnectionMonitorTest : public ::testing::Test {
protected:
  ConnectionMonitorTest() : resources_(testbed::RoutedHttpsServerOptions{}) {
    testing_hooks::reset_is_winpe();
    // The machine's clock stands on the fake one, and so does the service's.
    platform::testing_hooks::set_host_wall_time_source([this] { return clock_.unjumped_wall_now(); });
    service_.set_clock_source([this] { return clock_.unjumped_wall_now() + service_ahead_; });
    resources_.route("GET", kConnectionTestPath, RouteReply::text(200, "connected"));
    resources_.observe([this](const testbed::RoutedRequest&, const RouteReply&) {
      const size_t requests = clock_requests();
      std::lock_guard lock(mutex_);
      clock_requests_at_test_.push_back(requests);
    });
  }
  ~ConnectionMonitorTest() override {
    platform::set_machine(nullptr);
    platform::testing_hooks::set_host_wall_time_source({});
    testing_hooks::reset_is_winpe();
  }

  void machine(bool winpe) {
    Json state = Json::object();
    if (winpe) state["registry"] = {{"HKLM\\System\\ControlSet001\\Control\\MiniNT", Json::object()}};
    std::ofstream(folder_ / "state.json") << state.dump();
    platform::set_machine_folder(folder_.string());
  }
  NetUtilSettings settings(bool reachable = true) {
    NetUtilSettings s;
    s.clock = &clock_;
    s.clock_host = service_.clock_host();
    s.http = testing::settings_for(resources_);
    if (!reachable) s.http.resources_host = refused_.host();
    return s;
  }
  size_t clock_requests() { return service_.rest_server().requests_to("GET", testbed::kClockPath).size(); }
  static int64_t machine_milliseconds() {
    platform::SystemTime now;
    EXPECT_EQ(platform::current_machine()->get_system_time(now), 0);
    return milliseconds_of(*platform::from_system_time(now));
  }
  // The clock requests counted at each connectivity test so far.
  std::vector<size_t> clock_requests_at_test() const {
    std::lock_guard lock(mutex_);
    return clock_requests_at_test_;
  }
  // Waits (in real time, bounded) until the monitor has made `tests`
  // connectivity tests of the resources host (0: any number) and is in its
  // pause.
  void wait_for_pause(size_t tests = 0) {
    auto ready = [&] { return clock_requests_at_test().size() >= tests && clock_.running_waits() >= 1; };
    for (int i = 0; i < 20'000 && !ready(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(ready());
  }
  // Ends the utility while the fake time passes for its monitor's pause.
  void destroy(std::unique_ptr<NetUtil>& util) {
    auto done = std::async(std::launch::async, [&] { util.reset(); });
    while (done.wait_for(0ms) != std::future_status::ready) clock_.advance_to_next_wait(20ms);
  }

  // Ended before anything else goes, also when a test failed midway.
  void TearDown() override {
    if (util_) destroy(util_);
  }

  FakeClock clock_;
  testing::RefusedPort refused_;
  std::chrono::milliseconds service_ahead_{0};
  testbed::BackupService service_;
  testbed::RoutedHttpsServer resources_;
  mutable std::mutex mutex_;
  std::vector<size_t> clock_requests_at_test_; // guarded by mutex_
  std::unique_ptr<NetUtil> util_;
  testing::TempFolder temp_{"dxq-monitor-"};
  const fs::path folder_ = temp_.path();
};

TEST_F(ConnectionMonitorTest, TheClockRequestGoesWhereTheConnectionOverridesSendIt) {
  // The clock's host is the agent host, a name no resolver knows here: only
  // the http.connect_to override of its plain HTTP port reaches the service.
  machine(true);
  service_ahead_ = 3600'000ms;
  NetUtilSettings s = settings();
  const std::string port = s.clock_host.substr(s.clock_host.rfind(':') + 1);
  s.clock_host = "agent-app.backup.dxq.test";
  s.http.connect_to.push_back("agent-app.backup.dxq.test:80:127.0.0.1:" + port);
  const size_t tests = clock_requests_at_test().size();
  util_ = std::make_unique<NetUtil>(s);
  wait_for_pause(tests + 1);
  EXPECT_TRUE(util_->clock_synced());
  EXPECT_GE(clock_requests(), 1u);
  EXPECT_EQ(machine_milliseconds(), milliseconds_of(clock_.unjumped_wall_now() + service_ahead_) / 1000 * 1000);
}

TEST_F(ConnectionMonitorTest, ClockIsSetOnlyBeyondSixtySecondsAndToTheServersSecond) {
  struct Case {
    std::chrono::milliseconds ahead;
    bool set;
  };
  const Case cases[] = {{60'000ms, false}, {-60'000ms, false}, {61'000ms, true}, {61'999ms, true}, {-3600'000ms, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ahead.count());
    machine(true);
    service_ahead_ = c.ahead;
    testing::LogCapture log;
    const int64_t before = machine_milliseconds();
    const size_t tests = clock_requests_at_test().size();
    util_ = std::make_unique<NetUtil>(settings());
    wait_for_pause(tests + 1);
    EXPECT_TRUE(util_->clock_synced());
    EXPECT_EQ(clock_requests_at_test().back(), clock_requests()); // the clock came first
    const int64_t server = milliseconds_of(clock_.unjumped_wall_now() + c.ahead);
    if (c.set) {
      // The server's second, its milliseconds dropped.
      EXPECT_EQ(machine_milliseconds(), server / 1000 * 1000);
      EXPECT_EQ(log.count("have been changed to"), 1u) << log.text();
    } else {
      EXPECT_EQ(machine_milliseconds(), before);
      EXPECT_EQ(log.count("No conversion required, diff : 60"), 1u) << log.text();
    }
    destroy(util_);
  }
}

TEST_F(ConnectionMonitorTest, UnreachableOrUnusableRepliesSetNothingAndAreTriedThreeTimesAPass) {
  struct Case {
    const char* name;
    std::optional<RouteReply> reply;
    bool reset;
    const char* line;
  };
  const int64_t valid = milliseconds_of(clock_.unjumped_wall_now() + 3600s);
  const Case cases[] = {
      {"unreachable", std::nullopt, true, "Unable to query web service"},
      {"status 500", RouteReply::text(500, std::to_string(valid)), false, "Unable to query web service"},
      {"abc123", RouteReply::text(200, "abc123"), false, "Unable to retrieve time from web service"},
      {"0", RouteReply::text(200, "0"), false, "Unable to retrieve time from web service"},
      {"12 34", RouteReply::text(200, "12 34"), false, "Unable to retrieve time from web service"},
      {"text first", RouteReply::text(200, "t=" + std::to_string(valid)), false,
       "Unable to retrieve time from web service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    machine(true);
    RouteReply reply = c.reply.value_or(RouteReply{});
    reply.reset = c.reset;
    service_.set_clock_reply(reply);
    const size_t requests_before = clock_requests();
    const size_t tests = clock_requests_at_test().size();
    testing::LogCapture log;
    const int64_t before = machine_milliseconds();
    util_ = std::make_unique<NetUtil>(settings());
    wait_for_pause(tests + 1);
    // Three attempts, then the connectivity test.
    ASSERT_EQ(clock_requests_at_test().size(), tests + 1);
    EXPECT_EQ(clock_requests_at_test()[tests] - requests_before, 3u);
    EXPECT_EQ(log.count(c.line), 3u) << log.text();
    EXPECT_FALSE(util_->clock_synced());
    EXPECT_EQ(machine_milliseconds(), before);
    EXPECT_TRUE(util_->is_connected());
    // The next pass, 30 s later, tries three times again.
    clock_.advance(30s);
    wait_for_pause(tests + 2);
    EXPECT_EQ(clock_requests() - requests_before, 6u);
    destroy(util_);
  }
  service_.set_clock_reply(std::nullopt);
}

TEST_F(ConnectionMonitorTest, OutsideAPreinstallationEnvironmentNoClockRequestIsMade) {
  machine(false);
  testing::LogCapture log;
  util_ = std::make_unique<NetUtil>(settings());
  wait_for_pause(1);
  clock_.advance(30s);
  wait_for_pause(2);
  EXPECT_TRUE(util_->clock_synced());
  EXPECT_EQ(clock_requests(), 0u);
  EXPECT_EQ(log.count("Consider that time is in sync when not running on WinPE"), 1u);
  destroy(util_);
}

TEST_F(ConnectionMonitorTest, EmptyHostIsLoggedForEveryAttempt) {
  machine(true);
  testing::LogCapture log;
  NetUtilSettings s = settings();
  s.clock_host.clear();
  util_ = std::make_unique<NetUtil>(s);
  wait_for_pause(1);
  EXPECT_EQ(log.count("Unable to retrieve server URL"), 3u);
  EXPECT_EQ(clock_requests(), 0u);
  destroy(util_);
}

TEST_F(ConnectionMonitorTest, ConnectivitySetsThePaceAndTeardownEndsThePauseAtOnce) {
  machine(false);
  {
    util_ = std::make_unique<NetUtil>(settings(false));
    wait_for_pause();
    EXPECT_FALSE(util_->is_connected());
    // The pause began now: the time to its end is its length.
    EXPECT_EQ(clock_.advance_to_next_wait(), Clock::Duration(1s));
    destroy(util_);
  }
  util_ = std::make_unique<NetUtil>(settings(true));
  wait_for_pause(1);
  EXPECT_TRUE(util_->is_connected());
  EXPECT_EQ(clock_.advance_to_next_wait(), Clock::Duration(30s));
  wait_for_pause(2);
  const size_t tests = resources_.requests_to("GET", kConnectionTestPath).size();

  // Teardown during the 30 s pause returns with no time passing: the
  // process that exits does not wait out the monitor. (The real-time bound
  // only keeps a fault from hanging the test.)
  const Clock::Duration before = clock_.elapsed();
  auto done = std::async(std::launch::async, [&] { util_.reset(); });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(clock_.elapsed(), before);
  EXPECT_EQ(clock_.running_waits(), 0u);
  EXPECT_EQ(resources_.requests_to("GET", kConnectionTestPath).size(), tests);

  // A stop asked for before the first pause ends the monitor after its
  // first pass, also without time passing.
  util_ = std::make_unique<NetUtil>(settings(false));
  util_->stop_monitor();
  auto stopped = std::async(std::launch::async, [&] { util_.reset(); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(clock_.elapsed(), before);
}

TEST_F(ConnectionMonitorTest, ReachabilityIsLoggedWhenItChangesAndOnceAMinuteWhileOffline) {
  machine(false);
  RouteReply broken = RouteReply::text(200, "");
  broken.reset = true; // a failed transfer, as with no network
  resources_.route("GET", kConnectionTestPath, broken);
  testing::LogCapture log;
  // A failed test makes two requests a pass, and the passes come a second
  // apart: 130 passes span 129 seconds of an offline machine.
  size_t requests = 0;
  util_ = std::make_unique<NetUtil>(settings());
  for (int pass = 0; pass < 130; ++pass) {
    if (pass != 0) {
      ASSERT_EQ(clock_.advance_to_next_wait(), Clock::Duration(1s));
    }
    requests += 2;
    wait_for_pause(requests);
  }
  EXPECT_FALSE(util_->is_connected());
  EXPECT_EQ(log.count("The internet is not reachable"), 1u) << log.text();
  EXPECT_EQ(log.count("The internet is still not reachable"), 2u) << log.text(); // at 60 s and 120 s
  EXPECT_EQ(log.count("GET Failed to open resource"), 0u);
  EXPECT_EQ(log.count("CONNECTING_TO_SERVER"), 0u);

  struct Step {
    const char* name;
    bool reachable;
    const char* line;
  };
  const Step steps[] = {{"back online", true, "The internet is reachable"},
                        {"offline again", false, "The internet is not reachable"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    resources_.route("GET", kConnectionTestPath, step.reachable ? RouteReply::text(200, "connected") : broken);
    const size_t before = log.count(step.line);
    clock_.advance_to_next_wait();
    requests += step.reachable ? 1 : 2;
    wait_for_pause(requests);
    EXPECT_EQ(util_->is_connected(), step.reachable);
    EXPECT_EQ(log.count(step.line), before + 1) << log.text();
  }
}

TEST(ClockReplyTest, OnlyDecimalMillisecondsOfThisCenturyAreATime) {
  struct Case {
    const char* body;
    std::optional<int64_t> milliseconds;
  };
  const Case cases[] = {
      {"1700000000123", 1'700'000'000'123},
      {" 1700000000123\r\n", 1'700'000'000'123},
      {"1577836800000", 1'577'836'800'000},
      {"1577836799999", std::nullopt},
      {"4102444800000", 4'102'444'800'000},
      {"4102444800001", std::nullopt},
      {"abc123", std::nullopt},
      {"0", std::nullopt},
      {"12 34", std::nullopt},
      {"", std::nullopt},
      {"+1700000000123", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_clock_reply(c.body), c.milliseconds) << c.body;
  EXPECT_EQ(leading_digits("abc123def456"), "123");
  EXPECT_EQ(leading_digits("none"), "");
  EXPECT_EQ(format_system_time(platform::SystemTime{2024, 3, 5, 1, 2, 3, 4, 999}), "03/01/2024 02:03:04");
}

} // namespace
} // namespace virel
