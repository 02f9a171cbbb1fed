/*
 * Puts the decoded face into the host's output and then keeps the result for later renders.
 * PasteBackFace comes first and hands a completed cache hit or an uncommitted decode to its own
 * ending; otherwise it settles registration and edit support, pastes, and can fall back from UHD
 * detail to the plain decode if that paste fails. PublishCompletedFace then stores what was
 * pasted, and CompleteAttempt writes telemetry, the notice and the final disposition. They pass
 * data through state.paste, so a later stage relies on fields an earlier one left.
 * StartCompletedCorrectionCopy is an optional head start, useful before publishing.
 */
#include "renderer/attempt/attempt_paste.h"

#include <cstdio>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "core/diagnostic_log.h"
#include "imaging/pixel_views.h"
#include "imaging/plate_grain.h"
#include "inference/liveportrait/decode_tier_mapping.h"
#include "inference/runtime/provider_configuration.h"
#include "renderer/adaptive_preview_choice.h"
#include "renderer/adaptive_preview_samples.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/moving_descriptor.h"
#include "renderer/attempt/render_failures.h"
#include "renderer/attempt/render_notices.h"
#include "renderer/attempt/settled_registration.h"
#include "renderer/attempt/standard_edit_support.h"
#include "renderer/attempt/temporal_stages.h"
#include "tracking/face_selection.h"

