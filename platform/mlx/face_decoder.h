#pragma once
// The arithmetic of the stand-in face decoder: the function every ".mlxfn" file of this
// machine names. It computes the same face as the stand-in ONNX warping module followed by
// the stand-in generator, so MLX and ONNX decodes of one source can be compared. Any change
// here must be made to those two networks as well (and the other way round).
//
// Conventions shared with the stand-in networks:
// - Appearance feature volume, channel-major (channel c, depth d, row y, column x), 32 x 16 x
//   64 x 64. Channels 0, 1, 2 hold red, green and blue of the 256 x 256 crop, values in [0, 1],
//   folded so that cell (y, x) holds the crop's 4 x 4 pixel block whose top-left pixel is
//   (4y, 4x), and depth d holds the pixel (4y + d / 4, 4x + d % 4) of that block. Channels 3 to
//   31 carry nothing the decoder reads.
// - Keypoints: 21 x (x, y, z) in normalised crop coordinates, x to the right and y downwards,
//   -1 and 1 being the outer edges of the crop; z is not used.
//
// Warping, per cell (y, x) of the 64 x 64 grid, at the cell centre
//   p = ((x + 0.5) / 32 - 1, (y + 0.5) / 32 - 1):
//   w_k = exp(-|p - driving_k|^2 / (2 kSigma^2))            (x and y only)
//   d   = kGain * sum_k w_k (source_k - driving_k) / max(1, sum_k w_k)
//   the feature is sampled bilinearly at p + d (backward warp), in cell units
//   g = (p + d + 1) * 32 - 0.5, clamped to [0, 63] per axis; every channel and depth alike.
//   visibility (the occlusion map) = 1 / (1 + kVisibilityFalloff * |d|).
// Generation: the warped cells are unfolded back into a 256 x 256 face (the inverse of the
//   folding above). A native edge of 128 averages each 2 x 2 block; the face is then brought to
//   the output edge by repeating pixels (256 -> 512, 128 -> 256), so no detail is invented.
//   Values are not clamped here; the consumer of the decode clamps them to [0, 1].
//
// With equal source and driving keypoints the decode returns the crop itself.

#include <cstddef>

namespace mlx::core::detail {

inline constexpr double kSigma = 0.2;
inline constexpr double kGain = 1.0;
inline constexpr double kVisibilityFalloff = 10.0;

inline constexpr int kFeatureGrid = 64;      // rows and columns of the feature volume
inline constexpr int kFeatureDepth = 16;     // pixels per cell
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
// checks both). Writes output_edge^2 values per colour plane
// into planar_rgb (red plane, green plane, blue plane, each row-major) and 64 x 64 values into
// visibility.
void DecodeFace(const float* feature, const FeatureLayout& layout, const float* source_keypoints,
                const float* driving_keypoints, int native_edge, int output_edge, float* planar_rgb,
                float* visibility);

}  // namespace mlx::core::detail
