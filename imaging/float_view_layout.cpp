/*
 * Tells whether two float image views use separate memory by reducing each to one byte range, from
 * its lowest row to the end of its highest, and comparing the two. Gaps between rows count as
 * used, so interleaved views are not disjoint.
 */
#include "imaging/float_view_layout.h"

#include <cstdint>
#include <limits>

namespace quorbelix {
namespace {

// The byte range [low, high) a view spans; false when it cannot be computed.
bool ByteRange(const float* data, std::int32_t width, std::int32_t height, std::int32_t channels,
               std::int64_t stride, std::uintptr_t& low, std::uintptr_t& high) {
  if (data == nullptr || width <= 0 || height <= 0 || channels <= 0) return false;
  const std::int64_t magnitude = StrideMagnitude(stride);
  if (magnitude < 0) return false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uintptr_t>::max();
  const std::uint64_t span_rows = static_cast<std::uint64_t>(height - 1);
  // Cannot overflow: two positive 32-bit values times 4 stay below 2^64.
  const std::uint64_t row_bytes =
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(channels) * 4u;
  // Strides count floats. With 3 rows of 4 x 3 values and stride 16, back is 128 and the range 176
  // bytes.
  if (span_rows != 0 && static_cast<std::uint64_t>(magnitude) > kMax / 4u / span_rows) return false;
  const std::uint64_t back = span_rows * static_cast<std::uint64_t>(magnitude) * 4u;
  const auto address = reinterpret_cast<std::uintptr_t>(data);
  // Rows run downward from data, so the first row is the highest.
  if (stride < 0) {
    if (back > address) return false;
    low = address - back;
    if (row_bytes > kMax - address) return false;
    high = address + row_bytes;
  } else {
    low = address;
    if (back > kMax - address || row_bytes > kMax - address - back) return false;
    high = address + back + row_bytes;
  }
  return true;
}

}  // namespace

// False also when a range can't be computed; ranges that merely touch are disjoint.
bool DisjointStorage(const FloatImageView& view, const MutableFloatImageView& writable) {
  std::uintptr_t a_low = 0, a_high = 0, b_low = 0, b_high = 0;
  if (!ByteRange(view.data, view.width, view.height, view.channels, view.row_stride, a_low, a_high))
    return false;
  if (!ByteRange(writable.data, writable.width, writable.height, writable.channels, writable.row_stride,
                 b_low, b_high)) {
    return false;
  }
  return a_high <= b_low || b_high <= a_low;
}

}  // namespace quorbelix
