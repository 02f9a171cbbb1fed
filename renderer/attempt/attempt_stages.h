#pragma once
// The stages of the render attempt from the result-cache fast paths to the edited decode:
//
// - RunResultFastPaths: while the user drags a control, a decode already cached for the exact
//   controls is pasted without waiting for the runtime or touching a model.
// - LocaliseFace: which source of localisation serves the frame: clip tracking (Temporal
//   Consistency on), the one-frame shared analysis (temporal analysis needed without tracking, or
//   tracking gave no settled answer), else the direct path, whose detection runs inside source
//   preparation when the prepared source is not cached.
// - PrepareAttemptSource: the prepared-source cache, and on a miss the face crop and landmarks
//   from the tracked geometry, the shared analysis or direct detection, selection and landmark
//   refinement of the current frame, and the source preparation.
// - DecideUhdDetail: once per attempt, how UHD detail, detail consistency, the feature trajectory,
//   motion blur and the keyframe stabilizer take part, and the decoder that serves the attempt.
// - AcquireNeighbourWindow: the neighbouring frames of the temporal stages, the fingerprint of that
//   window and the completed-result identity.
// - ReplayCompletedResult: a completed result for exactly this window, these controls and these
//   settings pasted without decoding.
// - DecodeNeutral: the decode with every control at its default, made once per prepared source,
//   and its registration against the source crop; the lazy UHD detail preparation.
// - DecodeEdited: the decode with the attempt's controls, from the decoded-result cache or the
//   runtime, and its commit while its generation is current.
//
// Each stage answers kNext, kEnd (with the disposition it set) or kRetryOnCpu. Failures are
// thrown: RenderStatusError with a failing Status, std::runtime_error for a failed commit paste.
//
// Threading: the attempt's render worker thread. Every model run holds the attempt's runtime
// lease for that run only.

#include <cstddef>

#include "inference/cache/decoded_result_key.h"
#include "renderer/attempt/attempt_state.h"
#include "renderer/prepared_source_cache.h"
#include "tracking/segment_layout.h"

namespace quorbelix::native {

StageResult RunResultFastPaths(AttemptState& state);
StageResult LocaliseFace(AttemptState& state);
// The clip layout the attempt tracks in; a single-frame source is a clip of one frame.
SegmentLayout AttemptTrackingLayout(const ProductionRenderArguments& arguments);
// Lets the later stages ask the clip's track in `layout` where the face is at another time,
// through the attempt's frame source (landmarks refined only when asked): binds
// `tracked_geometry_at` and records the layout. A time more than a frame outside the clip is
// refused with code 7 "Face tracking needs a time inside the clip."
void BindTrackedGeometry(AttemptState& state, const SegmentLayout& layout);
// The face-unavailable outcome: logs `log_prefix` with the ordinal's message, fails the render
// under Fail Render, else ends it as no-face with the face-selection warning.
StageResult FaceUnavailableOutcome(AttemptState& state, std::size_t eligible, const char* log_prefix);
// The same after the one-frame analysis found no usable face.
StageResult ReportFaceUnavailable(AttemptState& state, std::size_t eligible);
StageResult PrepareAttemptSource(AttemptState& state);
StageResult DecideUhdDetail(AttemptState& state);
StageResult AcquireNeighbourWindow(AttemptState& state);
StageResult ReplayCompletedResult(AttemptState& state);
StageResult DecodeNeutral(AttemptState& state);
StageResult DecodeEdited(AttemptState& state);

// The UHD detail settings of this attempt that a prepared UHD detail source must have been made
// for: the denoise mode and radius, the source denoise window, the detail gate, native refinement
// and plate grain.
PreparedSourceCache::Value::UhdDetailHeader AttemptUhdDetailHeader(const AttemptState& state);

// Whether the prepared source's UHD detail readiness serves this attempt: it holds a valid detail
// source prepared for the attempt's UHD detail settings (AttemptUhdDetailHeader).
bool UhdDetailReadinessMatches(const AttemptState& state,
                               const PreparedSourceCache::Value::UhdDetailReadiness* readiness);

// The decoded-result source identity of a prepared source: the key's source, frame, scale,
// rectangle, format, backend and device, temporal settings and model-set fingerprint, the
// localisation identity as its temporal fingerprint, and the value's fingerprint.
inference::DecodedResultSourceIdentity DecodedSourceIdentityFor(const PreparedSourceCache::Key& key,
                                                                const PreparedSourceCache::Value& value);

}  // namespace quorbelix::native
