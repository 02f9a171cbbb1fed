/*
 * Carries a host frame from entry to final status and owns the caches that render attempts draw
 * on. Execute settles focus and square pixels, then Render repeats the attempt when a purge, an
 * admission change or an edit upsets it. Renderers in the process divide one memory budget through
 * a shared registry, rebalanced as renders start and end. Edits, rights changes, purges and
 * shutdown drop cached work and raise counters, which running renders compare to notice the
 * change. Create must be used to obtain a working renderer, because the constructor alone leaves
 * the caches null.
 */
#include "renderer/production_renderer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/diagnostic_log.h"
#include "core/parameter_schema.h"
#include "core/platform.h"
#include "detail/flow/dense_flow_pair.h"
#include "inference/runtime/runtime_admission.h"
#include "model_set/memory_pressure.h"
#include "platform/never_destroyed.h"
#include "platform/override_slot.h"
#include "renderer/attempt/attempt_frame.h"
#include "renderer/attempt/render_failures.h"
#include "renderer/host_frame_conversion.h"
#include "renderer/kept_render_memory.h"
#include "renderer/square_pixels.h"
#include "rights/certification.h"

namespace quorbelix::native {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kWarpedMaskBytes = 16 * kMiB;
constexpr std::uint64_t kFrameLocalStepBytes = 48 * kMiB;
constexpr std::uint64_t kFrameLocalMaxBytes = 256 * kMiB;
constexpr std::uint64_t kFaceTrackRecordBytes = 64 * kMiB;
constexpr std::uint64_t kFaceTrackSolutions = 32;
constexpr std::size_t kEdgeFillReferenceEntries = 4;
constexpr std::size_t kEdgeFillReferenceBytes = 512 * kMiB;
constexpr std::uint64_t kMaxReferenceSources = 12;
constexpr auto kRebalanceInterval = std::chrono::seconds(1);
constexpr auto kAdmissionPoll = std::chrono::milliseconds(10);
constexpr auto kAdmissionWait = std::chrono::seconds(5);

constexpr const char* kAbandonedMessage =
    "Quorbelix could not finish this frame because its runtime was repeatedly purged or reloaded. "
    "Render it again.";
constexpr const char* kAbandonedError = "Quorbelix runtime was repeatedly purged or reloaded.";

// Holds raw pointers. A renderer enters at the end of its cache set-up and leaves at the start of
// its destructor, both under this mutex, so a pointer read while holding it refers to a renderer
// whose members still exist.
struct SharedBudgetRegistry {
  std::mutex mutex;
  std::set<ProductionRenderer*> renderers;
};

// Lives until the process ends, so that a renderer destroyed during static teardown can still
// unregister.
SharedBudgetRegistry& Registry() {
  static SharedBudgetRegistry* registry = NeverDestroyed(new SharedBudgetRegistry);
  return *registry;
}

// The pixel aspect ratio of the last square-pixel render, so its line is written once per change.
std::atomic<double> g_last_square_ratio{1.0};
// Rights-context changes reported so far (the log line is thinned after 256).
std::atomic<std::uint64_t> g_rights_reports{0};

// Two reference sources per runtime entry up to the cap: 2 entries give 4, 6 give 12 and 8 still
// give 12. Zero entries give zero, which is what an idle renderer's share of 0 leads to.
std::uint64_t ReferenceSourceCapacity(std::uint64_t entries) {
  return std::min<std::uint64_t>(2 * entries, kMaxReferenceSources);
}

bool IsFaceControl(std::string_view name) {
  for (const FaceParameterSpec& spec : FaceParameterSchema()) {
    if (name == spec.id) return true;
  }
  return false;
}

bool IsHardwareControl(std::string_view name) {
  return name == "gpu_device" || name == "inference_backend" || name == "cuda_failure_policy";
}

bool IsPreviewControl(std::string_view name) {
  return name == "preview_policy" || name == "manual_preview_tier";
}

const char* ChangedWord(bool changed) { return changed ? "changed" : "same"; }

// Time points are kept as plain nanosecond counts so that they fit in 64-bit atomics;
// TimeFromNanoseconds turns them back. The counts start from the steady clock's own epoch and mean
// nothing outside this process.
std::int64_t Nanoseconds(std::chrono::steady_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::chrono::steady_clock::time_point TimeFromNanoseconds(std::int64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

// Sets a failed status; when even its text cannot be allocated the code stands alone (the
// exchange still puts a posted persistent message in its place), so Execute cannot throw.
void Fail(Status& status, StatusCode code, const char* text) noexcept {
  status.code = code;
  // The class is set here too, so that nothing from an earlier assignment to the status survives
  // beside the new code.
  status.failure_class = FailureClass::kUnclassified;
  try {
    status.message = text;
  } catch (...) {
    status.message.clear();
  }
}

// Holds the factory that CreateProductionRenderer consults. Like the registry it is never
// destroyed, so it can still be reached during static teardown.
OverrideSlot<ProductionRendererFactory>& FactorySlot() {
  static auto* slot = NeverDestroyed(new OverrideSlot<ProductionRendererFactory>);
  return *slot;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation and destruction

ProductionRenderer::ProductionRenderer(Options options)
    : options_(std::move(options)), edit_tracker_(options_.clock) {
  // Without an attempt of the caller's own, Render runs the production stages.
  if (!options_.attempt) options_.attempt = MakeRenderAttempt(ProductionAttemptStages());
  // A starting value only; InitializeProcessingCaches replaces it with the budget for this
  // machine's physical memory.
  budget_.full_runtime = RuntimeMemoryBudget{2, 192 * kMiB};
}

// If cache set-up throws, the unique_ptr runs the destructor on a half-built renderer. That works
// because erasing an unregistered pointer does nothing and loading_ui_ is tested for null.
std::unique_ptr<ProductionRenderer> ProductionRenderer::Create(Options options) {
  std::unique_ptr<ProductionRenderer> renderer(new ProductionRenderer(std::move(options)));
  renderer->InitializeProcessingCaches(kInitialDecodedBudget);
  return renderer;
}

ProductionRenderer::~ProductionRenderer() {
  {
    // Unregistering comes first: a rebalance on another thread walks the registry and calls into
    // the renderers it finds, so this one must be out of reach before its caches go.
    SharedBudgetRegistry& registry = Registry();
    std::lock_guard lock(registry.mutex);
    registry.renderers.erase(this);
  }
  // The loading state is shared, so a holder that outlives the renderer finds it closed and no
  // longer loading.
  if (loading_ui_) {
    std::lock_guard lock(loading_ui_->mutex);
    loading_ui_->closed.store(true, std::memory_order_release);
    loading_ui_->loading.store(false, std::memory_order_release);
  }
  loading_ui_.reset();
  try {
    FlushUserEditDiagnostic("teardown");
  } catch (...) {
    // A destructor reports nothing.
  }
}

// Lets exactly one caller act on a given hardware change by raising the applied number to the one
// it has seen. With 3 applied and two threads that have both seen 5, one swaps in 5 and gets true;
// the other's failed exchange reloads 5, the loop ends and it gets false. The loop also absorbs
// the spurious failures that a weak exchange may have.
bool ProductionRenderer::ClaimHardwareChange(std::uint64_t seen) {
  std::uint64_t applied = applied_hardware_change_.load(std::memory_order_acquire);
  while (seen > applied) {
    if (applied_hardware_change_.compare_exchange_weak(applied, seen, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// The constructor hands the same options clock to edit_tracker_, so render activity and edits are
// timed on one scale when a clock is supplied.
std::chrono::steady_clock::time_point ProductionRenderer::Now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

// Clock and sleep have to be replaced together: the admission wait in Render ends by Now(), so
// with a clock that stands still it would not time out.
void ProductionRenderer::SteadySleep(std::chrono::milliseconds slice) const {
  if (options_.sleep) {
    options_.sleep(slice);
  } else {
    std::this_thread::sleep_for(slice);
  }
}

// ---------------------------------------------------------------------------------------------
// Processing cache table

void ProductionRenderer::InitializeProcessingCaches(std::uint64_t decoded_budget) {
  decoded_results_ = std::make_unique<inference::DecodedResultCache>(decoded_budget);
  warped_masks_ = std::make_unique<WarpedMaskCache>(kWarpedMaskBytes);
  anatomical_supports_ = std::make_unique<UhdAnatomicalSupportCache>();

  const std::uint64_t physical = PhysicalMemoryBytes();
  const std::uint64_t available = AvailableMemoryBytes();
  // A tier maximum of 0 means no separate reference cache is made; References() then serves
  // reference decodes from decoded_results_.
  const std::uint64_t tier_max = ReferenceCacheBytesForMemory(physical, available);
  if (tier_max != 0) {
    // A decoded budget of 0 turns result caching off, so the reference caches get a limit of 0 as
    // well, whatever the memory tier allows.
    reference_decodes_ = std::make_unique<inference::DecodedResultCache>(decoded_budget == 0 ? 0 : tier_max);
  } else {
    reference_decodes_.reset();
  }
  // The starting limit is the one for a single render, 96 MiB; ResizeFrameLocalReferences adjusts
  // it as renders come and go.
  frame_local_references_ =
      std::make_unique<inference::DecodedResultCache>(decoded_budget == 0 ? 0 : 2 * kFrameLocalStepBytes);
  WriteDiagnosticLogLine("reference cache policy physical_memory_bytes=" + std::to_string(physical) +
                         " available_memory_bytes=" + std::to_string(available) +
                         " separate=" + (reference_decodes_ ? "true" : "false") +
                         " tier_max_bytes=" + std::to_string(tier_max));

  const RuntimeMemoryBudget runtime = RuntimeMemoryBudgetForPhysicalMemory(physical);
  prepared_sources_ = std::make_unique<Cache>(runtime);
  reference_sources_ = std::make_unique<ReferenceSources>(ReferenceSourceCapacity(runtime.entries), true);
  reference_sources_->SetEnabled(decoded_budget != 0);

  temporal_analyses_ = std::make_unique<TemporalCache>();
  face_tracks_ = std::make_unique<FaceTrackAnalysisCache>(kFaceTrackRecordBytes, kFaceTrackSolutions);
  shot_signatures_ = std::make_unique<ShotSignatures>();
  edge_fill_references_ =
      std::make_unique<EdgeFillReferenceCache>(kEdgeFillReferenceEntries, kEdgeFillReferenceBytes);
  last_visible_ = std::make_unique<LastVisible>();
  mask_previews_ = std::make_unique<MaskPreviewCache>();
  loading_ui_ = std::make_shared<RuntimeLoadingUiState>();

  {
    // The full limits are stored beside the current share, so that later shares are worked out
    // from the unshared figures and not from an already reduced limit.
    std::lock_guard lock(budget_mutex_);
    budget_.decoded_budget = decoded_budget;
    budget_.full_runtime = runtime;
    budget_.reference_tier_max = tier_max;
    budget_.reference_share = tier_max;
    budget_.current_share = 1;  // the limits above are the unshared ones
  }
  WriteDiagnosticLogLine(
      "runtime cache policy physical_memory_bytes=" + std::to_string(physical) +
      " capacity_known=" + (physical != 0 ? "true" : "false") +
      " entry_limit=" + std::to_string(runtime.entries) + " byte_limit=" + std::to_string(runtime.bytes) +
      " decoded_result_byte_limit=" + std::to_string(decoded_budget) +
      " warped_mask_byte_limit=" + std::to_string(warped_masks_->Statistics().maximum_bytes));

  // Registration has to be the last step. From here on another renderer's rebalance may call
  // ApplySharedCacheBudget on this one, which uses prepared_sources_ and reference_sources_
  // without testing them for null.
  SharedBudgetRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  registry.renderers.insert(this);
}

// ---------------------------------------------------------------------------------------------
// Shared cache budget

bool ProductionRenderer::InUse(std::chrono::steady_clock::time_point now) const {
  // A render under way counts as use however long it has been running, since last_activity_ns_ may
  // have grown old in the meantime.
  if (active_renders_.load(std::memory_order_acquire) > 0) return true;
  return RuntimeCacheUserActive(TimeFromNanoseconds(last_activity_ns_.load(std::memory_order_acquire)), now);
}

// Counts the renderers in use and applies that share to this one only. Other busy renderers take
// their new share at their own next rebalance, while idle ones are cut to a share of 0 here. With
// three live renderers of which two, this one included, are in use, this one gets share 2 and the
// third is trimmed. The registry mutex is held throughout and budget_mutex_ is taken inside it, so
// code holding budget_mutex_ must not take the registry's.
void ProductionRenderer::RebalanceSharedCacheBudget() {
  SharedBudgetRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  const auto now = Now();
  std::uint64_t in_use = 0;
  for (const ProductionRenderer* renderer : registry.renderers) {
    if (renderer->InUse(now)) ++in_use;
  }
  // This renderer is taking its share now, so a pending request to restore it is settled.
  rebalance_now_.store(false, std::memory_order_release);
  // At least 1, because a share of 0 is the signal to empty a renderer's caches.
  const std::uint64_t share = std::max<std::uint64_t>(in_use, 1);
  const bool changed = ApplySharedCacheBudget(share);
  std::uint64_t trimmed = 0;
  for (ProductionRenderer* renderer : registry.renderers) {
    if (renderer == this || renderer->InUse(now)) continue;
    // The exchange lets an idle renderer be trimmed once and not at each rebalance. The flag stays
    // set until that renderer is next active, when ApplyRebalanceRule sees it and gives back a
    // working share at once.
    if (!renderer->rebalance_now_.exchange(true, std::memory_order_acq_rel)) {
      if (renderer->ApplySharedCacheBudget(0)) ++trimmed;
    }
  }
  if (!changed && trimmed == 0) return;
  BudgetState budget = Budget();
  const RuntimeMemoryBudget shared = SharedRuntimeMemoryBudget(budget.full_runtime, share);
  WriteDiagnosticLogLine(
      "runtime cache share active_instances=" + std::to_string(share) +
      " live_instances=" + std::to_string(registry.renderers.size()) +
      " entry_limit=" + std::to_string(shared.entries) + " byte_limit=" + std::to_string(shared.bytes) +
      " reference_max_bytes=" + std::to_string(SharedReferenceCacheBytes(budget.reference_tier_max, share)) +
      " idle_trimmed=" + std::to_string(trimmed));
}

// Sets the limits for one of `share` equal users and returns true only if they changed. A share of
// 0 takes every limit down to zero. budget_mutex_ must not be held by the caller.
bool ProductionRenderer::ApplySharedCacheBudget(std::uint64_t share) {
  Cache::TrimResult trim;
  try {
    std::lock_guard lock(budget_mutex_);
    // An unchanged share ends here, which keeps the frequent rebalances cheap and out of the log.
    if (share == budget_.current_share) return false;
    RuntimeMemoryBudget shared{0, 0};
    std::uint64_t reference = 0;
    if (share > 0) {
      shared = SharedRuntimeMemoryBudget(budget_.full_runtime, share);
      reference = SharedReferenceCacheBytes(budget_.reference_tier_max, share);
    }
    budget_.reference_share = reference;
    if (reference_decodes_) reference_decodes_->SetMaxBytes(budget_.decoded_budget == 0 ? 0 : reference);
    trim = prepared_sources_->SetBudget(shared);
    reference_sources_->SetCapacity(ReferenceSourceCapacity(shared.entries));
    // Recorded last: had an earlier step thrown, the old number would still stand and the same
    // share would not be mistaken for one already applied.
    budget_.current_share = share;
  } catch (...) {
    return false;  // the share stays, so the next rebalance tries again
  }
  // The log line is written after budget_mutex_ has been released, and a failure to write it must
  // not turn the result into false.
  if (trim.evicted != 0) {
    try {
      WriteDiagnosticLogLine(FormatRuntimeCacheAccounting("share", trim));
    } catch (...) {
      // The share is applied; only its line is lost.
    }
  }
  return true;
}

// The caller holds budget_mutex_. Each active render counts for two steps, 96 MiB: one render
// gives 96 MiB, two give 192, and three would need 288 but are held to 256. No active render is
// treated as one, so the cache is not emptied between frames.
std::uint64_t ProductionRenderer::FrameLocalBytesLocked(std::int32_t active_renders) const {
  if (budget_.decoded_budget == 0) return 0;
  const std::uint64_t renders = static_cast<std::uint64_t>(std::max<std::int32_t>(active_renders, 1));
  return std::min(renders * 2 * kFrameLocalStepBytes, kFrameLocalMaxBytes);
}

void ProductionRenderer::SetDecodedResultBudget(std::uint64_t bytes) {
  std::lock_guard lock(budget_mutex_);
  budget_.decoded_budget = bytes;
  decoded_results_->SetMaxBytes(bytes);
  // A non-zero budget brings back the limit from the last applied share, not `bytes`, so changing
  // the decoded budget does not undo the division among renderers.
  if (reference_decodes_) reference_decodes_->SetMaxBytes(bytes == 0 ? 0 : budget_.reference_share);
  if (frame_local_references_) {
    frame_local_references_->SetMaxBytes(
        FrameLocalBytesLocked(active_renders_.load(std::memory_order_acquire)));
  }
  if (reference_sources_) reference_sources_->SetEnabled(bytes != 0);
}

// Must not throw, since ExitRender calls it while Render may already be unwinding from an
// exception.
void ProductionRenderer::ResizeFrameLocalReferences(std::int32_t active_renders) noexcept {
  try {
    std::lock_guard lock(budget_mutex_);
    if (frame_local_references_) frame_local_references_->SetMaxBytes(FrameLocalBytesLocked(active_renders));
  } catch (...) {
    // The cache keeps its previous limit.
  }
}

void ProductionRenderer::NoteRenderActivity() { ApplyRebalanceRule(); }

// reference_decodes_ is null when the memory tier allows no separate cache, and both kinds of
// decode then share decoded_results_ and its limit.
inference::DecodedResultCache& ProductionRenderer::References() const {
  return reference_decodes_ ? *reference_decodes_ : *decoded_results_;
}

inference::DecodedResultCache& ProductionRenderer::ReferencesFor(bool frame_local) const {
  if (frame_local && frame_local_references_) return *frame_local_references_;
  return References();
}

// Also runs as the callback of prepared_sources_->Invalidate, so that decoded results and
// references are dropped as part of the same invalidation as the prepared sources.
void ProductionRenderer::ClearDecodedAndReferencesLocked() {
  decoded_results_->Clear();
  if (reference_decodes_) reference_decodes_->Clear();
  if (frame_local_references_) frame_local_references_->Clear();
  if (reference_sources_) reference_sources_->Clear();
}

void ProductionRenderer::ClearDecodedResults() { ClearDecodedAndReferencesLocked(); }

ProductionRenderer::BudgetState ProductionRenderer::Budget() const {
  std::lock_guard lock(budget_mutex_);
  return budget_;
}

// Called at the start and end of a render. A renderer that had gone idle, or was trimmed by
// another, rebalances at once so that it does not work with empty limits; otherwise a rebalance
// happens about once per interval.
void ProductionRenderer::ApplyRebalanceRule() {
  const auto now = Now();
  const std::int64_t now_ns = Nanoseconds(now);
  // The new time is stored before any rebalance, so InUse sees this activity when the renderers
  // are counted, while the old time still tells whether this one had been idle.
  const std::int64_t previous = last_activity_ns_.exchange(now_ns, std::memory_order_acq_rel);
  const std::int64_t next_ns = Nanoseconds(now + kRebalanceInterval);
  if (!RuntimeCacheUserActive(TimeFromNanoseconds(previous), now) ||
      rebalance_now_.load(std::memory_order_acquire)) {
    next_rebalance_ns_.store(next_ns, std::memory_order_release);
    RebalanceSharedCacheBudget();
    return;
  }
  std::int64_t due = next_rebalance_ns_.load(std::memory_order_acquire);
  // Of several threads that find the time due, only one wins the exchange. With a due time of 10.0
  // s and two threads at 10.2 s, the winner moves it to 11.2 s and rebalances; the other sees the
  // changed value and leaves.
  if (now_ns >= due && next_rebalance_ns_.compare_exchange_strong(due, next_ns, std::memory_order_acq_rel)) {
    RebalanceSharedCacheBudget();
  }
}

// Runs from the guard's destructor in Render and therefore lets no exception out. The count is
// lowered first so that the new limit fits the remaining renders, and the rule refreshes the
// activity time, so idleness is measured from the end of a render.
void ProductionRenderer::ExitRender() noexcept {
  const std::int32_t active = active_renders_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  ResizeFrameLocalReferences(active);
  try {
    ApplyRebalanceRule();
  } catch (...) {
    // The next render rebalances again.
  }
}

// ---------------------------------------------------------------------------------------------
// Execute and the retry loop

void ProductionRenderer::UnapprovedPassThrough(ProductionRenderer&, RenderExchange& exchange,
                                               const ProductionRenderArguments& arguments, bool&) {
  // The copy keeps the frame time and render bounds the same for the whole call.
  const ProductionRenderArguments copy = arguments;
  std::unique_ptr<RenderImage> output = exchange.Image(RenderRequestKind::kOutputImage, copy.frame_time);
  std::unique_ptr<RenderImage> source = exchange.Image(RenderRequestKind::kSourceImage, copy.frame_time);
  // Nothing is converted here: both images must be float with the same 3 or 4 components, or the
  // call throws before a pixel is written.
  if (!output || !source || output->sample_type != kRenderSampleFloat32 ||
      source->sample_type != kRenderSampleFloat32 || output->components != source->components ||
      (source->components != 3 && source->components != 4)) {
    throw std::runtime_error("The host did not provide compatible float source and output images.");
  }
  if (!CopyRenderImagePixels(*source, *output, copy.render_rect)) {
    throw std::runtime_error("The host render bounds are inaccessible.");
  }
  // Both images are released before the decision is published, and a copy that failed has thrown
  // by now, so no decision is published here for it.
  output.reset();
  source.reset();
  rights::PublishRenderApprovalDecision(false);
}

void ProductionRenderer::ApplyFocusedFrame(const ProductionRenderArguments& arguments) {
  std::optional<double> focused;
  // A NaN or infinite frame counts as no focus for the prepared and reference source caches.
  if (arguments.focused_frame && std::isfinite(*arguments.focused_frame)) focused = arguments.focused_frame;
  prepared_sources_->SetFocusedTime(focused);
  reference_sources_->SetFocusedTime(focused);
  decoded_results_->SetFocusedFrame(arguments.focused_frame);
  if (reference_decodes_) reference_decodes_->SetFocusedFrame(arguments.focused_frame);
  if (frame_local_references_) frame_local_references_->SetFocusedFrame(arguments.focused_frame);
}

// Every outcome ends in exchange.Finish: exceptions from the stages below are turned into a status
// here, because nothing may leave a noexcept function.
void ProductionRenderer::Execute(RenderExchange& exchange,
                                 const ProductionRenderArguments& arguments) noexcept {
  Status status;
  // Has to exist before any stage runs, so that the approval decision read after the try block
  // covers the whole render.
  rights::ScopedRenderApprovalObservation observation;
  try {
    ApplyFocusedFrame(arguments);
    const SquarePixelDecision decision =
        DecideSquarePixels(arguments.pixel_aspect_ratio, arguments.render_rect);
    if (decision.pass_through) {
      status = PassThroughNonSquareFrame(exchange, arguments);
    } else if (!decision.plan) {
      Render(exchange, arguments);
    } else {
      // The session lives on this stack frame and the squared arguments only point to it, so
      // nothing may keep those arguments once Render has returned.
      SquarePixelSession session(*decision.plan, arguments.render_rect);
      ProductionRenderArguments squared = arguments;
      squared.render_rect = session.square_rect();
      squared.square_pixel_session = &session;
      const double ratio = decision.plan->ratio;
      // The exchange hands back the former ratio, so a run of frames with the same ratio writes
      // one line even when they render in parallel.
      if (g_last_square_ratio.exchange(ratio) != ratio) {
        char text[64];
        std::snprintf(text, sizeof text, "%.6f", ratio);
        WriteDiagnosticLogLine(std::string("render square pixels: pixel_aspect_ratio=") + text);
      }
      Render(exchange, squared);
    }
  } catch (const RenderStatusError& error) {
    Fail(status, error.code(), error.what());
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so its handler must stand before the general one or
    // the out-of-memory code would be lost.
    Fail(status, StatusCode::kHostOutOfMemory, "Quorbelix ran out of memory.");
  } catch (const std::exception& error) {
    Fail(status, StatusCode::kOperationFailed, error.what());
  } catch (...) {
    Fail(status, StatusCode::kOperationFailed, "Quorbelix render failed.");
  }
  const std::optional<bool> observed = observation.observed_approval();
  // 1 means approved, 0 refused and -1 that no decision was observed. It is stored before Finish
  // so that it is in place when the exchange completes.
  exchange.observed_rights_approval.store(observed ? (*observed ? 1 : 0) : -1, std::memory_order_release);
  exchange.Finish(status);
}

// The first identity is only remembered; a later different one drops the analysis tied to the
// former clip. "A" after nothing keeps everything, "B" after "A" clears. The two mutexes are taken
// one after the other, never nested, which leaves no lock order to keep between them.
void ProductionRenderer::NoteHostClip(const std::string& identity) {
  bool changed = false;
  {
    std::lock_guard lock(clip_mutex_);
    changed = !host_clip_identity_.empty() && host_clip_identity_ != identity;
    host_clip_identity_ = identity;
  }
  if (!changed) return;
  {
    std::lock_guard lock(state_mutex_);
    face_tracks_->InvalidateSolutions();
    last_visible_->Clear();
  }
  WriteDiagnosticLogLine("render host clip changed: per-clip analysis dropped");
}

namespace {

// Counters read together before and after an attempt; a difference shows that a purge, an
// invalidation or an admission change happened while it ran.
struct CacheEpochs {
  std::uint64_t admission = 0;
  std::uint64_t prepared = 0;
  std::uint64_t temporal = 0;
};

}  // namespace

// Runs the attempt and repeats it only when the attempt asks for it and something outside it
// explains why. A retry request with no changed counter, with admission open throughout, is taken
// as final, which prevents pointless repeats. Sequential renders get three attempts in all, others
// two. Failures travel as exceptions to Execute.
void ProductionRenderer::Render(RenderExchange& exchange, const ProductionRenderArguments& arguments) {
  const std::int32_t active = active_renders_.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Declared right after the count is raised, so that every way out, by return or by exception,
  // lowers it again.
  struct ExitGuard {
    ProductionRenderer* renderer;
    ~ExitGuard() { renderer->ExitRender(); }
  } exit_guard{this};
  ResizeFrameLocalReferences(active);
  ApplyRebalanceRule();

  runtime::NoteRuntimeRenderArrival();
  if (!arguments.host_clip_identity.empty()) NoteHostClip(arguments.host_clip_identity);

  // Purges, rights changes and face edits invalidate under state_mutex_, so taking it here keeps
  // the cache counters from being read halfway through one of them.
  const auto read_epochs = [this] {
    std::lock_guard lock(state_mutex_);
    return CacheEpochs{runtime::RuntimeAdmissionEpoch().load(std::memory_order_acquire),
                       prepared_sources_->Epoch(), temporal_analyses_->Generation()};
  };
  const auto admission_open = [] {
    return runtime::RuntimeNativeAdmissionOpen().load(std::memory_order_acquire);
  };
  const auto shutdown_requested = [] {
    return runtime::RuntimeShutdownRequested().load(std::memory_order_acquire);
  };

  const int limit = arguments.sequential ? 3 : 2;
  int attempt = 1;
  bool any_runtime_restart = false;
  for (;;) {
    const CacheEpochs before = read_epochs();
    const bool open_before = admission_open();
    const std::uint64_t generation_before = edit_tracker_.ChangeGeneration();

    bool retry = false;
    options_.attempt(*this, exchange, arguments, retry);
    // After a cancel or shutdown no further attempt is worth starting, whatever the attempt asked
    // for.
    if (!retry || exchange.cancelled() || shutdown_requested()) return;

    const std::uint64_t generation_after = edit_tracker_.ChangeGeneration();
    const bool generation_changed = generation_after != generation_before;
    if (generation_changed && !arguments.sequential) return;  // a newer edit supersedes this render

    const CacheEpochs after = read_epochs();
    const bool open_now = admission_open();
    bool runtime_restart = false;
    // Decides whether the runtime or merely an edit upset the attempt. A moved admission epoch
    // settles it. Without an edit, moved cache epochs or closed admission count as a runtime cause
    // too. With an edit, they may have moved because of it: changing face_selection invalidates
    // the prepared and temporal caches itself, so only closed admission counts then.
    if (after.admission != before.admission) {
      runtime_restart = true;
    } else if (!generation_changed) {
      if (after.prepared == before.prepared && after.temporal == before.temporal && open_before && open_now) {
        return;  // nothing changed: the attempt's outcome stands
      }
      runtime_restart = true;
    } else {
      runtime_restart = !open_before || !open_now;
    }
    // Remembered across attempts: one purge among several edits is enough to make the final
    // outcome an error for a sequential render.
    any_runtime_restart = any_runtime_restart || runtime_restart;

    if (attempt == limit) {
      WriteDiagnosticLogLine(std::string("render abandoned after repeated ") +
                             (any_runtime_restart ? "purges or admission changes" : "edits") +
                             " attempts=" + std::to_string(limit));
      // Only a sequential render troubled by the runtime reports an error. One upset by edits
      // alone, or an interactive one, ends without throwing.
      if (arguments.sequential && any_runtime_restart) {
        SetPersistentMessageBestEffort(exchange, kAbandonedMessage);
        throw std::runtime_error(kAbandonedError);
      }
      return;
    }

    // Waits for admission in short slices for up to five seconds. If it is still closed then, the
    // next attempt starts all the same.
    const auto wait_start = Now();
    while (!admission_open() && !shutdown_requested() && !exchange.cancelled() &&
           Now() - wait_start < kAdmissionWait) {
      SteadySleep(kAdmissionPoll);
    }
    // Read again so that the log line includes what changed during the wait. The next pass takes
    // its own starting values, so these changes are not held against the new attempt.
    const CacheEpochs waited = read_epochs();
    ++attempt;
    WriteDiagnosticLogLine(
        "render restarting after a purge or admission change attempt=" + std::to_string(attempt) +
        " admission=" + ChangedWord(waited.admission != before.admission) +
        " prepared_cache=" + ChangedWord(waited.prepared != before.prepared) +
        " temporal_cache=" + ChangedWord(waited.temporal != before.temporal) +
        " generation=" + ChangedWord(generation_changed) + " open_before=" + (open_before ? "1" : "0"));
  }
}

// ---------------------------------------------------------------------------------------------
// Edits, rights and invalidation

void ProductionRenderer::InvalidateCachesLocked() {
  // The caller holds state_mutex_. Besides freeing memory, this moves the prepared and temporal
  // epochs, which is how Render learns that an attempt ran across an invalidation.
  prepared_sources_->Invalidate([this] { ClearDecodedAndReferencesLocked(); });
  temporal_analyses_->Invalidate();
  face_tracks_->InvalidateAll();
  shot_signatures_->Invalidate();
  last_visible_->Clear();
  mask_previews_->Invalidate();
  warped_masks_->Clear();
}

// One try block covers all the steps, so a step that throws also skips those after it; the caller
// is not told.
void ProductionRenderer::Purge() noexcept {
  try {
    std::lock_guard lock(state_mutex_);
    InvalidateCachesLocked();
    // A rights-context change leaves these. The flow-pair cache, the detail stages' kept working
    // memory, the composite's planes and the kept conversion blocks are process-wide: every
    // renderer's purge empties them.
    edge_fill_references_->Clear();
    anatomical_supports_->Clear();
    ProcessDenseFlowPairCache().Clear();
    native::ReleaseKeptRenderMemory();
  } catch (...) {
    // A purge ends quietly.
  }
}

void ProductionRenderer::Shutdown() {
  if (loading_ui_) {
    std::lock_guard lock(loading_ui_->mutex);
    loading_ui_->closed.store(true, std::memory_order_release);
  }
  // Withdraws approval without touching the snapshot: its generation no longer matches, so
  // RightsApproved gives false even before the caches are purged.
  rights_generation_.fetch_add(1, std::memory_order_acq_rel);
  Purge();
}

// A preview setting restarts only the policy state and its key. A hardware change also forgets the
// provider key and the visible profiles, which were gathered for the former provider.
void ProductionRenderer::ResetAdaptive(bool hardware) {
  std::lock_guard lock(adaptive_.mutex);
  adaptive_.policy_state = inference::AdaptivePreviewPolicyState{};
  adaptive_.policy_key.clear();
  if (hardware) {
    adaptive_.provider_key.clear();
    adaptive_.visible = inference::VisiblePreviewProfileTable{{}, 1};
  }
}

void ProductionRenderer::NoteHardwareParameterChange() noexcept {
  try {
    hardware_fallback_.Clear();
  } catch (...) {
    // Ignored: the generation below still tells the attempt.
  }
  // Raised after the fallback has been cleared, with release ordering, so a reader that acquires
  // the new number also sees that clearing.
  hardware_change_generation_.fetch_add(1, std::memory_order_acq_rel);
}

void ProductionRenderer::NotifyParameterChange(std::string_view control_name, double time) {
  // Held for the whole call, so edits and rights changes are handled one at a time. state_mutex_
  // is taken inside it here and in SetRightsContext; the opposite order elsewhere could deadlock.
  std::lock_guard parameter_lock(parameter_mutex_);
  const bool face_control = IsFaceControl(control_name);
  const bool full_quality = RequiresFullQualityInteractivePreview(control_name);
  // The generation rises before any cache is dropped, so a render that reads it after the
  // invalidation also sees the edit and does not blame a purge.
  const std::uint64_t generation =
      edit_tracker_.NotifyUserParameterChange(face_control, full_quality, time, face_control);
  RecordUserEditDiagnostic(std::string(control_name), generation, full_quality);

  if (IsHardwareControl(control_name)) {
    NoteHardwareParameterChange();
    ResetAdaptive(true);
    last_visible_->Clear();
  } else if (IsPreviewControl(control_name)) {
    ResetAdaptive(false);
    last_visible_->Clear();
  }
  // Mask previews go on every edit, whichever control was changed.
  mask_previews_->Invalidate();

  const bool selection = control_name == "face_selection";
  const bool crop = control_name.starts_with("face_detection_crop_");
  // Only face selection and the detection crop reach back to the prepared sources; all other
  // controls keep that costly work.
  if (!selection && !crop) return;
  std::lock_guard state_lock(state_mutex_);
  prepared_sources_->Invalidate([this] { ClearDecodedAndReferencesLocked(); });
  temporal_analyses_->Invalidate();
  shot_signatures_->Invalidate();
  // A new selection drops the tracks' selection results, a new crop their solutions.
  if (selection) {
    face_tracks_->InvalidateSelection();
  } else {
    face_tracks_->InvalidateSolutions();
  }
  last_visible_->Clear();
  warped_masks_->Clear();
}

InteractiveEditSnapshot ProductionRenderer::EditSnapshot() const {
  return edit_tracker_.Snapshot(InteractiveEditTracker::kQuietWindowMs);
}

void ProductionRenderer::RecordUserEditDiagnostic(const std::string& control_name,
                                                  std::uint64_t change_generation, bool full_quality) {
  // One change can yield several records or none. Terminal records go through the terminal writer,
  // the others through the ordinary log.
  for (const UserEditDiagnosticRecord& record :
       edit_coalescer_.ObserveChange(control_name, change_generation, full_quality)) {
    if (record.terminal) {
      WriteDiagnosticTerminalLine(record.text);
    } else {
      WriteDiagnosticLogLine(record.text);
    }
  }
}

void ProductionRenderer::FlushUserEditDiagnostic(std::string_view reason) {
  // Nothing is written when no edit run is open, so repeated flushes do no harm.
  if (const auto record = edit_coalescer_.End(reason)) WriteDiagnosticTerminalLine(record->text);
}

// Returns a shared copy taken under the lock, so the caller's snapshot stays valid and unchanged
// even if SetRightsContext replaces it meanwhile.
std::shared_ptr<const ProductionRenderer::RightsAdmissionSnapshot> ProductionRenderer::RightsAdmission()
    const {
  std::lock_guard lock(rights_snapshot_mutex_);
  return rights_snapshot_;
}

// An approval counts only for the generation it was decided in. A snapshot approved at generation
// 4 stops counting once Shutdown or a new context raises the number to 5. Without a snapshot the
// answer is false.
bool ProductionRenderer::RightsApproved() const {
  const auto snapshot = RightsAdmission();
  return snapshot && snapshot->approved &&
         snapshot->generation == rights_generation_.load(std::memory_order_acquire);
}

void ProductionRenderer::SetRightsContext(std::string receipt, std::string source_identity,
                                          std::string source_locator) {
  std::lock_guard parameter_lock(parameter_mutex_);
  // The same context again changes nothing while its snapshot is current; after Shutdown (which
  // withdrew it by raising the generation) the same context is decided afresh, or the source
  // could never be approved again.
  const auto current = RightsAdmission();
  if (current && current->generation == rights_generation_.load(std::memory_order_acquire) &&
      current->receipt == receipt && current->source_identity == source_identity &&
      current->source_locator == source_locator) {
    return;
  }
  // Raised before the new decision is made, so the old approval lapses at once and stays lapsed if
  // the evaluation throws. Should Shutdown raise it again meanwhile, the snapshot built below is
  // already out of date and does not approve.
  const std::uint64_t generation = rights_generation_.fetch_add(1, std::memory_order_acq_rel) + 1;
  const std::uint64_t reports = g_rights_reports.fetch_add(1, std::memory_order_relaxed);
  // The first 256 changes are logged, then one in 64: counts 256, 320 and so on. The line tells
  // only whether each text is present, not what it holds.
  if (reports < 256 || reports % 64 == 0) {
    WriteDiagnosticLogLine(std::string("render rights context changed receipt=") +
                           (receipt.empty() ? "0" : "1") +
                           " identity=" + (source_identity.empty() ? "0" : "1") +
                           " locator=" + (source_locator.empty() ? "0" : "1") +
                           " generation=" + std::to_string(generation) + " caches=invalidated");
  }
  // Without a source locator the gate is not asked and the context stays unapproved.
  bool approved = false;
  if (!source_locator.empty()) {
    const rights::ApprovalGateInput input{receipt, {source_identity, {}}};
    approved = rights::EvaluateApprovalGate(input).approved;
  }
  // The strings are moved only after the comparison, the log line and the gate have used them.
  auto snapshot = std::make_shared<const RightsAdmissionSnapshot>(RightsAdmissionSnapshot{
      approved, generation, std::move(receipt), std::move(source_identity), std::move(source_locator)});
  {
    std::lock_guard lock(rights_snapshot_mutex_);
    rights_snapshot_.swap(snapshot);
  }
  snapshot.reset();  // the replaced one is released outside the lock
  // The caches go after the new snapshot is in place, so work cached under the former context is
  // dropped once the new decision already applies.
  std::lock_guard state_lock(state_mutex_);
  InvalidateCachesLocked();
}

// ---------------------------------------------------------------------------------------------
// Factory

std::unique_ptr<ProductionRenderer> CreateProductionRenderer() {
  // An installed factory replaces the default entirely, including its cache set-up; an empty slot
  // leads to Create.
  const ProductionRendererFactory factory = FactorySlot().Get();
  return factory ? factory() : ProductionRenderer::Create();
}

// Puts back the starting value, so the next ratio other than 1.0 is logged again.
void internal::ForgetLastSquarePixelRatio() { g_last_square_ratio.store(1.0); }

// Installs the factory and keeps the former one for the destructor to put back. Nested scopes must
// end in reverse order, or an outer scope's factory would come back after that scope had ended.
ScopedProductionRendererFactory::ScopedProductionRendererFactory(ProductionRendererFactory factory)
    : previous_(FactorySlot().Exchange(std::move(factory))) {}

ScopedProductionRendererFactory::~ScopedProductionRendererFactory() {
  FactorySlot().Exchange(std::move(previous_));
}

}  // namespace quorbelix::native
