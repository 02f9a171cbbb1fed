/*
 * Checks the displacement map that moves photographed lips to a new mouth shape, from fitting
 * through inspection to repair. A map holds for each output pixel the offset to the place it is
 * sampled from. Fitting fills it from the face geometry over a base field, inspection lists the
 * cells where the map newly folds over itself, and repair either hands those folds to the interior
 * mask or relaxes them. The last cases cover the rules for folds that remain and the mask made
 * from folds handed over. Most maps here are a zero field with single pixels pushed by hand, so
 * the folded cells are known exactly.
 */
#include "detail/features/automatic_mouth_map.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "detail/features/uhd_feature_shapes.h"
#include "tests/support/synthetic_feature_face.h"

namespace quorbelix::uhd {
namespace {

using testing::FeatureFace;
using testing::FeatureFaceEdit;
using testing::MakeFeatureFace;

// An empty matrix stands for an optional input that is left out.
const cv::Mat kNone;

// Covers the lips both where they were photographed and where they are drawn, with a margin of 20
// px on every side, clipped to the crop.
cv::Rect MouthRect(const Region& r) {
  cv::Rect box = cv::boundingRect(r.source.outer) | cv::boundingRect(r.moved.outer);
  return ClipToCrop(cv::Rect(box.x - 20, box.y - 20, box.width + 40, box.height + 40));
}

TEST(AutomaticMouthMap, UnchangedOpenMouthGivesAZeroMapWithoutFolds) {
  FeatureFace face = MakeFeatureFace();
  // The points are squeezed onto a short vertical line, x = 300 and y from 460 to 463.6, so they
  // enclose no area.
  for (int i = 108; i <= 144; ++i) face.source[i] = {300.0, 460.0 + 0.1 * (i - 108)};  // no cheek outline
  Region region;
  ASSERT_TRUE(SourceOnlyRegionGeometry(face.Geometry(), 2, region).ok());
  ASSERT_FALSE(HasCheekGeometry(face.Geometry()));
  const cv::Mat base = cv::Mat::zeros(512, 512, CV_32FC2);
  const cv::Rect rect = MouthRect(region);
  cv::Mat map;
  cv::Mat surface;
  ASSERT_TRUE(FitAutomaticMouthMap(face.Geometry(), region, rect, base, kNone, kNone, map, &surface, {}));
  double largest = 0.0;
  cv::minMaxLoc(map.reshape(1), &largest, nullptr);
  double smallest = 0.0;
  // minMaxLoc takes a single channel, so the two offset components are viewed as one. The larger
  // of the maximum and the negated minimum is then the largest offset in either direction.
  cv::minMaxLoc(map.reshape(1), &smallest, &largest);
  largest = std::max(largest, -smallest);
  EXPECT_LT(largest, 1e-3);
  EXPECT_GT(cv::countNonZero(surface), 500);
  const cv::Mat support(512, 512, CV_32F, cv::Scalar(1));
  const AutomaticMouthQuality q = InspectAutomaticMouthMap(map, support, cv::Mat(), base, rect, cv::Mat());
  EXPECT_TRUE(q.folds.empty());
  // 1 is the value for a map that stretches nothing.
  EXPECT_EQ(q.distortion, 1.0f);

  cv::Mat unused;
  // A rectangle only 2 px wide is too narrow to fit and is refused.
  EXPECT_FALSE(FitAutomaticMouthMap(face.Geometry(), region, cv::Rect(rect.x, rect.y, 2, rect.height), base,
                                    kNone, kNone, unused, nullptr, {}));
  // The last argument is polled during the fit; once it returns true, the fit stops and reports
  // failure.
  EXPECT_FALSE(FitAutomaticMouthMap(face.Geometry(), region, rect, base, kNone, kNone, unused, nullptr,
                                    [] { return true; }));
}

TEST(AutomaticMouthMap, SplineSolvedAheadGivesTheSameMapAndPolls) {
  FeatureFaceEdit edit;
  edit.mouth_opening = 10.0;
  const FeatureFace face = MakeFeatureFace(edit);
  Region region;
  ASSERT_TRUE(SourceOnlyRegionGeometry(face.Geometry(), 2, region).ok());
  // A base that is not zero, so the spline solved over it differs from the one solved over zero
  // further down.
  const cv::Mat base = PoseField(cv::Matx23d(0.01, -0.02, 1.5, 0.015, 0.005, -2.0));
  const cv::Rect rect = MouthRect(region);
  const auto fit = [&](const AutomaticMouthSpline* spline, cv::Mat& map) {
    int polls = 0;
    // The counter only grows from 0, so this never asks to stop and merely counts the polls.
    EXPECT_TRUE(FitAutomaticMouthMap(
        face.Geometry(), region, rect, base, kNone, kNone, map, nullptr, [&] { return ++polls < 0; },
        spline));
    return polls;
  };
  cv::Mat solved_here;
  const int polls_here = fit(nullptr, solved_here);
  const AutomaticMouthSpline ahead = SolveAutomaticMouthSpline(face.Geometry(), region, base);
  ASSERT_TRUE(ahead.solved);
  cv::Mat solved_ahead;
  // Solving ahead must not change how often the fit can be interrupted, nor a single value of the
  // map.
  EXPECT_EQ(fit(&ahead, solved_ahead), polls_here);
  EXPECT_GT(polls_here, 2);
  EXPECT_EQ(cv::norm(solved_here, solved_ahead, cv::NORM_INF), 0.0);
  // The spline handed in is the one used: solved over another base, it moves the map.
  const AutomaticMouthSpline other =
      SolveAutomaticMouthSpline(face.Geometry(), region, cv::Mat::zeros(512, 512, CV_32FC2));
  cv::Mat from_other;
  fit(&other, from_other);
  EXPECT_GT(cv::norm(solved_here, from_other, cv::NORM_INF), 0.01);
}

TEST(AutomaticMouthMap, OpenedMouthSamplesThePhotographedLips) {
  FeatureFaceEdit edit;
  edit.mouth_opening = 10.0;
  const FeatureFace face = MakeFeatureFace(edit);
  Region region;
  ASSERT_TRUE(SourceOnlyRegionGeometry(face.Geometry(), 2, region).ok());
  const cv::Mat base = cv::Mat::zeros(512, 512, CV_32FC2);
  const cv::Rect rect = MouthRect(region);
  cv::Mat map;
  ASSERT_TRUE(FitAutomaticMouthMap(face.Geometry(), region, rect, base, kNone, kNone, map, nullptr, {}));
  for (int k : {24, 27, 30}) {  // lower outer lip points moved down by the edit
    const cv::Point2f m = region.moved.outer[k];
    const cv::Point2d v = SampleClamped(map, m.x, m.y);
    const cv::Point2f s = region.source.outer[k];
    // The map goes from the drawn position back to the photograph, so m + v = s. A lip point drawn
    // at y = 410 but photographed at y = 400 needs v.y near -10.
    EXPECT_NEAR(v.x, s.x - m.x, 0.6) << k;
    EXPECT_NEAR(v.y, s.y - m.y, 0.6) << k;
  }
  const cv::Point2f top = region.moved.outer[9];  // the upper lip did not move
  EXPECT_NEAR(cv::norm(SampleClamped(map, top.x, top.y)), 0.0, 0.6);
  const cv::Mat support(512, 512, CV_32F, cv::Scalar(1));
  // The opened aperture, which the photograph cannot fill, is left to the interior.
  const cv::Mat aperture = ApertureCoverage(region.moved.inner);
  const AutomaticMouthQuality q = InspectAutomaticMouthMap(map, support, aperture, base, rect, cv::Mat());
  EXPECT_TRUE(q.folds.empty());
  EXPECT_GT(q.distortion, 1.0f);
  // The row just above the rectangle keeps the zero offset of the base.
  EXPECT_EQ(map.at<cv::Vec2f>(rect.y - 1, rect.x), cv::Vec2f(0, 0));
}

TEST(AutomaticMouthMap, InspectionCountsOnlyNewFolds) {
  const cv::Mat support(512, 512, CV_32F, cv::Scalar(1));
  const cv::Rect rect(180, 180, 60, 60);
  cv::Mat base = cv::Mat::zeros(512, 512, CV_32FC2);
  // Column 201 now samples x = 198 while column 200 still samples x = 200, so the order of the two
  // is reversed and the cells between them fold.
  base.at<cv::Vec2f>(200, 201) = cv::Vec2f(-3, 0);  // the base already folds here
  // A map equal to the base examines no cell.
  AutomaticMouthQuality q = InspectAutomaticMouthMap(base, support, cv::Mat(), base, rect, cv::Mat());
  EXPECT_TRUE(q.folds.empty());
  EXPECT_EQ(q.distortion, 1.0f);

  // The small shift makes the map differ from the base everywhere. Otherwise the cells around the
  // base's fold would be skipped as unchanged and the test would prove nothing about them.
  cv::Mat map = base + cv::Scalar(0.01, 0);
  map.at<cv::Vec2f>(220, 221) = cv::Vec2f(-3, 0);  // a new fold
  q = InspectAutomaticMouthMap(map, support, cv::Mat(), base, rect, cv::Mat());
  // The two cells left of the moved pixel fold; none is reported around the base's own fold.
  EXPECT_EQ(q.folds, (std::vector<cv::Point>{{220, 219}, {220, 220}}));
}

TEST(AutomaticMouthMap, InspectionOfALargeRectKeepsTheFoldsInScanOrder) {
  // 300 x 300 cells are inspected on the parallel row loop; the folds must still come back in
  // scan order, whichever rows finish first.
  const cv::Mat support(512, 512, CV_32F, cv::Scalar(1));
  const cv::Rect rect(100, 100, 300, 300);
  // Guards the purpose of the test: with a rectangle too small for the parallel loop, the order
  // would hold trivially.
  ASSERT_TRUE(RowsRunInParallel(rect.height, rect.width));
  const cv::Mat base = cv::Mat::zeros(512, 512, CV_32FC2);
  cv::Mat map = base + cv::Scalar(0.01, 0);
  std::vector<cv::Point> expected;
  for (int k = 0; k < 6; ++k) {
    const int row = 120 + 50 * k;
    const int column = 380 - 50 * k;  // later rows further left, so scan order is not column order
    map.at<cv::Vec2f>(row, column) = cv::Vec2f(-3, 0);
    // The cell above comes first, as in a scan by rows. For k = 0 these are (379, 119) and (379,
    // 120).
    expected.insert(expected.end(), {{column - 1, row - 1}, {column - 1, row}});
  }
  const AutomaticMouthQuality q = InspectAutomaticMouthMap(map, support, cv::Mat(), base, rect, cv::Mat());
  EXPECT_EQ(q.folds, expected);
}

// A zero base with one pixel pushed 3 px left, which folds the cells left of it.
struct FoldedMap {
  const cv::Mat support{512, 512, CV_32F, cv::Scalar(1)};
  const cv::Rect rect{150, 150, 100, 100};
  const cv::Mat base = cv::Mat::zeros(512, 512, CV_32FC2);
  // Initialised from base, so it has to stay declared after it.
  cv::Mat map = Folded(base);
  static cv::Mat Folded(const cv::Mat& base) {
    // Without the clone the push would also land in base, and a map equal to its base shows no
    // folds.
    cv::Mat m = base.clone();
    m.at<cv::Vec2f>(200, 201) = cv::Vec2f(-3, 0);
    return m;
  }
};

TEST(AutomaticMouthMap, RepairHandsFoldsNextToTheInteriorOver) {
  FoldedMap f;
  cv::Mat interior = cv::Mat::zeros(512, 512, CV_32F);
  interior(cv::Rect(180, 196, 19, 10)).setTo(1.0f);  // ends one pixel left of the fold
  AutomaticMouthQuality q = InspectAutomaticMouthMap(f.map, f.support, interior, f.base, f.rect, cv::Mat());
  ASSERT_FALSE(q.folds.empty());
  // Saved now, because the repair updates q as it works.
  const std::size_t before = q.folds.size();
  int handed = 0;
  // A snapshot to show that handing folds over changes only the interior and leaves the map alone.
  const cv::Mat folded = f.map.clone();
  EXPECT_TRUE(RepairAutomaticMouthMap({f.support, f.base, f.rect, kNone, kNone, kNone, cv::Mat(), {}}, f.map,
                                      interior, q, handed));
  EXPECT_EQ(static_cast<std::size_t>(handed), before);
  EXPECT_EQ(interior.at<float>(200, 200), 1.0f);
  EXPECT_EQ(cv::norm(f.map, folded, cv::NORM_INF), 0.0);  // no relaxation was needed
}

TEST(AutomaticMouthMap, RepairRelaxesFoldsAwayFromTheInterior) {
  FoldedMap f;
  // With an empty interior there is nothing next to the folds to take them, so relaxing the map is
  // the only way left.
  cv::Mat interior;
  AutomaticMouthQuality q = InspectAutomaticMouthMap(f.map, f.support, interior, f.base, f.rect, cv::Mat());
  ASSERT_FALSE(q.folds.empty());
  // Starts at -1 so that the 0 checked below must have been written by the repair.
  int handed = -1;
  EXPECT_TRUE(RepairAutomaticMouthMap({f.support, f.base, f.rect, kNone, kNone, kNone, cv::Mat(), {}}, f.map,
                                      interior, q, handed));
  EXPECT_EQ(handed, 0);
  EXPECT_TRUE(q.folds.empty());
  // An offset smaller than half a pixel keeps column 201 sampling to the right of x = 200.5, past
  // its left neighbour.
  EXPECT_LT(std::abs(f.map.at<cv::Vec2f>(200, 201)[0]), 0.5f);

  // Every window pixel belongs to the unselected f.support: nothing can move and the folds stay.
  f.map.at<cv::Vec2f>(200, 201) = cv::Vec2f(-3, 0);
  q = InspectAutomaticMouthMap(f.map, f.support, interior, f.base, f.rect, cv::Mat());
  const cv::Mat unselected(512, 512, CV_8U, cv::Scalar(255));
  EXPECT_FALSE(RepairAutomaticMouthMap({f.support, f.base, f.rect, kNone, kNone, unselected, cv::Mat(), {}},
                                       f.map, interior, q, handed));
  EXPECT_FALSE(q.folds.empty());
}

TEST(AutomaticMouthMap, ResidualFoldRules) {
  cv::Mat core = cv::Mat::zeros(512, 512, CV_8U);
  core(cv::Rect(200, 200, 20, 20)).setTo(255);
  AutomaticMouthQuality q;
  // Without folds there is nothing to object to, even when no core mask is given.
  EXPECT_TRUE(ResidualFoldsAcceptable(q, cv::Mat()));
  // Eight folds at x = 20 to 90, far from the core, are still accepted; the ninth added below is
  // one too many.
  for (int i = 0; i < 8; ++i) q.folds.emplace_back(20 + 10 * i, 40);
  EXPECT_TRUE(ResidualFoldsAcceptable(q, core));
  EXPECT_FALSE(ResidualFoldsAcceptable(q, cv::Mat()));
  q.folds.emplace_back(120, 40);
  EXPECT_FALSE(ResidualFoldsAcceptable(q, core));
  // Cut back to one fold, so that the next refusal can come only from the position and not from
  // the count.
  q.folds.resize(1);
  q.folds.emplace_back(199, 199);  // its bottom-right pixel touches the core
  EXPECT_FALSE(ResidualFoldsAcceptable(q, core));
}

TEST(AutomaticMouthMap, FoldsHandedToTheGeneratedMouthBecomeSoftInterior) {
  cv::Mat interior;
  // The empty mask is allocated by the call, and the return value is the number of folds handed
  // over.
  EXPECT_EQ(HandFoldsToGenerated({{100, 100}, {300, 300}}, interior), 2);
  EXPECT_EQ(interior.at<float>(101, 101), 1.0f);
  // The cell at (100, 100) covers pixels 100 and 101, and a 7 x 7 dilation adds 3 px on each side,
  // so full strength ends at column 104.
  EXPECT_EQ(interior.at<float>(100, 104), 1.0f);  // inside the 7 x 7 dilation
  EXPECT_GT(interior.at<float>(100, 106), 0.0f);  // softened beyond it
  EXPECT_LT(interior.at<float>(100, 106), 1.0f);
  // A pixel midway between the two folds stays zero, so each fold marks only its own surroundings.
  EXPECT_EQ(interior.at<float>(200, 200), 0.0f);
}

}  // namespace
}  // namespace quorbelix::uhd
