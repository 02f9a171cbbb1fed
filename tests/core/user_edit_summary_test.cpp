/*
 * Checks how repeated edits of one parameter are thinned into summary lines, driven by a fake
 * clock. A run opens with a line at once, later changes are counted until the rate window has
 * passed, and a parameter switch or End closes the run with a terminal line. The last test sends
 * the records to a captured log.
 */
#include "core/user_edit_summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/diagnostic_log.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_clock.h"

namespace quorbelix {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

std::string Line(const char* name, int generation, bool full, int elapsed, int suppressed,
                 const char* trigger) {
  return std::string("user parameter edit summary name=") + name +
         " generation=" + std::to_string(generation) + " full_quality_preview=" + (full ? "true" : "false") +
         " elapsed_ms=" + std::to_string(elapsed) + " suppressed_ticks=" + std::to_string(suppressed) +
         " trigger=" + trigger;
}

class CoalescerTest : public ::testing::Test {
 protected:
  // Declared before coalescer_, which takes its time function from this clock during construction.
  testing::FakeSteadyClock clock_;
  UserEditDiagnosticCoalescer coalescer_{clock_.Function()};
};

TEST_F(CoalescerTest, OneRateWindowLinePer251Milliseconds) {
  std::vector<UserEditDiagnosticRecord> lines;
  // Changes come every 100 ms from 0 to 600. Those at 0, 300 and 600 give lines; those at 100,
  // 200, 400 and 500 are suppressed, two before each later line.
  for (int i = 0; i < 7; ++i) {
    for (auto& record : coalescer_.ObserveChange("smile", 10 + i, false)) lines.push_back(record);
    if (i < 6) clock_.Advance(100ms);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, Line("smile", 10, false, 0, 0, "rate-window"));
  EXPECT_EQ(lines[1].text, Line("smile", 13, false, 300, 2, "rate-window"));
  EXPECT_EQ(lines[2].text, Line("smile", 16, false, 600, 2, "rate-window"));
  for (const auto& line : lines) EXPECT_FALSE(line.terminal);

  clock_.Advance(250ms);  // 850 ms: within the window opened at 600 ms
  EXPECT_TRUE(coalescer_.ObserveChange("smile", 17, false).empty());
  // 851 - 600 = 251 ms is just past the window, while exactly 250 ms still suppresses. The one
  // suppressed tick is the change at 850 ms.
  clock_.Advance(1ms);
  const auto at_851 = coalescer_.ObserveChange("smile", 18, false);
  ASSERT_EQ(at_851.size(), 1u);
  EXPECT_EQ(at_851[0].text, Line("smile", 18, false, 851, 1, "rate-window"));
}

TEST_F(CoalescerTest, ParameterSwitchClosesTheRunAndStartsANewOne) {
  coalescer_.ObserveChange("smile", 1, false);
  clock_.Advance(50ms);
  coalescer_.ObserveChange("smile", 2, false);
  clock_.Advance(20ms);
  // The closing line comes first, with the old run's last generation and the 70 ms since its
  // start; the new run counts from zero.
  const auto records = coalescer_.ObserveChange("pupil_x", 3, true);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, Line("smile", 2, false, 70, 1, "parameter-switch"));
  EXPECT_TRUE(records[0].terminal);
  EXPECT_EQ(records[1].text, Line("pupil_x", 3, true, 0, 0, "rate-window"));
  EXPECT_FALSE(records[1].terminal);
}

TEST_F(CoalescerTest, EndClosesAnActiveRunOnce) {
  EXPECT_FALSE(coalescer_.End("pointer-up").has_value());
  coalescer_.ObserveChange("blink", 4, false);
  clock_.Advance(120ms);
  coalescer_.ObserveChange("blink", 5, false);
  clock_.Advance(800ms);
  // 120 + 800 = 920 ms since the run began. The text passed to End becomes the trigger, and a
  // second End finds no run to close.
  const auto closing = coalescer_.End("quiet-800ms");
  ASSERT_TRUE(closing.has_value());
  EXPECT_EQ(closing->text, Line("blink", 5, false, 920, 1, "quiet-800ms"));
  EXPECT_TRUE(closing->terminal);
  EXPECT_FALSE(coalescer_.End("teardown").has_value());
  // The next change starts a new run with its own clock.
  clock_.Advance(5ms);
  EXPECT_EQ(coalescer_.ObserveChange("blink", 6, false).at(0).text,
            Line("blink", 6, false, 0, 0, "rate-window"));
}

TEST_F(CoalescerTest, LinesReachTheLogByTheirKind) {
  testing::CapturedDiagnosticLog log;
  WriteUserEditDiagnostics(coalescer_.ObserveChange("smile", 1, false));
  clock_.Advance(10ms);
  WriteUserEditDiagnostics(coalescer_.ObserveChange("smile", 2, false));
  clock_.Advance(10ms);
  {
    // Inside a render's batch the ordinary line waits for the batch, the terminal one does not.
    ScopedDiagnosticBatch batch;
    WriteUserEditDiagnostics(coalescer_.ObserveChange("eyes", 3, false));
    WriteUserEditDiagnostics(coalescer_.End("pointer-up"));
  }
  // The two terminal lines are written at once, while the opening line for eyes waits until the
  // batch leaves scope, so it lands last although it was made before the pointer-up line.
  EXPECT_THAT(log.Lines(), ElementsAre(Line("smile", 1, false, 0, 0, "rate-window"),
                                       Line("smile", 2, false, 20, 1, "parameter-switch"),
                                       Line("eyes", 3, false, 0, 0, "pointer-up"),
                                       Line("eyes", 3, false, 0, 0, "rate-window")));
}

}  // namespace
}  // namespace quorbelix
