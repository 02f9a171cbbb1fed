/*
 * Pins down the numeric parts beneath the feature warps: opening measure, aperture coverage, pose
 * fields, map bounds, harmonic fill, spline maps and lip bands. The spline works in two stages,
 * weights solved once and then evaluated over a rectangle, with the base kept outside it;
 * SolveFeatureMap does both in one call. An evaluation can draw on values that other threads make
 * ahead, and must then give the same bits. Long work polls a cancel callback, so the number of
 * polls is tested too.
 */
#include "detail/features/uhd_feature_shapes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "tests/support/plain_spline.h"
#include "tests/support/synthetic_feature_face.h"

namespace quorbelix::uhd {
namespace {

using testing::FeatureFace;
using testing::FeatureFaceEdit;
using testing::MakeFeatureFace;

// Sets just the flags and the two openings, so the measure can be tested without landmarks. The
// flags start true, which lets a case switch off one condition at a time.
Region MouthRegion(float source_opening, float moved_opening) {
  Region r;
  r.reliable = true;
  r.source.usable = true;
  r.moved.usable = true;
  r.source.opening = source_opening;
  r.moved.opening = moved_opening;
  return r;
}

TEST(UhdFeatureShapes, MouthOpeningMeasuresTheEditBeyondThePhotograph) {
  // Growth from 2 to 10 reaches the full value of 1. Growth from 9.5 to 10 counts as none,
  // although the moved mouth is open just as far.
  EXPECT_FLOAT_EQ(MouthOpening(MouthRegion(2.0f, 10.0f)), 1.0f);
  EXPECT_FLOAT_EQ(MouthOpening(MouthRegion(9.5f, 10.0f)), 0.0f);
  Region unreliable = MouthRegion(2.0f, 10.0f);
  unreliable.reliable = false;
  EXPECT_FLOAT_EQ(MouthOpening(unreliable), 0.0f);
}

TEST(UhdFeatureShapes, ApertureCoverageIsHalfOnTheContour) {
  const std::vector<cv::Point2f> square = {{100, 100}, {200, 100}, {200, 200}, {100, 200}};
  const cv::Mat c = ApertureCoverage(square);
  // Indices are row, then column: at row 150 the columns 100, 101 and 99 lie on, inside and
  // outside the left edge, so the whole ramp is one pixel to either side of the contour.
  EXPECT_FLOAT_EQ(c.at<float>(150, 100), 0.5f);
  EXPECT_FLOAT_EQ(c.at<float>(150, 101), 1.0f);
  EXPECT_FLOAT_EQ(c.at<float>(150, 99), 0.0f);
  EXPECT_FLOAT_EQ(c.at<float>(150, 150), 1.0f);
  EXPECT_FLOAT_EQ(c.at<float>(10, 10), 0.0f);
}

TEST(UhdFeatureShapes, PoseFieldOfIdentityRowsIsThePosition) {
  // Each matrix row gives a * x + b * y + c for one channel, so identity rows return (x, y). The
  // uneven probe at row 7, column 300 would expose swapped axes.
  const cv::Mat f = PoseField(cv::Matx23d(1, 0, 0, 0, 1, 0));
  EXPECT_EQ(f.at<cv::Vec2f>(7, 300), cv::Vec2f(300, 7));
  EXPECT_EQ(f.at<cv::Vec2f>(511, 0), cv::Vec2f(0, 511));
}

TEST(UhdFeatureShapes, BoundedSamplingMapRules) {
  const cv::Mat support(512, 512, CV_32F, cv::Scalar(1));
  cv::Mat map = cv::Mat::zeros(512, 512, CV_32FC2);
  const cv::Rect all(0, 0, 512, 512);
  EXPECT_TRUE(BoundedSamplingMap(map, support, all, 5.0, nullptr));
  // A rectangle wholly outside the crop leaves nothing to check and passes.
  EXPECT_TRUE(BoundedSamplingMap(map, support, cv::Rect(600, 600, 10, 10), 5.0, nullptr));

  cv::Mat shifted(512, 512, CV_32FC2, cv::Scalar(6, 0));
  EXPECT_FALSE(BoundedSamplingMap(shifted, support, all, 5.0, nullptr));
  // With a reference map as last argument, the limit applies to the departure from it: 6 - 6 = 0
  // passes where a plain 6 exceeds 5.
  EXPECT_TRUE(BoundedSamplingMap(shifted, support, all, 5.0, &shifted));

  // Sampling columns 199, 200 and 201 now read from 199, 198.5 and 201. The first two have changed
  // order, so the map folds although 1.5 is well under the limit of 5.
  map.at<cv::Vec2f>(200, 200) = cv::Vec2f(-1.5f, 0);  // folds the quads around it
  EXPECT_FALSE(BoundedSamplingMap(map, support, all, 5.0, nullptr));
  // Where the support is zero the fold does not matter.
  EXPECT_TRUE(BoundedSamplingMap(map, cv::Mat::zeros(512, 512, CV_32F), all, 5.0, nullptr));
  // The infinite value lies far outside the 4x4 rectangle and must still refuse the map.
  map.at<cv::Vec2f>(200, 200) = cv::Vec2f(std::numeric_limits<float>::infinity(), 0);
  EXPECT_FALSE(BoundedSamplingMap(map, support, cv::Rect(0, 0, 4, 4), 5.0, nullptr));
}

// Fixes the border of a rows x cols field at a linear ramp; the inside is free.
void LinearProblem(int rows, int cols, cv::Mat& field, cv::Mat& mask) {
  // Cells marked 255 in the mask are the unknowns. A linear ramp is harmonic, so the exact
  // solution inside is the border's own ramp and can be compared directly.
  field = cv::Mat::zeros(rows, cols, CV_32FC2);
  mask = cv::Mat::zeros(rows, cols, CV_8U);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      const bool border = i == 0 || j == 0 || i == rows - 1 || j == cols - 1;
      if (border) {
        field.at<cv::Vec2f>(i, j) = cv::Vec2f(0.1f * j, 0.05f * i);
      } else {
        mask.at<std::uint8_t>(i, j) = 255;
      }
    }
  }
}

