/*
 * Covers the two ways a render attempt can meet a model set that is not loaded: a provisional
 * frame over a background load, or a foreground load that posts notices.
 * RenderProvisionalLoadingFrame marks the shared loading state under its mutex, queues the load,
 * then draws; BackgroundLoadObserver later clears the mark from the coordinator's side. Generation
 * and key tie the two together, so a late result cannot touch a newer load's mark. For the
 * foreground way, AcquireRuntimeLease waits for exclusive use, and ColdRuntimeProgress with its
 * callback turns load fractions into notices and passes cancellation back to the loader.
 */
#include "renderer/attempt/model_readiness.h"

#include <exception>
#include <mutex>
#include <utility>

#include "core/diagnostic_log.h"
#include "core/interactive_policy.h"
#include "imaging/viewer_notification.h"
#include "model_set/coordinated_load.h"
#include "model_set/model_set_loading_internal.h"

namespace quorbelix::native {
namespace {

std::string LoadingText(const std::string& backend) {
  return "Quorbelix is loading " + backend + " models. The first render can take several seconds.";
}

PixelBounds Bounds(const RenderRect& rect) { return {rect.x0, rect.y0, rect.x1, rect.y1}; }

// Swallows whatever the log writer throws, so it can be called from catch blocks inside noexcept
// functions and destructors, where a second exception would end the process.
void LogBestEffort(const char* line) noexcept {
  try {
    WriteDiagnosticLogLine(line);
  } catch (...) {
  }
}

}  // namespace

RuntimeLease AcquireRuntimeLease(RenderExchange& exchange, runtime::NativeState& model_set,
                                 RenderHotPathTelemetry* telemetry) {
  // Taken before the wait so the reported queue time covers both the semaphore and the mutex.
  const auto began = std::chrono::steady_clock::now();
  RuntimeLease lease = exchange.AcquireRuntimeLock(model_set.runtime_semaphore, model_set.runtime_mutex);
  if (!lease || !lease.owns_lock()) {
    lease.Reset();
    throw RenderAcquisitionError(kAwaitingAdmissionCancelledMessage);
  }
  if (telemetry != nullptr) {
    telemetry->AddStageMilliseconds(
        RenderHotPathStage::kRuntimeQueue,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
  }
  return lease;
}

bool RuntimeLoadBackoffRunning(runtime::NativeState& model_set) {
  const runtime::NativeState::LoadLock fields = model_set.Lock();
  // The end of the back-off is exclusive: with retry_at at 10.0 s, a call at 9.9 s returns true
  // and one at 10.0 s returns false. Without a present failure, retry_at is not consulted.
  return fields->failure.present && runtime::RuntimeSteadyNow() < fields->failure.retry_at;
}

BackgroundLoadObserver::BackgroundLoadObserver(
    std::weak_ptr<ProductionRenderer::RuntimeLoadingUiState> loading_state,
    std::weak_ptr<runtime::NativeState> model_set, std::uint64_t generation, std::string key,
    runtime::SteadyTime queued_at)
    : loading_state_(std::move(loading_state)),
      model_set_(std::move(model_set)),
      generation_(generation),
      key_(std::move(key)),
      queued_at_(queued_at) {}

void BackgroundLoadObserver::operator()(const inference::RuntimeLoadResult& result) const {
  // Status codes below 2 leave the failure record alone but still go on to clear the loading flag
  // below.
  if (ToInt(result.status.code) >= 2) {
    if (const std::shared_ptr<runtime::NativeState> model_set = model_set_.lock()) {
      const runtime::NativeState::LoadLock fields = model_set->Lock();
      // A failure stamped at or after this load was queued wins. With queued_at_ at 100 s, a
      // record from 105 s is kept, while one from 90 s is replaced by this result.
      const bool newer_failure = fields->failure.present && fields->failure.failed_at >= queued_at_;
      if (!model_set->loaded.load(std::memory_order_acquire) && !newer_failure) {
        runtime::internal::RecordLoadFailure(fields, result.status);
      }
    }
  }
  // The load lock above has gone out of scope by now, so the load mutex and the loading state's
  // mutex are not held together here.
  const std::shared_ptr<ProductionRenderer::RuntimeLoadingUiState> loading_state = loading_state_.lock();
  if (!loading_state) return;
  bool cleared = false;
  {
    std::lock_guard<std::mutex> lock(loading_state->mutex);
    // Example: this load has generation 4, then a request for another key moves the state to 5.
    // This result then finds 5, leaves the flag set for the newer load and logs nothing.
    if (!loading_state->closed.load(std::memory_order_acquire) && loading_state->generation == generation_ &&
        loading_state->key == key_) {
      loading_state->loading.store(false, std::memory_order_release);
      cleared = true;
    }
  }
  // Logged after the mutex is released, so writing the line does not hold up threads that need the
  // loading state.
  if (cleared) {
    WriteDiagnosticLogLine(
        "runtime background loading " + std::string(result.status.ok() ? "complete" : "failed") +
        " key=" + key_ +
        " elapsed_ms=" + runtime::internal::MillisecondsText(runtime::RuntimeSteadyNow() - queued_at_));
  }
}

bool ApplyColdRuntimeLoadingFrame(RenderImage& output, const ProductionRenderArguments& arguments,
                                  const RenderRect& rectangle, std::int32_t channels) noexcept {
  try {
    if (!(arguments.render_rect == rectangle) || !(output.bounds == rectangle)) {
      WriteDiagnosticLogLine("runtime loading provisional frame skipped reason=partial-render-window");
      return false;
    }
    if (channels < 3 || rectangle.empty()) return false;
    // The view starts at the output's own first pixel and carries its row stride, so rows may be
    // padded.
    const PixelBufferView view{output.getPixelAddress(output.bounds.x0, output.bounds.y0), output.row_bytes,
                               Bounds(output.bounds), channels};
    if (CompositeColdRuntimeLoadingNotification(view, Bounds(arguments.render_rect), Bounds(output.bounds),
                                                Bounds(rectangle))) {
      return true;
    }
    WriteDiagnosticLogLine(
        "runtime loading provisional frame banner skipped reason=invalid-or-clipped-buffer");
    return false;
  } catch (...) {
    LogBestEffort("runtime loading provisional frame banner failed");
    return false;
  }
}

bool RenderProvisionalLoadingFrame(const std::shared_ptr<inference::RuntimeLoadCoordinator>& coordinator,
                                   const ProvisionalFrameRequest& request,
                                   const ProductionRenderArguments& arguments,
                                   RenderHotPathTelemetry* telemetry) {
  ProductionRenderer::RuntimeLoadingUiState& state = *request.loading_state;
  runtime::NativeState& model_set = *request.model_set;
  // Read afresh at each use, because a load on another thread can finish between the checks below.
  const auto loaded = [&] { return model_set.loaded.load(std::memory_order_acquire); };
  if (loaded() || !coordinator || request.output == nullptr) return false;
  std::uint64_t generation = 0;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.closed.load(std::memory_order_acquire)) return false;
    // Joins a load already marked for this key instead of queuing a second one. With key A loading
    // at generation 7, another request for A adopts 7 and leaves start false; a request for B
    // moves the state to 8 and starts its own load.
    if (state.loading.load(std::memory_order_acquire) && state.key == request.key) {
      generation = state.generation;
    } else {
      state.key = request.key;
      generation = ++state.generation;
      state.loading.store(true, std::memory_order_release);
      start = true;
    }
  }
  // Takes back the mark set above, but only while it is still this call's generation and key; a
  // newer request's mark stays.
  const auto stop_loading = [&] {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.generation == generation && state.key == request.key) {
      state.loading.store(false, std::memory_order_release);
    }
  };
  if (start) {
    // A load may have finished after the first check and before the mark was set, so look again
    // before queuing more work.
    if (loaded()) {
      stop_loading();
      return false;
    }
    // The state mutex must not be held across this call. The observer locks it, possibly under the
    // coordinator's lock, so holding it here could deadlock. The observer receives weak
    // references, so a queued load's observer does not keep the renderer state or model set alive.
    const bool accepted = coordinator->QueueBackgroundObserved(
        request.key,
        runtime::MakeRuntimeLoadOperation(request.configuration, request.model_root, request.overrides,
                                          false),
        runtime::MakeRuntimeLoadPublication(request.key),
        BackgroundLoadObserver(request.loading_state, request.model_set, generation, request.key,
                               runtime::RuntimeSteadyNow()));
    if (!accepted) {
      stop_loading();
      WriteDiagnosticLogLine("runtime background loading rejected reason=admission-closed key=" +
                             request.key);
      return false;
    }
    WriteDiagnosticLogLine("runtime background loading observed-or-queued key=" + request.key);
  }
  {
    std::unique_lock<std::mutex> state_lock(state.mutex, std::defer_lock);
    std::unique_lock<std::mutex> runtime_lock(model_set.runtime_mutex, std::defer_lock);
    // Takes both mutexes with std::lock's deadlock avoidance. Holding them through the decision,
    // the drawing and the generation update keeps another request or the observer from changing
    // the loading state in between.
    std::lock(state_lock, runtime_lock);
    const bool commit = ShouldCommitRuntimeLoadingFrame(
        {true,
         state.loading.load(std::memory_order_acquire) && state.generation == generation &&
             state.key == request.key && !state.closed.load(std::memory_order_acquire),
         state.provisional_generation == request.admitted_generation, loaded()});
    // Returning false here leaves the background load running and its mark set; clearing the mark
    // is left to the observer.
    if (!commit ||
        !ApplyColdRuntimeLoadingFrame(*request.output, arguments, request.rectangle, request.channels)) {
      return false;
    }
    // Recorded only after a successful draw, so a failed one does not use up the generation's
    // frame. Once 12 is stored, a later call admitted as 12 reports its frame as already shown.
    state.provisional_generation = request.admitted_generation;
  }
  if (telemetry != nullptr) telemetry->SetTerminalDisposition(RenderTerminalDisposition::kProvisional);
  WriteDiagnosticLogLine("render provisional cold-loading frame key=" + request.key);
  return true;
}

