/*
 * Checks how render settings and a frame time become the list of source frames to fetch. Settings
 * are read into a declared form, a window around the time is expanded into frame times, and the
 * plan carries those times with a digest and a truncation flag. The pieces are tested singly
 * before the planner that joins them. Missing controls throw, whereas a window that can't be
 * computed falls back to the one requested time.
 */
#include "renderer/source_frame_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace quorbelix::native {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Holds a value for each control the reader needs, so a test can erase one key and get a throw
// from that key alone. The fractions 2.9 and -1.7 show truncation, and placement 1 selects the
// manual keyframes.
RenderSettings TemporalSettings() {
  RenderSettings settings;
  settings.values = {{"temporal_consistency", 2.9},
                     {"uhd_detail_reprojection", 1},
                     {"uhd_detail_reprojection_blend", 0.5},
                     {"uhd_detail_temporal_denoise", 3},
                     {"detail_consistency", 1},
                     {"mouth_motion_smoothing", 25},
                     {"eye_motion_smoothing", 10},
                     {"motion_blur", 2},
                     {"motion_blur_shutter_angle", 90},
                     {"keyframe_stabilizer", 50},
                     {"keyframe_placement", 1},
                     {"keyframe_interval", 6},
                     {"keyframe_offset", -1.7},
                     {"frame_edge_fill", 1},
                     {"temporal_stabilize", 0.5}};
  settings.manual_keyframe_frames = {3, 9, 27};
  return settings;
}

TEST(SourceFramePlanTest, DeclaredSettingsReadTheFifteenControls) {
  const RenderSettings settings = TemporalSettings();
  // The stale 99 shows that the buffer is overwritten, not appended to.
  std::vector<std::int64_t> keyframes{99};
  const DeclaredFrameSettings declared = DeclaredFrameSettingsFromRender(settings, keyframes);
  EXPECT_EQ(declared.temporal_consistency, 2) << "truncated toward zero";
  EXPECT_EQ(declared.keyframe_offset, -1) << "truncated toward zero";
  EXPECT_EQ(declared.uhd_detail_temporal_denoise, 3);
  EXPECT_DOUBLE_EQ(declared.mouth_motion_smoothing, 25);
  EXPECT_DOUBLE_EQ(declared.motion_blur_shutter_angle, 90);
  EXPECT_EQ(declared.keyframe_interval, 6);
  EXPECT_EQ(declared.frame_edge_fill, 1);
  EXPECT_TRUE(declared.temporal_stabilize);
  EXPECT_FALSE(declared.declare_current_frame_only);
  EXPECT_THAT(keyframes, ElementsAre(3, 9, 27));
  // The declared settings view the caller's vector instead of owning a copy, so keyframes must
  // outlive them and stay unmodified while they are in use.
  EXPECT_EQ(declared.manual_keyframes.data(), keyframes.data());

  RenderSettings every_n = settings;
  // Placement 0 ignores the manual list and empties the buffer, although the settings still hold
  // 3, 9 and 27.
  every_n.values["keyframe_placement"] = 0;
  EXPECT_TRUE(DeclaredFrameSettingsFromRender(every_n, keyframes).manual_keyframes.empty());
  EXPECT_TRUE(keyframes.empty());

  RenderSettings missing = settings;
  missing.values.erase("frame_edge_fill");
  EXPECT_THROW(DeclaredFrameSettingsFromRender(missing, keyframes), std::invalid_argument);
}

