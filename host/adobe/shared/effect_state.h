#pragma once
// The engine state of one applied effect instance: its renderer and the per-instance host-side
// machinery around it. Always held by shared pointer; the instance registry keeps one per engine
// id, and paths without an engine id make a fresh, unregistered one for a single call.
//
// Members are declared in the order they are destroyed in reverse: the render worker stops and
// joins its thread (running a job still waiting in its slot) before the renderer, which is
// destroyed last. Each group has its own lock; the rights object's lock guards the live project
// state and the rights members. Lock order: registry mutexes, then the instance mutex or the
// rights lock (never both), then the renderer's own locks.
//
// Shut-down is one-way: Shutdown sets the flag, closes the instance to new work, stops the worker,
// drops the rights context and shuts the renderer down. A shut-down instance stays a valid object
// whose every member can still be used, but it does nothing; the registry replaces it at the next
// request for its id.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "host/adobe/frames/owned_frame.h"
#include "host/adobe/host_access/ae_colour_encoding.h"
#include "host/adobe/host_access/ae_guid_mix.h"
#include "host/adobe/host_access/ae_host_queries.h"
#include "host/adobe/host_access/host_parameters.h"
#include "host/adobe/shared/completed_output_memo.h"
#include "host/adobe/shared/drag_preview_answers.h"
#include "host/adobe/shared/drag_preview_outputs.h"
#include "host/adobe/shared/instance_rights.h"
#include "host/adobe/shared/native_ui_observation.h"
#include "host/adobe/shared/premiere_node_state.h"
#include "host/adobe/shared/render_admission.h"
#include "host/adobe/shared/render_worker.h"
#include "renderer/production_renderer.h"
#include "rights/rights_hash_manager.h"

namespace quorbelix::adobe {

class ProductionEffectState {
 public:
  // A new instance with a renderer from the renderer factory and an admission gate on the installed
  // instance clock. Allocation failures propagate.
  ProductionEffectState();
  ProductionEffectState(const ProductionEffectState&) = delete;
  ProductionEffectState& operator=(const ProductionEffectState&) = delete;

  // Stops the instance for good (idempotent): sets the shut-down flag, stops and joins the render
  // worker's thread, drops the rights-hash client with no request left pending, and shuts the
  // renderer down. Never throws.
  void Shutdown() noexcept;
  bool IsShutDown() const { return shut_down_.load(std::memory_order_acquire); }

  // The number of this instance's render calls that have seen the renderer's loading-begin notice
  // and not yet its end: while it is above 0 a drag render answers with the loading notice instead
  // of waiting. Each render call adds itself once and takes itself out once.
  std::int32_t LoadingRenders() const { return loading_renders_.load(std::memory_order_acquire); }
  void AddLoadingRender() { loading_renders_.fetch_add(1, std::memory_order_acq_rel); }
  void RemoveLoadingRender() { loading_renders_.fetch_sub(1, std::memory_order_acq_rel); }

  native::ProductionRenderer& renderer() { return *renderer_; }
  RenderAdmission& admission() { return admission_; }
  RenderWorker& worker() { return worker_; }
  // Finished Premiere outputs, shared by the memo and the drag previews (one frame, two owners).
  using OutputMemo = CompletedOutputMemo<OwnedRgbaFloat32Frame>;
  using DragPreviews = DragPreviewOutputs<OwnedRgbaFloat32Frame>;
  OutputMemo& output_memo() { return output_memo_; }
  DragPreviews& drag_previews() { return drag_previews_; }
  // The Premiere node state words last read, under its own mutex.
  NodeStateCache& node_state_cache() { return node_state_cache_; }
  InstanceRights& rights() { return rights_; }
  // The control values the effect-controls panel showed last (Premiere Pro), keyed by the rights
  // epoch.
  using UIObservation = NativeUIObservation<generated::kParameterCount>;
  UIObservation& ui_observation() { return ui_observation_; }
  const UIObservation& ui_observation() const { return ui_observation_; }

