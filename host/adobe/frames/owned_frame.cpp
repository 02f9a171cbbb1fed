#include "host/adobe/frames/owned_frame.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <opencv2/core.hpp>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#endif
#if defined(__linux__) || defined(__APPLE__)
#include <sys/mman.h>
#endif

#include "imaging/cpu_features.h"
#include "imaging/row_blocks.h"
#include "imaging/task_threads.h"

namespace quorbelix::adobe {
namespace {

using native::AlphaAssociation;
using native::ChannelLayout;
using native::ComponentType;
using native::FrameExtent;
using native::FrameView;
using native::MutableFrameView;

constexpr float kInverse255 = 1.0f / 255.0f;  // the float nearest 1/255
constexpr float kInverse32768 = 1.0f / 32768.0f;
constexpr std::int64_t kFrameRowBytesPerPixel = 16;

bool KnownAlpha(AlphaAssociation alpha) {
  return alpha == AlphaAssociation::kStraight || alpha == AlphaAssociation::kPremultiplied;
}

// The association after a transform, or nothing when the transform does not apply to it.
std::optional<AlphaAssociation> Transformed(AlphaAssociation alpha, AlphaTransform transform) {
  switch (transform) {
    case AlphaTransform::kNone: return alpha;
    case AlphaTransform::kUnpremultiply:
      if (alpha == AlphaAssociation::kPremultiplied) return AlphaAssociation::kStraight;
      return std::nullopt;
    case AlphaTransform::kPremultiply:
      if (alpha == AlphaAssociation::kStraight) return AlphaAssociation::kPremultiplied;
      return std::nullopt;
  }
  return std::nullopt;
}

OwnedRgbaFloat32Frame NewFrame(const FrameExtent& extent, AlphaAssociation alpha,
                               native::ColorEncoding encoding, native::PixelAspectRatio aspect,
                               native::FieldState field_state, bool zero_filled);

// A picture `width` columns wide placed `row_offset` rows down a canvas: the canvas starts at
// (0, 0), has the picture's width, and the offset lies within its rows.
bool CanvasPlacementFits(std::int64_t width, const FrameExtent& canvas, std::int64_t row_offset) {
  return canvas.x0 == 0 && canvas.y0 == 0 && row_offset >= 0 && row_offset <= canvas.y1 &&
         width == canvas.x1 - canvas.x0;
}

// Picture rows that land on the canvas; the rest fall past its bottom.
std::int64_t CanvasRowsPlaced(const FrameExtent& canvas, std::int64_t row_offset,
                              std::int64_t picture_height) {
  return std::min(canvas.y1 - row_offset, picture_height);
}

float* CanvasRow(OwnedRgbaFloat32Frame& canvas, std::int64_t row) {
  return canvas.pixels().data() + row * canvas.width() * 4;
}

std::int64_t ValidWidth(const native::FrameLayout& layout) { return layout.valid.x1 - layout.valid.x0; }
std::int64_t ValidHeight(const native::FrameLayout& layout) { return layout.valid.y1 - layout.valid.y0; }

// Row of the view that holds output row i (0 = picture top).
std::int64_t SourceRow(const native::FrameLayout& layout, std::int64_t i) {
  return layout.row_order == 0 ? layout.valid.y0 + i : layout.valid.y1 - 1 - i;
}

// Rows are independent: the shared row loop runs them in parallel from the pixel
// count at which the imaging code goes parallel. Rows are checked before any is converted, and
// there is nothing to cancel.
// `convert_rows(first, end)` for ranges of consecutive rows that together cover every row once.
template <typename RangeFn>
void ForEachRowRange(std::int64_t width, std::int64_t height, const RangeFn& convert_rows) {
  if (height > std::numeric_limits<int>::max()) {
    for (std::int64_t i = 0; i < height; ++i) convert_rows(i, i + 1);
    return;
  }
  ForRows(static_cast<int>(height), width,
          [&](const cv::Range& rows) { convert_rows(std::int64_t{rows.start}, std::int64_t{rows.end}); });
}

template <typename RowFn>
void ForEachRow(std::int64_t width, std::int64_t height, const RowFn& convert_row) {
  ForEachRowRange(width, height, [&convert_row](std::int64_t first, std::int64_t end) {
    for (std::int64_t i = first; i < end; ++i) convert_row(i);
  });
}

template <typename T>
float ToFloat(T value) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return static_cast<float>(value) * kInverse255;
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return static_cast<float>(value) * kInverse32768;
  } else {
    return value;
  }
}

template <typename T>
constexpr ComponentType ComponentOf() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return ComponentType::kUInt8;
  if constexpr (std::is_same_v<T, std::uint16_t>) return ComponentType::kUInt16;
  return ComponentType::kFloat32;
}

// Reads one row of host pixels into R G B A floats, applying the transform. The transform is a
// template argument so that each inner loop is branch-free and can be vectorised.
template <typename T, bool kArgb, AlphaTransform kTransform>
void ReadRow(const unsigned char* source, float* out, std::int64_t width) {
  const T* in = reinterpret_cast<const T*>(source);
  for (std::int64_t x = 0; x < width; ++x) {
    const T* px = in + 4 * x;
    float r, g, b, a;
    if constexpr (kArgb) {
      a = ToFloat(px[0]), r = ToFloat(px[1]), g = ToFloat(px[2]), b = ToFloat(px[3]);
    } else {
      b = ToFloat(px[0]), g = ToFloat(px[1]), r = ToFloat(px[2]), a = ToFloat(px[3]);
    }
    if constexpr (kTransform == AlphaTransform::kPremultiply) {
      r *= a, g *= a, b *= a;
    } else if constexpr (kTransform == AlphaTransform::kUnpremultiply) {
      const bool opaque_enough = a > 0;
      r = opaque_enough ? r / a : 0.0f, g = opaque_enough ? g / a : 0.0f, b = opaque_enough ? b / a : 0.0f;
    }
    float* o = out + 4 * x;
    o[0] = r, o[1] = g, o[2] = b, o[3] = a;
  }
}

