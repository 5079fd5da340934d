/*
 * Drives the registry through push, startup, shutdown, destruction, shadowing and removal, and
 * compares what happened with an expected order. Probe holders write one text per callback into
 * the shared events list and a Probe adds its own when deleted, so a whole life cycle reads as one
 * sequence. Tests that push a level in the parent process pop it again, because later tests count
 * on starting with no level. Calls that end the process run in a forked child, whose log the
 * parent then reads.
 */
#include "common/service_registry.h"

#include <csignal>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/config.h"
#include "common/errors.h"
#include "common/tests/log_capture.h"

namespace virel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The severity letter of the first logged line that holds message (a line
// reads "12:34:56.789 W TAG:id message"), or '-' when no line holds it.
char severity_of(const std::string& log, const std::string& message) {
  // In the sample line above the first blank is at index 12 and the letter at 13, giving 'W'. A
  // match on the first line has no newline before it, so the cut starts at 0.
  const auto at = log.find(message);
  if (at == std::string::npos) return '-';
  const auto begin = log.rfind('\n', at);
  const auto line = log.substr(begin == std::string::npos ? 0 : begin + 1);
  const auto blank = line.find(' ');
  // A line with nothing after its first blank, or with no blank, gives '?', which no test expects,
  // so the comparison fails and nothing is read past the end.
  return blank == std::string::npos || blank + 1 >= line.size() ? '?' : line[blank + 1];
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// What the holders and instances of one test did, in order.
std::vector<std::string> events;

template <int N>
struct Probe {
  explicit Probe(int value) : value(value) {}
  // Recorded apart from "destroy", since an instance can also die without destroy_fn being called,
  // as on replacement or removal.
  ~Probe() { events.push_back("delete " + std::to_string(N) + ":" + std::to_string(value)); }
  int value;
};

struct Unregistered {};

// A holder of Probe<N> that records every call. The instance carries value,
// so that two holders of one type can be told apart.
template <int N>
std::unique_ptr<Initializer<Probe<N>>> probe(int value = N, bool startup_throws = false) {
  auto holder = std::make_unique<Initializer<Probe<N>>>(std::make_unique<Probe<N>>(value));
  // The callbacks capture this text by value because they run after this function has returned.
  const std::string tag = std::to_string(N) + ":" + std::to_string(value);
  holder->startup_fn = [tag, startup_throws](std::unique_ptr<Probe<N>>&) {
    events.push_back("start " + tag);
    if (startup_throws) throw std::runtime_error("probe failed to start");
  };
  holder->shutdown_fn = [tag](std::unique_ptr<Probe<N>>&) { events.push_back("shutdown " + tag); };
  holder->destroy_fn = [tag](std::unique_ptr<Probe<N>>& instance) {
    // Recorded before the reset, so "destroy 1:1" precedes the "delete 1:1" that the reset causes.
    events.push_back("destroy " + tag);
    instance.reset();
  };
  return holder;
}

class ServiceRegistryTest : public ::testing::Test {
protected:
  void SetUp() override {
    events.clear();
    // The dying child must inherit the parent's log set-up (a forked copy, not
    // a re-executed binary), so that the parent can read what it logged.
    GTEST_FLAG_SET(death_test_style, "fast");
  }
};

TEST_F(ServiceRegistryTest, FailedStartupShutsEveryHolderDownInReverseAndKeepsThem) {
  testing::LogCapture log;
  push_stack();
  push_service(probe<1>());
  push_service(probe<2>(2, /*startup_throws=*/true));
  push_service(probe<3>());

  try {
    startup_service();
    FAIL() << "startup_service did not throw";
  } catch (const zuz_error& e) {
    EXPECT_STREQ(e.what(), "startup services failed");
  }
  // C was never started, yet it is shut down first; nothing is destroyed.
  EXPECT_THAT(events, ElementsAre("start 1:1", "start 2:2", "shutdown 3:3", "shutdown 2:2", "shutdown 1:1"));
  // The cause reaches only the log; the thrown error carries the fixed text checked above.
  EXPECT_EQ(severity_of(log.text(), "error starting up services probe failed to start"), 'E');
  EXPECT_TRUE(has_service<Probe<1>>());
  EXPECT_EQ(get_service<Probe<2>>()->value, 2);
  EXPECT_EQ(get_service<Probe<3>>()->value, 3);

  events.clear();
  destroy_stack();
  EXPECT_THAT(events,
              ElementsAre("destroy 3:3", "delete 3:3", "destroy 2:2", "delete 2:2", "destroy 1:1", "delete 1:1"));
}

TEST_F(ServiceRegistryTest, ExceptionOutsideTheStandardFamilyPassesWithoutRollback) {
  push_stack();
  push_service(probe<1>());
  auto odd = probe<2>();
  // An int does not derive from std::exception, so it leaves startup_service unchanged and no
  // shutdown runs. Replacing startup_fn also drops the recorder, which is why "start 2:2" is
  // missing below.
  odd->startup_fn = [](std::unique_ptr<Probe<2>>&) { throw 42; };
  push_service(std::move(odd));

  EXPECT_THROW(startup_service(), int);
  EXPECT_THAT(events, ElementsAre("start 1:1"));
  destroy_stack();
}

TEST_F(ServiceRegistryTest, ShutdownInOrderDestroyInReverseThenNoLevelIsLeft) {
  push_stack();
  push_service(probe<1>());
  push_service(probe<2>());
  push_service(probe<3>());
  startup_service();
  // A regular shutdown runs in push order, unlike the one after a failed start, which goes
  // backwards.
  shutdown_service();
  destroy_stack();

  EXPECT_THAT(events, ElementsAre("start 1:1", "start 2:2", "start 3:3",                    //
                                  "shutdown 1:1", "shutdown 2:2", "shutdown 3:3",           //
                                  "destroy 3:3", "delete 3:3", "destroy 2:2", "delete 2:2", //
                                  "destroy 1:1", "delete 1:1"));
  // With the last level gone has_service still answers false, while remove_service needs a level
  // and exits with status 3.
  EXPECT_FALSE(has_service<Probe<1>>());
  EXPECT_EXIT(remove_service(typeid(Probe<1>)), ::testing::ExitedWithCode(3), "");
}

TEST_F(ServiceRegistryTest, SameTypeTwiceInOneLevelKeepsTheSecondAtTheEnd) {
  testing::LogCapture log;
  push_stack();
  push_service(probe<1>(10));
  push_service(probe<2>());
  push_service(probe<1>(11));

  // The first holder went at once: deleted, never shut down or destroyed.
  EXPECT_THAT(events, ElementsAre("delete 1:10"));
  EXPECT_EQ(get_service<Probe<1>>()->value, 11);
  EXPECT_EQ(severity_of(log.text(),
                        "overriding initializer for class virel::(anonymous namespace)::Probe<1>; "
                        "initializer was created in this stack"),
            'W');

  events.clear();
  shutdown_service();
  // The replacement does not take over the slot of the first holder: 1:11 comes after 2:2 although
  // a Probe<1> was pushed first.
  EXPECT_THAT(events, ElementsAre("shutdown 2:2", "shutdown 1:11"));
  destroy_stack();
}

TEST_F(ServiceRegistryTest, UpperLevelShadowsLowerOneUntilItIsDestroyed) {
  testing::LogCapture log;
  push_stack();
  push_service(probe<1>(1));
  push_stack();
  push_service(probe<1>(2));

  EXPECT_EQ(get_service<Probe<1>>()->value, 2);
  EXPECT_TRUE(events.empty()) << "the shadowed holder must stay untouched";
  const std::string text = log.text();
  EXPECT_EQ(count_of(text,
                     "overriding initializer for class virel::(anonymous namespace)::Probe<1>; "
                     "initializer exists in earlier stack"),
            1u);
  EXPECT_EQ(severity_of(text, "initializer exists in earlier stack"), 'W');
  EXPECT_THAT(text, Not(HasSubstr("was created in this stack")));

  // Pops only the upper level, which uncovers the lower holder with its value 1.
  destroy_stack();
  EXPECT_EQ(get_service<Probe<1>>()->value, 1);
  destroy_stack();
  EXPECT_FALSE(has_service<Probe<1>>());
}

TEST_F(ServiceRegistryTest, RemoveServiceDeletesWithoutShutdownOrDestroy) {
  push_stack();
  push_service(probe<1>());

  // A level exists here, so an unknown type is answered with false and does not end the process.
  EXPECT_FALSE(remove_service(typeid(Probe<2>)));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(remove_service(typeid(Probe<1>)));
  EXPECT_THAT(events, ElementsAre("delete 1:1"));
  EXPECT_FALSE(has_service<Probe<1>>());
  destroy_stack();
}

TEST_F(ServiceRegistryTest, EmptyCallablesDoNothingButAnEmptyDestroyThrows) {
  push_stack();
  auto holder = std::make_unique<Initializer<Probe<1>>>(std::make_unique<Probe<1>>(1));
  // Ownership moves to the registry on the next line, so this raw pointer is good only while the
  // holder stays registered.
  Initializer<Probe<1>>* plain = holder.get();
  push_service(std::move(holder));
  startup_service();
  shutdown_service();
  EXPECT_TRUE(events.empty());

  // Left at their defaults, startup_fn and shutdown_fn do nothing. destroy_fn is called even when
  // empty, and an empty std::function throws std::bad_function_call.
  plain->destroy_fn = nullptr;
  EXPECT_THROW(destroy_stack(), std::bad_function_call);
  // The holder stayed registered; with the default back it goes normally.
  EXPECT_EQ(get_service<Probe<1>>(), plain->instance.get());
  plain->destroy_fn = [](std::unique_ptr<Probe<1>>& instance) { instance.reset(); };
  destroy_stack();
  EXPECT_THAT(events, ElementsAre("delete 1:1"));
}

TEST_F(ServiceRegistryTest, DefaultDestroyReleasesTheInstance) {
  Initializer<Probe<1>> holder(std::make_unique<Probe<1>>(1));
  // Checked first, so that the null after destroy() proves a release and not an instance that was
  // never there.
  ASSERT_NE(holder.get(), nullptr);
  holder.destroy();
  EXPECT_EQ(holder.get(), nullptr);
  EXPECT_THAT(events, ElementsAre("delete 1:1"));
}

TEST_F(ServiceRegistryTest, TypeNamesAreReadable) {
  // A null instance is enough, since the name comes from the type and not from an object.
  EXPECT_EQ(Initializer<Config>(nullptr).type_name(), "virel::Config");
  EXPECT_EQ(readable_type_name(typeid(Probe<3>)), "virel::(anonymous namespace)::Probe<3>");
}

TEST_F(ServiceRegistryTest, LookupOfUnregisteredTypeAborts) {
  testing::LogCapture log;
  EXPECT_FALSE(has_service<Unregistered>());
  EXPECT_EXIT(get_service<Unregistered>(), ::testing::KilledBySignal(SIGABRT), "");
  // Written (and flushed) by the child before it aborted.
  EXPECT_EQ(severity_of(log.text(), "not added to InitializerStack: virel::(anonymous namespace)::Unregistered"), 'F');

  // The same abort is expected when a level exists but holds another type.
  push_stack();
  push_service(probe<1>());
  EXPECT_EXIT(get_service<Unregistered>(), ::testing::KilledBySignal(SIGABRT), "");
  destroy_stack();
}

TEST_F(ServiceRegistryTest, StackOperationsWithoutALevelEndTheProcessSilently) {
  testing::LogCapture log;
  // The name is the one the log line puts between backquotes. The lambdas run only in the child,
  // so the probe built for push_service leaves nothing in the parent.
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"push_service", [] { push_service(probe<1>()); }}, {"remove_service", [] { remove_service(typeid(Probe<1>)); }},
      {"startup_service", [] { startup_service(); }},     {"shutdown_service", [] { shutdown_service(); }},
      {"destroy_stack", [] { destroy_stack(); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    // Exit status 3 and not SIGABRT: no abort message, no crash report.
    EXPECT_EXIT(operation(), ::testing::ExitedWithCode(3), "");
    // One capture serves the whole loop, so the name in the message is what ties a line to its
    // operation.
    EXPECT_EQ(severity_of(log.text(), std::string("initializer stack `") + name +
                                          "` operation called with no current stack - terminating"),
              'F');
  }
}

} // namespace
} // namespace virel
