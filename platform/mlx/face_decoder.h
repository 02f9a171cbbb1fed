#pragma once
// The arithmetic of the stand-in face decoder: the function every ".mlxfn" file of this
// machine names. It computes the same face as the stand-in ONNX warping module followed by
// the stand-in generator (tools/models/standin_networks.py), so MLX and ONNX decodes of one
// source can be compared; a test runs both and holds them together. A change to one must be
// made to the other.
//
// Shared conventions:
// - Appearance feature volume (channel c, depth d, row y, column x), 32 x 16 x 64 x 64, read
//   as 512 channels j = 16 c + d. Channel j < 48 of cell (y, x) holds colour j % 3 of the
//   crop pixel (4y + (j / 3) / 4, 4x + (j / 3) % 4), values in [0, 1] (the extractor's
//   4 x 4 space-to-depth fold); the other channels are not read.
// - Keypoints: 21 x (x, y, z), x to the right and y downwards, -1 and 1 at the outer edges of
//   the crop; z is not used.
//
// Warping, per pixel of the 256 x 256 crop, at its centre g = ((2 col + 1) / 256 - 1,
// (2 row + 1) / 256 - 1):
//   w_k     = exp(-|g - driving_k|^2 / (2 kWarpSigma^2))                (x and y only)
//   field   = sum_k w_k (driving_k - source_k) / max(1, sum_k w_k)
//   limited = kWarpLimit * tanh(field * kWarpGain / kWarpLimit)          (per axis)
//   the crop is sampled bilinearly at g - limited (pixel (x + 1) * 128 - 0.5), border pixels
//   repeated beyond the edge;
//   visibility of the pixel = 1 - 0.5 * tanh((|limited.x| + |limited.y|) / kWarpLimit),
//   averaged over each 4 x 4 block into the 64 x 64 map.
// Generation: the warped crop, rendered at the decoder's native edge (128 averages 2 x 2
// blocks), is resized to the output edge by linear interpolation with half-pixel centres and
// clamped to [0, 1]; the 512 face is the generator's output.
//
// With equal source and driving keypoints the decode at 256 returns the crop itself.

#include <cstddef>

namespace mlx::core::detail {

inline constexpr double kWarpSigma = 0.12;
inline constexpr double kWarpGain = 4.0;
inline constexpr double kWarpLimit = 0.1;

inline constexpr int kFeatureGrid = 64;  // rows and columns of the feature volume
inline constexpr int kFeatureDepth = 16;
inline constexpr int kFeatureChannels = 32;
inline constexpr int kCropEdge = 256;
inline constexpr int kKeypoints = 21;

// Element strides of the feature volume's depth, row, column and channel axes.
struct FeatureLayout {
  std::ptrdiff_t depth = 0;
  std::ptrdiff_t row = 0;
  std::ptrdiff_t column = 0;
  std::ptrdiff_t channel = 0;
};

// feature: the value at depth 0, row 0, column 0, channel 0. Keypoints: 63 values each.
// native_edge: 128, 256 or 512; output_edge: 256 or 512, not below native_edge (the caller
// checks both). Writes output_edge^2 values per colour plane into planar_rgb (red plane, green
// plane, blue plane, each row-major) and 64 x 64 values into visibility.
void DecodeFace(const float* feature, const FeatureLayout& layout, const float* source_keypoints,
                const float* driving_keypoints, int native_edge, int output_edge, float* planar_rgb,
                float* visibility);

}  // namespace mlx::core::detail