// Keeps only a pointer to the exchange, which must outlive this object because the destructor may
// still post through it.
ColdRuntimeProgress::ColdRuntimeProgress(RenderExchange& exchange, std::string backend)
    : exchange_(&exchange), backend_(std::move(backend)), start_(std::chrono::steady_clock::now()) {
  const std::string text = LoadingText(backend_);
  exchange_->Notice({RenderNoticeKind::kLoadingMessage, std::string(kLoadingChannel), text, 0.0});
  exchange_->Notice({RenderNoticeKind::kLoadingBegins, std::string(kLoadingChannel), text, 0.0});
  WriteDiagnosticLogLine("runtime loading start backend=" + backend_);
}

ColdRuntimeProgress::~ColdRuntimeProgress() {
  try {
    Finish(false);
  } catch (...) {
    // Destruction may run while an error unwinds the attempt: nothing may leave it.
    finished_ = true;
    LogBestEffort("runtime loading end notice failed");
  }
}

bool ColdRuntimeProgress::PostRising(double fraction) {
  // Written as a negated comparison so that NaN is refused too. Since posted_ starts at -1.0, a
  // first 0.0 is posted; the sequence 0.0, 0.4, 0.3, 0.4, 0.6 posts 0.0, 0.4 and 0.6.
  if (!(fraction > posted_)) return false;
  posted_ = fraction;
  exchange_->Notice({RenderNoticeKind::kProgress, std::string(kLoadingChannel), std::string(), fraction});
  return true;
}

