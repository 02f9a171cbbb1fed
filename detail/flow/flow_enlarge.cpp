#include "detail/flow/flow_enlarge.h"

#include <algorithm>
#include <opencv2/core.hpp>
#include <vector>

#include "imaging/row_blocks.h"

namespace quorbelix {
namespace {

// cv::resize's bilinear taps along one axis when it enlarges `source` samples to `destination`:
// each destination sample's first source sample and the weights of it and of the next one. Along
// rows (`clamped`), a first sample before the start or at the end is clamped with a weight of 0 for
// the next one, and from `copied` on a destination sample is the last source sample itself; down
// the columns, the two source rows are clamped and the weights kept.
struct LinearTaps {
  std::vector<int> first;
  std::vector<float> weights;  // two a destination sample
  int copied = 0;
};

LinearTaps TapsAlong(int source, int destination, bool clamped) {
  LinearTaps taps;
  taps.first.resize(static_cast<std::size_t>(destination));
  taps.weights.resize(2 * static_cast<std::size_t>(destination));
  taps.copied = destination;
  const double scale = 1.0 / (static_cast<double>(destination) / source);
  for (int d = 0; d < destination; ++d) {
    float f = static_cast<float>((d + 0.5) * scale - 0.5);
    int first = cvFloor(f);
    f -= static_cast<float>(first);
    if (clamped) {
      if (first < 0) {
        f = 0.0f;
        first = 0;
      }
      if (first + 1 >= source) {
        taps.copied = std::min(taps.copied, d);
        if (first >= source - 1) {
          f = 0.0f;
          first = source - 1;
        }
      }
    }
    taps.first[static_cast<std::size_t>(d)] = first;
    taps.weights[2 * static_cast<std::size_t>(d)] = 1.0f - f;
    taps.weights[2 * static_cast<std::size_t>(d) + 1] = f;
  }
  return taps;
}

// One source row of the flow interpolated along the row as cv::resize interpolates it.
void InterpolateAcross(const float* source, const LinearTaps& across, int width, float* out) {
  int x = 0;
  for (; x < across.copied; ++x) {
    const int s = 2 * across.first[static_cast<std::size_t>(x)];
    const float a0 = across.weights[2 * static_cast<std::size_t>(x)];
    const float a1 = across.weights[2 * static_cast<std::size_t>(x) + 1];
    out[2 * x] = source[s] * a0 + source[s + 2] * a1;
    out[2 * x + 1] = source[s + 1] * a0 + source[s + 3] * a1;
  }
  for (; x < width; ++x) {
    const int s = 2 * across.first[static_cast<std::size_t>(x)];
    out[2 * x] = source[s];
    out[2 * x + 1] = source[s + 1];
  }
}

// The taps of an enlargement and how its vectors take their scale.
struct Enlargement {
  LinearTaps across;
  LinearTaps down;
  float sx;
  float sy;
  float added;  // -0 leaves every product as it is; +0 turns a negative zero positive
};

Enlargement EnlargementOf(cv::Size from, cv::Size to, float sx, float sy, EnlargedVectors vectors) {
  return {TapsAlong(from.width, to.width, true), TapsAlong(from.height, to.height, false), sx, sy,
          vectors == EnlargedVectors::kConvertTo ? 0.0f : -0.0f};
}

// Rows [rows.start, rows.end) of the enlargement: each source row is interpolated along the row,
// then each pair of rows blended. The band keeps the two source rows it interpolated last, which
// the next destination rows mostly blend again.
void EnlargeRows(const cv::Mat& flow, cv::Mat& resized, const Enlargement& e, const cv::Range& rows) {
  const int width = resized.cols;
  const LinearTaps& across = e.across;
  const LinearTaps& down = e.down;
  const float sx = e.sx;
  const float sy = e.sy;
  const float added = e.added;
  std::vector<float> interpolated[2];
  int held[2] = {-1, -1};  // the source row each buffer holds
  for (std::vector<float>& row : interpolated) row.resize(2 * static_cast<std::size_t>(width));
  for (int y = rows.start; y < rows.end; ++y) {
    const int first = down.first[static_cast<std::size_t>(y)];
    const int wanted[2] = {std::clamp(first, 0, flow.rows - 1), std::clamp(first + 1, 0, flow.rows - 1)};
    const float* blended[2];
    for (int k = 0; k < 2; ++k) {
      int buffer = held[0] == wanted[k] ? 0 : (held[1] == wanted[k] ? 1 : -1);
      if (buffer < 0) {
        // The buffer the other row of this destination row does not use.
        buffer = k == 0 ? (held[1] == wanted[1] ? 0 : 1) : (blended[0] == interpolated[0].data() ? 1 : 0);
        InterpolateAcross(flow.ptr<float>(wanted[k]), across, width, interpolated[buffer].data());
        held[buffer] = wanted[k];
      }
      blended[k] = interpolated[buffer].data();
    }
    const float b0 = down.weights[2 * static_cast<std::size_t>(y)];
    const float b1 = down.weights[2 * static_cast<std::size_t>(y) + 1];
    float* v = resized.ptr<float>(y);
    for (int x = 0; x < 2 * width; x += 2) {
      const float u = blended[0][x] * b0 + blended[1][x] * b1;
      const float w = blended[0][x + 1] * b0 + blended[1][x + 1] * b1;
      v[x] = u * sx + added;
      v[x + 1] = w * sy + added;
    }
  }
}

}  // namespace

void EnlargeFlowLinear(const cv::Mat& flow, cv::Mat& resized, float sx, float sy, EnlargedVectors vectors) {
  const Enlargement e = EnlargementOf(flow.size(), resized.size(), sx, sy, vectors);
  ForRows(resized.rows, resized.cols, [&](const cv::Range& rows) { EnlargeRows(flow, resized, e, rows); });
}

void EnlargeFlowPairLinear(const cv::Mat (&flows)[2], cv::Mat (&resized)[2], float sx, float sy,
                           EnlargedVectors vectors) {
  const Enlargement e = EnlargementOf(flows[0].size(), resized[0].size(), sx, sy, vectors);
  const int rows = resized[0].rows;
  ForRows(2 * rows, resized[0].cols, [&](const cv::Range& range) {
    for (int which = 0; which < 2; ++which) {
      const int begin = std::max(range.start - which * rows, 0);
      const int end = std::min(range.end - which * rows, rows);
      if (begin < end) EnlargeRows(flows[which], resized[which], e, cv::Range(begin, end));
    }
  });
}

}  // namespace quorbelix
