#pragma once
// One frame's material in the common 512 crop frame of reference: the frame's crops sampled from
// its converted frame, the crop decoded with neutral controls and with the render's controls,
// found in the reference caches or computed under the runtime lease, and checked to belong to the
// current decoder and render. Also the current frame's 512 footage crop, sampled once per attempt.
//
// Every lookup that precedes model work is repeated once the lease is held, so two renders that
// race for the same reference compute it once. For the current frame at the attempt's own time
// and prepared source the attempt's own decodes are taken instead of decoding again. A result
// computed after the prepared-source cache was purged is offered to the cache with a stale epoch
// and so is not retained; the final currency test then answers "Reference preparation canceled".
//
// The model work reaches the model set through CanonicalReferenceModel, which the attempt builds
// over its runtime (its cancellation predicate, the full tier and its MLX snapshot bound in).
//
// Threading: the render worker thread; the caches and ReferenceSources guard themselves.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <span>
#include <vector>

#include "core/status.h"
#include "imaging/crop_transform.h"
#include "imaging/face_alignment.h"
#include "inference/cache/decoded_result_cache.h"
#include "inference/cache/decoded_result_key.h"
#include "inference/cache/decoded_result_payloads.h"
#include "inference/liveportrait/decoder_descriptors.h"
#include "inference/liveportrait/face_controls.h"
#include "inference/liveportrait/liveportrait_records.h"
#include "renderer/attempt/canonical_crops.h"
#include "renderer/attempt/canonical_references.h"
#include "renderer/reference_sources.h"

namespace quorbelix::native {

enum class CanonicalUse {
  ReferencesOnly = 0,  // no detail crop; a freshly prepared source is not remembered
  Keyframe = 1,        // no detail crop; a freshly prepared source is remembered
  FeatureDetail = 2,   // the antialiased detail crop too; a freshly prepared source is remembered
};

struct CanonicalFeatureInput {
  CropTransform crop;
  cv::Mat detail_crop;
  std::vector<Point2d> crop_landmarks;     // the frame's landmarks in crop coordinates
  std::vector<Point2d> aligned_landmarks;  // minus the neutral alignment shift when valid
  std::shared_ptr<const inference::ReferenceDecodeResult> neutral_reference;
  std::shared_ptr<const inference::ReferenceDecodeResult> spatial_reference;
  inference::DecodedResultCacheKey spatial_reference_key;
};

// The model work of the preparation. Each call is made while the lease acquire_lease returned is
// held; acquire_lease may throw as the attempt's lease acquisition does.
struct CanonicalReferenceModel {
  std::function<std::shared_ptr<void>()> acquire_lease;
  // From the 256 x 256 area-resized crop (3-channel floats).
  std::function<Status(const cv::Mat& crop256, inference::PreparedSource& prepared)> prepare_source;
  std::function<Status(const inference::PreparedSource& prepared,
                       const inference::QuorbelixParameters& controls,
                       inference::LivePortraitDecodeResult& result)>
      decode;
  // The decoded face's 203 landmarks, refined on the 512 x 512 x 3 decoded image.
  std::function<Status(const cv::Mat& decoded, std::vector<Point2d>& landmarks)> refine_landmarks;
};

// What the attempt hands the preparation.
struct CanonicalPreparationContext {
  std::function<bool()> current;        // the attempt-currency test (not stale)
  std::function<bool()> epoch_current;  // the prepared-source cache generation is the captured one
  inference::DecodedResultCache* reference_cache = nullptr;  // null: the decoded-result cache
  inference::DecodedResultCache* decoded_cache = nullptr;
  inference::DecodedResultCache* frame_local_cache = nullptr;  // may be null
  ReferenceSources* sources = nullptr;
  const std::map<int, bool>* frame_local_flags = nullptr;  // null: every flag clear
  inference::LivePortraitDecoderDescriptor descriptor;     // the attempt's current decoder
  bool landmarks_required = false;
  inference::DecodedResultCacheKey decode_key;  // the attempt's DecodedResultKeyFor of `descriptor`
  inference::QuorbelixParameters controls;
  std::function<double(int offset)> frame_position;
  double current_time = 0.0;
  std::uint64_t own_prepared_identity = 0;
  std::shared_ptr<const inference::LivePortraitDecodeResult> own_edited;  // from the decoded-result cache
  std::shared_ptr<const inference::LivePortraitDecodeResult> own_neutral;
  CanonicalReferenceModel model;
  CanonicalReferenceCounters* counters = nullptr;

