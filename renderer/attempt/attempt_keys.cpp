/*
 * Builds the keys under which finished decodes and mask previews are found again, and folds the
 * face's feature ratios into the prepared source's identity. StampPreparedSourceRatios replaces
 * that identity; DecodedResultKeyFor takes an identity as an argument, puts it in place of the one
 * in the source record and completes the key with the decoder's fields. MaskPreviewKeyFor flattens
 * the sampled controls into one array of doubles, so the order of kKeyedOperationalControls is
 * part of the key's layout. Nothing here keeps state between calls.
 */
#include "renderer/attempt/attempt_keys.h"

#include <array>
#include <cmath>
#include <string_view>

#include "renderer/attempt/render_failures.h"
#include "renderer/content_fingerprints.h"

namespace quorbelix::native {
namespace {

PixelBounds BoundsOf(const RenderRect& rect) { return {rect.x0, rect.y0, rect.x1, rect.y1}; }

// The operational controls of the key, held as doubles, in key order.
constexpr std::array<std::string_view, 27> kKeyedOperationalControls = {
    "inference_backend",
    "gpu_device",
    "cuda_failure_policy",
    "input_encoding",
    "mix",
    "temporal_consistency",
    "detail_consistency",
    "uhd_detail_reprojection",
    "uhd_detail_temporal_denoise",
    "uhd_detail_reprojection_blend",
    "face_selection",
    "preview_policy",
    "manual_preview_tier",
    "face_detection_crop_left",
    "face_detection_crop_right",
    "face_detection_crop_top",
    "face_detection_crop_bottom",
    "motion_blur",
    "motion_blur_shutter_angle",
    "keyframe_stabilizer",
    "keyframe_interval",
    "keyframe_offset",
    "keyframe_placement",
    "keyframe_region",
    "keyframe_region_expand",
    "keyframe_region_softness",
    "keyframe_small_faces",
};

}  // namespace

inference::DecodedResultCacheKey DecodedResultKeyFor(
    const inference::DecodedResultSourceIdentity& source, std::uint64_t prepared_identity,
    const inference::QuorbelixParameters& controls,
    const inference::LivePortraitDecoderDescriptor& descriptor, Status& running) {
  // Works on a copy, so the attempt's own source record keeps its identity while the key carries
  // that of the prepared source in use.
  inference::DecodedResultSourceIdentity identity = source;
  identity.prepared_source_identity = prepared_identity;
  inference::DecodedResultCacheKey key;
  running = inference::MakeDecodedResultCacheKey(identity, controls, key);
  if (!running.ok()) {
    throw RenderStatusError(running, false);
  }
  // The decoder's fields are filled in only after the key of source and controls was made, so no
  // half-filled key is returned when that step fails.
  key.public_dimension = descriptor.public_dimension;
  key.native_dimension = descriptor.native_dimension;
  key.tier = static_cast<std::int32_t>(descriptor.tier);
  key.backend = descriptor.backend;
  key.graph_identity = descriptor.graph_identity;
  key.runtime_identity = descriptor.runtime_identity;
  key.precision = descriptor.precision;
  key.preprocessing_abi = descriptor.preprocessing_abi;
  return key;
}

MaskPreviewKey MaskPreviewKeyFor(const MaskPreviewKeyInputs& inputs, const RenderSettings& settings,
                                 const std::function<std::string()>& read_pack_identity) {
  std::string pack_identity = read_pack_identity ? read_pack_identity() : std::string();
  MaskPreviewKey key;
  key.generation = inputs.mask_preview_generation;
  key.prepared_epoch = inputs.prepared_epoch;
  key.source_identity = inputs.content_identity;
  key.time = inputs.time;
  key.source_bounds = BoundsOf(inputs.render);
  key.render_rect = BoundsOf(inputs.arguments_rect);
  key.channels = inputs.channels;
  key.controls = inputs.controls;
  std::size_t i = 0;
  for (const std::string_view name : kKeyedOperationalControls) {
    key.settings[i++] = settings.Number(name);
  }
  key.settings[i++] = static_cast<double>(inputs.first_keyframe_frame);
  // The shift leaves 53 of the 64 bits, which a double holds exactly; converting all 64 could
  // round. The low 11 bits take no part in the key. With the 27 controls in slots 0 to 26 and the
  // first keyframe in slot 27, this value lands in slot 28.
  key.settings[i++] = static_cast<double>(inputs.schedule_fingerprint >> 11);
  // Any non-zero value counts as on, so 0.4 and 1 give the same key.
  key.generated_feature_detail = settings.Number("generated_feature_detail") != 0.0 ? 1 : 0;
  key.generated_pack_identity = std::move(pack_identity);
  key.uhd_mouth_pixels = settings.Truncated("uhd_mouth_pixels");
  key.uhd_eye_pixels = settings.Truncated("uhd_eye_pixels");
  key.mouth_motion_smoothing = settings.Number("mouth_motion_smoothing");
  key.eye_motion_smoothing = settings.Number("eye_motion_smoothing");
  key.automatic_mouth_source = settings.Truncated("automatic_mouth_source");
  key.frame_edge_fill = settings.Truncated("frame_edge_fill");
  key.plate_grain_mix = settings.Number("plate_grain_mix");
  key.automatic_placement_softness = settings.Number("automatic_placement_softness");
  key.temporal_stabilize = settings.Truncated("temporal_stabilize");
  return key;
}

float DistanceRatio(std::span<const Point2d> landmarks, std::size_t a, std::size_t b, std::size_t c,
                    std::size_t d) {
  const double numerator = std::hypot(landmarks[a].x - landmarks[b].x, landmarks[a].y - landmarks[b].y);
  // The small addend keeps coincident points c and d from dividing by zero: a first distance of 5
  // then gives about 5,000,000, while 5 over 10 gives just under 0.5.
  const double denominator = std::hypot(landmarks[c].x - landmarks[d].x, landmarks[c].y - landmarks[d].y);
  return static_cast<float>(numerator / (denominator + 1e-6));
}

bool StampPreparedSourceRatios(inference::PreparedSource& prepared, std::span<const Point2d> landmarks) {
  if (landmarks.size() != 203) {
    return false;
  }
  prepared.eye_opening_ratios = {DistanceRatio(landmarks, 6, 18, 0, 12),
                                 DistanceRatio(landmarks, 30, 42, 24, 36)};
  prepared.lip_opening_ratio = DistanceRatio(landmarks, 90, 102, 48, 66);
  // The old identity is an input of the new one, so stamping the same source twice folds the
  // ratios in twice. The ratios must be stored first, as the fingerprint reads them from the
  // record.
  prepared.identity = PreparedSourceFingerprint(prepared.identity, prepared.eye_opening_ratios[0],
                                                prepared.eye_opening_ratios[1], prepared.lip_opening_ratio);
  return true;
}

}  // namespace quorbelix::native