namespace quorbelix::native {
namespace {

constexpr std::size_t kUhdPixels = std::size_t{512} * 512 * 3;

// Six decimals, so 1.5 becomes 1.500000. snprintf cuts a longer text to the 64-byte buffer instead
// of writing past it.
std::string Milliseconds(double ms) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", ms);
  return text;
}

const char* Flag(bool value) { return value ? "true" : "false"; }

AttemptPresentationState::TimePoint Now(const AttemptState& state) {
  return state.presentation ? state.presentation->Now() : std::chrono::steady_clock::now();
}

double SinceStart(const AttemptState& state, AttemptPresentationState::TimePoint now) {
  return TelemetryIntervalMs(state.start_time, now);
}

inference::PreviewTier QualityOf(const inference::LivePortraitDecoderDescriptor& descriptor) {
  return inference::DecoderQualityClass(descriptor);
}

// The settings the back stages depend on are still the ones the attempt read.
bool SettingsUnchanged(AttemptState& state) {
  return OperationalSettingsUnchanged(state.exchange, state.arguments, state.settings.operational);
}

// Either flag lets a render through the generation checks of the paste and of publication even
// when its generation is no longer the current one.
bool FinalRender(const AttemptState& state) {
  return state.arguments.sequential || state.arguments.edit_in_progress_hint;
}

// The attempt's own eligibility for a completed result, which the stages clear.
bool& PublicationEligible(AttemptState& state) { return state.records.completed_eligible; }

// The CPU-fallback reason of the attempt, else the one the loaded model set recorded.
std::string BackendFallbackReason(const AttemptState& state) {
  if (!state.runtime.backend.fallback_reason.empty()) return state.runtime.backend.fallback_reason;
  // The flag is read with acquire ordering before Loaded() is used, so a reader that sees it set
  // also sees what was written before the matching release store. Until then the model set has no
  // reason to report.
  const auto& model_set = state.runtime.state;
  if (model_set && model_set->loaded.load(std::memory_order_acquire)) {
    return model_set->Loaded().selection.fallback_reason;
  }
  return {};
}

// The registration offset a plain decode is pasted with: the prepared source's neutral
// registration, or the one settled for this frame at another scale, but only when the neutral
// decode came from the same decoder as this decode or this decode is a moving tier.
void SettlePasteRegistration(AttemptState& state,
                             const inference::LivePortraitDecoderDescriptor& descriptor) {
  AttemptPasteRecord& paste = state.paste;
  paste.registration = {};
  paste.registration_carried = false;
  const auto& prepared = state.localisation.prepared;
  if (!prepared) return;
  const auto neutral = prepared->readiness.LoadBoth().first;
  const PreparedSourceCache::Value::DecoderIdentity decoder{
      descriptor.graph_identity, descriptor.backend, descriptor.runtime_identity, descriptor.native_dimension,
      descriptor.public_dimension};
  const bool same_decoder = neutral && neutral->decoder == decoder;
  // A full-tier decode from another decoder keeps the zero offset set above and is not marked as
  // carried, because an offset measured on another decoder's pixels need not fit it. A moving tier
  // goes on and may take the offset settled for this frame.
  if (!same_decoder && QualityOf(descriptor) == inference::PreviewTier::kFull) return;
  SettledRegistrationInputs inputs;
  inputs.neutral_matches_decoder = same_decoder;
  inputs.decoder = descriptor;
  if (const auto& smoothed = state.records.detail.alignment_offset) inputs.smoothed = *smoothed;
  // Declared outside the block because the inputs keep a pointer to it until the lookup below has
  // run. Without a published neutral that pointer is not set.
  NeutralAlignmentResult own;
  if (neutral) {
    own = {neutral->registration_dx, neutral->registration_dy, neutral->registration_response,
           neutral->registration_valid};
    inputs.neutral_alignment = &own;
  }
  inputs.prepared_sources = &state.renderer.PreparedSources();
  inputs.prepared_epoch = state.epochs.prepared_source;
  inputs.frame_time = state.arguments.frame_time;
  inputs.downsample_x = state.arguments.downsample_x;
  inputs.downsample_y = state.arguments.downsample_y;
  inputs.single_frame_source = state.arguments.single_frame_source;
  inputs.face_selection = state.settings.face_selection;
  inputs.detection_insets = state.settings.detection_insets;
  SettledRegistration settled;
  ResolveSettledRegistration(inputs, settled);
  if (settled.found) paste.registration = {settled.dx, settled.dy};
  // Marks that the lookup was allowed, not that it found something: when nothing is settled the
  // offset stays zero and this is still true.
  paste.registration_carried = true;
}

// The standard edit support of the edited decode against the neutral one; `failed` on a
// cancellation or a failure of the support.
cv::Mat StandardEditPasteSupport(AttemptState& state, bool& failed) {
  const auto& prepared = *state.localisation.prepared;
  const auto neutral = prepared.readiness.LoadBoth().first;
  StandardEditSupportInputs inputs;
  inputs.neutral = neutral ? &neutral->neutral_rgb : nullptr;
  inputs.edited = &state.decode.edited->rgb;
  inputs.supports = &state.renderer.AnatomicalSupports();
  inputs.crop = prepared.crop;
  inputs.landmarks = prepared.landmarks;
  inputs.controls = state.settings.controls;
  inputs.cancel = [&state] { return state.ExchangeCancelled(); };
  inputs.stage_cancelled = [&state](const char* stage) {
    return state.cancellation != nullptr && state.cancellation->StageCancelled(stage);
  };
  return BuildStandardEditSupport(inputs, failed);
}

// The pixels the final paste hands on at the pasted dimension. The UHD paste pulls the face from
// the source at the prepared detail's native dimension, so its 512 x 512 pixels go with it only
// when that dimension is 512; otherwise the pull field alone makes the face.
std::span<const float> PastedPixels(const AttemptState& state) {
  const AttemptPasteRecord& paste = state.paste;
  if (!paste.uhd_applied) return state.decode.edited->rgb;
  const auto side = static_cast<std::size_t>(paste.uhd_native_dimension);
  // At native dimension 512 the expected size is 512 x 512 x 3 = 786,432 floats and the pixels are
  // returned. At 1024 it would be 3,145,728, which a 512-sized buffer does not match, so the span
  // is empty. The result points into the attempt's state and must be used before that changes.
  return paste.uhd_rgb.size() == side * side * 3 ? std::span<const float>(paste.uhd_rgb)
                                                 : std::span<const float>();
}

// A presented layer is made only for a host preview that the host can lay over its own frame.
bool LayerRequested(const AttemptState& state) {
  const ProductionRenderArguments& arguments = state.arguments;
  return arguments.moving_hint && !arguments.sequential &&
         state.settings.input_encoding == HostEncoding::kSrgb && arguments.square_pixel_session == nullptr &&
         !state.settings.mask_overlay && !state.settings.matte_output &&
         !ShouldDisplayDetectionRegionOverlay(state.settings.show_face_detectable_region, false);
}

// The plate grain the source pull adds to an applied UHD face: the prepared UHD detail's noise
// model and grain share, seeded by the source and the frame time, at the grain-mix strength.
void BuildPlateGrain(AttemptState& state) {
  AttemptPasteRecord& paste = state.paste;
  // Cleared before the early returns, so grain built by an earlier run of this stage cannot reach
  // a plain face.
  paste.grain.reset();
  if (!paste.uhd_applied || paste.uhd_field.empty()) return;
  const auto& uhd = paste.uhd_readiness;  // the readiness the reprojection used
  if (uhd == nullptr) return;
  SourcePullGrain grain;
  grain.model = uhd->source.plate_noise;
  grain.grain_share = uhd->source.grain_share;
  // Seeded from the source and the frame time and from nothing of the attempt, so another attempt
  // at the same frame starts from the same seed.
  grain.seed = PlateGrainSeed(state.source_identity, state.arguments.frame_time);
  grain.amount = static_cast<float>(state.settings.plate_grain_mix);
  paste.grain = std::move(grain);
}

// Whether the paste blurs the face along the crop velocity. A face pulled from the source through
// UHD detail is not: the reprojection has already blurred its generated share along the velocity
// (and generated detail is blurred before it joins), while the footage's own pixels carry the
// camera's blur. Blurring the pasted face again would streak that share twice.
bool BlursPastedFace(const AttemptState& state, bool uhd) { return state.settings.motion_blur == 2 && !uhd; }

// One final paste of `pixels` (dimension x dimension x 3).
Status PasteFinal(AttemptState& state, std::vector<float> pixels, std::int32_t dimension, bool uhd,
                  PresentedCompositeLayer* layer) {
  // Gathers its inputs from the attempt's state except the pixels, their dimension, the UHD switch
  // and the layer, which the callers pass in. Registration, support and grain must therefore be
  // settled in the paste record before the call.
  AttemptPasteRecord& paste = state.paste;
  const auto& prepared = *state.localisation.prepared;
  FacePasteInputs inputs = AttemptPasteInputs(state);
  inputs.decoded = std::move(pixels);
  inputs.dimension = dimension;
  inputs.crop = prepared.crop;
  inputs.fast_warp = paste.moving_now.moving;
  inputs.diagnostics = &paste.diagnostics;
  inputs.support = paste.support.empty() ? nullptr : &paste.support;
  inputs.landmarks = prepared.landmarks;
  inputs.changed = &paste.changed;
  // These stay unset for a plain decode, so UHD data still in the record is not pulled into it.
  if (uhd) {
    inputs.source_warp_field = paste.uhd_field;
    inputs.native_temporal_correction = paste.uhd_native_correction;
    inputs.generated_detail_correction = paste.uhd_generated_correction;
    inputs.grain = paste.grain ? &*paste.grain : nullptr;
  }
  inputs.geometry_only = !state.decisions.non_default_controls;
  inputs.registration[0] = paste.registration.x;
  inputs.registration[1] = paste.registration.y;
  if (BlursPastedFace(state, uhd)) inputs.velocity = paste.velocity;
  inputs.shutter_fraction = state.settings.motion_blur_shutter_fraction;
  inputs.prior_landmarks = paste.refined_landmarks;
  inputs.mask_temporal = &state.records.mask_temporal;  // the reliability hold's held validity
  inputs.support_identity = paste.support_identity;
  inputs.presented = layer;
  inputs.release = &paste.release;
  // Layer and diagnostics are emptied before each paste. After a failed UHD paste the second call
  // would otherwise start from what the first one left. The inputs already point at the record's
  // diagnostics, which are reset in place.
  if (layer != nullptr) *layer = {};
  paste.diagnostics = {};
  return PasteBackDecodedFace(std::move(inputs));
}

// After a failed UHD paste: the source when only the source's own pixels may show, else the
// plain decode with the best support there is. False when the attempt ends here.
bool FallBackFromUhd(AttemptState& state, const Status& failure, Status& status,
                     PresentedCompositeLayer* layer) {
  AttemptPasteRecord& paste = state.paste;
  WriteDiagnosticLogLine("render uhd_detail paste-back fallback reason=" + failure.message);
  // When the source is to be preserved and the UHD face held only its own pixels, a plain decode
  // would show generated ones, so the source goes back into the output and the caller ends the
  // attempt.
  if (state.records.preservation > 0.0 && paste.uhd_source_only) {
    RestoreAttemptSource(state);
    return false;
  }
  // From here the record must describe a plain face: PastedPixels, the mask preview and the
  // completion line all choose by this flag.
  paste.uhd_applied = false;
  paste.uhd_field.clear();
  paste.uhd_native_correction = {};
  paste.uhd_generated_correction.clear();
  // Keeps a fallback face out of both the completed results and the mask previews, as each of them
  // tests this flag.
  PublicationEligible(state) = false;
  cv::Mat standard;
  // Built only when it could be chosen: the neural support comes first, then this one, then the
  // drag-preview support. Default controls skip it, and a failure ends the attempt without a
  // second paste.
  if (state.decisions.non_default_controls && paste.uhd_support.empty()) {
    bool failed = false;
    standard = StandardEditPasteSupport(state, failed);
    if (failed) return false;
  }
  const char* label = "anatomical";
  if (!paste.uhd_support.empty()) {
    paste.support = paste.uhd_support;
    label = "neural";
  } else if (!standard.empty()) {
    paste.support = standard;
    label = "standard";
  } else {
    const auto& prepared = *state.localisation.prepared;
    const PreviewSupport support = AttemptDragPreviewSupport(state, prepared.crop, prepared.landmarks);
    paste.support = support.mask;
    paste.support_identity = support.identity;
  }
  WriteDiagnosticLogLine(std::string("render uhd_detail paste-back fallback support=") + label);
  const auto& decode = *state.decode.edited;
  SettlePasteRegistration(state, DescriptorOf(decode));
  paste.pasted_dimension = decode.public_dimension;
  // Overwrites the caller's status with that of the second paste. True only means that a paste was
  // tried; the caller still has to test the status.
  status = PasteFinal(state, decode.rgb, decode.public_dimension, false, layer);
  return true;
}

// Stores the pasted face as the frame's last visible one.
void StoreLastVisible(AttemptState& state) {
  AttemptPasteRecord& paste = state.paste;
  const auto& shared = state.decode.edited;
  if (!shared || !state.presentation) return;
  std::shared_ptr<const inference::LivePortraitDecodeResult> stored = shared;
  // Only a UHD buffer of 512 x 512 replaces the decode's pixels here; at another size the plain
  // decode is stored. The change is made on a copy because the decode is shared. PublishIfEligible
  // reads visible_uhd again, so this must run before publication.
  if (paste.uhd_applied && paste.uhd_rgb.size() == kUhdPixels) {
    auto copy = std::make_shared<inference::LivePortraitDecodeResult>(*shared);
    copy->rgb = paste.uhd_rgb;
    copy->public_dimension = 512;
    stored = std::move(copy);
    paste.visible_uhd = stored;
  }
  const auto& prepared = *state.localisation.prepared;
  state.renderer.LastVisibleSlots().StoreSettled(
      state.presentation->VisibleFrame(), prepared.crop, state.generations.admitted, stored,
      prepared.landmarks, paste.registration.x, paste.registration.y, state.presentation->settle);
}

}  // namespace

