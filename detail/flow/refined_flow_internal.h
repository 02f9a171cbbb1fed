#pragma once
// Internal to refined_detail_flow.cpp and its tests: bilinear sampling at a point of a float
// image, the smooth falloff of the flow errors and the forward-backward fusion of a refined flow
// with its seed.

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>

namespace quorbelix::refined_flow {

// The C channels of a CV_32FC(C) image at (x, y), a finite point inside the image: the cell's
// corners clamped to the grid and its fractions clamped to [0, 1].
template <int C>
void SampleBilinear(const cv::Mat& m, float x, float y, float* out) {
  const int x0 = std::clamp(static_cast<int>(std::floor(x)), 0, m.cols - 1);
  const int y0 = std::clamp(static_cast<int>(std::floor(y)), 0, m.rows - 1);
  const int x1 = std::min(x0 + 1, m.cols - 1);
  const int y1 = std::min(y0 + 1, m.rows - 1);
  const float fx = std::clamp(x - static_cast<float>(x0), 0.0f, 1.0f);
  const float fy = std::clamp(y - static_cast<float>(y0), 0.0f, 1.0f);
  const float* r0 = m.ptr<float>(y0);
  const float* r1 = m.ptr<float>(y1);
  for (int c = 0; c < C; ++c) {
    const float top = r0[x0 * C + c] * (1.0f - fx) + r0[x1 * C + c] * fx;
    const float bottom = r1[x0 * C + c] * (1.0f - fx) + r1[x1 * C + c] * fx;
    out[c] = top * (1.0f - fy) + bottom * fy;
  }
}

// True when p is finite and inside [0, width - 1] x [0, height - 1].
inline bool Inside(float x, float y, int width, int height) {
  return x >= 0.0f && y >= 0.0f && x <= static_cast<float>(width - 1) && y <= static_cast<float>(height - 1);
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

}  // namespace quorbelix::refined_flow
