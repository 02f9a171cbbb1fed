/*
 * Moves a render attempt from the accelerator to the CPU after a failure, or lets the failure
 * stand. StartAttemptBackend builds the AttemptBackend that the other functions change in place. A
 * failed load or network stage first goes through DecideCpuFallback, and only when that returns
 * true does the attempt switch, either for this render or with a latch on the renderer. Both
 * switches set provider_request to the CPU, but only the latch is seen by a later
 * StartAttemptBackend. NextBackendPass counts the repeated pass against the budget.
 */
#include "renderer/attempt/backend_fallback.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "core/diagnostic_log.h"
#include "inference/runtime/cuda_poison.h"
#include "model_set/memory_pressure.h"
#include "renderer/attempt/render_failures.h"
#include "renderer/attempt/render_notices.h"

namespace quorbelix::native {

using inference::InferenceBackendRequest;

AttemptBackend StartAttemptBackend(InferenceBackendRequest requested, CudaFailurePolicy policy,
                                   const HardwareFallbackLatch& latch) {
  AttemptBackend backend;
  backend.requested = requested;
  backend.provider_request = requested;
  backend.policy = policy;
  backend.pass_budget = policy == CudaFailurePolicy::kFallBackToCpu ? 2 : 1;
  if (policy == CudaFailurePolicy::kFallBackToCpu &&
      (requested == InferenceBackendRequest::kAuto || requested == InferenceBackendRequest::kCuda)) {
    HardwareFallbackLatch::Snapshot latched = latch.Read();
    if (latched.latched) {
      backend.provider_request = InferenceBackendRequest::kCpu;
      backend.fallback_reason = std::move(latched.message);
    }
  }
  return backend;
}

bool DecideCpuFallback(AttemptBackend& backend, StatusCode code, bool cuda_requested, int pass) {
  // Without poisoning, ShouldFallbackToCpu decides. A failure after a switch also lands here even
  // in a poisoned process, because both callers derive cuda_requested from provider_request, which
  // is the CPU by then.
  if (!cuda_requested || !inference::CudaPoisoned()) {
    const bool fallback = ShouldFallbackToCpu(backend.policy, code, cuda_requested, pass);
    if (cuda_requested && backend.policy == CudaFailurePolicy::kFailRender && !fallback &&
        IsHardwareFallbackEligible(code)) {
      backend.fail_render = true;
    }
    return fallback;
  }
  runtime::QuarantinePoisonedStates();
  // An auto request passes this test under either policy, so even under Fail Render it still gets
  // its CPU retry.
  if (backend.policy != CudaFailurePolicy::kFallBackToCpu &&
      backend.requested != InferenceBackendRequest::kAuto) {
    backend.fail_render = true;
    throw RenderStatusError(
        Status::Error(StatusCode::kUnavailable, inference::CudaPoisonedMessage(), FailureClass::kFatalDevice),
        false);
  }
  if (backend.poisoned_retry_taken) return false;
  backend.poisoned_retry_taken = true;
  // `pass` is the pass that failed, and NextBackendPass increments before it compares, so pass + 2
  // leaves room for exactly one more. A failure on pass 0 with budget 1 gives max(1, 2) = 2, and
  // the retry runs as pass 1.
  backend.pass_budget = std::max(backend.pass_budget, pass + 2);
  return true;
}

void FallBackForThisRender(AttemptBackend& backend, const std::string& message) {
  backend.fallback_reason = message;
  backend.provider_request = InferenceBackendRequest::kCpu;
  WriteDiagnosticLogLine("backend fallback for this render only reason=" + message);
}

void LatchBackendFallback(AttemptBackend& backend, ProductionRenderer& renderer,
                          std::uint64_t admitted_generation, RenderExchange& exchange,
                          const std::string& message) {
  const bool poisoned = inference::CudaPoisoned();
  const std::string reason = poisoned ? std::string(inference::CudaPoisonedMessage()) : message;
  bool current = false;
  {
    // The generation test and the latch share one lock, so a generation change made under the same
    // mutex cannot slip between them and let an obsolete request latch. The log and the warning
    // come after the lock is released.
    std::lock_guard<std::mutex> lock(renderer.StateMutex());
    current = renderer.EditTracker().IsCurrentGeneration(admitted_generation);
    if (current) renderer.HardwareFallback().Latch(reason);
  }
  backend.fallback_reason = reason;
  backend.provider_request = InferenceBackendRequest::kCpu;
  if (!current) {
    WriteDiagnosticLogLine("backend fallback not latched for obsolete request");
    return;
  }
  const std::string text = poisoned ? reason
                                    : "Quorbelix is using CPU because CUDA failed: " + reason +
                                          ". Change CUDA Failure Policy to Fail Render to disable fallback.";
  WriteDiagnosticLogLine("backend fallback latched reason=" + reason);
  SetPersistentBackendWarningBestEffort(exchange, text);
}

bool FallBackAfterLoadFailure(AttemptBackend& backend, const Status& status,
                              const runtime::RuntimeLoadOutcome& outcome, ProductionRenderer& renderer,
                              std::uint64_t admitted_generation, RenderExchange& exchange) {
  if (!DecideCpuFallback(backend, status.code, backend.provider_request == InferenceBackendRequest::kCuda,
                         backend.pass)) {
    return false;
  }
  if (outcome.recovery != inference::FailureRecovery::kRetryable) {
    LatchBackendFallback(backend, renderer, admitted_generation, exchange, status.message);
    return true;
  }
  if (!outcome.from_backoff) {
    SetPersistentBackendWarningBestEffort(
        exchange, "Quorbelix is using CPU for now because the GPU could not load: " + status.message +
                      " Quorbelix will try the GPU again shortly.");
  }
  FallBackForThisRender(backend, status.message);
  return true;
}

bool FallBackAfterStageFailure(AttemptBackend& backend, NetworkStage stage, const Status& status,
                               bool decode_gpu_backoff, ProductionRenderer& renderer,
                               std::uint64_t admitted_generation, RenderExchange& exchange) {
  if (!DecideCpuFallback(backend, status.code, backend.provider_request == InferenceBackendRequest::kCuda,
                         backend.pass)) {
    return false;
  }
  // The back-off flag counts for the two decodes only; the other stages latch even when it is set.
  const bool decode = stage == NetworkStage::kNeutralDecode || stage == NetworkStage::kEditedDecode;
  if (decode && decode_gpu_backoff) {
    FallBackForThisRender(backend, status.message);
  } else {
    LatchBackendFallback(backend, renderer, admitted_generation, exchange, status.message);
  }
  return true;
}

void NextBackendPass(AttemptBackend& backend, std::unique_ptr<ColdRuntimeProgress>& progress) {
  // Finishing comes before the budget test, so the progress is closed even when this throws. With
  // budget 2 the first call moves pass from 0 to 1 and returns; a second call reaches 2 and
  // throws.
  if (progress) progress->Finish(false);
  ++backend.pass;
  if (backend.pass >= backend.pass_budget) throw std::runtime_error(kCpuFallbackIncompleteMessage);
}

}  // namespace quorbelix::native