// The function keeps a reference to the attempt's state and must not outlive it. Each face gets a
// support made from its own crop and landmarks, so a face other than the attempt's current one can
// be pasted.
PasteFace AttemptPasteFace(AttemptState& state) {
  return [&state](const FacePaste& face) {
    if (face.decode == nullptr || face.crop == nullptr) {
      return Status::Error(StatusCode::kInvalidArgument, "No face to paste.");
    }
    return PasteDecode(state, *face.decode, *face.crop, face.landmarks, face.registration, true,
                       AttemptDragPreviewSupport(state, *face.crop, face.landmarks));
  };
}

StageResult CommitOrRefuseMovingPreview(AttemptState& state) {
  AttemptPasteRecord& paste = state.paste;
  AttemptCommits& commits = *state.commits;
  const auto& decode = state.decode.edited;
  const inference::LivePortraitDecoderDescriptor descriptor =
      decode ? DescriptorOf(*decode) : state.decisions.descriptor;
  const char* word = inference::ToString(QualityOf(descriptor));
  const std::uint64_t admitted = state.generations.admitted;
  // A retained preview may still be shown after the exchange was cancelled. The tests for a decode
  // and a prepared source guard the dereferences in the block below.
  const bool try_moving = state.decisions.moving && IsApprovedMovingDescriptor(descriptor) &&
                          (!state.ExchangeCancelled() || paste.moving_preview_retained) && decode &&
                          state.localisation.prepared;
  if (try_moving) {
    const auto& prepared = *state.localisation.prepared;
    // A refused commit falls through to the refusal at the end, so it ends obsolete like an
    // attempt that did not qualify at all.
    if (commits.CommitMovingPreview(decode, descriptor, prepared.crop, prepared.landmarks, prepared)) {
      const auto now = Now(state);
      const std::uint64_t latest = state.presentation->latest_generation;
      commits.NoteVisiblePresentation(now, RenderTerminalDisposition::kProvisional,
                                      inference::RenderPreviewTierLabelFor(QualityOf(descriptor)), true, true,
                                      admitted, latest);
      state.telemetry.SetStageMilliseconds(RenderHotPathStage::kPaste, state.presentation->paste_ms);
      state.SetDisposition(RenderTerminalDisposition::kProvisional);
      WriteDiagnosticLogLine(std::string("render stage=commit tier=") + word + " admitted_generation=" +
                             std::to_string(admitted) + " latest_generation=" + std::to_string(latest) +
                             " accepted=provisional-visible cache_published=false paste_back_ms=" +
                             Milliseconds(state.presentation->paste_ms) +
                             " total_elapsed_ms=" + Milliseconds(SinceStart(state, now)));
      return StageResult::kEnd;
    }
  }
  const std::uint64_t latest = state.renderer.EditTracker().ChangeGeneration();
  state.telemetry.SetLatestGeneration(latest);
  WriteDiagnosticLogLine(
      std::string("render stage=commit tier=") + word + " admitted_generation=" + std::to_string(admitted) +
      " latest_generation=" + std::to_string(latest) +
      " accepted=false reason=" + (paste.decode_accepted ? "obsolete-source" : "obsolete-request"));
  commits.PreserveLastVisible();
  state.SetDisposition(RenderTerminalDisposition::kObsolete);
  return StageResult::kEnd;
}

