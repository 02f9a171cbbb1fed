#include "imaging/axis_aligned_resize.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/cubic_resample.h"
#include "imaging/row_blocks.h"

namespace quorbelix {
namespace {

constexpr const char* kInvalidResample = "Invalid axis-aligned resample.";
constexpr const char* kInvalidResize = "Invalid separable resize.";
constexpr double kMinimumAlpha = 1e-4;
// Bounds the tap table of one axis (entries of 8 bytes); only absurd reduction factors reach it.
constexpr double kMaximumTableEntries = 1 << 25;

struct AxisTable {
  bool reduces = false;
  int capacity = 0;
  std::vector<int> count;       // taps per destination index
  std::vector<int> index;       // capacity per destination index: source indices, clamped into the image
  std::vector<double> weights;  // capacity per destination index

  const int* IndicesOf(int i) const { return index.data() + static_cast<std::size_t>(i) * capacity; }
  const double* WeightsOf(int i) const { return weights.data() + static_cast<std::size_t>(i) * capacity; }
};

AxisTable BuildAxis(int destination_length, int source_length, double scale, double offset) {
  AxisTable table;
  table.reduces = scale > 1.0;
  const double support = table.reduces ? 2.0 * scale : 2.0;
  const double capacity = 2.0 * std::ceil(support) + 2.0;
  if (capacity * destination_length > kMaximumTableEntries)
    throw std::length_error("axis filter table too large");
  table.capacity = static_cast<int>(capacity);
  table.count.resize(destination_length);
  table.index.assign(static_cast<std::size_t>(destination_length) * table.capacity, 0);
  table.weights.assign(static_cast<std::size_t>(destination_length) * table.capacity, 0.0);

  constexpr CubicShape kMitchell{1.0 / 3.0, 1.0 / 3.0};
  for (int i = 0; i < destination_length; ++i) {
    double l = scale * (i + 0.5) + offset - 0.5;
    // Beyond this every tap clamps to the same edge pixel; bounding l keeps indices in int range.
    l = std::clamp(l, -(support + 4.0), source_length + support + 4.0);
    double* w = table.weights.data() + static_cast<std::size_t>(i) * table.capacity;
    int first = 0;
    if (!table.reduces) {
      const double base = std::floor(l);
      first = static_cast<int>(base) - 1;
      table.count[i] = 4;
      CubicTapWeights(kDecodedCubicShape, l - base, w);
    } else {
      first = static_cast<int>(std::floor(l - support)) + 1;
      const int end = static_cast<int>(std::ceil(l + support));  // exclusive
      const int count = std::min(end - first, table.capacity);
      double sum = 0.0;
      for (int k = 0; k < count; ++k) {
        w[k] = CubicKernel(kMitchell, std::fabs(first + k - l) / scale);
        sum += w[k];
      }
      if (sum != 0.0) {
        for (int k = 0; k < count; ++k) w[k] /= sum;
      }
      table.count[i] = count;
    }
    int* taps = table.index.data() + static_cast<std::size_t>(i) * table.capacity;
    for (int k = 0; k < table.count[i]; ++k) taps[k] = std::clamp(first + k, 0, source_length - 1);
  }
  return table;
}

inline double Finite(float v) {
  const double d = v;
  return std::fabs(d) <= std::numeric_limits<float>::max() ? d : 0.0;
}
inline float FiniteOrZero(double v) {
  const float f = static_cast<float>(v);
  return std::isfinite(f) ? f : 0.0f;
}

// Rows of the horizontal pass filtered together: they share every tap and weight, and their
// independent sums keep the floating-point units busy.
constexpr int kHorizontalRowGroup = 4;

// Filters G prepared rows into G buffer rows (the loops over rows and channels unrolled, so that
// the sums stay in registers): every destination pixel is the weighted sum of its
// taps, clamped to the taps' range on an axis that does not reduce, with non-finite sums stored
// as 0 (which is how the vertical pass would read them).
template <int C, int G>
void FilterRowGroup(const double* const (&values)[G], const AxisTable& x_axis, int buffer_width,
                    float* const (&out)[G]) {
  for (int i = 0; i < buffer_width; ++i) {
    const int* taps = x_axis.IndicesOf(i);
    const double* w = x_axis.WeightsOf(i);
    const int count = x_axis.count[i];
    double sum[G][C] = {};
    for (int k = 0; k < count; ++k) {
      const std::size_t offset = static_cast<std::size_t>(taps[k]) * C;
      const double weight = w[k];
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
#pragma GCC unroll 8
        for (int c = 0; c < C; ++c) sum[g][c] += weight * values[g][offset + c];
      }
    }
    if (!x_axis.reduces) {
      double low[G][C] = {}, high[G][C] = {};
      bool any = false;
      for (int k = 0; k < count; ++k) {
        if (w[k] == 0.0) continue;
        const std::size_t offset = static_cast<std::size_t>(taps[k]) * C;
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
#pragma GCC unroll 8
          for (int c = 0; c < C; ++c) {
            const double value = values[g][offset + c];
            low[g][c] = any ? std::min(low[g][c], value) : value;
            high[g][c] = any ? std::max(high[g][c], value) : value;
          }
        }
        any = true;
      }
      if (any) {
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
#pragma GCC unroll 8
          for (int c = 0; c < C; ++c) sum[g][c] = std::clamp(sum[g][c], low[g][c], high[g][c]);
        }
      }
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
#pragma GCC unroll 8
      for (int c = 0; c < C; ++c) out[g][i * C + c] = FiniteOrZero(sum[g][c]);
    }
  }
}