TEST(UhdFeatureShapes, HarmonicFillRecursesAboveTwentyThreeCells) {
  // With an all-zero problem every level converges at once, so each level polls cancel once.
  const std::pair<cv::Size, int> cases[] = {{{40, 23}, 1}, {{40, 24}, 2}, {{80, 48}, 3}};
  // Sizes are width, then height, and the smaller side decides: 23 is solved directly, 24 goes
  // down one level, and 48 goes to 24 and then 12, which makes three.
  for (const auto& [size, levels] : cases) {
    cv::Mat field = cv::Mat::zeros(size, CV_32FC2);
    cv::Mat mask(size, CV_8U, cv::Scalar(255));
    int polls = 0;
    ASSERT_TRUE(SolveHarmonic(field, mask, [&] {
      ++polls;
      return false;
    }));
    EXPECT_EQ(polls, levels) << size;
  }
  for (int rows : {23, 24, 60}) {
    cv::Mat field;
    cv::Mat mask;
    LinearProblem(rows, 40, field, mask);
    ASSERT_TRUE(SolveHarmonic(field, mask, {}));
    // Column 20 of the ramp is 0.1 * 20 = 2. For 23 rows the middle row is 11, so the second
    // channel should be 0.55.
    EXPECT_NEAR(field.at<cv::Vec2f>(rows / 2, 20)[0], 2.0f, 0.01f) << rows;
    EXPECT_NEAR(field.at<cv::Vec2f>(rows / 2, 20)[1], 0.05f * (rows / 2), 0.01f) << rows;
  }
  cv::Mat field;
  cv::Mat mask;
  LinearProblem(30, 30, field, mask);
  EXPECT_FALSE(SolveHarmonic(field, mask, [] { return true; }));
}