StageResult FinishCompletedHit(AttemptState& state) {
  const auto start = Now(state);
  const std::uint64_t admitted = state.generations.admitted;
  inference::DecodedResultCache& cache = state.renderer.DecodedResults();
  // The entry may have left the cache since the hit was found. Then only the last-visible face is
  // left as it was; the presentation, the telemetry and the disposition are still recorded. No
  // pixels are written in this function.
  const auto completed = cache.LookupCompleted(state.records.completed_key);
  if (completed && state.presentation && state.localisation.prepared) {
    const auto& prepared = *state.localisation.prepared;
    const std::vector<Point2d>& landmarks =
        completed->landmarks.empty() ? prepared.landmarks : completed->landmarks;
    state.renderer.LastVisibleSlots().StoreSettled(
        state.presentation->VisibleFrame(), prepared.crop, admitted,
        std::make_shared<const inference::LivePortraitDecodeResult>(completed->decode), landmarks,
        completed->registration_x, completed->registration_y, state.presentation->settle);
  }
  const InteractiveEditSnapshot snapshot =
      state.renderer.EditTracker().Snapshot(InteractiveEditTracker::kQuietWindowMs);
  state.commits->NoteVisiblePresentation(
      Now(state), RenderTerminalDisposition::kCompleted, RenderPreviewTierLabel::kFull, false,
      state.generations.compatibility_epoch == snapshot.compatibility_epoch, admitted,
      snapshot.change_generation);
  RenderHotPathWorkload workload = state.telemetry.workload();
  workload.decoded_cache = RenderCacheState::kHit;
  state.telemetry.SetWorkload(workload);
  const auto stats = cache.GetStats();
  // The persistent message is touched only when no fallback reason is recorded, so a fallback
  // notice stays. Otherwise a partial placement on the CPU sets a warning, and the lack of one
  // clears the message.
  if (BackendFallbackReason(state).empty()) {
    const std::string placement =
        state.runtime.state ? PartialCpuPlacementMessage(*state.runtime.state) : std::string();
    if (!placement.empty()) {
      SetPersistentBackendWarningBestEffort(state.exchange, placement);
    } else {
      ClearPersistentMessageBestEffort(state.exchange);
    }
  }
  WriteDiagnosticLogLine(
      "render stage=completed-result-cache event=hit skipped_flow=true skipped_neighbor_decode=true "
      "retained_bytes=" +
      std::to_string(stats.bytes) + " max_bytes=" + std::to_string(stats.max_bytes));
  state.telemetry.AddStageMilliseconds(RenderHotPathStage::kPaste, TelemetryIntervalMs(start, Now(state)));
  state.SetDisposition(RenderTerminalDisposition::kCompleted);
  return StageResult::kEnd;
}

