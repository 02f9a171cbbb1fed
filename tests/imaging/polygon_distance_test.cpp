/*
 * Holds PolygonSignedDistance and PolygonSignedDistanceRow to the exact doubles of
 * cv::pointPolygonTest, which gives positive distances inside an outline and negative ones
 * outside. One test compares scattered points, the other whole pixel rows around each polygon's
 * bounding box, both over the shapes from Polygons(). Counters record how often special results
 * came up, so a run that misses them fails instead of passing without having tested them.
 */
#include "imaging/polygon_distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

namespace quorbelix {
namespace {

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal.
std::uint64_t Bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Polygons of the kinds the feature masks measure, and the ones that reach the rare branches:
// smooth closed outlines of 24 and 36 points (eyes and lips, some folded over themselves), random
// star shapes, and outlines on whole pixels with repeated points, so that pixels fall on vertices
// and on horizontal, vertical and diagonal edges.
std::vector<std::vector<cv::Point2f>> Polygons() {
  std::mt19937 random(68);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<cv::Point2f>> polygons;
  for (int k = 0; k < 24; ++k) {
    const int n = k % 2 == 0 ? 36 : 24;
    const float cx = 100.0f + 300.0f * unit(random), cy = 100.0f + 300.0f * unit(random);
    const float rx = 5.0f + 80.0f * unit(random), ry = 3.0f + 40.0f * unit(random);
    // For every fifth outline the angle used for y is t + 1.5 sin(t). It runs backwards near t =
    // pi, where its slope is 1 - 1.5, and that folds the outline over itself.
    const float fold = k % 5 == 0 ? 1.5f : 0.0f;
    std::vector<cv::Point2f> p;
    for (int i = 0; i < n; ++i) {
      const float t = 6.2831853f * static_cast<float>(i) / static_cast<float>(n);
      const float wobble = 1.0f + 0.15f * (unit(random) - 0.5f);
      p.emplace_back(cx + rx * wobble * std::cos(t), cy + ry * wobble * std::sin(t + fold * std::sin(t)));
    }
    polygons.push_back(p);
  }
  for (int k = 0; k < 16; ++k) {
    const int n = 3 + static_cast<int>(unit(random) * 40.0f);
    std::vector<cv::Point2f> p;
    // The corners come in random order, so edges may cross and the inside can fall into several
    // parts.
    for (int i = 0; i < n; ++i) p.emplace_back(40.0f + 200.0f * unit(random), 40.0f + 200.0f * unit(random));
    polygons.push_back(p);
  }
  polygons.push_back({{10, 10}, {60, 10}, {60, 40}, {10, 40}});
  // The repeated corner makes an edge of length 0, which must not disturb the distance. The next
  // shape repeats its first corner and reaches negative x.
  polygons.push_back({{20, 20}, {50, 50}, {50, 50}, {20, 80}, {5, 50}});
  polygons.push_back({{30, 5}, {30, 5}, {70, 45}, {30, 85}, {-10, 45}});
  polygons.push_back({{15, 15}, {15.5f, 60}, {80, 60.25f}});
  return polygons;
}

TEST(PolygonDistanceTest, PointsGiveOpenCvsDoublesBitForBit) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> coordinate(-20.0f, 520.0f);
  int compared = 0, on_outline = 0;
  for (const std::vector<cv::Point2f>& polygon : Polygons()) {
    for (int k = 0; k < 600; ++k) {
      cv::Point2f p(coordinate(random), coordinate(random));
      // Every third point is moved to whole coordinates between -5 and 130, the region of the
      // small hand-written shapes, where it can meet their edges exactly.
      if (k % 3 == 0) p = cv::Point2f(std::round(p.x / 4.0f), std::round(p.y / 4.0f));
      // Every seventh point is a corner of the polygon, at distance 0. That gives 86 such points
      // per polygon and feeds on_outline.
      if (k % 7 == 0) p = polygon[static_cast<std::size_t>(k) % polygon.size()];
      const double expected = cv::pointPolygonTest(polygon, p, true);
      ASSERT_EQ(Bits(PolygonSignedDistance(polygon, p)), Bits(expected))
          << "point " << p << " polygon of " << polygon.size() << " expected " << expected;
      ++compared;
      on_outline += expected == 0.0;
    }
  }
  EXPECT_GT(on_outline, 100) << "the on-outline branch was not reached";
  EXPECT_GT(compared, 20000);
  EXPECT_EQ(PolygonSignedDistance({}, cv::Point2f(1, 2)), -DBL_MAX);
}

TEST(PolygonDistanceTest, RowsGiveOpenCvsDoublesBitForBit) {
  int zeros_negative = 0, zeros_positive = 0, inside = 0, outside = 0;
  for (const std::vector<cv::Point2f>& polygon : Polygons()) {
    const cv::Rect box = cv::boundingRect(polygon);
    // Odd widths and starts leave a partial group of lanes at the end of each row.
    for (const int margin : {0, 5}) {
      // The row starts margin + 1 pixels left of the box and ends margin + 2 right of it. For the
      // first rectangle, 51 pixels wide, margin 0 gives 54 pixels from x = 9 and margin 5 gives 64
      // from x = 4.
      const int x0 = box.x - margin - 1;
      const int count = box.width + 2 * margin + 3;
      std::vector<double> row(static_cast<std::size_t>(count));
      for (int y = box.y - margin - 1; y <= box.y + box.height + margin; ++y) {
        PolygonSignedDistanceRow(polygon, y, x0, count, row.data());
        for (int i = 0; i < count; ++i) {
          const cv::Point2f p(static_cast<float>(x0 + i), static_cast<float>(y));
          const double expected = cv::pointPolygonTest(polygon, p, true);
          ASSERT_EQ(Bits(row[static_cast<std::size_t>(i)]), Bits(expected))
              << "pixel " << p << " polygon of " << polygon.size() << " expected " << expected;
          // Zeros of both signs have to occur, or the bitwise comparison would not show that the
          // sign of zero matches. The next statement runs for zeros too and counts them as
          // outside.
          if (expected == 0.0) (std::signbit(expected) ? zeros_negative : zeros_positive)++;
          (expected > 0.0 ? inside : outside)++;
        }
      }
    }
  }
  EXPECT_GT(zeros_negative, 0);
  EXPECT_GT(zeros_positive, 0);
  EXPECT_GT(inside, 10000);
  EXPECT_GT(outside, 10000);
  // Filled with 0.0 first, so the check shows that an empty polygon still writes each element of
  // the row.
  std::vector<double> empty(3, 0.0);
  PolygonSignedDistanceRow({}, 4, 0, 3, empty.data());
  EXPECT_EQ(empty, std::vector<double>(3, -DBL_MAX));
}

}  // namespace
}  // namespace quorbelix
