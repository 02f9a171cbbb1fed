#pragma once
// The renderer of one effect instance.
//
// The host layer creates one per instance (through the factory below) and drives it from three
// directions: the instance's render worker calls Execute once per host render call; the host's
// interface threads report edits (NotifyParameterChange) and the source's rights context
// (SetRightsContext) and read snapshots (EditSnapshot, RightsApproved); idle release and
// shut-down call Purge and Shutdown.
//
// Execute applies the focused frame, plans square pixels (or passes an oversized non-square
// frame through), runs the retry loop (Render) around the render attempt and finishes the
// exchange exactly once; it never throws. The attempt is a callable: by default the unapproved
// pass-through, which copies the source into the output unchanged and edits nothing.
//
// Caches: every renderer owns its caches (InitializeProcessingCaches builds them from the
// machine's memory) and registers in a process-wide registry that divides the runtime cache
// budget among the renderers in use and trims idle ones (RebalanceSharedCacheBudget).
//
// Lock order: parameter lock, state lock, prepared-source cache lock, then the decoded-result
// caches' and reference sources' locks; the registry lock before any renderer's budget lock; the
// adaptive mutex and the mask-preview cache's lock are taken alone.
//
// Failures: every failure inside a render becomes the exchange's status. Purge swallows its
// failures; NotifyParameterChange and SetRightsContext let allocation failures propagate.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/interactive_edit.h"
#include "core/interactive_policy.h"
#include "core/render_telemetry.h"
#include "core/status.h"
#include "core/user_edit_summary.h"
#include "detail/uhd/uhd_face_supports.h"
#include "imaging/paste_back_mask.h"
#include "inference/cache/decoded_result_cache.h"
#include "renderer/adaptive_preview_choice.h"
#include "renderer/analysis_caches.h"
#include "renderer/exchange/production_render_arguments.h"
#include "renderer/exchange/render_exchange.h"
#include "renderer/mask_preview_cache.h"
#include "renderer/prepared_source_cache.h"
#include "renderer/reference_sources.h"
#include "renderer/temporal_processing_status.h"
#include "temporal/edge_fill_reference_cache.h"
#include "tracking/face_track_analysis_cache.h"

namespace quorbelix::native {

class ProductionRenderer {
 public:
  using Cache = quorbelix::native::PreparedSourceCache;
  using TemporalCache = quorbelix::native::TemporalCache;
  using ShotSignatures = quorbelix::native::ShotSignatures;
  using ReferenceSources = quorbelix::native::ReferenceSources;
  using LastVisible = quorbelix::native::LastVisible;

  struct RightsAdmissionSnapshot {
    bool approved = false;
    std::uint64_t generation = 0;  // the rights-context generation it was made for
    std::string receipt;
    std::string source_identity;
    std::string source_locator;
  };

  // Shared with the attempt's cold-loading progress.
  // The background load a provisional frame started, shared by the renderer's renders and the
  // loads' observers. The fields change under the mutex; the flags are also read atomically.
  struct RuntimeLoadingUiState {
    std::mutex mutex;
    std::string key;                           // registry key of the background load in progress
    std::uint64_t generation = 0;              // incremented for every background load started
    std::uint64_t provisional_generation = 0;  // edit generation that last got a provisional frame
    std::atomic<bool> closed{false};           // no background load and no provisional frame after it
    std::atomic<bool> loading{false};          // a background load of `key` is in progress
  };

  // One attempt at rendering the frame; sets `retry` to ask the loop for another attempt.
  using RenderAttempt = std::function<void(ProductionRenderer& renderer, RenderExchange& exchange,
                                           const ProductionRenderArguments& arguments, bool& retry)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  struct Options {
    RenderAttempt attempt;  // empty: the unapproved pass-through
    Clock clock;            // empty: the steady clock; also the edit tracker's clock
    Sleep sleep;            // empty: std::this_thread::sleep_for
  };

  // The bytes of the decoded-result cache a new renderer starts with: 128 MiB.
  static constexpr std::uint64_t kInitialDecodedBudget = std::uint64_t{128} << 20;

  // A renderer with its caches built and registered. Allocation failures propagate.
  static std::unique_ptr<ProductionRenderer> Create(Options options = {});
  ~ProductionRenderer();
  ProductionRenderer(const ProductionRenderer&) = delete;
  ProductionRenderer& operator=(const ProductionRenderer&) = delete;

  // The attempt used when none is given: copies the source into the output over the render
  // rectangle and publishes the approval decision false. Throws when the host's images are
  // missing or incompatible.
  static void UnapprovedPassThrough(ProductionRenderer& renderer, RenderExchange& exchange,
                                    const ProductionRenderArguments& arguments, bool& retry);

