// The declared frame window: what each temporal control adds, whole tracking segments, the
// keyframe rule at a fractional time, the own-face reach, each refused setting, and the shared
// rounding of a frame position onto the clip.

#include "tracking/declared_frame_window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace quorbelix {
namespace {

// Temporal Stabilize on, every other control off or 0, frame-edge fill "Black".
DeclaredFrameSettings Quiet() {
  DeclaredFrameSettings s;
  s.temporal_stabilize = true;
  s.frame_edge_fill = 1;
  s.keyframe_stabilizer = 0.0;
  s.motion_blur_shutter_angle = 180.0;
  return s;
}

TEST(DeclaredFrameWindow, WhatEachControlAdds) {
  struct Case {
    const char* what;
    std::function<void(DeclaredFrameSettings&)> change;
    double t;
    double first;
    double last;
  };
  const Case cases[] = {
      {"nothing on", [](DeclaredFrameSettings&) {}, 100.0, 100.0, 100.0},
      {"stabilize off",
       [](DeclaredFrameSettings& s) {
         s = DeclaredFrameSettings{};
         s.temporal_consistency = 2;
       },
       100.0, 100.0, 100.0},
      {"current frame only",
       [](DeclaredFrameSettings& s) {
         s.temporal_consistency = 2;
         s.declare_current_frame_only = true;
       },
       100.0, 100.0, 100.0},
      {"strong consistency covers whole tracking segments",
       [](DeclaredFrameSettings& s) { s.temporal_consistency = 2; }, 100.0, 0.0, 132.0},
      {"own face reaches 49 frames past the centre", [](DeclaredFrameSettings& s) { s.frame_edge_fill = 0; },
       10.0, 0.0, 59.0},
      {"reprojection with denoise off reads 2 frames",
       [](DeclaredFrameSettings& s) { s.uhd_detail_reprojection = 1; }, 100.0, 98.0, 102.0},
      {"motion blur with a closed shutter adds nothing",
       [](DeclaredFrameSettings& s) {
         s.motion_blur = 1;
         s.motion_blur_shutter_angle = 0.0;
       },
       100.0, 100.0, 100.0},
      {"motion blur adds one frame", [](DeclaredFrameSettings& s) { s.motion_blur = 1; }, 100.0, 99.0, 101.0},
      {"feature smoothing reads 4 frames and one more around the centre",
       [](DeclaredFrameSettings& s) { s.mouth_motion_smoothing = 30.0; }, 100.0, 95.0, 105.0},
      // Detail consistency 2 reads 2 + 1 frames around the centre; frame 101 borrows the grid
      // frames 100 and 104, each with one frame around it.
      {"enhanced-detail references on the grid of 4",
       [](DeclaredFrameSettings& s) {
         s.uhd_detail_reprojection = 2;
         s.detail_consistency = 2;
       },
       101.0, 98.0, 105.0},
      {"clipped to the clip", [](DeclaredFrameSettings& s) { s.motion_blur = 2; }, 1000.0, 999.0, 1000.0},
      {"outside the clip keeps just the time", [](DeclaredFrameSettings& s) { s.frame_edge_fill = 0; },
       1500.0, 1500.0, 1500.0},
  };
  for (const Case& c : cases) {
    DeclaredFrameSettings s = Quiet();
    c.change(s);
    DeclaredFrameRange range{-1, -1};
    ASSERT_TRUE(DeclaredFrameWindow(c.t, s, 0.0, 1000.0, range).ok()) << c.what;
    EXPECT_EQ(range.first, c.first) << c.what;
    EXPECT_EQ(range.last, c.last) << c.what;
  }
}

TEST(DeclaredFrameWindow, KeyframesNeededAtAFractionalTime) {
  // A clip too long for a tracking layout, so the keyframe rule shows on its own: at 12.5 the
  // keyframes of frames 12 and 13 (every 4th from 1) are 5, 9, 13 and 17, each widened by 2 + D.
  DeclaredFrameSettings s = Quiet();
  s.temporal_consistency = 1;
  s.keyframe_stabilizer = 100.0;
  s.keyframe_interval = 4;
  s.keyframe_offset = 1;
  DeclaredFrameRange range;
  ASSERT_TRUE(DeclaredFrameWindow(12.5, s, -1e16, 100.0, range).ok());
  EXPECT_EQ(range.first, 1.0);
  EXPECT_EQ(range.last, 21.0);
  // At a whole frame the keyframes of that frame alone: 9, 13, 17.
  ASSERT_TRUE(DeclaredFrameWindow(13.0, s, -1e16, 100.0, range).ok());
  EXPECT_EQ(range.first, 5.0);
  EXPECT_EQ(range.last, 21.0);
}

TEST(DeclaredFrameWindow, RefusedSettingsInOrder) {
  struct Case {
    std::function<void(DeclaredFrameSettings&)> change;
    const char* message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {[](DeclaredFrameSettings& s) { s.mouth_motion_smoothing = 150.0; },
       "Frame window settings are out of range."},
      {[&](DeclaredFrameSettings& s) { s.uhd_detail_reprojection_blend = nan; },
       "Frame window settings are out of range."},
      {[](DeclaredFrameSettings& s) {
         s.temporal_consistency = 3;
         s.detail_consistency = 9;
       },
       "Temporal Consistency is out of range."},
      {[](DeclaredFrameSettings& s) { s.uhd_detail_temporal_denoise = 4; },
       "UHD detail denoise is out of range."},
      {[](DeclaredFrameSettings& s) { s.uhd_detail_reprojection = -1; },
       "UHD detail reprojection is out of range."},
      {[](DeclaredFrameSettings& s) { s.detail_consistency = 3; }, "Detail Consistency is out of range."},
      {[](DeclaredFrameSettings& s) { s.frame_edge_fill = 2; }, "Frame-Edge Fill is out of range."},
  };
  for (const Case& c : cases) {
    DeclaredFrameSettings s = Quiet();
    s.temporal_stabilize = false;  // validation comes first
    c.change(s);
    DeclaredFrameRange range{0, 500};
    const Status status = DeclaredFrameWindow(7.0, s, 0.0, 1000.0, range);
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument) << c.message;
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(range.first, 7.0);
    EXPECT_EQ(range.last, 7.0);
  }
}

