/*
 * Decides whether a decoded face may reach the viewer and records what was shown. A moving preview
 * enters through one of two commit methods: the tracker's compatibility check runs a callback, the
 * callback compares the cache epoch and the generations under the renderer's state mutex, and only
 * then is the face pasted and stored as the last visible one. Decoded and completed results
 * instead go to the decoded-result cache, and only while the prepared-source epoch is still the
 * attempt's. AttemptCommits reads and updates one AttemptPresentationState, whose epochs and
 * generations must be filled in before the first call.
 */
#include "renderer/attempt/attempt_commits.h"

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/diagnostic_log.h"
#include "core/interactive_policy.h"
#include "core/platform.h"
#include "inference/liveportrait/decode_tier_mapping.h"
#include "renderer/attempt/moving_descriptor.h"

namespace quorbelix::native {
namespace {

constexpr double kQuietMs = InteractiveEditTracker::kQuietWindowMs;

bool IsFullClass(const inference::LivePortraitDecoderDescriptor& descriptor) {
  return inference::DecoderQualityClass(descriptor) == inference::PreviewTier::kFull;
}

}  // namespace

// The key joins the cache epoch and content identity with the frame time and rectangle, so a face
// stored for other source content or before an epoch change is not found again for this frame.
LastVisible::Frame AttemptPresentationState::VisibleFrame() const {
  return {cache_epoch, content_identity, arguments.frame_time, arguments.render_rect};
}

// The order of the tests decides the answer. Once the first three have passed, the pointer is held
// and the last edit is recent, so the later tests only separate a live drag from a render that
// belongs to no edit. The method is const but still flushes the renderer's user-edit diagnostic on
// a release or a pause.
EditCadence AttemptCommits::ClassifyEditCadence(std::uint64_t generation) const {
  if (state_.arguments.sequential) return {false, "sequential-final"};
  const bool pointer_down = PrimaryPointerButtonDown();
  const InteractiveEditSnapshot snapshot = state_.renderer.EditTracker().Snapshot(kQuietMs);
  if (!pointer_down) {
    state_.renderer.FlushUserEditDiagnostic("pointer-up");
    return {false, "mouse-release"};
  }
  if (snapshot.quiet) {
    state_.renderer.FlushUserEditDiagnostic("quiet-800ms");
    return {false, "800ms-pause"};
  }
  // A render that is no longer the newest, or whose generation was raised by a queue collapse,
  // counts as moving. With a requested generation of 5 collapsed to 7, the call passes 7, the
  // state still holds 5, and the result is "moving" while the button stays down.
  if (snapshot.change_generation != generation || state_.cadence_kind == InteractiveChangeCadence::kRapid ||
      generation != state_.requested_generation) {
    return {true, "moving"};
  }
  if (state_.arguments.interactive || state_.arguments.draft) return {true, "moving"};
  if (state_.user_edit) return {true, "moving"};
  return {false, "non-interactive-final"};
}

bool AttemptCommits::ShouldSettleResult() const {
  if (!state_.arguments.draft) return true;
  const InteractiveEditSnapshot snapshot = state_.renderer.EditTracker().Snapshot(kQuietMs);
  // The times are compared exactly as doubles: a draft of frame 101 does not settle when the last
  // edit was made at frame 100, nor when no edit time is known.
  return snapshot.has_edit_time && snapshot.edit_time == state_.arguments.frame_time;
}

void AttemptCommits::WriteQualityRefusal() {
  WriteDiagnosticLogLine("render stage=commit accepted=false reason=latest-control-requires-full-quality");
}

Status AttemptCommits::Paste(const FacePaste& face) const {
  // Calling an empty std::function would throw std::bad_function_call; answering a status lets
  // PreserveLastVisible log the problem and PasteAndStore raise it with a readable message.
  if (!paste_) return Status::Error(StatusCode::kInternal, "No face paste was given to the attempt.");
  return paste_(face);
}

std::uint64_t AttemptCommits::VisibleGeneration() const {
  LastVisible::Snapshot slot;
  // A frame without a stored face answers 0, which the moving-preview rule then receives as the
  // visible generation.
  return state_.renderer.LastVisibleSlots().Lookup(state_.VisibleFrame(), slot) ? slot.generation : 0;
}

// The slot is stored only after the paste succeeded, so a failed paste leaves the earlier
// last-visible face and paste_ms as they were. Both callers hold the renderer's state mutex here,
// and face.crop must not be null because it is dereferenced for the store.
void AttemptCommits::PasteAndStore(const FacePaste& face, std::uint64_t generation,
                                   const std::shared_ptr<const inference::LivePortraitDecodeResult>& decode) {
  const auto begin = state_.Now();
  const Status status = Paste(face);
  if (!status.ok()) throw std::runtime_error(status.message);
  state_.paste_ms = TelemetryIntervalMs(begin, state_.Now());
  state_.renderer.LastVisibleSlots().StoreSettled(state_.VisibleFrame(), *face.crop, generation, decode,
                                                  face.landmarks, face.registration.x, face.registration.y,
                                                  state_.settle);
}

// Unlike CommitMovingPreview, this path leaves the committed flag and the state's latest
// generation alone, and writes its own telemetry and log line, since the decode came from the
// cache and no later stage follows up on it here.
bool AttemptCommits::CommitCachedMovingPreview(
    const CropTransform& crop, std::uint64_t generation,
    const std::shared_ptr<const inference::LivePortraitDecodeResult>& decode,
    const inference::LivePortraitDecoderDescriptor& descriptor, std::span<const Point2d> landmarks,
    Point2d registration) {
  if (!decode || !IsApprovedMovingDescriptor(descriptor)) return false;
  std::uint64_t latest = 0;
  bool quality_refused = false;
  // The callback runs inside the tracker's commit, so the snapshot it gets is the one the decision
  // is made on. A paste failure thrown in it leaves through this call.
  const bool shown = state_.renderer.EditTracker().CommitIfMovingPreviewCompatible(
      state_.compatibility_epoch, PrimaryPointerButtonDown(), IsFullClass(descriptor),
      [&](const InteractiveEditSnapshot& snapshot) {
        std::lock_guard state_lock(state_.renderer.StateMutex());
        // The epoch is compared under the state mutex, right before the paste, because the cached
        // decode belongs to the prepared source of the attempt's epoch; after a change it may show
        // a face of replaced content.
        if (state_.renderer.PreparedSources().Epoch() != state_.cache_epoch) return false;
        latest = snapshot.change_generation;
        if (!CanPresentCompletedMovingPreview(generation, latest, VisibleGeneration(), true, true, true,
                                              false)) {
          return false;
        }
        PasteAndStore({decode.get(), &crop, landmarks, registration}, generation, decode);
        return true;
      },
      &quality_refused);
  if (quality_refused) WriteQualityRefusal();
  if (!shown) return false;
  const auto now = state_.Now();
  const auto label = inference::RenderPreviewTierLabelFor(inference::DecoderQualityClass(descriptor));
  NoteVisiblePresentation(now, RenderTerminalDisposition::kProvisional, label, true, true, generation,
                          latest);
  state_.telemetry.SetStageMilliseconds(RenderHotPathStage::kPaste, state_.paste_ms);
  state_.telemetry.SetTerminalDisposition(RenderTerminalDisposition::kProvisional);
  WriteDiagnosticLogLine(
      std::string("render stage=commit tier=") +
      inference::ToString(inference::DecoderQualityClass(descriptor)) +
      " admitted_generation=" + std::to_string(generation) + " latest_generation=" + std::to_string(latest) +
      " accepted=provisional-visible cache=hit paste_back_ms=" + std::to_string(state_.paste_ms) +
      " total_elapsed_ms=" + std::to_string(TelemetryIntervalMs(state_.attempt_start, now)));
  return true;
}

bool AttemptCommits::CommitMovingPreview(
    const std::shared_ptr<const inference::LivePortraitDecodeResult>& decode,
    const inference::LivePortraitDecoderDescriptor& descriptor, const CropTransform& crop,
    std::span<const Point2d> landmarks, const PreparedSourceCache::Value& prepared) {
  const std::uint64_t generation = state_.requested_generation;
  bool quality_refused = false;
  const bool committed = state_.renderer.EditTracker().CommitIfMovingPreviewCompatible(
      state_.compatibility_epoch, PrimaryPointerButtonDown(), IsFullClass(descriptor),
      [&](const InteractiveEditSnapshot& snapshot) {
        // The latest generation is written back before any refusal, so the state tells how far the
        // edits had moved even when the decode is not shown.
        state_.latest_generation = snapshot.change_generation;
        if (!decode) return false;
        std::lock_guard state_lock(state_.renderer.StateMutex());
        if (state_.renderer.PreparedSources().Epoch() != state_.cache_epoch) return false;
        // The registration is worked out while the state mutex is held, which follows the
        // documented order: state mutex first, then the prepared-source cache's own mutex.
        const Point2d registration = NeutralRegistrationFor(prepared);
        if (!CanPresentCompletedMovingPreview(generation, state_.latest_generation, VisibleGeneration(), true,
                                              true, true, false)) {
          return false;
        }
        PasteAndStore({decode.get(), &crop, landmarks, registration}, generation, decode);
        state_.visible_time = state_.Now();
        return true;
      },
      &quality_refused);
  if (quality_refused) WriteQualityRefusal();
  // The flag is assigned on refusal too, so a false answer clears a true left by an earlier
  // commit.
  state_.committed = committed;
  return committed;
}

// The paste points into the local slot copy, so that copy has to live until Paste returns. A
// failure is logged and answered with false instead of thrown, because this is a fallback for an
// attempt that has nothing newer to show.
bool AttemptCommits::PreserveLastVisible() {
  LastVisible::Snapshot slot;
  if (!state_.renderer.LastVisibleSlots().Lookup(state_.VisibleFrame(), slot) || !slot.decode) return false;
  const FacePaste face{slot.decode.get(), &slot.crop, slot.landmarks, {slot.pair[0], slot.pair[1]}};
  const Status status = Paste(face);
  if (!status.ok()) {
    WriteDiagnosticLogLine("last-visible paste fallback failed reason=" + status.message);
    return false;
  }
  WriteDiagnosticLogLine("render preserved last-visible decoded pixels while newer generation completes");
  state_.presented_last_visible = true;
  state_.exchange.SetPresentedLayer({});
  return true;
}

// When the epoch has moved, the callback is skipped: `shared` and `current` keep the values the
// caller gave them, so the caller must set `current` to false beforehand.
void AttemptCommits::PublishDecodedResult(const inference::DecodedResultCacheKey& key,
                                          inference::LivePortraitDecodeResult edited,
                                          std::uint32_t status_code,
                                          std::shared_ptr<const inference::LivePortraitDecodeResult>& shared,
                                          bool& current) {
  state_.renderer.PreparedSources().RunIfEpoch(state_.cache_epoch, [&] {
    shared =
        state_.renderer.DecodedResults().Publish(key, std::move(edited), {status_code, false, true, true});
    current = true;
  });
}

std::shared_ptr<const inference::CompletedFaceResult> AttemptCommits::PublishCompletedResult(
    inference::DecodedResultCache::PreparedCompleted prepared, bool exchange_cancelled_before_commit,
    std::uint32_t& verdict) {
  std::shared_ptr<const inference::CompletedFaceResult> published;
  inference::DecodedResultPublicationRejection rejection{5};  // the epoch moved
  state_.renderer.PreparedSources().RunIfEpoch(state_.cache_epoch, [&] {
    published = state_.renderer.DecodedResults().PublishCompleted(
        std::move(prepared), {0, exchange_cancelled_before_commit, true, true}, &rejection);
  });
  verdict = rejection.verdict;
  return published;
}

bool AttemptCommits::CommitIfCurrentGeneration(std::uint64_t generation,
                                               const std::function<void()>& publish) {
  // Sequential renders and renders with the edit-in-progress hint have to deliver their frame even
  // if a newer edit exists, so they publish without asking the tracker.
  if (state_.arguments.sequential || state_.arguments.edit_in_progress_hint) {
    publish();
    return true;
  }
  return state_.renderer.EditTracker().CommitIfCurrentGeneration(generation, publish);
}

void AttemptCommits::NoteVisiblePresentation(std::chrono::steady_clock::time_point time,
                                             RenderTerminalDisposition disposition,
                                             RenderPreviewTierLabel label, bool moving, bool compatible,
                                             std::uint64_t generation, std::uint64_t latest) {
  const double frame_time = state_.arguments.frame_time;
  state_.renderer.DragRelease().NoteShown(generation, frame_time);
  if (moving) {
    state_.renderer.MovingRefresh().NotePreview(generation, frame_time);
  } else {
    state_.renderer.MovingRefresh().NoteFullResult(generation, frame_time);
  }
  // Without a known change start, or for an incompatible frame, the same time is passed twice and
  // the flag is false, so no latency is claimed for a change that was not measured.
  if (compatible && state_.change_start) {
    state_.telemetry.RecordCompatibleChangeToVisible(true, *state_.change_start, time);
  } else {
    state_.telemetry.RecordCompatibleChangeToVisible(false, time, time);
  }
  const double gap = state_.renderer.CompatibleVisible().Record(moving && compatible, state_.visible_context,
                                                                generation, time);
  state_.telemetry.RecordVisiblePresentation(disposition, label, moving, compatible, generation, latest, gap);
}

Point2d AttemptCommits::NeutralRegistrationFor(const PreparedSourceCache::Value& value) const {
  // The source's own registration is used once its readiness flag is set. Before that, a clip
  // borrows the offset settled for the same frame, face and insets at another downsampling scale,
  // so a proxy preview does not jump; a still image, or a frame with no settled offset, gets {0,
  // 0}.
  if (value.readiness.LoadBoth().first) return value.NeutralRegistration();
  if (state_.arguments.single_frame_source) return {0.0, 0.0};
  const auto settled = state_.renderer.PreparedSources().SettledRegistrationAtOtherScale(
      state_.cache_epoch, state_.arguments.frame_time, state_.arguments.downsample_x,
      state_.arguments.downsample_y, state_.face_selection, state_.detection_insets);
  return settled.found ? Point2d{settled.dx, settled.dy} : Point2d{0.0, 0.0};
}

SupersededPresentation::SupersededPresentation(std::function<void()> action)
    : action_(std::move(action)), uncaught_(std::uncaught_exceptions()) {}

SupersededPresentation::~SupersededPresentation() {
  try {
    // Comparing counts, not just asking whether an exception is in flight, lets the guard work
    // inside a handler's cleanup. Made with 0 uncaught and destroyed during unwinding, the count
    // is 1 and the action is skipped; made with 1 and left normally, 1 <= 1 and it runs.
    if (std::uncaught_exceptions() <= uncaught_ && action_) action_();
  } catch (...) {
    // The exit action is best effort; the attempt's result stands.
  }
  try {
    action_ = nullptr;
  } catch (...) {
  }
}

}  // namespace quorbelix::native
