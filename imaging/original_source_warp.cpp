#include "imaging/original_source_warp.h"

#include <algorithm>
#include <cmath>

#include "imaging/float_view_layout.h"

namespace quorbelix {
namespace {

bool IsIdentity(HostEncoding encoding) {
  return encoding == HostEncoding::kAuto || encoding == HostEncoding::kSrgb;
}

// Keys cubic with a = -0.5.
double CatmullRom(double t) {
  t = std::abs(t);
  if (t <= 1.0) return (1.5 * t - 2.5) * t * t + 1.0;
  if (t < 2.0) return ((-0.5 * t + 2.5) * t - 4.0) * t + 2.0;
  return 0.0;
}

}  // namespace

void ReadSrgb(const FloatImageView& view, std::int32_t x, std::int32_t y, HostEncoding encoding, float out[3]) {
  const float* pixel = ViewRow(view, y) + static_cast<std::int64_t>(x) * view.channels;
  if (IsIdentity(encoding)) {
    for (int c = 0; c < 3; ++c) out[c] = SanitizeNonFiniteSample(pixel[c]);
    return;
  }
  const float alpha = HostUnpremultiplyAlpha(pixel, view.channels, view.premultiplied, encoding);
  const float colour[3] = {pixel[0] / alpha, pixel[1] / alpha, pixel[2] / alpha};
  HostEncodedToSrgbPixel(colour, out, encoding);
  for (int c = 0; c < 3; ++c) out[c] = SanitizeNonFiniteSample(out[c]);
}

void SampleOriginalSrgb(const FloatImageView& view, double x, double y, HostEncoding encoding, float out[3]) {
  x = std::clamp(x, 0.0, static_cast<double>(view.width - 1));
  y = std::clamp(y, 0.0, static_cast<double>(view.height - 1));
  const double fx = std::floor(x);
  const double fy = std::floor(y);
  if (fx == x && fy == y) {
    ReadSrgb(view, static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), encoding, out);
    return;
  }
  const int x0 = static_cast<int>(fx);
  const int y0 = static_cast<int>(fy);
  double wx[4], wy[4];
  for (int k = 0; k < 4; ++k) {
    wx[k] = CatmullRom(x - (x0 - 1 + k));
    wy[k] = CatmullRom(y - (y0 - 1 + k));
  }
  double sum[3] = {0.0, 0.0, 0.0};
  float low[3] = {INFINITY, INFINITY, INFINITY};
  float high[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (int j = 0; j < 4; ++j) {
    if (wy[j] == 0.0) continue;
    const int row = std::clamp(y0 - 1 + j, 0, view.height - 1);
    for (int i = 0; i < 4; ++i) {
      const double w = wy[j] * wx[i];
      if (w == 0.0) continue;
      const int column = std::clamp(x0 - 1 + i, 0, view.width - 1);
      float tap[3];
      ReadSrgb(view, column, row, encoding, tap);
      for (int c = 0; c < 3; ++c) {
        sum[c] += w * tap[c];
        low[c] = std::min(low[c], tap[c]);
        high[c] = std::max(high[c], tap[c]);
      }
    }
  }
  for (int c = 0; c < 3; ++c) out[c] = std::clamp(static_cast<float>(sum[c]), low[c], high[c]);
}

}  // namespace quorbelix