TEST(SourceFramePlanTest, TimesInTheWindow) {
  struct Case {
    double time;
    DeclaredFrameRange range;
    std::size_t limit;
    std::vector<double> expected;
    bool truncated;
  };
  // A fractional time yields whole frames plus times at its own fraction. When the limit cuts the
  // list, half of it lies before the time: limit 8 at 3.25 keeps four earlier times, the time
  // itself and three later ones. At 1e16 doubles are 2 apart, so a step of one goes nowhere and
  // the time stands alone; an infinite bound also leaves just the time.
  for (const Case& c : std::vector<Case>{{10, {8, 12}, 4096, {8, 9, 10, 11, 12}, false},
                                         {10.5, {9, 12}, 4096, {9, 9.5, 10, 10.5, 11, 11.5, 12}, false},
                                         {100, {0, 200}, 4, {98, 99, 100, 101}, true},
                                         {7, {7, 7}, 4096, {7}, false},
                                         {1e16, {0, 2e16}, 4096, {1e16}, false},
                                         {5, {-INFINITY, 6}, 4096, {5}, false},
                                         {3.25, {0, 1000}, 8, {1.25, 2, 2.25, 3, 3.25, 4, 4.25, 5}, true}}) {
    // Starts as the opposite of the expected flag, so a call that leaves it unwritten fails.
    bool truncated = !c.truncated;
    EXPECT_THAT(SourceFrameTimesInWindow(c.time, c.range, c.limit, truncated), ElementsAreArray(c.expected))
        << c.time;
    EXPECT_EQ(truncated, c.truncated) << c.time;
  }
  bool truncated = true;
  const std::vector<double> nan = SourceFrameTimesInWindow(std::nan(""), {0, 10}, 4096, truncated);
  ASSERT_EQ(nan.size(), 1u);
  EXPECT_TRUE(std::isnan(nan[0]));
  EXPECT_FALSE(truncated);
}

TEST(SourceFramePlanTest, DigestIsFnv1aOverTheTimesBytes) {
  EXPECT_EQ(SourceFramePlanDigest({}), 0xCBF29CE484222325ULL);
  // 1.0 is 0x3FF0000000000000: six zero bytes, then 0xF0 and 0x3F.
  std::uint64_t expected = 0xCBF29CE484222325ULL;
  // FNV-1a XORs the byte in before multiplying, so zero bytes still change the hash. The bytes
  // come in the order of a little-endian double in memory.
  for (std::uint64_t byte : {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}) expected = (expected ^ byte) * 0x100000001B3ULL;
  const double one[] = {1.0};
  EXPECT_EQ(SourceFramePlanDigest(one), expected);
  const double ab[] = {1.0, 2.0};
  const double ba[] = {2.0, 1.0};
  EXPECT_NE(SourceFramePlanDigest(ab), SourceFramePlanDigest(ba));
}

TEST(SourceFramePlanTest, ContainmentToleratesAMillionthOfAFrame) {
  const std::vector<double> times{9, 10, 11};
  // Half a millionth away passes on either side, even below the first time.
  EXPECT_TRUE(SourceFramePlanContains(times, 10.0000005));
  EXPECT_TRUE(SourceFramePlanContains(times, 8.9999995));
  EXPECT_FALSE(SourceFramePlanContains(times, 10.00001));
  EXPECT_FALSE(SourceFramePlanContains(times, 11.5));
  EXPECT_FALSE(SourceFramePlanContains(times, std::nan("")));
  EXPECT_FALSE(SourceFramePlanContains({}, 10));
}

TEST(SourceFramePlanTest, PlansTheDeclaredWindowOrJustTheTime) {
  const RenderSettings settings = TemporalSettings();
  // Strong temporal consistency widens to the whole tracking segment, here the whole clip.
  SourceFramePlan plan = PlanSourceFrames(10, settings, {0, 11}, false, kHostSourceFramePlanLimit);
  EXPECT_EQ(plan.declared_first, 0);
  EXPECT_EQ(plan.declared_last, 11);
  EXPECT_THAT(plan.frame_times, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11));
  EXPECT_FALSE(plan.truncated);
  EXPECT_EQ(plan.digest, SourceFramePlanDigest(plan.frame_times));

  RenderSettings invalid = settings;
  invalid.values["mouth_motion_smoothing"] = 150;  // the window fails
  // One plan comes from the single-frame flag, the other from the failed window; both collapse to
  // the requested time.
  for (const SourceFramePlan& single :
       {PlanSourceFrames(10, settings, {0, 11}, true, kHostSourceFramePlanLimit),
        PlanSourceFrames(10, invalid, {0, 11}, false, kHostSourceFramePlanLimit)}) {
    EXPECT_EQ(single.declared_first, 10);
    EXPECT_EQ(single.declared_last, 10);
    EXPECT_THAT(single.frame_times, ElementsAre(10));
    EXPECT_FALSE(single.truncated);
  }

  RenderSettings missing = settings;
  missing.values.erase("temporal_stabilize");
  EXPECT_THROW(PlanSourceFrames(10, missing, {0, 11}, false, 4096), std::invalid_argument);
  // A single-frame source reads no control at all.
  EXPECT_NO_THROW(PlanSourceFrames(10, missing, {0, 11}, true, 4096));
}

}  // namespace
}  // namespace quorbelix::native