bool ColdRuntimeProgress::Update(double fraction) {
  PostRising(fraction);
  return !exchange_->cancelled();
}

void ColdRuntimeProgress::Finish(bool succeeded) {
  // Makes the destructor's call a no-op after a normal finish.
  if (finished_) return;
  // Brings the progress to 1.0 on success, unless the loader has already reported that much.
  if (succeeded) PostRising(1.0);
  exchange_->Notice({RenderNoticeKind::kLoadingEnds, std::string(kLoadingChannel), std::string(), 0.0});
  WriteDiagnosticLogLine(
      "runtime loading " + std::string(succeeded ? "complete" : "failed") + " backend=" + backend_ +
      " elapsed_ms=" + runtime::internal::MillisecondsText(std::chrono::steady_clock::now() - start_));
  exchange_->Notice({RenderNoticeKind::kClearMessage, std::string(kRenderChannel), std::string(), 0.0});
  finished_ = true;
}

// Looks through a pointer to the owner's unique_ptr, so the callback can be built before the
// progress object exists; until then it lets the load go on without posting. That unique_ptr must
// outlive the callback.
bool ColdLoadProgressCallback::operator()(double fraction) {
  if (exchange_->cancelled()) return false;
  if (!*progress_) return true;
  // Cancellation is checked again after an actual post, since it may have arrived while the notice
  // was being posted.
  if ((*progress_)->PostRising(fraction) && exchange_->cancelled()) return false;
  return true;
}

}  // namespace quorbelix::native
