/*
 * Copies and composites host float pixels through caller-owned views. Both operations check their
 * inputs, reduce the work to the rectangle common to all the bounds, and only then turn frame
 * coordinates into addresses. Each row is addressed afresh from its frame row, which lets views
 * with opposite row directions be combined.
 */
#include "imaging/pixel_views.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "imaging/row_blocks.h"

namespace quorbelix {
namespace {

// Offsets count in bytes and may be negative: with bounds starting at (10, 5), 4 channels and
// row_bytes -640, pixel (12, 7) lies at 2 * -640 + 2 * 16 = -1248 from data. The caller keeps x
// and y inside the bounds.
template <typename Byte, typename View>
Byte* PixelAddress(const View& view, std::int64_t x, std::int64_t y) {
  Byte* base = reinterpret_cast<Byte*>(view.data);
  return base + (y - view.bounds.top) * view.row_bytes +
         (x - view.bounds.left) * static_cast<std::int64_t>(view.channels) * std::int64_t{4};
}

}  // namespace

bool IsSupportedComponentCount(std::int32_t channels) { return channels == 3 || channels == 4; }

// An empty rectangle stays empty when intersected again, since left can only grow and right only
// shrink, so callers test once after nesting.
PixelBounds Intersect(const PixelBounds& a, const PixelBounds& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}

bool CopyFloatPixels(const ConstPixelBufferView& source, const PixelBufferView& destination,
                     const PixelBounds& limit) {
  if (source.data == nullptr || destination.data == nullptr) return false;
  if (!IsSupportedComponentCount(source.channels) || source.channels != destination.channels) return false;
  const PixelBounds area = Intersect(Intersect(limit, source.bounds), destination.bounds);
  if (area.empty()) return false;
  const std::size_t span = static_cast<std::size_t>(area.width()) * source.channels * sizeof(float);
  const auto copy_row = [&](std::int64_t y) {
    std::memcpy(PixelAddress<unsigned char>(destination, area.left, y),
                PixelAddress<const unsigned char>(source, area.left, y), span);
  };
  // A frame-sized copy is memory-bound and, into a fresh frame, pays the first touch of every
  // page: its rows go to the shared row loop.
  if (area.height() > std::numeric_limits<int>::max()) {
    // ForRows takes an int row count, which bounds from -2000000000 to 2000000000 would overflow;
    // such rows are copied on the calling thread.
    for (std::int64_t y = area.top; y < area.bottom; ++y) copy_row(y);
    return true;
  }
  ForRows(static_cast<int>(area.height()), area.width(), [&](const cv::Range& rows) {
    for (int i = rows.start; i < rows.end; ++i) copy_row(area.top + i);
  });
  return true;
}

bool CompositeTopDownMaskOverFloatPixels(const PixelBufferView& view, const PixelBounds& clip,
                                         const PixelBounds& placement, const TopDownByteMaskView& mask,
                                         float dim) {
  if (view.data == nullptr || mask.data == nullptr) return false;
  if (!IsSupportedComponentCount(view.channels)) return false;
  if (placement.empty() || placement.width() != mask.width || placement.height() != mask.height) return false;
  if (mask.row_bytes == 0) return false;
  // The negated comparison also refuses NaN; -0 compares equal to 0 and passes.
  if (!(dim >= 0.0f && dim <= 1.0f)) return false;
  const PixelBounds area = Intersect(Intersect(view.bounds, clip), placement);
  if (area.empty()) return false;

  const double keep = 1.0 - static_cast<double>(dim);
  for (std::int64_t y = area.top; y < area.bottom; ++y) {
    // Frame rows count upward while the mask counts downward: the mask's top row belongs to the
    // placement's highest frame row.
    const std::uint8_t* mask_row = mask.data + (placement.bottom - 1 - y) * mask.row_bytes;
    float* pixel = reinterpret_cast<float*>(PixelAddress<unsigned char>(view, area.left, y));
    for (std::int64_t x = area.left; x < area.right; ++x, pixel += view.channels) {
      // Columns count from the placement's left, not the drawn area's, so a clipped placement
      // still shows the matching part of the mask.
      const double a = mask_row[x - placement.left] / 255.0;
      for (int c = 0; c < 3; ++c) {
        // With coverage 51, a is 0.2; at dim 0.5 a value of 0.8 becomes 0.2 + 0.8 * 0.5 * 0.8 =
        // 0.52.
        pixel[c] = static_cast<float>(a + (1.0 - a) * keep * pixel[c]);
      }
    }
  }
  return true;
}

}  // namespace quorbelix
