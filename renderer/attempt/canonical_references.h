#pragma once
// The content keys of a frame's two reference decodes (neutral controls and the render's own),
// the word test that tells a retryable neighbour rejection from a final one, the per-offset
// frame-local flags (decided from the controls sampled at each frame) and the counters line of
// the reference decodes.
//
// A reference is keyed by what it was computed from: the prepared-source identity of the
// 256 x 256 area-resized crop with the three landmark openings, the digest of the 512 crop with
// its crop-coordinate landmarks, the unrounded frame position and the decoder. Nothing here
// depends on the render or the offset that first needed the reference, so every later render
// that sees the same crop at the same position finds it.
//
// Threading: pure functions of their arguments.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <opencv2/core.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/crop_transform.h"
#include "inference/cache/decoded_result_key.h"
#include "inference/liveportrait/face_controls.h"
#include "renderer/exchange/render_records.h"
#include "tracking/face_selection.h"

namespace quorbelix::native {

// The identity text of every reference decode's source.
inline constexpr std::string_view kReferenceSourceIdentity = "spatial-raw-v2";

// The 25 face controls with every edit control at 0 and the three mixes at 1.
inference::QuorbelixParameters NeutralFaceControls();

// The frame landmarks mapped by the crop's forward matrix.
std::vector<Point2d> CropLandmarks(const CropTransform& crop, std::span<const Point2d> frame_landmarks);

// The two eye openings (6, 18, 0, 12) and (30, 42, 24, 36) and the lip opening (90, 102, 48, 66)
// of 203 landmarks, as DistanceRatio measures them.
std::array<float, 3> OpeningRatios(std::span<const Point2d> landmarks);

// The prepared-source identity of a canonical 512 crop and its frame's 203 landmarks: the crop
// area-resized to 256 x 256 (returned in `resized`, the image the source is prepared from), its
// dense-float fingerprint and the two eye openings and the lip opening. Never 0 or 1. The
// landmarks must hold 203 points; the crop must be a 3-channel float matrix.
std::uint64_t CanonicalPreparedSourceIdentity(const cv::Mat& crop512,
                                              std::span<const Point2d> frame_landmarks, cv::Mat& resized);

// The dense-float fingerprint of the 512 crop, then each crop-coordinate landmark folded in as
// h = ((h ^ bits(x)) * 0x100000001b3 ^ bits(y)) * 0x100000001b3.
std::uint64_t CanonicalCropDigest(const cv::Mat& crop512, std::span<const Point2d> crop_landmarks);

struct CanonicalReferenceKeys {
  inference::DecodedResultCacheKey spatial;  // with the render's controls
  inference::DecodedResultCacheKey neutral;  // the same key with the neutral controls
};

// Both reference keys from the attempt's decode key of the current source and controls
// (DecodedResultKeyFor): the source identity text becomes "spatial-raw-v2", its prepared-source
// identity `prepared_identity` and its frame time `frame_position` (unrounded); the completed
// identity keeps the crop digest in its content field, its kind flags all clear but `reference`,
// `reference_mode` 0 and `temporal_stabilize` 1. The content and localisation identities of the
// frame that asks are cleared: a reference belongs to its own crop, so every later render that
// sees the same crop at the same position with the same controls and decoder finds it.
CanonicalReferenceKeys BuildCanonicalReferenceKeys(const inference::DecodedResultCacheKey& decode_key,
                                                   std::uint64_t prepared_identity, double frame_position,
                                                   std::uint64_t crop_digest);

// The estimates kept beside a frame's references, by the `reference_mode` of their key: the
// frame's edit flows and its automatic registration, each measured without or with the refinement
// that detail consistency asks for.
enum class ReferenceEstimateKind : std::int32_t {
  kEditFlow = 1,
  kRefinedEditFlow = 2,
  kRegistration = 3,
  kRefinedRegistration = 4,
};

// The key of an estimate: the frame's spatial reference key with `reference_mode` set to the
// kind, so that the estimate lives beside the references in the same cache.
inference::DecodedResultCacheKey ReferenceEstimateKeyFor(const inference::DecodedResultCacheKey& spatial_key,
                                                         ReferenceEstimateKind kind);

// The key of a detail-consistency neighbour's packed edit flows (always refined).
inference::DecodedResultCacheKey EditFlowKeyFor(const inference::DecodedResultCacheKey& spatial_key);

// The frame-local flag of an offset: only a non-zero offset with a set entry has it.
bool FrameLocalFlag(const std::map<int, bool>& flags, int offset);

// The sampled values a frame's frame-local flag is decided from: the 25 face controls and the
// four detection-region values, read as sampled (a missing value reads as NaN).
struct FrameLocalControls {
  inference::QuorbelixParameters controls;
  NormalizedDetectionInsets detection_region;
};
FrameLocalControls FrameLocalControlsOf(const RenderSettings& settings);

enum class FrameLocalRule {
  kNeighbourWindow,  // a frame of the neighbour window: the controls and the detection region
  kKeyframe,         // an offset of the keyframe stabilizer: the controls only
};

// Whether a frame's spatial reference must stay in the frame-local cache: either set of controls
// cannot be canonicalised or their effective values differ, or, under the window rule, any of the
// four detection-region values differs.
bool ControlsMakeFrameLocal(const FrameLocalControls& at_frame, const FrameLocalControls& current,
                            FrameLocalRule rule);

// How a neighbour's sampled controls compare with the current frame's.
struct NeighbourControls {
  bool comparable = false;  // both canonicalise and the four detection-region values are equal
  bool same = false;        // the effective controls are equal too
};
NeighbourControls CompareNeighbourControls(const FrameLocalControls& at_frame,
                                           const FrameLocalControls& current);

// Writes the flag of every non-zero offset the attempt gathers: the window's offsets under the
// window rule, the keyframe stabilizer's offsets outside the window under the keyframe rule.
// `at_offset` samples the values at an offset's frame time; its exceptions propagate.
void RecordFrameLocalFlags(std::span<const std::int32_t> window_offsets,
                           std::span<const std::int32_t> keyframe_offsets,
                           const std::function<FrameLocalControls(std::int32_t offset)>& at_offset,
                           const FrameLocalControls& current, std::map<int, bool>& flags);

// What the reference preparation did during one attempt.
struct CanonicalReferenceCounters {
  std::int64_t raw_cache_hits = 0;  // references found in a cache
  std::int64_t raw_decodes = 0;     // references decoded
  std::int64_t live_reuses = 0;     // the current frame's own decodes taken
  std::int64_t source_prepares = 0;
  std::int64_t frame_local_hits = 0;
};

// "render feature_references raw_cache_hits=… raw_decodes=… live_reuses=… source_prepares=…",
// or empty when feature smoothing is off and none of the first three counters moved.
std::string FeatureReferencesLine(const CanonicalReferenceCounters& counters, bool feature_smoothing_active);

namespace detail {

// Whether a keyframe or neighbour rejection may go away on a retry. The reason is compared up
// to its first "("; "appearance", "motion-fit", "source-cut", "unavailable", "face-bridged",
// "face-unavailable", "face-association", "controls-or-detection-region" and
// "incompatible-without-consumer" are final, every other text (the empty one too) retryable.
bool IsRetryableReferenceRejection(std::string_view reason);

}  // namespace detail

}  // namespace quorbelix::native