  // Tells the instance of one edit of the named control at `frame` (in frames): the admission
  // focuses on a finite frame, the renderer records the change, and the admission starts its
  // post-edit hold with the renderer's new edit generation. Allocation failures propagate.
  void NotifyEdit(std::string_view control_name, double frame);

  // Records the hidden set now applied to the panel and answers the one applied before, or
  // `declared` (what the parameter declaration showed) at the first call. Takes the visibility
  // record's mutex.
  ControlSet ExchangeHiddenControls(const ControlSet& now, const ControlSet& declared);

  // The number of pointer releases that released the drag previews (only grows).
  std::uint64_t DragReleaseCount() const { return drag_release_count_.load(std::memory_order_acquire); }
  // Advances it by one and answers the new count.
  std::uint64_t AdvanceDragReleaseCount() {
    return drag_release_count_.fetch_add(1, std::memory_order_acq_rel) + 1;
  }
  // The value last written into the hidden state-refresh row (NaN before the first).
  double LastStateRefresh() const { return last_state_refresh_.load(std::memory_order_acquire); }
  void SetLastStateRefresh(double value) { last_state_refresh_.store(value, std::memory_order_release); }
  // The renderer's edit generation when the state refresh was last stepped (0 before).
  std::uint64_t ReleaseEditGeneration() const {
    return release_edit_generation_.load(std::memory_order_acquire);
  }
  void SetReleaseEditGeneration(std::uint64_t generation) {
    release_edit_generation_.store(generation, std::memory_order_release);
  }
  // The preview a released drag was settled on: the release count it belongs to, its values and
  // frame. A render uses it only while its count equals DragReleaseCount(). Both take the
  // record's mutex.
  using SettledRelease = DragReleaseRecord<OwnedRgbaFloat32Frame>;
  SettledRelease SettledReleaseRecord() const;
  void RecordSettledRelease(SettledRelease record);
  // The release count of the drag whose hold answered with the model-loading notice.
  std::uint64_t LoadingNoticeReleaseMark() const {
    return loading_notice_release_mark_.load(std::memory_order_acquire);
  }
  void SetLoadingNoticeReleaseMark(std::uint64_t release_count) {
    loading_notice_release_mark_.store(release_count, std::memory_order_release);
  }
  const InstanceRights& rights() const { return rights_; }

  // Whether a rights-worker request for the current rights context is outstanding; the render
  // paths poll the source while it is set. Takes the rights lock.
  bool HashPending() const;

  // The automatic rights flow's snapshot and commit (the rights object's, under its lock).
  AutomaticSource AutomaticSnapshot() { return rights_.AutomaticSnapshot(); }
  bool CommitAutomatic(const AutomaticSource& snapshot, ProjectState edited) {
    return rights_.CommitAutomatic(snapshot, std::move(edited));
  }

  // After Effects: the frames whose render failed. Smart render marks them, pre-render mixes
  // their tokens into the host's cache identity.
  ae::FailureRetryLedger& failure_ledger() { return failure_ledger_; }
  // Stores the ledger revision now checked and answers the one checked before (0 at first).
  std::uint64_t ExchangeCheckedLedgerRevision(std::uint64_t revision) {
    return checked_ledger_revision_.exchange(revision, std::memory_order_acq_rel);
  }
  // Adds the bits to the set of pass-through message conditions already shown for this instance
  // and answers the set as it was before.
  std::uint32_t MarkMessagesShown(std::uint32_t bits) {
    return shown_messages_.fetch_or(bits, std::memory_order_acq_rel);
  }

  // The frame files of the After Effects image sequence last listed, when `listing` is the one
  // they were listed for; null otherwise. Takes the After Effects source mutex.
  std::shared_ptr<const rights::RightsSequenceSource> RememberedSequenceFrames(
      const ae::AeSequenceListing& listing) const;
  // Replaces the remembered listing and its frame files. Takes the After Effects source mutex.
  void RememberSequenceFrames(const ae::AeSequenceListing& listing,
                              std::shared_ptr<const rights::RightsSequenceSource> frames);