// The integer read without a transform scales every channel alike, so with SSE2 one pixel goes
// through one register: widen the four units, convert, multiply by the same float as ToFloat,
// and reorder to R G B A with one shuffle.
template <typename T, bool kArgb>
void ReadScaledRow(const unsigned char* source, float* out, std::int64_t width) {
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(sizeof(T) == 1 ? kInverse255 : kInverse32768);
  const __m128i zero = _mm_setzero_si128();
  for (std::int64_t x = 0; x < width; ++x) {
    __m128i units;
    if constexpr (sizeof(T) == 1) {
      std::int32_t word;
      std::memcpy(&word, source + 4 * x, sizeof(word));
      units = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero);
    } else {
      std::int64_t word;
      std::memcpy(&word, source + 8 * x, sizeof(word));
      units = _mm_unpacklo_epi16(_mm_cvtsi64_si128(word), zero);
    }
    const __m128 v = _mm_mul_ps(_mm_cvtepi32_ps(units), scale);
    // A R G B -> R G B A, or B G R A -> R G B A.
    const __m128 rgba =
        kArgb ? _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 3, 2, 1)) : _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 0, 1, 2));
    _mm_storeu_ps(out + 4 * x, rgba);
  }
#else
  ReadRow<T, kArgb, AlphaTransform::kNone>(source, out, width);
#endif
}

template <typename T>
void ReadRowAnyLayout(ChannelLayout layout, const unsigned char* source, float* out, std::int64_t width,
                      AlphaTransform transform) {
  const bool argb = layout == ChannelLayout::kArgb;
  if constexpr (!std::is_same_v<T, float>) {
    if (transform == AlphaTransform::kNone) {
      return argb ? ReadScaledRow<T, true>(source, out, width) : ReadScaledRow<T, false>(source, out, width);
    }
  }
  switch (transform) {
    case AlphaTransform::kNone:
      return argb ? ReadRow<T, true, AlphaTransform::kNone>(source, out, width)
                  : ReadRow<T, false, AlphaTransform::kNone>(source, out, width);
    case AlphaTransform::kPremultiply:
      return argb ? ReadRow<T, true, AlphaTransform::kPremultiply>(source, out, width)
                  : ReadRow<T, false, AlphaTransform::kPremultiply>(source, out, width);
    case AlphaTransform::kUnpremultiply:
      return argb ? ReadRow<T, true, AlphaTransform::kUnpremultiply>(source, out, width)
                  : ReadRow<T, false, AlphaTransform::kUnpremultiply>(source, out, width);
  }
}

// Where ConvertHostInto's frame lives once it is placed, and what learns of each row once it is
// written (none when null); a null frame when it could not be placed.
struct PlacedFrame {
  OwnedRgbaFloat32Frame* frame = nullptr;
  RowsWritten* rows = nullptr;
};

// Checks the view and converts it into a frame made over its valid region; `place` takes the
// frame before any row is written (after the rows were checked) and answers a PlacedFrame. With
// `last_row_first` the rows are written from the frame's last up, in ranges of consecutive rows
// handed out in that order.
template <typename T, typename Place>
FrameConversionStatus ConvertHostInto(const FrameView& view, AlphaTransform transform, const Place& place,
                                      bool last_row_first = false) {
  const native::FrameLayout& layout = view.layout;
  if (!view.IsValid()) return FrameConversionStatus::kInvalidFrame;
  if (layout.channel_layout != ChannelLayout::kArgb && layout.channel_layout != ChannelLayout::kBgra) {
    return FrameConversionStatus::kUnsupportedFormat;
  }
  if (layout.component_type != ComponentOf<T>() || layout.row_order > 1) {
    return FrameConversionStatus::kUnsupportedFormat;
  }
  if (!KnownAlpha(layout.alpha)) return FrameConversionStatus::kAlphaMismatch;
  const std::optional<AlphaAssociation> alpha = Transformed(layout.alpha, transform);
  if (!alpha) return FrameConversionStatus::kAlphaMismatch;

  // Every pixel is written below, so the frame is not zero-filled first.
  OwnedRgbaFloat32Frame made =
      NewFrame(layout.valid, *alpha, layout.color_encoding, layout.pixel_aspect, layout.field_state, false);
  if (!made.IsValid()) return FrameConversionStatus::kOutOfMemory;
  const std::int64_t width = made.width();
  const std::int64_t height = made.height();
  const std::int64_t span = width * static_cast<std::int64_t>(4 * sizeof(T));
  for (std::int64_t i = 0; i < height; ++i) {
    const auto [row, bytes] = view.ValidRowBytes(SourceRow(layout, i));
    if (row == nullptr || bytes != span) return FrameConversionStatus::kInvalidFrame;
  }
  const PlacedFrame placed = place(std::move(made));
  if (placed.frame == nullptr) return FrameConversionStatus::kOutOfMemory;
  float* out = placed.frame->pixels().data();
  try {
    ForEachRowRange(width, height, [&](std::int64_t first, std::int64_t end) {
      if (last_row_first) std::tie(first, end) = std::pair(height - end, height - first);
      for (std::int64_t i = first; i < end; ++i) {
        const unsigned char* row = view.ValidRowBytes(SourceRow(layout, i)).first;
        ReadRowAnyLayout<T>(layout.channel_layout, row, out + i * width * 4, width, transform);
      }
      if (placed.rows != nullptr) placed.rows->Mark(first, end);
    });
  } catch (...) {
    if (placed.rows != nullptr) placed.rows->Abandon();
    throw;
  }
  return FrameConversionStatus::kOk;
}

template <typename T>
FrameConversion ConvertHostToOwned(const FrameView& view, AlphaTransform transform) {
  FrameConversion conversion;
  conversion.status = ConvertHostInto<T>(view, transform, [&conversion](OwnedRgbaFloat32Frame frame) {
    return PlacedFrame{&conversion.frame.emplace(std::move(frame))};
  });
  if (conversion.status != FrameConversionStatus::kOk) conversion.frame.reset();
  return conversion;
}

template <typename T>
SharedFrameConversion ConvertHostToShared(const FrameView& view, AlphaTransform transform,
                                          const ConversionFollower& follow) {
  SharedFrameConversion conversion;
  std::shared_ptr<RowsWritten> rows;
  conversion.status = ConvertHostInto<T>(
      view, transform,
      [&](OwnedRgbaFloat32Frame frame) {
        try {
          conversion.frame = std::make_shared<OwnedRgbaFloat32Frame>(std::move(frame));
          rows = std::make_shared<RowsWritten>(conversion.frame->height());
        } catch (const std::bad_alloc&) {
          conversion.frame.reset();
          return PlacedFrame{};
        }
        if (follow) {
          try {
            follow(conversion.frame, rows);
          } catch (...) {
            rows->Abandon();  // a reader the follower may have started stops
          }
        }
        return PlacedFrame{conversion.frame.get(), rows.get()};
      },
      true);
  if (conversion.status != FrameConversionStatus::kOk) conversion.frame.reset();
  return conversion;
}

