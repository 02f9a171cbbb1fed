#pragma once
// What a render attempt uses to ready its model set: the runtime lease (timed, cancellable),
// the back-off check, the observer of a background load, and the loading notices and progress
// of a foreground load.
//
// Threading: the lease, the progress object and the progress callback belong to the attempt's
// render worker. The observer runs on the load coordinator's worker, possibly under the
// coordinator's lock: it holds weak references only, never calls the coordinator, writes the
// model set's failure record under its load mutex and the loading state under its mutex.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/render_telemetry.h"
#include "inference/runtime/runtime_load_coordinator.h"
#include "model_set/native_state.h"
#include "renderer/exchange/production_render_arguments.h"
#include "renderer/exchange/render_exchange.h"
#include "renderer/production_renderer.h"

namespace quorbelix::native {

inline constexpr const char* kAwaitingAdmissionCancelledMessage =
    "Render cancelled while awaiting model admission.";

// Takes the model set's runtime lease (a permit of its fair semaphore, then its runtime mutex)
// and adds the wait to the telemetry's runtime queue stage when given. A wait ended by
// cancellation throws RenderAcquisitionError kAwaitingAdmissionCancelledMessage and adds
// nothing.
RuntimeLease AcquireRuntimeLease(RenderExchange& exchange, runtime::NativeState& model_set,
                                 RenderHotPathTelemetry* telemetry);

// True when the model set's failure record is latched and its retry time is still ahead (the
// foreground load will return the recorded failure at once). Reads under the load mutex, where
// the failure record is written.
bool RuntimeLoadBackoffRunning(runtime::NativeState& model_set);

// Told the outcome of the background load it was created for: a failure is recorded on the
// model set (with back-off) unless the set is loaded or holds a newer failure; the loading
// flag is cleared only while the loading state is open and still on this load's generation
// and key.
class BackgroundLoadObserver {
 public:
  BackgroundLoadObserver(std::weak_ptr<ProductionRenderer::RuntimeLoadingUiState> loading_state,
                         std::weak_ptr<runtime::NativeState> model_set, std::uint64_t generation,
                         std::string key, runtime::SteadyTime queued_at);

  void operator()(const inference::RuntimeLoadResult& result) const;

 private:
  std::weak_ptr<ProductionRenderer::RuntimeLoadingUiState> loading_state_;
  std::weak_ptr<runtime::NativeState> model_set_;
  std::uint64_t generation_;
  std::string key_;
  runtime::SteadyTime queued_at_;
};

// Draws the model-initializing notice over the whole output as a provisional frame. Only for a
// render of the whole output (the arguments' render rectangle, the given rectangle and the
// output's region all equal), 3 or 4 channels and a non-empty rectangle. Never throws: every
// failure is false (logged except for the channel and empty-rectangle cases).
bool ApplyColdRuntimeLoadingFrame(RenderImage& output, const ProductionRenderArguments& arguments,
                                  const RenderRect& rectangle, std::int32_t channels) noexcept;

// What the provisional-frame path of model readiness works on; the attempt has already decided
// (with its preview gate) that the path applies.
struct ProvisionalFrameRequest {
  std::shared_ptr<ProductionRenderer::RuntimeLoadingUiState> loading_state;
  std::shared_ptr<runtime::NativeState> model_set;
  std::string key;  // the model set's registry key
  inference::ProviderConfiguration configuration;
  std::filesystem::path model_root;
  std::vector<inference::ValidationModelOverride> overrides;
  std::uint64_t admitted_generation = 0;
  RenderImage* output = nullptr;
  RenderRect rectangle;
  std::int32_t channels = 4;
};

// Starts (or joins) a background load of the model set through the coordinator and draws the
// loading notice as this edit generation's one provisional frame. True when the frame was drawn:
// the attempt then ends with the output as drawn (telemetry disposition provisional). False
// when the attempt must go on to a foreground load: the set is loaded, the state is closed, the
// coordinator is missing or refused, this generation already had its frame, or drawing failed.
bool RenderProvisionalLoadingFrame(const std::shared_ptr<inference::RuntimeLoadCoordinator>& coordinator,
                                   const ProvisionalFrameRequest& request,
                                   const ProductionRenderArguments& arguments,
                                   RenderHotPathTelemetry* telemetry);

// The loading notices of one foreground load on channel "quorbelix.loading": construction posts
// the loading message and loading-begins, progress is posted only when it rises above every
// fraction posted before (from Update or the load's callback), Finish posts the end (and clears
// the persistent render message). Finished exactly once; destroying an unfinished one finishes
// it as failed, and a notice that cannot be posted then is logged, never thrown.
class ColdRuntimeProgress {
 public:
  ColdRuntimeProgress(RenderExchange& exchange, std::string backend);
  ~ColdRuntimeProgress();
  ColdRuntimeProgress(const ColdRuntimeProgress&) = delete;
  ColdRuntimeProgress& operator=(const ColdRuntimeProgress&) = delete;

  // Posts the fraction when it rises; false when the exchange is cancelled.
  bool Update(double fraction);
  void Finish(bool succeeded);

 private:
  friend class ColdLoadProgressCallback;
  // True when posted.
  bool PostRising(double fraction);

  RenderExchange* exchange_;
  std::string backend_;
  std::chrono::steady_clock::time_point start_;
  double posted_ = -1.0;
  bool finished_ = false;
};

// The progress function of a foreground load: posts rising fractions through the progress
// object while one exists; false (stop) once the exchange is cancelled.
class ColdLoadProgressCallback {
 public:
  ColdLoadProgressCallback(RenderExchange& exchange, const std::unique_ptr<ColdRuntimeProgress>& progress)
      : exchange_(&exchange), progress_(&progress) {}

  bool operator()(double fraction);

 private:
  RenderExchange* exchange_;
  const std::unique_ptr<ColdRuntimeProgress>* progress_;
};

}  // namespace quorbelix::native
