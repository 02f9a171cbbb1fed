#include "platform/mlx/face_decoder.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace mlx::core::detail {
namespace {

constexpr int kColours = 3;
constexpr int kBlock = 4;  // crop pixels per cell edge

struct Displacement {
  double x = 0.0;
  double y = 0.0;
};

Displacement DisplacementAt(double px, double py, const float* source, const float* driving) {
  double weight_sum = 0.0;
  double dx = 0.0;
  double dy = 0.0;
  for (int k = 0; k < kKeypoints; ++k) {
    const double ox = px - driving[3 * k];
    const double oy = py - driving[3 * k + 1];
    const double w = std::exp(-(ox * ox + oy * oy) / (2.0 * kSigma * kSigma));
    weight_sum += w;
    dx += w * (static_cast<double>(source[3 * k]) - driving[3 * k]);
    dy += w * (static_cast<double>(source[3 * k + 1]) - driving[3 * k + 1]);
  }
  const double norm = std::max(1.0, weight_sum);
  return {kGain * dx / norm, kGain * dy / norm};
}

double CellCoordinate(double normalised) {
  return std::clamp((normalised + 1.0) * (kFeatureGrid / 2.0) - 0.5, 0.0, kFeatureGrid - 1.0);
}

}  // namespace

void DecodeFace(const float* feature, const FeatureLayout& layout, const float* source_keypoints,
                const float* driving_keypoints, int native_edge, int output_edge, float* planar_rgb,
                float* visibility) {
  // The 256 x 256 face before any resizing, planar.
  std::vector<float> face(static_cast<std::size_t>(kColours) * kCropEdge * kCropEdge);
  for (int y = 0; y < kFeatureGrid; ++y) {
    for (int x = 0; x < kFeatureGrid; ++x) {
      const double px = (x + 0.5) / (kFeatureGrid / 2.0) - 1.0;
      const double py = (y + 0.5) / (kFeatureGrid / 2.0) - 1.0;
      const Displacement d = DisplacementAt(px, py, source_keypoints, driving_keypoints);
      visibility[y * kFeatureGrid + x] =
          static_cast<float>(1.0 / (1.0 + kVisibilityFalloff * std::hypot(d.x, d.y)));

      const double gx = CellCoordinate(px + d.x);
      const double gy = CellCoordinate(py + d.y);
      const int x0 = static_cast<int>(std::floor(gx));
      const int y0 = static_cast<int>(std::floor(gy));
      const int x1 = std::min(x0 + 1, kFeatureGrid - 1);
      const int y1 = std::min(y0 + 1, kFeatureGrid - 1);
      const double fx = gx - x0;
      const double fy = gy - y0;
      const double w00 = (1 - fx) * (1 - fy), w01 = fx * (1 - fy), w10 = (1 - fx) * fy, w11 = fx * fy;
      const std::ptrdiff_t o00 = y0 * layout.row + x0 * layout.column;
      const std::ptrdiff_t o01 = y0 * layout.row + x1 * layout.column;
      const std::ptrdiff_t o10 = y1 * layout.row + x0 * layout.column;
      const std::ptrdiff_t o11 = y1 * layout.row + x1 * layout.column;
      for (int c = 0; c < kColours; ++c) {
        for (int depth = 0; depth < kFeatureDepth; ++depth) {
          const float* at = feature + c * layout.channel + depth * layout.depth;
          const double value = w00 * at[o00] + w01 * at[o01] + w10 * at[o10] + w11 * at[o11];
          const int row = y * kBlock + depth / kBlock;
          const int column = x * kBlock + depth % kBlock;
          face[(static_cast<std::size_t>(c) * kCropEdge + row) * kCropEdge + column] = static_cast<float>(value);
        }
      }
    }
  }

  int edge = kCropEdge;
  if (native_edge < kCropEdge) {
    // Economy decoders render at a lower edge: average each block of the crop's pixels.
    const int factor = kCropEdge / native_edge;
    std::vector<float> reduced(static_cast<std::size_t>(kColours) * native_edge * native_edge);
    for (int c = 0; c < kColours; ++c) {
      for (int row = 0; row < native_edge; ++row) {
        for (int column = 0; column < native_edge; ++column) {
          double sum = 0.0;
          for (int i = 0; i < factor; ++i) {
            for (int j = 0; j < factor; ++j) {
              sum += face[(static_cast<std::size_t>(c) * kCropEdge + row * factor + i) * kCropEdge +
                          column * factor + j];
            }
          }
          reduced[(static_cast<std::size_t>(c) * native_edge + row) * native_edge + column] =
              static_cast<float>(sum / (factor * factor));
        }
      }
    }
    face.swap(reduced);
    edge = native_edge;
  }

  const int repeat = output_edge / edge;
  for (int c = 0; c < kColours; ++c) {
    for (int row = 0; row < output_edge; ++row) {
      const float* from = face.data() + (static_cast<std::size_t>(c) * edge + row / repeat) * edge;
      float* to = planar_rgb + (static_cast<std::size_t>(c) * output_edge + row) * output_edge;
      for (int column = 0; column < output_edge; ++column) {
        to[column] = from[column / repeat];
      }
    }
  }
}

}  // namespace mlx::core::detail
