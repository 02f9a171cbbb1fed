#pragma once
// Host frames as the renderer sees them: owned, interleaved RGBA 32-bit float images, and the
// conversions between them and the hosts' worlds.
//
// An OwnedRgbaFloat32Frame stores R, G, B, A floats per pixel, rows top-down and back to back
// (row bytes = width × 16), with the metadata of a native::FrameLayout whose valid region equals
// its bounds. Once published it is shared read-only through a shared pointer to a const frame.
//
// Host worlds are described by native views: After Effects worlds are ARGB at 8 or 16 bits per
// channel or 32-bit float, premultiplied; Premiere Pro worlds are BGRA (or ARGB) at 8 bits or
// BGRA 32-bit float, straight. A view with row order 1 is stored bottom-up: its first stored row
// (the row at the top of its bounds) is the picture's bottom row.
//
// Conversion rules:
// - 8-bit values read as v × (the float nearest 1/255), in single precision; 16-bit units as
//   v / 32768 (so 32768 is 1.0 and larger units read above 1); floats unchanged. Input values are
//   never clamped.
// - Writing to 8 or 16 bits clamps every channel to [0, 1] (NaN and negatives become 0) and
//   rounds as trunc(x × S + 0.5) with a fused multiply-add in double precision (S = 255 or
//   32768). Writing floats copies them.
// - Every check of an output conversion completes before its first write: a refused conversion
//   leaves the target untouched; a refused input conversion returns no frame.
//
// Everything here is a pure function of caller-owned data, safe on any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "core/default_init_allocator.h"
#include "renderer/exchange/native_records.h"

