// Face depth: the canonical face's groups and fixed rows, the field of a frontal face, the
// asymmetry and fold scores that take its trust away, and inputs that give no field or fail.

#include "temporal/face_depth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

namespace quorbelix {
namespace {

// Places the canonical layout in crop pixels at 300 pixels per face width. With mirror 1, landmark
// 108 lands at x = 256 - 0.4919 * 300 = 108.43 and landmark 144 at 408.43, both inside the 512
// pixel crop. A mirror of -1 flips x about column 256, which reverses the orientation of every
// triangle while leaving the distances between landmarks unchanged.
std::vector<Point2d> FrontalFace(double mirror = 1.0) {
  std::vector<Point2d> points;
  for (const Point2d& p : CanonicalFaceLayout())
    points.push_back({256.0 + mirror * 300.0 * p.x, 160.0 + 300.0 * p.y});
  return points;
}

// Pins the three canonical tables, which share one index per landmark, so a change to any row
// shows up as a moved range, a different usable count or a mismatched fixed row.
TEST(FaceDepth, CanonicalFaceMeetsItsGroups) {
  const auto depths = CanonicalFaceDepths();
  const auto valid = CanonicalFaceDepthValidity();
  const auto layout = CanonicalFaceLayout();
  ASSERT_EQ(depths.size(), 203u);
  ASSERT_EQ(valid.size(), 203u);
  ASSERT_EQ(layout.size(), 203u);
  struct Group {
    int first, last;
    double x0, x1, y0, y1, d0, d1;
    int usable;
  };
  // The index ranges are inclusive and cover 0 to 202 without gap or overlap. Their usable counts
  // add up to 24 + 24 + 60 + 13 + 20 + 20 + 12 + 6 = 179, the landmark count the frontal face test
  // expects.
  const Group groups[] = {
      {0, 23, -0.335, -0.136, -0.015, 0.020, -0.1002, -0.0522, 24},
      {24, 47, 0.135, 0.336, -0.014, 0.019, -0.0962, -0.0533, 24},
      {48, 107, -0.165, 0.178, 0.429, 0.643, -0.0203, 0.0883, 60},
      {108, 144, -0.492, 0.508, -0.008, 0.850, -0.3737, -0.0212, 13},
      {145, 164, -0.414, -0.106, -0.193, -0.103, -0.1254, 0.0427, 20},
      {165, 184, 0.097, 0.416, -0.197, -0.113, -0.1022, 0.0442, 20},
      {185, 196, -0.137, 0.150, 0.001, 0.323, 0.0029, 0.1216, 12},
      {197, 202, -0.2350, 0.2307, -0.0016, 0.3321, -0.0548, 0.2036, 6},
  };
  for (const Group& g : groups) {
    double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9, d0 = 1e9, d1 = -1e9;
    int usable = 0;
    for (int i = g.first; i <= g.last; ++i) {
      const auto k = static_cast<std::size_t>(i);
      x0 = std::min(x0, layout[k].x), x1 = std::max(x1, layout[k].x);
      y0 = std::min(y0, layout[k].y), y1 = std::max(y1, layout[k].y);
      d0 = std::min(d0, double(depths[k])), d1 = std::max(d1, double(depths[k]));
      // Validity entries are summed as numbers, so the total is a count only while each entry is 0
      // or 1.
      usable += valid[k];
    }
    // Ranges are given to three decimals for positions and four for depths.
    EXPECT_NEAR(x0, g.x0, 6e-4) << g.first;
    EXPECT_NEAR(x1, g.x1, 6e-4) << g.first;
    EXPECT_NEAR(y0, g.y0, 6e-4) << g.first;
    EXPECT_NEAR(y1, g.y1, 6e-4) << g.first;
    // Each tolerance is slightly more than half a unit of the last stated digit: 6e-5 for four
    // decimals here, 6e-4 for three decimals above.
    EXPECT_NEAR(d0, g.d0, 6e-5) << g.first;
    EXPECT_NEAR(d1, g.d1, 6e-5) << g.first;
    EXPECT_EQ(usable, g.usable) << g.first;
  }
  EXPECT_EQ(depths[117], *std::min_element(depths.begin(), depths.end()));
  EXPECT_EQ(depths[201], *std::max_element(depths.begin(), depths.end()));
  for (int i : {108, 112, 115, 133}) EXPECT_EQ(valid[static_cast<std::size_t>(i)], 0) << i;
  struct Row {
    int index;
    double depth;
    int usable;
    double x, y;
  };
  const Row rows[] = {{0, -0.1002, 1, -0.3348, -0.0043},   {108, -0.3582, 0, -0.4919, -0.0039},
                      {126, -0.0212, 0, 0.0173, 0.8496},   {144, -0.2980, 1, 0.5081, -0.0078},
                      {197, -0.0541, 1, -0.2350, -0.0016}, {198, -0.0548, 1, 0.2307, -0.0010},
                      {199, 0.0714, 1, -0.0003, 0.0020},   {200, 0.1669, 1, 0.0016, 0.1600},
                      {201, 0.2036, 1, 0.0035, 0.2525},    {202, 0.1483, 1, 0.0057, 0.3321}};
  for (const Row& r : rows) {
    const auto k = static_cast<std::size_t>(r.index);
    EXPECT_NEAR(depths[k], r.depth, 1e-6) << r.index;
    EXPECT_EQ(valid[k], r.usable) << r.index;
    // Layout coordinates must equal the written decimals exactly, while depths get a small
    // tolerance.
    EXPECT_EQ(layout[k].x, r.x) << r.index;
    EXPECT_EQ(layout[k].y, r.y) << r.index;
  }
}

TEST(FaceDepth, FrontalFaceGivesATrustedZeroMeanField) {
  const std::vector<Point2d> face = FrontalFace();
  FaceDepth d;
  ASSERT_TRUE(BuildCanonicalFaceDepth(face, d).ok());
  ASSERT_EQ(d.depth.type(), CV_32FC1);
  ASSERT_EQ(d.depth.size(), cv::Size(512, 512));
  EXPECT_EQ(d.landmark_count, 179);
  EXPECT_GT(d.triangle_count, 179);
  // Landmark 199 sits at x = -0.0003, about 0.4916 from landmark 108 and 0.5084 from landmark 144.
  // The difference over the sum is near -0.017, so even the canonical face is not exactly 0.
  EXPECT_NEAR(d.yaw_asymmetry, 0.0, 0.02);
  EXPECT_EQ(d.fold_fraction, 0.0);
  EXPECT_EQ(d.reliability, 1.0);
  // The width is the distance between landmarks 108 and 144. Landmark 108 still counts here
  // although its depth is marked unusable.
  EXPECT_NEAR(d.face_width, 300.0 * std::hypot(0.5081 + 0.4919, 0.0039 - 0.0078), 1e-9);

  // The triangulation covers the hull of the usable landmarks: its pixels average 0.
  std::vector<cv::Point> usable;
  for (std::size_t i = 0; i < face.size(); ++i)
    if (CanonicalFaceDepthValidity()[i] != 0)
      usable.emplace_back(int(std::lround(face[i].x)), int(std::lround(face[i].y)));
  // fillConvexPoly needs a convex outline, so the rounded landmarks are reduced to their hull
  // before the averaging mask is drawn.
  std::vector<cv::Point> hull;
  cv::convexHull(usable, hull);
  cv::Mat inside(512, 512, CV_8UC1, cv::Scalar(0));
  cv::fillConvexPoly(inside, hull, cv::Scalar(1));
  EXPECT_NEAR(cv::mean(d.depth, inside)[0], 0.0, 2e-3);

  // Landmark 201 has the largest canonical depth, so the field should peak near its pixel, about
  // (257, 236).
  cv::Point peak;
  cv::minMaxLoc(d.depth, nullptr, nullptr, nullptr, &peak);
  EXPECT_LE(std::hypot(peak.x - face[201].x, peak.y - face[201].y), 3.0);
}

TEST(FaceDepth, AsymmetryAndFoldsTakeTheTrustAway) {
  struct Case {
    double share;  // landmark 199 moved this far from 108 to 144; 0 keeps it
    double mirror;
    bool layout;
    double yaw;
    double fold;
    double reliability;
  };
  // The expected yaw follows 2 * share - 1: a share of 1/3 gives -1/3 and keeps full trust, while
  // 0.1 gives -0.8 and leaves none. A yaw of 999 or a negative fold means that value is not
  // compared. The mirrored face turns every triangle over, hence a fold fraction of 1.
  const Case cases[] = {
      {1.0 / 3.0, 1.0, true, -1.0 / 3.0, -1.0, 1.0},
      {0.1, 1.0, true, -0.8, -1.0, 0.0},
      {0.0, -1.0, true, 999.0, 1.0, 0.0},
      {0.0, -1.0, false, 999.0, 0.0, 1.0},  // without a layout no folds are measured
  };
  for (const Case& c : cases) {
    std::vector<Point2d> face = FrontalFace(c.mirror);
    if (c.share > 0.0) {
      face[199] = {face[108].x + c.share * (face[144].x - face[108].x),
                   face[108].y + c.share * (face[144].y - face[108].y)};
    }
    FaceDepth d;
    const std::span<const Point2d> layout = c.layout ? CanonicalFaceLayout() : std::span<const Point2d>();
    ASSERT_TRUE(BuildFaceDepth(face, CanonicalFaceDepths(), CanonicalFaceDepthValidity(), layout, d).ok());
    EXPECT_FALSE(d.depth.empty()) << c.share;
    if (c.yaw != 999.0) {
      EXPECT_NEAR(d.yaw_asymmetry, c.yaw, 1e-6) << c.share;
    }
    if (c.fold >= 0.0) {
      EXPECT_NEAR(d.fold_fraction, c.fold, 1e-12) << c.share;
    }
    EXPECT_NEAR(d.reliability, c.reliability, 1e-12) << c.share << " " << c.mirror;
  }
}

TEST(FaceDepth, InputsWithoutAFieldOrRefused) {
  const std::vector<Point2d> face = FrontalFace();
  FaceDepth d;
  // Stale values are planted so that the zeros expected below must have been written by the call,
  // even when it refuses its input.
  d.reliability = 0.7;
  d.face_width = 5.0;
  const std::vector<Point2d> short_face(face.begin(), face.end() - 1);
  Status s = BuildCanonicalFaceDepth(short_face, d);
  EXPECT_EQ(s.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(s.message, "Invalid face depth inputs.");
  EXPECT_EQ(d.reliability, 0.0);
  // An empty layout is accepted, but one that is present must match the landmarks in length; 202
  // entries against 203 are refused.
  const std::vector<Point2d> short_layout(CanonicalFaceLayout().begin(), CanonicalFaceLayout().end() - 1);
  EXPECT_EQ(BuildFaceDepth(face, CanonicalFaceDepths(), CanonicalFaceDepthValidity(), short_layout, d).code,
            StatusCode::kInvalidArgument);

  // One far-off or NaN coordinate on a usable landmark is not an error: the call returns ok, with
  // an empty field and its measurements at zero.
  for (double bad : {5000.0, std::numeric_limits<double>::quiet_NaN()}) {
    std::vector<Point2d> moved = face;
    moved[17].x = bad;
    d.face_width = 5.0;
    ASSERT_TRUE(BuildCanonicalFaceDepth(moved, d).ok());
    EXPECT_TRUE(d.depth.empty());
    EXPECT_EQ(d.face_width, 0.0);
    EXPECT_EQ(d.landmark_count, 0);
    EXPECT_EQ(d.yaw_asymmetry, 0.0);
  }

  // With all landmarks on one spot the face width is 0, which also yields ok without a field.
  const std::vector<Point2d> point(203, Point2d{100.0, 100.0});
  ASSERT_TRUE(BuildCanonicalFaceDepth(point, d).ok());
  EXPECT_TRUE(d.depth.empty());
  EXPECT_EQ(d.face_width, 0.0);
  EXPECT_EQ(d.reliability, 0.0);

  // Indices 185 to 195 fall one short of the twelve usable landmarks a field needs. The count is
  // still reported as 11, unlike the bad coordinate case, where it is 0.
  std::vector<std::uint8_t> few(203, 0);
  for (std::size_t i = 185; i < 196; ++i) few[i] = 1;  // eleven usable landmarks
  ASSERT_TRUE(BuildFaceDepth(face, CanonicalFaceDepths(), few, {}, d).ok());
  EXPECT_TRUE(d.depth.empty());
  EXPECT_EQ(d.landmark_count, 11);
  // Landmark 196 is the twelfth, and the same call now produces a field.
  few[196] = 1;
  ASSERT_TRUE(BuildFaceDepth(face, CanonicalFaceDepths(), few, {}, d).ok());
  EXPECT_FALSE(d.depth.empty());
  EXPECT_EQ(d.landmark_count, 12);
}

}  // namespace
}  // namespace quorbelix