  // Runs one host render call; never throws; finishes the exchange exactly once.
  void Execute(RenderExchange& exchange, const ProductionRenderArguments& arguments) noexcept;

  void Purge() noexcept;
  void Shutdown();
  void NotifyParameterChange(std::string_view control_name, double time);
  void NoteHardwareParameterChange() noexcept;
  InteractiveEditSnapshot EditSnapshot() const;
  void RecordUserEditDiagnostic(const std::string& control_name, std::uint64_t change_generation,
                                bool full_quality);
  void FlushUserEditDiagnostic(std::string_view reason);
  bool RightsApproved() const;
  void SetRightsContext(std::string receipt, std::string source_identity, std::string source_locator);
  std::shared_ptr<const RightsAdmissionSnapshot> RightsAdmission() const;
  std::uint64_t RightsContextGeneration() const { return rights_generation_.load(std::memory_order_acquire); }

  // Builds every cache of the renderer for a decoded-result budget, logs the reference and
  // runtime policy lines and registers the renderer in the shared cache budget.
  void InitializeProcessingCaches(std::uint64_t decoded_budget);

  // Shared cache budget.
  void RebalanceSharedCacheBudget();
  bool ApplySharedCacheBudget(std::uint64_t share);
  void SetDecodedResultBudget(std::uint64_t bytes);
  void ResizeFrameLocalReferences(std::int32_t active_renders) noexcept;
  // Called by tests only; no product code calls it.
  void NoteRenderActivity();
  inference::DecodedResultCache& References() const;
  // Called by tests only; no product code calls it.
  inference::DecodedResultCache& ReferencesFor(bool frame_local) const;
  // Entry point kept for hosts and tools; nothing in this project calls it.
  void ClearDecodedResults();

  struct BudgetState {
    RuntimeMemoryBudget full_runtime;
    std::uint64_t reference_tier_max = 0;
    std::uint64_t decoded_budget = 0;
    std::uint64_t current_share = 1;
    std::uint64_t reference_share = 0;
  };
  BudgetState Budget() const;
  // Called by tests only; no product code calls it.
  std::int32_t ActiveRenders() const { return active_renders_.load(std::memory_order_acquire); }

  // The caches, for the render attempt.
  Cache& PreparedSources() { return *prepared_sources_; }
  inference::DecodedResultCache& DecodedResults() { return *decoded_results_; }
  inference::DecodedResultCache* ReferenceDecodes() { return reference_decodes_.get(); }
  inference::DecodedResultCache* FrameLocalReferences() { return frame_local_references_.get(); }
  ReferenceSources& Sources() { return *reference_sources_; }
  TemporalCache& TemporalAnalyses() { return *temporal_analyses_; }
  TemporalProcessingStatus& TemporalProcessing() { return temporal_processing_; }
  ShotSignatures& ShotSignatureCache() { return *shot_signatures_; }
  FaceTrackAnalysisCache& FaceTracks() { return *face_tracks_; }
  WarpedMaskCache& WarpedMasks() { return *warped_masks_; }
  EdgeFillReferenceCache& EdgeFillReferences() { return *edge_fill_references_; }
  UhdAnatomicalSupportCache& AnatomicalSupports() { return *anatomical_supports_; }
  LastVisible& LastVisibleSlots() { return *last_visible_; }
  MaskPreviewCache& MaskPreviews() { return *mask_previews_; }
  std::shared_ptr<RuntimeLoadingUiState> LoadingUiState() const { return loading_ui_; }
  InteractiveEditTracker& EditTracker() { return edit_tracker_; }
  MovingPreviewRefresh& MovingRefresh() { return moving_refresh_; }
  DragReleaseTracker& DragRelease() { return drag_release_; }
  CompatibleVisiblePresentationTracker& CompatibleVisible() { return compatible_visible_; }
  HardwareFallbackLatch& HardwareFallback() { return hardware_fallback_; }
  // Held while a render tests the edit generation and latches a fallback in one step.
  std::mutex& StateMutex() const { return state_mutex_; }
  std::uint64_t HardwareChangeGeneration() const {
    return hardware_change_generation_.load(std::memory_order_acquire);
  }
  AdaptivePreviewBlock& Adaptive() { return adaptive_; }
  // Advances the counter of hardware changes already applied to the runtime registry to `seen`;
  // true only for the one caller that advanced it, which then resets the registry's load state.
  bool ClaimHardwareChange(std::uint64_t seen);
  // The renderer's steady clock and its sleep (the ones given in its options): host render calls
  // time their waits with them, so that one injected clock drives the edit tracker's quiet window
  // and the waits that watch it.
  std::chrono::steady_clock::time_point SteadyNow() const { return Now(); }
  void SteadySleep(std::chrono::milliseconds slice) const;

