/*
 * Up to four keyframe samples are carried onto the current crop, each through its own map, and
 * merged by weight. The three sample-based entry points that work on pixels reduce their samples
 * to SampleViews, validate these, and let Factor decide per pixel how much each sample counts; the
 * edit flow variant runs the displacement one twice. Results are built in local matrices and
 * handed over only on success. ApplyKeyframeRegion stands apart and mixes two finished images
 * under a mask.
 */
#include "temporal/keyframe_interpolation.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "imaging/all_finite.h"
#include "imaging/cubic_resample.h"
#include "imaging/row_blocks.h"
#include "imaging/task_group.h"
#include "temporal/keyframe_motion.h"

namespace quorbelix {
namespace {

constexpr int kCrop = 512;
constexpr std::size_t kMaxSamples = 4;
// The small excess over one lets through weights that sum to one except for rounding.
constexpr double kMaxWeightSum = 1.000001;
const char* const kWeightSum = "Keyframe weights must sum to at most one.";

bool IsCrop(const cv::Mat& m, int type) { return m.type() == type && m.rows == kCrop && m.cols == kCrop; }
bool ValidAmount(double amount) { return std::isfinite(amount) && amount >= 0.0 && amount <= 1.0; }
bool ValidCount(std::size_t count) { return count >= 1 && count <= kMaxSamples; }

// What every sample kind shares: its map, mask and weight.
struct SampleView {
  // The pointers refer to the caller's samples, so a view must not outlive the span it was made
  // from.
  const cv::Mat* map;
  const cv::Mat* mask;
  double weight;
};

// The map's values are not checked here, because Factor drops coordinates that are NaN or outside
// the crop pixel by pixel.
bool ValidView(const SampleView& s) {
  return IsCrop(*s.map, CV_32FC2) && std::isfinite(s.weight) && s.weight >= 0.0 &&
         (s.mask->empty() || IsCrop(*s.mask, CV_32FC1));
}

// Works for any sample type with map, mask and weight members. The loop must bind by reference, or
// the stored addresses would point at a loop copy.
template <typename Sample>
std::vector<SampleView> Views(std::span<const Sample> samples) {
  std::vector<SampleView> views;
  for (const Sample& s : samples) views.push_back({&s.map, &s.mask, s.weight});
  return views;
}

// Expects weights that ValidView has accepted, so the callers validate the views first; a negative
// weight could otherwise hide an excessive one.
bool WeightsFit(const std::vector<SampleView>& views) {
  double sum = 0.0;
  for (const SampleView& v : views) sum += v.weight;
  return sum <= kMaxWeightSum;
}

// The sample's factor at (i, j), 0 when it does not take part there.
double Factor(const SampleView& s, int i, int j) {
  const cv::Vec2f p = s.map->at<cv::Vec2f>(i, j);
  // Written as a negated range test so that a NaN coordinate also counts as outside.
  if (!(p[0] >= 0.0f && p[0] <= 511.0f && p[1] >= 0.0f && p[1] <= 511.0f)) return 0.0;
  double g = s.weight;
  if (!s.mask->empty()) g *= std::clamp(static_cast<double>(s.mask->at<float>(i, j)), 0.0, 1.0);
  // A NaN mask value passes through std::clamp and makes g NaN; this comparison turns it into 0,
  // so the sample simply does not take part.
  return g > 0.0 ? g : 0.0;
}

ResampleOptions Resampling(CubicShape shape, ResampleClamp clamp) {
  ResampleOptions o;
  o.shape = shape;
  o.border = ResampleBorder::kReplicate;
  o.clamp = clamp;
  return o;
}

}  // namespace

// Warps every generation onto the crop, forms their weighted mean per pixel and moves the base
// towards it. On failure out keeps its previous content, unlike the outputs of the other sample
// functions, which are released at entry. As the work happens in a clone, out may be the same Mat
// as base.
Status InterpolateKeyframeGenerations(std::span<const KeyframeSample> samples, const cv::Mat& base,
                                      double amount, cv::Mat& out, const KeyframeExecutionOptions& options) {
  if (base.empty() || base.depth() != CV_32F || base.channels() > 4 || base.rows != kCrop ||
      base.cols != kCrop || !ValidAmount(amount) || !ValidCount(samples.size())) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid keyframe interpolation inputs.");
  }
  const std::vector<SampleView> views = Views(samples);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const cv::Mat* g = samples[k].generation;
    // The null test has to come first, since the following ones dereference g. Matching the base's
    // type is what lets the row loop use one channel count for all buffers.
    if (g == nullptr || g->type() != base.type() || g->size() != base.size() || !ValidView(views[k])) {
      return Status::Error(StatusCode::kInvalidArgument, "Invalid keyframe sample.");
    }
  }
  if (!WeightsFit(views)) return Status::Error(StatusCode::kInvalidArgument, kWeightSum);

  std::vector<cv::Mat> warped(samples.size());
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const Status s = ResampleRemap(*samples[k].generation, samples[k].map,
                                   Resampling(kDecodedCubicShape, ResampleClamp::kUnit), warped[k]);
    if (!s.ok()) return s;
  }
  cv::Mat result = base.clone();
  const int channels = base.channels();
  // Rows may run on several threads. Each gathers its verdict locally and touches the shared flag
  // only on failure; relaxed order is enough because the flag only ever changes to false and is
  // read after the loop.
  std::atomic<bool> finite{true};
  ForEachCropRow(options, [&](int i) {
    float* o = result.ptr<float>(i);
    bool row_finite = true;
    for (int j = 0; j < kCrop; ++j) {
      std::array<double, 4> sum{};
      double total = 0.0;
      for (std::size_t k = 0; k < views.size(); ++k) {
        const double g = Factor(views[k], i, j);
        if (g <= 0.0) continue;
        total += g;
        const float* w = warped[k].ptr<float>(i) + j * channels;
        for (int c = 0; c < channels; ++c) sum[static_cast<std::size_t>(c)] += g * w[c];
      }
      // Without a participating sample the base pixel stays as it is, and the division by total
      // below is avoided.
      if (total <= 0.0) continue;
      // The total sets how far the base moves, the normalised mean sets where to. Factors 0.5 and
      // 0.25 with values 0.8 and 0.2 give a mean of 0.45 / 0.75 = 0.6; at amount 1 a base of 0.4
      // moves by 0.75 x 0.2 to 0.55. The cap matters because weights may sum slightly above one.
      const double e = std::min(total, 1.0) * amount;
      for (int c = 0; c < channels; ++c) {
        float& value = o[j * channels + c];
        value = static_cast<float>(value + e * (sum[static_cast<std::size_t>(c)] / total - value));
        row_finite = row_finite && std::isfinite(value);
      }
    }
    if (!row_finite) finite.store(false, std::memory_order_relaxed);
  });
  if (!finite.load()) return Status::Error(StatusCode::kInternal, "Keyframe interpolation is not finite.");
  out = result;
  return Status::Ok();
}