StageResult PasteBackFace(AttemptState& state) {
  if (state.decode.completed_hit) return FinishCompletedHit(state);
  if (!state.decode.committed_current || !state.decode.edited) return CommitOrRefuseMovingPreview(state);
  AttemptPasteRecord& paste = state.paste;
  AttemptCommits& commits = *state.commits;
  // A face made under settings that have since changed is not pasted. The last visible face is put
  // back, or the source when there is none to put back.
  if (!SettingsUnchanged(state)) {
    state.SetDisposition(RenderTerminalDisposition::kObsolete);
    if (!commits.PreserveLastVisible()) RestoreAttemptSource(state);
    return StageResult::kEnd;
  }
  const std::uint64_t admitted = state.generations.admitted;
  // Classified afresh, since the edit may have stopped or started while decoding. Support, warp,
  // publication and the mask preview go by this value rather than by the earlier decision.
  paste.moving_now = commits.ClassifyEditCadence(admitted);
  const auto& decode = *state.decode.edited;
  const inference::LivePortraitDecoderDescriptor descriptor = DescriptorOf(decode);
  const bool current = state.renderer.EditTracker().IsCurrentGeneration(admitted) || FinalRender(state);
  const bool full = descriptor.tier == inference::LivePortraitDecodeTier::kFull;
  // A full-tier decode passes in either cadence, a moving tier only while the edit still moves. A
  // preview decoded during a drag that has ended is thus dropped, and the attempt ends obsolete
  // instead of leaving a preview-tier face as the settled one.
  if (!current || !(full || paste.moving_now.moving)) {
    WriteDiagnosticLogLine("render stage=paste-back event=drop reason=obsolete-request-or-tier");
    state.SetDisposition(RenderTerminalDisposition::kObsolete);
    commits.PreserveLastVisible();
    return StageResult::kEnd;
  }
  paste.registration = {};
  paste.registration_carried = false;
  if (!paste.uhd_applied) {
    SettlePasteRegistration(state, descriptor);
  } else {
    paste.registration = paste.uhd_registration;
  }

  const auto& prepared = *state.localisation.prepared;
  if (!paste.uhd_applied && paste.support.empty() && paste.moving_now.moving) {
    const PreviewSupport support = AttemptDragPreviewSupport(state, prepared.crop, prepared.landmarks);
    paste.support = support.mask;
    paste.support_identity = support.identity;
  }
  if (!paste.uhd_applied && paste.support.empty() && !paste.moving_now.moving &&
      state.decisions.non_default_controls) {
    // A failed support ends the attempt without a paste, still partial, so that it runs again.
    bool failed = false;
    paste.support = StandardEditPasteSupport(state, failed);
    if (failed) return StageResult::kEnd;
  }

  paste.paste_start = Now(state);
  const bool layer_requested = LayerRequested(state);
  PresentedCompositeLayer layer;
  PresentedCompositeLayer* layer_out = layer_requested ? &layer : nullptr;
  // Must come before the paste, which takes a pointer to the grain, and after the UHD record is
  // filled in. It makes none for a plain face.
  BuildPlateGrain(state);
  Status status;
  if (paste.uhd_applied) {
    paste.pasted_dimension = paste.uhd_native_dimension;
    const std::span<const float> pixels = PastedPixels(state);
    status = PasteFinal(state, {pixels.begin(), pixels.end()}, paste.pasted_dimension, true, layer_out);
    // The status is copied because the fallback reads the first failure while writing the result
    // of its own paste into the same variable. False ends the attempt; true leads on to the status
    // test below.
    if (!status.ok() && !FallBackFromUhd(state, Status(status), status, layer_out)) {
      return StageResult::kEnd;
    }
  } else {
    paste.pasted_dimension = decode.public_dimension;
    status = PasteFinal(state, decode.rgb, decode.public_dimension, false, layer_out);
  }
  if (!status.ok()) {
    // A failed composite may have written part of the face: withdraw it before reporting.
    RestoreAttemptSource(state);
    throw RenderStatusError(status, false);
  }
  if (layer_requested) PresentFaceLayer(state.exchange, layer, paste.moving_now.moving, state.arguments);
  paste.paste_end = Now(state);
  // Checked again because the settings can change during the paste. The face is then neither noted
  // as presented nor stored as last visible, and the attempt ends before it could be published.
  if (!SettingsUnchanged(state)) {
    state.SetDisposition(RenderTerminalDisposition::kObsolete);
    return StageResult::kEnd;
  }

  // Taken after the paste, so the epochs compared below tell whether a compatibility change
  // arrived while the face was being made.
  const InteractiveEditSnapshot snapshot =
      state.renderer.EditTracker().Snapshot(InteractiveEditTracker::kQuietWindowMs);
  // A backend fallback reason or a preview fallback message is enough on its own. CompleteAttempt
  // repeats this test, so the two must stay alike.
  const bool fallback =
      !BackendFallbackReason(state).empty() || !state.records.preview_fallback_message.empty();
  const RenderTerminalDisposition disposition =
      fallback ? RenderTerminalDisposition::kFallback : RenderTerminalDisposition::kCompleted;
  commits.NoteVisiblePresentation(
      paste.paste_end, disposition, inference::RenderPreviewTierLabelFor(QualityOf(descriptor)),
      paste.moving_now.moving, state.generations.compatibility_epoch == snapshot.compatibility_epoch,
      admitted, snapshot.change_generation);
  if (state.decisions.moving || paste.uhd_cadence.moving) {
    state.renderer.MovingRefresh().NotePreview(admitted, state.arguments.frame_time);
  }
  StoreLastVisible(state);
  state.SetDisposition(disposition);
  return StageResult::kNext;
}

