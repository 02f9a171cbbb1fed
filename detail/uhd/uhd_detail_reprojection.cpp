/*
 * Formats the reprojection's diagnostics and supplies the pixel-level building blocks: clamped
 * samplers, a cancellable row loop and an in-place relaxation. The samplers read float images
 * through raw row pointers and check neither type nor size, so callers must pass non-empty images
 * with the expected channels. They bound the position before turning it into an index, which keeps
 * reads inside the image even for NaN or infinite coordinates. The row loop and the relaxation
 * poll for cancellation between batches of work and leave what they have already written in place,
 * so a cancelled output is partial.
 */
#include "detail/uhd/uhd_detail_reprojection.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>

#include "imaging/all_finite.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

std::string FormatUhdDetailReprojectionTimings(const UhdDetailReprojectionDiagnostics& d) {
  std::ostringstream out;
  // The classic locale keeps the decimal point and leaves digits ungrouped whatever the global
  // locale is, so the line parses the same everywhere.
  out.imbue(std::locale::classic());
  out << std::fixed << std::setprecision(3);
  out << "optical_flow_ms=" << d.optical_flow_ms << " resize_ms=" << d.resize_ms
      << " detail_fusion_ms=" << d.detail_fusion_ms << " output_copy_ms=" << d.output_copy_ms
      << " total_ms=" << d.total_ms << " parallel_row_stages=" << d.parallel_row_stages
      << " flow_abort_stall_ms=" << d.flow_abort_stall_ms
      << " enhanced_detail_coverage=" << d.enhanced_detail_coverage
      << " enhanced_fine_coverage=" << d.enhanced_fine_coverage
      << " source_preserving=" << (d.source_preserving ? 1 : 0)
      << " feature_visibility_ms=" << d.feature_visibility_ms
      << " active_feature_regions=" << d.active_feature_regions
      << " fallback_feature_regions=" << d.fallback_feature_regions
      << " rejected_feature_pixels=" << d.rejected_feature_pixels
      << " guided_iris_pixels=" << d.guided_iris_pixels << " source_only_mouth=" << d.source_only_mouth
      << " source_only_eyes=" << d.source_only_eyes
      << " source_only_guided_regions=" << d.source_only_guided_regions
      << " source_only_rejected_regions=" << d.source_only_rejected_regions
      << " head_pose_coverage=" << (d.head_pose_coverage ? 1 : 0)
      << " automatic_mouth_fallback=" << d.automatic_mouth_fallback
      << " automatic_mouth_distortion=" << d.automatic_mouth_distortion
      << " automatic_mouth_generated_cells=" << d.automatic_mouth_generated_cells
      << " automatic_detail_mean_weight=" << d.automatic_detail_mean_weight
      << " source_only_boundary_carried_regions=" << d.source_only_boundary_carried_regions
      << " unreliable_source_regions=" << d.unreliable_source_regions
      << " region_reliability=" << d.region_reliability[0] << ',' << d.region_reliability[1] << ','
      << d.region_reliability[2] << " region_gates=" << UhdShapeGateName(d.region_gates[0]) << ','
      << UhdShapeGateName(d.region_gates[1]) << ',' << UhdShapeGateName(d.region_gates[2])
      << " automatic_contact_exclusion=" << d.automatic_contact_exclusion;
  return out.str();
}

namespace {

struct ClampedTap {
  int i0;
  int i1;
  float t;
};

ClampedTap Clamp(float v, int size) {
  const float f = std::floor(v);
  // A non-finite or far-off position lands on the nearest edge.
  const int i = !(f >= 0.0f) ? 0 : (f >= static_cast<float>(size - 1) ? size - 1 : static_cast<int>(f));
  // The fraction is taken from the clamped index, so a position left of the image gives 0. Past
  // the right edge it gives 1, but both taps are then the last pixel, so the edge value results
  // either way. A NaN survives the clamp and is replaced by 0 below.
  const float t = std::clamp(v - static_cast<float>(i), 0.0f, 1.0f);
  return {i, std::min(i + 1, size - 1), std::isfinite(t) ? t : 0.0f};
}

// A GCC and Clang vector type of four floats: arithmetic, comparisons and the conditional operator
// work lane by lane.
typedef float Float4 __attribute__((vector_size(16)));

float Keys(float t) {
  // The weight is 1 at distance 0 and 0 at distances 1 and 2, so sampling on a pixel centre
  // returns that pixel. Halfway between two pixels the four taps weigh -0.0625, 0.5625, 0.5625 and
  // -0.0625, which sum to 1.
  t = std::abs(t);
  if (t < 1.0f) return (1.5f * t - 2.5f) * t * t + 1.0f;
  if (t < 2.0f) return ((-0.5f * t + 2.5f) * t - 4.0f) * t + 2.0f;
  return 0.0f;
}

}  // namespace

