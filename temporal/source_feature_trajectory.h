#pragma once
// Source feature trajectory: stabilises the generated eye and mouth contours of the current edited
// crop with the neighbouring source frames added as observations, and, with anchor transport,
// rebuilds the current frame's photographed (source) eye and mouth landmarks from the neighbouring
// source frames. Each neighbour's landmarks are carried into the current source crop through the
// neighbour's alignment transform and a dense flow between the two crops, combined with the
// measured landmarks by a robust consensus and accepted only as far as the source-only reference
// maps built from them stay regular.
//
// Landmark coordinates are those of the 512 x 512 crop the landmark sets live in; landmark
// coordinates + origin are pixel coordinates in a frame's source image. Everything runs on the
// calling thread (the dense flow may use the GPU); failures are Status values and the caller's
// result changes only on success.

#include <array>
#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <span>
#include <vector>

#include "core/status.h"
#include "detail/features/uhd_feature_geometry.h"
#include "imaging/row_blocks.h"
#include "temporal/feature_motion_smoothing.h"
#include "temporal/temporal_feature_geometry.h"

namespace quorbelix {

// One frame's source side. transform is a row-major 3 x 3 affine map from this frame's image
// pixels to the current frame's image pixels (the identity for the current frame itself).
struct SourceFeatureFrame {
  cv::Mat image;  // 512 x 512, CV_32FC3
  UhdFeatureGeometry geometry;
  Point2d origin;
  std::array<double, 9> transform{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
};

// One neighbour source frame. sources_match is read only when match_decided is set; otherwise the
// content test of the two crops decides. weight must be finite and above 0; above 1 counts as 1.
struct SourceFeatureObservation {
  std::int32_t offset = 0;
  SourceFeatureFrame frame;
  bool usable = false;
  bool sources_match = false;
  bool match_decided = false;
  double weight = 0.0;
};

struct SourceFeatureTrajectoryResult {
  TemporalFeatureGeometryResult geometry;
  std::vector<Point2d> source_landmarks;
  bool retryable_failure = false;
  std::int32_t considered = 0;
  std::int32_t references = 0;
  std::int32_t accepted_source_regions = 0;
  std::int32_t rejected_source_regions = 0;
  std::int32_t anchor_neighbors = 0;
  std::int32_t rejected_anchor_neighbors = 0;
  std::uint64_t transported_anchors = 0;
  std::uint64_t rejected_anchor_correspondences = 0;
  double mean_anchor_adjustment = 0.0;
  double correspondence_ms = 0.0;
  double total_ms = 0.0;
};

inline constexpr const char* kSourceTrajectoryInvalidMessage = "Invalid source feature trajectory input";
inline constexpr const char* kSourceTrajectoryCancelledMessage = "Source feature trajectory cancelled";
inline constexpr const char* kSourceTrajectoryAllocationMessage = "Source trajectory allocation failed";

// image, map, observations, mode and suppressed are those of StabilizeTemporalFeatureGeometry.
// Source neighbours take part when suppressed is clear, a smoothing value is above 0 and
// source_observations is not empty; anchor transport then rebuilds the source landmarks.
// Code 7 for invalid smoothing or an invalid current frame on that path; code 1 "Source feature
// trajectory cancelled" (or the dense flow's or reference maps' cancelled status); a failure of
// the temporal feature geometry is returned unchanged; code 11 "Source trajectory allocation
// failed" on allocation failure, or with the text of another standard exception. A bad neighbour
// ends its side's chain and is never an error; a failed flow sets retryable_failure.
Status ReconstructSourceFeatureTrajectory(const SourceFeatureFrame& current, const cv::Mat& image,
                                          const cv::Mat& map,
                                          std::span<const TemporalFeatureObservation> observations,
                                          std::span<const SourceFeatureObservation> source_observations,
                                          std::int32_t mode, bool suppressed,
                                          const FeatureMotionSmoothing& smoothing,
                                          SourceFeatureTrajectoryResult& result, const CancelCallback& cancel,
                                          bool anchor_transport);

namespace source_trajectory {

// The 2 x 3 affine part of a row-major 3 x 3 matrix: none unless all values are finite, the last
// row is (0, 0, 1) within 1e-12 and the determinant of the 2 x 2 part lies in [0.16, 6.25].
std::optional<cv::Matx23d> Affine(const std::array<double, 9>& m);

// The flow box around pixel points: 48 px before the smallest and 49 after the largest whole
// coordinate, at least 64 px per side, moved inside [0, 512) and clipped; empty when nothing
// remains.
cv::Rect Roi(std::span<const cv::Point2d> points);

// Bilinear sample of a CV_32FC2 matrix with the point clamped to the matrix and the second tap at
// min(first + 1, last index), with single-precision weights.
cv::Vec2f Sample(const cv::Mat& flow, cv::Point2d p);

// One position a landmark may take in the current frame; offset 0 is the measured landmark.
struct AnchorSample {
  std::int32_t offset = 0;
  cv::Point2d position;
  double weight = 0.0;
};

// One feature (eye 0, eye 1, mouth) during anchor transport. chain_weights[0] is the negative
// side, [1] the positive side; samples holds one list per listed landmark.
struct Region {
  int feature = 0;
  bool active = false;
  double smoothing = 0.0;
  std::vector<int> indices;
  feature_geometry::Feature source;
  feature_geometry::Feature neutral;
  feature_geometry::Feature edited;
  std::array<double, 2> chain_weights{1.0, 1.0};
  std::vector<std::vector<AnchorSample>> samples;
};

// The robust position of every listed landmark: weighted medians refined by four rounds of a
// shared scale, per-offset trust and Tukey's biweight. neighbours counts the distinct offsets
// still trusted; rejected the offsets -4..4 (not 0) whose trust fell to 0.
std::vector<cv::Point2d> AnchorConsensus(const Region& region, std::int32_t& neighbours,
                                         std::int32_t& rejected);

// Consensus and acceptance of the active regions in feature order: each region's source
// landmarks move toward the consensus, scaled by its smoothing, by the largest fraction (1, or a
// multiple of 1/16 found by bisection) whose source-only reference map stays regular; then
// mean_anchor_adjustment. edited are the stabilised edited landmarks. Returns the cancelled
// status of the reference maps when they were cancelled, else OK.
Status AcceptSourceRegions(std::span<const Region> regions, const UhdFeatureGeometry& current,
                           std::span<const Point2d> edited, SourceFeatureTrajectoryResult& working,
                           const CancelCallback& cancel);

}  // namespace source_trajectory
}  // namespace quorbelix