namespace {

// The native temporal correction (side x side x 3) copied for the cache: the copy is not cleared
// first, and its rows (with the first touch of its fresh pages) go over the row loop.
void CopyNativeCorrection(std::span<const float> from, std::int32_t side, DefaultInitFloats& to) {
  const std::size_t values =
      side > 0 ? static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 3 : 0;
  // A correction of another size cannot be described by the square views below, so it is copied
  // plainly; an empty one leaves the target empty.
  if (values == 0 || from.size() != values) {
    to.assign(from.begin(), from.end());
    return;
  }
  // Leaves the new floats uninitialised, so the copy below must cover every row and column. At
  // side 1024 a row is 1024 x 3 x 4 = 12,288 bytes and the whole is 3,145,728 floats.
  to.resize(values);
  const std::int64_t row_bytes =
      static_cast<std::int64_t>(side) * 3 * static_cast<std::int64_t>(sizeof(float));
  const PixelBounds bounds{0, 0, side, side};
  CopyFloatPixels({from.data(), row_bytes, bounds, 3}, {to.data(), row_bytes, bounds, 3}, bounds);
}

// The settled face of a region-mask render, from which later mask-preview renders of this frame
// are composited without the pipeline.
void StoreMaskPreview(AttemptState& state) {
  AttemptPasteRecord& paste = state.paste;
  if (!PublicationEligible(state) || state.settings.mask.mode == 0 || paste.moving_now.moving ||
      state.arguments.sequential || !state.decode.edited || !SettingsUnchanged(state)) {
    return;
  }
  const auto& prepared = *state.localisation.prepared;
  MaskPreviewSettledFace face;
  face.decoded_rgb = PastedPixels(state);
  face.dimension = paste.pasted_dimension;
  face.crop = prepared.crop;
  face.landmarks = prepared.landmarks;
  face.mask = paste.support;
  face.overlay = state.settings.mask_overlay;
  face.uhd_field = paste.uhd_field;
  face.second_plane = paste.uhd_native_correction;
  face.third_plane = paste.uhd_generated_correction;
  face.completed = paste.completed;
  face.registration[0] = paste.registration.x;
  face.registration[1] = paste.registration.y;
  if (BlursPastedFace(state, paste.uhd_applied)) {
    face.motion_field = paste.velocity;
    face.motion_strength = state.settings.motion_blur_shutter_fraction;
  }
  face.refined_landmarks = paste.refined_landmarks;
  face.mask_temporal = state.records.mask_temporal;
  face.grain = paste.grain ? &*paste.grain : nullptr;
  state.renderer.MaskPreviews().StoreSettled(AttemptMaskPreviewKey(state), state.generations.admitted, face,
                                             PixelViewOf(*state.output), paste.changed,
                                             state.settings.mask_overlay);
}

void PublishIfEligible(AttemptState& state) {
  AttemptPasteRecord& paste = state.paste;
  // The window's refusal, or one by a later stage fetching through the attempt's temporal stages.
  const bool undeclared =
      paste.undeclared_fetch || (state.temporal && state.temporal->UndeclaredFetchRefused());
  // Clearing the flag here also stops StoreMaskPreview, which runs next. A face made after a
  // refused fetch or with a transient flow fallback could come out differently in another render,
  // and a cached copy would keep the lesser one.
  if (undeclared || (paste.dense_flow != nullptr && paste.dense_flow->statistics().transient_fallbacks > 0)) {
    PublicationEligible(state) = false;
  }
  if (!PublicationEligible(state) || !state.decisions.non_default_controls || paste.moving_now.moving) {
    return;
  }
  if (state.ExchangeCancelled() || !SettingsUnchanged(state)) return;
  const std::uint64_t admitted = state.generations.admitted;
  if (!state.renderer.EditTracker().IsCurrentGeneration(admitted) && !FinalRender(state)) {
    return;
  }
  const auto& decode = state.decode.edited;
  // A changed epoch means the prepared source behind the key may no longer be the cached one. A
  // source-preserving render is kept only with UHD detail applied.
  if (state.renderer.PreparedSources().Epoch() != state.epochs.prepared_source || !decode ||
      (state.records.preservation > 0.0 && !paste.uhd_applied)) {
    return;
  }
  // The decode served the tier chosen before it: the two keys differ exactly when a decoder field
  // differs, since the source and the controls are the same.
  if (!(DescriptorOf(*decode) == state.decisions.descriptor)) return;
  // The copy loop below reads 512 floats from each of 512 rows, so a mask of another size or type
  // is refused.
  if (!paste.support.empty() &&
      (paste.support.rows != 512 || paste.support.cols != 512 || paste.support.type() != CV_32FC1)) {
    return;
  }
  inference::DecodedResultCache& cache = state.renderer.DecodedResults();
  if (cache.GetStats().max_bytes == 0) return;

  inference::DecodedResultCache::PreparedCompleted prepared;
  // Only running out of memory is taken as a reason to skip, because the frame is already pasted
  // and the entry is optional. Other exceptions leave the stage.
  try {
    inference::CompletedFaceResult result;
    result.decode = *decode;
    const std::span<const float> pixels = PastedPixels(state);
    // Replaces the decode's own pixels with those that were pasted, with the dimension to match.
    // For UHD detail whose buffer does not fit its native dimension the pixels are empty and the
    // pull field carries the face.
    result.decode.rgb.assign(pixels.begin(), pixels.end());
    result.decode.public_dimension = paste.pasted_dimension;
    result.has_uhd_detail = paste.uhd_applied;
    result.registration_x = paste.registration.x;
    result.registration_y = paste.registration.y;
    result.source_pull_field = paste.uhd_field;
    paste.correction_copy.Take(paste.uhd_native_correction, paste.pasted_dimension, result.detail_rgb);
    result.generated_rgb = paste.uhd_generated_correction;
    result.landmarks = paste.refined_landmarks;
    if (paste.uhd_applied && paste.visible_uhd) {
      result.uhd_detail_rgb = paste.visible_uhd->rgb;
      result.uhd_registration_x = paste.registration.x;
      result.uhd_registration_y = paste.registration.y;
    } else if (BlursPastedFace(state, false)) {
      result.motion_velocity = paste.velocity;
      result.motion_shutter_fraction = state.settings.motion_blur_shutter_fraction;
    }
    if (paste.uhd_applied) result.plate_grain = paste.grain;
    if (!paste.support.empty()) {
      result.face_mask.reserve(std::size_t{512} * 512);
      for (int row = 0; row < 512; ++row) {
        const float* values = paste.support.ptr<float>(row);
        result.face_mask.insert(result.face_mask.end(), values, values + 512);
      }
    }
    // Built outside the generation check, so that the large copies are finished before it and the
    // commit only has to hand the entry over.
    prepared =
        inference::DecodedResultCache::PrepareCompleted(state.records.completed_key, std::move(result));
  } catch (const std::bad_alloc&) {
    WriteDiagnosticLogLine("render stage=completed-result-cache event=skip reason=allocation");
    return;
  }
  const bool cancelled = state.ExchangeCancelled();
  std::uint32_t verdict = 4;  // the generation moved on before the commit
  // The function runs only while the admitted generation is current; otherwise the verdict keeps
  // its starting value of 4 and is logged as a refusal. Zero is the one value taken as accepted.
  state.commits->CommitIfCurrentGeneration(admitted, [&] {
    paste.completed = state.commits->PublishCompletedResult(std::move(prepared), cancelled, verdict);
  });
  if (verdict != 0) {
    WriteDiagnosticLogLine("render stage=completed-result-cache event=refused verdict=" +
                           std::to_string(verdict));
    return;
  }
  const auto stats = cache.GetStats();
  WriteDiagnosticLogLine(
      "render stage=completed-result-cache event=publication entries=" + std::to_string(stats.entries) +
      " retained_bytes=" + std::to_string(stats.bytes) + " max_bytes=" + std::to_string(stats.max_bytes));
}

}  // namespace