// Returns the blend fraction that InterpolateKeyframeGenerations applies at each pixel for the
// same samples and amount, without warping anything. The two formulas have to stay in step. The
// generation pointers are not looked at here.
Status KeyframeGenerationAmount(std::span<const KeyframeSample> samples, double amount, cv::Mat& out,
                                const KeyframeExecutionOptions& options) {
  out.release();
  if (!ValidAmount(amount) || !ValidCount(samples.size())) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid keyframe amount inputs.");
  }
  const std::vector<SampleView> views = Views(samples);
  for (const SampleView& v : views) {
    if (!ValidView(v)) return Status::Error(StatusCode::kInvalidArgument, "Invalid keyframe sample.");
  }
  if (!WeightsFit(views)) return Status::Error(StatusCode::kInvalidArgument, kWeightSum);
  cv::Mat result(kCrop, kCrop, CV_32FC1);
  ForEachCropRow(options, [&](int i) {
    float* o = result.ptr<float>(i);
    for (int j = 0; j < kCrop; ++j) {
      double total = 0.0;
      // Where no sample takes part the total is 0, and so is the amount.
      for (const SampleView& v : views) total += Factor(v, i, j);
      o[j] = static_cast<float>(std::min(total, 1.0) * amount);
    }
  });
  out = result;
  return Status::Ok();
}

