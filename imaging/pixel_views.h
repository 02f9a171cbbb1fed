#pragma once
// Views of pixels the caller owns, and helpers that work directly on host float pixels.
//
// Ownership: every view is a plain record (pointer, geometry, stride) copied by value; it owns
// nothing, and the caller keeps the storage alive while the view is used.
//
// Strides: all strides and row bytes are signed 64-bit values, so a view may walk its rows
// backwards in memory. Two row conventions meet here:
//   - PixelBufferView / ConstPixelBufferView address host pixels in frame coordinates whose rows
//     count upward on the picture: the row at bounds.top is the lowest row shown. A frame stored
//     top row first is therefore viewed with data at its last stored row and negative row bytes.
//   - FloatImageView, FloatPlaneView and FloatRgbFrame count rows downward: row 0 is the top row
//     and sits at data (compositing views the host frame this way).
//
// Errors: the helpers here never fail loudly. Each answers false and leaves the pixels untouched
// when its inputs are unusable; callers log and carry on.
//
// Threading: no shared state. Calls on different views may run at once; calls writing
// overlapping pixels must be serialised by the caller.

#include <cstdint>

namespace quorbelix {

// A point in pixels. Landmark sets are contiguous sequences of these (5 from the face detector,
// 203 from the landmark refiner).
struct Point2d {
  double x = 0.0;
  double y = 0.0;
};

// A half-open rectangle of whole pixels in frame coordinates. Never normalised: a rectangle
// with left >= right or top >= bottom is empty and stays as computed.
struct PixelBounds {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  bool empty() const { return left >= right || top >= bottom; }
  std::int64_t width() const { return static_cast<std::int64_t>(right) - left; }
  std::int64_t height() const { return static_cast<std::int64_t>(bottom) - top; }
  friend bool operator==(const PixelBounds&, const PixelBounds&) = default;
};

struct ConstPixelBufferView {
  const float* data = nullptr;  // the pixel at (bounds.left, bounds.top)
  std::int64_t row_bytes = 0;   // byte distance from row y to row y + 1
  PixelBounds bounds;
  std::int32_t channels = 4;  // interleaved, 3 (RGB) or 4 (RGBA)
};

// Host float pixels in frame coordinates. Pixel (x, y) starts at byte
// data + (y - bounds.top) * row_bytes + (x - bounds.left) * channels * 4.
struct PixelBufferView {
  float* data = nullptr;
  std::int64_t row_bytes = 0;
  PixelBounds bounds;
  std::int32_t channels = 4;

  operator ConstPixelBufferView() const { return {data, row_bytes, bounds, channels}; }
};

// An interleaved float image in its own coordinates: sample c of pixel (x, y) is
// data[y * row_stride + x * channels + c]; |row_stride| >= width * channels.
struct FloatImageView {
  const float* data = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;
  std::int64_t row_stride = 0;  // in floats
  bool premultiplied = false;   // colour of a 4-channel image is premultiplied by alpha
};

struct MutableFloatImageView {
  float* data = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t channels = 0;
  std::int64_t row_stride = 0;

  operator FloatImageView() const { return {data, width, height, channels, row_stride, false}; }
};

// An interleaved float image whose channel count travels beside the view as its own argument.
struct FloatPlaneView {
  const float* data = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t row_stride = 0;  // in floats; |row_stride| >= width * channels
};

struct MutableFloatPlaneView {
  float* data = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t row_stride = 0;

  operator FloatPlaneView() const { return {data, width, height, row_stride}; }
};

// A whole frame as interleaved RGB floats, row 0 on top: the input of face detection, tracking
// and UHD detail preparation. Valid frames have data set, width and height at least 1 and
// row_stride at least 3 * width.
struct FloatRgbFrame {
  const float* data = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t row_stride = 0;
};

// Whether two frame views are over the same pixels: the same address, size and row stride.
inline bool SameFramePixels(const FloatRgbFrame& a, const FloatRgbFrame& b) {
  return a.data == b.data && a.width == b.width && a.height == b.height && a.row_stride == b.row_stride;
}

// An 8-bit coverage mask stored top row first; row_bytes must not be 0.
struct TopDownByteMaskView {
  const std::uint8_t* data = nullptr;
  std::int64_t row_bytes = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The kind of on-frame notice. Only kColdRuntimeLoading is drawn; any other value draws nothing.
enum class ViewerNotification : std::int32_t {
  kNone = 0,
  kColdRuntimeLoading = 1,
};

// True for 3 and 4 only.
bool IsSupportedComponentCount(std::int32_t channels);

// The rectangle of the larger left and top and the smaller right and bottom; may be empty (and
// then its right may lie left of its left).
PixelBounds Intersect(const PixelBounds& a, const PixelBounds& b);

// Copies the pixels inside limit ∩ source.bounds ∩ destination.bounds, one block copy per row,
// the rows on the shared row loop (imaging/row_blocks.h); the views must not overlap.
// Each view addresses its rows with its own bounds and row bytes, so either may run backwards.
// False (nothing copied) for a null pointer, a source channel count other than 3 or 4, unequal
// channel counts or an empty rectangle.
bool CopyFloatPixels(const ConstPixelBufferView& source, const PixelBufferView& destination,
                     const PixelBounds& limit);

// Lays a top-down 8-bit mask over the pixels of view ∩ clip ∩ placement: each colour channel c
// becomes a + (1 - a) * (1 - dim) * c with a the coverage / 255, so the background under the
// placement is darkened to (1 - dim) and the mask is drawn in white; alpha is kept. The mask's
// top row lands on the highest frame row of the placement, so it is shown upright.
// False (nothing drawn) for null data, unsupported channels, an empty placement or one whose
// size differs from the mask's, mask row bytes of 0, a dim amount that is not in [0, 1], or an
// empty drawn rectangle.
bool CompositeTopDownMaskOverFloatPixels(const PixelBufferView& view, const PixelBounds& clip,
                                         const PixelBounds& placement, const TopDownByteMaskView& mask,
                                         float dim);

}  // namespace quorbelix