void CorrectionCopyAhead::Start(std::shared_ptr<const void> owner, std::span<const float> from,
                                std::int32_t side) {
  try {
    // The task writes values_ and reads from_ and side_, so the earlier one must have ended before
    // they are set again.
    task_.Wait();
  } catch (...) {
    // The copy before this one is dropped, and its failure with it.
  }
  from_ = from;
  side_ = side;
  started_ = true;
  // The task holds the owner, so memory the owner keeps alive lasts as long as the copy needs it.
  // The span and the side are set before the start because the task reads them from this object.
  task_.Run([this, owner = std::move(owner)] { CopyNativeCorrection(from_, side_, values_); });
}

void CorrectionCopyAhead::Take(std::span<const float> from, std::int32_t side, DefaultInitFloats& to) {
  // Matched by address, size and side, not by content: the correction must not be changed between
  // Start and Take. An unmatched request is copied on the spot.
  const bool ahead = started_ && from_.data() == from.data() && from_.size() == from.size() && side_ == side;
  // One start serves one take: the values are moved out below, and a second call must not count on
  // them.
  started_ = false;
  if (ahead) {
    // A failure of the copy comes out of this wait and reaches the caller, where PublishIfEligible
    // turns std::bad_alloc into a skipped publication.
    task_.Wait();
    to = std::move(values_);
    return;
  }
  try {
    task_.Wait();
  } catch (...) {
    // A copy of another correction: neither it nor its failure is wanted.
  }
  // Released only after the wait, since a running task would still be writing to it.
  values_ = {};
  CopyNativeCorrection(from, side, to);
}

void StartCompletedCorrectionCopy(AttemptState& state) {
  AttemptPasteRecord& paste = state.paste;
  const std::span<const float> from = paste.uhd_native_correction;
  const std::int32_t side = paste.uhd_native_dimension;
  const bool whole = side > 0 && from.size() == static_cast<std::size_t>(side) * side * 3;
  // These tests are already known to rule publication out, so no copy is started for nothing.
  // Later ones can still refuse, and the copy is then not used.
  if (!whole || !paste.uhd_applied || paste.uhd_cadence.moving || !PublicationEligible(state) ||
      !state.decisions.non_default_controls || state.renderer.DecodedResults().GetStats().max_bytes == 0) {
    return;
  }
  paste.correction_copy.Start(paste.uhd_readiness, from, side);
}

StageResult PublishCompletedFace(AttemptState& state) {
  // Publication goes first: it can withdraw the eligibility that the mask preview tests, and it
  // fills in the completed result that the preview refers to.
  PublishIfEligible(state);
  StoreMaskPreview(state);
  return StageResult::kNext;
}

