#pragma once
// Internal feature-shape masks shared by the source-only support, the source-only warp and the
// reference maps. All images are 512 x 512 CV_32F in crop pixels.

#include <array>
#include <opencv2/core.hpp>
#include <span>
#include <vector>

#include "detail/features/uhd_feature_regions.h"

namespace quorbelix::uhd {

// Support of the features a policy leaves generated (eyes when eyes != 1, the mouth when
// mouth == 2), from their narrow source-only masks.
Status UnselectedFeatureSupport(const UhdFeatureGeometry& geometry, const UhdFeaturePixelPolicy& policy,
                                cv::Mat& out, const CancelCallback& cancel);
// The same, also handing over each unselected eye's narrow support (empty for an eye it did not
// build), which ClipCheekSupport subtracts.
Status UnselectedFeatureSupport(const UhdFeatureGeometry& geometry, const UhdFeaturePixelPolicy& policy,
                                cv::Mat& out, const CancelCallback& cancel,
                                std::array<cv::Mat, 2>* eye_supports);

// The support P (1 within a margin outside the union of the region's usable outer contours,
// falling to 0 over 3 px), the signed distance D to the source or moved outer contour (-1000
// outside rect) and the working rectangle.
void SourceOnlyMasks(const Region& region, cv::Mat& support, cv::Mat& distance, cv::Rect& rect,
                     bool moved_only, bool narrow, bool cheek);

// The working rectangle SourceOnlyMasks gives for these arguments, without measuring the masks.
cv::Rect SourceOnlyMaskRect(const Region& region, bool moved_only, bool narrow, bool cheek);

// One region's masks of SourceOnlyMasks, as one record.
struct SourceOnlyMaskSet {
  cv::Mat support;
  cv::Mat distance;
  cv::Rect rect;
};

// The moved-only and the joint masks of a region (SourceOnlyMasks with moved_only true and
// false), equal to those two calls; the outlines both measure are measured once. allocator, when
// given, makes the four planes where the joint rectangle holds the moved one.
void SourceOnlyMaskPair(const Region& region, bool narrow, bool cheek, SourceOnlyMaskSet& moved,
                        SourceOnlyMaskSet& joint, cv::MatAllocator* allocator = nullptr);

// For an Automatic mouth: removes the eyes from the support and, unless skip_mouth_clip, fades it
// out beyond the cheek outline.
void ClipCheekSupport(const UhdFeatureGeometry& geometry, int index, const UhdFeaturePixelPolicy& policy,
                      cv::Mat& support, bool skip_mouth_clip);

// What the clip reads from the geometry alone, so that several supports of one geometry are
// clipped without building the eyes' supports and the mouth's geometry again. applies is false
// when the source span is not 203 points or the cheek outline encloses less than 400 square
// pixels (the clip then leaves a support unchanged).
struct CheekClip {
  bool applies = false;
  std::vector<cv::Point2f> cheek;        // source landmarks 108..144
  std::vector<cv::Point2f> moved_cheek;  // their moved positions; empty when dropped
  std::array<cv::Mat, 2> eyes;           // each eye's narrow support; empty when its geometry failed
  std::array<cv::Mat, 2> eye_keeps;      // 1 - each eye's support; empty with it
  Region mouth;
  bool mouth_usable = false;
};

// eye_supports, when given, are the eyes' narrow supports already built from this geometry
// (UnselectedFeatureSupport's); an empty one is built here.
CheekClip PrepareCheekClip(const UhdFeatureGeometry& geometry,
                           const std::array<cv::Mat, 2>* eye_supports = nullptr);

// ClipCheekSupport with the prepared clip of the same geometry: the same support.
void ClipCheekSupport(const CheekClip& clip, int index, const UhdFeaturePixelPolicy& policy, cv::Mat& support,
                      bool skip_mouth_clip);
// ClipCheekSupport (mouth clip included) of each of several 512 x 512 supports: the same
// supports, with the mouth's outlines measured once per row for all of them.
void ClipCheekSupports(const CheekClip& clip, int index, const UhdFeaturePixelPolicy& policy,
                       std::span<cv::Mat* const> supports);

// The mouth interior: in aperture mode the part of the edited opening the photograph cannot fill;
// in warp mode the lip edge, the folds of the reference map and a closed photographed mouth,
// scaled by how far the edit opens the mouth. Empty when there is none.
cv::Mat MouthInterior(const UhdFeatureGeometry& geometry, const Region& region, float edge_width,
                      bool aperture_mode);

}  // namespace quorbelix::uhd
