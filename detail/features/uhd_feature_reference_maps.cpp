/*
 * Builds a sampling map and a support for each feature the policy takes from the photograph. Each
 * one passes through region geometry, masks and the reference fit, and the mouth then loses its
 * interior from the support. Results gather in a local value and reach the caller only after the
 * last cancellation check.
 */
#include "detail/features/uhd_feature_reference_maps.h"

#include <opencv2/imgproc.hpp>

#include "detail/features/feature_reference_fit.h"
#include "detail/features/uhd_feature_masks.h"
#include "detail/features/uhd_feature_regions.h"
#include "detail/features/uhd_feature_shapes.h"

namespace quorbelix {

Status BuildUhdFeatureReferenceMaps(const UhdFeatureGeometry& geometry, const UhdFeaturePixelPolicy& policy,
                                    UhdCoherentFeatureWarp& out, const CancelCallback& cancel) {
  out = UhdCoherentFeatureWarp{};
  if (policy.eyes < 0 || policy.eyes > 1 || policy.mouth < 0 || policy.mouth > 2)
    return uhd::InvalidFeature();
  // Zero displacement makes every pixel outside the fitted rectangle sample its own position.
  const cv::Mat base = cv::Mat::zeros(kUhdCropSize, kUhdCropSize, CV_32FC2);
  UhdCoherentFeatureWarp result;
  for (int i = 0; i < 3; ++i) {
    const bool selected = i < 2 ? policy.eyes != 0 : policy.mouth != 2;
    if (!selected) continue;
    if (CancelRequested(cancel)) return uhd::CancelledFeature();
    uhd::Region region;
    Status status = uhd::SourceOnlyRegionGeometry(geometry, i, region);
    if (!status.ok()) return status;
    if (region.reliability < 0.5f) continue;
    cv::Mat support, distance;
    cv::Rect rect;
    uhd::SourceOnlyMasks(region, support, distance, rect, true, false, false);
    // The 13 x 13 ellipse reaches 6 px each way, so the rectangle grows by the same 6 px to keep
    // the fit covering the widened support.
    cv::dilate(support, support, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(13, 13)));
    rect = uhd::ClipToCrop(cv::Rect(rect.x - 6, rect.y - 6, rect.width + 12, rect.height + 12));
    cv::Mat map;
    if (!uhd::FitFeatureReference(geometry, i, region, rect, base, map, cancel, policy.mouth == 0, nullptr)) {
      // A false result covers both cancellation and a failed fit; only the latter skips to the
      // next feature.
      if (CancelRequested(cancel)) return uhd::CancelledFeature();
      continue;
    }
    if (uhd::IsMouth(i)) {
      const cv::Mat interior = uhd::MouthInterior(geometry, region, 1.0f, policy.mouth == 0);
      if (!interior.empty()) support.setTo(0.0f, interior > 0.5f);
    }
    result.reference_maps[static_cast<std::size_t>(i)] = map;
    result.supports[static_cast<std::size_t>(i)] = support;
  }
  if (CancelRequested(cancel)) return uhd::CancelledFeature();
  out = std::move(result);
  return Status::Ok();
}

}  // namespace quorbelix