// The activation passes through the same six-decimal format as the times though it is no duration,
// so 0.5 is written as 0.500000. A face without UHD detail is reported as base512 whatever its
// decoded dimension.
std::string CompletionLine(const CompletionLineFields& fields) {
  return "render complete backend=" + fields.backend + " tier=" + fields.tier +
         " paste_back_alignment=source-anchored uhd_detail=" + (fields.uhd_applied ? "enhanced" : "base512") +
         " uhd_activation=" + Milliseconds(fields.uhd_activation) + " decode_gate=" + fields.decode_gate +
         " uhd_detail_gate=" + fields.uhd_detail_gate +
         " uhd_native_dimension=" + std::to_string(fields.uhd_native_dimension) +
         " total_elapsed_ms=" + Milliseconds(fields.total_elapsed_ms);
}

StageResult CompleteAttempt(AttemptState& state) {
  AttemptPasteRecord& paste = state.paste;
  const FaceCompositeDiagnostics& diagnostics = paste.diagnostics;
  RenderHotPathTelemetry& telemetry = state.telemetry;
  // After a UHD fallback these figures cover only the second paste, because PasteFinal clears
  // them; the paste interval below covers both, along with the grain and the presented layer.
  telemetry.AddStageMilliseconds(RenderHotPathStage::kDecodedWarp, diagnostics.decoded_warp_ms);
  telemetry.AddStageMilliseconds(RenderHotPathStage::kMaskLookup, diagnostics.mask_lookup_ms);
  telemetry.AddStageMilliseconds(RenderHotPathStage::kMaskWarp, diagnostics.mask_warp_ms);
  telemetry.AddStageMilliseconds(RenderHotPathStage::kBlend, diagnostics.blend_ms);
  const double paste_ms = TelemetryIntervalMs(paste.paste_start, paste.paste_end);
  telemetry.AddStageMilliseconds(RenderHotPathStage::kPaste, paste_ms);
  WriteDiagnosticLogLine("render stage=paste-back elapsed_ms=" + Milliseconds(paste_ms) +
                         " decoded_warp_ms=" + Milliseconds(diagnostics.decoded_warp_ms) +
                         " mask_lookup_ms=" + Milliseconds(diagnostics.mask_lookup_ms) +
                         " mask_warp_ms=" + Milliseconds(diagnostics.mask_warp_ms) +
                         " blend_ms=" + Milliseconds(diagnostics.blend_ms) +
                         " mask_cache_hit=" + Flag(diagnostics.mask_cache_hit) + " decoded_filter=" +
                         (diagnostics.warp_filter == DecodedWarpFilter::kAdaptiveCubic ? "cubic" : "linear") +
                         " decoded_dimension=" + std::to_string(paste.pasted_dimension));

  // The facts are gathered here because they describe how the attempt ended. The sample is moved
  // out and then reset, so it is recorded once at most.
  if (state.records.adaptive_sample) {
    SampleCompletionFacts facts;
    facts.timeline_changed =
        state.generations.cadence.cadence == InteractiveChangeCadence::kTimelineTimeChange;
    facts.generation_current =
        state.renderer.EditTracker().IsCurrentGeneration(state.generations.admitted) || FinalRender(state);
    facts.epoch_unchanged = state.renderer.PreparedSources().Epoch() == state.epochs.prepared_source;
    facts.cancelled = state.ExchangeCancelled();
    facts.admitted_to_visible = paste.paste_end - state.generations.begin_time;
    facts.change_to_visible_ms = telemetry.StageMilliseconds(RenderHotPathStage::kCompatibleChangeToVisible);
    facts.provider_fallback = !BackendFallbackReason(state).empty();
    RecordAdaptiveSample(std::move(*state.records.adaptive_sample), facts, state.renderer.Adaptive(),
                         *AdaptiveRepository({}));
    state.records.adaptive_sample.reset();
  }

  CompletionLineFields fields;
  const auto& model_set = state.runtime.state;
  const bool loaded = model_set && model_set->loaded.load(std::memory_order_acquire);
  fields.backend = loaded ? inference::ToString(model_set->Loaded().selection.backend) : "cpu";
  fields.tier = inference::ToString(
      QualityOf(state.decode.edited ? DescriptorOf(*state.decode.edited) : state.decisions.descriptor));
  fields.uhd_applied = paste.uhd_applied;
  fields.uhd_activation = state.records.effective_activation;
  fields.decode_gate = state.records.reason;
  // The reason must point at a string, as its first character is read; an empty one gives way to
  // the reason used for the decode gate.
  fields.uhd_detail_gate =
      *paste.uhd_cadence.reason != '\0' ? paste.uhd_cadence.reason : state.records.reason;
  fields.uhd_native_dimension = paste.uhd_applied ? paste.uhd_native_dimension : paste.pasted_dimension;
  fields.total_elapsed_ms = SinceStart(state, Now(state));
  WriteDiagnosticLogLine(CompletionLine(fields));

  AttemptBackendOutcome outcome;
  // This is only the attempt's own fallback reason. The model set, which may have recorded
  // another, is passed beside it, while the disposition below considers both.
  outcome.fallback_reason = state.runtime.backend.fallback_reason;
  outcome.generated_detail_warning = paste.generated_detail_notice;
  outcome.preview_fallback_reason = state.records.preview_fallback_message;
  outcome.failed_request = state.runtime.backend.requested;
  PostAttemptBackendNotice(state.exchange, outcome, model_set.get());
  const bool fallback =
      !BackendFallbackReason(state).empty() || !state.records.preview_fallback_message.empty();
  state.SetDisposition(fallback ? RenderTerminalDisposition::kFallback
                                : RenderTerminalDisposition::kCompleted);
  return StageResult::kNext;
}

}  // namespace quorbelix::native
