#pragma once
// The keyframe stabilizer's blend of the current decodes: once the keyframe workers have joined,
// the accepted keyframe generations replace the four payloads of the current frame's decodes by
// their keyframe blend, limited to the Stabilize Region.
//
// Payloads are flat, row-major, channel-interleaved float arrays:
//   pair 1 the edited face image (512 x 512 x 3) from each generation's spatial reference,
//   pair 2 the edited visibility map (64 x 64 x 1) from its spatial reference,
//   pair 3 the neutral face image (512 x 512 x 3) from its neutral reference,
//   pair 4 the neutral visibility map (64 x 64 x 1) from its neutral reference.
// Blends run at 512 x 512: a 64 x 64 map is enlarged bilinearly and the result reduced by area.
//
// The blend's running status (KeyframePayloadBlend::status) carries the outcome from one call to
// the next: every operation does nothing once it failed. The blended payloads are used only when
// all four blends and all four region applications succeeded; a failure part-way (a generation
// whose reference payload has the wrong size, a non-finite result) presents all four current
// payloads unblended, never a mixture of blended and unblended ones.
//
// Threading: the render worker thread, after every keyframe worker has joined; the generations'
// references are read, never written. BlendKeyframePayloads runs the four pairs of each step at the
// same time (tasks of imaging/task_group.h), each with a status of its own, and keeps the first
// failure in pair order, so its outcome is the one-pair-after-another outcome.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <span>
#include <vector>

#include "core/status.h"
#include "imaging/crop_transform.h"
#include "imaging/face_region_mask.h"
#include "imaging/pixel_views.h"
#include "renderer/attempt/canonical_preparation.h"

