#pragma once
// Whether a render attempt whose accelerator failed may go on on the CPU, for this render only
// or latched for the effect instance, or must fail the render.
//
// Threading: the attempt's render worker; the latch and the generation test run under the
// renderer's state mutex.

#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"
#include "inference/runtime/provider_configuration.h"
#include "model_set/coordinated_load.h"
#include "renderer/attempt/model_readiness.h"
#include "renderer/exchange/render_exchange.h"
#include "renderer/production_renderer.h"

namespace quorbelix::native {

inline constexpr const char* kCpuFallbackIncompleteMessage = "CPU fallback retry did not complete";

// The attempt's backend values.
struct AttemptBackend {
  inference::InferenceBackendRequest requested = inference::InferenceBackendRequest::kAuto;
  // The request the attempt loads with: the requested backend, cpu after a fallback.
  inference::InferenceBackendRequest provider_request = inference::InferenceBackendRequest::kAuto;
  CudaFailurePolicy policy = CudaFailurePolicy::kFailRender;
  int pass = 0;
  int pass_budget = 1;
  bool poisoned_retry_taken = false;
  bool fail_render = false;
  std::string fallback_reason;
};

// The values an attempt starts with: budget 2 under Fall Back to CPU, else 1. Under Fall Back to
// CPU with an auto or cuda request, a latched fallback starts the attempt on the CPU with the
// latched message as its fallback reason.
AttemptBackend StartAttemptBackend(inference::InferenceBackendRequest requested, CudaFailurePolicy policy,
                                   const HardwareFallbackLatch& latch);

// May the attempt go on on the CPU after a failure with `code` on `pass`. Sets fail_render for
// a hardware-eligible CUDA failure under Fail Render. In a CUDA-poisoned process the poisoned
// states are quarantined; under Fail Render with an explicit backend it throws
// RenderStatusError code 8 with the poisoned text, else one CPU retry is allowed.
bool DecideCpuFallback(AttemptBackend& backend, StatusCode code, bool cuda_requested, int pass);

// This render goes on on the CPU; later renders try the accelerator again.
void FallBackForThisRender(AttemptBackend& backend, const std::string& message);

// The instance goes on on the CPU until the hardware controls change, but only when the admitted
// generation is still current (then the backend warning is posted); this render switches either
// way.
void LatchBackendFallback(AttemptBackend& backend, ProductionRenderer& renderer,
                          std::uint64_t admitted_generation, RenderExchange& exchange,
                          const std::string& message);

// A failed model-set load (code neither 0 nor 1): false when the attempt must fail with the
// status; true when it switched to the CPU (latched unless the failure is retryable, then for
// this render with a warning unless it was served from back-off).
bool FallBackAfterLoadFailure(AttemptBackend& backend, const Status& status,
                              const runtime::RuntimeLoadOutcome& outcome, ProductionRenderer& renderer,
                              std::uint64_t admitted_generation, RenderExchange& exchange);

// The stages other than model readiness that run a network.
enum class NetworkStage {
  kFrameEdgeFill,
  kLandmarkRefinement,
  kSourcePreparation,
  kNeutralDecode,
  kEditedDecode,
};

// A failed network stage: false when the attempt must fail with the status; true when it
// switched to the CPU (for this render only when a decode reports the GPU back-off, else
// latched).
bool FallBackAfterStageFailure(AttemptBackend& backend, NetworkStage stage, const Status& status,
                               bool decode_gpu_backoff, ProductionRenderer& renderer,
                               std::uint64_t admitted_generation, RenderExchange& exchange);

// Before model readiness runs again on the CPU: finishes the cold-load progress as failed and
// counts the pass; throws std::runtime_error kCpuFallbackIncompleteMessage past the budget.
void NextBackendPass(AttemptBackend& backend, std::unique_ptr<ColdRuntimeProgress>& progress);

}  // namespace quorbelix::native