// ---- output ----

// NaN -> 0. Two selects in a row, which compile to max and min instructions and vectorise.
float Clamp01(float value) {
  const float positive = value > 0 ? value : 0.0f;
  return positive < 1 ? positive : 1.0f;
}

// trunc(x × S + 0.5) as a fused multiply-add in double precision would give it: x is a float in
// [0, 1] and S is 255 or 32768, so x × S is exact in double and the one rounding is the add's.
template <typename T>
T Quantize(float value) {
  constexpr double kScale = std::is_same_v<T, std::uint8_t> ? 255.0 : 32768.0;
  return static_cast<T>(static_cast<std::int32_t>(static_cast<double>(Clamp01(value)) * kScale + 0.5));
}

template <typename T, bool kArgb, AlphaTransform kTransform>
void WriteRow(const float* in, unsigned char* target, std::int64_t width) {
  T* out = reinterpret_cast<T*>(target);
  for (std::int64_t x = 0; x < width; ++x) {
    const float* p = in + 4 * x;
    float r = p[0], g = p[1], b = p[2];
    const float a = p[3];
    T qr, qg, qb, qa;
    if constexpr (std::is_same_v<T, float>) {
      if constexpr (kTransform == AlphaTransform::kPremultiply) {
        r *= a, g *= a, b *= a;
      } else if constexpr (kTransform == AlphaTransform::kUnpremultiply) {
        const bool positive = a > 0;
        r = positive ? r / a : 0.0f, g = positive ? g / a : 0.0f, b = positive ? b / a : 0.0f;
      }
      qr = r, qg = g, qb = b, qa = a;
    } else {
      const float alpha = a > 0 ? (a < 1 ? a : 1.0f) : 0.0f;
      if constexpr (kTransform == AlphaTransform::kPremultiply) {
        r = Clamp01(r) * alpha, g = Clamp01(g) * alpha, b = Clamp01(b) * alpha;
      } else if constexpr (kTransform == AlphaTransform::kUnpremultiply) {
        const bool positive = alpha > 0;
        r = positive ? r / alpha : 0.0f, g = positive ? g / alpha : 0.0f, b = positive ? b / alpha : 0.0f;
      }
      qr = Quantize<T>(r), qg = Quantize<T>(g), qb = Quantize<T>(b), qa = Quantize<T>(a);
    }
    T* px = out + 4 * x;
    if constexpr (kArgb) {
      px[0] = qa, px[1] = qr, px[2] = qg, px[3] = qb;
    } else {
      px[0] = qb, px[1] = qg, px[2] = qr, px[3] = qa;
    }
  }
}

// The integer write without a transform quantises every channel alike, so with SSE2 one pixel's
// four channels go through the same steps in one register: clamp (max and min give NaN -> 0 as
// Clamp01 does), x × S + 0.5 in double, truncate, narrow, and put the channels in the world's
// order with one word shuffle (little-endian words: R is the lowest unit).
template <typename T, bool kArgb>
void WriteQuantizedRow(const float* in, unsigned char* target, std::int64_t width) {
#if defined(__SSE2__)
  using Word = std::conditional_t<sizeof(T) == 1, std::uint32_t, std::uint64_t>;
  constexpr int kUnit = 8 * sizeof(T);
  constexpr Word kLow = (Word{1} << kUnit) - 1;
  constexpr Word kGreenAlpha =
      sizeof(T) == 1 ? static_cast<Word>(0xFF00FF00u) : static_cast<Word>(0xFFFF0000FFFF0000u);
  const __m128d scale = _mm_set1_pd(sizeof(T) == 1 ? 255.0 : 32768.0);
  const __m128d half = _mm_set1_pd(0.5);
  for (std::int64_t x = 0; x < width; ++x) {
    const __m128 c = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(in + 4 * x), _mm_setzero_ps()), _mm_set1_ps(1.0f));
    const __m128i low = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(c), scale), half));
    const __m128i high =
        _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(c, c)), scale), half));
    const __m128i units = _mm_unpacklo_epi64(low, high);  // R G B A as 32-bit integers
    Word w;
    if constexpr (sizeof(T) == 1) {
      w = static_cast<Word>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(units, units), units)));
    } else {
      // 0..32768 moved to -32768..0 packs exactly as signed 16-bit, and the flip of the top bit
      // moves it back.
      const __m128i bias = _mm_set1_epi32(32768);
      const __m128i packed = _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(units, bias), units),
                                           _mm_set1_epi16(static_cast<short>(0x8000)));
      w = static_cast<Word>(_mm_cvtsi128_si64(packed));
    }
    if constexpr (kArgb) {
      w = std::rotl(w, kUnit);  // R G B A -> A R G B
    } else {
      w = (w & kGreenAlpha) | ((w >> (2 * kUnit)) & kLow) | ((w & kLow) << (2 * kUnit));  // -> B G R A
    }
    std::memcpy(target + x * static_cast<std::int64_t>(sizeof(Word)), &w, sizeof(Word));
  }
#else
  WriteRow<T, kArgb, AlphaTransform::kNone>(in, target, width);
#endif
}

#if defined(__x86_64__)
// WriteQuantizedRow for 8-bit worlds, four pixels a step: each pixel's channels take the same
// steps in the lanes of one vector (clamp, x × 255 + 0.5 in double, truncate), so the bytes are
// the same; the four pixels' bytes are then packed and put in the world's order with one byte
// shuffle. The pixels left over go the one-pixel way.
template <bool kArgb>
__attribute__((target("avx2"))) void WriteQuantized8RowAvx2(const float* in, unsigned char* target,
                                                            std::int64_t width) {
  const __m256d scale = _mm256_set1_pd(255.0);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m128i order = kArgb ? _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14)
                              : _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const auto units = [&](const float* pixel) __attribute__((target("avx2"))) {
    const __m128 c = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(pixel), _mm_setzero_ps()), _mm_set1_ps(1.0f));
    return _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(c), scale), half));
  };
  std::int64_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const float* p = in + 4 * x;
    const __m128i low = _mm_packs_epi32(units(p), units(p + 4));
    const __m128i high = _mm_packs_epi32(units(p + 8), units(p + 12));
    const __m128i bytes = _mm_shuffle_epi8(_mm_packus_epi16(low, high), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(target + 4 * x), bytes);
  }
  if (x < width) WriteQuantizedRow<std::uint8_t, kArgb>(in + 4 * x, target + 4 * x, width - x);
}
#endif