// Displacements are vectors, so resampling them at the mapped position is not enough: their
// components are still measured along the sample's axes. Each is therefore also multiplied by the
// inverse of its map's local Jacobian, which expresses it in current crop pixels, before the
// weighted mean is taken.
Status InterpolateKeyframeDisplacement(std::span<const KeyframeDisplacementSample> samples, double amount,
                                       cv::Mat& displacement, cv::Mat& weight,
                                       const KeyframeExecutionOptions& options) {
  displacement.release();
  weight.release();
  if (!ValidAmount(amount) || !ValidCount(samples.size())) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid keyframe displacement inputs.");
  }
  const std::vector<SampleView> views = Views(samples);
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const cv::Mat* d = samples[k].displacement;
    if (d == nullptr || !IsCrop(*d, CV_32FC2) || !AllFinite(*d) || !ValidView(views[k])) {
      return Status::Error(StatusCode::kInvalidArgument, "Invalid keyframe displacement sample.");
    }
  }
  if (!WeightsFit(views)) return Status::Error(StatusCode::kInvalidArgument, kWeightSum);

  std::vector<cv::Mat> warped(samples.size());
  for (std::size_t k = 0; k < samples.size(); ++k) {
    const Status s = ResampleRemap(*samples[k].displacement, samples[k].map,
                                   Resampling(CubicShape{0.0, 0.5}, ResampleClamp::kContributing), warped[k]);
    if (!s.ok()) return s;
  }
  // Pixels that no sample reaches keep a zero vector and zero weight.
  cv::Mat vectors(kCrop, kCrop, CV_32FC2, cv::Scalar(0, 0));
  cv::Mat weights(kCrop, kCrop, CV_32FC1, cv::Scalar(0));
  std::atomic<bool> finite{true};
  ForEachCropRow(options, [&](int i) {
    // Neighbours are clamped to the crop. The spans used as divisors below are then 2 inside and 1
    // at a border, never 0.
    const int up = std::max(i - 1, 0);
    const int down = std::min(i + 1, kCrop - 1);
    cv::Vec2f* v = vectors.ptr<cv::Vec2f>(i);
    float* w = weights.ptr<float>(i);
    bool row_finite = true;
    for (int j = 0; j < kCrop; ++j) {
      const int left = std::max(j - 1, 0);
      const int right = std::min(j + 1, kCrop - 1);
      double sx = 0.0;
      double sy = 0.0;
      double total = 0.0;
      for (std::size_t k = 0; k < views.size(); ++k) {
        const double g = Factor(views[k], i, j);
        if (g <= 0.0) continue;
        // The map's Jacobian by central differences (one-sided at the borders).
        const cv::Mat& map = *views[k].map;
        const cv::Vec2f dx = (map.at<cv::Vec2f>(i, right) - map.at<cv::Vec2f>(i, left)) / float(right - left);
        const cv::Vec2f dy = (map.at<cv::Vec2f>(down, j) - map.at<cv::Vec2f>(up, j)) / float(down - up);
        // The Jacobian is [a b; c d], with a and c the change of the map's x and y per column, b
        // and d per row.
        const double a = dx[0], b = dy[0], c = dx[1], d = dy[1];
        const double det = a * d - b * c;
        // Skips the sample where its map folds over, mirrors or collapses, and where the
        // determinant is NaN. It then adds nothing to total either, so the remaining samples are
        // normalised among themselves.
        if (!(det > 1e-6)) continue;
        const cv::Vec2f f = warped[k].at<cv::Vec2f>(i, j);
        // For a map that doubles distances, a = d = 2, b = c = 0 and det = 4, so a sampled vector
        // (4, 2) becomes (2, 1).
        sx += g * (d * f[0] - b * f[1]) / det;
        sy += g * (-c * f[0] + a * f[1]) / det;
        total += g;
      }
      if (total <= 0.0) continue;
      // The vector is the full mean, not scaled by amount or coverage; those go only into the
      // weight, so scaling the vector as well would count them twice for a user of both.
      v[j] = cv::Vec2f(static_cast<float>(sx / total), static_cast<float>(sy / total));
      w[j] = static_cast<float>(std::min(total, 1.0) * amount);
      row_finite = row_finite && std::isfinite(v[j][0]) && std::isfinite(v[j][1]);
    }
    if (!row_finite) finite.store(false, std::memory_order_relaxed);
  });
  if (!finite.load()) return Status::Error(StatusCode::kInternal, "Keyframe displacement is not finite.");
  displacement = vectors;
  weight = weights;
  return Status::Ok();
}

