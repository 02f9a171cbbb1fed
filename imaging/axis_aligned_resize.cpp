#include "imaging/axis_aligned_resize.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <opencv2/core/utility.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "imaging/cubic_resample.h"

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
  std::vector<int> first;  // first source index per destination index (before clamping)
  std::vector<int> count;
  std::vector<double> weights;  // capacity per destination index

  const double* WeightsOf(int i) const { return weights.data() + static_cast<std::size_t>(i) * capacity; }
};

AxisTable BuildAxis(int destination_length, int source_length, double scale, double offset) {
  AxisTable table;
  table.reduces = scale > 1.0;
  const double support = table.reduces ? 2.0 * scale : 2.0;
  const double capacity = 2.0 * std::ceil(support) + 2.0;
  if (capacity * destination_length > kMaximumTableEntries) throw std::length_error("axis filter table too large");
  table.capacity = static_cast<int>(capacity);
  table.first.resize(destination_length);
  table.count.resize(destination_length);
  table.weights.assign(static_cast<std::size_t>(destination_length) * table.capacity, 0.0);

  constexpr CubicShape kMitchell{1.0 / 3.0, 1.0 / 3.0};
  for (int i = 0; i < destination_length; ++i) {
    double l = scale * (i + 0.5) + offset - 0.5;
    // Beyond this every tap clamps to the same edge pixel; bounding l keeps indices in int range.
    l = std::clamp(l, -(support + 4.0), source_length + support + 4.0);
    double* w = table.weights.data() + static_cast<std::size_t>(i) * table.capacity;
    if (!table.reduces) {
      const double base = std::floor(l);
      table.first[i] = static_cast<int>(base) - 1;
      table.count[i] = 4;
      CubicTapWeights(kDecodedCubicShape, l - base, w);
      continue;
    }
    const int start = static_cast<int>(std::floor(l - support)) + 1;
    const int end = static_cast<int>(std::ceil(l + support));  // exclusive
    const int count = std::min(end - start, table.capacity);
    double sum = 0.0;
    for (int k = 0; k < count; ++k) {
      w[k] = CubicKernel(kMitchell, std::fabs(start + k - l) / scale);
      sum += w[k];
    }
    if (sum != 0.0) {
      for (int k = 0; k < count; ++k) w[k] /= sum;
    }
    table.first[i] = start;
    table.count[i] = count;
  }
  return table;
}

inline double Finite(float v) { return std::isfinite(v) ? static_cast<double>(v) : 0.0; }

// One filtered pixel: the weighted sum of taps read through `read(index, channel)`, clamped to
// the taps' range on axes that do not reduce.
template <int C, typename Read>
void FilterTaps(const AxisTable& axis, int i, int limit, Read&& read, double out[C]) {
  const double* w = axis.WeightsOf(i);
  const int first = axis.first[i];
  double low[C], high[C];
  bool any = false;
  for (int c = 0; c < C; ++c) out[c] = 0.0;
  for (int k = 0; k < axis.count[i]; ++k) {
    const int index = std::clamp(first + k, 0, limit - 1);
    for (int c = 0; c < C; ++c) {
      const double value = read(index, c);
      out[c] += w[k] * value;
      if (!axis.reduces && w[k] != 0.0) {
        low[c] = any ? std::min(low[c], value) : value;
        high[c] = any ? std::max(high[c], value) : value;
      }
    }
    any = any || (!axis.reduces && w[k] != 0.0);
  }
  if (any) {
    for (int c = 0; c < C; ++c) out[c] = std::clamp(out[c], low[c], high[c]);
  }
}

template <int C>
void RunPasses(const FloatPlaneView& source, const MutableFloatPlaneView& destination, const AxisTable& x_axis,
               const AxisTable& y_axis, bool alpha_weighted) {
  const int buffer_width = destination.width;
  std::vector<float> buffer(static_cast<std::size_t>(source.height) * buffer_width * C);

  cv::parallel_for_(cv::Range(0, source.height), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const float* row = source.data + static_cast<std::ptrdiff_t>(y) * source.row_stride;
      float* out = buffer.data() + static_cast<std::size_t>(y) * buffer_width * C;
      auto read = [row, alpha_weighted](int x, int c) {
        const float* pixel = row + static_cast<std::ptrdiff_t>(x) * C;
        if (!alpha_weighted || c == C - 1) return Finite(pixel[c]);
        return Finite(pixel[c]) * Finite(pixel[C - 1]);
      };
      for (int i = 0; i < buffer_width; ++i) {
        double sum[C];
        FilterTaps<C>(x_axis, i, source.width, read, sum);
        for (int c = 0; c < C; ++c) out[i * C + c] = static_cast<float>(sum[c]);
      }
    }
  });

  cv::parallel_for_(cv::Range(0, destination.height), [&](const cv::Range& rows) {
    for (int j = rows.start; j < rows.end; ++j) {
      float* out = destination.data + static_cast<std::ptrdiff_t>(j) * destination.row_stride;
      for (int i = 0; i < destination.width; ++i) {
        auto read = [&buffer, i, buffer_width](int y, int c) {
          return Finite(buffer[(static_cast<std::size_t>(y) * buffer_width + i) * C + c]);
        };
        double sum[C];
        FilterTaps<C>(y_axis, j, source.height, read, sum);
        if (alpha_weighted) {
          const double alpha = sum[C - 1];
          for (int c = 0; c < C - 1; ++c) sum[c] = alpha < kMinimumAlpha ? 0.0 : sum[c] / alpha;
        }
        for (int c = 0; c < C; ++c) out[i * C + c] = static_cast<float>(sum[c]);
      }
    }
  });
}

bool UsablePlane(const float* data, std::int32_t width, std::int32_t height, std::int64_t row_stride,
                 std::int32_t channels) {
  const std::int64_t magnitude = row_stride < 0 ? -row_stride : row_stride;
  return data != nullptr && width >= 1 && height >= 1 && magnitude >= std::int64_t{channels} * width;
}

}  // namespace

Status ResampleAxisAligned(const FloatPlaneView& source, std::int32_t channels, const MutableFloatPlaneView& destination,
                           double scale_x, double offset_x, double scale_y, double offset_y, bool alpha_weighted) {
  const bool valid = channels >= 1 && channels <= 8 &&
                     UsablePlane(source.data, source.width, source.height, source.row_stride, channels) &&
                     UsablePlane(destination.data, destination.width, destination.height, destination.row_stride,
                                 channels) &&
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

Status ResizeSeparable(const FloatPlaneView& source, std::int32_t channels, const MutableFloatPlaneView& destination,
                       bool alpha_weighted) {
  if (source.width < 1 || source.height < 1 || destination.width < 1 || destination.height < 1) {
    return Status::Error(StatusCode::kInvalidArgument, kInvalidResize);
  }
  return ResampleAxisAligned(source, channels, destination, static_cast<double>(source.width) / destination.width, 0.0,
                             static_cast<double>(source.height) / destination.height, 0.0, alpha_weighted);
}

}  // namespace quorbelix