  // ---- Sampling (SampleAndPrepareCanonicalFeatureInput) ----
  const std::map<std::int32_t, EdgeFillPlanPtr>* plans = nullptr;  // by offset; null: no plans
  EdgeFilledCropSampler sample_crop;
  // Receives each sampled offset's crops, frame size and sampling status; null: not kept.
  std::map<int, AnchorCrops>* anchors = nullptr;
};

// A 512 x 512 reference of `descriptor` whose image holds 512 x 512 x 3 floats and visibility
// 64 x 64.
bool IsCurrentDecoderReference(const inference::ReferenceDecodeResult& reference,
                               const inference::LivePortraitDecoderDescriptor& descriptor);

// For a non-zero offset whose neutral reference is of the current decoder: appends the offset and
// the neutral alignment carried into the current crop (RequestingToOwnCropMap from
// `current_crop` to the input's crop, then OwnCropAlignmentInRequestingCrop). Any failure leaves
// `samples` unchanged.
void AddNeighbourAlignmentSample(int offset, const CanonicalFeatureInput& input,
                                 const CropTransform& current_crop,
                                 const inference::LivePortraitDecoderDescriptor& descriptor,
                                 std::vector<FaceAlignmentSample>& samples);

// The current frame's 512 x 512 footage crop: the first call converts the current host frame
// (a frame already converted is reused) and samples the antialiased crop through the current
// crop with constant border and the bilinear kernel; later calls take the kept crop. `out`
// receives a copy of its own, so the caller may change it freely. Failures of the conversion and
// of the crop are returned, `out` untouched and nothing kept.
// The 512 x 512 footage crop of a float RGB frame through `crop`: antialiased, constant border,
// bilinear kernel (SampleAntialiasedDetailCrop's failures).
Status SampleFootageCrop(const cv::Mat& frame, const CropTransform& crop, cv::Mat& out);

struct CurrentFootageCrop {
  // Converts the current host frame once and points at the converted float RGB matrix.
  std::function<Status(const cv::Mat*& frame)> converted_frame;
  CropTransform crop;
  cv::Mat kept;
};
Status SampleCurrentFootageCrop(CurrentFootageCrop& footage, cv::Mat& out);

// The frame's crops from its float RGB frame: the 512 crop through `sample` with the offset's
// fill plan (may be null), and for FeatureDetail the antialiased 512 detail crop (constant
// border, bilinear kernel), whose failure is returned. Code 7 "Canonical crops need a float RGB
// frame" for an empty or other frame. `crops` is written only on success.
Status SampleCanonicalCrops(const EdgeFilledCropSampler& sample, const cv::Mat& frame,
                            const CropTransform& crop, const EdgeFillPlanPtr& plan, CanonicalUse use,
                            CanonicalCrops& crops);

// The two preparations as the attempt binds them over its context for the stages that call them:
// SampleAndPrepareCanonicalFeatureInput from a full frame, PrepareCanonicalFeatureInput from crops
// already sampled.
using CanonicalSampleAndPrepare =
    std::function<Status(const cv::Mat& frame, std::span<const Point2d> landmarks, const CropTransform& crop,
                         std::int32_t offset, CanonicalFeatureInput& input, CanonicalUse use)>;
using CanonicalPrepare = std::function<Status(const CanonicalCrops& crops, std::span<const Point2d> landmarks,
                                              const CropTransform& crop, std::int32_t offset,
                                              CanonicalFeatureInput& input, CanonicalUse use)>;

// The attempt-currency test (code 1 "Reference preparation canceled"), the crops sampled with the
// offset's plan from context.plans (none when absent) and context.sample_crop, then
// PrepareCanonicalFeatureInput.
Status SampleAndPrepareCanonicalFeatureInput(const CanonicalPreparationContext& context, const cv::Mat& frame,
                                             std::span<const Point2d> landmarks, const CropTransform& crop,
                                             int offset, CanonicalFeatureInput& input, CanonicalUse use);

// Fills `input` from the frame's crops and its 203 frame landmarks at signed `offset`. Code 1
// "Reference preparation canceled" or "Spatial decode canceled" when the attempt went stale;
// code 8 "Spatial decoder changed" for a decode of another decoder and "Reference decoder or
// landmarks changed" in the final check; model failures unchanged. `input` is written only on
// success.
Status PrepareCanonicalFeatureInput(const CanonicalPreparationContext& context, const CanonicalCrops& crops,
                                    std::span<const Point2d> landmarks, const CropTransform& crop, int offset,
                                    CanonicalFeatureInput& input, CanonicalUse use);

}  // namespace quorbelix::native
