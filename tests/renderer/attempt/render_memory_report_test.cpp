/*
 * Checks the one-line memory report that a render writes when its report object is destroyed. The
 * report zeroes the thread's scratch peaks when it starts and again when it ends, gathers counters
 * from the detail frame ledger and from the render in between, and prints them only if enabled was
 * set.
 */
#include "renderer/attempt/render_memory_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/render_scratch_peaks.h"
#include "tests/renderer/attempt/attempt_fixture.h"

namespace quorbelix::native {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RenderMemoryReportTest : public quorbelix::testing::AttemptFixture {};

TEST_F(RenderMemoryReportTest, WritesEveryCounterOnceEnabled) {
  detail::RenderScratchThreadPeaks().uhd_bytes = 99;  // left over from an earlier render
  {
    RenderMemoryReport report(*renderer_);
    EXPECT_EQ(detail::RenderScratchThreadPeaks().uhd_bytes, 0u);
    report.enabled = true;
    report.mode = "eager";
    {
      DetailFrameLedger ledger(&report.frames);
      // 1024 x 512 pixels of 3 floats are 6291456 bytes. Frames -1 and 1 are held together;
      // Done(1) lets go of -1, the only frame stored under bit 1, and frame 2 takes its place. The
      // peak therefore stays at two frames, 12582912 bytes, with one early release.
      const cv::Mat six_mb(1024, 512, CV_32FC3);  // 6 MiB
      ledger.Store(-1, six_mb, "a", 1);
      ledger.Store(1, six_mb, "b", 2);
      ledger.Done(1);
      ledger.Store(2, six_mb, "c", 2);
      EXPECT_EQ(ledger.Find(-1, 1), nullptr);  // released: a violation
    }
    report.HoldHostFrame(300);
    // 300 + 200 gives the peak of 500. Releasing 200 leaves 300, and releasing 900 then stops at 0
    // instead of wrapping round.
    report.HoldHostFrame(200);
    report.ReleaseHostFrame(200);
    report.ReleaseHostFrame(900);  // more than held
    EXPECT_EQ(report.host_frame_bytes, 0u);
    report.product_bytes = 7;
    report.fetches = 3;
    report.identities = 4;
    report.refetches = 1;
    report.crops_built = 2;
    report.crops_reused = 5;
    report.frame_local_hits = 6;
    detail::RaiseScratchPeak(detail::RenderScratchThreadPeaks().uhd_bytes, 11);
    detail::RaiseScratchPeak(detail::RenderScratchThreadPeaks().generated_bytes, 12);
    detail::RaiseScratchPeak(detail::RenderScratchThreadPeaks().stabilizer_bytes, 13);
    report.frame_local_references = &renderer_->DecodedResults();  // an empty cache stands in
  }
  EXPECT_EQ(detail::RenderScratchThreadPeaks().generated_bytes, 0u);
  EXPECT_THAT(
      LinesWith("render memory"),
      ElementsAre(::testing::EndsWith(
          "render memory mode=eager full_frame_peak_bytes=12582912 full_frame_peak_count=2"
          " host_frame_peak_bytes=500 product_bytes=7 released_early=1 ledger_violations=1 fetches=3"
          " identities=4 refetches=1 crops_built=2 crops_reused=5 uhd_scratch_peak_bytes=11"
          " generated_scratch_peak_bytes=12 stabilizer_scratch_bytes=13 frame_local_entries=0"
          " frame_local_bytes=0 frame_local_hits=6 main_reference_entries=0 main_reference_bytes=0")));
}

TEST_F(RenderMemoryReportTest, DisabledReportWritesNothingButResetsPeaks) {
  {
    RenderMemoryReport report(*renderer_);
    // Set after construction, because the constructor clears the peaks; the zero seen below must
    // therefore come from the destructor.
    detail::RenderScratchThreadPeaks().stabilizer_bytes = 5;
  }
  EXPECT_EQ(detail::RenderScratchThreadPeaks().stabilizer_bytes, 0u);
  EXPECT_THAT(LinesWith("render memory"), IsEmpty());
}

TEST_F(RenderMemoryReportTest, NoFrameLocalCachePrintsNa) {
  {
    RenderMemoryReport report(*renderer_);
    report.enabled = true;
    report.mode = "legacy";
    // Without a cache its entries, bytes and hits print as na, which keeps this case apart from
    // the zeros of an empty cache.
    report.frame_local_references = nullptr;
  }
  const auto lines = LinesWith("render memory mode=legacy");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              ::testing::HasSubstr(" frame_local_entries=na frame_local_bytes=na frame_local_hits=na "
                                   "main_reference_entries="));
}

}  // namespace
}  // namespace quorbelix::native
