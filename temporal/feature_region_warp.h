#pragma once
// Internal to the temporal feature geometry: the per-call cancellation state, the shared shape
// comparison and fraction search, and the region warps that turn corrected contours into one
// backward displacement field applied to the crop, its map and its landmarks.

#include <cstdint>
#include <opencv2/core.hpp>
#include <span>
#include <vector>

#include "imaging/row_blocks.h"
#include "temporal/smoothstep.h"
#include "temporal/temporal_feature_geometry.h"

namespace quorbelix::feature_geometry {

inline constexpr int kCropSize = 512;
inline constexpr int kMapSize = 64;
inline constexpr double kMaxCorrectionPx = 1.5;

// Both coordinates finite and within [0, 511].
bool InsideCrop(const cv::Point2d& p);

// Polls the caller's callback; an answer of true or an exception marks the call cancelled for good.
class CancelState {
 public:
  explicit CancelState(const CancelCallback& cancel) : cancel_(cancel) {}
  bool Poll();
  bool cancelled() const { return cancelled_; }

 private:
  CancelCallback cancel_;
  bool cancelled_ = false;
};

// 1 for a closed eye or mouth, 0 for an open one (k is 2 for the eyes, 1.5 for the mouth).
double Closedness(double opening, int feature);

// True when both reads are valid, the width ratio after / before lies in [0.65, 1.55], the
// closedness differs by at most 0.5 and the aspects by at most 0.08.
bool ShapeKept(const Feature& before, const Feature& after, int feature);

// 1 when test(1) passes; otherwise bisects [0, 1] eight times and returns the lower end.
template <typename Test>
double LargestFraction(Test&& test) {
  if (test(1.0)) return 1.0;
  double lo = 0.0;
  double hi = 1.0;
  for (int step = 0; step < 8; ++step) {
    const double mid = 0.5 * (lo + hi);
    if (test(mid)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// One corrected feature as a local warp.
struct RegionWarp {
  std::int32_t feature = 0;
  bool has_centre = false;
  std::vector<cv::Point2f> hull;
  std::vector<cv::Point2f> eye_ring;
  std::vector<cv::Point2d> targets;
  std::vector<cv::Point2d> back_displacements;
  double margin = 0.0;
  cv::Rect roi;
};

// Builds the warp of feature f from its index list, its edited read and its corrections, writes
// the corrected positions into landmarks and counts the warp in changed_regions.
RegionWarp BuildRegionWarp(int feature, const std::vector<int>& indices, const Feature& edited_feature,
                           std::span<const Point2d> edited, const std::vector<cv::Point2d>& corrections,
                           TemporalFeatureGeometryResult& working);

enum class WarpOutcome { kApplied, kCancelled, kFallback };

// Merges the warps into the dense field, searches the largest acceptable fraction and, when one
// is found, resamples working.image, working.map and working.landmarks (which hold the input crop,
// the input map and the corrected landmarks on entry).
WarpOutcome ApplyRegionWarps(const cv::Mat& image, const cv::Mat& map, std::span<const Point2d> edited,
                             const std::vector<RegionWarp>& warps, TemporalFeatureGeometryResult& working,
                             CancelState& cancel);

}  // namespace quorbelix::feature_geometry
