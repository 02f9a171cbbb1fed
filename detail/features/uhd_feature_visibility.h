#pragma once
// Trust of the edit flow around the eyes and the mouth. For every pixel of the edited 512 x 512
// crop, BuildUhdFeatureVisibility measures how far the edit flow (edited to neutral) can be
// trusted, steers the flow inside the irises toward the iris centres, and marks the pixels whose
// feature detail must not be carried (rejection) or that fall back to a plain blend because
// their feature geometry is unreliable (fallback).
//
// Rows run in chunks of 32 through the shared row loop; every row writes only its own row, so
// results do not depend on how the loop splits them. Callable from any thread concurrently.

#include <array>
#include <cstdint>
#include <opencv2/core.hpp>

#include "core/status.h"
#include "detail/features/uhd_feature_geometry.h"
#include "imaging/row_blocks.h"

namespace quorbelix {

namespace uhd {
struct RegionShapes;
}  // namespace uhd

struct UhdFeatureVisibility {
  cv::Mat neutral_flow;  // CV_32FC2: forward flow, iris-guided toward the neutral iris
  cv::Mat source_flow;   // CV_32FC2: forward flow, iris-guided toward the photograph's iris
  cv::Mat visibility;    // CV_32F 0..1
  cv::Mat rejection;     // CV_32F 0..1
  cv::Mat fallback;      // CV_32F 0..1
  std::int32_t active_regions = 0;
  std::int32_t fallback_regions = 0;
  std::int32_t rejected_pixels = 0;
  std::int32_t guided_iris_pixels = 0;
  std::int32_t unreliable_source_regions = 0;
  std::array<float, 3> region_reliability{1.0f, 1.0f, 1.0f};
  std::array<UhdShapeGate, 3> region_gates{UhdShapeGate::kNone, UhdShapeGate::kNone, UhdShapeGate::kNone};
};

// neutral, edited: 512 x 512 RGB float decodes; forward (edited to neutral) and backward
// (neutral to edited): 512 x 512 two-channel float offsets; envelope: 512 x 512 float, checked
// for finiteness only. out is replaced only on success. Code 7 for invalid inputs or an
// unmeasurable source feature; code 1 "UHD feature visibility cancelled." when cancelled. shapes,
// when given, serves what the geometry alone gives, kept by an earlier call on the same geometry
// (the envelope's); the record is the same with or without it. planes, when given, makes the
// record's planes and the working ones (an allocator whose images the caller lets go in time).
Status BuildUhdFeatureVisibility(const UhdFeatureGeometry& geometry, const cv::Mat& neutral,
                                 const cv::Mat& edited, const cv::Mat& forward, const cv::Mat& backward,
                                 const cv::Mat& envelope, UhdFeatureVisibility& out,
                                 const CancelCallback& cancel, uhd::RegionShapes* shapes = nullptr,
                                 cv::MatAllocator* planes = nullptr);

}  // namespace quorbelix