TEST(UhdFeatureShapes, SplineMeetsItsConstraintsAndKeepsTheBaseOutsideItsRectangle) {
  // Positions and anchors are in units of scale about the centre: (-0.5, 0) is pixel (231, 256),
  // and the anchor (-1.5, -1.5) is pixel (181, 181).
  const cv::Point2d centre(256, 256);
  const double scale = 50.0;
  const std::vector<cv::Point2d> positions = {{-0.5, 0}, {0.5, 0}, {0, 0.5}, {0, -0.5}};
  const std::vector<cv::Point2d> values = {{1, 0}, {-1, 0}, {0, 2}, {0.5, 0.5}};
  const std::vector<cv::Point2d> anchors = {{-1.5, -1.5}, {1.5, -1.5}, {1.5, 1.5}, {-1.5, 1.5}};
  const cv::Mat base(512, 512, CV_32FC2, cv::Scalar(3, 3));
  cv::Mat out;
  const cv::Rect rect(150, 150, 220, 220);
  ASSERT_TRUE(SolveFeatureMap(positions, values, anchors, centre, scale, rect, base, out, {}, 0.008, {}));
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const cv::Point2d p = centre + positions[i] * scale;
    const cv::Vec2f v = out.at<cv::Vec2f>(static_cast<int>(p.y), static_cast<int>(p.x));
    EXPECT_NEAR(v[0], values[i].x, 0.05) << i;
    EXPECT_NEAR(v[1], values[i].y, 0.05) << i;
  }
  EXPECT_NEAR(out.at<cv::Vec2f>(181, 181)[0], 0.0, 0.05);  // the first anchor carries zero
  EXPECT_EQ(out.at<cv::Vec2f>(100, 100), cv::Vec2f(3, 3));

  // Anchors alone define the spline, with their own values.
  const std::vector<cv::Point2d> anchor_values = {{2, 0}, {2, 0}, {2, 0}, {2, 0}};
  ASSERT_TRUE(SolveFeatureMap({}, {}, anchors, centre, scale, rect, base, out, {}, 0.008, anchor_values));
  // The centre lies 75 px from the anchors along each axis, so this checks that a constant set of
  // values is carried across the inside.
  EXPECT_NEAR(out.at<cv::Vec2f>(256, 256)[0], 2.0, 1e-3);
  EXPECT_FALSE(SolveFeatureMap(positions, values, anchors, centre, scale, rect, base, out,
                               [] { return true; }, 0.008, {}));
}

// A spline through 40 scattered centres, as the mouth's ring of lip, cheek and outer points.
FeatureMapWeights ScatteredSpline() {
  // The x radius grows from 0.3 to 1.08 while the two angles advance at different rates, which
  // scatters the centres unevenly.
  std::vector<cv::Point2d> positions;
  std::vector<cv::Point2d> values;
  for (int i = 0; i < 40; ++i) {
    positions.emplace_back(std::cos(i * 0.7) * (0.3 + 0.02 * i), std::sin(i * 1.3) * 0.8);
    values.emplace_back(std::sin(i), std::cos(0.5 * i));
  }
  FeatureMapWeights weights;
  // EXPECT is used because the ASSERT macros need a function that returns void.
  EXPECT_TRUE(SolveFeatureMapWeights(positions, values, {}, 0.008, {}, weights));
  return weights;
}

using testing::PlainSplineValue;

