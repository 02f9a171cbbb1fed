/*
 * Turns the outcome of a render attempt into the persistent message the host shows. Every notice
 * goes through Post, which sends it to the exchange on a named channel. PostAttemptBackendNotice
 * decides what to say about the backend: it posts the first applicable warning, or clears the
 * message when there is nothing to report.
 */
#include "renderer/attempt/render_notices.h"

#include <atomic>

#include "renderer/adaptive_preview_samples.h"

namespace quorbelix::native {
namespace {

void Post(RenderExchange& exchange, RenderNoticeKind kind, std::string_view channel,
          const std::string& text) {
  exchange.Notice({kind, std::string(channel), text, 0.0});
}

}  // namespace

void ClearPersistentMessageBestEffort(RenderExchange& exchange) {
  Post(exchange, RenderNoticeKind::kClearMessage, kRenderChannel, std::string());
}

void SetPersistentFaceSelectionWarningBestEffort(RenderExchange& exchange, const std::string& text) {
  Post(exchange, RenderNoticeKind::kPersistentWarning, kFaceSelectionChannel, text);
}

void SetPersistentBackendWarningBestEffort(RenderExchange& exchange, const std::string& text) {
  Post(exchange, RenderNoticeKind::kPersistentWarning, kBackendChannel, text);
}

std::string PartialCpuPlacementMessage(const runtime::NativeState& state) {
  // The flag is checked before Loaded() is used. An unloaded set gives empty text, which the
  // caller takes as nothing to report.
  if (!state.loaded.load(std::memory_order_acquire)) return {};
  const runtime::NativeState::Fields& fields = state.Loaded();
  if (fields.selection.backend != inference::ResolvedInferenceBackend::kCuda ||
      !fields.live_portrait.DecodersPartlyOnCpu()) {
    return {};
  }
  // The selection's own message wins; the fixed text below is used only when that is empty.
  std::string text = inference::CudaPlacementMessage(fields.selection);
  if (!text.empty()) return text;
  return "Quorbelix is using CPU for the full-quality decoder because the GPU ran out of memory. For full "
         "speed, "
         "close other applications that use the GPU, then restart the host or change Inference Backend.";
}

const char* FailedBackendName(inference::InferenceBackendRequest request) {
  return request == inference::InferenceBackendRequest::kAuto ||
                 request == inference::InferenceBackendRequest::kCoreMl
             ? "Core ML"
             : "CUDA";
}

// The order of the tests is the priority: CPU fallback, generated-detail warning, preview
// fallback, partial CPU placement. Each warning returns, so one call posts exactly one notice.
void PostAttemptBackendNotice(RenderExchange& exchange, const AttemptBackendOutcome& outcome,
                              const runtime::NativeState* model_set) {
  const bool loaded = model_set != nullptr && model_set->loaded.load(std::memory_order_acquire);
  std::string reason = outcome.fallback_reason;
  inference::InferenceBackendRequest request = inference::InferenceBackendRequest::kCuda;
  // A failed request is used only together with the attempt's own reason. Otherwise a loaded model
  // set supplies the request, and also the reason if the attempt gave none. With a reason but
  // neither source, the request stays at kCuda.
  if (!reason.empty() && outcome.failed_request) {
    request = *outcome.failed_request;
  } else if (loaded) {
    // The model set's request is kept through its own fallbacks, so it names the accelerator
    // behind the reason it recorded.
    if (reason.empty()) reason = model_set->Loaded().selection.fallback_reason;
    request = model_set->Loaded().selection.request;
  }
  if (!reason.empty()) {
    const std::string text = std::string("Quorbelix is using CPU because ") + FailedBackendName(request) +
                             " initialization or inference failed: " + reason;
    // The preview reason is passed along here because returning skips the separate preview warning
    // below.
    SetPersistentBackendWarningBestEffort(exchange,
                                          PreviewFallbackWarning(text, outcome.preview_fallback_reason));
    return;
  }
  if (!outcome.generated_detail_warning.empty()) {
    SetPersistentBackendWarningBestEffort(exchange, outcome.generated_detail_warning);
    return;
  }
  if (!outcome.preview_fallback_reason.empty()) {
    SetPersistentBackendWarningBestEffort(exchange,
                                          PreviewFallbackWarning("", outcome.preview_fallback_reason));
    return;
  }
  // Reached only when no fallback or detail warning applied; a null model set counts as having no
  // placement problem.
  const std::string placement = model_set != nullptr ? PartialCpuPlacementMessage(*model_set) : std::string();
  if (!placement.empty()) {
    SetPersistentBackendWarningBestEffort(exchange, placement);
  } else {
    ClearPersistentMessageBestEffort(exchange);
  }
}

}  // namespace quorbelix::native
