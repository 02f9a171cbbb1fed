#pragma once
// Host-neutral value records of the native renderer that the host layer reads: the build
// identity, the canonical parameter schema, and the layout and views that describe a pixel
// buffer.
//
// Coordinates: a FrameExtent is half-open, [x0, x1) × [y0, y1). A view's base pointer is the
// address of pixel (bounds.x0, bounds.y0) and row y lies at base + (y - bounds.y0) × row bytes;
// row bytes may be negative, so a buffer stored bottom-up is read top-down through a view whose
// base is its last stored row. Frames the renderer owns are always top-down (row order 0); host
// worlds may be bottom-up (row order 1).
//
// Everything here is plain value data, safe to copy between threads; the schema is built once,
// thread-safely, on first use and read-only afterwards.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace quorbelix::native {

// The identity of this build of the native engine, shown by the host's About text and mixed into
// After Effects' render identities, so a new build never reuses an older build's cached frames.
constexpr std::string_view NativeBuildIdentity() { return "1.0.0.136-adaptive-preview-v1"; }

// ---- canonical parameter schema ----

enum class CanonicalParameterKind : std::uint8_t {
  kDouble = 0,
  kChoice = 1,
  kInteger = 2,
  kBoolean = 3,
};

struct CanonicalParameterEntry {
  std::string_view name;
  std::string_view label;
  CanonicalParameterKind kind = CanonicalParameterKind::kDouble;
  double minimum = 0;
  double maximum = 0;
  double default_value = 0;
  double increment = 0;
  double hard_minimum = 0;
  double hard_maximum = 0;
  bool animates = false;
};

inline constexpr std::size_t kCanonicalParameterCount = 79;

// The 25 face controls followed by the 54 operational controls, in their schema order.
std::span<const CanonicalParameterEntry> CanonicalParameterSchema();
// The first 25 entries of the same storage.
// Called by tests only; no product code calls it.
std::span<const CanonicalParameterEntry> CanonicalFaceParameterSchema();

// ---- frame layout and views ----

struct FrameExtent {
  std::int64_t x0 = 0;
  std::int64_t y0 = 0;
  std::int64_t x1 = 0;
  std::int64_t y1 = 0;
  friend bool operator==(const FrameExtent&, const FrameExtent&) = default;
};

enum class ComponentType : std::uint8_t {
  kUInt8 = 0,
  kUInt16 = 1,
  kHalf16 = 2,  // a further two-byte type no host contract accepts
  kFloat32 = 3,
};

enum class ChannelLayout : std::uint8_t {
  kRgb = 0,
  kRgba = 1,
  kBgra = 2,
  kArgb = 3,
};

enum class AlphaAssociation : std::uint8_t {
  kNone = 0,  // three-channel layouts only
  kStraight = 1,
  kPremultiplied = 2,
};

// Only copied and compared by the host layer.
using ColorEncoding = std::uint8_t;
using FieldState = std::uint32_t;

struct PixelAspectRatio {
  std::uint32_t numerator = 1;
  std::uint32_t denominator = 1;
  friend bool operator==(const PixelAspectRatio&, const PixelAspectRatio&) = default;
};

struct FrameLayout {
  FrameExtent bounds;
  FrameExtent valid;
  std::int64_t row_bytes = 0;
  ComponentType component_type = ComponentType::kUInt8;
  ChannelLayout channel_layout = ChannelLayout::kRgba;
  std::uint8_t row_order = 0;  // 0 top-down, 1 bottom-up
  AlphaAssociation alpha = AlphaAssociation::kStraight;
  ColorEncoding color_encoding = 0;
  PixelAspectRatio pixel_aspect;
  FieldState field_state = 0;

  // x1 - x0 (y1 - y0) when positive and below 2^32, else 0.
  std::int64_t width() const;
  std::int64_t height() const;
  // Channels × bytes per component; 0 for an unknown type or layout.
  std::int64_t bytes_per_pixel() const;
  // Bounds and valid region non-empty, the valid region inside the bounds, row bytes non-zero
  // (not the most negative value) and covering a row, the rows addressable in 64 bits, known
  // component type and layout, alpha 0 exactly for three channels, both aspect terms non-zero.
  bool IsValid() const;
};

struct FrameView {
  const void* base = nullptr;
  FrameLayout layout;

  bool IsValid() const { return base != nullptr && layout.IsValid(); }
  // Row y, or null outside the bounds or for an invalid view.
  const unsigned char* Row(std::int64_t y) const;
  // The bytes of row y over the valid region: {first valid pixel, byte count}; {null, 0} outside
  // the valid region or for an invalid view.
  std::pair<const unsigned char*, std::int64_t> ValidRowBytes(std::int64_t y) const;
};

struct MutableFrameView {
  void* base = nullptr;
  FrameLayout layout;

  bool IsValid() const { return base != nullptr && layout.IsValid(); }
  unsigned char* Row(std::int64_t y) const;
  std::pair<unsigned char*, std::int64_t> WritableRowBytes(std::int64_t y) const;
  FrameView AsConst() const { return FrameView{base, layout}; }
};

}  // namespace quorbelix::native