void SampleClampedBilinear(const cv::Mat& image, float x, float y, float* out) {
  const int channels = image.channels();
  const ClampedTap cx = Clamp(x, image.cols);
  const ClampedTap cy = Clamp(y, image.rows);
  const float* r0 = image.ptr<float>(cy.i0);
  const float* r1 = image.ptr<float>(cy.i1);
  for (int c = 0; c < channels; ++c) {
    // Each of the two rows is blended horizontally first, then the two results vertically.
    const float top = r0[cx.i0 * channels + c] * (1.0f - cx.t) + r0[cx.i1 * channels + c] * cx.t;
    const float bottom = r1[cx.i0 * channels + c] * (1.0f - cx.t) + r1[cx.i1 * channels + c] * cx.t;
    out[c] = top * (1.0f - cy.t) + bottom * cy.t;
  }
}

cv::Vec2f Bilinear(const cv::Mat& image, float x, float y) {
  cv::Vec2f v;
  // The sampler writes as many values as the image has channels and this vector holds two, so a
  // wider image would write past its end.
  SampleClampedBilinear(image, x, y, v.val);
  return v;
}

cv::Vec3f SampleSourceRgb(const cv::Mat& image, float x, float y) {
  // Positions far outside the image see only its edge; bounding them keeps the tap indices in range.
  constexpr float kFar = 1.0e6f;
  // Both infinities fall back to 0 here like NaN, and not to the edge they point at; only finite
  // positions are clamped.
  x = std::isfinite(x) ? std::clamp(x, -kFar, kFar) : 0.0f;
  y = std::isfinite(y) ? std::clamp(y, -kFar, kFar) : 0.0f;
  const int bx = static_cast<int>(std::floor(x));
  const int by = static_cast<int>(std::floor(y));
  float wx[4];
  float wy[4];
  int ix[4];
  int iy[4];
  for (int k = 0; k < 4; ++k) {
    // Only the index is clamped; the weight below keeps the tap's true distance. At x = 0.5 the
    // taps -1, 0, 1, 2 read columns 0, 0, 1, 2, so the edge pixel repeats and the weights still
    // sum to 1.
    ix[k] = std::clamp(bx - 1 + k, 0, image.cols - 1);
    iy[k] = std::clamp(by - 1 + k, 0, image.rows - 1);
    wx[k] = Keys(x - static_cast<float>(bx - 1 + k));
    wy[k] = Keys(y - static_cast<float>(by - 1 + k));
  }
  // The three channels of a tap side by side in the lanes of one vector (the fourth lane is
  // unused): each lane takes its channel's products, sums, minimum and maximum in the taps' order,
  // with std::min's and std::max's choice of operand, so the lanes hold the one-channel values.
  Float4 sum = {0.0f, 0.0f, 0.0f, 0.0f};
  // Starting from the opposite extremes lets the first tap replace both bounds.
  Float4 lo = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
  Float4 hi = -lo;
  for (int j = 0; j < 4; ++j) {
    const float* row = image.ptr<float>(iy[j]);
    for (int i = 0; i < 4; ++i) {
      const float* p = row + ix[i] * 3;
      const Float4 v = {p[0], p[1], p[2], 0.0f};
      sum += (wx[i] * wy[j]) * v;
      lo = v < lo ? v : lo;
      hi = hi < v ? v : hi;
    }
  }
  // The negative outer weights can overshoot: taps 0, 1, 1, 1 sampled halfway sum to 1.0625, which
  // the tap range holds to 1. This prevents halos without limiting the image to 0..1.
  return {std::clamp(sum[0], lo[0], hi[0]), std::clamp(sum[1], lo[1], hi[1]),
          std::clamp(sum[2], lo[2], hi[2])};
}