// Horizontal pass over source rows [rows.start, rows.end): each row is first read once into
// doubles (non-finite samples as 0, and colour times alpha in alpha-weighted mode), then filtered
// along x into the band, whose first row holds source row rows.start.
template <int C>
void HorizontalRows(const FloatPlaneView& source, const AxisTable& x_axis, bool alpha_weighted,
                    int buffer_width, const cv::Range& rows, float* band) {
  {
    const std::size_t span = static_cast<std::size_t>(source.width) * C;
    std::vector<double> prepared(span * kHorizontalRowGroup);
    const auto prepare = [&](int y, int g) {
      const float* row = source.data + static_cast<std::ptrdiff_t>(y) * source.row_stride;
      double* values = prepared.data() + span * g;
      for (std::size_t e = 0; e < span; ++e) values[e] = Finite(row[e]);
      if (alpha_weighted) {
        for (std::size_t e = 0; e < span; e += C) {
          for (int c = 0; c < C - 1; ++c) values[e + c] *= values[e + C - 1];
        }
      }
      return static_cast<const double*>(values);
    };
    const auto buffer_row = [&](int y) {
      return band + static_cast<std::size_t>(y - rows.start) * buffer_width * C;
    };
    int y = rows.start;
    for (; y + kHorizontalRowGroup <= rows.end; y += kHorizontalRowGroup) {
      const double* const values[kHorizontalRowGroup] = {prepare(y, 0), prepare(y + 1, 1), prepare(y + 2, 2),
                                                         prepare(y + 3, 3)};
      float* const out[kHorizontalRowGroup] = {buffer_row(y), buffer_row(y + 1), buffer_row(y + 2),
                                               buffer_row(y + 3)};
      FilterRowGroup<C, kHorizontalRowGroup>(values, x_axis, buffer_width, out);
    }
    for (; y < rows.end; ++y) {
      const double* const values[1] = {prepare(y, 0)};
      float* const out[1] = {buffer_row(y)};
      FilterRowGroup<C, 1>(values, x_axis, buffer_width, out);
    }
  }
}

// Destination values handled at once by the vertical pass: the running sums and the tap range
// of one piece of a row stay in the first-level cache while the taps are added.
constexpr int kVerticalPiecePixels = 256;

