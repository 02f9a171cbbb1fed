#pragma once
// The mouth and eye motion smoothing controls as fractions, and how many neighbouring frames on
// each side the temporal feature geometry stage reads. Pure; any thread.

#include <cstdint>

namespace quorbelix {

// Valid values are finite and within [0, 1]. The eyes use `eye`, the mouth `mouth`.
struct FeatureMotionSmoothing {
  double mouth = 0.0;
  double eye = 0.0;
};

// 0 when the mode is outside 0..2, when suppressed, or when a smoothing is not finite or outside
// [0, 1]; otherwise 4 when either smoothing is above 0, else the mode itself.
std::int32_t TemporalFeatureGeometryRadius(std::int32_t mode, const FeatureMotionSmoothing& smoothing,
                                           bool suppressed);

}  // namespace quorbelix
