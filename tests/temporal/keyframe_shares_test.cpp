// Keyframe shares: the worked examples of periodic and manual placements, the cut of small
// shares, shot clamping, two runs, and every refused input.

#include "temporal/keyframe_shares.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "temporal/feature_motion_smoothing.h"

namespace quorbelix {
namespace {

using Expected = std::vector<std::pair<std::int64_t, double>>;

// A count mismatch leaves only this helper, before the loop can read unfilled entries; the calling
// test goes on.
void ExpectShares(const KeyframeShares& shares, const Expected& expected, const char* what) {
  ASSERT_EQ(shares.count, static_cast<std::int32_t>(expected.size())) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(shares.entries[i].frame, expected[i].first) << what;
    EXPECT_NEAR(shares.entries[i].weight, expected[i].second, 1e-6) << what;
  }
}

TEST(KeyframeShares, WorkedExamples) {
  const KeyframePlacement every4{false, 4, 1, {}};
  const KeyframeShot shot{0, 100};
  KeyframeShares s;
  // Interval 4 and phase 1 put keyframes at 1, 5, 9, 13. The weights are those of a uniform cubic
  // B-spline.
  ASSERT_TRUE(KeyframeSharesForFrame(9, every4, shot, s));
  ExpectShares(s, {{5, 1.0 / 6}, {9, 2.0 / 3}, {13, 1.0 / 6}}, "on a keyframe");
  EXPECT_EQ(s.entries[0].distance_fade, 1.0);
  ASSERT_TRUE(KeyframeSharesForFrame(10, every4, shot, s));
  // With u = 0.25 between 9 and 13, keyframe 5 gets 0.75^3 / 6 = 0.0703125. Keyframe 17 would get
  // 0.25^3 / 6 = 0.0026, which is cut without scaling up the others, so the sum is 0.9974.
  ExpectShares(s, {{5, 0.0703125}, {9, 0.611979}, {13, 0.315104}}, "between keyframes");
  ASSERT_TRUE(KeyframeSharesAtTime(11.5, every4, shot, s));
  ASSERT_EQ(s.count, 4);
  EXPECT_NEAR(s.entries[0].base_weight, 0.008789, 1e-6);
  EXPECT_NEAR(s.entries[0].weight, 0.005678, 1e-6);  // partly cut
  ASSERT_TRUE(KeyframeSharesForFrame(2, every4, shot, s));
  ExpectShares(s, {{1, 0.682292}, {5, 0.315104}}, "keyframe -3 hands its weight to 1");
  ASSERT_TRUE(KeyframeSharesForFrame(0, every4, shot, s));
  // Keyframes -7 and -3 lie before the shot and hand 0.0026 and 0.315104 to keyframe 1, which has
  // 0.611979 itself. The hand-over precedes the cut; otherwise the 0.0026 would be missing.
  ExpectShares(s, {{1, 0.929688}, {5, 0.0703125}}, "at the shot start");

  const std::int64_t single[] = {100};
  const KeyframePlacement one{true, 4, 0, single};
  ASSERT_TRUE(KeyframeSharesForFrame(130, one, {0, 1000}, s));
  // A distance of 30 frames fades base weight 1 to 0.84375; 48 frames remove the keyframe, yet the
  // call still succeeds with count 0.
  ExpectShares(s, {{100, 0.84375}}, "one manual keyframe");
  EXPECT_NEAR(s.entries[0].base_weight, 1.0, 1e-12);
  EXPECT_TRUE(KeyframeSharesForFrame(148, one, {0, 1000}, s));
  EXPECT_EQ(s.count, 0);

  const std::int64_t apart[] = {0, 60};
  ASSERT_TRUE(KeyframeSharesForFrame(40, {true, 4, 0, apart}, {0, 1000}, s));
  // At distances 40 and 20 the faded weights are 0.259259 and 1. Their sum exceeds 1, so they are
  // divided by it: 0.259259 / 1.259259 = 0.205882.
  ExpectShares(s, {{0, 0.205882}, {60, 0.794118}}, "two runs normalised");
  const std::int64_t far[] = {0, 100};
  ASSERT_TRUE(KeyframeSharesForFrame(50, {true, 4, 0, far}, {0, 1000}, s));
  EXPECT_EQ(s.count, 0);
  const std::int64_t near[] = {100, 110};
  ASSERT_TRUE(KeyframeSharesForFrame(100, {true, 4, 0, near}, {0, 1000}, s));
  // The absent keyframe before 100 hands its 1/6 to the run's end: 2/3 + 1/6 = 0.833333.
  ExpectShares(s, {{100, 0.833333}, {110, 0.166667}}, "a run of two");
  ASSERT_TRUE(KeyframeSharesForFrame(5, {true, 4, 0, {}}, {0, 10}, s));
  EXPECT_EQ(s.count, 0);
}

TEST(KeyframeShares, RefusedInputs) {
  const std::int64_t repeated[] = {5, 5};
  const std::int64_t falling[] = {7, 3};
  const KeyframeShot shot{0, 100};
  KeyframeShares s;
  EXPECT_FALSE(KeyframeSharesForFrame(10, {false, 1, 0, {}}, shot, s));
  EXPECT_FALSE(KeyframeSharesForFrame(10, {false, 13, 0, {}}, shot, s));
  EXPECT_FALSE(KeyframeSharesForFrame(10, {false, 4, -1, {}}, shot, s));
  EXPECT_FALSE(KeyframeSharesForFrame(10, {true, 4, 0, repeated}, shot, s));
  EXPECT_FALSE(KeyframeSharesForFrame(10, {true, 4, 0, falling}, shot, s));
  EXPECT_FALSE(KeyframeSharesForFrame(101, {false, 4, 0, {}}, shot, s));
  EXPECT_FALSE(KeyframeSharesAtTime(std::numeric_limits<double>::infinity(), {false, 4, 0, {}}, shot, s));
  EXPECT_FALSE(KeyframeSharesAtTime(5.0, {false, 4, 0, {}}, {10, 5}, s));
  EXPECT_EQ(s.count, 0);
}

TEST(KeyframeShares, CandidateFrames) {
  const KeyframePlacement every4{false, 4, 1, {}};
  std::vector<std::int64_t> frames;
  ASSERT_TRUE(KeyframeCandidateFramesAtTime(9.0, every4, {0, 100}, frames));
  EXPECT_EQ(frames, (std::vector<std::int64_t>{5, 9, 13}));
  ASSERT_TRUE(KeyframeCandidateFramesAtTime(11.5, every4, {0, 100}, frames));
  EXPECT_EQ(frames, (std::vector<std::int64_t>{5, 9, 13, 17}));
  EXPECT_TRUE(KeyframeCandidateFramesAtTime(-0.5, every4, {0, 100}, frames));  // through frame 0
  EXPECT_FALSE(frames.empty());
  EXPECT_FALSE(KeyframeCandidateFramesAtTime(-2.5, every4, {0, 100}, frames));
  EXPECT_FALSE(KeyframeCandidateFramesAtTime(std::nan(""), every4, {0, 100}, frames));
  const double times[] = {2.5, -2.5, 3.0, std::nan(""), 1e16, 2.4};
  // Halves round away from zero, NaN and 1e16 are dropped, 3.0 repeats the 3 made from 2.5, and
  // the result is sorted.
  EXPECT_EQ(KeyframeFramesFromKeyTimes(times), (std::vector<std::int64_t>{-3, 2, 3}));
}

// Smoothing in either component raises the radius to 4, even in mode 0. An unknown mode, smoothing
// above 1 or NaN, or a set final flag gives 0.
TEST(TemporalFeatureGeometryRadius, Table) {
  EXPECT_EQ(TemporalFeatureGeometryRadius(2, {0, 0}, false), 2);
  EXPECT_EQ(TemporalFeatureGeometryRadius(2, {0, 0.3}, false), 4);
  EXPECT_EQ(TemporalFeatureGeometryRadius(0, {0.3, 0}, false), 4);
  EXPECT_EQ(TemporalFeatureGeometryRadius(3, {0, 0}, false), 0);
  EXPECT_EQ(TemporalFeatureGeometryRadius(-1, {0, 0}, false), 0);
  EXPECT_EQ(TemporalFeatureGeometryRadius(1, {1.2, 0}, false), 0);
  EXPECT_EQ(TemporalFeatureGeometryRadius(1, {0, std::nan("")}, false), 0);
  EXPECT_EQ(TemporalFeatureGeometryRadius(1, {0.5, 0.5}, true), 0);
}

}  // namespace
}  // namespace quorbelix
