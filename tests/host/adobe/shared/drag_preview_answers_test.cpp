/*
 * Pins down the text of the drag preview log line and the wait that, after a drag, chooses between
 * serving a recorded frame and rendering again. The wait reaches the clock, sleep, release count,
 * record and stop flag only through probe callbacks, so a table of cases drives it without real
 * delays. The callbacks share per-case counters: sleeping moves the fake clock, and the sleep
 * count decides when the release or the stop appears.
 */
#include "host/adobe/shared/drag_preview_answers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorbelix::adobe {
namespace {

TEST(DragPreviewAnswers, DragEventLineFormat) {
  // Values are positional, so the distinct numbers 41 and 7 would expose a swap of generation and
  // arrival.
  EXPECT_EQ(DragEventLine("served-newest", {12.5, true, 41, 7, 1920, 1080, 3.25}),
            "adobe drag preview event=served-newest frame=12.500000 draft=true generation=41 arrival=7 "
            "raster=1920x1080 elapsed_ms=3.250000");
  EXPECT_EQ(DragEventLine("rendered", {0.0, false, 0, 0, 0, 0, 0.0}),
            "adobe drag preview event=rendered frame=0.000000 draft=false generation=0 arrival=0 raster=0x0 "
            "elapsed_ms=0.000000");
}

struct TestFrame {
  int id = 0;
};
using Record = DragReleaseRecord<TestFrame>;

// The release count rises to `raised_count` after `rise_after` sleeps (never when unset); the
// record then reads `record`; `stop_after` sleeps set the stop flag. Time advances only by sleeps.
struct SettleCase {
  const char* name;
  std::optional<int> rise_after;
  std::uint64_t raised_count;
  Record record;
  std::optional<int> stop_after;
  ReleaseSettle expected;
  int expected_sleeps;
};

TEST(DragPreviewAnswers, ReleaseSettleWaitCountsItsSlices) {
  constexpr std::uint64_t kSnapshot = 3;
  const std::vector<double> key_values = {0.25, 0.5};
  const auto frame = std::make_shared<const TestFrame>(TestFrame{9});
  // Serving needs a record whose count equals the raised count, that has a frame, and whose values
  // differ from the key's. A count of 4 against a raised 5 therefore renders again. The limit is
  // 300 / 4 = 75 slices; a release after 74 sleeps, at 296 ms, is still seen.
  const std::vector<SettleCase> cases = {
      {"NoReleaseWaitsThe300MsLimit", std::nullopt, 0, {}, std::nullopt, ReleaseSettle::kRenderAgain, 75},
      {"ShownOtherValuesAreServed",
       10,
       4,
       {4, {0.75, 0.5}, frame},
       std::nullopt,
       ReleaseSettle::kServeRecorded,
       10},
      {"AlreadyReleasedReadsAtOnce",
       0,
       4,
       {4, {0.75, 0.5}, frame},
       std::nullopt,
       ReleaseSettle::kServeRecorded,
       0},
      {"KeyValuesRenderAgain", 2, 4, {4, key_values, frame}, std::nullopt, ReleaseSettle::kRenderAgain, 2},
      {"RecordWithoutFrameRendersAgain",
       2,
       4,
       {4, {0.75}, nullptr},
       std::nullopt,
       ReleaseSettle::kRenderAgain,
       2},
      {"RecordOfAnEarlierRelease", 2, 5, {4, {0.75}, frame}, std::nullopt, ReleaseSettle::kRenderAgain, 2},
      {"RecordOfTheSnapshotRelease", 2, 4, {3, {0.75}, frame}, std::nullopt, ReleaseSettle::kRenderAgain, 2},
      {"StopEndsTheWait", std::nullopt, 0, {}, 5, ReleaseSettle::kRenderAgain, 5},
      {"LastSliceStillSeesTheRelease",
       74,
       4,
       {4, {0.75}, frame},
       std::nullopt,
       ReleaseSettle::kServeRecorded,
       74},
  };
  for (const SettleCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::steady_clock::time_point now{std::chrono::seconds(100)};
    int sleeps = 0;
    int record_reads = 0;
    ReleaseSettleProbe<TestFrame> probe;
    probe.now = [&] { return now; };
    probe.sleep = [&](std::chrono::milliseconds slice) {
      EXPECT_EQ(slice, std::chrono::milliseconds(4));
      now += slice;
      ++sleeps;
    };
    probe.release_count = [&] {
      return c.rise_after && sleeps >= *c.rise_after ? c.raised_count : kSnapshot;
    };
    probe.record = [&] {
      ++record_reads;
      return c.record;
    };
    probe.stop = [&] { return c.stop_after && sleeps >= *c.stop_after; };

    const ReleaseSettleResult<TestFrame> result =
        WaitForReleaseSettle<TestFrame>(kSnapshot, key_values, probe);
    EXPECT_EQ(result.action, c.expected);
    EXPECT_EQ(sleeps, c.expected_sleeps);
    // The record is read once after the count rises, and not at all when the wait ends by limit or
    // stop.
    EXPECT_EQ(record_reads, c.rise_after ? 1 : 0);
    // Compares pointers: the recorded frame itself must come back, not a copy.
    EXPECT_EQ(result.frame, c.expected == ReleaseSettle::kServeRecorded ? frame : nullptr);
  }
}

}  // namespace
}  // namespace quorbelix::adobe