  // The After Effects input encoding last derived for this instance, when it was derived and at
  // which bit depth. Both take the After Effects source mutex.
  struct InputEncodingEntry {
    std::chrono::steady_clock::time_point time;
    std::int32_t bits_per_channel = 0;
    ae::AeInputEncoding encoding;
  };
  std::optional<InputEncodingEntry> InputEncoding() const;
  void RememberInputEncoding(InputEncodingEntry entry);

 private:
  friend struct ProductionEffectStateAccess;  // tests

  // The renderer, declared first so that it is destroyed last.
  std::unique_ptr<native::ProductionRenderer> renderer_;
  // Render admission: one lease at a time, closed at shut-down.
  RenderAdmission admission_;
  // The worker that runs this instance's renders.
  RenderWorker worker_;
  // The UI observation record (its own mutex).
  UIObservation ui_observation_;
  // The completed-output memo and the drag previews.
  OutputMemo output_memo_;
  DragPreviews drag_previews_;

  // The instance mutex.
  mutable std::mutex mutex_;

  // The shut-down flag (set once, never cleared) and the loading-render count. The live project
  // state is kept with the rights context below.
  std::atomic<bool> shut_down_{false};
  std::atomic<std::int32_t> loading_renders_{0};

  // The drag-release count, the last state-refresh value, the edit generation of the last
  // release, the settled-release record (its own mutex) and the loading-notice release mark.
  std::atomic<std::uint64_t> drag_release_count_{0};
  std::atomic<double> last_state_refresh_{std::numeric_limits<double>::quiet_NaN()};
  std::atomic<std::uint64_t> release_edit_generation_{0};
  mutable std::mutex settled_release_mutex_;
  SettledRelease settled_release_;
  std::atomic<std::uint64_t> loading_notice_release_mark_{0};

  // The live project state and the rights context: source, locator, generation and epoch,
  // the rights flags, the last host input and host-written state, the rights-hash client and the
  // sequence binding, under the rights object's own lock.
  InstanceRights rights_{*renderer_};

  // The node states read from the Premiere graph.
  NodeStateCache node_state_cache_;
  // The control-visibility record: the hidden set last applied to the panel, under its own mutex.
  std::mutex visibility_mutex_;
  std::optional<ControlSet> applied_hidden_;

  // The last After Effects source is kept with the rights context. The image-sequence frame list
  // of that source is kept here under its own mutex, which is taken alone and never across a host
  // call; the input-encoding record goes with it.
  mutable std::mutex ae_source_mutex_;
  std::optional<ae::AeSequenceListing> sequence_listing_;
  std::shared_ptr<const rights::RightsSequenceSource> sequence_frames_;
  std::optional<InputEncodingEntry> input_encoding_;

  // The failure retry ledger (its own mutex), the revision last checked and the pass-through
  // messages already shown.
  ae::FailureRetryLedger failure_ledger_;
  std::atomic<std::uint64_t> checked_ledger_revision_{0};
  std::atomic<std::uint32_t> shown_messages_{0};
};

// Ends a setup window's hold on an instance on every exit: clears the setup-busy mark, the
// completed-output memo and the drag previews (outputs rendered before the window may no longer
// be what the instance renders).
class SetupFinishGuard {
 public:
  explicit SetupFinishGuard(std::shared_ptr<ProductionEffectState> instance)
      : instance_(std::move(instance)) {}
  ~SetupFinishGuard() {
    if (instance_ == nullptr) return;
    instance_->rights().EndSetup();
    try {
      instance_->output_memo().Clear();
      instance_->drag_previews().Clear();
    } catch (...) {
      // Clearing only takes the stores' own mutexes; nothing here may leave a destructor.
    }
  }
  SetupFinishGuard(const SetupFinishGuard&) = delete;
  SetupFinishGuard& operator=(const SetupFinishGuard&) = delete;

 private:
  std::shared_ptr<ProductionEffectState> instance_;
};

}  // namespace quorbelix::adobe
