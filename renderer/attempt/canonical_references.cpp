/*
 * Derives the cache keys of a frame's reference decodes and marks the offsets whose controls tie
 * them to one frame. On the key path, the prepared identity and the crop digest are computed from
 * crop and landmarks, BuildCanonicalReferenceKeys writes both into a copy of the attempt's decode
 * key, and the estimate keys are derived from the resulting spatial key. On the flag path,
 * settings sampled per frame become FrameLocalControls, are compared, and end as entries in a map
 * that FrameLocalFlag reads. No state is kept between calls; results leave through return values
 * and the caller's out parameters.
 */
#include "renderer/attempt/canonical_references.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "core/fnv1a_fold.h"
#include "core/parameter_schema.h"
#include "renderer/attempt/attempt_keys.h"
#include "renderer/content_fingerprints.h"

namespace quorbelix::native {

namespace {

// NaN compares unequal even to itself, so a detection-region value missing from both frames still
// counts as a difference in CompareNeighbourControls, whereas a default of 0 would let the two
// frames match.
double SampledOrNaN(const RenderSettings& settings, std::string_view name) {
  const auto found = settings.values.find(name);
  return found != settings.values.end() ? found->second : std::numeric_limits<double>::quiet_NaN();
}

// The effective values of canonicalised controls; false when they cannot be canonicalised.
bool EffectiveControls(const inference::QuorbelixParameters& controls, inference::QuorbelixParameters& out) {
  // Canonicalising comes first so that two spellings of the same controls can meet in one
  // effective value. On failure `out` is left as it was, so callers must test the result before
  // reading it.
  inference::QuorbelixParameters canonical;
  if (!inference::CanonicalizeQuorbelixParameters(controls, canonical).ok()) {
    return false;
  }
  out = inference::EffectiveQuorbelixParameters(canonical);
  return true;
}

}  // namespace

inference::QuorbelixParameters NeutralFaceControls() { return inference::QuorbelixParameters{}; }

std::vector<Point2d> CropLandmarks(const CropTransform& crop, std::span<const Point2d> frame_landmarks) {
  std::vector<Point2d> mapped;
  mapped.reserve(frame_landmarks.size());
  for (const Point2d& point : frame_landmarks) {
    mapped.push_back(TransformPoint(crop.forward, point));
  }
  return mapped;
}

std::array<float, 3> OpeningRatios(std::span<const Point2d> landmarks) {
  return {DistanceRatio(landmarks, 6, 18, 0, 12), DistanceRatio(landmarks, 30, 42, 24, 36),
          DistanceRatio(landmarks, 90, 102, 48, 66)};
}

std::uint64_t CanonicalPreparedSourceIdentity(const cv::Mat& crop512,
                                              std::span<const Point2d> frame_landmarks, cv::Mat& resized) {
  // The fingerprint is taken from the resized pixels, not from the 512 crop, so the identity
  // describes exactly the image handed back for preparation. Halving each side with INTER_AREA
  // averages 2 x 2 blocks.
  cv::resize(crop512, resized, cv::Size(256, 256), 0.0, 0.0, cv::INTER_AREA);
  const std::array<float, 3> ratios = OpeningRatios(frame_landmarks);
  return PreparedSourceFingerprint(DenseFloatFingerprint(resized), ratios[0], ratios[1], ratios[2]);
}

// The fold depends on order: the same points in another sequence give another digest. Coordinates
// enter by bit pattern without rounding, so the smallest change of a landmark, even 0.0 against
// -0.0, changes the words folded in.
std::uint64_t CanonicalCropDigest(const cv::Mat& crop512, std::span<const Point2d> crop_landmarks) {
  Fnv1aFold digest(DenseFloatFingerprint(crop512));
  for (const Point2d& point : crop_landmarks) {
    digest.WholeWord(std::bit_cast<std::uint64_t>(point.x));
    digest.WholeWord(std::bit_cast<std::uint64_t>(point.y));
  }
  return digest.value();
}

CanonicalReferenceKeys BuildCanonicalReferenceKeys(const inference::DecodedResultCacheKey& decode_key,
                                                   std::uint64_t prepared_identity, double frame_position,
                                                   std::uint64_t crop_digest) {
  // Starting from a copy carries over every field not overwritten below, among them the render's
  // controls.
  CanonicalReferenceKeys keys{decode_key, {}};
  inference::DecodedResultCacheKey& spatial = keys.spatial;
  spatial.source.source_identity = std::string(kReferenceSourceIdentity);
  spatial.source.source_fingerprint = 0;
  spatial.source.temporal_fingerprint = 0;
  spatial.source.prepared_source_identity = prepared_identity;
  spatial.source.frame_time = frame_position;
  // The crop digest takes the completed identity's temporal field, while the source's field of the
  // same name was zeroed above.
  spatial.completed.temporal_fingerprint = crop_digest;
  spatial.completed.completed = false;
  spatial.completed.generated = false;
  spatial.completed.generated_model = false;
  spatial.completed.reference = true;
  // Mode 0 marks the decode itself; ReferenceEstimateKeyFor puts 1 to 4 here, which keeps
  // estimates from colliding with it.
  spatial.completed.reference_mode = 0;
  spatial.completed.temporal_stabilize = 1;
  // Copied only once `spatial` is complete, so the two keys can differ in nothing but controls. A
  // field set on `spatial` after this point would be missing from `neutral`.
  keys.neutral = spatial;
  keys.neutral.controls = NeutralFaceControls();
  return keys;
}

inference::DecodedResultCacheKey ReferenceEstimateKeyFor(const inference::DecodedResultCacheKey& spatial_key,
                                                         ReferenceEstimateKind kind) {
  inference::DecodedResultCacheKey key = spatial_key;
  key.completed.reference_mode = static_cast<std::int32_t>(kind);
  return key;
}

inference::DecodedResultCacheKey EditFlowKeyFor(const inference::DecodedResultCacheKey& spatial_key) {
  return ReferenceEstimateKeyFor(spatial_key, ReferenceEstimateKind::kRefinedEditFlow);
}

bool FrameLocalFlag(const std::map<int, bool>& flags, int offset) {
  if (offset == 0) {
    return false;
  }
  const auto found = flags.find(offset);
  return found != flags.end() && found->second;
}

FrameLocalControls FrameLocalControlsOf(const RenderSettings& settings) {
  FrameLocalControls values;
  const auto schema = FaceParameterSchema();
  // Schema entry i is written through member pointer i, so both tables must keep the same order,
  // and the schema must not outgrow the member table.
  for (std::size_t i = 0; i < schema.size(); ++i) {
    values.controls.*inference::kFaceControlMembers[i] = SampledOrNaN(settings, schema[i].id);
  }
  values.detection_region = {SampledOrNaN(settings, "face_detection_crop_left"),
                             SampledOrNaN(settings, "face_detection_crop_right"),
                             SampledOrNaN(settings, "face_detection_crop_top"),
                             SampledOrNaN(settings, "face_detection_crop_bottom")};
  return values;
}

// With equal controls but a left inset of 0.1 against 0.2, the window rule returns true and the
// keyframe rule false. Controls that fail to canonicalise count as different under both rules.
bool ControlsMakeFrameLocal(const FrameLocalControls& at_frame, const FrameLocalControls& current,
                            FrameLocalRule rule) {
  if (rule == FrameLocalRule::kNeighbourWindow) {
    return !CompareNeighbourControls(at_frame, current).same;
  }
  inference::QuorbelixParameters frame_effective;
  inference::QuorbelixParameters current_effective;
  return !EffectiveControls(at_frame.controls, frame_effective) ||
         !EffectiveControls(current.controls, current_effective) || !(frame_effective == current_effective);
}

NeighbourControls CompareNeighbourControls(const FrameLocalControls& at_frame,
                                           const FrameLocalControls& current) {
  inference::QuorbelixParameters frame_effective;
  inference::QuorbelixParameters current_effective;
  const NormalizedDetectionInsets& a = at_frame.detection_region;
  const NormalizedDetectionInsets& b = current.detection_region;
  NeighbourControls controls;
  controls.comparable = EffectiveControls(at_frame.controls, frame_effective) &&
                        EffectiveControls(current.controls, current_effective) && a.left == b.left &&
                        a.right == b.right && a.top == b.top && a.bottom == b.bottom;
  // The effective values are read only when `comparable` holds, since a failed conversion leaves
  // them at their defaults and two defaults would compare equal.
  controls.same = controls.comparable && frame_effective == current_effective;
  return controls;
}

void RecordFrameLocalFlags(std::span<const std::int32_t> window_offsets,
                           std::span<const std::int32_t> keyframe_offsets,
                           const std::function<FrameLocalControls(std::int32_t offset)>& at_offset,
                           const FrameLocalControls& current, std::map<int, bool>& flags) {
  // Entries already in `flags` for offsets in neither list are kept. If `at_offset` throws, the
  // flags written before it remain.
  for (const std::int32_t offset : window_offsets) {
    if (offset != 0) {
      flags[offset] = ControlsMakeFrameLocal(at_offset(offset), current, FrameLocalRule::kNeighbourWindow);
    }
  }
  for (const std::int32_t offset : keyframe_offsets) {
    // The window rule wins for an offset in both lists: with window {-1, 0, 1} and keyframes {-4,
    // 1}, only -4 is decided here, and 1 keeps its stricter result.
    if (offset != 0 &&
        std::find(window_offsets.begin(), window_offsets.end(), offset) == window_offsets.end()) {
      flags[offset] = ControlsMakeFrameLocal(at_offset(offset), current, FrameLocalRule::kKeyframe);
    }
  }
}

std::string FeatureReferencesLine(const CanonicalReferenceCounters& counters, bool feature_smoothing_active) {
  // `source_prepares` alone does not bring the line out: with smoothing off, one prepare and the
  // other three at 0 give an empty string.
  if (!feature_smoothing_active && counters.raw_cache_hits == 0 && counters.raw_decodes == 0 &&
      counters.live_reuses == 0) {
    return {};
  }
  return "render feature_references raw_cache_hits=" + std::to_string(counters.raw_cache_hits) +
         " raw_decodes=" + std::to_string(counters.raw_decodes) +
         " live_reuses=" + std::to_string(counters.live_reuses) +
         " source_prepares=" + std::to_string(counters.source_prepares);
}

namespace detail {

bool IsRetryableReferenceRejection(std::string_view reason) {
  static constexpr std::array<std::string_view, 9> kFinal = {"appearance",
                                                             "motion-fit",
                                                             "source-cut",
                                                             "unavailable",
                                                             "face-bridged",
                                                             "face-unavailable",
                                                             "face-association",
                                                             "controls-or-detection-region",
                                                             "incompatible-without-consumer"};
  // Without a "(" find returns npos and substr keeps the whole text. The match is exact:
  // "appearance(0.4)" is cut to "appearance" and is final, but "appearance (0.4)" keeps its
  // trailing space and counts as retryable.
  const std::string_view word = reason.substr(0, reason.find('('));
  for (const std::string_view final_word : kFinal) {
    if (word == final_word) {
      return false;
    }
  }
  return true;
}

}  // namespace detail

}  // namespace quorbelix::native
