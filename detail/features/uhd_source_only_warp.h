#pragma once
// The source-only warp: a 512 x 512 sampling field (CV_32FC2 displacements; output pixel (x, y)
// takes the photographed source at (x + f.x, y + f.y)) that lets the eyes and the mouth come from
// the photograph instead of the decoder. For every feature the pixel policy hands to the source,
// a map carrying the source feature onto its moved geometry is fitted, checked for a sound,
// fold-free resampling and written into a copy of the caller's base field; regions that cannot be
// fitted or fail their checks are skipped and counted as rejected.
//
// Failures: code 7 "Invalid UHD feature geometry or field." for an invalid policy, mouth edge
// width or base field, or an unmeasurable source feature; code 1 "UHD feature visibility
// cancelled." when cancelled. After a failure every output stays released. Callable from any
// thread concurrently on different inputs.

#include <array>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>

#include "core/status.h"
#include "detail/features/uhd_feature_geometry.h"
#include "detail/features/uhd_feature_shapes.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

struct UhdSourceOnlyWarpDiagnostics {
  std::int32_t selected_regions = 0;
  std::int32_t guided_regions = 0;
  std::int32_t rejected_regions = 0;
  std::int32_t automatic_mouth_fallback = 0;  // Automatic mouth policy without an automatic map in use
  float automatic_mouth_distortion = 1.0f;
  std::int32_t automatic_mouth_generated_cells = 0;
  std::int32_t unreliable_source_regions = 0;
  std::int32_t boundary_carried_regions = 0;
  std::array<float, 3> region_reliability{1.0f, 1.0f, 1.0f};
};

// The part of a warp that reads the geometry and the policy alone (the unselected features'
// supports, and each selected feature's region and masks), made ahead of the warp's base field
// by PrepareUhdSourceOnlyWarpGeometry. The one warp of the same geometry object, unchanged
// meanwhile, and the same policy that is handed it (UhdSourceOnlyWarpRequest::geometry_ahead)
// takes its planes; a warp handed none, parts made for another geometry or policy, or parts
// whose making failed, makes its own. The warp is the same either way.
class UhdSourceOnlyWarpGeometry {
 public:
  UhdSourceOnlyWarpGeometry();
  ~UhdSourceOnlyWarpGeometry();
  UhdSourceOnlyWarpGeometry(UhdSourceOnlyWarpGeometry&&) noexcept;
  UhdSourceOnlyWarpGeometry& operator=(UhdSourceOnlyWarpGeometry&&) noexcept;

  // True from a successful making until a warp takes the parts.
  bool ready() const noexcept;

  struct Parts;  // defined where the warp is built
  std::unique_ptr<Parts> parts;
};

// Makes the parts for a warp of this geometry and policy. Polls no cancellation; a failure (an
// invalid policy, an unmeasurable feature, exhausted memory) leaves out not ready. Callable from
// any thread.
void PrepareUhdSourceOnlyWarpGeometry(const UhdFeatureGeometry& geometry, const UhdFeaturePixelPolicy& policy,
                                      UhdSourceOnlyWarpGeometry& out) noexcept;

// What one warp is built from. base: optional 512 x 512 CV_32FC2 field, zeros when absent.
// mouth_edge_width: 0.5..8 px. mouth_spline: optional, the Automatic mouth's spline values made
// ahead (PrepareAutomaticMouthSpline); taken only where they are the ones this warp computes, the
// pieces still missing then made by the warp (see EvaluateFeatureMap). geometry_ahead: optional,
// the parts made ahead (UhdSourceOnlyWarpGeometry), taken by this warp when they suit it.
struct UhdSourceOnlyWarpRequest {
  UhdFeaturePixelPolicy policy;
  const cv::Mat* base = nullptr;
  double mouth_edge_width = 2.0;
  CancelCallback cancel;
  uhd::FeatureMapValues* mouth_spline = nullptr;
  UhdSourceOnlyWarpGeometry* geometry_ahead = nullptr;
};

// What one warp gives: the field and its validity; weight, the accepted support times the
// reliability attenuation; hand_over and interior, the mouth hand-over and interior maps (empty
// when no mouth hands over). Every image is released and the diagnostics reset at entry; the
// diagnostics are written on every exit.
struct UhdSourceOnlyWarp {
  cv::Mat warp, validity, weight, hand_over, interior;
  UhdSourceOnlyWarpDiagnostics diagnostics;
};

Status BuildUhdSourceOnlyWarp(const UhdFeatureGeometry& geometry, const UhdSourceOnlyWarpRequest& request,
                              UhdSourceOnlyWarp& out);

// The Automatic mouth's spline for a warp of this geometry whose base field is expected to be
// `base`: its weights, centre, scale and fitting rectangle published in out (FeatureMapValues::
// Publish), for the caller to fill (FeatureMapValues::Fill) while the warp's own base is
// computed. False, out left unpublished, when such a warp fits no Automatic mouth spline or the
// solve fails.
bool PrepareAutomaticMouthSpline(const UhdFeatureGeometry& geometry, const cv::Mat& base,
                                 uhd::FeatureMapValues& out);

}  // namespace quorbelix
