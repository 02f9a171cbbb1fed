/*
 * Merges two parameter tables into one fixed array and does the checked arithmetic that turns a
 * frame layout into row addresses. The array is built on first use and handed out as spans over
 * the same storage. Layout checks build on Extent, which gives 0 for any range that is empty or
 * too large. The views run the whole layout check on each row request, before any pointer is
 * computed, and the mutable view reuses the const one.
 */
#include "renderer/exchange/native_records.h"

#include <array>
#include <limits>

#include "core/parameter_schema.h"

namespace quorbelix::native {
namespace {

CanonicalParameterKind KindOf(OperationalParameterKind kind) {
  switch (kind) {
    case OperationalParameterKind::kChoice: return CanonicalParameterKind::kChoice;
    case OperationalParameterKind::kDouble: return CanonicalParameterKind::kDouble;
    case OperationalParameterKind::kInteger: return CanonicalParameterKind::kInteger;
    case OperationalParameterKind::kBoolean: return CanonicalParameterKind::kBoolean;
  }
  // Reached only by a value outside the four enumerators.
  return CanonicalParameterKind::kDouble;
}

// Both loops share one index, so the operational entries follow the face entries directly. The
// index is not checked: the two source tables together must not exceed kCanonicalParameterCount,
// and a shorter total would leave default entries at the end.
std::array<CanonicalParameterEntry, kCanonicalParameterCount> BuildSchema() {
  std::array<CanonicalParameterEntry, kCanonicalParameterCount> schema{};
  std::size_t i = 0;
  for (const FaceParameterSpec& face : FaceParameterSchema()) {
    schema[i++] = CanonicalParameterEntry{face.id,
                                          face.label,
                                          CanonicalParameterKind::kDouble,
                                          face.min,
                                          face.max,
                                          face.default_value,
                                          face.increment,
                                          face.hard_min,
                                          face.hard_max,
                                          true};
  }
  for (const OperationalParameterSpec& op : OperationalParameterSchema()) {
    const CanonicalParameterKind kind = KindOf(op.kind);
    // Operational entries have no separate hard range, so min and max fill both pairs; the
    // increment is 0 for doubles and 1 for the other kinds.
    schema[i++] = CanonicalParameterEntry{op.id,
                                          op.label,
                                          kind,
                                          op.min,
                                          op.max,
                                          op.default_value,
                                          kind == CanonicalParameterKind::kDouble ? 0.0 : 1.0,
                                          op.min,
                                          op.max,
                                          op.animates};
  }
  return schema;
}

const std::array<CanonicalParameterEntry, kCanonicalParameterCount>& Schema() {
  static const auto schema = BuildSchema();
  return schema;
}

// Exclusive limit. With at most 16 bytes per pixel, a row stays below 2^36 bytes, so width times
// pixel size in IsValid cannot overflow.
constexpr std::int64_t kDimensionLimit = std::int64_t{1} << 32;

std::int64_t Extent(std::int64_t low, std::int64_t high) {
  // Only a negative low can make the subtraction overflow. For low = -1 and high = the 64-bit
  // maximum, the bound is the maximum minus 1, high exceeds it, and the result is 0.
  if (high <= low) return 0;
  // high - low may overflow for extreme values: compare before subtracting.
  if (low < 0 && high > std::numeric_limits<std::int64_t>::max() + low) return 0;
  const std::int64_t size = high - low;
  return size < kDimensionLimit ? size : 0;
}

// Shared edges count as inside. An empty or reversed inner extent could pass, so IsValid tests the
// valid region's extents first.
bool Inside(const FrameExtent& inner, const FrameExtent& outer) {
  return inner.x0 >= outer.x0 && inner.y0 >= outer.y0 && inner.x1 <= outer.x1 && inner.y1 <= outer.y1;
}

}  // namespace

std::span<const CanonicalParameterEntry> CanonicalParameterSchema() { return Schema(); }
std::span<const CanonicalParameterEntry> CanonicalFaceParameterSchema() {
  // Relies on BuildSchema placing the face entries first.
  return std::span<const CanonicalParameterEntry>(Schema()).first(kFaceParameterCount);
}

std::int64_t FrameLayout::width() const { return Extent(bounds.x0, bounds.x1); }
std::int64_t FrameLayout::height() const { return Extent(bounds.y0, bounds.y1); }

std::int64_t FrameLayout::bytes_per_pixel() const {
  std::int64_t component = 0;
  switch (component_type) {
    case ComponentType::kUInt8: component = 1; break;
    case ComponentType::kUInt16:
    case ComponentType::kHalf16: component = 2; break;
    case ComponentType::kFloat32: component = 4; break;
    default: return 0;
  }
  switch (channel_layout) {
    case ChannelLayout::kRgb: return 3 * component;
    case ChannelLayout::kRgba:
    case ChannelLayout::kBgra:
    case ChannelLayout::kArgb: return 4 * component;
    default: return 0;
  }
}

bool FrameLayout::IsValid() const {
  const std::int64_t w = width();
  const std::int64_t h = height();
  if (w == 0 || h == 0) return false;
  if (Extent(valid.x0, valid.x1) == 0 || Extent(valid.y0, valid.y1) == 0 || !Inside(valid, bounds))
    return false;
  // The most negative value has no positive counterpart, so negating it for the magnitude below
  // would overflow.
  if (row_bytes == 0 || row_bytes == std::numeric_limits<std::int64_t>::min()) return false;
  if (pixel_aspect.numerator == 0 || pixel_aspect.denominator == 0) return false;
  const std::int64_t bpp = bytes_per_pixel();
  if (bpp == 0) return false;
  const bool three_channels = channel_layout == ChannelLayout::kRgb;
  const bool known_alpha = alpha == AlphaAssociation::kNone || alpha == AlphaAssociation::kStraight ||
                           alpha == AlphaAssociation::kPremultiplied;
  // Refuses a mismatch in either direction: kRgb with straight alpha, and a four-channel layout
  // with kNone.
  if (!known_alpha || three_channels != (alpha == AlphaAssociation::kNone)) return false;
  const std::int64_t magnitude = row_bytes < 0 ? -row_bytes : row_bytes;
  if (magnitude < w * bpp) return false;
  // The last row starts (h - 1) rows from the base, and that distance must fit in 64 bits. A
  // single row is skipped, which also avoids dividing by zero.
  if (h > 1 && magnitude > std::numeric_limits<std::int64_t>::max() / (h - 1)) return false;
  return true;
}

const unsigned char* FrameView::Row(std::int64_t y) const {
  if (!IsValid() || y < layout.bounds.y0 || y >= layout.bounds.y1) return nullptr;
  // The sign of row_bytes alone sets the direction; row_order is not consulted. With y0 = -2, y =
  // 1 and row_bytes = -4096, the row starts 12288 bytes before the base.
  return static_cast<const unsigned char*>(base) + (y - layout.bounds.y0) * layout.row_bytes;
}

std::pair<const unsigned char*, std::int64_t> FrameView::ValidRowBytes(std::int64_t y) const {
  if (!IsValid() || y < layout.valid.y0 || y >= layout.valid.y1) return {nullptr, 0};
  const std::int64_t bpp = layout.bytes_per_pixel();
  // Row cannot return null here, since the valid region lies inside the bounds. For 8-bit RGBA
  // with bounds from x = 0 and valid x from 10 to 110, this gives an offset of 40 and a length of
  // 400 bytes.
  return {Row(y) + bpp * (layout.valid.x0 - layout.bounds.x0), bpp * (layout.valid.x1 - layout.valid.x0)};
}

unsigned char* MutableFrameView::Row(std::int64_t y) const {
  // The cast only restores the write access that this view's own base pointer already has.
  return const_cast<unsigned char*>(AsConst().Row(y));
}

std::pair<unsigned char*, std::int64_t> MutableFrameView::WritableRowBytes(std::int64_t y) const {
  const auto [row, size] = AsConst().ValidRowBytes(y);
  return {const_cast<unsigned char*>(row), size};
}

}  // namespace quorbelix::native