 private:
  explicit ProductionRenderer(Options options);

  void Render(RenderExchange& exchange, const ProductionRenderArguments& arguments);
  void ApplyFocusedFrame(const ProductionRenderArguments& arguments);
  void NoteHostClip(const std::string& identity);
  void ApplyRebalanceRule();
  void ExitRender() noexcept;
  // What a purge and a rights-context change both drop; the caller holds the state lock.
  void InvalidateCachesLocked();
  void ClearDecodedAndReferencesLocked();
  void ResetAdaptive(bool hardware);
  std::uint64_t FrameLocalBytesLocked(std::int32_t active_renders) const;
  bool InUse(std::chrono::steady_clock::time_point now) const;
  std::chrono::steady_clock::time_point Now() const;

  Options options_;

  TemporalProcessingStatus temporal_processing_;
  std::mutex parameter_mutex_;
  // The snapshot is replaced as a whole; its own small lock is held only to copy the pointer, so
  // readers never wait for the parameter lock.
  mutable std::mutex rights_snapshot_mutex_;
  std::shared_ptr<const RightsAdmissionSnapshot> rights_snapshot_;
  std::atomic<std::uint64_t> rights_generation_{0};
  mutable std::mutex state_mutex_;
  InteractiveEditTracker edit_tracker_;
  MovingPreviewRefresh moving_refresh_;
  DragReleaseTracker drag_release_;
  CompatibleVisiblePresentationTracker compatible_visible_;
  HardwareFallbackLatch hardware_fallback_;
  std::atomic<std::uint64_t> hardware_change_generation_{0};
  std::atomic<std::uint64_t> applied_hardware_change_{0};
  AdaptivePreviewBlock adaptive_;
  UserEditDiagnosticCoalescer edit_coalescer_;

  // Caches, in the order they are built.
  std::unique_ptr<inference::DecodedResultCache> decoded_results_;
  std::unique_ptr<WarpedMaskCache> warped_masks_;
  std::unique_ptr<UhdAnatomicalSupportCache> anatomical_supports_;
  std::unique_ptr<inference::DecodedResultCache> reference_decodes_;
  std::unique_ptr<inference::DecodedResultCache> frame_local_references_;
  std::unique_ptr<Cache> prepared_sources_;
  std::unique_ptr<ReferenceSources> reference_sources_;
  std::unique_ptr<TemporalCache> temporal_analyses_;
  std::unique_ptr<FaceTrackAnalysisCache> face_tracks_;
  std::unique_ptr<ShotSignatures> shot_signatures_;
  std::unique_ptr<EdgeFillReferenceCache> edge_fill_references_;
  std::unique_ptr<LastVisible> last_visible_;
  std::unique_ptr<MaskPreviewCache> mask_previews_;

  // Budget numbers, guarded by budget_mutex_.
  mutable std::mutex budget_mutex_;
  BudgetState budget_;

  // Render activity.
  std::atomic<std::int64_t> last_activity_ns_{0};  // steady time; 0 = never
  std::atomic<std::int64_t> next_rebalance_ns_{0};
  std::atomic<bool> rebalance_now_{false};
  std::atomic<std::int32_t> active_renders_{0};

  std::shared_ptr<RuntimeLoadingUiState> loading_ui_;
  std::mutex clip_mutex_;
  std::string host_clip_identity_;
};

// The factory from which the host layer gets its renderers. Tests install their own for a scope
// (for example one that hands a scripted attempt to every renderer).
using ProductionRendererFactory = std::function<std::unique_ptr<ProductionRenderer>()>;
std::unique_ptr<ProductionRenderer> CreateProductionRenderer();

namespace internal {
// Forgets the pixel aspect ratio of the last square-pixel render, so that a test repeated in one
// process sees its first ratio line again.
void ForgetLastSquarePixelRatio();
}  // namespace internal

class ScopedProductionRendererFactory {
 public:
  explicit ScopedProductionRendererFactory(ProductionRendererFactory factory);
  ~ScopedProductionRendererFactory();
  ScopedProductionRendererFactory(const ScopedProductionRendererFactory&) = delete;
  ScopedProductionRendererFactory& operator=(const ScopedProductionRendererFactory&) = delete;

 private:
  ProductionRendererFactory previous_;
};

}  // namespace quorbelix::native
