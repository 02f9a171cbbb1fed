// First applications on a fake steady clock, their log budget, and the automatic-rights queue.

#include "host/adobe/shared/first_application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/captured_log.h"
#include "tests/support/fake_clock.h"

namespace quorbelix::adobe {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// An id must be marked before Take grants anything for it. Take then gives true once per key, so
// locator-a succeeds a single time while locator-b still has its own turn.
TEST(FirstApplicationTest, EachKeyIsTakenOnceWhileTheMarkLives) {
  testing::FakeSteadyClock clock;
  FirstApplicationRegistry registry(clock.Function());
  EXPECT_FALSE(registry.Pending(5));
  EXPECT_FALSE(registry.Take(5, "locator-a"));
  registry.Mark(5);
  EXPECT_TRUE(registry.Pending(5));
  EXPECT_FALSE(registry.Pending(6));
  EXPECT_TRUE(registry.Take(5, "locator-a"));
  EXPECT_FALSE(registry.Take(5, "locator-a"));
  EXPECT_TRUE(registry.Take(5, "locator-b"));
  // An empty key is refused even though the mark is live.
  EXPECT_FALSE(registry.Take(5, ""));
  // Marking again keeps the taken keys and the time of the first mark.
  registry.Mark(5);
  EXPECT_FALSE(registry.Take(5, "locator-b"));
  // End reports whether it removed a live mark, so a second call gives false.
  EXPECT_TRUE(registry.End(5));
  EXPECT_FALSE(registry.End(5));
  EXPECT_FALSE(registry.Pending(5));
}

TEST(FirstApplicationTest, AMarkExpiresThirtyMinutesAfterItWasMade) {
  testing::FakeSteadyClock clock;
  FirstApplicationRegistry registry(clock.Function());
  registry.Mark(5);
  clock.Advance(minutes(20));
  // The age still counts from 0 minutes, so 20 + 10 minutes lands exactly on the limit; a renewed
  // mark would be only 10 minutes old.
  registry.Mark(5);  // does not renew the mark
  clock.Advance(minutes(10));
  EXPECT_TRUE(registry.Pending(5));  // exactly 30 minutes old
  clock.Advance(nanoseconds(1));
  EXPECT_FALSE(registry.Pending(5));
  EXPECT_FALSE(registry.Take(5, "locator-a"));
  // An expired mark counts as absent for End too.
  EXPECT_FALSE(registry.End(5));
  // A new mark after expiry starts afresh.
  registry.Mark(5);
  EXPECT_TRUE(registry.Take(5, "locator-a"));
  // 1801 s is 30 minutes and one second after the new mark, so even a key not yet taken is
  // refused.
  clock.Advance(seconds(1801));
  EXPECT_FALSE(registry.Take(5, "locator-b"));
}

TEST(FirstApplicationTest, CancellingEmptiesTheAutomaticRightsQueue) {
  FirstApplicationRegistry registry;
  // Indexing creates the entries for 3 and 4, both for engine 9. WithWork hands back what its
  // callback returns, which the emptiness check below uses.
  registry.WithWork([](auto& work) {
    work[3].engine_id = 9;
    work[4].engine_id = 9;
  });
  registry.Mark(9);
  registry.CancelWork();
  EXPECT_TRUE(registry.WithWork([](auto& work) { return work.empty(); }));
  EXPECT_TRUE(registry.Pending(9));  // marks are not work
}

// A line is dropped when the same id, event and detail were written before. A changed detail
// counts as new, and an empty detail leaves no trailing space.
TEST(FirstApplicationTest, PendingLogWritesEachPairOnce) {
  testing::CapturedDiagnosticLog log;
  LogPendingFirstApplication(-71, "ui-instance", "pending=1");
  LogPendingFirstApplication(-71, "ui-instance", "pending=1");
  LogPendingFirstApplication(-71, "ui-instance", "pending=0");
  LogPendingFirstApplication(-72, "observed", "");
  LogPendingFirstApplication(-72, "observed", "");
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre("adobe automatic rights ui-instance id=-71 pending=1",
                                                  "adobe automatic rights ui-instance id=-71 pending=0",
                                                  "adobe automatic rights observed id=-72"));
}

}  // namespace
}  // namespace quorbelix::adobe
