#pragma once
// The keys under which a render attempt looks up and publishes finished work, and the landmark
// distance ratio folded into the prepared source's identity.
//
// DecodedResultKeyFor keys a decode of this attempt's source and controls for one decoder: the
// source identity with the prepared source in use, the canonical controls and the decoder's eight
// fields. MaskPreviewKeyFor gathers everything that changes a mask-preview repaint.
//
// Threading: pure functions of their arguments, except that MaskPreviewKeyFor runs the attempt's
// generated-pack reader first.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/status.h"
#include "imaging/crop_transform.h"
#include "inference/cache/decoded_result_key.h"
#include "inference/liveportrait/decoder_descriptors.h"
#include "inference/liveportrait/face_controls.h"
#include "inference/liveportrait/liveportrait_records.h"
#include "renderer/exchange/render_records.h"
#include "renderer/mask_preview_cache.h"

namespace quorbelix::native {

// The key of a decode by `descriptor` of the attempt's source and controls. The attempt's source
// identity is copied with its prepared-source identity replaced by `prepared_identity` (the
// fingerprint of the prepared source in use). The key's status becomes `running`; a failure
// (a control that is not finite) throws RenderStatusError with that status and fail-render false.
inference::DecodedResultCacheKey DecodedResultKeyFor(
    const inference::DecodedResultSourceIdentity& source, std::uint64_t prepared_identity,
    const inference::QuorbelixParameters& controls,
    const inference::LivePortraitDecoderDescriptor& descriptor, Status& running);

// What a mask-preview key is made of besides the sampled controls.
struct MaskPreviewKeyInputs {
  std::uint64_t mask_preview_generation = 0;  // the mask-preview cache's, read when the attempt began
  std::uint64_t prepared_epoch = 0;           // the prepared-source cache's, read when the attempt began
  std::string content_identity;
  double time = 0.0;
  RenderRect render;          // the rectangle the host images cover
  RenderRect arguments_rect;  // the arguments' render rectangle
  std::int32_t channels = 0;
  inference::QuorbelixParameters controls;
  std::int64_t first_keyframe_frame = 0;  // of the keyframe schedule, or 0
  std::uint64_t schedule_fingerprint = 0;
};

// Runs `read_pack_identity` (so the pack identity is the current one; it answers empty while no
// pack is in use), then fills the key. The operational controls are read by name from
// `settings`; a missing control throws as RenderSettings::Number does.
MaskPreviewKey MaskPreviewKeyFor(const MaskPreviewKeyInputs& inputs, const RenderSettings& settings,
                                 const std::function<std::string()>& read_pack_identity);

// |p[a] - p[b]| / (|p[c] - p[d]| + 1e-6), in double precision, returned as a float. Indices must
// lie inside the landmarks.
float DistanceRatio(std::span<const Point2d> landmarks, std::size_t a, std::size_t b, std::size_t c,
                    std::size_t d);

// Stores the three feature ratios of the 203 landmarks in the prepared source, the eye openings
// (6, 18, 0, 12) and (30, 42, 24, 36), then the lip opening (90, 102, 48, 66), and replaces its
// identity with PreparedSourceFingerprint of the identity and the three ratios. False, with the
// source untouched, for another landmark count.
bool StampPreparedSourceRatios(inference::PreparedSource& prepared, std::span<const Point2d> landmarks);

}  // namespace quorbelix::native