// Vertical pass over destination rows [rows.start, rows.end), reading a band whose first row holds
// source row `first`: a destination row is made piece by piece; within a piece the band rows are
// accumulated tap by tap, so the inner loop runs along a row. Then the tap-range clamp, the alpha
// division and the store.
template <int C>
void VerticalRows(const float* band, int first, int buffer_width, const AxisTable& y_axis,
                  bool alpha_weighted, const MutableFloatPlaneView& destination, const cv::Range& rows) {
  const std::size_t span = static_cast<std::size_t>(buffer_width) * C;
  constexpr std::size_t kPiece = static_cast<std::size_t>(kVerticalPiecePixels) * C;
  {
    std::vector<double> sum(kPiece), low(kPiece), high(kPiece);
    std::vector<const float*> tap_rows(y_axis.capacity);
    for (int j = rows.start; j < rows.end; ++j) {
      const int* taps = y_axis.IndicesOf(j);
      const double* w = y_axis.WeightsOf(j);
      const int count = y_axis.count[j];
      for (int k = 0; k < count; ++k) tap_rows[k] = band + static_cast<std::size_t>(taps[k] - first) * span;
      float* out = destination.data + static_cast<std::ptrdiff_t>(j) * destination.row_stride;
      for (std::size_t begin = 0; begin < span; begin += kPiece) {
        const std::size_t length = std::min(kPiece, span - begin);
        double* total = sum.data();
        std::fill(total, total + length, 0.0);
        for (int k = 0; k < count; ++k) {
          const float* row = tap_rows[k] + begin;
          const double weight = w[k];
          for (std::size_t e = 0; e < length; ++e) total[e] += weight * row[e];
        }
        bool any = false;
        if (!y_axis.reduces) {
          for (int k = 0; k < count; ++k) {
            if (w[k] == 0.0) continue;
            const float* row = tap_rows[k] + begin;
            if (!any) {
              for (std::size_t e = 0; e < length; ++e) low[e] = high[e] = row[e];
            } else {
              for (std::size_t e = 0; e < length; ++e) {
                const double value = row[e];
                low[e] = std::min(low[e], value);
                high[e] = std::max(high[e], value);
              }
            }
            any = true;
          }
        }
        float* piece_out = out + begin;
        for (std::size_t p = 0; p < length; p += C) {
          double* value = total + p;
          if (any) {
            for (int c = 0; c < C; ++c) value[c] = std::clamp(value[c], low[p + c], high[p + c]);
          }
          if (alpha_weighted) {
            const double alpha = value[C - 1];
            for (int c = 0; c < C - 1; ++c) value[c] = alpha < kMinimumAlpha ? 0.0 : value[c] / alpha;
          }
          for (int c = 0; c < C; ++c) piece_out[p + c] = static_cast<float>(value[c]);
        }
      }
    }
  }
}

// Destination rows made from one band of horizontally filtered rows.
constexpr int kBandRows = 64;

// The source rows [lo, hi) that destination rows [rows.start, rows.end) read.
cv::Range SourceRowsOf(const AxisTable& y_axis, const cv::Range& rows) {
  int lo = std::numeric_limits<int>::max(), hi = 0;
  for (int j = rows.start; j < rows.end; ++j) {
    const int* taps = y_axis.IndicesOf(j);
    for (int k = 0; k < y_axis.count[j]; ++k) {
      lo = std::min(lo, taps[k]);
      hi = std::max(hi, taps[k] + 1);
    }
  }
  return lo < hi ? cv::Range(lo, hi) : cv::Range(0, 0);
}

