/*
 * Carries one render request from sampled settings to a finished, provisional or abandoned frame.
 * RunRenderAttempt checks the rights snapshot, builds the shared AttemptState and turns exceptions
 * into a disposition, from which the caller's retry flag is set. ApprovedAttempt copies the source
 * into the output first, tries the cheap exits, waits for the edit cadence, and then runs tries of
 * the inner pipeline: fast paths, queue, model loading and the injected stages in fixed order.
 * Epochs and generations sampled at the start are compared again after each long wait, so work for
 * replaced content is dropped. The order matters, because later steps rely on the images, identity
 * and validated settings left by earlier ones.
 */
#include "renderer/attempt/attempt_frame.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/diagnostic_log.h"
#include "core/interactive_policy.h"
#include "core/platform.h"
#include "detail/flow/motion_blur.h"
#include "detail/uhd/uhd_detail_modes.h"
#include "inference/cache/decoded_result_key.h"
#include "inference/runtime/runtime_admission.h"
#include "model_set/runtime_ownership.h"
#include "renderer/adaptive_preview_choice.h"
#include "renderer/attempt/attempt_keys.h"
#include "renderer/attempt/attempt_paste.h"
#include "renderer/attempt/generated_detail_stage.h"
#include "renderer/attempt/keyframe_generation.h"
#include "renderer/attempt/output_guards.h"
#include "renderer/attempt/render_failures.h"
#include "renderer/attempt/render_notices.h"
#include "renderer/content_fingerprints.h"
#include "renderer/source_frame_plan.h"
#include "renderer/square_pixels.h"
#include "rights/certification.h"
#include "tracking/primitives/frame_center.h"
#include "tracking/primitives/temporal_consistency_mode.h"