TEST(DeclaredFrameWindow, DegenerateInputsNarrowToTheTime) {
  DeclaredFrameSettings s = Quiet();
  s.temporal_consistency = 2;
  s.frame_edge_fill = 0;
  DeclaredFrameRange range;
  for (const auto& [c, e] : {std::pair{10.0, 5.0}, std::pair{0.0, std::numeric_limits<double>::infinity()}}) {
    ASSERT_TRUE(DeclaredFrameWindow(7.0, s, c, e, range).ok());
    EXPECT_EQ(range.first, 7.0);
    EXPECT_EQ(range.last, 7.0);
  }
  ASSERT_TRUE(DeclaredFrameWindow(1e16, s, 0.0, 100.0, range).ok());
  EXPECT_EQ(range.first, 1e16);
}

TEST(DeclaredFrameWindow, CentreAndContainment) {
  EXPECT_EQ(ClampedFrameCenter(-0.4, 0, 10), 0.0);
  EXPECT_EQ(ClampedFrameCenter(10.6, 0, 10), 10.0);
  EXPECT_EQ(ClampedFrameCenter(20, 0, 10), 20.0);
  EXPECT_EQ(ClampedFrameCenter(0.2, 0.5, 10), 1.0);
  EXPECT_EQ(ClampedFrameCenter(0.6, 0.5, 0.7), 1.0);  // no whole frame in the clip: no clamping
  EXPECT_FALSE(DeclaredFrameWindowContains({0, 10}, std::nan("")));
  EXPECT_TRUE(DeclaredFrameWindowContains({0, 10}, 10.0));
  EXPECT_FALSE(DeclaredFrameWindowContains({0, 10}, 10.5));
}

}  // namespace
}  // namespace quorbelix
