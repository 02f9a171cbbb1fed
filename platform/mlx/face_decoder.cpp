/*
 * Turns one appearance feature volume and two sets of keypoints into a planar RGB face and a
 * coarse visibility map. Unfold rebuilds the crop from the volume, DecodeFace bends it by the
 * keypoint differences, and Sample does the reading for both the warp and the final resize. The
 * visibility map comes from the same displacements, before any reduction, so the native edge does
 * not affect it. Working buffers are local, so calls share no state.
 */
#include "platform/mlx/face_decoder.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace mlx::core::detail {
namespace {

constexpr int kColours = 3;
constexpr int kFold = kCropEdge / kFeatureGrid;  // 4 x 4 crop pixels per feature cell
constexpr std::size_t kPlane = static_cast<std::size_t>(kCropEdge) * kCropEdge;

// The crop held by the feature volume, planar (colour, row, column).
std::vector<float> Unfold(const float* feature, const FeatureLayout& layout) {
  std::vector<float> crop(kColours * kPlane);
  for (int row = 0; row < kCropEdge; ++row) {
    for (int column = 0; column < kCropEdge; ++column) {
      // Crop pixel (row 5, column 6) lies in cell (1, 1) and has block 1 * 4 + 2 = 6, so its
      // colour 2 is channel 20, found at channel index 1 and depth 4.
      const std::ptrdiff_t cell = (row / kFold) * layout.row + (column / kFold) * layout.column;
      const int block = (row % kFold) * kFold + column % kFold;
      for (int colour = 0; colour < kColours; ++colour) {
        const int channel = block * kColours + colour;  // of the 512 = 32 x 16
        const float value = feature[cell + (channel / kFeatureDepth) * layout.channel +
                                    (channel % kFeatureDepth) * layout.depth];
        crop[colour * kPlane + static_cast<std::size_t>(row) * kCropEdge + column] = value;
      }
    }
  }
  return crop;
}

// Bilinear sample of one plane at pixel coordinates, edge pixels repeated beyond the border.
float Sample(const float* plane, int edge, double x, double y) {
  // Clamping before the truncating casts keeps x0 and y0 inside the plane; on the far border x1
  // equals x0, so nothing past the edge is read.
  x = std::clamp(x, 0.0, edge - 1.0);
  y = std::clamp(y, 0.0, edge - 1.0);
  const int x0 = static_cast<int>(x);
  const int y0 = static_cast<int>(y);
  const int x1 = std::min(x0 + 1, edge - 1);
  const int y1 = std::min(y0 + 1, edge - 1);
  const double fx = x - x0;
  const double fy = y - y0;
  const double top = plane[y0 * edge + x0] * (1 - fx) + plane[y0 * edge + x1] * fx;
  const double bottom = plane[y1 * edge + x0] * (1 - fx) + plane[y1 * edge + x1] * fx;
  return static_cast<float>(top * (1 - fy) + bottom * fy);
}

}  // namespace

