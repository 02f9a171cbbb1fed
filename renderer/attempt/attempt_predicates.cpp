/*
 * Tells a running render attempt whether its work is still wanted, by holding the counters read in
 * the constructor against the renderer's present ones. Those captured values are not refreshed, so
 * a counter that has moved marks the attempt stale. The staleness tests build on one another:
 * exchange flag, edit generation, then cache counters. StageCancelled records the first stage that
 * saw staleness, and CancelledExitAction names that stage when it puts the last visible face back.
 */
#include "renderer/attempt/attempt_predicates.h"

#include <string>

#include "core/diagnostic_log.h"
#include "core/platform.h"

namespace quorbelix::native {

// Compares the snapshots by address, so a fresh snapshot with equal content still fails, and two
// null pointers give false.
bool RightsSnapshotStillCurrent(const ProductionRenderer::RightsAdmissionSnapshot* captured,
                                const ProductionRenderer::RightsAdmissionSnapshot* current,
                                std::uint64_t captured_generation, std::uint64_t current_generation) {
  return current != nullptr && current == captured && current->approved &&
         current->generation == captured_generation && current_generation == captured_generation;
}

// With finish_ set, newer edits no longer stop the attempt, but a cancelled exchange or a moved
// cache counter still does. The rights snapshot is read before the generation, in member order: if
// the generation moves from 5 to 6 in between, the pair disagrees and the approval test fails.
AttemptCancellation::AttemptCancellation(ProductionRenderer& renderer, RenderExchange& exchange,
                                         const ProductionRenderArguments& arguments,
                                         std::uint64_t admitted_generation,
                                         std::uint64_t paste_count_at_start)
    : renderer_(&renderer),
      exchange_(&exchange),
      admitted_generation_(admitted_generation),
      sequential_(arguments.sequential),
      finish_(arguments.sequential || arguments.edit_in_progress_hint),
      prepared_epoch_(renderer.PreparedSources().Epoch()),
      temporal_generation_(renderer.TemporalAnalyses().Generation()),
      rights_snapshot_(renderer.RightsAdmission()),
      rights_generation_(renderer.RightsContextGeneration()),
      paste_count_at_start_(paste_count_at_start) {}

bool AttemptCancellation::ExchangeCancelled() const { return exchange_->cancelled(); }

bool AttemptCancellation::PointerHeld() { return PrimaryPointerButtonDown(); }

bool AttemptCancellation::PreparedEpochMoved() const {
  return renderer_->PreparedSources().Epoch() != prepared_epoch_;
}

bool AttemptCancellation::TemporalGenerationMoved() const {
  return renderer_->TemporalAnalyses().Generation() != temporal_generation_;
}

bool AttemptCancellation::CachesMoved() const { return PreparedEpochMoved() || TemporalGenerationMoved(); }

bool AttemptCancellation::TrackingCancelled() const { return ExchangeCancelled() || CachesMoved(); }

bool AttemptCancellation::AttemptIsStale() const {
  if (ExchangeCancelled()) return true;
  if (!finish_ && !renderer_->EditTracker().IsCurrentGeneration(admitted_generation_)) return true;
  return CachesMoved();
}

std::function<bool()> AttemptCancellation::DecodeSupersededPredicate(bool exempt) const {
  // Copies only: the watcher thread may evaluate this while the attempt's own state changes.
  const InteractiveEditTracker* tracker = &renderer_->EditTracker();
  // The lambda captures no `this`, so it may outlive this object, but the tracker pointer still
  // needs the renderer alive.
  const std::uint64_t generation = admitted_generation_;
  const bool finish = finish_;
  return [tracker, generation, finish, exempt] {
    return !exempt && !finish && !tracker->IsCurrentGenerationLockFree(generation);
  };
}

bool AttemptCancellation::RightsApprovalStillCurrent() const {
  const auto current = renderer_->RightsAdmission();  // held while testing
  return RightsSnapshotStillCurrent(rights_snapshot_.get(), current.get(), rights_generation_,
                                    renderer_->RightsContextGeneration());
}

// Keeps the pointer and not a copy of the text, so pass a string literal or something that lives
// as long.
bool AttemptCancellation::StageCancelled(const char* stage) {
  if (!AttemptIsStale()) return false;
  if (first_cancelled_stage_ == nullptr) {
    first_cancelled_stage_ = stage;
    WriteDiagnosticLogLine(std::string("render stage_cancelled stage=") + stage);
  }
  return true;
}

bool AttemptCancellation::CancelledExitAction(const ExitState& state) const {
  if (sequential_ || state.last_visible_presented) return false;
  // A paste count that differs from the start, say 8 after 7, means this attempt already put a
  // face down.
  if (state.paste_count != paste_count_at_start_ || ExchangeCancelled() || PreparedEpochMoved()) return false;
  // The settings are sampled again only when the edit generation is still current; an empty
  // callback counts as unchanged.
  const bool superseded = !renderer_->EditTracker().IsCurrentGeneration(admitted_generation_) ||
                          (state.settings_unchanged && !state.settings_unchanged()) ||
                          TemporalGenerationMoved();
  if (!superseded) return false;
  const bool presented = state.preserve_last_visible && state.preserve_last_visible();
  // The stage reads "other" when StageCancelled never recorded one.
  WriteDiagnosticLogLine(std::string("render cancelled_exit stage=") +
                         (first_cancelled_stage_ != nullptr ? first_cancelled_stage_ : "other") +
                         " presented_last_visible=" + (presented ? "true" : "false"));
  if (presented && state.telemetry != nullptr) {
    state.telemetry->SetTerminalDisposition(RenderTerminalDisposition::kObsolete);
  }
  return presented;
}

}  // namespace quorbelix::native