namespace quorbelix::native {
namespace {

using Disposition = RenderTerminalDisposition;

// The cadence wait and the edit snapshots here use the same window, so they agree on when an edit
// has paused.
constexpr double kQuietMilliseconds = 800.0;

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

void Log(const std::string& line) { WriteDiagnosticLogLine(line); }

double Milliseconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// An integer control outside [low, high], compared as unsigned from low so a negative value fails.
bool OutsideUnsigned(std::int32_t value, std::int32_t low, std::int32_t high) {
  // With the range 0 to 3, a value of 3 gives 3 > 3 and is accepted, while -1 becomes 4294967295
  // and is rejected, so one comparison covers both ends. It needs low <= high.
  return static_cast<std::uint32_t>(value - low) > static_cast<std::uint32_t>(high - low);
}

void ThrowIfFailed(const Status& status) {
  // The exception carries the status code up to RunRenderAttempt, which picks the message by it.
  if (!status.ok()) throw RenderStatusError(status, false);
}

PixelBounds BoundsOf(const RenderRect& rect) { return {rect.x0, rect.y0, rect.x1, rect.y1}; }

RenderRect Intersection(const RenderRect& a, const RenderRect& b) {
  // Rectangles that do not overlap give an inverted result, not an empty one: x ranges 0 to 10 and
  // 20 to 30 yield x0 = 20 and x1 = 10.
  return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

// ReadAttemptSettings calls this before ValidateOptions has checked the index, so an unknown value
// has to map to something; it becomes automatic and the later validation reports it.
DenseFlowBackend DenseFlowBackendFor(std::int32_t backend_index) {
  switch (backend_index) {
    case static_cast<std::int32_t>(inference::InferenceBackendRequest::kCpu): return DenseFlowBackend::kCpu;
    case static_cast<std::int32_t>(inference::InferenceBackendRequest::kCuda): return DenseFlowBackend::kCuda;
    default: return DenseFlowBackend::kAuto;
  }
}

// ---------------------------------------------------------------------------------------------
// The scope of the approved attempt: the step at which the attempt stands decides which of its
// scope objects exist, so each stage returns whether the attempt goes on.

class ApprovedAttempt {
 public:
  // Both arguments are kept as references, so the state and the stage table must outlive the
  // object.
  ApprovedAttempt(AttemptState& state, const AttemptStages& stages) : state_(state), stages_(stages) {}

  void Run();

 private:
  // Before the queue: intake, render context, bypasses, keyframe window, option validation.
  void Intake();
  void AcquireHostImages();
  bool RenderContextAndBypasses(std::optional<DetectionRegionOverlayGuard>& overlay,
                                std::optional<MatteOutputGuard>& matte);
  void KeyframeWindow();
  bool MaskPreview();
  bool RegionVerdict();
  bool SourceIdentity();
  void ValidateOptions(std::optional<ScopedDenseFlowExecution>& flow);
  // The change cadence, then the render queue and the collapse of superseded requests.
  bool Cadence(std::shared_lock<std::shared_mutex>& activity);
  StageResult QueueAndCollapse();
  // The configuration of each try, model readiness and the warm-up.
  void BaseConfiguration();
  void TryConfiguration();
  StageResult Readiness();
  StageResult WarmUp();
  // One try of the inner pipeline.
  StageResult InnerTry();
  // A stage that was not supplied counts as passed, so a partly filled stage table still runs
  // through.
  StageResult RunStage(const AttemptStage& stage) { return stage ? stage(state_) : StageResult::kNext; }
  void End(Disposition disposition) { state_.SetDisposition(disposition); }
  void PresentSuperseded();

  // The identity run ahead is adopted where the identity is first read.
  void AdoptIdentityAhead() {
    // The outcome of Take is ignored on purpose: if the task has no identity to give, the string
    // stays empty and the next reader computes it itself.
    if (state_.source_identity.empty()) identity_ahead_.Take(state_.source_identity);
  }

  AttemptState& state_;
  const AttemptStages& stages_;
  std::uint64_t cancellation_baseline_ = 0;  // the paste count the predicates were made with
  // The source's identity, started on a task as soon as the host's images are there, so that it
  // runs beside the copy of the source into the output and the steps before it is first read.
  ContentIdentityAhead identity_ahead_;
};

void ApprovedAttempt::Intake() {
  AttemptState& s = state_;
  {
    // The mask-preview generation is read under its cache's own lock before the controls.
    s.epochs.mask_preview = s.renderer.MaskPreviews().Generation();
  }
  // The settings are sampled once and parsed into one structure, so the whole attempt works from
  // the same values even if the host changes a control meanwhile; only QueueAndCollapse replaces
  // some of them.
  s.settings = ReadAttemptSettings(SettingsForRender(s.exchange, s.arguments, true));
  std::uint64_t bytes = 0;
  const Status budget =
      inference::DecodedResultCacheBytesForMegabytes(s.settings.decoded_pixel_cache_mb, bytes);
  if (!budget.ok()) throw std::runtime_error(budget.message);
  // The budget is set only when it differs from the cache's present limit, so a render with an
  // unchanged setting leaves the cache alone.
  if (bytes != s.renderer.DecodedResults().GetStats().max_bytes) s.renderer.SetDecodedResultBudget(bytes);

  // The generations come from the edit snapshot sampled with the settings, not from the tracker's
  // present state; otherwise an edit made in between would label old control values with a new
  // generation.
  const InteractiveEditSnapshot& snapshot = s.settings.sampled.edit_snapshot;
  s.generations.requested = snapshot.change_generation;
  s.generations.admitted = snapshot.change_generation;
  s.generations.compatibility_epoch = snapshot.compatibility_epoch;
  {
    // The three counters are read under one lock so that they describe the same moment. Cadence
    // compares the first two again after its wait.
    std::lock_guard lock(s.renderer.StateMutex());
    s.epochs.prepared_source = s.renderer.PreparedSources().Epoch();
    s.epochs.temporal = s.renderer.TemporalAnalyses().Generation();
    s.epochs.shot_signatures = s.renderer.ShotSignatureCache().Generation();
  }
  // At this point no newer edit is known, so the three generations are equal; Cadence and
  // QueueAndCollapse update the telemetry as edits arrive.
  s.telemetry.SetGenerationContext(snapshot.change_generation, snapshot.change_generation,
                                   snapshot.change_generation);
}

void ApprovedAttempt::AcquireHostImages() {
  AttemptState& s = state_;
  s.output =
      AcquireHostImage(s.exchange, s.arguments, RenderRequestKind::kOutputImage, s.arguments.frame_time);
  s.source =
      AcquireHostImage(s.exchange, s.arguments, RenderRequestKind::kSourceImage, s.arguments.frame_time);
  if (!s.output || !s.source) throw std::runtime_error("The host did not provide source and output images.");
  // The formats are checked before the copy, since the pixel code that follows works on float
  // samples and one channel count shared by both images.
  if (s.output->sample_type != kRenderSampleFloat32 || s.source->sample_type != kRenderSampleFloat32 ||
      s.output->components != s.source->components ||
      (s.source->components != 3 && s.source->components != 4)) {
    throw std::runtime_error("The host supplied unsupported render data");
  }
  s.channels = s.source->components;
  // The working rectangle is the request clipped to both images, so it can be smaller than the
  // host's render rectangle.
  s.render = Intersection(Intersection(s.arguments.render_rect, s.source->bounds), s.output->bounds);
  // The task is started only when the host supplied no identity and none was set already. It reads
  // the source image, which therefore has to stay alive while the task runs.
  if (s.source->identity.empty() && s.source_identity.empty())
    identity_ahead_.Start(*s.source, s.channels, [&s] { return s.exchange.cancelled(); });
  // Copying the source first means that a bypass or an early exit leaves a valid picture in the
  // output.
  if (!CopyRenderImagePixels(*s.source, *s.output, s.arguments.render_rect)) {
    throw std::runtime_error("Render window does not intersect valid images.");
  }
  // RunRenderAttempt reads this flag when a render fails: an interactive render may then end
  // quietly, because the viewer already has the source picture.
  s.source_in_output = true;
}

// The two guards belong to Run, which passes them in empty; they are filled here but last until
// the attempt ends, so they also cover the stages after this method. A false answer means that the
// frame is finished.
bool ApprovedAttempt::RenderContextAndBypasses(std::optional<DetectionRegionOverlayGuard>& overlay,
                                               std::optional<MatteOutputGuard>& matte) {
  AttemptState& s = state_;
  AttemptSettings& settings = s.settings;
  settings.mix = std::clamp(settings.mix, 0.0, 1.0);
  if (OutsideUnsigned(settings.face_selection, 0, 3)) {
    throw RenderStatusError(StatusCode::kInvalidArgument,
                            "Face to Adjust must be between the 1st and 4th face.");
  }
  s.region_status = ResolveDetectionPixelRegion(
      settings.detection_insets, static_cast<std::int32_t>(s.source->bounds.width()),
      static_cast<std::int32_t>(s.source->bounds.height()), s.region);
  // A region that holds no face is not thrown here. The status is kept, and RegionVerdict acts on
  // it after the cadence wait according to the no-face setting.
  if (!s.region_status.ok() && s.region_status.code != StatusCode::kNoFace) {
    throw RenderStatusError(s.region_status, false);
  }
  overlay.emplace(settings.show_face_detectable_region, s.arguments, s.output.get(), s.render, s.region,
                  s.channels, settings.input_encoding);
  const FaceRegionMaskSettings matte_settings = settings.mask;
  matte.emplace(s.output.get(), s.arguments.render_rect, s.render, s.channels, s.source->alpha_mode,
                matte_settings);
  if (matte->armed()) s.matte = &matte->geometry();

  // With Mix at 0 the edit would be invisible, so the copied source is already the result. A mask
  // overlay or a matte output still needs the face and therefore prevents the bypass.
  if (settings.mix == 0.0 && !settings.mask_overlay && !settings.matte_output) {
    Log("render Mix-zero identity bypass: source pixels copied exactly");
    if (matte->armed()) matte->ExpectTransparent();
    End(Disposition::kIdentity);
    return false;
  }
  if (!settings.mask_overlay && !settings.matte_output &&
      !inference::HasNonDefaultQuorbelixControl(settings.controls)) {
    Log("render face-guide-only identity bypass: source pixels copied exactly before optional overlay");
    // Forgetting the slot at this time keeps a face from an earlier edit from being pasted again
    // after the controls went back to their defaults.
    s.renderer.LastVisibleSlots().ClearAt(s.arguments.frame_time);
    End(Disposition::kIdentity);
    return false;
  }
  return true;
}

// Works out which neighbouring frames the keyframe stabilizer needs, stored as offsets from the
// clamped centre frame, and the frame window declared to the host. Neither step fails the render:
// without usable frames the offsets stay empty, and without a usable range the window stays the
// current frame alone.
void ApprovedAttempt::KeyframeWindow() {
  AttemptState& s = state_;
  const AttemptSettings& settings = s.settings;
  const double first = s.arguments.clip_first_frame;
  const double last = s.arguments.clip_last_frame;
  const double time = s.arguments.frame_time;
  s.frame_window = {time, time};
  const bool range_valid = std::isfinite(first) && std::isfinite(last) && first <= last;
  const KeyframePlacement& placement = settings.keyframe_placement_rule;
  const double centre = ClampedFrameCenter(time, first, last);
  if (settings.keyframe_stabilizer > 0.0 && std::isfinite(time)) {
    KeyframeFrameRequest request;
    // A render between two frames is treated as fractional only with temporal consistency on and
    // within one frame of the clip. For a clip of 0 to 100, time 12.5 qualifies, while 12.0 and
    // 101.5 do not.
    request.fractional = settings.temporal_consistency != 0 && time != std::floor(time) && range_valid &&
                         time >= first - 1.0 && time <= last + 1.0;
    request.render_time = time;
    request.shot = KeyframeShotForClip(first, last);
    request.centre_frame = static_cast<std::int64_t>(centre);
    std::vector<std::int64_t> frames;
    const bool ok = CollectKeyframeFrames(request, placement, frames);
    if (ok) {
      std::uint64_t hash = 0xCBF29CE484222325ULL;
      for (const std::int64_t frame : frames) {
        // Offsets make the list independent of where the frame lies in the clip: frames 90, 100
        // and 110 around centre 100 become -10, 0 and 10.
        const auto offset = static_cast<std::int32_t>(frame - static_cast<std::int64_t>(centre));
        s.keyframe_offsets.push_back(offset);
        // The hash depends on the order and the number of offsets; an offset of 0 leaves the xor
        // without effect but still changes the value through the multiplication.
        // AttemptMaskPreviewKey uses it as the schedule's fingerprint.
        hash ^= static_cast<std::uint64_t>(static_cast<std::int64_t>(offset));
        hash *= 0x100000001B3ULL;
      }
      s.keyframe_offsets_hash = hash;
    }
  }
  DeclaredFrameRange window;
  if (DeclaredFrameWindow(time, settings.declared, first, last, window).ok()) s.frame_window = window;
}

// Answers true when the attempt has to go on and false when the mask overlay was served from an
// earlier settled face. This runs before the cadence wait and the model queue, so a change of mask
// settings can repaint without a new decode.
bool ApprovedAttempt::MaskPreview() {
  AttemptState& s = state_;
  // Invalid mask settings are passed on here and meet the range checks in ValidateOptions, which
  // report them; a lookup with them would hide the error.
  if (!s.settings.mask_overlay || s.arguments.sequential || !ValidFaceRegionMaskSettings(s.settings.mask)) {
    return true;
  }
  AdoptIdentityAhead();
  const MaskPreviewKey key = AttemptMaskPreviewKey(s);
  MaskPreviewCache& previews = s.renderer.MaskPreviews();
  const std::shared_ptr<const MaskPreviewFace> face = previews.Lookup(key);
  const auto epoch_unchanged = [&s] {
    return s.renderer.PreparedSources().Epoch() == s.epochs.prepared_source;
  };
  // A face found under an old prepared-source epoch counts as a miss, because it was made from
  // content that may have been replaced.
  const bool hit = face != nullptr && epoch_unchanged();
  Log(std::string("render mask_preview lookup=") + (hit ? "hit" : "miss"));
  if (!hit) return true;
  if (s.matte) s.matte->Record(face->crop, face->landmarks, {}, &face->mask_temporal);

  const PixelBufferView output = PixelViewOf(*s.output);
  const ConstPixelBufferView source = PixelViewOf(*s.source);
  const PixelBounds bounds = BoundsOf(s.arguments.render_rect);
  const bool must_finish = s.arguments.sequential || s.arguments.edit_in_progress_hint;
  const bool newer = !s.renderer.EditTracker().IsCurrentGeneration(s.generations.requested);
  // A superseded or cancelled render has no time for a new paste, so it may only restore an
  // overlay that is already stored. The state mutex is held so the epoch check and the restore
  // belong together.
  if ((newer && !must_finish) || s.exchange.cancelled()) {
    std::lock_guard lock(s.renderer.StateMutex());
    if (epoch_unchanged() && previews.Restore(key, source, output, bounds)) {
      // The paste counter is what PresentSuperseded later compares with its baseline, so each face
      // put into the output has to be counted.
      ++t_face_pastes;
      End(Disposition::kProvisional);
      return false;
    }
  }
  // Nothing was stored to restore, so the request goes on to the normal path, where the cadence
  // and cancellation rules decide about it.
  if ((newer && !must_finish) || s.exchange.cancelled()) return true;

  FacePasteInputs paste = AttemptPasteInputs(s);
  const std::span<const float> pixels = face->DecodedPixels();
  // The pixels are copied into the paste inputs because the cached face is shared and const, while
  // the inputs own their buffers and are moved into the paste.
  paste.decoded.assign(pixels.begin(), pixels.end());
  paste.dimension = face->dimension;
  paste.crop = face->crop;
  paste.landmarks = face->landmarks;
  paste.registration[0] = face->registration[0];
  paste.registration[1] = face->registration[1];
  // This pointer, like the support pointer below, refers into the cached face; the local
  // shared_ptr keeps that face alive until the paste is done.
  paste.mask_temporal = &face->mask_temporal;
  // Everything the settled paste used beside the decoded face, so the repaint shows that face: its
  // support, the UHD pull field with its two correction planes, the motion blur, the refined
  // landmarks and the plate grain.
  paste.geometry_only = face->no_edit;
  paste.support = face->mask.empty() ? nullptr : &face->mask;
  const auto copy = [](std::span<const float> from, std::vector<float>& to) {
    to.assign(from.begin(), from.end());
  };
  copy(face->UhdField(), paste.source_warp_field);
  paste.native_temporal_correction = face->SecondPlane();
  paste.generated_detail_correction = face->ThirdPlane();
  copy(face->MotionField(), paste.velocity);
  paste.shutter_fraction = face->motion_strength;
  const std::span<const Point2d> refined = face->RefinedLandmarks();
  paste.prior_landmarks.assign(refined.begin(), refined.end());
  paste.grain = face->Grain();
  ThrowIfFailed(PasteBackDecodedFace(std::move(paste)));
  // The epochs are compared again after the paste, since it takes time and a cache may have been
  // cleared meanwhile. If the overlay cannot be stored, the pixels just pasted remain the result
  // and the render is still complete.
  if (epoch_unchanged() && previews.Generation() == s.epochs.mask_preview) {
    if (previews.StoreOverlay(key, s.generations.admitted, face, output, bounds) &&
        previews.Restore(key, source, output, bounds)) {
      ++t_face_pastes;
    }
    End(Disposition::kCompleted);
    return false;
  }
  std::uint64_t baseline = s.paste_count_at_start;
  // The pasted face belongs to replaced content, so the source pixels are put back. The baseline
  // moves with them, which keeps the withdrawn paste out of the later count, and the obsolete
  // disposition asks for a retry.
  RestoreSourceOutput(source, output, s.arguments.render_rect, baseline, s.exchange);
  s.paste_count_at_start = baseline;
  End(Disposition::kObsolete);
  return false;
}

// Waits until it is clear whether the user is still dragging, then checks that the world the
// attempt was started in still exists. On success the runtime activity lock is handed to Run,
// which keeps it until the attempt ends.
bool ApprovedAttempt::Cadence(std::shared_lock<std::shared_mutex>& activity) {
  AttemptState& s = state_;
  AttemptGenerations& generations = s.generations;
  InteractiveEditTracker& tracker = s.renderer.EditTracker();
  generations.user_edit = tracker.Active();
  generations.cadence = {};
  // Sequential renders are final output and have no edit to wait for, so they keep the default
  // cadence and a wait of zero or whatever that default holds.
  if (!s.arguments.sequential) {
    generations.cadence = tracker.WaitForChangeCadence(
        generations.requested, s.arguments.frame_time, kQuietMilliseconds,
        PointerHeldQuery([] { return PrimaryPointerButtonDown(); }),
        CancellationQuery([&s] { return s.exchange.cancelled(); }), s.arguments.cadence_mode);
  }
  s.telemetry.SetStageMilliseconds(RenderHotPathStage::kCadence, generations.cadence.waited_ms);
  if (generations.cadence.cadence == InteractiveChangeCadence::kCancelled) {
    End(Disposition::kCancelled);
    return false;
  }
  // The shared lock is taken only after the wait, so a render that is merely waiting for a drag to
  // settle does not hold up work that needs the lock exclusively.
  activity = std::shared_lock(runtime::RuntimeActivityMutex());

  const std::uint64_t epoch = runtime::RuntimeAdmissionEpoch().load(std::memory_order_acquire);
  // The epoch was read in RunRenderAttempt before the wait. If the runtime has been closed or
  // reset since then, the attempt ends as obsolete and is retried instead of using models of the
  // old admission.
  if (runtime::RuntimeShutdownRequested().load(std::memory_order_acquire) ||
      !runtime::RuntimeNativeAdmissionOpen().load(std::memory_order_acquire) ||
      epoch != s.epochs.runtime_admission) {
    End(Disposition::kObsolete);
    Log("render abandoned after cadence because runtime admission epoch changed requested=" +
        std::to_string(s.epochs.runtime_admission) + " admitted=" + std::to_string(epoch));
    return false;
  }
  s.telemetry.SetLatestGeneration(tracker.Snapshot(kQuietMilliseconds).change_generation);
  {
    std::lock_guard lock(s.renderer.StateMutex());
    // Source content may have changed during the wait, and the keys and cached analyses of this
    // attempt would then refer to old data.
    if (s.renderer.PreparedSources().Epoch() != s.epochs.prepared_source ||
        s.renderer.TemporalAnalyses().Generation() != s.epochs.temporal) {
      End(Disposition::kObsolete);
      Log("render abandoned after cadence because a source/cache epoch changed");
      return false;
    }
  }
  // The start time is taken after the wait, so the time spent on the cadence is not counted as
  // render time.
  generations.begin_time = s.renderer.SteadyNow();
  generations.compatible_change_start.reset();
  std::chrono::steady_clock::time_point change_time;
  if (tracker.CompatibleChangeStart(generations.requested, generations.compatibility_epoch, change_time)) {
    generations.compatible_change_start = change_time;
  }
  Log("render begin time=" + std::to_string(s.arguments.frame_time) +
      " interactive=" + TrueFalse(s.arguments.interactive) + " draft=" + TrueFalse(s.arguments.draft) +
      " sequential=" + TrueFalse(s.arguments.sequential) + " user_edit=" + TrueFalse(generations.user_edit) +
      " change_cadence=" + std::string(ToString(generations.cadence.cadence)) +
      " cadence_observed_generation=" + std::to_string(generations.cadence.current_generation) +
      " cadence_wait_ms=" + std::to_string(generations.cadence.waited_ms) +
      " change_generation=" + std::to_string(generations.requested));
  if (s.exchange.cancelled()) {
    Log("render cancelled before localization");
    End(Disposition::kCancelled);
    return false;
  }
  return true;
}

bool ApprovedAttempt::RegionVerdict() {
  AttemptState& s = state_;
  if (s.region_status.ok()) return true;
  Log("render face region unavailable reason=" + s.region_status.message);
  // A setting of 0 lets the frame pass with the copied source and a warning on the effect; other
  // values make the same condition a render error.
  if (s.settings.no_face_behavior != 0) throw RenderStatusError(s.region_status, false);
  End(Disposition::kNoFace);
  SetPersistentFaceSelectionWarningBestEffort(s.exchange, s.region_status.message);
  return false;
}

// Finds the identity under which caches recognise this frame's pixels. The host's own identity is
// preferred, then one adopted earlier by MaskPreview, then the task started beside the copy, and
// last a computation made here.
bool ApprovedAttempt::SourceIdentity() {
  AttemptState& s = state_;
  const auto start = s.renderer.SteadyNow();
  if (!s.source->identity.empty()) {
    s.source_identity = s.source->identity;
  } else if (s.source_identity.empty()) {
    // The time the render waits for the identity: for the task's, what remains of its run.
    const Status status =
        identity_ahead_.Take(s.source_identity)
            ? Status::Ok()
            : ImageContentIdentity(
                  *s.source, s.channels, [&s] { return s.exchange.cancelled(); }, s.source_identity);
    // The stage time is written only in this branch, so a render that already had its identity
    // reports no waiting.
    s.telemetry.SetStageMilliseconds(RenderHotPathStage::kIdentity,
                                     Milliseconds(s.renderer.SteadyNow() - start));
    // Cancellation is an ordinary end that leads to a retry, so it is told apart before
    // ThrowIfFailed would turn it into a failure.
    if (status.code == StatusCode::kCancelled) {
      End(Disposition::kCancelled);
      return false;
    }
    ThrowIfFailed(status);
  }
  // This fingerprint can only be built now, because it includes the identity; the commits use it
  // to relate successive pictures of the same frame.
  s.visible_context = VisiblePresentationContextFingerprint(s.epochs.prepared_source, s.source_identity,
                                                            s.arguments.frame_time, s.source->bounds,
                                                            s.generations.compatibility_epoch);
  return true;
}

void ApprovedAttempt::ValidateOptions(std::optional<ScopedDenseFlowExecution>& flow) {
  AttemptState& s = state_;
  AttemptSettings& settings = s.settings;
  // std::clamp returns a NaN unchanged, since both of its comparisons are false, so finiteness has
  // to be checked first.
  if (!std::isfinite(settings.uhd_detail_reprojection_blend)) {
    throw std::runtime_error("UHD Detail Reprojection Blend must be finite.");
  }
  settings.uhd_detail_reprojection_blend = std::clamp(settings.uhd_detail_reprojection_blend, 0.0, 1.0);
  inference::InferenceBackendRequest request{};
  // The parsed request is not kept here. The call makes a bad index fail before any queueing, and
  // BaseConfiguration parses it again for use.
  ThrowIfFailed(inference::ValidateBackendChoiceIndex(settings.inference_backend, request));
  flow.emplace(settings.dense_flow);
  UhdDetailReprojectionMode reprojection{};
  ThrowIfFailed(ValidateUhdDetailReprojectionMode(settings.uhd_detail_reprojection, reprojection));
  UhdDetailTemporalDenoiseMode denoise{};
  ThrowIfFailed(ValidateUhdDetailTemporalDenoiseMode(settings.uhd_detail_temporal_denoise, denoise));
  // The remaining range checks (pixel policy, smoothing, blur, keyframes, grain, mask, detail
  // consistency, preview), in that order.
  CheckAttemptControls(settings.sampled, settings.mask);
  // Computed after the range checks, so the shutter angle has already been accepted when it is
  // converted.
  settings.motion_blur_shutter_fraction =
      MotionBlurShutterFraction(settings.motion_blur, settings.motion_blur_shutter_angle);
  CudaFailurePolicy policy{};
  ThrowIfFailed(ValidateCudaFailurePolicy(settings.cuda_failure_policy, policy));
  TemporalConsistencyMode temporal{};
  ThrowIfFailed(ValidateTemporalConsistencyMode(settings.temporal_consistency, temporal));

  s.temporal_analysis_radius = TemporalAnalysisRadius(temporal, false);
  // Both sides are widened before the multiplication, so that large frames cannot overflow 32
  // bits.
  const std::uint64_t pixels = static_cast<std::uint64_t>(s.source->bounds.width()) *
                               static_cast<std::uint64_t>(s.source->bounds.height());
  s.workload = inference::ClassifyVisiblePreviewWorkload(
      pixels, static_cast<std::int32_t>(settings.input_encoding) > 1, settings.temporal_consistency != 0);
  RenderHotPathWorkload workload;
  // The telemetry enumerations are addressed one step above the workload ones, so class 0 is
  // written as 1. Inserting or reordering values in either enumeration breaks this mapping without
  // a compile error.
  workload.resolution =
      static_cast<RenderResolutionClass>(static_cast<std::int32_t>(s.workload.resolution) + 1);
  workload.transfer = static_cast<RenderTransferClass>(static_cast<std::int32_t>(s.workload.transfer) + 1);
  workload.temporal = static_cast<RenderTemporalClass>(static_cast<std::int32_t>(s.workload.temporal) + 1);
  s.telemetry.SetWorkload(workload);
}

// --- Queue wait and generation collapse --------------------------------------------------------

// The controls a collapse may take over differ; everything else read again must be equal.
bool CollapseCompatible(const AttemptSettings& a, const AttemptSettings& b) {
  // One difference is enough to give up the collapse. If the face selection went from 0 to 1 while
  // the render queued, the answer is false and the attempt ends for a retry, because work prepared
  // for the first face cannot serve the second.
  return a.input_encoding == b.input_encoding && a.inference_backend == b.inference_backend &&
         a.gpu_device == b.gpu_device && a.cuda_failure_policy == b.cuda_failure_policy &&
         a.temporal_consistency == b.temporal_consistency &&
         a.uhd_detail_reprojection == b.uhd_detail_reprojection &&
         a.generated_feature_detail == b.generated_feature_detail &&
         a.uhd_mouth_pixels == b.uhd_mouth_pixels && a.automatic_mouth_source == b.automatic_mouth_source &&
         a.plate_grain_mix == b.plate_grain_mix && a.temporal_stabilize == b.temporal_stabilize &&
         a.automatic_placement_softness == b.automatic_placement_softness &&
         a.uhd_eye_pixels == b.uhd_eye_pixels &&
         a.generated_detail_pack_path == b.generated_detail_pack_path &&
         a.detail_consistency == b.detail_consistency &&
         a.mouth_motion_smoothing == b.mouth_motion_smoothing &&
         a.eye_motion_smoothing == b.eye_motion_smoothing && a.mask == b.mask &&
         a.mask_overlay == b.mask_overlay && a.uhd_detail_temporal_denoise == b.uhd_detail_temporal_denoise &&
         a.face_selection == b.face_selection && a.detection_insets.left == b.detection_insets.left &&
         a.detection_insets.right == b.detection_insets.right &&
         a.detection_insets.top == b.detection_insets.top &&
         a.detection_insets.bottom == b.detection_insets.bottom && a.preview_policy == b.preview_policy &&
         a.manual_preview_tier == b.manual_preview_tier;
}

// Waits for the model set once and then, if the user has edited on, moves this attempt to the
// newest controls instead of rendering an outdated frame. For example, a render admitted at
// generation 5 that leaves the queue at generation 8 continues as 8, provided that only the
// controls it may take over have changed.
StageResult ApprovedAttempt::QueueAndCollapse() {
  AttemptState& s = state_;
  AttemptGenerations& generations = s.generations;
  InteractiveEditTracker& tracker = s.renderer.EditTracker();
  // The lease taken between the two time stamps is given back at once: it serves to wait behind
  // renders that hold the models and to measure that wait.
  generations.queue_start = s.renderer.SteadyNow();
  { RuntimeLease lease = AcquireRuntimeLease(s.exchange, *s.runtime.state, &s.telemetry); }
  generations.queue_end = s.renderer.SteadyNow();

  InteractiveGenerationRefresh refresh =
      RefreshInteractiveGeneration(generations.admitted, tracker.ChangeGeneration());
  generations.attempt_collapsed = refresh.advanced;
  if (!refresh.advanced) return s.exchange.cancelled() ? StageResult::kEnd : StageResult::kNext;

  // Only the face controls, the Mix, the no-face behaviour and the reprojection blend may change.
  AttemptSettings newer = ReadAttemptSettings(SettingsForRender(s.exchange, s.arguments, false));
  // The tracker may have moved again since the first look, so the generation is taken from the
  // snapshot that came with the newly read settings; values and generation then match.
  const std::uint64_t snapshot_generation = newer.sampled.edit_snapshot.change_generation;
  refresh = RefreshInteractiveGeneration(generations.admitted, snapshot_generation);
  generations.attempt_collapsed = refresh.advanced;
  s.telemetry.SetLatestGeneration(snapshot_generation);
  const bool back_stage_unchanged =
      OperationalSettingsUnchanged(s.exchange, s.arguments, s.settings.operational);
  if (!back_stage_unchanged || !CollapseCompatible(s.settings, newer)) {
    Log("render abandoned queued request because a complete preset/runtime snapshot changed");
    // When the operational settings changed, the last visible face is shown again, so the viewer
    // does not fall back to the bare source while the retry runs.
    if (!back_stage_unchanged && s.commits) s.last_visible_presented = s.commits->PreserveLastVisible();
    return StageResult::kEnd;  // partial: the retry loop renders the new settings
  }
  // The new blend did not pass through ValidateOptions, so the check for finiteness is repeated
  // before the value is clamped and taken over.
  if (!std::isfinite(newer.uhd_detail_reprojection_blend)) {
    throw std::runtime_error("UHD Detail Reprojection Blend must be finite.");
  }
  Log("render collapsed queued generation from=" + std::to_string(generations.admitted) +
      " to=" + std::to_string(refresh.generation));
  if (refresh.advanced) generations.begin_time = s.renderer.SteadyNow();
  // Only the admitted generation moves. The requested one stays as sampled, which is how the log
  // and ClassifyEditCadence can tell that a collapse took place.
  generations.admitted = refresh.generation;
  s.telemetry.SetAdmittedGeneration(generations.admitted, snapshot_generation);
  generations.compatible_change_start.reset();
  std::chrono::steady_clock::time_point change_time;
  if (tracker.CompatibleChangeStart(generations.admitted, generations.compatibility_epoch, change_time)) {
    generations.compatible_change_start = change_time;
  }
  s.settings.no_face_behavior = newer.no_face_behavior;
  s.settings.controls = newer.controls;
  s.settings.mix = std::clamp(newer.mix, 0.0, 1.0);
  s.settings.uhd_detail_reprojection_blend = std::clamp(newer.uhd_detail_reprojection_blend, 0.0, 1.0);
  if (s.presentation) s.presentation->latest_generation = generations.admitted;
  // The predicates compare against the generation they were made with. Kept as they were, they
  // would see the very edit that was just taken over as a newer one and cancel the attempt.
  s.cancellation = std::make_unique<AttemptCancellation>(s.renderer, s.exchange, s.arguments,
                                                         generations.admitted, s.paste_count_at_start);
  cancellation_baseline_ = s.paste_count_at_start;
  // RenderContextAndBypasses tested the old Mix, so a Mix that became 0 while queueing has to be
  // caught here, before any model is loaded.
  if (refresh.advanced && s.settings.mix == 0.0 && !s.settings.mask_overlay && !s.settings.matte_output) {
    Log("render collapsed to Mix-zero identity");
    End(Disposition::kIdentity);
    return StageResult::kEnd;
  }
  return s.exchange.cancelled() ? StageResult::kEnd : StageResult::kNext;
}

// --- Model readiness ----------------------------------------------------------------------------

void ApprovedAttempt::BaseConfiguration() {
  AttemptState& s = state_;
  inference::InferenceBackendRequest request{};
  ThrowIfFailed(inference::ValidateBackendChoiceIndex(s.settings.inference_backend, request));
  CudaFailurePolicy policy{};
  ThrowIfFailed(ValidateCudaFailurePolicy(s.settings.cuda_failure_policy, policy));
  // The base holds what the settings ask for and is built once per attempt; each try copies it and
  // puts in the provider of its own backend pass.
  s.runtime.base = {};
  s.runtime.base.request = request;
  s.runtime.base.device = s.settings.gpu_device;
  s.runtime.base.gpu_memory_limit = s.arguments.gpu_memory_limit_bytes;
  s.runtime.base.provider_directory = inference::DefaultProviderDirectory();
  s.runtime.backend = StartAttemptBackend(request, policy, s.renderer.HardwareFallback());
}

void ApprovedAttempt::TryConfiguration() {
  AttemptState& s = state_;
  AttemptRuntime& runtime = s.runtime;
  runtime.configuration = runtime.base;
  runtime.configuration.request = runtime.backend.provider_request;
  // Root and overrides are cleared because a second try reuses the same runtime record, and
  // entries of the first must not reach the new key.
  runtime.model_root.clear();
  runtime.overrides.clear();
  ThrowIfFailed(
      runtime::ConfigureLocalValidationModels(runtime.configuration, runtime.model_root, runtime.overrides));
  runtime.key = runtime::RuntimeStateKey(runtime.configuration, runtime.model_root, runtime.overrides);
  // Only the first pass may claim a hardware change, and it does so before the state is looked up,
  // so an earlier load failure is cleared for the user's new choice. A CPU retry must not clear
  // the failure that caused it.
  if (runtime.backend.pass == 0 && s.renderer.ClaimHardwareChange(s.epochs.hardware_change)) {
    runtime::ResetRuntimeLoadStateForUserChange(runtime.key, runtime.configuration);
  }
  runtime.state = runtime::State(runtime.configuration, runtime.model_root, runtime.overrides);
  runtime.already_loaded = false;
  runtime.outcome = {};
}

// Brings the model set into memory, or ends the try with a provisional picture, a cancellation or
// a switch to the CPU. The models may be loaded already, may be cold, or may be in the back-off
// after a failed load; in the back-off neither a preview nor a progress display is started, but
// the load call below still supplies the status.
StageResult ApprovedAttempt::Readiness() {
  AttemptState& s = state_;
  AttemptRuntime& runtime = s.runtime;
  runtime::NativeState& model_set = *runtime.state;
  if (s.exchange.cancelled()) return StageResult::kEnd;

  const auto loaded = [&model_set] { return model_set.loaded.load(std::memory_order_acquire); };
  runtime.already_loaded = loaded();
  bool try_background = false;
  if (!runtime.already_loaded) {
    // Looked at again under the runtime lock: a load may have finished while this render queued.
    RuntimeLease lease = AcquireRuntimeLease(s.exchange, model_set, nullptr);
    try_background = !loaded() && !RuntimeLoadBackoffRunning(model_set);
  }

  if (try_background) {
    InteractiveEditTracker& tracker = s.renderer.EditTracker();
    const InteractiveEditSnapshot snapshot = tracker.Snapshot(kQuietMilliseconds);
    const std::shared_ptr<inference::RuntimeLoadCoordinator> coordinator =
        stages_.coordinator ? stages_.coordinator() : runtime::RuntimeLoadCoordinatorInstance();
    const std::shared_ptr<ProductionRenderer::RuntimeLoadingUiState> loading = s.renderer.LoadingUiState();
    RuntimeLoadingPreviewGate gate;
    gate.retry_capable_render = s.arguments.sequential;
    gate.runtime_loading = true;
    gate.loading_preview_enabled = coordinator != nullptr && s.arguments.loading_frame_permission;
    gate.first_attempt = runtime.backend.pass == 0;
    gate.face_control_edit = snapshot.face_control ? 1 : 0;
    gate.current_edit = snapshot.change_generation == s.generations.admitted && snapshot.has_edit_time;
    gate.edit_at_this_frame = snapshot.has_edit_time && snapshot.edit_time == s.arguments.frame_time;
    gate.milliseconds_since_edit =
        tracker.MillisecondsSinceCompatibleChange(snapshot.change_generation, snapshot.compatibility_epoch);
    gate.cadence = s.generations.cadence.cadence;
    // All three rectangles must agree, because a partial tile can't represent the whole
    // provisional frame.
    gate.full_frame =
        s.arguments.render_rect == s.output->frame_rect && s.output->frame_rect == s.source->frame_rect;
    // The models are checked once more, since another render may have finished loading them while
    // the gate was filled; a real render is then possible at once.
    if (ShouldUseRuntimeLoadingPreview(gate) && coordinator && loading && !loaded()) {
      ProvisionalFrameRequest request;
      request.loading_state = loading;
      request.model_set = runtime.state;
      request.key = runtime.key;
      request.configuration = runtime.configuration;
      request.model_root = runtime.model_root;
      request.overrides = runtime.overrides;
      request.admitted_generation = s.generations.admitted;
      request.output = s.output.get();
      request.rectangle = s.arguments.render_rect;
      request.channels = s.channels;
      if (RenderProvisionalLoadingFrame(coordinator, request, s.arguments, &s.telemetry)) {
        End(Disposition::kProvisional);
        return StageResult::kEnd;
      }
    }
    runtime.progress =
        std::make_unique<ColdRuntimeProgress>(s.exchange, inference::ToString(runtime.configuration.request));
    // A false answer from the progress display ends the try before the load has begun.
    if (s.exchange.cancelled() || !runtime.progress->Update(0.02)) return StageResult::kEnd;
  }

  const auto start = s.renderer.SteadyNow();
  const runtime::RuntimeLoadProgress progress = ColdLoadProgressCallback(s.exchange, runtime.progress);
  // A supplied load function replaces the coordinator. The outcome record is filled only by the
  // coordinator, so with a supplied function it keeps the cleared value from TryConfiguration.
  const Status status = stages_.load ? stages_.load(s, progress)
                                     : runtime::EnsureLoadedThroughCoordinator(model_set, runtime.key,
                                                                               progress, &runtime.outcome);
  const double elapsed = Milliseconds(s.renderer.SteadyNow() - start);
  s.telemetry.AddStageMilliseconds(RenderHotPathStage::kRuntimeReadiness, elapsed);
  const AttemptGenerations& generations = s.generations;
  Log("render stage=queue queue_wait_ms=" +
      std::to_string(std::max(0.0, Milliseconds(generations.queue_end - generations.queue_start))) +
      " request_generation=" + std::to_string(generations.requested) +
      " admitted_generation=" + std::to_string(generations.admitted) +
      " collapsed=" + TrueFalse(generations.requested != generations.admitted) +
      " attempt_collapsed=" + TrueFalse(generations.attempt_collapsed) +
      " backend=" + inference::ToString(runtime.configuration.request) + " device=" +
      std::to_string(runtime.configuration.device) + " attempt=" + std::to_string(runtime.backend.pass));
  Log("render stage=runtime-readiness elapsed_ms=" + std::to_string(elapsed) +
      " already_loaded=" + TrueFalse(runtime.already_loaded) + " ready=" + TrueFalse(status.ok()));
  if (runtime.progress) {
    // The progress display is closed before the status is examined, so it ends on the cancelled
    // and failed paths as well.
    if (!s.exchange.cancelled()) runtime.progress->Update(0.98);
    runtime.progress->Finish(status.ok());
  }
  if (s.exchange.cancelled()) return StageResult::kEnd;
  if (status.code == StatusCode::kCancelled) {
    Log("runtime loading cancelled");
    return StageResult::kEnd;
  }
  if (!status.ok()) {
    // The helper decides whether this failure permits another backend. If it does, Run repeats the
    // whole inner try; if not, the status is thrown together with the flag that tells whether the
    // host should see an error.
    if (FallBackAfterLoadFailure(runtime.backend, status, runtime.outcome, s.renderer, generations.admitted,
                                 s.exchange)) {
      runtime.base.request = runtime.backend.provider_request;
      return StageResult::kRetryOnCpu;
    }
    throw RenderStatusError(status, runtime.backend.fail_render);
  }
  return WarmUp();
}

// Prepares the moving-preview tier ahead of the first drag, but only when the host asked for it
// and a sequential edited decode has already completed in this process. A failed warm-up is logged
// and the attempt goes on.
StageResult ApprovedAttempt::WarmUp() {
  AttemptState& s = state_;
  runtime::NativeState& model_set = *s.runtime.state;
  if (!s.arguments.warm_up_request || s.exchange.cancelled() ||
      SequentialEditedDecodeCompleted().load(std::memory_order_acquire) == 0) {
    return StageResult::kNext;
  }
  {
    RuntimeLease lease = AcquireRuntimeLease(s.exchange, model_set, nullptr);
    // The flag is read under the lease, so of two renders arriving together the second finds the
    // work done.
    if (!model_set.moving_tier_warmed.load(std::memory_order_acquire)) {
      inference::LivePortraitWarmUpTimings timings;
      const Status status =
          model_set.Loaded().live_portrait.WarmUp(&timings, [&s] { return s.exchange.cancelled(); });
      // A failure is marked as warmed too, so it is not repeated on each render; after a
      // cancellation the flag stays clear and a later render tries again.
      if (status.code != StatusCode::kCancelled)
        model_set.moving_tier_warmed.store(true, std::memory_order_release);
      std::string line = std::string("runtime moving-tier warm-up ") +
                         (status.ok()                             ? "completed"
                          : status.code == StatusCode::kCancelled ? "cancelled"
                                                                  : "failed") +
                         " total_ms=" + std::to_string(timings.total_ms);
      if (!status.ok()) line += " reason=" + status.message;
      Log(line);
    }
  }
  return s.exchange.cancelled() ? StageResult::kEnd : StageResult::kNext;
}

// --- The inner pipeline and the whole attempt ---------------------------------------------------

StageResult ApprovedAttempt::InnerTry() {
  AttemptState& s = state_;
  // Work a stage started ahead for a later one is joined however the try ends.
  struct JoinWorkAhead {
    AttemptState& state;
    // The work started ahead uses the attempt's state, so it is dropped here on the early returns
    // and on an exception as well, before a second try reuses that state.
    ~JoinWorkAhead() { state.decode.ahead.reset(); }
  } join_work_ahead{s};
  TryConfiguration();
  if (!s.at_edit_time) {
    bool at_edit_time = true;
    if (s.arguments.draft) {
      const InteractiveEditSnapshot snapshot = s.renderer.EditTracker().Snapshot(kQuietMilliseconds);
      // A draft counts as standing at the edit only when its frame time equals that of the last
      // edit; other renders count so by default.
      at_edit_time = snapshot.has_edit_time && snapshot.edit_time == s.arguments.frame_time;
    }
    s.at_edit_time = at_edit_time;
  }
  // The fast paths stand before the queue, so a frame they can serve does not wait for the models.
  const AttemptStage* const before_queue[] = {&stages_.fast_paths};
  for (const AttemptStage* stage : before_queue) {
    const StageResult result = RunStage(*stage);
    if (result != StageResult::kNext) return result;
  }
  StageResult result = QueueAndCollapse();
  if (result != StageResult::kNext) return result;
  result = Readiness();
  if (result != StageResult::kNext) return result;
  // The list is the order of the data: the face is located before its source is prepared, decoding
  // comes before the detail stages, and pasting comes before publication. Moving an entry lets a
  // stage read state that has not been written yet.
  const AttemptStage* const stages[] = {
      &stages_.localisation,       &stages_.source_preparation, &stages_.uhd_decisions,
      &stages_.neighbours,         &stages_.reliability_hold,   &stages_.completed_lookup,
      &stages_.neutral_decode,     &stages_.edited_decode,      &stages_.keyframes,
      &stages_.detail_consistency, &stages_.motion_blur,        &stages_.generated_detail,
      &stages_.uhd_application,    &stages_.paste_back,         &stages_.publication,
      &stages_.completion,
  };
  for (const AttemptStage* stage : stages) {
    result = RunStage(*stage);
    if (result != StageResult::kNext) return result;
  }
  return StageResult::kEnd;
}

// Runs when the attempt leaves normally and gives a superseded render the chance to show the last
// visible face. It needs both the predicates and the commits.
void ApprovedAttempt::PresentSuperseded() {
  AttemptState& s = state_;
  if (!s.cancellation || !s.commits) return;
  AttemptCancellation::ExitState exit;
  exit.last_visible_presented = s.last_visible_presented;
  // Pastes since the output was last reset to the source, counted from the predicates' baseline.
  exit.paste_count = cancellation_baseline_ + (t_face_pastes - s.paste_count_at_start);
  exit.settings_unchanged = [&s] {
    return OperationalSettingsUnchanged(s.exchange, s.arguments, s.settings.operational);
  };
  exit.preserve_last_visible = [&s] { return s.commits->PreserveLastVisible(); };
  exit.telemetry = &s.telemetry;
  if (s.cancellation->CancelledExitAction(exit)) s.last_visible_presented = true;
}

// The declaration order of the local guards is part of the logic, because they are destroyed in
// reverse: the matte and overlay guards end first, then the rights backstop, and the square-pixel
// commit last.
void ApprovedAttempt::Run() {
  AttemptState& s = state_;
  if (runtime::RuntimeShutdownRequested().load(std::memory_order_acquire)) {
    throw std::runtime_error("The Quorbelix runtime is shutting down");
  }
  // Read before the settings are sampled; the first backend pass uses it in TryConfiguration to
  // claim the change.
  s.epochs.hardware_change = s.renderer.HardwareChangeGeneration();
  Intake();
  AcquireHostImages();
  SquarePixelCommitGuard square_pixels(s.arguments.square_pixel_session, s.source.get(), s.output.get());
  // The callback compares the rights held since the start with the renderer's present ones, so an
  // approval withdrawn during the render is noticed at the end.
  RightsRenderOutputBackstop backstop(*s.source, *s.output, BoundsOf(s.arguments.render_rect), [&s] {
    return RightsSnapshotStillCurrent(s.rights.get(), s.renderer.RightsAdmission().get(), s.rights_generation,
                                      s.renderer.RightsContextGeneration());
  });
  rights::PublishRenderApprovalDecision(true);

  std::optional<DetectionRegionOverlayGuard> overlay;
  std::optional<MatteOutputGuard> matte;
  if (!RenderContextAndBypasses(overlay, matte)) return;
  KeyframeWindow();

  // The predicates start from the requested generation; a collapse moves them on.
  s.paste_count_at_start = t_face_pastes;
  cancellation_baseline_ = s.paste_count_at_start;
  s.cancellation = std::make_unique<AttemptCancellation>(s.renderer, s.exchange, s.arguments,
                                                         s.generations.admitted, s.paste_count_at_start);
  if (!MaskPreview()) return;

  // Declared here so that the lock taken in Cadence stays held through model loading and the inner
  // tries.
  std::shared_lock<std::shared_mutex> activity;
  if (!Cadence(activity)) return;
  if (!RegionVerdict()) {
    if (matte->armed()) matte->ExpectTransparent();
    return;
  }
  if (!SourceIdentity()) return;
  std::optional<ScopedDenseFlowExecution> flow;
  ValidateOptions(flow);
  // The state gets a plain pointer to a local object, so it may be used only while Run is active.
  s.paste.dense_flow = flow ? &*flow : nullptr;
  // Declared after the scope, so its line is written while the scope's statistics still exist.
  const FlowRenderDiagnostics flow_diagnostics(s.paste.dense_flow);
  BaseConfiguration();

  s.presentation =
      std::make_unique<AttemptPresentationState>(s.renderer, s.exchange, s.arguments, s.telemetry);
  AttemptPresentationState& presentation = *s.presentation;
  // The commits then measure with the renderer's clock, the same one that gave the attempt's start
  // time.
  presentation.clock = [&s] { return s.renderer.SteadyNow(); };
  presentation.requested_generation = s.generations.requested;
  presentation.compatibility_epoch = s.generations.compatibility_epoch;
  presentation.cache_epoch = s.epochs.prepared_source;
  // SourceIdentity has to run before this copy, since the identity is part of the key of the
  // last-visible slots.
  presentation.content_identity = s.source_identity;
  presentation.cadence_kind = s.generations.cadence.cadence;
  presentation.user_edit = s.generations.user_edit;
  presentation.change_start = s.generations.compatible_change_start;
  presentation.attempt_start = s.start_time;
  presentation.visible_context = s.visible_context;
  presentation.face_selection = s.settings.face_selection;
  presentation.detection_insets = s.settings.detection_insets;
  presentation.latest_generation = s.generations.admitted;
  // A paste function that was set beforehand is kept; otherwise the attempt's own is made from the
  // state.
  if (!s.paste_face) s.paste_face = AttemptPasteFace(s);
  s.commits = std::make_unique<AttemptCommits>(presentation, s.paste_face);

  // Created after the commits it uses and destroyed before the locks and guards above, so the
  // replacement picture is pasted while those are still in force. The earlier returns in this
  // method do not reach it.
  SupersededPresentation superseded([this] { PresentSuperseded(); });
  for (;;) {
    const StageResult result = InnerTry();
    // Only a request for the CPU repeats the pipeline. The backend record is advanced first, so
    // TryConfiguration builds another provider and key.
    if (result != StageResult::kRetryOnCpu) break;
    NextBackendPass(s.runtime.backend, s.runtime.progress);
  }
}

}  // namespace

// Fills in what is common to the attempt's pastes; the caller adds the decoded face, its crop and
// landmarks. The image, cache and matte fields are plain pointers into the state, so the result
// must not outlive it.
FacePasteInputs AttemptPasteInputs(const AttemptState& s) {
  FacePasteInputs paste;
  paste.arguments_rect = s.arguments.render_rect;
  // The field named render receives the full source bounds here, while the host's requested
  // rectangle goes into arguments_rect.
  paste.render = s.source->bounds;
  paste.source_width = static_cast<std::int32_t>(s.source->bounds.width());
  paste.source_height = static_cast<std::int32_t>(s.source->bounds.height());
  paste.channels = s.channels;
  paste.mix = s.settings.mix;
  paste.encoding = s.settings.input_encoding;
  paste.source = s.source.get();
  paste.output = s.output.get();
  paste.mask_cache = &s.renderer.WarpedMasks();
  paste.mask_settings = s.settings.mask;
  paste.overlay = s.settings.mask_overlay;
  paste.matte = s.matte;
  // An Automatic mouth that is not the generated one takes the photograph where the support says.
  paste.source_support = s.settings.uhd_mouth_pixels == 0 && s.settings.automatic_mouth_source != 2;
  return paste;
}

PreviewSupport AttemptDragPreviewSupport(AttemptState& s, const CropTransform& crop,
                                         std::span<const Point2d> landmarks) {
  // The cast does not check the index, so the setting must already have passed ValidateOptions.
  const DragPreviewContext context{static_cast<UhdDetailReprojectionMode>(s.settings.uhd_detail_reprojection),
                                   s.settings.controls, s.renderer.AnatomicalSupports()};
  return DragPreviewSupport(context, crop, landmarks);
}

MaskPreviewKey AttemptMaskPreviewKey(AttemptState& s) {
  if (s.source_identity.empty()) s.source_identity = s.source->identity;
  // If neither the state nor the host has an identity, it is computed here without a way to
  // cancel, and kept in the state so SourceIdentity does not compute it again.
  if (s.source_identity.empty()) {
    ThrowIfFailed(ImageContentIdentity(
        *s.source, s.channels, [] { return false; }, s.source_identity));
  }
  MaskPreviewKeyInputs inputs;
  inputs.mask_preview_generation = s.epochs.mask_preview;
  inputs.prepared_epoch = s.epochs.prepared_source;
  inputs.content_identity = s.source_identity;
  inputs.time = s.arguments.frame_time;
  inputs.render = s.source->bounds;
  inputs.arguments_rect = s.arguments.render_rect;
  inputs.channels = s.channels;
  inputs.controls = s.settings.controls;
  if (!s.keyframe_offsets.empty()) {
    const double centre =
        ClampedFrameCenter(s.arguments.frame_time, s.arguments.clip_first_frame, s.arguments.clip_last_frame);
    // The absolute position of the first keyframe is keyed along with the hash, because the hash
    // covers only offsets: centre 100 with a first offset of -10 gives 90, and the same offsets
    // around 200 give 190.
    inputs.first_keyframe_frame = static_cast<std::int64_t>(centre) + s.keyframe_offsets.front();
    inputs.schedule_fingerprint = s.keyframe_offsets_hash;
  }
  // The pack is read first, so the key carries the identity of the pack in use now.
  return MaskPreviewKeyFor(inputs, s.settings.sampled,
                           [&s] { return ReadAttemptGeneratedPack(s).pack.identity; });
}

std::atomic<std::uint8_t>& SequentialEditedDecodeCompleted() {
  // One flag for the whole process, created on first use; WarmUp reads it to learn whether a
  // sequential edited decode has completed.
  static std::atomic<std::uint8_t> completed{0};
  return completed;
}

// Turns the host's named controls into typed fields and derives the values that depend on several
// of them. Range checks are left to the attempt, so callers must expect raw indices here.
AttemptSettings ReadAttemptSettings(RenderSettings sampled) {
  AttemptSettings s;
  s.sampled = std::move(sampled);
  // The reference goes to the copy kept in the result, because the parameter has been moved from
  // by now.
  const RenderSettings& r = s.sampled;
  // This call also fills the list of manual keyframes, which the placement rule further down
  // copies.
  s.declared = DeclaredFrameSettingsFromRender(r, s.manual_keyframe_frames);
  s.controls = ReadParameters(r);
  s.mask = ReadMaskSettings(r);
  s.mix = r.Number("mix");
  s.input_encoding = static_cast<HostEncoding>(r.Truncated("input_encoding"));
  s.inference_backend = r.Truncated("inference_backend");
  s.gpu_device = r.Truncated("gpu_device");
  s.cuda_failure_policy = r.Truncated("cuda_failure_policy");
  s.no_face_behavior = r.Truncated("no_face_behavior");
  s.temporal_consistency = r.Truncated("temporal_consistency");
  s.detail_consistency = r.Truncated("detail_consistency");
  s.mouth_motion_smoothing = r.Number("mouth_motion_smoothing");
  s.eye_motion_smoothing = r.Number("eye_motion_smoothing");
  s.motion_blur = r.Truncated("motion_blur");
  s.motion_blur_shutter_angle = r.Number("motion_blur_shutter_angle");
  s.keyframe_stabilizer = r.Number("keyframe_stabilizer");
  s.keyframe_interval = r.Truncated("keyframe_interval");
  s.keyframe_offset = r.Truncated("keyframe_offset");
  s.keyframe_small_faces = r.Truncated("keyframe_small_faces");
  s.keyframe_placement = r.Truncated("keyframe_placement");
  s.keyframe_region = r.Truncated("keyframe_region");
  s.keyframe_region_expand = r.Number("keyframe_region_expand");
  s.keyframe_region_softness = r.Number("keyframe_region_softness");
  // The overlay needs a mask to show, so it is switched off when the mask mode is 0; the bypass
  // tests can then rely on this one flag.
  s.mask_overlay = r.Number("mask_overlay") != 0.0 && s.mask.mode != 0;
  s.uhd_detail_reprojection = r.Truncated("uhd_detail_reprojection");
  s.generated_feature_detail = r.Number("generated_feature_detail") > 0.0;
  s.uhd_mouth_pixels = r.Truncated("uhd_mouth_pixels");
  s.automatic_mouth_source = r.Truncated("automatic_mouth_source");
  s.frame_edge_fill = r.Truncated("frame_edge_fill");
  s.plate_grain_mix = r.Number("plate_grain_mix");
  s.automatic_placement_softness = r.Number("automatic_placement_softness");
  s.temporal_stabilize = r.Truncated("temporal_stabilize");
  s.uhd_eye_pixels = r.Truncated("uhd_eye_pixels");
  s.generated_detail_pack_path = r.generated_detail_pack_path;
  s.uhd_detail_temporal_denoise = r.Truncated("uhd_detail_temporal_denoise");
  s.uhd_detail_reprojection_blend = r.Number("uhd_detail_reprojection_blend");
  s.face_selection = r.Truncated("face_selection");
  s.detection_insets = {r.Number("face_detection_crop_left"), r.Number("face_detection_crop_right"),
                        r.Number("face_detection_crop_top"), r.Number("face_detection_crop_bottom")};
  s.show_face_detectable_region = r.Number("show_face_detectable_region") != 0.0;
  s.preview_policy = r.Truncated("preview_policy");
  s.manual_preview_tier = r.Truncated("manual_preview_tier");
  s.decoded_pixel_cache_mb = r.Truncated("decoded_pixel_cache_mb");
  s.operational = ReadOperationalSettings(r);

  s.matte_output = s.mask.mode != 0 && s.mask.output == 1;
  // An automatic mouth takes the value 2 only when its source setting is 2. An explicit choice
  // wins: mouth pixels 1 with source 2 stays 1, while mouth pixels 0 with source 2 gives 2.
  s.uhd_pixel_policy.mouth =
      s.automatic_mouth_source == 2 && s.uhd_mouth_pixels == 0 ? 2 : s.uhd_mouth_pixels;
  s.uhd_pixel_policy.eyes = s.uhd_eye_pixels;
  s.uhd_pixel_policy.automatic_source = s.automatic_mouth_source == 0;
  s.dense_flow = {DenseFlowBackendFor(s.inference_backend), s.gpu_device};
  s.preview_request =
      AdaptivePolicyRequest(s.preview_policy, s.manual_preview_tier, r.edit_snapshot.full_quality);
  // The controls are percentages and the smoothing works with fractions, so 50 becomes 0.5.
  s.motion_smoothing = {s.mouth_motion_smoothing / 100.0, s.eye_motion_smoothing / 100.0};
  // One combined flag tells whether a temporal control is in use; a single active one is enough.
  s.temporal_features = s.temporal_consistency != 0 || s.detail_consistency != 0 ||
                        s.mouth_motion_smoothing > 0.0 || s.eye_motion_smoothing > 0.0;
  s.keyframe_placement_rule.manual = s.keyframe_placement == 1;
  // The interval is raised to at least 1 before the cast, because a negative number would turn
  // into a huge unsigned interval and 0 would give no step at all.
  s.keyframe_placement_rule.interval = static_cast<std::uint32_t>(std::max(s.keyframe_interval, 1));
  s.keyframe_placement_rule.offset = s.keyframe_offset;
  s.keyframe_placement_rule.manual_frames = s.manual_keyframe_frames;
  return s;
}

// The outer shell of an attempt. The guards declared here report the result on each way out, also
// when an exception leaves the function, so the code inside only has to set the disposition.
void RunRenderAttempt(ProductionRenderer& renderer, RenderExchange& exchange,
                      const ProductionRenderArguments& arguments, bool& retry, const AttemptStages& stages) {
  std::shared_ptr<const ProductionRenderer::RightsAdmissionSnapshot> rights = renderer.RightsAdmission();
  const std::uint64_t rights_generation = renderer.RightsContextGeneration();
  // An approval counts only for the generation it was given for: a snapshot approved at generation
  // 3 is refused when the context stands at 4, and the frame then takes the unapproved path.
  if (!rights || !rights->approved || rights->generation != rights_generation) {
    ProductionRenderer::UnapprovedPassThrough(renderer, exchange, arguments, retry);
    return;
  }

  AttemptState state(renderer, exchange, arguments, renderer.SteadyNow());
  state.rights = std::move(rights);
  state.rights_generation = rights_generation;
  // Taken before any waiting, so that Cadence can notice a runtime that was reset in the meantime.
  state.epochs.runtime_admission = runtime::RuntimeAdmissionEpoch().load(std::memory_order_acquire);
  state.operating_context = inference::CurrentMlxOperatingContext();

  ScopedRenderHotPathSummary summary(state.telemetry);
  struct RetryFlag {
    bool& retry;
    const AttemptState& state;
    ~RetryFlag() {
      // Partial, cancelled and obsolete mean that the frame still needs a render; the other
      // dispositions, failure and provisional included, clear the flag.
      const Disposition disposition = state.disposition();
      retry = disposition == Disposition::kPartial || disposition == Disposition::kCancelled ||
              disposition == Disposition::kObsolete;
    }
  } retry_flag{retry, state};

  ScopedDiagnosticBatch batch;
  RenderMemoryReport memory(renderer);
  HostConversionDiagnostics host_conversion;
  state.memory = &memory;
  state.host_conversion = &host_conversion;
  // Declared last among the guards and so run first: the host images are given back before the
  // retry flag, the memory report and the summary are finished.
  struct ImageRelease {
    AttemptState& state;
    ~ImageRelease() {
      state.output.reset();
      state.source.reset();
    }
  } image_release{state};

  // Answers true when the failure may end without an exception, which holds for an interactive
  // render whose output already contains the source picture. Other renders rethrow, so the host
  // learns that the frame is not usable.
  const auto fail = [&state](const std::string& message) {
    state.SetDisposition(Disposition::kFailed);
    Log(message);
    SetPersistentMessageBestEffort(state.exchange, message);
    return state.arguments.interactive && state.source_in_output;
  };
  try {
    ApprovedAttempt(state, stages).Run();
  } catch (const RenderAcquisitionError&) {
    // Waiting for host images or model data can be broken off by a cancellation. That is no
    // failure, so the handler returns, and the retry flag is set from the disposition.
    if (exchange.cancelled()) {
      state.SetDisposition(Disposition::kCancelled);
      Log("render cancelled while awaiting host or model data");
      return;
    }
    state.SetDisposition(Disposition::kFailed);
    Log("render OFX suite exception");
    throw;
  } catch (const RenderStatusError& error) {
    std::string message = std::string("Quorbelix render failed: ") + error.what();
    if (error.code() == StatusCode::kFailedPrecondition) message += kModelPackSentence;
    if (fail(message)) return;
    // Reached only when the exception is going to leave the function; a quietly ended interactive
    // render does not ask for a host error.
    if (state.runtime.backend.fail_render)
      exchange.host_error_requested.store(true, std::memory_order_release);
    throw;
  } catch (const std::exception& error) {
    if (fail(std::string("Quorbelix render failed: ") + error.what())) return;
    throw;
  } catch (...) {
    if (fail("Quorbelix render failed with an unknown error.")) return;
    throw;
  }
}

ProductionRenderer::RenderAttempt MakeRenderAttempt(AttemptStages stages) {
  // The callable owns the stage table, because each attempt keeps only a reference to it while it
  // runs.
  return [stages = std::move(stages)](ProductionRenderer& renderer, RenderExchange& exchange,
                                      const ProductionRenderArguments& arguments, bool& retry) {
    RunRenderAttempt(renderer, exchange, arguments, retry, stages);
  };
}

}  // namespace quorbelix::native
