// What a page says of the object store as its callers' waits begin and
// end, on a fake clock.
#include "workflows/store_wait_notice.h"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "common/testing/fake_clock.h"
#include "s3/store_retry_status.h"

namespace vrui::workflows {
namespace {

using Change = StoreWaitNotice::Change;
using namespace std::chrono_literals;

TEST(StoreWaitNoticeTest, SaysTheSecondsToTheNextAttemptThenOnceThatTheStoreAnswers) {
  virel::FakeClock clock;
  StoreWaitNotice notice(clock);
  uint64_t seconds = 99;
  EXPECT_EQ(notice.poll(seconds), Change::none);
  {
    std::optional<virel::StoreRetryWait> first;
    first.emplace();
    EXPECT_EQ(notice.poll(seconds), Change::waiting);
    EXPECT_EQ(seconds, 0u) << "no attempt announced yet";
    first->retry_at(clock.steady_now() + 5s);
    clock.advance(1500ms);
    EXPECT_EQ(notice.poll(seconds), Change::waiting);
    EXPECT_EQ(seconds, 4u) << "3.5 s rounded up";
    virel::StoreRetryWait second;
    second.retry_at(clock.steady_now() + 1s);
    EXPECT_EQ(notice.poll(seconds), Change::waiting);
    EXPECT_EQ(seconds, 1u) << "the sooner attempt";
    clock.advance(2s);
    EXPECT_EQ(notice.poll(seconds), Change::waiting);
    EXPECT_EQ(seconds, 2u) << "the second makes its attempt; the first's is 1.5 s ahead, rounded up";
    clock.advance(10s);
    EXPECT_EQ(notice.poll(seconds), Change::waiting);
    EXPECT_EQ(seconds, 0u) << "both make their attempts";
    // A reader whose attempt waits inside a connection that is retried:
    // the connection's next attempt is what comes next.
    {
      virel::StoreRetryWait connection;
      connection.retry_at(clock.steady_now() + 5s);
      EXPECT_EQ(notice.poll(seconds), Change::waiting);
      EXPECT_EQ(seconds, 5u) << "not the readers' passed times";
    }
    first.reset();
    EXPECT_EQ(notice.poll(seconds), Change::waiting) << "one still waits";
  }
  EXPECT_EQ(notice.poll(seconds), Change::answered);
  EXPECT_EQ(notice.poll(seconds), Change::none);
}

} // namespace
} // namespace vrui::workflows
