#include "imaging/all_finite.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "imaging/row_blocks.h"

namespace quorbelix {
namespace {

// The range check's test of a float, made on its bits mapped to integers ordered as the floats
// are: a value passes from -FLT_MAX up to, but not including, FLT_MAX. NaNs and infinities fail,
// and so does FLT_MAX itself, as cv::checkRange answers.
constexpr std::int32_t kLowestOrdered = std::numeric_limits<std::int32_t>::min() + 0x00800000;  // -FLT_MAX
constexpr std::int32_t kHighestOrdered = 0x7f7fffff;                                            // FLT_MAX

bool InRange(float value) {
  std::int32_t bits = 0;
  std::memcpy(&bits, &value, sizeof(bits));
  const std::int32_t ordered = bits ^ ((bits >> 31) & 0x7fffffff);
  return ordered >= kLowestOrdered && ordered < kHighestOrdered;
}

// True when every one of `count` values passes; a chunk at a time, so a failing value ends the
// scan soon after it.
bool ValuesInRange(const float* values, std::size_t count) {
  std::size_t i = 0;
#if defined(__SSE2__)
  constexpr std::size_t kChunk = 1024;
  const __m128i lowest = _mm_set1_epi32(kLowestOrdered);
  const __m128i highest = _mm_set1_epi32(kHighestOrdered - 1);
  const __m128i magnitude = _mm_set1_epi32(0x7fffffff);
  const auto failing = [&](std::size_t at) {
    const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + at));
    const __m128i ordered = _mm_xor_si128(bits, _mm_and_si128(_mm_srai_epi32(bits, 31), magnitude));
    return _mm_or_si128(_mm_cmplt_epi32(ordered, lowest), _mm_cmpgt_epi32(ordered, highest));
  };
  while (i + 8 <= count) {
    const std::size_t end = i + std::min(kChunk, (count - i) / 8 * 8);
    __m128i bad = _mm_setzero_si128();
    for (; i < end; i += 8) bad = _mm_or_si128(bad, _mm_or_si128(failing(i), failing(i + 4)));
    if (_mm_movemask_epi8(bad) != 0) return false;
  }
#endif
  for (; i < count; ++i) {
    if (!InRange(values[i])) return false;
  }
  return true;
}

// The range check of rows [rows.start, rows.end) of a two-dimensional image.
bool RowsInRange(const cv::Mat& image, const cv::Range& rows) {
  if (image.depth() != CV_32F) return cv::checkRange(image.rowRange(rows));
  const std::size_t values = static_cast<std::size_t>(image.cols) * image.channels();
  for (int y = rows.start; y < rows.end; ++y) {
    if (!ValuesInRange(image.ptr<float>(y), values)) return false;
  }
  return true;
}

}  // namespace

bool AllFinite(const cv::Mat& image) {
  if (image.dims != 2 || image.rows < 2) return cv::checkRange(image);
  std::atomic<bool> finite{true};
  ForRows(image.rows, static_cast<std::int64_t>(image.cols) * image.channels(), [&](const cv::Range& rows) {
    if (finite.load(std::memory_order_relaxed) && !RowsInRange(image, rows))
      finite.store(false, std::memory_order_relaxed);
  });
  return finite.load();
}

bool RowsAllFinite(const cv::Mat& image, const cv::Range& rows) { return RowsInRange(image, rows); }

bool AllFinite(std::span<const float> values) {
  constexpr std::size_t kBand = 4096;
  const std::size_t rows = values.size() / kBand;
  std::size_t tested = 0;
  if (rows >= 2 && rows <= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    const cv::Mat bands(static_cast<int>(rows), static_cast<int>(kBand), CV_32FC1,
                        const_cast<float*>(values.data()));
    if (!AllFinite(bands)) return false;
    tested = rows * kBand;
  }
  return ValuesInRange(values.data() + tested, values.size() - tested);
}

}  // namespace quorbelix