namespace quorbelix::native {

// Which payload of the current decodes and of each generation's references a blend reads.
enum class KeyframePayloadPair : std::int32_t {
  kEditedImage = 0,
  kEditedVisibility = 1,
  kNeutralImage = 2,
  kNeutralVisibility = 3,
};

inline constexpr std::array<KeyframePayloadPair, 4> kKeyframePayloadPairs = {
    KeyframePayloadPair::kEditedImage, KeyframePayloadPair::kEditedVisibility,
    KeyframePayloadPair::kNeutralImage, KeyframePayloadPair::kNeutralVisibility};

// The payload's side and channels: 512 and 3 for the face images, 64 and 1 for the maps.
struct KeyframePayloadShape {
  int side = 512;
  int channels = 3;
};
KeyframePayloadShape KeyframePayloadShapeOf(KeyframePayloadPair pair);

// One accepted keyframe generation as the blend reads it: the keyframe's references, the map from
// each current-crop pixel to its position in the keyframe crop (512 x 512 CV_32FC2), its trust
// mask (512 x 512 CV_32FC1, empty for full trust) and its weight. The input must outlive the blend.
struct KeyframeBlendSource {
  const CanonicalFeatureInput* input = nullptr;
  cv::Mat map;
  cv::Mat trust;
  double weight = 0.0;
};

// The stage's blend state.
struct KeyframePayloadBlend {
  Status status;             // the keyframe status: success, or the first failure
  bool interpolate = false;  // the workers joined successfully and a generation was accepted
  std::vector<KeyframeBlendSource> generations;  // in share order
  double amount = 0.0;                           // Keyframe Stabilizer / 100 x KeyframeStabilizerSizeShare
  cv::Mat region_mask;  // the Stabilize Region mask (512 x 512 CV_32FC1 in [0, 1]) or empty
};

// A payload viewed as a side x side float image of the given channels without a copy; at another
// side than 512 it is that view enlarged to 512 x 512 bilinearly. Empty when the payload does not
// hold side x side x channels floats.
cv::Mat WrapKeyframePayload(const std::vector<float>& payload, int side, int channels);

// Blends the selected payload of every generation into `current` (side x side x channels floats)
// with InterpolateKeyframeGenerations and the blend's amount. Does nothing unless the status is
// success and the interpolate flag is set. A generation reference (or `current`) that does not hold
// side x side x channels floats sets code 7 "keyframe payload" and leaves `out` untouched; the
// interpolation's own status is stored otherwise. On success `out` holds the blend at the side.
void InterpolateKeyframePayload(KeyframePayloadBlend& blend, KeyframePayloadPair pair,
                                const std::vector<float>& current, int side, int channels,
                                std::vector<float>& out);

// Limits `blended` to the region mask: current + mask x (blended - current), the mask area-reduced
// to the side. Does nothing unless the status is success, the interpolate flag is set and the mask
// is not empty (an empty mask leaves the blend unrestricted). Stores ApplyKeyframeRegion's status;
// code 7 "keyframe payload" for arrays of the wrong size.
void ApplyKeyframeRegionToPayload(KeyframePayloadBlend& blend, const std::vector<float>& current, int side,
                                  int channels, std::vector<float>& blended);

// The Stabilize Region's mask settings: "Whole Face" (0) builds the whole face (mode 1), any other
// value custom regions (mode 2) with both eyes for "Eyes" (1) and "Eyes and Mouth" (3) and the
// mouth for "Mouth" (2) and "Eyes and Mouth" (3); every other region off; expand and feather are
// Region Expand and Region Softness in percent.
FaceRegionMaskSettings KeyframeRegionMaskSettings(std::int32_t stabilize_region, double region_expand,
                                                  double region_softness);

// The keyframe region mask: BuildFaceRegionMask over the current 203 frame landmarks and crop,
// with the landmarks refined on the blended edited face (crop pixels, may be empty) as the
// generated landmarks. Its edit weight when the build succeeded and gave a 512 x 512 CV_32FC1
// mask, else empty.
cv::Mat BuildKeyframeRegionMask(const FaceRegionMaskSettings& settings, std::span<const Point2d> landmarks,
                                const CropTransform& crop, std::span<const Point2d> blended_landmarks);

// The attempt's step between the blends and the region applications: refines the landmarks of the
// blended edited face image (512 x 512 x 3 floats) under the runtime lease and returns the region
// mask built from them (empty for none).
using KeyframeRegionMaskStep = std::function<cv::Mat(const std::vector<float>& blended_edited_image)>;

// What the attempt binds into its KeyframeRegionMaskStep.
struct KeyframeRegionMaskInputs {
  FaceRegionMaskSettings settings;  // KeyframeRegionMaskSettings
  std::vector<Point2d> landmarks;   // the current 203, frame pixels
  CropTransform crop;
  std::vector<Point2d> crop_landmarks;  // the current 203 in the crop: the refinement's prior
  std::function<std::shared_ptr<void>()> acquire_lease;
  // LandmarkRefiner::RefineGeneratedCrop of the model set.
  std::function<Status(const float* crop, std::span<const Point2d> prior, std::vector<Point2d>& points)>
      refine;
};

// Refines under the lease (released before the mask is built) and builds the region mask; a failed
// refinement builds the mask without generated landmarks. `refined` receives the refined landmarks
// (empty after a failure).
cv::Mat RefineAndBuildKeyframeRegionMask(const KeyframeRegionMaskInputs& inputs,
                                         const std::vector<float>& blended_edited_image,
                                         std::vector<Point2d>& refined);

// The whole blend, once per attempt: the four interpolations in pair order; when they all
// succeeded with the interpolate flag set, `region_mask` (may be empty) into blend.region_mask; the
// four region applications. Only when all eight succeeded does each of `payloads` (the attempt's
// current payloads in pair order) point at its output in `outputs`, and the result is true.
// Otherwise `payloads` are unchanged, `outputs` emptied and the result false.
bool BlendKeyframePayloads(KeyframePayloadBlend& blend, std::array<const std::vector<float>*, 4>& payloads,
                           std::array<std::vector<float>, 4>& outputs,
                           const KeyframeRegionMaskStep& region_mask);

}  // namespace quorbelix::native
