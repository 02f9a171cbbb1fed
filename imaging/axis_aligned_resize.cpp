#include "imaging/axis_aligned_resize.h"

#include <algorithm>
#include <cmath>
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

inline double Finite(float v) { return std::isfinite(v) ? static_cast<double>(v) : 0.0; }
inline float FiniteOrZero(double v) {
  const float f = static_cast<float>(v);
  return std::isfinite(f) ? f : 0.0f;
}

// Horizontal pass: each source row is first read once into doubles (non-finite samples as 0, and
// colour times alpha in alpha-weighted mode); every destination pixel is then the weighted sum of
// its taps, clamped to the taps' range on an axis that does not reduce. The buffer keeps the
// results with non-finite sums stored as 0, which is how the vertical pass would read them.
template <int C>
void HorizontalPass(const FloatPlaneView& source, const AxisTable& x_axis, bool alpha_weighted,
                    int buffer_width, std::vector<float>& buffer) {
  ForRows(source.height, buffer_width, [&](const cv::Range& rows) {
    std::vector<double> prepared(static_cast<std::size_t>(source.width) * C);
    for (int y = rows.start; y < rows.end; ++y) {
      const float* row = source.data + static_cast<std::ptrdiff_t>(y) * source.row_stride;
      for (int x = 0; x < source.width; ++x) {
        const float* pixel = row + static_cast<std::ptrdiff_t>(x) * C;
        double* target = prepared.data() + static_cast<std::size_t>(x) * C;
        const double alpha = Finite(pixel[C - 1]);
        for (int c = 0; c < C; ++c) {
          target[c] = alpha_weighted && c != C - 1 ? Finite(pixel[c]) * alpha : Finite(pixel[c]);
        }
      }
      float* out = buffer.data() + static_cast<std::size_t>(y) * buffer_width * C;
      for (int i = 0; i < buffer_width; ++i) {
        const int* taps = x_axis.IndicesOf(i);
        const double* w = x_axis.WeightsOf(i);
        double sum[C] = {};
        double low[C], high[C];
        bool any = false;
        for (int k = 0; k < x_axis.count[i]; ++k) {
          const double* value = prepared.data() + static_cast<std::size_t>(taps[k]) * C;
          for (int c = 0; c < C; ++c) sum[c] += w[k] * value[c];
          if (!x_axis.reduces && w[k] != 0.0) {
            for (int c = 0; c < C; ++c) {
              low[c] = any ? std::min(low[c], value[c]) : value[c];
              high[c] = any ? std::max(high[c], value[c]) : value[c];
            }
            any = true;
          }
        }
        for (int c = 0; c < C; ++c) {
          out[i * C + c] = FiniteOrZero(any ? std::clamp(sum[c], low[c], high[c]) : sum[c]);
        }
      }
    }
  });
}

// Vertical pass: whole buffer rows are accumulated tap by tap, so the inner loop runs along a
// row; then the tap-range clamp, the alpha division and the store.
template <int C>
void VerticalPass(const std::vector<float>& buffer, int buffer_width, const AxisTable& y_axis,
                  bool alpha_weighted, const MutableFloatPlaneView& destination) {
  const std::size_t span = static_cast<std::size_t>(buffer_width) * C;
  ForRows(destination.height, destination.width, [&](const cv::Range& rows) {
    std::vector<double> sum(span), low, high;
    if (!y_axis.reduces) {
      low.resize(span);
      high.resize(span);
    }
    for (int j = rows.start; j < rows.end; ++j) {
      const int* taps = y_axis.IndicesOf(j);
      const double* w = y_axis.WeightsOf(j);
      std::fill(sum.begin(), sum.end(), 0.0);
      bool any = false;
      for (int k = 0; k < y_axis.count[j]; ++k) {
        const float* row = buffer.data() + static_cast<std::size_t>(taps[k]) * span;
        const double weight = w[k];
        for (std::size_t e = 0; e < span; ++e) sum[e] += weight * row[e];
        if (!y_axis.reduces && weight != 0.0) {
          for (std::size_t e = 0; e < span; ++e) {
            const double value = row[e];
            low[e] = any ? std::min(low[e], value) : value;
            high[e] = any ? std::max(high[e], value) : value;
          }
          any = true;
        }
      }
      float* out = destination.data + static_cast<std::ptrdiff_t>(j) * destination.row_stride;
      for (int i = 0; i < buffer_width; ++i) {
        double* value = sum.data() + static_cast<std::size_t>(i) * C;
        if (any) {
          for (int c = 0; c < C; ++c) value[c] = std::clamp(value[c], low[i * C + c], high[i * C + c]);
        }
        if (alpha_weighted) {
          const double alpha = value[C - 1];
          for (int c = 0; c < C - 1; ++c) value[c] = alpha < kMinimumAlpha ? 0.0 : value[c] / alpha;
        }
        for (int c = 0; c < C; ++c) out[i * C + c] = static_cast<float>(value[c]);
      }
    }
  });
}

template <int C>
void RunPasses(const FloatPlaneView& source, const MutableFloatPlaneView& destination,
               const AxisTable& x_axis, const AxisTable& y_axis, bool alpha_weighted) {
  std::vector<float> buffer(static_cast<std::size_t>(source.height) * destination.width * C);
  HorizontalPass<C>(source, x_axis, alpha_weighted, destination.width, buffer);
  VerticalPass<C>(buffer, destination.width, y_axis, alpha_weighted, destination);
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
