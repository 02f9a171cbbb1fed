#pragma once
// A solved spline's value at a pixel straight from its formula, one centre at a time: the
// reference the evaluation's tests and its benchmark compare with.

#include <cmath>
#include <cstddef>
#include <opencv2/core.hpp>

#include "detail/features/uhd_feature_shapes.h"

namespace quorbelix::testing {

inline cv::Vec2f PlainSplineValue(const uhd::FeatureMapWeights& weights, cv::Point2d centre, double scale,
                                  int x, int y) {
  const int n = static_cast<int>(weights.positions.size());
  const cv::Mat& w = weights.w;
  const double u = (x - centre.x) / scale;
  const double v = (y - centre.y) / scale;
  double vx = w.at<double>(n, 0) + w.at<double>(n + 1, 0) * u + w.at<double>(n + 2, 0) * v;
  double vy = w.at<double>(n, 1) + w.at<double>(n + 1, 1) * u + w.at<double>(n + 2, 1) * v;
  for (int i = 0; i < n; ++i) {
    const double dx = u - weights.positions[static_cast<std::size_t>(i)].x;
    const double dy = v - weights.positions[static_cast<std::size_t>(i)].y;
    const double r2 = dx * dx + dy * dy;
    const double k = r2 * std::log(r2 + 1e-12);
    vx += w.at<double>(i, 0) * k;
    vy += w.at<double>(i, 1) * k;
  }
  return {static_cast<float>(vx), static_cast<float>(vy)};
}

}  // namespace quorbelix::testing