// Runs InterpolateKeyframeDisplacement once per direction with the same maps, masks and weights.
// The weight depends on those and on amount but not on the vectors, so both runs produce the same
// one and the first is returned for both.
Status InterpolateKeyframeEditFlow(std::span<const KeyframeEditFlowSample> samples, double amount,
                                   cv::Mat& first, cv::Mat& second, cv::Mat& weight) {
  first.release();
  second.release();
  weight.release();
  if (!ValidAmount(amount) || !ValidCount(samples.size())) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid keyframe edit flow inputs.");
  }
  std::vector<KeyframeDisplacementSample> firsts;
  std::vector<KeyframeDisplacementSample> seconds;
  for (const KeyframeEditFlowSample& s : samples) {
    if (s.first == nullptr || s.second == nullptr) {
      return Status::Error(StatusCode::kInvalidArgument, "Invalid keyframe edit flow sample.");
    }
    firsts.push_back({s.first, s.map, s.mask, s.weight});
    seconds.push_back({s.second, s.map, s.mask, s.weight});
  }
  cv::Mat first_field;
  cv::Mat first_weight;
  cv::Mat second_field;
  cv::Mat second_weight;
  // The two directions at the same time; the first direction's failure comes first.
  Status first_status;
  Status second_status;
  {
    // The task writes to locals through references, so Wait must come before any of them is read
    // and before they go out of scope. The second direction runs on the calling thread meanwhile.
    TaskGroup directions;
    directions.Run([&] {
      first_status = InterpolateKeyframeDisplacement(firsts, amount, first_field, first_weight, {});
    });
    second_status = InterpolateKeyframeDisplacement(seconds, amount, second_field, second_weight, {});
    directions.Wait();
  }
  // The outputs are assigned only after both checks, so a failure in one direction leaves all
  // three empty.
  if (!first_status.ok()) return first_status;
  if (!second_status.ok()) return second_status;
  first = first_field;
  second = second_field;
  weight = first_weight;
  return Status::Ok();
}

// Computes a + region x (b - a) for square images of up to 512 pixels a side. The region is 512 x
// 512 whatever the image size, and is shrunk to fit.
Status ApplyKeyframeRegion(const cv::Mat& a, const cv::Mat& b, const cv::Mat& region, cv::Mat& out) {
  if (a.empty() || a.depth() != CV_32F || a.channels() > 4 || a.rows != a.cols || a.cols > kCrop ||
      b.type() != a.type() || b.size() != a.size() || !IsCrop(region, CV_32FC1) || !AllFinite(region) ||
      !UnitRange(region)) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid keyframe region inputs.");
  }
  cv::Mat mask = ClampUnit(region);
  // Area interpolation averages the mask pixels that each smaller pixel covers. For a 256 image
  // that is a 2 x 2 block, so a block half inside the region gives 0.5 instead of a hard step.
  if (a.cols != kCrop) cv::resize(mask, mask, a.size(), 0, 0, cv::INTER_AREA);
  cv::Mat result = a.clone();
  const int channels = a.channels();
  ForRows(a.rows, a.cols, [&](const cv::Range& rows) {
    for (int i = rows.start; i < rows.end; ++i) {
      const float* m = mask.ptr<float>(i);
      const float* pb = b.ptr<float>(i);
      float* o = result.ptr<float>(i);
      for (int j = 0; j < a.cols; ++j) {
        for (int c = 0; c < channels; ++c) {
          float& v = o[j * channels + c];
          // v starts as a's value because result is a clone. With a = 0.2, b = 0.6 and a mask of
          // 0.25 it becomes 0.3; a mask of 0 leaves it unchanged. One mask value serves all
          // channels.
          v = v + m[j] * (pb[j * channels + c] - v);
        }
      }
    }
  });
  // Assigned last, so out may be the same Mat as a or b.
  out = result;
  return Status::Ok();
}

}  // namespace quorbelix
