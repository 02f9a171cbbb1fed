#include "renderer/detail_frame_ledger.h"

#include <gtest/gtest.h>

namespace quorbelix::native {
namespace {

cv::Mat Frame(int rows = 4, int cols = 5) { return cv::Mat(rows, cols, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5)); }

TEST(DetailFrameLedgerTest, StoresFindsAndReleasesByStage) {
  RenderMemoryFrameCounters counters;
  const std::uint64_t bytes = 4 * 5 * 3 * 4;
  {
    DetailFrameLedger ledger(&counters);
    ledger.Store(-1, Frame(), "previous", 2 | 4);
    ledger.Store(1, Frame(), "next", 2);
    ledger.Store(1, Frame(), "next again", 2 | 8);  // a second entry of offset 1 is never found
    ledger.Store(2, Frame(), "unneeded", 0);
    ledger.Store(3, cv::Mat(), "empty", 2);
    EXPECT_EQ(counters.full_frame_count, 3);
    EXPECT_EQ(counters.full_frame_bytes, 3 * bytes);
    EXPECT_EQ(ledger.FramesFor(2).size(), 3u);
    EXPECT_EQ(ledger.FramesFor(8).size(), 1u);

    // Offsets no entry has are not violations; held-but-unneeded and empty entries are.
    EXPECT_EQ(ledger.Find(9, 2), nullptr);
    EXPECT_EQ(ledger.Find(2, 2), nullptr);
    EXPECT_EQ(ledger.Find(3, 2), nullptr);
    EXPECT_EQ(ledger.Find(1, 8), nullptr);  // only the first entry of offset 1 is considered
    EXPECT_EQ(counters.ledger_violations, 3);
    ASSERT_NE(ledger.Find(1, 2), nullptr);
    EXPECT_EQ(ledger.Find(1, 2)->frame.label, "next");

    ledger.Done(2);  // "previous" keeps stage 4; "next" is released; "next again" keeps 8
    EXPECT_EQ(counters.released_early, 1);
    EXPECT_EQ(counters.full_frame_count, 2);
    ASSERT_NE(ledger.Find(-1, 4), nullptr);
    EXPECT_EQ(ledger.Find(1, 2), nullptr);  // released: a violation
    EXPECT_EQ(counters.ledger_violations, 4);
    ledger.Done(4);
    EXPECT_EQ(counters.released_early, 2);
    EXPECT_EQ(counters.full_frame_bytes, bytes);
  }
  // The ledger's end stops counting what it still held, without an early release.
  EXPECT_EQ(counters.full_frame_count, 0);
  EXPECT_EQ(counters.full_frame_bytes, 0u);
  EXPECT_EQ(counters.released_early, 2);
  EXPECT_EQ(counters.full_frame_peak_count, 3);
  EXPECT_EQ(counters.full_frame_peak_bytes, 3 * bytes);
}

TEST(DetailFrameLedgerTest, HeldCountsNeverGoBelowZero) {
  // Counters the report already lowered (or never raised) stay at 0 on release.
  RenderMemoryFrameCounters counters;
  {
    DetailFrameLedger ledger(&counters);
    ledger.Store(0, Frame(), "a", 1);
    ledger.Store(1, Frame(), "b", 1);
    counters.full_frame_bytes = 10;
    counters.full_frame_count = 1;
    ledger.Done(1);
    EXPECT_EQ(counters.full_frame_bytes, 0u);
    EXPECT_EQ(counters.full_frame_count, 0);
    EXPECT_EQ(counters.released_early, 2);
  }
  EXPECT_EQ(DetailFrameLedger::Bytes(cv::Mat()), 0u);
  EXPECT_EQ(DetailFrameLedger::Bytes(cv::Mat(2, 3, CV_64FC2)), 2u * 3 * 16);
}

// With a release group, the frames the stages are done with leave the ledger at once and their
// free runs on one task of the group; a frame someone else still holds keeps its values, and one still needed
// stays.
TEST(DetailFrameLedgerTest, FramesDoneWithAreFreedOnTheReleaseGroup) {
  RenderMemoryFrameCounters counters;
  TaskGroup release;
  DetailFrameLedger ledger(&counters, &release);
  const cv::Mat kept(1024, 1024, CV_32FC1, cv::Scalar(2.0f));  // 4 MiB, past the hand-back size
  ledger.Store(-1, kept, "held elsewhere", kDetailConsistencyStage);
  ledger.Store(1, Frame(1024, 1024), "needed later", kDetailConsistencyStage | kUhdDenoiseStage);
  ledger.Store(2, Frame(1024, 1024), "held here alone", kDetailConsistencyStage);
  ledger.Done(kDetailConsistencyStage);
  EXPECT_TRUE(ledger.FramesFor(kDetailConsistencyStage).empty());
  EXPECT_EQ(counters.released_early, 2);
  release.Wait();
  EXPECT_EQ(release.threaded(), 1u);  // the frames one call releases share a task
  ASSERT_EQ(kept.u->refcount, 1);
  EXPECT_EQ(cv::countNonZero(kept != 2.0f), 0);
  const DetailFrameLedger::Entry* later = ledger.Find(1, kUhdDenoiseStage);
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(cv::countNonZero(later->frame.image.reshape(1) != 0.5f), 0);
}

}  // namespace
}  // namespace quorbelix::native
