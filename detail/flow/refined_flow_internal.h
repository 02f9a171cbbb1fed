#pragma once
// Internal to refined_detail_flow.cpp and its tests: bilinear sampling at a point of a float
// image, the length of an error vector, the smooth falloff of the flow errors and the
// forward-backward fusion of a refined flow with its seed.

#include <algorithm>
#include <cmath>
#include <limits>
#include <opencv2/core.hpp>

namespace quorbelix::refined_flow {

// Where a bilinear sample at (x, y), a finite point inside a grid of `cols` x `rows`, reads: the
// cell's corners clamped to the grid and its fractions clamped to [0, 1]. Images of one size
// sampled at one point share it.
struct BilinearCell {
  int x0, y0, x1, y1;
  float fx, fy;
};

inline BilinearCell CellAt(float x, float y, int cols, int rows) {
  BilinearCell cell;
  cell.x0 = std::clamp(static_cast<int>(std::floor(x)), 0, cols - 1);
  cell.y0 = std::clamp(static_cast<int>(std::floor(y)), 0, rows - 1);
  cell.x1 = std::min(cell.x0 + 1, cols - 1);
  cell.y1 = std::min(cell.y0 + 1, rows - 1);
  cell.fx = std::clamp(x - static_cast<float>(cell.x0), 0.0f, 1.0f);
  cell.fy = std::clamp(y - static_cast<float>(cell.y0), 0.0f, 1.0f);
  return cell;
}

// The C channels of a CV_32FC(C) image of the cell's grid, sampled in the cell.
template <int C>
void SampleCell(const cv::Mat& m, const BilinearCell& cell, float* out) {
  const float* r0 = m.ptr<float>(cell.y0);
  const float* r1 = m.ptr<float>(cell.y1);
  for (int c = 0; c < C; ++c) {
    const float top = r0[cell.x0 * C + c] * (1.0f - cell.fx) + r0[cell.x1 * C + c] * cell.fx;
    const float bottom = r1[cell.x0 * C + c] * (1.0f - cell.fx) + r1[cell.x1 * C + c] * cell.fx;
    out[c] = top * (1.0f - cell.fy) + bottom * cell.fy;
  }
}

// The C channels of a CV_32FC(C) image at (x, y), a finite point inside the image.
template <int C>
void SampleBilinear(const cv::Mat& m, float x, float y, float* out) {
  SampleCell<C>(m, CellAt(x, y, m.cols, m.rows), out);
}

// True when p is finite and inside [0, width - 1] x [0, height - 1].
inline bool Inside(float x, float y, int width, int height) {
  return x >= 0.0f && y >= 0.0f && x <= static_cast<float>(width - 1) && y <= static_cast<float>(height - 1);
}

// std::hypot's value for floats, inline: the squares of floats are exact in double, so their sum
// is rounded once, its root once more, and the result once to float, as the C library computes
// it; an infinite side gives infinity even beside a NaN.
inline float Hypot(float a, float b) {
  if (std::isinf(a) || std::isinf(b)) return std::numeric_limits<float>::infinity();
  const double x = a;
  const double y = b;
  return static_cast<float>(std::sqrt(x * x + y * y));
}

// 1 - S(t) with S(t) = t·t·(3 - 2t) over t clamped to [0, 1]; a NaN t gives 0.
inline float Falloff(float t) {
  if (std::isnan(t)) return 0.0f;
  t = std::clamp(t, 0.0f, 1.0f);
  return 1.0f - t * t * (3.0f - 2.0f * t);
}

// Moves each vector of `seed` towards the refined vector r = refined(p) by the weight
// 1 - S((e - 0.1) x 4), where e = |r + other(p + r)| is the forward-backward error against the
// other direction's refined flow; where p + r is not finite or falls outside `other`, the seed
// stays. All three are CV_32FC2; seed and refined of one size.
void FuseRefinedFlow(const cv::Mat& refined, const cv::Mat& other, cv::Mat& seed);

// The flow (CV_32FC2) brought to `size`: copied when it already has it, else resized bilinearly
// as cv::resize resizes it, with each component scaled by the ratio of the sides in single
// precision, into an image made with `allocator` when one is given. An enlargement is computed
// over the row loop (cv::resize's own loop runs on one thread while another row loop holds
// OpenCV's), to the same bits.
cv::Mat ResizeFlow(const cv::Mat& flow, cv::Size size, cv::MatAllocator* allocator = nullptr);

// FuseRefinedFlow(forward, backward, forward_seed) and FuseRefinedFlow(backward, forward,
// backward_seed) in one pass of the row loop.
void FuseRefinedFlowPair(const cv::Mat& forward, const cv::Mat& backward, cv::Mat& forward_seed,
                         cv::Mat& backward_seed);

}  // namespace quorbelix::refined_flow
