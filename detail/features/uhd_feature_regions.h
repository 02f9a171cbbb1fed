#pragma once
// Internal working records of the feature stages: one feature read from a landmark set
// (`Feature`), the per-feature working record (`Region`) with its dilated support mask, and the
// masks and feathers built from them. Every image is 512 x 512 in crop pixels. Nothing here keeps
// state; every function may run on any thread.

#include <array>
#include <opencv2/core.hpp>
#include <vector>

#include "detail/features/uhd_feature_geometry.h"
#include "imaging/row_blocks.h"

namespace quorbelix::uhd {

// S(a, b, x) = t * t * (3 - 2t) with t = clamp((x - a) / (b - a), 0, 1), in single precision;
// a NaN gives 0.
inline float Smooth(float a, float b, float x) {
  float t = (x - a) / (b - a);
  if (!(t > 0.0f)) return 0.0f;
  if (t >= 1.0f) return 1.0f;
  return t * t * (3.0f - 2.0f * t);
}

// smoothstep(t) = t^2 (3 - 2t) with t clamped to 0..1 in double precision; a NaN gives 0.
inline double SmoothUnit(double t) {
  if (!(t > 0.0)) return 0.0;
  if (t >= 1.0) return 1.0;
  return t * t * (3.0 - 2.0 * t);
}

// One feature read from a 203-point landmark set. All zero (and both flags false) when fresh.
struct Feature {
  std::vector<cv::Point2f> outer;
  std::vector<cv::Point2f> inner;
  cv::Point2f centre{0.0f, 0.0f};  // midpoint of the two corners
  cv::Point2f iris{0.0f, 0.0f};    // eyes only
  float width = 0.0f;              // corner to corner
  float opening = 0.0f;            // largest gap across the inner contour, normal to the corners
  float iris_visibility = 0.0f;    // eyes only
  float reliability = 0.0f;
  UhdShapeGate gate = UhdShapeGate::kNone;
  bool usable = false;    // reliability > 0
  bool measured = false;  // points valid and size test passed
};

struct Region {
  Feature source;
  Feature neutral;
  Feature edited;
  Feature moved;             // source landmarks moved by the edit; filled by SourceOnlyRegionGeometry
  cv::Mat support;           // CV_8U, 255 inside the dilated feature
  cv::Mat weighted_feather;  // CV_32F, filled by Regions when changed
  bool changed = false;
  bool reliable = false;
  float reliability = 0.0f;
  UhdShapeGate gate = UhdShapeGate::kNone;
  float change_strength = 0.0f;
};

inline bool IsMouth(int index) { return index == 2; }

// The landmark index of the first point of a region's outer and inner contour, their lengths and
// the index of the second corner within the outer contour.
int OuterStart(int index);
int InnerStart(int index);
int OuterCount(int index);
int CornerIndex(int index);

Feature ReadFeature(std::span<const Point2d> landmarks, int index);

// The working scale of a region: the source width when fully reliable, else blended toward the
// largest of 4, the width and the sides of the outer contour's bounding rectangle.
float FeatureScale(const Feature& source);

// The source landmarks moved by the edit: source + edited - neutral, point by point.
std::vector<Point2d> MovedLandmarks(const UhdFeatureGeometry& geometry);

Status RegionGeometry(const UhdFeatureGeometry& geometry, int index, Region& region);
Status SourceOnlyRegionGeometry(const UhdFeatureGeometry& geometry, int index, Region& region);

// 255 inside the contour's polygon (at least three points), 0 elsewhere.
cv::Mat Mask(const std::vector<cv::Point2f>& contour);
// 1 inside the mask (its 255 pixels), falling to 0 at width (> 0) pixels outside it.
cv::Mat OutwardFeather(const cv::Mat& mask, float width);

// What Regions reads from the geometry alone: each region's RegionGeometry (with its status) and
// the outward feather of its support, made on first use and kept for the other Regions calls on
// the same geometry (the envelope's and the visibility's of one frame).
struct RegionShapes {
  std::array<bool, 3> built{false, false, false};
  std::array<Status, 3> status;
  std::array<Region, 3> regions;
  std::array<cv::Mat, 3> feathers;  // empty until a changed region needs it
};

// Reads the three regions and measures how much images a and b differ inside each support mask.
// shapes, when given, must have been used only with this geometry; it serves and keeps what the
// geometry alone gives, and the regions come out as without it.
Status Regions(const UhdFeatureGeometry& geometry, const cv::Mat& a, const cv::Mat& b,
               std::array<Region, 3>& regions, const CancelCallback& cancel, RegionShapes* shapes = nullptr);

// Signed distance of p to the polygon (positive inside); the largest float for an empty contour.
double SignedDistance(const std::vector<cv::Point2f>& contour, cv::Point2f p);

inline Status InvalidFeature() {
  return Status::Error(StatusCode::kInvalidArgument, kUhdFeatureInvalidMessage);
}
inline Status CancelledFeature() {
  return Status::Error(StatusCode::kCancelled, kUhdFeatureCancelledMessage);
}

}  // namespace quorbelix::uhd
