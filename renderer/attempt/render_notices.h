#pragma once
// The notices a render attempt posts on its exchange: the persistent render message and its
// clearing, the face-selection and backend warnings, and the backend notice that ends a
// successful attempt. The posters catch nothing: a failure to queue reaches the caller.

#include <optional>
#include <string>

#include "model_set/native_state.h"
#include "renderer/exchange/render_exchange.h"

namespace quorbelix::native {

// Kind 0 on "quorbelix.render" lives in render_failures.h (best effort, never throws).
void ClearPersistentMessageBestEffort(RenderExchange& exchange);
void SetPersistentFaceSelectionWarningBestEffort(RenderExchange& exchange, const std::string& text);
void SetPersistentBackendWarningBestEffort(RenderExchange& exchange, const std::string& text);

// The text telling the user that part of the decoding runs on the CPU: only for a loaded CUDA
// model set whose decoders are partly on the CPU; empty otherwise.
std::string PartialCpuPlacementMessage(const runtime::NativeState& state);

// What a successful attempt found about its backend.
struct AttemptBackendOutcome {
  std::string fallback_reason;           // the attempt's own CPU-fallback reason
  std::string generated_detail_warning;  // the generated-detail pack or result was refused
  std::string preview_fallback_reason;   // the preview tier fell back
  // The backend the attempt asked for; it names the accelerator behind the attempt's own
  // fallback reason (the model set then loaded is the CPU one and no longer knows it).
  std::optional<inference::InferenceBackendRequest> failed_request;
};

// The accelerator a CPU fallback stands in for: "Core ML" for an auto or coreml request, else
// "CUDA".
const char* FailedBackendName(inference::InferenceBackendRequest request);

// The backend notice of a successful attempt, first match wins: a CPU-fallback reason (the
// attempt's, else the model set's), the generated-detail warning, the preview fallback, the
// partial CPU placement; with none of them the persistent render message is cleared. A null
// model set counts as one that is not loaded.
void PostAttemptBackendNotice(RenderExchange& exchange, const AttemptBackendOutcome& outcome,
                              const runtime::NativeState* model_set);
inline void PostAttemptBackendNotice(RenderExchange& exchange, const AttemptBackendOutcome& outcome,
                                     const runtime::NativeState& model_set) {
  PostAttemptBackendNotice(exchange, outcome, &model_set);
}

}  // namespace quorbelix::native
