#include "host/adobe/shared/ui_callback_timer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/captured_log.h"

namespace quorbelix::adobe {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A clock that advances by a fixed step on every reading after the first.
UiCallbackTimer::Clock SteppingClock(steady_clock::duration step) {
  auto now = std::make_shared<steady_clock::time_point>();
  auto first = std::make_shared<bool>(true);
  return [now, first, step] {
    if (!*first) *now += step;
    *first = false;
    return *now;
  };
}

TEST(UiCallbackTimerTest, LogsCommandsOf50MillisecondsOrMoreUpTo256Lines) {
  testing::CapturedDiagnosticLog log;
  std::atomic<std::uint64_t> budget{0};
  { UiCallbackTimer fast("update-ui", SteppingClock(milliseconds(50) - microseconds(1)), budget); }
  { UiCallbackTimer exact("user-change", SteppingClock(milliseconds(50)), budget); }
  for (int i = 0; i < 256; ++i) {
    UiCallbackTimer slow("update-ui", SteppingClock(milliseconds(120)), budget);
  }
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 256u);  // the exact one and 255 slow ones; the 257th slow command is quiet
  EXPECT_EQ(lines.front(), "adobe ui callback slow command=user-change elapsed_ms=50.000000");
  EXPECT_EQ(lines.back(), "adobe ui callback slow command=update-ui elapsed_ms=120.000000");
}

}  // namespace
}  // namespace quorbelix::adobe