void DecodeFace(const float* feature, const FeatureLayout& layout, const float* source_keypoints,
                const float* driving_keypoints, int native_edge, int output_edge, float* planar_rgb,
                float* visibility) {
  const std::vector<float> crop = Unfold(feature, layout);
  std::vector<float> warped(kColours * kPlane);
  std::vector<double> pixel_visibility(kPlane);
  const double falloff = -0.5 / (kWarpSigma * kWarpSigma);
  for (int row = 0; row < kCropEdge; ++row) {
    const double gy = (2.0 * row + 1.0) / kCropEdge - 1.0;
    for (int column = 0; column < kCropEdge; ++column) {
      const double gx = (2.0 * column + 1.0) / kCropEdge - 1.0;
      double total = 0.0, fx = 0.0, fy = 0.0;
      for (int k = 0; k < kKeypoints; ++k) {
        const double dx = gx - driving_keypoints[3 * k];
        const double dy = gy - driving_keypoints[3 * k + 1];
        const double w = std::exp(falloff * (dx * dx + dy * dy));
        total += w;
        fx += w * (static_cast<double>(driving_keypoints[3 * k]) - source_keypoints[3 * k]);
        fy += w * (static_cast<double>(driving_keypoints[3 * k + 1]) - source_keypoints[3 * k + 1]);
      }
      // Dividing by at least 1 lets the field fade away from the keypoints: with a total weight of
      // 0.2 and a common difference d it is 0.2 d, where a plain average would still give d.
      const double norm = std::max(total, 1.0);
      // Small fields grow by about kWarpGain and large ones level off at 0.1, which is 12.8 crop
      // pixels. A field of 0.01 gives 0.1 * tanh(0.4), about 0.038.
      const double lx = kWarpLimit * std::tanh(fx / norm * kWarpGain / kWarpLimit);
      const double ly = kWarpLimit * std::tanh(fy / norm * kWarpGain / kWarpLimit);
      // This maps backwards, from output pixel to the place its colour comes from, hence the
      // subtraction. With lx at 0 the result is exactly column, so an unmoved crop is not blurred.
      const double sx = (gx - lx + 1.0) * (kCropEdge / 2.0) - 0.5;
      const double sy = (gy - ly + 1.0) * (kCropEdge / 2.0) - 0.5;
      const std::size_t at = static_cast<std::size_t>(row) * kCropEdge + column;
      for (int colour = 0; colour < kColours; ++colour) {
        warped[colour * kPlane + at] = Sample(crop.data() + colour * kPlane, kCropEdge, sx, sy);
      }
      // With both axes at their limit this is 1 - 0.5 * tanh(2), about 0.52, the lower end of the
      // range.
      pixel_visibility[at] = 1.0 - 0.5 * std::tanh((std::abs(lx) + std::abs(ly)) / kWarpLimit);
    }
  }

  for (int y = 0; y < kFeatureGrid; ++y) {
    for (int x = 0; x < kFeatureGrid; ++x) {
      double sum = 0.0;
      for (int i = 0; i < kFold; ++i) {
        for (int j = 0; j < kFold; ++j) {
          sum += pixel_visibility[static_cast<std::size_t>(y * kFold + i) * kCropEdge + x * kFold + j];
        }
      }
      visibility[y * kFeatureGrid + x] = static_cast<float>(sum / (kFold * kFold));
    }
  }

  // A native edge of 256 or 512 skips the reduction, so for 512 the face is still interpolated
  // from the 256 crop.
  int edge = kCropEdge;
  if (native_edge < kCropEdge) {
    // Economy decoders render at a lower edge: average blocks of the warped crop.
    const int factor = kCropEdge / native_edge;
    const std::size_t plane = static_cast<std::size_t>(native_edge) * native_edge;
    std::vector<float> reduced(kColours * plane);
    for (int colour = 0; colour < kColours; ++colour) {
      for (int row = 0; row < native_edge; ++row) {
        for (int column = 0; column < native_edge; ++column) {
          double sum = 0.0;
          for (int i = 0; i < factor; ++i) {
            for (int j = 0; j < factor; ++j) {
              sum += warped[colour * kPlane + static_cast<std::size_t>(row * factor + i) * kCropEdge +
                            column * factor + j];
            }
          }
          reduced[colour * plane + static_cast<std::size_t>(row) * native_edge + column] =
              static_cast<float>(sum / (factor * factor));
        }
      }
    }
    // edge has to change together with the buffer, because the resize takes its plane size and row
    // stride from it.
    warped.swap(reduced);
    edge = native_edge;
  }

  // Linear resize with half-pixel centres (coordinates clamped to the picture), then [0, 1].
  const double scale = static_cast<double>(edge) / output_edge;
  const std::size_t in_plane = static_cast<std::size_t>(edge) * edge;
  const std::size_t out_plane = static_cast<std::size_t>(output_edge) * output_edge;
  for (int colour = 0; colour < kColours; ++colour) {
    const float* from = warped.data() + colour * in_plane;
    float* to = planar_rgb + colour * out_plane;
    for (int row = 0; row < output_edge; ++row) {
      // From 256 to 512 the scale is 0.5, so output rows 0 and 1 read at -0.25 and 0.25, and
      // Sample clamps the first to 0. At equal edges y is row itself.
      const double y = (row + 0.5) * scale - 0.5;
      for (int column = 0; column < output_edge; ++column) {
        const double x = (column + 0.5) * scale - 0.5;
        to[static_cast<std::size_t>(row) * output_edge + column] =
            std::clamp(Sample(from, edge, x, y), 0.0f, 1.0f);
      }
    }
  }
}

}  // namespace mlx::core::detail