cv::Vec3f SampleDecodedRgbCubic(const cv::Mat& image, double x, double y) {
  auto taps = [](double v, int size, int* index, double* w) {
    // The position itself is clamped, so at or beyond the last column the fraction is 0 and the
    // edge pixel is returned exactly.
    v = std::isfinite(v) ? std::clamp(v, 0.0, static_cast<double>(size - 1)) : 0.0;
    const double f = std::floor(v);
    const double t = v - f;
    const int i = static_cast<int>(f);
    const double u = t + 1.0;
    const double s = 1.0 - t;
    // This is the cubic with a = -0.75, sharper than the kernel above; u and s are the distances
    // to the first and third taps. Halfway, the weights are -0.09375, 0.59375, 0.59375 and
    // -0.09375. The last one is the remainder, so they sum to 1 up to rounding.
    w[0] = ((-0.75 * u + 3.75) * u - 6.0) * u + 3.0;
    w[1] = (1.25 * t - 2.25) * t * t + 1.0;
    w[2] = (1.25 * s - 2.25) * s * s + 1.0;
    w[3] = 1.0 - w[0] - w[1] - w[2];
    for (int k = 0; k < 4; ++k) index[k] = std::clamp(i - 1 + k, 0, size - 1);
  };
  int ix[4];
  int iy[4];
  double wx[4];
  double wy[4];
  taps(x, image.cols, ix, wx);
  taps(y, image.rows, iy, wy);
  double sum[3] = {0.0, 0.0, 0.0};
  for (int j = 0; j < 4; ++j) {
    const float* row = image.ptr<float>(iy[j]);
    for (int i = 0; i < 4; ++i) {
      const float* p = row + ix[i] * 3;
      const double w = wx[i] * wy[j];
      for (int c = 0; c < 3; ++c) sum[c] += w * p[c];
    }
  }
  // The limit is the 0..1 range and not the taps' own range, so overshoot next to an edge is kept
  // where it fits.
  return {static_cast<float>(std::clamp(sum[0], 0.0, 1.0)), static_cast<float>(std::clamp(sum[1], 0.0, 1.0)),
          static_cast<float>(std::clamp(sum[2], 0.0, 1.0))};
}

bool FiniteMatrix(const cv::Mat& m) { return AllFinite(m); }

Status ForGeneratorRows(const UhdDetailExecutionOptions& options, std::int32_t* parallel_row_stages,
                        const std::function<void(int row)>& body) {
  bool ran_parallel = false;
  Status status;
  // Blocks run to their full length, so the grid side must stay a multiple of the block size or
  // body would receive rows past the end.
  for (int first = 0; first < kUhdDetailGrid; first += kRowBlockSize) {
    if (CancelRequested(options.cancel)) {
      status = Status::Error(StatusCode::kCancelled, kUhdDetailCancelledMessage);
      break;
    }
    if (options.serial_rows) {
      for (int row = first; row < first + kRowBlockSize; ++row) body(row);
    } else {
      // Rows of one block may run at the same time, so body must not depend on another row of its
      // block or write to shared data unguarded. The range is local to the block: r = 5 in the
      // block starting at 128 is row 133.
      ParallelForRows(cv::Range(0, kRowBlockSize), [&](const cv::Range& range) {
        for (int r = range.start; r < range.end; ++r) body(first + r);
      });
      ran_parallel = true;
    }
  }
  // Counts once per call however many blocks ran, including a call cancelled after its first
  // parallel block.
  if (ran_parallel && parallel_row_stages != nullptr) ++*parallel_row_stages;
  return status;
}

bool FillGeneratedPullCells(cv::Mat& field, const cv::Mat& weight, const CancelCallback& cancel) {
  if (CancelRequested(cancel)) return false;
  const int n = field.rows;
  if (n < 3 || field.cols < 3) return true;
  std::vector<cv::Point> cells;
  // The outermost rows and columns are left out because they lack a neighbour; they stay fixed,
  // whatever their weight.
  for (int y = 1; y + 1 < n; ++y) {
    const float* w = weight.ptr<float>(y);
    for (int x = 1; x + 1 < field.cols; ++x) {
      if (w[x] > 0.999f) cells.emplace_back(x, y);
    }
  }
  if (cells.empty()) return true;
  constexpr int kMaxSweeps = 400;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    if (sweep % 50 == 0 && CancelRequested(cancel)) return false;
    bool changed = false;
    for (const cv::Point& c : cells) {
      // Left and up may already hold this sweep's values, so the visiting order affects the result
      // and the loop can't be split across threads unchanged. Neighbours that were not collected
      // never change and act as the boundary: a lone cell between 0, 0, 4 and 4 becomes 2 in the
      // first sweep, and the second sweep ends the loop.
      const cv::Vec2f left = field.at<cv::Vec2f>(c.y, c.x - 1);
      const cv::Vec2f right = field.at<cv::Vec2f>(c.y, c.x + 1);
      const cv::Vec2f up = field.at<cv::Vec2f>(c.y - 1, c.x);
      const cv::Vec2f down = field.at<cv::Vec2f>(c.y + 1, c.x);
      const cv::Vec2f mean = (left + right + up + down) * 0.25f;
      cv::Vec2f& here = field.at<cv::Vec2f>(c.y, c.x);
      // The comparison is exact, with no tolerance. A NaN mean differs from everything, itself
      // included, so it keeps the loop going to the sweep limit.
      if (mean[0] != here[0] || mean[1] != here[1]) changed = true;
      here = mean;
    }
    if (!changed) break;
  }
  return true;
}

}  // namespace quorbelix
