// The queue-bypass fast path of the render attempt: a moving edit whose decode is already in the
// decoded-result cache is pasted without the runtime queue and without a model.

#include <chrono>
#include <string>

#include "core/diagnostic_log.h"
#include "core/interactive_policy.h"
#include "detail/uhd/uhd_detail_modes.h"
#include "inference/liveportrait/face_controls.h"
#include "renderer/attempt/attempt_keys.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/attempt_stages.h"
#include "renderer/attempt/moving_descriptor.h"

namespace quorbelix::native {
namespace {

using Clock = std::chrono::steady_clock;

// Ends the attempt with nothing pasted. This returns kEnd directly instead of going through
// EndAttempt, so the obsolete disposition has to be set here.
StageResult Drop(AttemptState& state) {
  WriteDiagnosticLogLine(
      "render stage=result-cache event=drop queue_bypassed=true reason=obsolete-request-or-tier");
  state.SetDisposition(RenderTerminalDisposition::kObsolete);
  state.commits->PreserveLastVisible();
  return StageResult::kEnd;
}

// Pastes the cached decode, then records what is now visible: presentation note, last-visible
// slot, telemetry, log line. The paste comes first because the later steps describe its result,
// and the visible frame stored below must already contain the face.
StageResult Present(AttemptState& state, const PreparedSourceCache::Value& value,
                    const std::shared_ptr<const inference::LivePortraitDecodeResult>& decode,
                    const inference::LivePortraitDecoderDescriptor& descriptor, bool moving) {
  const auto start = state.presentation->Now();
  const Point2d registration = state.commits->NeutralRegistrationFor(value);
  const PreviewSupport support = AttemptDragPreviewSupport(state, value.crop, value.landmarks);
  FaceCompositeDiagnostics diagnostics;
  const Status pasted =
      PasteDecode(state, *decode, value.crop, value.landmarks, registration, moving, support, &diagnostics);
  // Everything below treats the paste as done, so it relies on control not coming back from
  // FailAttempt.
  if (!pasted.ok()) FailAttempt(state, pasted);
  const auto now = state.presentation->Now();
  const std::uint64_t generation = state.generations.admitted;
  // Taken after the paste, so an edit that arrives while pasting gives a change_generation
  // different from the requested one, and the equality passed below is then false.
  const InteractiveEditSnapshot snapshot =
      state.renderer.EditTracker().Snapshot(InteractiveEditTracker::kQuietWindowMs);
  const RenderPreviewTierLabel label = TierLabel(descriptor);
  state.commits->NoteVisiblePresentation(now, RenderTerminalDisposition::kCompleted, label, moving,
                                         snapshot.change_generation == state.generations.requested,
                                         generation, snapshot.change_generation);
  // Stores the same decode, landmarks and registration that were just pasted, so the slot
  // describes the frame on screen.
  state.renderer.LastVisibleSlots().StoreSettled(state.presentation->VisibleFrame(), value.crop, generation,
                                                 decode, value.landmarks, registration.x, registration.y,
                                                 state.presentation->settle);
  // The interval starts before the registration and preview-support lookups, so it covers more
  // than the sum of the four composite timings.
  const double paste_ms = TelemetryIntervalMs(start, now);
  state.telemetry.SetStageMilliseconds(RenderHotPathStage::kDecodedWarp, diagnostics.decoded_warp_ms);
  state.telemetry.SetStageMilliseconds(RenderHotPathStage::kMaskLookup, diagnostics.mask_lookup_ms);
  state.telemetry.SetStageMilliseconds(RenderHotPathStage::kMaskWarp, diagnostics.mask_warp_ms);
  state.telemetry.SetStageMilliseconds(RenderHotPathStage::kBlend, diagnostics.blend_ms);
  state.telemetry.SetStageMilliseconds(RenderHotPathStage::kPaste, paste_ms);
  WriteDiagnosticLogLine(std::string("render stage=result-cache event=hit queue_bypassed=true tier=") +
                         TierWord(descriptor) + " skipped_w=true skipped_g=true" +
                         DecodedCacheStats(state.renderer.DecodedResults().GetStats(), true, false) +
                         " completion_generation_current=true paste_back_ms=" + std::to_string(paste_ms) +
                         " total_elapsed_ms=" + std::to_string(TelemetryIntervalMs(state.start_time, now)));
  return EndAttempt(state, RenderTerminalDisposition::kCompleted);
}

}  // namespace

// kNext means the fast path does not apply and the normal stages take over, with nothing
// presented. Past the decode lookup the attempt always ends here, whether by a paste, a commit, a
// drop or a cancellation.
StageResult RunResultFastPaths(AttemptState& state) {
  const AttemptSettings& settings = state.settings;
  // The candidate lookup below is given neither the temporal mode nor its radius, so an attempt
  // that uses temporal consistency must not take its answer.
  if (settings.temporal_consistency != 0) return StageResult::kNext;
  // Default controls are presented from the face geometry without a decode, so there is no decoded
  // result to look for.
  if (!inference::HasNonDefaultQuorbelixControl(settings.controls)) return StageResult::kNext;
  if (!GenerationCurrent(state) && !SequentialFinal(state)) return StageResult::kNext;
  const EditCadence cadence = state.commits->ClassifyEditCadence(state.generations.admitted);

  PreparedSourceCache::FastCandidate candidate;
  // Without a runtime state the candidate stays empty and the next check leaves, before ModelSet
  // is used.
  if (state.runtime.state) {
    candidate = state.renderer.PreparedSources().LookupFastCandidate(
        state.epochs.prepared_source, state.arguments, state.render, state.source_identity, state.channels,
        static_cast<std::int32_t>(settings.input_encoding), state.source->pixel_aspect_ratio,
        state.runtime.state->identity, settings.face_selection, settings.detection_insets);
  }
  if (!candidate.value) return StageResult::kNext;
  const PreparedSourceCache::Value& value = *candidate.value;
  if (!ModelSet(state).loaded.load(std::memory_order_acquire)) return StageResult::kNext;
  if (!cadence.moving) return StageResult::kNext;
  // A moving edit always has its detail gate shut in DecideUhdDetail, which then passes true here
  // as well; both stages so get the same radius.
  if (DetailConsistencyRadius(settings.detail_consistency, true) != 0) return StageResult::kNext;
  // The same product as effective_activation in DecideUhdDetail: a blend of 0.5 with a strength of
  // 0.4 leaves 0.2 of UHD detail pending, which the bypass check weighs.
  const double pending =
      settings.uhd_detail_reprojection_blend *
      UhdDetailActivationStrength(static_cast<UhdDetailReprojectionMode>(settings.uhd_detail_reprojection),
                                  value.crop.size, cadence.moving);
  if (!inference::CanBypassRuntimeForDecodedHit(GenerationCurrent(state) || SequentialFinal(state),
                                                pending)) {
    return StageResult::kNext;
  }

  const inference::LivePortraitDecoderDescriptor descriptor = ChooseAttemptDecoder(state, true);
  Status running;
  // Built with the same identity helper that PrepareAttemptSource uses. If the two diverged,
  // decodes stored by the normal path would no longer be found here.
  const inference::DecodedResultCacheKey key =
      DecodedResultKeyFor(DecodedSourceIdentityFor(candidate.key, value), value.crop_fingerprint,
                          settings.controls, descriptor, running);
  const std::shared_ptr<const inference::LivePortraitDecodeResult> decode =
      state.renderer.DecodedResults().Lookup(key);
  if (!decode) return StageResult::kNext;

  const bool retain = ShouldRetainAdmittedMovingPreview(true, IsApprovedMovingDescriptor(descriptor));
  // Cancellation ends the attempt unless this moving preview may be retained; a retained one goes
  // on to the checks below.
  if (state.ExchangeCancelled() && !retain) return EndAttempt(state, RenderTerminalDisposition::kCancelled);

  RenderHotPathWorkload workload = state.telemetry.workload();
  workload.prepared_cache = RenderCacheState::kHit;
  workload.decoded_cache = RenderCacheState::kHit;
  workload.selected_tier = TierLabel(descriptor);
  state.telemetry.SetWorkload(workload);
  // Generation and cadence are read again because the edit may have advanced or settled during the
  // lookups above.
  const bool current = GenerationCurrent(state);
  const bool moving = state.commits->ClassifyEditCadence(state.generations.admitted).moving;
  if (current || SequentialFinal(state)) {
    // A full-tier decode can be shown at any time, a lower tier just while the edit still moves.
    // If the edit settled during the lookup, a preview-tier hit is dropped instead of being left
    // as the settled picture.
    if (FullTierDecoder(descriptor) || moving) return Present(state, value, decode, descriptor, moving);
    return Drop(state);
  }
  // A superseded attempt can still commit its cached preview while the edit moves, provided the
  // commit accepts it; a refusal falls through to the drop.
  if (moving && retain &&
      state.commits->CommitCachedMovingPreview(value.crop, state.generations.admitted, decode, descriptor,
                                               value.landmarks,
                                               state.commits->NeutralRegistrationFor(value))) {
    return StageResult::kEnd;
  }
  return Drop(state);
}

}  // namespace quorbelix::native
