/*
 * Generates the face by appending its parts to a list in face units, then turning, scaling and
 * moving every point into pixels. A landmark's index is simply its place in the append order, so
 * inserting, dropping or reordering a part renumbers all that follow. The five detector points are
 * picked from the finished pixel list and thus agree with it exactly.
 */
#include "tests/support/synthetic_landmarks.h"

#include <cmath>
#include <numbers>

namespace quorbelix::testing {
namespace {

// Closed elliptical ring of count points starting at its left (mirror: right) corner and walking
// over the upper half first, so that (k, count - k) are vertically opposite.
void AddRing(std::vector<Point2d>& out, Point2d centre, double rx, double ry, int count, bool mirrored) {
  for (int k = 0; k < count; ++k) {
    const double phi = 2.0 * std::numbers::pi * k / count;
    const double x = rx * std::cos(phi);
    // Sine is subtracted because y points down. For 24 points, k = 0 is the starting corner, k = 6
    // the top and k = 12 the other corner.
    out.push_back({mirrored ? centre.x + x : centre.x - x, centre.y - ry * std::sin(phi)});
  }
}

// A brow as a closed band of ten upper and ten lower points.
void AddBrow(std::vector<Point2d>& out, bool mirrored) {
  for (int row = 0; row < 2; ++row) {
    for (int i = 0; i < 10; ++i) {
      // The lower row runs backwards, from step 9 to 0, so the twenty points walk round the band
      // without crossing it.
      const int step = row == 0 ? i : 9 - i;
      const double t = step / 9.0;
      const double x = -0.414 + 0.308 * t;
      const double arch = std::sin(std::numbers::pi * t);
      const double y = row == 0 ? -0.153 - 0.04 * arch : -0.103 - 0.04 * arch;
      out.push_back({mirrored ? -x : x, y});
    }
  }
}

std::vector<Point2d> FaceLayout() {
  std::vector<Point2d> layout;
  layout.reserve(203);
  AddRing(layout, {-0.2355, 0.002}, 0.0995, 0.017, 24, false);  // 0..23
  AddRing(layout, {0.2355, 0.002}, 0.0995, 0.017, 24, true);    // 24..47
  AddRing(layout, {0.006, 0.536}, 0.171, 0.107, 36, false);     // 48..83
  AddRing(layout, {0.006, 0.536}, 0.12, 0.03, 24, false);       // 84..107
  for (int k = 0; k <= 36; ++k) {                               // 108..144
    const double phi = std::numbers::pi * k / 36.0;
    // The ends fall at x = -0.492 and 0.508, exactly one face width apart and level; k = 18 is the
    // chin at (0.008, 0.85).
    layout.push_back({0.008 - 0.5 * std::cos(phi), -0.008 + 0.858 * std::sin(phi)});
  }
  AddBrow(layout, false);  // 145..164
  AddBrow(layout, true);   // 165..184
  const Point2d nose[12] = {{-0.06, 0.001},  {0.06, 0.001},  {0.0, 0.05},    {0.0, 0.1},
                            {0.0, 0.15},     {0.0, 0.2},     {-0.137, 0.29}, {-0.09, 0.31},
                            {-0.045, 0.323}, {0.045, 0.323}, {0.09, 0.31},   {0.15, 0.29}};
  layout.insert(layout.end(), std::begin(nose), std::end(nose));  // 185..196
  const Point2d centres[6] = {{-0.235, -0.0016}, {0.2307, -0.001}, {-0.0003, 0.002},
                              {0.0016, 0.16},    {0.0035, 0.2525}, {0.0057, 0.3321}};
  layout.insert(layout.end(), std::begin(centres), std::end(centres));  // 197..202
  return layout;
}

}  // namespace

std::vector<Point2d> SyntheticFaceLandmarks(const SyntheticFacePose& pose) {
  std::vector<Point2d> points = FaceLayout();
  const double c = std::cos(pose.roll);
  const double s = std::sin(pose.roll);
  for (Point2d& p : points) {
    // Both outputs need the original x and y, and p.x is overwritten before p.y is computed.
    const Point2d unit = p;
    // At a positive roll the down axis (0, 1) maps to (-s, c).
    p.x = pose.origin.x + pose.face_width * (c * unit.x - s * unit.y);
    p.y = pose.origin.y + pose.face_width * (s * unit.x + c * unit.y);
  }
  return points;
}

std::array<Point2d, 5> SyntheticFiveLandmarks(const SyntheticFacePose& pose) {
  const std::vector<Point2d> points = SyntheticFaceLandmarks(pose);
  return {points[197], points[198], points[201], points[48], points[66]};
}

}  // namespace quorbelix::testing
