#pragma once
// The eyes and the mouth of a face in the 512 x 512 decoder crop, read from three 203-point
// landmark sets: the tracked source photograph's, the neutral decode's and the edited decode's.
// Coordinates are crop pixels with the origin at the top-left pixel (column x, row y).
//
// Region index order, used by every array of three here: 0 first eye (landmarks 0..23, corners
// 0 and 12, iris 197), 1 second eye (24..47, iris 198), 2 mouth (outer lip 48..83 with corners 48
// and 66, inner lip 84..107).
//
// Everything here is pure and safe to call from any thread; failures are Status values.

#include <array>
#include <cstdint>
#include <span>

#include "core/status.h"
#include "imaging/pixel_views.h"

namespace quorbelix {

inline constexpr int kUhdLandmarkCount = 203;
inline constexpr int kUhdCropSize = 512;

// The weakest shape test of a feature read.
enum class UhdShapeGate : std::int32_t {
  kNone = 0,
  kWidth = 1,
  kAspect = 2,
  kInnerLip = 3,
  kCompatibility = 4,
};

// "width", "aspect", "inner-lip", "compatibility"; "none" for any other value.
const char* UhdShapeGateName(UhdShapeGate gate);

// The three landmark sets of one frame; the spans refer to storage the caller keeps alive for the
// call. A region reliability of -1 means "not supplied": the source read's own reliability is
// used instead; values above 1 count as 1.
struct UhdFeatureGeometry {
  std::span<const Point2d> source;
  std::span<const Point2d> neutral;
  std::span<const Point2d> edited;
  std::array<float, 3> region_reliability{-1.0f, -1.0f, -1.0f};
};

// Where the pixels of each feature come from. mouth: 0 Automatic, 1 Warp Source Only, 2 generated
// mouth; eyes: 0 Automatic, 1 Warp Source Only. automatic_source is carried for the reprojection
// and read by nothing here. Public operations refuse eyes > 1 or mouth > 2 with code 7.
struct UhdFeaturePixelPolicy {
  std::int32_t mouth = 0;
  std::int32_t eyes = 0;
  bool automatic_source = false;
};

// The shared failure sentences of the feature stages.
inline constexpr const char* kUhdFeatureInvalidMessage = "Invalid UHD feature geometry or field.";
inline constexpr const char* kUhdFeatureCancelledMessage = "UHD feature visibility cancelled.";

// Reads the three features from one 203-point landmark set and writes each read's shape
// reliability (0 when the feature cannot be measured: a point outside 0..511 or not finite, or a
// feature too large) and, when gates is given, its weakest shape gate (width when not measured).
// Both outputs are zeroed first; a span that is not 203 points long gives code 7.
Status MeasureUhdSourceRegionReliability(std::span<const Point2d> landmarks,
                                         std::array<float, 3>& reliabilities,
                                         std::array<UhdShapeGate, 3>* gates = nullptr);

}  // namespace quorbelix