// memcmp needs both matrices in one continuous block. Unlike ==, it tells 0 from -0 and accepts
// NaNs with equal bits.
bool SameBits(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && a.isContinuous() && b.isContinuous() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

TEST(UhdFeatureShapes, SplineValuesAreTheFormulasBitForBitWhereverTheRowsAreCut) {
  const FeatureMapWeights weights = ScatteredSpline();
  const cv::Point2d centre(250.5, 240.25);
  const double scale = 37.0;
  const cv::Mat base(512, 512, CV_32FC2, cv::Scalar(7, -7));
  // Rows of one piece and of several, each piece leaving any count of pixels past its last full
  // vector of pixels.
  for (const cv::Rect& rect : {cv::Rect(100, 200, 1, 3), cv::Rect(101, 37, 7, 20), cv::Rect(3, 0, 13, 5),
                               cv::Rect(150, 131, 150, 40), cv::Rect(0, 500, 317, 12)}) {
    cv::Mat out;
    ASSERT_TRUE(EvaluateFeatureMap(weights, centre, scale, rect, base, out, {}));
    int differing = 0;
    for (int y = 0; y < 512; ++y) {
      for (int x = 0; x < 512; ++x) {
        // The whole crop is compared, so a write past the rectangle shows up as well; contains
        // leaves out the right and bottom edges, as the rectangle does.
        const cv::Vec2f expected = rect.contains(cv::Point(x, y))
                                       ? PlainSplineValue(weights, centre, scale, x, y)
                                       : base.at<cv::Vec2f>(y, x);
        const cv::Vec2f value = out.at<cv::Vec2f>(y, x);
        // Differences are counted, not reported one by one, since a broken evaluation could differ
        // at up to 262144 pixels.
        if (std::memcmp(&value, &expected, sizeof value) != 0) ++differing;
      }
    }
    EXPECT_EQ(differing, 0) << rect;
  }
}

TEST(UhdFeatureShapes, SplineValuesMadeAheadServeTheEvaluationWithItsPolls) {
  const FeatureMapWeights weights = ScatteredSpline();
  const cv::Point2d centre(250.5, 240.25);
  const double scale = 37.0;
  const cv::Mat base(512, 512, CV_32FC2, cv::Scalar(7, -7));
  // The rows run from 21 to 90, and the multiples of 16 among them give four polls.
  const cv::Rect rect(37, 21, 150, 70);  // polls before rows 32, 48, 64 and 80
  // The evaluation with values made ahead or not; cancelled at poll `cancel_at` (0: never).
  const auto evaluate = [&](FeatureMapValues* made, int cancel_at, cv::Mat& out, int& polls) {
    // The counter restarts with every evaluation, and the first poll already makes it 1, so a
    // cancel_at of 0 cannot match.
    polls = 0;
    return EvaluateFeatureMap(
        weights, centre, scale, rect, base, out, [&] { return ++polls == cancel_at; }, made);
  };
  cv::Mat expected;
  int expected_polls = 0;
  ASSERT_TRUE(evaluate(nullptr, 0, expected, expected_polls));
  EXPECT_EQ(expected_polls, 4);

  // Made in full, not made at all, or made by two makers meanwhile.
  enum class Ahead { kFull, kNone, kRacing };
  for (Ahead ahead : {Ahead::kFull, Ahead::kNone, Ahead::kRacing}) {
    FeatureMapValues made;
    // Publishing only hands over the job; nothing is ready until a maker or the evaluation has
    // worked on it.
    made.Publish(weights, centre, scale, rect);
    EXPECT_FALSE(made.ready());
    if (ahead == Ahead::kFull) made.Fill();
    std::thread first, second;
    if (ahead == Ahead::kRacing) {
      first = std::thread([&] { made.Fill(); });
      second = std::thread([&] { made.Fill(); });
    }
    cv::Mat out;
    int polls = 0;
    // EXPECT, not ASSERT: an early return here would destroy running threads, and destroying a
    // joinable std::thread ends the program.
    EXPECT_TRUE(evaluate(&made, 0, out, polls));
    // The makers refer to made, so they have to finish before it goes out of scope. Without racing
    // makers the threads are not joinable and the joins are skipped.
    if (first.joinable()) first.join();
    if (second.joinable()) second.join();
    EXPECT_TRUE(SameBits(out, expected)) << static_cast<int>(ahead);
    EXPECT_EQ(polls, expected_polls) << static_cast<int>(ahead);
    // Ready even when no maker ran: the evaluation then makes the values itself.
    EXPECT_TRUE(made.ready()) << static_cast<int>(ahead);
  }

  // A cancellation ends both at the same poll, and the makers make nothing more.
  cv::Mat out;
  int polls = 0;
  // The second poll comes before row 48, so the cancellation lands in the middle of the rectangle.
  EXPECT_FALSE(evaluate(nullptr, 2, out, polls));
  EXPECT_EQ(polls, 2);
  FeatureMapValues made;
  made.Publish(weights, centre, scale, rect);
  EXPECT_FALSE(evaluate(&made, 2, out, polls));
  EXPECT_EQ(polls, 2);
  // A maker that arrives after the cancellation must find the job closed and leave it unfinished.
  made.Fill();
  EXPECT_FALSE(made.ready());
}

TEST(UhdFeatureShapes, CheekGeometryNeedsAnOutlineOfFourHundredSquarePixels) {
  FeatureFace face = MakeFeatureFace();
  EXPECT_TRUE(HasCheekGeometry(face.Geometry()));
  // Turns the outline into a zigzag 5 px wide and 18 px tall. Even its bounding box covers just 90
  // square pixels.
  for (int i = 108; i <= 144; ++i) face.source[i] = {100.0 + (i % 2) * 5.0, 100.0 + (i - 108) * 0.5};
  EXPECT_FALSE(HasCheekGeometry(face.Geometry()));
}

TEST(UhdFeatureShapes, ApertureEdgesFollowThePhotographedGap) {
  FeatureFaceEdit edit;
  edit.mouth_opening = 10.0;
  const FeatureFace open = MakeFeatureFace(edit);
  Region region;
  ASSERT_TRUE(SourceOnlyRegionGeometry(open.Geometry(), 2, region).ok());
  const ApertureBands bands(open.Geometry(), region);
  // The corners 0 and 12 belong to both lips and have no gap, so only the points between them are
  // checked.
  for (int k = 1; k < 12; ++k) {
    const cv::Point2f u = bands[ApertureBands::kMovedUpper][k];
    const cv::Point2f l = bands[ApertureBands::kMovedLower][k];
    const cv::Point2f a = bands[ApertureBands::kApertureUpper][k];
    const cv::Point2f b = bands[ApertureBands::kApertureLower][k];
    // Lower point 24 - k faces upper point k. With a photographed gap of 2 px and moved lips 10 px
    // apart, each edge moves in by 1 px; the minimum caps that at half the moved distance, where
    // the two edges meet.
    const float gap = cv::norm(region.source.inner[k] - region.source.inner[24 - k]);
    // Each aperture edge sits half the photographed gap in from its lip line.
    EXPECT_NEAR(cv::norm(a - u), 0.5f * std::min(gap, static_cast<float>(cv::norm(l - u))), 0.05f) << k;
    EXPECT_NEAR(cv::norm(b - l), cv::norm(a - u), 1e-3f) << k;
  }
  // At the corners the bands take the ring points unchanged, so exact equality holds.
  EXPECT_EQ(bands[ApertureBands::kApertureUpper][0], region.moved.inner[0]);
  EXPECT_EQ(bands[ApertureBands::kPhotoMid][12], region.source.inner[12]);

  // Photographed lips in contact show no gap: the whole edited opening is left to the aperture.
  edit.photo_lip_gap = 0.0;
  const FeatureFace contact = MakeFeatureFace(edit);
  ASSERT_TRUE(SourceOnlyRegionGeometry(contact.Geometry(), 2, region).ok());
  ASSERT_TRUE(region.reliable);
  EXPECT_EQ(region.source.opening, 0.0f);
  const ApertureBands closed(contact.Geometry(), region);
  // A gap of 0 makes the inset 0.5 * min(0, distance) = 0, which leaves the aperture edges exactly
  // on the lip lines.
  for (int k = 1; k < 12; ++k) {
    EXPECT_EQ(closed[ApertureBands::kApertureUpper][k], closed[ApertureBands::kMovedUpper][k]) << k;
    EXPECT_EQ(closed[ApertureBands::kApertureLower][k], closed[ApertureBands::kMovedLower][k]) << k;
  }
}

TEST(UhdFeatureShapes, LipEdgeLimitsMovedLipsToTwiceThePhotographedThickness) {
  const FeatureFace still = MakeFeatureFace();
  Region region;
  ASSERT_TRUE(SourceOnlyRegionGeometry(still.Geometry(), 2, region).ok());
  // Without an edit the lips keep their photographed thickness, so the limit has nothing to pull
  // and the edge is the moved inner ring.
  std::vector<cv::Point2f> edge = PhotographedLipEdge(region);
  for (std::size_t i = 0; i < edge.size(); ++i)
    EXPECT_NEAR(cv::norm(edge[i] - region.moved.inner[i]), 0.0, 1e-3) << i;

  // Thin photographed lips: the moved inner lip points are pulled toward the lip line.
  FeatureFaceEdit thin;
  thin.photo_lip_gap = 3.2;  // the inner ring almost reaches the outer ring
  const FeatureFace face = MakeFeatureFace(thin);
  std::vector<Point2d> edited = face.neutral;
  // Points 84 and 96 are the inner lip's corners; their midpoint stands for the lip line.
  const Point2d c{(edited[84].x + edited[96].x) / 2, (edited[84].y + edited[96].y) / 2};
  // A point 8 px from the line ends up 2.5 px from it. The outer ring stays where it is, so the
  // lips between the rings grow thicker.
  for (int i = 84; i < 108; ++i) edited[i].y = c.y + (edited[i].y - c.y) / 3.2;  // thick edited lips
  UhdFeatureGeometry geometry = face.Geometry();
  geometry.edited = edited;
  ASSERT_TRUE(SourceOnlyRegionGeometry(geometry, 2, region).ok());
  ASSERT_TRUE(region.reliable);
  edge = PhotographedLipEdge(region);
  // Inner points 6 and 18 face each other halfway between the corners. Limiting the lip thickness
  // there has to widen the gap.
  const float moved_gap = cv::norm(region.moved.inner[6] - region.moved.inner[18]);
  const float edge_gap = cv::norm(edge[6] - edge[18]);
  EXPECT_GT(edge_gap, moved_gap + 4.0f);
  EXPECT_EQ(edge[0], region.moved.inner[0]);
  EXPECT_EQ(edge[12], region.moved.inner[12]);
}

}  // namespace
}  // namespace quorbelix::uhd
