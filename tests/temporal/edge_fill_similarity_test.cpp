// Edge-fill geometry: the synthetic detection, and the robust similarity fit with its point
// selection near the frame border and its acceptance limits.

#include "temporal/edge_fill_similarity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "temporal/face_depth.h"

namespace quorbelix {
namespace {

// The canonical face, 300 pixels wide, centred at (500, 400) in a 1000 x 800 frame.
std::vector<Point2d> Face() {
  std::vector<Point2d> points;
  for (const Point2d& p : CanonicalFaceLayout()) points.push_back({500.0 + 300.0 * p.x, 300.0 + 300.0 * p.y});
  return points;
}

std::vector<Point2d> Transformed(const std::vector<Point2d>& points, double degrees, double scale,
                                 Point2d shift) {
  const double r = degrees * std::numbers::pi / 180.0;
  const double a = scale * std::cos(r), b = scale * std::sin(r);
  std::vector<Point2d> out;
  for (const Point2d& p : points) {
    const double x = p.x - 500.0, y = p.y - 400.0;
    out.push_back({a * x - b * y + 500.0 + shift.x, b * x + a * y + 400.0 + shift.y});
  }
  return out;
}

TEST(EdgeFillSimilarity, AcceptanceLimits) {
  const std::vector<Point2d> reference = Face();
  struct Case {
    double degrees, scale;
    bool accepted;
  };
  const Case cases[] = {{0, 1, true},     {29, 1, true},   {31, 1, false},   {-31, 1, false},
                        {0, 1.34, false}, {0, 0.75, true}, {0, 0.74, false}, {10, 1.2, true}};
  for (const Case& c : cases) {
    const std::vector<Point2d> current = Transformed(reference, c.degrees, c.scale, {0, 0});
    std::array<double, 4> s{9, 9, 9, 9};
    double residual = 1.0;
    EXPECT_EQ(FitEdgeFillSimilarity(reference, current, 1000, 800, s, residual), c.accepted)
        << c.degrees << " " << c.scale;
    EXPECT_NEAR(residual, 0.0, 1e-9);
    if (c.accepted) {
      const double r = c.degrees * std::numbers::pi / 180.0;
      EXPECT_NEAR(s[0], c.scale * std::cos(r), 1e-9);
      EXPECT_NEAR(s[1], c.scale * std::sin(r), 1e-9);
    } else {
      EXPECT_EQ(s[0], 9.0);  // not written
    }
  }
  std::array<double, 4> s{};
  double residual = 1.0;
  ASSERT_TRUE(FitEdgeFillSimilarity(reference, reference, 1000, 800, s, residual));
  EXPECT_NEAR(s[0], 1.0, 1e-12);
  EXPECT_NEAR(s[1], 0.0, 1e-12);
  EXPECT_NEAR(s[2], 0.0, 1e-9);
  EXPECT_NEAR(s[3], 0.0, 1e-9);
}

TEST(EdgeFillSimilarity, PointsNearTheBorderAreLeftOut) {
  const std::vector<Point2d> reference = Face();
  // The face moved left so that most of it is near or beyond the border; every point within a
  // tenth of a face width (30 px) of the border is ruined. Only the far-right points are fitted.
  std::vector<Point2d> current = Transformed(reference, 0, 1, {-560, 0});
  int kept = 0;
  for (Point2d& p : current) {
    if (p.x < 30.0) {
      p.y += 57.0 + static_cast<double>((&p - current.data()) % 7);
    } else {
      ++kept;
    }
  }
  ASSERT_GE(kept, 20);
  ASSERT_LT(kept, 101);  // most points are ruined: a fit that used them would fail
  std::array<double, 4> s{};
  double residual = 1.0;
  ASSERT_TRUE(FitEdgeFillSimilarity(reference, current, 1000, 800, s, residual));
  EXPECT_NEAR(s[2], -560.0, 1e-6);
  EXPECT_NEAR(residual, 0.0, 1e-9);

  // Fewer than 20 points a tenth inside: every point inside the frame counts; those beyond it
  // are ruined.
  current = Transformed(reference, 0, 1, {-600, 0});
  int inside = 0, margin = 0;
  for (Point2d& p : current) {
    if (p.x < 0.0) p.y += 40.0;
    inside += p.x >= 0.0;
    margin += p.x >= 30.0;
  }
  ASSERT_LT(margin, 20);
  ASSERT_GE(inside, 8);
  ASSERT_TRUE(FitEdgeFillSimilarity(reference, current, 1000, 800, s, residual));
  EXPECT_NEAR(s[2], -600.0, 1e-6);
  EXPECT_NEAR(s[3], 0.0, 1e-6);
}

TEST(EdgeFillSimilarity, BandPointsStayOutEvenWhenTheyAreTheMajority) {
  // Thirty points well inside the frame, 173 inside it but within a tenth of the face width
  // (30 px) of the left border and ruined there. Fitting the band too would make the ruined points
  // the majority and the fit fail.
  std::vector<Point2d> reference(203);
  std::vector<Point2d> current(203);
  int inner = 0;
  for (std::size_t i = 0; i < reference.size(); ++i) {
    if (i == 108 || i == 144 || (i % 7 == 0 && inner < 28)) {
      reference[i] = {320.0 + 11.0 * static_cast<double>(i % 37), 220.0 + 2.0 * static_cast<double>(i)};
      inner += i != 108 && i != 144;
      current[i] = reference[i];
    } else {
      reference[i] = {5.0 + static_cast<double>(i % 20), 100.0 + 3.0 * static_cast<double>(i)};
      current[i] = {reference[i].x, reference[i].y + 50.0};
    }
  }
  reference[108] = current[108] = {310, 300};
  reference[144] = current[144] = {610, 300};
  std::array<double, 4> s{};
  double residual = 1.0;
  ASSERT_TRUE(FitEdgeFillSimilarity(reference, current, 1000, 800, s, residual));
  EXPECT_NEAR(s[0], 1.0, 1e-9);
  EXPECT_NEAR(s[3], 0.0, 1e-6);
  EXPECT_NEAR(residual, 0.0, 1e-9);
}

TEST(EdgeFillSimilarity, RefusedSets) {
  std::array<double, 4> s{};
  double residual = 5.0;
  const std::vector<Point2d> same(145, Point2d{10, 10});
  EXPECT_FALSE(FitEdgeFillSimilarity(same, same, 100, 100, s, residual));  // face width 0
  EXPECT_EQ(residual, 0.0);
  const std::vector<Point2d> face = Face();
  const std::vector<Point2d> short_face(face.begin(), face.begin() + 144);
  EXPECT_FALSE(FitEdgeFillSimilarity(short_face, short_face, 1000, 800, s, residual));
  EXPECT_FALSE(FitEdgeFillSimilarity(face, short_face, 1000, 800, s, residual));
  // Fewer than 8 points inside the frame.
  EXPECT_FALSE(FitEdgeFillSimilarity(face, Transformed(face, 0, 1, {2000, 0}), 1000, 800, s, residual));

  Similarity pair;
  const std::size_t one[] = {3};
  EXPECT_FALSE(FitPairs(face, face, one, pair));
  const std::size_t twice[] = {3, 3};
  EXPECT_FALSE(FitPairs(face, face, twice, pair));
}

TEST(EdgeFillSimilarity, SyntheticDetection) {
  const std::vector<Point2d> face = Face();
  const FaceDetection d = EdgeFillDetectionFromLandmarks(face);
  EXPECT_EQ(d.score, 1.0);
  EXPECT_NEAR(d.x, 500.0 - 0.4919 * 300.0, 1e-9);
  EXPECT_NEAR(d.x + d.width, 500.0 + 0.5081 * 300.0, 1e-9);
  EXPECT_NEAR(d.y + d.height, 300.0 + 0.8496 * 300.0, 1e-9);
  EXPECT_LT(d.landmarks[0].x, d.landmarks[1].x);
  EXPECT_LT(d.landmarks[3].x, d.landmarks[4].x);
  EXPECT_EQ(d.landmarks[3].x, face[48].x);
  EXPECT_NEAR(d.landmarks[2].x,
              (d.landmarks[0].x + d.landmarks[1].x + d.landmarks[3].x + d.landmarks[4].x) / 4, 1e-9);
  EXPECT_EQ(d.input_width, 640);

  const std::vector<Point2d> few(face.begin(), face.begin() + 66);
  const FaceDetection f = EdgeFillDetectionFromLandmarks(few);
  for (const Point2d& p : f.landmarks) {
    EXPECT_EQ(p.x, f.x + f.width / 2);
    EXPECT_EQ(p.y, f.y + f.height / 2);
  }
  const FaceDetection none = EdgeFillDetectionFromLandmarks({});
  EXPECT_EQ(none.score, 0.0);
  EXPECT_EQ(none.letterbox_scale, 1.0);
}

}  // namespace
}  // namespace quorbelix