template <typename T>
void WriteRowAnyLayout(ChannelLayout layout, const float* in, unsigned char* target, std::int64_t width,
                       AlphaTransform transform) {
  const bool argb = layout == ChannelLayout::kArgb;
  if constexpr (!std::is_same_v<T, float>) {
#if defined(__x86_64__)
    if (std::is_same_v<T, std::uint8_t> && transform == AlphaTransform::kNone && CpuHasAvx2AndFma()) {
      return argb ? WriteQuantized8RowAvx2<true>(in, target, width)
                  : WriteQuantized8RowAvx2<false>(in, target, width);
    }
#endif
    if (transform == AlphaTransform::kNone) {
      return argb ? WriteQuantizedRow<T, true>(in, target, width)
                  : WriteQuantizedRow<T, false>(in, target, width);
    }
  }
  switch (transform) {
    case AlphaTransform::kNone:
      return argb ? WriteRow<T, true, AlphaTransform::kNone>(in, target, width)
                  : WriteRow<T, false, AlphaTransform::kNone>(in, target, width);
    case AlphaTransform::kPremultiply:
      return argb ? WriteRow<T, true, AlphaTransform::kPremultiply>(in, target, width)
                  : WriteRow<T, false, AlphaTransform::kPremultiply>(in, target, width);
    case AlphaTransform::kUnpremultiply:
      return argb ? WriteRow<T, true, AlphaTransform::kUnpremultiply>(in, target, width)
                  : WriteRow<T, false, AlphaTransform::kUnpremultiply>(in, target, width);
  }
}

template <typename T>
FrameConversionStatus ConvertOwnedToHost(const OwnedRgbaFloat32Frame& frame, const MutableFrameView& target,
                                         AlphaTransform transform) {
  const native::FrameLayout& to = target.layout;
  const native::FrameLayout& from = frame.layout();
  if (!frame.IsValid() || !target.IsValid()) return FrameConversionStatus::kInvalidFrame;
  if ((to.channel_layout != ChannelLayout::kArgb && to.channel_layout != ChannelLayout::kBgra) ||
      to.component_type != ComponentOf<T>() || to.row_order > 1) {
    return FrameConversionStatus::kUnsupportedFormat;
  }
  if (!(from.valid == to.valid)) return FrameConversionStatus::kGeometryMismatch;
  if (from.color_encoding != to.color_encoding || !(from.pixel_aspect == to.pixel_aspect) ||
      from.field_state != to.field_state) {
    return FrameConversionStatus::kMetadataMismatch;
  }
  if (!KnownAlpha(from.alpha)) return FrameConversionStatus::kAlphaMismatch;
  const std::optional<AlphaAssociation> alpha = Transformed(from.alpha, transform);
  if (!alpha || *alpha != to.alpha) return FrameConversionStatus::kAlphaMismatch;

  const std::int64_t width = ValidWidth(to);
  const std::int64_t height = ValidHeight(to);
  const std::int64_t span = width * static_cast<std::int64_t>(4 * sizeof(T));
  const FrameView source = frame.View();
  for (std::int64_t i = 0; i < height; ++i) {
    const auto [row, bytes] = target.WritableRowBytes(SourceRow(to, i));
    const auto [frame_row, frame_bytes] = source.ValidRowBytes(from.valid.y0 + i);
    if (row == nullptr || bytes != span || frame_row == nullptr ||
        frame_bytes != width * kFrameRowBytesPerPixel) {
      return FrameConversionStatus::kInvalidFrame;
    }
  }
  ForEachRow(width, height, [&](std::int64_t i) {
    unsigned char* row = target.WritableRowBytes(SourceRow(to, i)).first;
    const float* in = frame.pixels().data() + i * width * 4;
    WriteRowAnyLayout<T>(to.channel_layout, in, row, width, transform);
  });
  return FrameConversionStatus::kOk;
}

bool MultiplyFits(std::int64_t a, std::int64_t b) {
  return a == 0 || b == 0 || (a > 0 && b > 0 && a <= std::numeric_limits<std::int64_t>::max() / b);
}

// The buffer reread top-down: base at the last stored row, negated row bytes, row order 0.
std::optional<FrameView> PremiereTopDownView(const FrameView& view) {
  const native::FrameLayout& layout = view.layout;
  if (!view.IsValid() || layout.row_bytes < 1 || layout.bounds.x0 != 0 || layout.bounds.y0 != 0)
    return std::nullopt;
  if (layout.channel_layout != ChannelLayout::kBgra && layout.channel_layout != ChannelLayout::kArgb) {
    return std::nullopt;
  }
  const std::int64_t height = layout.height();
  if (!MultiplyFits(height - 1, layout.row_bytes)) return std::nullopt;
  FrameView flipped = view;
  flipped.base = static_cast<const unsigned char*>(view.base) + (height - 1) * layout.row_bytes;
  flipped.layout.row_bytes = -layout.row_bytes;
  flipped.layout.row_order = 0;
  // The valid region mirrors with the rows.
  flipped.layout.valid.y0 = height - layout.valid.y1;
  flipped.layout.valid.y1 = height - layout.valid.y0;
  return flipped;
}

}  // namespace

namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// The size rounded up to whole huge pages; smaller than `bytes` when the rounding overflows.
std::size_t RoundedToHugePages(std::size_t bytes) {
  return (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

// Large blocks are anonymous mappings of their own: a fresh mapping reads as zero, so a frame
// that must start zero-filled needs no pass of its own over pixels the kernel zeroes on first
// touch (on the thread that first writes them, usually a row-parallel loop).
#if defined(__linux__) || defined(__APPLE__)
constexpr bool kLargeBlocksStartZeroed = true;
#else
constexpr bool kLargeBlocksStartZeroed = false;
#endif

// Whether a fresh block of this size comes from AllocateFrameStorage already zero-filled.
bool FrameStorageStartsZeroed(std::size_t bytes) {
  return kLargeBlocksStartZeroed && bytes >= kHugePageBytes;
}

// Freed large blocks kept for the next frame of their size. A frame's first touch of a fresh
// mapping costs the kernel's zeroing and the huge pages' compaction, several times the conversion
// that writes it at 4K; a kept block's pages are already in place.
struct KeptBlock {
  void* block = nullptr;
  std::size_t rounded = 0;
  bool zeroed = false;  // a spare faulted in for the store: it has held no frame yet
};

// Spare blocks faulted in ahead of the frames that will need them, for blocks of at least
// kSpareBlockBytes (frames of 8 megapixels and more). The frames of a render grow in number over
// the first renders of a size (the temporal window fills), and each of those that finds no kept
// block pays the first touch of its pages on the path of the render: several times the conversion
// that writes it at 4K. The store keeps kSpareBlocks blocks of a size beyond the most the frames
// have held at once since the last release, so that a render holding one or two more than the
// render before finds them. Once the frames of a render give back as many blocks as they take,
// nothing is faulted in: a spare beyond that would only push a kept block out, to be faulted in
// again by a later refill.
constexpr std::size_t kSpareBlocks = 2;
constexpr std::size_t kSpareBlockBytes = std::size_t{96} << 20;

void UnmapBlock(void* block, std::size_t rounded) noexcept {
#if defined(__linux__) || defined(__APPLE__)
  munmap(block, rounded);
#else
  ::operator delete (block, std::align_val_t{kHugePageBytes});
#endif
}

// Set when the store is destroyed (module unload, process exit): blocks freed after it are unmapped.
std::atomic<bool> g_store_closed{false};

class KeptFrameStorage {
 public:
  ~KeptFrameStorage() {
    g_store_closed.store(true, std::memory_order_release);
    {
      // The refill's thread runs this module's code: it ends before the module can go, after the
      // spare it is faulting in.
      std::unique_lock lock(mutex_);
      to_fault_ = 0;
      refilled_.wait(lock, [this] { return refill_jobs_ == 0; });
    }
    Release();
  }

  // A kept block of exactly this rounded size, the most recently kept first; null when none.
  // `zeroed` tells whether it still reads as zero (a spare). Either way the block is counted in
  // use from here until it is kept again or unmapped.
  void* Take(std::size_t rounded, bool& zeroed) {
    std::lock_guard lock(mutex_);
    CountTaken(rounded);
    for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
      if (it->rounded != rounded) continue;
      void* block = it->block;
      zeroed = it->zeroed;
      held_ -= rounded;
      blocks_.erase(std::next(it).base());
      return block;
    }
    return nullptr;
  }

  // A block of this size taken by a frame went back: unmapped, or about to be kept.
  void Returned(std::size_t rounded) noexcept {
    std::lock_guard lock(mutex_);
    CountReturned(rounded);
  }

  // After a frame took a block of this size, kept or fresh: when the frames, the store and the
  // spares being faulted in come to fewer than kSpareBlocks blocks beyond the most the frames have
  // held at once, the missing spares are counted against the limit, and in the store's bytes, at
  // once, and faulted in one after another on a thread of the task pool, each kept when it is ready
  // if no release came meanwhile. A refill already running faults the new ones too; one of another
  // size leaves this size without spares until it ends. Nothing is faulted in when the pool has no
  // thread (the work never runs on the caller).
  void Refill(std::size_t rounded) noexcept {
    {
      std::lock_guard lock(mutex_);
      if (rounded < kSpareBlockBytes || (refilling_ && refill_rounded_ != rounded)) return;
      const std::size_t wanted = SparesWanted(rounded);
      std::size_t count = 0;
      while (count < wanted && held_ + pending_ + rounded <= kFrameStorageKeptLimit) {
        pending_ += rounded;
        ++count;
      }
      if (count == 0) return;
      to_fault_ += count;
      refill_rounded_ = rounded;
      if (refilling_) return;
      refilling_ = true;
      ++refill_jobs_;
    }
    TaskThreadJob job;
    bool started = false;
    try {
      job.run = [this, rounded] {
        std::uint64_t generation = 0;
        while (NextSpare(generation)) {
          if (!AdoptSpare(FaultedBlock(rounded), rounded, generation)) break;
        }
      };
      job.ended = &KeptFrameStorage::RefillEnded;
      job.context = this;
      started = ProcessTaskThreads().Start(job);
    } catch (...) {
      // No job: the next frames fault their pages in themselves.
    }
    if (started) return;
    std::lock_guard lock(mutex_);
    EndRefill();
    --refill_jobs_;
  }

  // Keeps the block when the limit allows, the longest-kept blocks going first to make room for
  // it; false when it is larger than the limit or the store cannot grow. Either way the block
  // leaves the frames' use. The blocks pushed out are unmapped after the lock is let go: unmapping
  // a 4K frame's block takes long enough that frames taking and freeing blocks would wait on it.
  bool Keep(void* block, std::size_t rounded) noexcept {
    std::vector<KeptBlock> evicted;
    {
      std::lock_guard lock(mutex_);
      CountReturned(rounded);
      if (rounded > kFrameStorageKeptLimit) return false;
      try {
        blocks_.reserve(blocks_.size() + 1);
      } catch (...) {
        return false;
      }
      std::size_t drop = 0;
      std::size_t dropped = 0;
      while (held_ - dropped + rounded > kFrameStorageKeptLimit && drop < blocks_.size()) {
        dropped += blocks_[drop++].rounded;
      }
      const auto end = blocks_.begin() + static_cast<std::ptrdiff_t>(drop);
      try {
        evicted.assign(blocks_.begin(), end);
      } catch (...) {
        // No memory for the list: they are unmapped here.
        for (auto it = blocks_.begin(); it != end; ++it) UnmapBlock(it->block, it->rounded);
      }
      blocks_.erase(blocks_.begin(), end);
      held_ -= dropped;
      blocks_.push_back({block, rounded});
      held_ += rounded;
    }
    for (const KeptBlock& kept : evicted) UnmapBlock(kept.block, kept.rounded);
    return true;
  }

  void Release() noexcept {
    std::vector<KeptBlock> blocks;
    {
      std::lock_guard lock(mutex_);
      blocks.swap(blocks_);
      held_ = 0;
      ++generation_;  // a spare still being faulted in is unmapped when it is ready
      pending_ = 0;
      to_fault_ = 0;
      // The frames' demand is learnt again from the blocks still out.
      for (SizeUse& use : uses_) use.peak = use.in_use;
    }
    for (const KeptBlock& kept : blocks) UnmapBlock(kept.block, kept.rounded);
  }

  // The bytes kept, spares being faulted in included.
  std::size_t Held() {
    std::lock_guard lock(mutex_);
    return held_ + pending_;
  }

 private:
  // The blocks of one size that frames hold, and the most they have held at once since the last
  // release; for sizes that have spares.
  struct SizeUse {
    std::size_t rounded = 0;
    std::size_t in_use = 0;
    std::size_t peak = 0;
  };

  // A fresh block with every page faulted in, or null when it cannot be mapped.
  static void* FaultedBlock(std::size_t rounded) noexcept;

  // The use of this size, or null when it has no spares or is not counted yet; under the lock.
  SizeUse* UseOf(std::size_t rounded) {
    for (SizeUse& use : uses_) {
      if (use.rounded == rounded) return &use;
    }
    return nullptr;
  }

  // Counts a block of this size taken; under the lock. A size whose use cannot be recorded gets
  // no spares.
  void CountTaken(std::size_t rounded) noexcept {
    if (rounded < kSpareBlockBytes) return;
    SizeUse* use = UseOf(rounded);
    if (use == nullptr) {
      try {
        use = &uses_.emplace_back(SizeUse{rounded, 0, 0});
      } catch (...) {
        return;
      }
    }
    ++use->in_use;
    use->peak = std::max(use->peak, use->in_use);
  }

  // Counts a block of this size back from a frame; under the lock.
  void CountReturned(std::size_t rounded) noexcept {
    if (SizeUse* use = UseOf(rounded); use != nullptr && use->in_use > 0) --use->in_use;
  }

  // How many blocks of this size the store and the frames lack for kSpareBlocks beyond the frames'
  // peak; under the lock.
  std::size_t SparesWanted(std::size_t rounded) {
    const SizeUse* use = UseOf(rounded);
    if (use == nullptr) return 0;
    std::size_t have = use->in_use;
    for (const KeptBlock& b : blocks_) have += b.rounded == rounded ? 1 : 0;
    if (refill_rounded_ == rounded) have += pending_ / rounded;
    const std::size_t target = use->peak + kSpareBlocks;
    return have >= target ? 0 : target - have;
  }

  // Takes the next spare to fault in and the generation it belongs to; false, ending the refill in
  // the same step (so that the next frame taking a block can start one), when none is left.
  bool NextSpare(std::uint64_t& generation) noexcept {
    std::lock_guard lock(mutex_);
    if (to_fault_ == 0) {
      refilling_ = false;
      return false;
    }
    --to_fault_;
    generation = generation_;
    return true;
  }

  // Drops the spares not faulted in yet and ends the refill; under the lock.
  void EndRefill() noexcept {
    pending_ -= to_fault_ * refill_rounded_;
    to_fault_ = 0;
    refilling_ = false;
  }

  // Keeps a spare faulted in when no release came meanwhile and the limit allows, else unmaps it;
  // false, ending the refill, when none could be mapped.
  bool AdoptSpare(void* block, std::size_t rounded, std::uint64_t generation) noexcept {
    {
      std::lock_guard lock(mutex_);
      const bool current = generation == generation_;
      if (current) pending_ -= rounded;  // a release cleared it
      if (block == nullptr) {
        EndRefill();
        return false;
      }
      if (current && !g_store_closed.load(std::memory_order_acquire) &&
          held_ + rounded <= kFrameStorageKeptLimit) {
        try {
          blocks_.push_back({block, rounded, true});
          held_ += rounded;
          return true;
        } catch (...) {
          // Unmapped below.
        }
      }
    }
    UnmapBlock(block, rounded);
    return true;
  }

  static void RefillEnded(void* context) noexcept {
    auto* const self = static_cast<KeptFrameStorage*>(context);
    // Notified under the lock, so the store cannot see the refill end, and go, before it is done.
    std::lock_guard lock(self->mutex_);
    --self->refill_jobs_;
    self->refilled_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable refilled_;
  std::vector<KeptBlock> blocks_;  // the longest-kept first
  std::vector<SizeUse> uses_;
  std::size_t held_ = 0;
  std::size_t pending_ = 0;         // bytes of spares counted and not kept yet, since the last release
  std::size_t to_fault_ = 0;        // spares counted and not started yet
  std::size_t refill_rounded_ = 0;  // the size of the running or last refill
  std::uint64_t generation_ = 0;    // counts the releases
  bool refilling_ = false;          // a refill is faulting spares in
  std::size_t refill_jobs_ = 0;     // pool jobs of refills not yet ended
};

KeptFrameStorage& Kept() {
  static KeptFrameStorage store;
  return store;
}

// Whether the last large block this thread allocated came from the store (and so is not zero).
thread_local bool t_last_block_kept = false;

// A fresh block of `rounded` bytes (a whole number of huge pages); throws std::bad_alloc.
void* MapBlock(std::size_t rounded) {
#if defined(__linux__) || defined(__APPLE__)
  // Mapped one huge page longer and trimmed to a 2 MiB boundary at both ends.
  if (rounded > std::numeric_limits<std::size_t>::max() - kHugePageBytes) throw std::bad_alloc();
  const std::size_t mapped = rounded + kHugePageBytes;
  void* mapping = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapping);
  const std::uintptr_t aligned = (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  const std::size_t head = aligned - start;
  if (head > 0) munmap(mapping, head);
  if (mapped - head > rounded) munmap(reinterpret_cast<void*>(aligned + rounded), mapped - head - rounded);
  void* block = reinterpret_cast<void*>(aligned);
#else
  void* block = ::operator new (rounded, std::align_val_t{kHugePageBytes});
#endif
#if defined(__linux__)
  madvise(block, rounded, MADV_HUGEPAGE);  // advice only; a refusal leaves ordinary pages
#endif
  return block;
}

void* KeptFrameStorage::FaultedBlock(std::size_t rounded) noexcept {
  void* block = nullptr;
  try {
    block = MapBlock(rounded);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  auto* bytes = static_cast<volatile unsigned char*>(block);
  if (kLargeBlocksStartZeroed) {
    // One write a page faults it in; the kernel has zeroed it.
    for (std::size_t offset = 0; offset < rounded; offset += 4096) bytes[offset] = 0;
  } else {
    std::memset(block, 0, rounded);
  }
  return block;
}

}  // namespace

void* AllocateFrameStorage(std::size_t bytes) {
  if (bytes < kHugePageBytes) return ::operator new(bytes);
  const std::size_t rounded = RoundedToHugePages(bytes);
  if (rounded < bytes) throw std::bad_alloc();
  t_last_block_kept = false;
  if (g_store_closed.load(std::memory_order_acquire)) return MapBlock(rounded);
  bool zeroed = false;
  void* kept = Kept().Take(rounded, zeroed);
  if (kept != nullptr) {
    t_last_block_kept = !zeroed;
  } else {
    try {
      kept = MapBlock(rounded);
    } catch (const std::bad_alloc&) {
      Kept().Returned(rounded);
      throw;
    }
  }
  Kept().Refill(rounded);
  return kept;
}

void FreeFrameStorage(void* block, std::size_t bytes) noexcept {
  if (bytes < kHugePageBytes) {
    ::operator delete(block);
    return;
  }
  const std::size_t rounded = RoundedToHugePages(bytes);
  if (!g_store_closed.load(std::memory_order_acquire) && Kept().Keep(block, rounded)) return;
  UnmapBlock(block, rounded);
}

void ReleaseKeptFrameStorage() noexcept {
  if (!g_store_closed.load(std::memory_order_acquire)) Kept().Release();
}

std::size_t KeptFrameStorageBytes() {
  return g_store_closed.load(std::memory_order_acquire) ? 0 : Kept().Held();
}

namespace {

// Create's checks and layout; zero_filled false leaves the pixels unset for a conversion that
// writes every one of them.
OwnedRgbaFloat32Frame NewFrame(const FrameExtent& extent, AlphaAssociation alpha,
                               native::ColorEncoding encoding, native::PixelAspectRatio aspect,
                               native::FieldState field_state, bool zero_filled) {
  if (!(extent.x0 < extent.x1) || !(extent.y0 < extent.y1)) return {};
  if (extent.x0 < 0 && extent.x1 > std::numeric_limits<std::int64_t>::max() + extent.x0) return {};
  if (extent.y0 < 0 && extent.y1 > std::numeric_limits<std::int64_t>::max() + extent.y0) return {};
  const std::int64_t width = extent.x1 - extent.x0;
  const std::int64_t height = extent.y1 - extent.y0;
  constexpr std::int64_t kLimit = std::int64_t{1} << 32;
  if (width >= kLimit || height >= kLimit || !KnownAlpha(alpha) || aspect.numerator == 0 ||
      aspect.denominator == 0) {
    return {};
  }
  if (!MultiplyFits(width * 4, height)) return {};
  native::FrameLayout layout;
  layout.bounds = layout.valid = extent;
  layout.row_bytes = width * kFrameRowBytesPerPixel;
  layout.component_type = ComponentType::kFloat32;
  layout.channel_layout = ChannelLayout::kRgba;
  layout.row_order = 0;
  layout.alpha = alpha;
  layout.color_encoding = encoding;
  layout.pixel_aspect = aspect;
  layout.field_state = field_state;
  if (!layout.IsValid()) return {};
  try {
    const auto count = static_cast<std::size_t>(width * 4 * height);
    FramePixels pixels(count);
    // A kept block holds an earlier frame's pixels.
    if (zero_filled && (t_last_block_kept || !FrameStorageStartsZeroed(count * sizeof(float)))) {
      float* first = pixels.data();
      ForEachRow(width, height,
                 [first, width](std::int64_t i) { std::fill_n(first + i * width * 4, width * 4, 0.0f); });
    }
    return OwnedRgbaFloat32Frame(layout, std::move(pixels));
  } catch (const std::bad_alloc&) {
    return {};
  } catch (const std::length_error&) {
    return {};
  }
}

}  // namespace

OwnedRgbaFloat32Frame OwnedRgbaFloat32Frame::Create(const FrameExtent& extent, AlphaAssociation alpha,
                                                    native::ColorEncoding encoding,
                                                    native::PixelAspectRatio aspect,
                                                    native::FieldState field_state) {
  return NewFrame(extent, alpha, encoding, aspect, field_state, true);
}

OwnedRgbaFloat32Frame OwnedRgbaFloat32Frame::CreateUncleared(const FrameExtent& extent,
                                                             AlphaAssociation alpha,
                                                             native::ColorEncoding encoding,
                                                             native::PixelAspectRatio aspect,
                                                             native::FieldState field_state) {
  return NewFrame(extent, alpha, encoding, aspect, field_state, false);
}

bool OwnedRgbaFloat32Frame::IsValid() const {
  const native::FrameLayout& l = layout_;
  if (!l.IsValid() || !(l.valid == l.bounds)) return false;
  if (l.component_type != ComponentType::kFloat32 || l.channel_layout != ChannelLayout::kRgba ||
      l.row_order != 0) {
    return false;
  }
  if (!KnownAlpha(l.alpha)) return false;
  const std::int64_t width = l.width();
  const std::int64_t height = l.height();
  if (width <= 0 || width >= (std::int64_t{1} << 62) || height <= 0 || !MultiplyFits(width * 4, height))
    return false;
  return l.row_bytes == width * kFrameRowBytesPerPixel &&
         pixels_.size() == static_cast<std::size_t>(width * 4 * height);
}

native::MutableFrameView OwnedRgbaFloat32Frame::MutableView() {
  return MutableFrameView{pixels_.empty() ? nullptr : pixels_.data(), layout_};
}

native::FrameView OwnedRgbaFloat32Frame::View() const {
  return FrameView{pixels_.empty() ? nullptr : pixels_.data(), layout_};
}

FrameConversion ConvertAdobe8ToOwnedRgbaFloat32(const FrameView& view, AlphaTransform transform) {
  return ConvertHostToOwned<std::uint8_t>(view, transform);
}
FrameConversion ConvertAdobe16ToOwnedRgbaFloat32(const FrameView& view, AlphaTransform transform) {
  return ConvertHostToOwned<std::uint16_t>(view, transform);
}
FrameConversion ConvertAdobeFloat32ToOwnedRgbaFloat32(const FrameView& view, AlphaTransform transform) {
  return ConvertHostToOwned<float>(view, transform);
}

SharedFrameConversion ConvertAdobeToSharedRgbaFloat32(const FrameView& view, AlphaTransform transform,
                                                      const ConversionFollower& follow) {
  switch (view.layout.component_type) {
    case ComponentType::kUInt8: return ConvertHostToShared<std::uint8_t>(view, transform, follow);
    case ComponentType::kUInt16: return ConvertHostToShared<std::uint16_t>(view, transform, follow);
    case ComponentType::kFloat32: return ConvertHostToShared<float>(view, transform, follow);
    default: return {FrameConversionStatus::kUnsupportedFormat, nullptr};
  }
}

RowsWritten::RowsWritten(std::int64_t rows)
    : written_(static_cast<std::size_t>(std::max<std::int64_t>(rows, 0))) {}

bool RowsWritten::Wait(std::int64_t row) const {
  if (row < 0 || static_cast<std::size_t>(row) >= written_.size()) return false;
  const std::atomic<std::uint8_t>& state = written_[static_cast<std::size_t>(row)];
  std::uint8_t now = state.load(std::memory_order_acquire);
  while (now == kPending) {
    state.wait(kPending, std::memory_order_acquire);
    now = state.load(std::memory_order_acquire);
  }
  return now == kWritten;
}

void RowsWritten::Mark(std::int64_t first, std::int64_t end) noexcept { Set(first, end, kWritten); }

void RowsWritten::Abandon() noexcept { Set(0, static_cast<std::int64_t>(written_.size()), kAbandoned); }

void RowsWritten::Set(std::int64_t first, std::int64_t end, std::uint8_t value) noexcept {
  first = std::max<std::int64_t>(first, 0);
  end = std::min(end, static_cast<std::int64_t>(written_.size()));
  for (std::int64_t row = first; row < end; ++row) {
    std::atomic<std::uint8_t>& state = written_[static_cast<std::size_t>(row)];
    std::uint8_t expected = kPending;
    // A written row stays written.
    if (state.compare_exchange_strong(expected, value, std::memory_order_release)) state.notify_all();
  }
}

FrameConversion ConvertPremierePPixToOwnedRgbaFloat32(const FrameView& view) {
  const std::optional<FrameView> top_down = PremiereTopDownView(view);
  if (!top_down) return {FrameConversionStatus::kInvalidFrame, std::nullopt};
  if (top_down->layout.component_type == ComponentType::kFloat32) {
    return ConvertHostToOwned<float>(*top_down, AlphaTransform::kNone);
  }
  return ConvertHostToOwned<std::uint8_t>(*top_down, AlphaTransform::kNone);
}

FrameConversion ConvertPremierePPixToOwnedRgbaFloat32(const FrameView& view, const FrameExtent& canvas,
                                                      std::int64_t row_offset) {
  const std::optional<FrameView> top_down = PremiereTopDownView(view);
  if (!top_down) return {FrameConversionStatus::kInvalidFrame, std::nullopt};
  const native::FrameLayout& layout = top_down->layout;
  if (!CanvasPlacementFits(ValidWidth(layout), canvas, row_offset)) {
    return {FrameConversionStatus::kGeometryMismatch, std::nullopt};
  }
  const bool is_float = layout.component_type == ComponentType::kFloat32;
  if (!is_float && layout.component_type != ComponentType::kUInt8) {
    return {FrameConversionStatus::kUnsupportedFormat, std::nullopt};
  }
  if (!KnownAlpha(layout.alpha)) return {FrameConversionStatus::kAlphaMismatch, std::nullopt};
  OwnedRgbaFloat32Frame frame = OwnedRgbaFloat32Frame::Create(canvas, layout.alpha, layout.color_encoding,
                                                              layout.pixel_aspect, layout.field_state);
  if (!frame.IsValid()) return {FrameConversionStatus::kOutOfMemory, std::nullopt};
  const std::int64_t width = frame.width();
  const std::int64_t picture_height = ValidHeight(layout);
  const std::int64_t placed = CanvasRowsPlaced(canvas, row_offset, picture_height);
  const std::int64_t span = width * (is_float ? 16 : 4);
  for (std::int64_t i = 0; i < picture_height; ++i) {
    const auto [row, bytes] = top_down->ValidRowBytes(layout.valid.y0 + i);
    if (row == nullptr || bytes != span) return {FrameConversionStatus::kInvalidFrame, std::nullopt};
    if (i >= placed) continue;
    float* out = CanvasRow(frame, row_offset + i);
    if (is_float) {
      ReadRowAnyLayout<float>(layout.channel_layout, row, out, width, AlphaTransform::kNone);
    } else {
      ReadRowAnyLayout<std::uint8_t>(layout.channel_layout, row, out, width, AlphaTransform::kNone);
    }
  }
  return {FrameConversionStatus::kOk, std::move(frame)};
}

FrameConversion PlaceAdobeFrameOnCanvas(const OwnedRgbaFloat32Frame& frame, const FrameExtent& canvas,
                                        std::int64_t row_offset) {
  if (!frame.IsValid() || !CanvasPlacementFits(frame.width(), canvas, row_offset)) {
    return {FrameConversionStatus::kGeometryMismatch, std::nullopt};
  }
  const native::FrameLayout& layout = frame.layout();
  OwnedRgbaFloat32Frame placed_frame = OwnedRgbaFloat32Frame::Create(
      canvas, layout.alpha, layout.color_encoding, layout.pixel_aspect, layout.field_state);
  if (!placed_frame.IsValid()) return {FrameConversionStatus::kOutOfMemory, std::nullopt};
  // Rows of both frames are back to back, so the placed rows are one block.
  const std::int64_t placed = CanvasRowsPlaced(canvas, row_offset, frame.height());
  if (placed > 0) {
    std::memcpy(CanvasRow(placed_frame, row_offset), frame.pixels().data(),
                static_cast<std::size_t>(placed * frame.width() * 4) * sizeof(float));
  }
  return {FrameConversionStatus::kOk, std::move(placed_frame)};
}

FrameConversionStatus ConvertOwnedRgbaFloat32ToAdobe8(const OwnedRgbaFloat32Frame& frame,
                                                      const MutableFrameView& target,
                                                      AlphaTransform transform) {
  return ConvertOwnedToHost<std::uint8_t>(frame, target, transform);
}
FrameConversionStatus ConvertOwnedRgbaFloat32ToAdobe16(const OwnedRgbaFloat32Frame& frame,
                                                       const MutableFrameView& target,
                                                       AlphaTransform transform) {
  return ConvertOwnedToHost<std::uint16_t>(frame, target, transform);
}
FrameConversionStatus ConvertOwnedRgbaFloat32ToAdobeFloat32(const OwnedRgbaFloat32Frame& frame,
                                                            const MutableFrameView& target,
                                                            AlphaTransform transform) {
  return ConvertOwnedToHost<float>(frame, target, transform);
}

}  // namespace quorbelix::adobe
