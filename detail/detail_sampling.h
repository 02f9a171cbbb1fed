#pragma once
// Point samplers and matrix views shared by the detail consistency, transfer-field, temporal-denoise
// and source preparation passes.
// Bilinear sampling here means: the cell's corners clamped to the image, the fractions clamped
// to [0, 1], so a position beyond an edge reads the edge. Callers test positions themselves.

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>

#include "imaging/pixel_views.h"

namespace quorbelix::detail_sampling {

// The bilinear sample of channel-interleaved float image `image` (C channels) at (x, y); the
// position must be finite.
template <int C>
void Bilinear(const cv::Mat& image, double x, double y, float out[C]) {
  const double fx0 = std::floor(x);
  const double fy0 = std::floor(y);
  const int max_x = image.cols - 1;
  const int max_y = image.rows - 1;
  const int x0 = static_cast<int>(std::clamp(fx0, 0.0, static_cast<double>(max_x)));
  const int y0 = static_cast<int>(std::clamp(fy0, 0.0, static_cast<double>(max_y)));
  const int x1 = std::min(x0 + 1, max_x);
  const int y1 = std::min(y0 + 1, max_y);
  const float ax = static_cast<float>(std::clamp(x - fx0, 0.0, 1.0));
  const float ay = static_cast<float>(std::clamp(y - fy0, 0.0, 1.0));
  const float* r0 = image.ptr<float>(y0);
  const float* r1 = image.ptr<float>(y1);
  for (int c = 0; c < C; ++c) {
    const float top = r0[x0 * C + c] + (r0[x1 * C + c] - r0[x0 * C + c]) * ax;
    const float bottom = r1[x0 * C + c] + (r1[x1 * C + c] - r1[x0 * C + c]) * ax;
    out[c] = top + (bottom - top) * ay;
  }
}

inline float Bilinear1(const cv::Mat& image, double x, double y) {
  float v = 0.0f;
  Bilinear<1>(image, x, y, &v);
  return v;
}

inline cv::Point2d Bilinear2(const cv::Mat& image, double x, double y) {
  float v[2];
  Bilinear<2>(image, x, y, v);
  return {v[0], v[1]};
}

// Finite and inside [0, limit] in both axes.
inline bool Inside(const cv::Point2d& p, double limit_x, double limit_y) {
  return std::isfinite(p.x) && std::isfinite(p.y) && p.x >= 0.0 && p.y >= 0.0 && p.x <= limit_x &&
         p.y <= limit_y;
}

// A float matrix as an image view over its own pixels (not premultiplied).
inline FloatImageView ImageView(const cv::Mat& image) {
  return {image.ptr<float>(),
          image.cols,
          image.rows,
          image.channels(),
          static_cast<std::int64_t>(image.step1()),
          false};
}

// A CV_32FC3 matrix as a frame view over its own pixels.
inline FloatRgbFrame FrameView(const cv::Mat& frame) {
  return {frame.ptr<float>(), frame.cols, frame.rows, static_cast<std::int64_t>(frame.step1())};
}

}  // namespace quorbelix::detail_sampling
