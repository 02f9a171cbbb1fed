#pragma once
// Layout checks shared by the compositing operations for interleaved float views whose row
// stride (in floats) may be negative.

#include <cstdint>
#include <limits>

#include "imaging/pixel_views.h"

namespace quorbelix {

// |stride|, or -1 for the one stride whose magnitude is not representable.
inline std::int64_t StrideMagnitude(std::int64_t stride) {
  if (stride == std::numeric_limits<std::int64_t>::min()) return -1;
  return stride < 0 ? -stride : stride;
}

// Data present, positive size and channels, a stride that is not the most negative value and
// whose magnitude covers a row, and (height - 1) x |stride| + width x channels representable as
// a signed 64-bit count of floats, and as bytes.
inline bool WellFormedFloatView(const float* data, std::int32_t width, std::int32_t height,
                                std::int32_t channels, std::int64_t stride) {
  if (data == nullptr || width <= 0 || height <= 0 || channels <= 0) return false;
  const std::int64_t magnitude = StrideMagnitude(stride);
  const std::int64_t row = static_cast<std::int64_t>(width) * channels;
  if (magnitude < row) return false;
  constexpr std::int64_t kMaxFloats = std::numeric_limits<std::int64_t>::max() / 4;
  if (height > 1 && magnitude > (kMaxFloats - row) / (height - 1)) return false;
  return true;
}

inline bool WellFormedFloatView(const FloatImageView& view) {
  return WellFormedFloatView(view.data, view.width, view.height, view.channels, view.row_stride);
}
inline bool WellFormedFloatView(const MutableFloatImageView& view) {
  return WellFormedFloatView(view.data, view.width, view.height, view.channels, view.row_stride);
}

// Pointer to the first sample of row y (row 0 at data; the stride may be negative).
inline const float* ViewRow(const FloatImageView& view, std::int64_t y) {
  return view.data + y * view.row_stride;
}
inline float* ViewRow(const MutableFloatImageView& view, std::int64_t y) {
  return view.data + y * view.row_stride;
}

// True when the byte ranges of the two views do not overlap (false also when a range overflows).
bool DisjointStorage(const FloatImageView& view, const MutableFloatImageView& writable);

}  // namespace quorbelix
