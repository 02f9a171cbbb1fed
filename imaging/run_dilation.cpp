#include "imaging/run_dilation.h"

#include <algorithm>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorbelix {
namespace {

// out[i] = max(out[i], in[i]) for `count` bytes.
void MaxInto(std::uint8_t* out, const std::uint8_t* in, int count) {
  int i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= count; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_max_epu8(a, b));
  }
#endif
  for (; i < count; ++i) out[i] = std::max(out[i], in[i]);
}

// The half-width of each element row's run (-1 for a row with no set cell), or false when a row's
// set cells are not one run centred on the anchor column, or the rows are not symmetric about the
// anchor row (so that no question of the element's orientation arises).
bool RowRuns(const cv::Mat& element, std::vector<int>& half_widths) {
  if (element.type() != CV_8UC1 || element.empty() || element.cols % 2 == 0 || element.rows % 2 == 0)
    return false;
  const int anchor = element.cols / 2;
  half_widths.assign(static_cast<std::size_t>(element.rows), -1);
  for (int r = 0; r < element.rows; ++r) {
    const std::uint8_t* row = element.ptr<std::uint8_t>(r);
    int first = -1;
    int last = -1;
    for (int x = 0; x < element.cols; ++x) {
      if (row[x] == 0) continue;
      if (first < 0) first = x;
      if (last >= 0 && last != x - 1) return false;
      last = x;
    }
    if (first < 0) continue;
    if (anchor - first != last - anchor) return false;
    half_widths[static_cast<std::size_t>(r)] = last - anchor;
  }
  return std::equal(half_widths.begin(), half_widths.end(), half_widths.rbegin());
}

}  // namespace

void DilateByRowRuns(const cv::Mat& source, cv::Mat& destination, const cv::Mat& element) {
  std::vector<int> half_widths;
  if (source.type() != CV_8UC1 || source.dims != 2 || source.empty() || !RowRuns(element, half_widths)) {
    cv::dilate(source, destination, element, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
               cv::morphologyDefaultBorderValue());
    return;
  }
  const int rows = source.rows;
  const int cols = source.cols;
  const int widest = std::max(*std::max_element(half_widths.begin(), half_widths.end()), 0);
  // levels[w] holds, for the source row at hand, the maximum over [x - w, x + w]. A row is stored
  // with `widest` bytes either side, zero in the source's copy, which stand for the pixels outside
  // the image (a byte is never below zero, so they never raise a maximum).
  const int stride = cols + 2 * widest;
  std::vector<std::uint8_t> levels(static_cast<std::size_t>(stride) * (widest + 1), 0);
  cv::Mat result = cv::Mat::zeros(rows, cols, CV_8UC1);
  const int anchor = element.rows / 2;
  for (int y = 0; y < rows; ++y) {
    std::copy_n(source.ptr<std::uint8_t>(y), cols, levels.data() + widest);
    // [x - w, x + w] is [x - 1 - (w - 1), x + 1 + (w - 1)], covered by the two shifted windows
    // and, for w = 1 only, the centre between them. Each level is made over the padding too, as
    // far as the wider ones read it: w bytes in from either end of the row.
    for (int w = 1; w <= widest; ++w) {
      const std::uint8_t* from = levels.data() + static_cast<std::size_t>(stride) * (w - 1) + w;
      std::uint8_t* to = levels.data() + static_cast<std::size_t>(stride) * w + w;
      const int count = stride - 2 * w;
      std::copy_n(from - 1, count, to);
      MaxInto(to, from + 1, count);
      if (w == 1) MaxInto(to, from, count);
    }
    // The element's row r carries this source row to the output row y - (r - anchor).
    for (int r = 0; r < element.rows; ++r) {
      const int w = half_widths[static_cast<std::size_t>(r)];
      const int to_row = y - (r - anchor);
      if (w < 0 || to_row < 0 || to_row >= rows) continue;
      MaxInto(result.ptr<std::uint8_t>(to_row), levels.data() + static_cast<std::size_t>(stride) * w + widest,
              cols);
    }
  }
  destination = std::move(result);
}

}  // namespace quorbelix
