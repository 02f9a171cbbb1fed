/*
 * Reduces the pixels of a face and of the area below it to two hue-saturation histograms, and
 * compares such signatures. MeasureFaceColour checks the frame and the box, then hands each region
 * to MeasureRegion, which reads grid points through SampleRgb and files them through
 * HueSaturationBin. SampleRgb does no bounds checks itself: it relies on the frame checks and on
 * MeasureRegion skipping points outside the frame. FaceColourDistance needs only finished
 * signatures, no pixels.
 */
#include "tracking/primitives/face_colour.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quorbelix {
namespace {

constexpr int kGrid = 24;
constexpr double kMinimumValue = 0.08;
constexpr double kMinimumSaturation = 0.1;

struct Region {
  double x0, x1, y0, y1;
};

// Bilinear RGB at (x, y), which lies inside [0, width - 1] x [0, height - 1]; false when a
// channel is not finite.
bool SampleRgb(const FloatRgbFrame& frame, double x, double y, double rgb[3]) {
  // Stopping at width - 2 keeps the right-hand neighbour inside the row: with width 100 and x =
  // 99, c is 98 and fx is 1, so column 99 gets the full weight. This needs a width of at least 2.
  const std::int32_t c = std::min(frame.width - 2, static_cast<std::int32_t>(x));
  const std::int32_t r = std::min(frame.height - 2, static_cast<std::int32_t>(y));
  const double fx = x - c, fy = y - r;
  const float* top = frame.data + r * frame.row_stride + 3 * static_cast<std::int64_t>(c);
  const float* bottom = top + frame.row_stride;
  for (int k = 0; k < 3; ++k) {
    const double v = (1.0 - fy) * ((1.0 - fx) * top[k] + fx * top[k + 3]) +
                     fy * ((1.0 - fx) * bottom[k] + fx * bottom[k + 3]);
    // Must come before the clamp, which would pass NaN through and turn infinity into an ordinary
    // 0 or 1.
    if (!std::isfinite(v)) return false;
    rgb[k] = std::clamp(v, 0.0, 1.0);
  }
  return true;
}

// The hue-saturation bin of a colour, or -1 when it is too dark or too grey to have a hue.
int HueSaturationBin(const double rgb[3]) {
  const double value = std::max({rgb[0], rgb[1], rgb[2]});
  if (value < kMinimumValue) return -1;
  const double chroma = value - std::min({rgb[0], rgb[1], rgb[2]});
  const double saturation = value > 0.0 ? chroma / value : 0.0;
  // Also protects the hue divisions below: past both tests chroma is at least about 0.008, never
  // zero.
  if (saturation < kMinimumSaturation) return -1;
  double hue;
  if (value == rgb[0]) {
    hue = std::fmod((rgb[1] - rgb[2]) / chroma, 6.0);
  } else if (value == rgb[1]) {
    hue = (rgb[2] - rgb[0]) / chroma + 2.0;
  } else {
    hue = (rgb[0] - rgb[1]) / chroma + 4.0;
  }
  if (hue < 0.0) hue += 6.0;
  // For (0.8, 0.3, 0.4) the hue is -0.2, wrapped to 5.8, which gives hue bin 15; saturation 0.625
  // gives bin 2, so the result is 62. The clamps catch the upper ends, such as saturation 1, which
  // would give bin 4.
  const int hue_bin = std::clamp(static_cast<int>(hue / 6.0 * 16.0), 0, 15);
  const int saturation_bin = std::clamp(static_cast<int>(saturation * 4.0), 0, 3);
  return hue_bin * 4 + saturation_bin;
}

// Fills `histogram` from the region's grid; true when at least one sample counted.
bool MeasureRegion(const FloatRgbFrame& frame, const Region& region, std::array<float, 64>& histogram) {
  std::array<std::int32_t, 64> counts{};
  std::int32_t counted = 0;
  const double last_x = frame.width - 1.0, last_y = frame.height - 1.0;
  for (int row = 0; row < kGrid; ++row) {
    // Samples sit at cell centres: a region 48 pixels high is read at offsets 1, 3, 5 and so on up
    // to 47.
    const double y = region.y0 + (row + 0.5) / kGrid * (region.y1 - region.y0);
    for (int column = 0; column < kGrid; ++column) {
      const double x = region.x0 + (column + 0.5) / kGrid * (region.x1 - region.x0);
      // Written so that a NaN coordinate is skipped too.
      if (!(x >= 0.0 && y >= 0.0 && x <= last_x && y <= last_y)) continue;
      double rgb[3];
      if (!SampleRgb(frame, x, y, rgb)) continue;
      const int bin = HueSaturationBin(rgb);
      if (bin < 0) continue;
      ++counts[bin];
      ++counted;
    }
  }
  // Dividing by the samples that counted, not by the whole grid, keeps a region partly outside the
  // frame comparable with a complete one.
  for (int k = 0; k < 64; ++k) histogram[k] = counted > 0 ? static_cast<float>(counts[k]) / counted : 0.0f;
  return counted > 0;
}

double HellingerDistance(const std::array<float, 64>& p, const std::array<float, 64>& q) {
  double coefficient = 0.0;
  for (int k = 0; k < 64; ++k) {
    coefficient +=
        std::sqrt(std::max(static_cast<double>(p[k]), 0.0) * std::max(static_cast<double>(q[k]), 0.0));
  }
  // The coefficient is 1 for identical histograms. If one has everything in a single bin and the
  // other half of its weight there, it is about 0.71 and the distance about 0.54.
  if (!(coefficient > 0.0)) return 1.0;  // nothing in common, or a histogram holding NaN
  return std::sqrt(std::max(1.0 - std::min(coefficient, 1.0), 0.0));
}

}  // namespace

FaceColour MeasureFaceColour(const FloatRgbFrame& frame, const FaceDetection& detection) {
  FaceColour colour;
  if (frame.data == nullptr || frame.width < 2 || frame.height < 2 ||
      frame.row_stride < 3 * static_cast<std::int64_t>(frame.width)) {
    return colour;
  }
  if (!HasUsableFaceBox(detection)) return colour;
  const FaceDetection& d = detection;
  const Region face{d.x + 0.2 * d.width, d.x + d.width - 0.2 * d.width, d.y + 0.2 * d.height,
                    d.y + d.height - 0.2 * d.height};
  // When the box reaches the frame's bottom edge, no sample here counts and the whole colour is
  // invalid, even if the face itself was measured.
  const Region below{d.x + 0.1 * d.width, d.x + 0.9 * d.width, d.y + d.height,
                     d.y + d.height + 0.6 * d.height};
  const bool face_counted = MeasureRegion(frame, face, colour.face_histogram);
  const bool below_counted = MeasureRegion(frame, below, colour.below_histogram);
  colour.valid = face_counted && below_counted;
  return colour;
}

double FaceColourDistance(const FaceColour& a, const FaceColour& b) {
  if (!a.valid || !b.valid) return 1.0;
  return 0.5 * (HellingerDistance(a.face_histogram, b.face_histogram) +
                HellingerDistance(a.below_histogram, b.below_histogram));
}

}  // namespace quorbelix
