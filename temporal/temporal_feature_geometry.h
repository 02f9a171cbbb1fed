#pragma once
// Temporal feature geometry: holds the generated eye and mouth contours of the current 512 x 512
// edited crop on a smooth path through neighbouring frames and applies the correction as a
// fold-free local warp of the crop, its 64 x 64 map and its 203 landmarks.
//
// Coordinates are crop pixels, column x and row y from the top-left pixel. A point is inside the
// crop when both coordinates are finite and lie in [0, 511]. Feature 0 is the first eye (ring 0..23,
// corners 0 and 12, centre 197), feature 1 the second eye (ring 24..47, corners 24 and 36, centre
// 198), feature 2 the mouth (outer lip 48..83 with corners 48 and 66, inner lip 84..107).
//
// Everything here is pure and runs on the calling thread; failures are Status values and the
// caller's result changes only on success.

#include <cstdint>
#include <opencv2/core.hpp>
#include <span>
#include <vector>

#include "core/status.h"
#include "detail/features/uhd_feature_geometry.h"
#include "imaging/row_blocks.h"
#include "temporal/feature_motion_smoothing.h"

namespace quorbelix {

// One neighbour frame, owned by the caller. offset is the neighbour frame minus the current frame.
// Only in-crop tests, widths, openings and edits measured in each feature's own frame are read from
// geometry, so it need not be registered to the current crop. weight is clamped to [0, 1]; a value
// that is not finite counts as 0.
struct TemporalFeatureObservation {
  std::int32_t offset = 0;
  UhdFeatureGeometry geometry;
  bool usable = false;
  double weight = 0.0;
};

// displacement is backward: output pixel p shows the input at p + displacement(p); empty when
// nothing moved. declined_regions counts features and correction attempts not applied in full.
struct TemporalFeatureGeometryResult {
  cv::Mat image;  // 512 x 512, CV_32FC3
  cv::Mat map;    // 64 x 64, CV_32FC1
  std::vector<Point2d> landmarks;
  cv::Mat displacement;  // 512 x 512, CV_32FC2, or empty
  std::int32_t accepted_regions = 0;
  std::int32_t declined_regions = 0;
  std::int32_t changed_regions = 0;
  std::uint64_t moved_pixels = 0;
  double max_generator_px = 0.0;
  double applied_fraction = 0.0;
};

inline constexpr const char* kFeatureGeometryInvalidMessage =
    "Invalid temporal feature image, mode or strength";
inline constexpr const char* kFeatureGeometryCancelledMessage = "Feature geometry cancelled";
inline constexpr const char* kFeatureGeometryAllocationMessage = "Feature geometry allocation failed";

// Stabilises the current edited crop. image is 512 x 512 CV_32FC3 and map 64 x 64 CV_32FC1, both
// finite; mode is the temporal consistency control (0 off, 1, 2); suppressed turns the stage off for
// this render. Code 7 for a bad mode, smoothing, image or map; code 1 "Feature geometry cancelled"
// when cancel answers true or throws; code 11 on allocation failure or another standard exception.
// A neighbour or feature that cannot be used is left out and counted, never an error.
Status StabilizeTemporalFeatureGeometry(const UhdFeatureGeometry& current, const cv::Mat& image,
                                        const cv::Mat& map,
                                        std::span<const TemporalFeatureObservation> observations,
                                        std::int32_t mode, bool suppressed,
                                        TemporalFeatureGeometryResult& result, const CancelCallback& cancel,
                                        const FeatureMotionSmoothing& smoothing);

namespace feature_geometry {

// The contour of one feature read from one 203-point set. axis runs from the first corner to the
// second; normal is (-axis.y, axis.x); opening is the largest lid or lip gap across the axis.
struct Feature {
  cv::Point2d centre;
  cv::Point2d axis;
  cv::Point2d normal;
  double width = 0.0;
  double opening = 0.0;
  bool valid = false;
};

// Invalid unless the span holds 203 points, every ring point of the feature is inside the crop,
// the width lies in [4, 230], the opening is at most 1.2 x width and, for the mouth, every inner-lip
// point lies at most 3 px outside the outer lip.
Feature Read(std::span<const Point2d> points, int feature);

// Read without the mouth's inner-lip containment test: how the source side reads a contour.
Feature ReadContour(std::span<const Point2d> points, int feature);

// Similarity of a candidate to a reference in [0, 1]: 0 unless both are valid; full when both are
// equally open or closed, the width ratio lies in [0.7, 1.45] and the aspects agree within 0.064.
double Membership(const Feature& reference, const Feature& candidate, int feature);

}  // namespace feature_geometry
}  // namespace quorbelix