// The two passes, band by band: every kBandRows destination rows, the source rows they read are
// filtered horizontally into the band and then vertically into the destination. A source row read
// by two bands is filtered in each, the same way, so the result is that of one buffer for the whole
// image while the band stays in cache.
template <int C>
void RunPasses(const FloatPlaneView& source, const MutableFloatPlaneView& destination,
               const AxisTable& x_axis, const AxisTable& y_axis, bool alpha_weighted) {
  const int bands = (destination.height + kBandRows - 1) / kBandRows;
  ForRows(bands, std::int64_t{destination.width} * kBandRows, [&](const cv::Range& range) {
    std::vector<float> band;
    for (int b = range.start; b < range.end; ++b) {
      const cv::Range rows(b * kBandRows, std::min(destination.height, (b + 1) * kBandRows));
      const cv::Range read = SourceRowsOf(y_axis, rows);
      band.resize(static_cast<std::size_t>(read.size()) * destination.width * C);
      HorizontalRows<C>(source, x_axis, alpha_weighted, destination.width, read, band.data());
      VerticalRows<C>(band.data(), read.start, destination.width, y_axis, alpha_weighted, destination, rows);
    }
  });
}

bool UsablePlane(const float* data, std::int32_t width, std::int32_t height, std::int64_t row_stride,
                 std::int32_t channels) {
  const std::int64_t magnitude = row_stride < 0 ? -row_stride : row_stride;
  return data != nullptr && width >= 1 && height >= 1 && magnitude >= std::int64_t{channels} * width;
}

}  // namespace

Status ResampleAxisAligned(const FloatPlaneView& source, std::int32_t channels,
                           const MutableFloatPlaneView& destination, double scale_x, double offset_x,
                           double scale_y, double offset_y, bool alpha_weighted) {
  const bool valid = channels >= 1 && channels <= 8 &&
                     UsablePlane(source.data, source.width, source.height, source.row_stride, channels) &&
                     UsablePlane(destination.data, destination.width, destination.height,
                                 destination.row_stride, channels) &&
                     std::isfinite(scale_x) && scale_x > 0.0 && std::isfinite(scale_y) && scale_y > 0.0 &&
                     std::isfinite(offset_x) && std::isfinite(offset_y) && (!alpha_weighted || channels >= 2);
  if (!valid) return Status::Error(StatusCode::kInvalidArgument, kInvalidResample);
  try {
    const AxisTable x_axis = BuildAxis(destination.width, source.width, scale_x, offset_x);
    const AxisTable y_axis = BuildAxis(destination.height, source.height, scale_y, offset_y);
    switch (channels) {
      case 1: RunPasses<1>(source, destination, x_axis, y_axis, alpha_weighted); break;
      case 2: RunPasses<2>(source, destination, x_axis, y_axis, alpha_weighted); break;
      case 3: RunPasses<3>(source, destination, x_axis, y_axis, alpha_weighted); break;
      case 4: RunPasses<4>(source, destination, x_axis, y_axis, alpha_weighted); break;
      case 5: RunPasses<5>(source, destination, x_axis, y_axis, alpha_weighted); break;
      case 6: RunPasses<6>(source, destination, x_axis, y_axis, alpha_weighted); break;
      case 7: RunPasses<7>(source, destination, x_axis, y_axis, alpha_weighted); break;
      default: RunPasses<8>(source, destination, x_axis, y_axis, alpha_weighted); break;
    }
  } catch (const std::exception& error) {
    return Status::Error(StatusCode::kInternal, std::string("Resampling failed: ") + error.what());
  }
  return Status::Ok();
}

Status ResizeSeparable(const FloatPlaneView& source, std::int32_t channels,
                       const MutableFloatPlaneView& destination, bool alpha_weighted) {
  if (source.width < 1 || source.height < 1 || destination.width < 1 || destination.height < 1) {
    return Status::Error(StatusCode::kInvalidArgument, kInvalidResize);
  }
  return ResampleAxisAligned(source, channels, destination,
                             static_cast<double>(source.width) / destination.width, 0.0,
                             static_cast<double>(source.height) / destination.height, 0.0, alpha_weighted);
}

}  // namespace quorbelix
