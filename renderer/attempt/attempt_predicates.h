#pragma once
// The render attempt's cancellation predicates and its cancelled-exit action.
//
// An attempt captures, when it starts, the values that tell whether it is still worth finishing:
// the admitted edit generation, whether it must finish regardless of edits, the prepared-source
// cache epoch, the temporal-cache generation and the rights snapshot it was admitted under. Its
// long stages poll these predicates and give up (code 1) when one says the work is stale.
//
// Threading: AttemptIsStale and StageCancelled's staleness test may run on the keyframe worker
// threads; they read the exchange flag atomically and the caches' counters under their mutexes.
// The predicate made by DecodeSupersededPredicate runs on the inference watcher thread: it holds
// only copies and reads the edit tracker's lock-free generation. StageCancelled's first-stage
// record and CancelledExitAction belong to the attempt's own thread.

#include <cstdint>
#include <functional>
#include <memory>

#include "renderer/exchange/production_render_arguments.h"
#include "renderer/exchange/render_exchange.h"
#include "renderer/production_renderer.h"

namespace quorbelix::native {

// True only when `current` is the very snapshot `captured` points at, it approves, it was made
// for `captured_generation`, and the renderer's rights-context generation still equals it.
bool RightsSnapshotStillCurrent(const ProductionRenderer::RightsAdmissionSnapshot* captured,
                                const ProductionRenderer::RightsAdmissionSnapshot* current,
                                std::uint64_t captured_generation, std::uint64_t current_generation);

class AttemptCancellation {
 public:
  // Reads the epoch, the temporal generation (each under its cache's mutex) and the rights
  // snapshot and generation now. The renderer and the exchange must outlive this object.
  AttemptCancellation(ProductionRenderer& renderer, RenderExchange& exchange,
                      const ProductionRenderArguments& arguments, std::uint64_t admitted_generation,
                      std::uint64_t paste_count_at_start);

  bool ExchangeCancelled() const;
  static bool NeverCancelled() { return false; }
  static bool PointerHeld();
  // Exchange cancelled, or a cache the attempt builds on was purged.
  bool TrackingCancelled() const;
  // Exchange cancelled; or a newer edit while the render need not finish; or a cache purged.
  bool AttemptIsStale() const;
  // The decode's termination test, owning copies only. An exempt decode (an admitted moving
  // preview on an approved moving decoder) is never superseded.
  std::function<bool()> DecodeSupersededPredicate(bool exempt) const;
  bool RightsApprovalStillCurrent() const;

  // True when the attempt is stale; the first stage to see it is recorded and logged once.
  bool StageCancelled(const char* stage);
  const char* first_cancelled_stage() const { return first_cancelled_stage_; }

  // What CancelledExitAction needs of the attempt at its end.
  struct ExitState {
    bool last_visible_presented = false;
    std::uint64_t paste_count = 0;             // the thread's face pastes now
    std::function<bool()> settings_unchanged;  // may throw; a throw ends the action
    std::function<bool()> preserve_last_visible;
    RenderHotPathTelemetry* telemetry = nullptr;
  };
  // When the attempt was superseded and left nothing on screen, re-presents the last visible
  // face and logs "render cancelled_exit ...". Returns whether a face was presented.
  bool CancelledExitAction(const ExitState& state) const;

  bool finish() const { return finish_; }
  std::uint64_t admitted_generation() const { return admitted_generation_; }

 private:
  bool CachesMoved() const;
  bool PreparedEpochMoved() const;
  bool TemporalGenerationMoved() const;

  ProductionRenderer* renderer_;
  RenderExchange* exchange_;
  std::uint64_t admitted_generation_;
  bool sequential_;
  bool finish_;
  std::uint64_t prepared_epoch_;
  std::uint64_t temporal_generation_;
  std::shared_ptr<const ProductionRenderer::RightsAdmissionSnapshot> rights_snapshot_;
  std::uint64_t rights_generation_;
  std::uint64_t paste_count_at_start_;
  const char* first_cancelled_stage_ = nullptr;
};

}  // namespace quorbelix::native