namespace quorbelix::adobe {

enum class AlphaTransform : std::uint8_t {
  kNone = 0,
  kPremultiply = 1,    // straight in, premultiplied out
  kUnpremultiply = 2,  // premultiplied in, straight out
};

enum class FrameConversionStatus : std::uint8_t {
  kOk = 0,
  kInvalidFrame = 1,       // invalid view or frame, bad buffer precondition, wrong row span
  kUnsupportedFormat = 2,  // channel layout, component type or row order not accepted
  kGeometryMismatch = 3,   // regions differ, or the canvas placement is impossible
  kMetadataMismatch = 4,   // colour encoding, pixel aspect or field state differ
  kAlphaMismatch = 5,      // association unknown, or not what the transform or target needs
  kOutOfMemory = 6,        // the owned frame could not be created
};

// Storage of frame pixels: large blocks (2 MiB and more) are mappings of their own, aligned to
// 2 MiB and offered to the kernel for huge pages, so that a new 4K frame costs a few dozen page
// faults rather than tens of thousands; where they are fresh anonymous mappings (Linux, macOS)
// they read as zero, and Create does not fill them again. AllocateFrameStorage throws
// std::bad_alloc when it cannot allocate.
//
// A freed large block is kept for the next frame of its size (its pages stay in place) while the
// blocks kept stay within kFrameStorageKeptLimit bytes, the longest-kept going first; Create fills
// a kept block with zeros itself. For frames of 8 megapixels and more the store also faults spare
// blocks in on a pool thread, so that it holds one beyond the most the frames have held at once.
// ReleaseKeptFrameStorage unmaps them (the host's idle trim and global setdown call it; the
// module's unload does too). KeptFrameStorageBytes counts the kept blocks and the spares being
// faulted in.
void* AllocateFrameStorage(std::size_t bytes);
void FreeFrameStorage(void* block, std::size_t bytes) noexcept;
inline constexpr std::size_t kFrameStorageKeptLimit = std::size_t{1024} << 20;
void ReleaseKeptFrameStorage() noexcept;
std::size_t KeptFrameStorageBytes();

// The default-initialising allocator (core/default_init_allocator.h) on frame storage, so a pixel
// vector that a conversion is about to overwrite whole is not zero-filled first. Vectors built
// with an explicit value (as Create does with 0) are filled as usual.
template <typename T>
struct DefaultInitAllocator : quorbelix::DefaultInitAllocator<T> {
  using value_type = T;
  DefaultInitAllocator() = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(AllocateFrameStorage(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { FreeFrameStorage(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const DefaultInitAllocator<U>&) const noexcept {
    return true;
  }
};

using FramePixels = std::vector<float, DefaultInitAllocator<float>>;

class OwnedRgbaFloat32Frame {
 public:
  OwnedRgbaFloat32Frame() = default;
  OwnedRgbaFloat32Frame(native::FrameLayout layout, FramePixels pixels)
      : layout_(std::move(layout)), pixels_(std::move(pixels)) {}

  // A zero-filled frame over the extent, or an invalid (all-zero) frame when the arguments are
  // unusable or the pixels cannot be allocated.
  static OwnedRgbaFloat32Frame Create(const native::FrameExtent& extent, native::AlphaAssociation alpha,
                                      native::ColorEncoding encoding, native::PixelAspectRatio aspect,
                                      native::FieldState field_state);
  // Create's frame with its pixels unset (they may hold an earlier frame's), for a caller that
  // writes every one of them.
  static OwnedRgbaFloat32Frame CreateUncleared(const native::FrameExtent& extent,
                                               native::AlphaAssociation alpha, native::ColorEncoding encoding,
                                               native::PixelAspectRatio aspect,
                                               native::FieldState field_state);

  bool IsValid() const;
  const native::FrameLayout& layout() const { return layout_; }
  const FramePixels& pixels() const { return pixels_; }
  FramePixels& pixels() { return pixels_; }
  std::int64_t width() const { return layout_.width(); }
  std::int64_t height() const { return layout_.height(); }
  // Base pointer null when the frame holds no pixels.
  // Called by tests only; no product code calls it.
  native::MutableFrameView MutableView();
  native::FrameView View() const;

 private:
  native::FrameLayout layout_{};
  FramePixels pixels_;
};

struct FrameConversion {
  FrameConversionStatus status = FrameConversionStatus::kInvalidFrame;
  std::optional<OwnedRgbaFloat32Frame> frame;  // only with kOk
};

// After Effects worlds (Argb or Bgra channel order, row order 0 or 1) into owned frames.
FrameConversion ConvertAdobe8ToOwnedRgbaFloat32(const native::FrameView& view, AlphaTransform transform);
FrameConversion ConvertAdobe16ToOwnedRgbaFloat32(const native::FrameView& view, AlphaTransform transform);
FrameConversion ConvertAdobeFloat32ToOwnedRgbaFloat32(const native::FrameView& view,
                                                      AlphaTransform transform);

// Which rows of a frame being converted hold their final values, for a reader on another thread
// that follows the conversion row by row. Every member may be called from any thread.
class RowsWritten {
 public:
  explicit RowsWritten(std::int64_t rows);
  // Waits until the row is written: true then, false when the conversion ended without writing it
  // (or the row is outside the frame). What the writer stored in the row before marking it is
  // visible to the caller after a true answer.
  bool Wait(std::int64_t row) const;
  // Rows [first, end) are written.
  void Mark(std::int64_t first, std::int64_t end) noexcept;
  // The conversion ends without writing the rows not marked yet.
  void Abandon() noexcept;

 private:
  static constexpr std::uint8_t kPending = 0;
  static constexpr std::uint8_t kWritten = 1;
  static constexpr std::uint8_t kAbandoned = 2;
  void Set(std::int64_t first, std::int64_t end, std::uint8_t value) noexcept;
  std::vector<std::atomic<std::uint8_t>> written_;
};

// A conversion into a frame shared from the start: `follow` is called once the frame is made and
// the host's rows are checked, before any row is written, with the frame and its rows' progress,
// so that a reader it starts on another thread can follow the conversion and keep the frame as
// long as it reads it. The rows are written from the last up, the order in which a render image
// lends the frame (bottom-up), by ranges handed out in that order.
struct SharedFrameConversion {
  FrameConversionStatus status = FrameConversionStatus::kInvalidFrame;
  std::shared_ptr<OwnedRgbaFloat32Frame> frame;  // only with kOk
};
using ConversionFollower = std::function<void(const std::shared_ptr<const OwnedRgbaFloat32Frame>& frame,
                                              const std::shared_ptr<const RowsWritten>& rows)>;
// ConvertAdobe8ToOwnedRgbaFloat32, ConvertAdobe16ToOwnedRgbaFloat32 or
// ConvertAdobeFloat32ToOwnedRgbaFloat32 by the view's component type, with the same values.
SharedFrameConversion ConvertAdobeToSharedRgbaFloat32(const native::FrameView& view, AlphaTransform transform,
                                                      const ConversionFollower& follow);

// A Premiere pixel buffer (stored bottom-up with positive row bytes, bounds from (0, 0), Bgra or
// Argb at 8 bits or float) into an owned frame whose row 0 is the picture's top.
FrameConversion ConvertPremierePPixToOwnedRgbaFloat32(const native::FrameView& view);
// The same picture placed at `row_offset` rows into a larger zero-filled canvas of the same
// width; picture rows past the canvas are checked but not written.
FrameConversion ConvertPremierePPixToOwnedRgbaFloat32(const native::FrameView& view,
                                                      const native::FrameExtent& canvas,
                                                      std::int64_t row_offset);
// An owned frame placed the same way: `row_offset` rows into a zero-filled canvas of its width
// and metadata. kGeometryMismatch for an invalid frame or an impossible placement.
// Called by tests only; no product code calls it.
FrameConversion PlaceAdobeFrameOnCanvas(const OwnedRgbaFloat32Frame& frame, const native::FrameExtent& canvas,
                                        std::int64_t row_offset);

// Owned frames into host worlds of the function's component type.
FrameConversionStatus ConvertOwnedRgbaFloat32ToAdobe8(const OwnedRgbaFloat32Frame& frame,
                                                      const native::MutableFrameView& target,
                                                      AlphaTransform transform);
FrameConversionStatus ConvertOwnedRgbaFloat32ToAdobe16(const OwnedRgbaFloat32Frame& frame,
                                                       const native::MutableFrameView& target,
                                                       AlphaTransform transform);
FrameConversionStatus ConvertOwnedRgbaFloat32ToAdobeFloat32(const OwnedRgbaFloat32Frame& frame,
                                                            const native::MutableFrameView& target,
                                                            AlphaTransform transform);

}  // namespace quorbelix::adobe
