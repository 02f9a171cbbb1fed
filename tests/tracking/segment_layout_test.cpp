// Clip segmentation and the frames a geometry query may analyse.

#include "tracking/segment_layout.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorbelix {
namespace {

TEST(SegmentLayout, ClipOfTwoSegments) {
  const SegmentLayout layout = ClipTrackingLayout(0, 239);
  ASSERT_TRUE(layout.Valid());
  EXPECT_EQ(layout.SegmentOf(239), 1);
  EXPECT_EQ(layout.Window(0).first, 0);
  EXPECT_EQ(layout.Window(0).last, 131);
  EXPECT_EQ(layout.Window(1).first, 108);
  EXPECT_EQ(layout.Window(1).last, 239);
  EXPECT_FALSE(layout.Exists(2));
  EXPECT_EQ(ClipTrackingLayout(0.5, 10.2).first_frame, 1);
  EXPECT_EQ(ClipTrackingLayout(0.5, 10.2).last_frame, 10);
}

TEST(SegmentLayout, UnusableClipsGiveTheEmptyLayout) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& [start, end] :
       {std::pair{0.0, inf}, std::pair{0.0, nan}, std::pair{10.0, 5.0}, std::pair{1e16, 2e16}}) {
    const SegmentLayout layout = ClipTrackingLayout(start, end);
    EXPECT_EQ(layout.first_frame, 0);
    EXPECT_EQ(layout.last_frame, -1);
    EXPECT_FALSE(layout.Valid());
  }
  EXPECT_FALSE(ClipTrackingLayout(0.5, 0.7).Valid());
}

TEST(SegmentLayout, TrackingFrameRanges) {
  const SegmentLayout layout = ClipTrackingLayout(0, 2000);
  struct Case {
    double time;
    std::int64_t first;
    std::int64_t last;
  };
  const Case cases[] = {
      {200.0, 0, 252},    // segment 1: chain 0..1
      {715.0, 0, 852},    // near segment 6's start: reaches its window
      {730.0, 0, 852},    // inside segment 6 near its start: the previous chain too
      {732.0, 707, 852},  // past the restart boundary: segment 6 alone
      {719.5, 0, 852},    // a fractional time reads the next frame too
      {std::numeric_limits<double>::quiet_NaN(), 0, 132},
      {-50.0, 0, 132},
  };
  for (const Case& c : cases) {
    const SegmentFrames range = TrackingFrameRange(c.time, layout);
    EXPECT_EQ(range.first, c.first) << c.time;
    EXPECT_EQ(range.last, c.last) << c.time;
  }
  const SegmentFrames invalid = TrackingFrameRange(5.0, SegmentLayout{});
  EXPECT_EQ(invalid.first, 0);
  EXPECT_EQ(invalid.last, -1);
  EXPECT_EQ(ClampAnalysisFrame(2500.7, layout), 2000);
  EXPECT_EQ(ClampAnalysisFrame(std::numeric_limits<double>::infinity(), layout), 0);
}

}  // namespace
}  // namespace quorbelix
