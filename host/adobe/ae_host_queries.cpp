/*
 * Asks After Effects for a plug-in id and for the kind of session through scoped suite handles.
 * Each step tests the suite, then the function pointer, then the call's result, and marks the
 * scope as succeeded only after that. An exception becomes an ordinary return value.
 */
#include "host/adobe/ae_host_queries.h"

#include "host/adobe/suite_scope.h"

namespace quorbelix::adobe::ae {

std::optional<std::uint32_t> RegisterAegpPlugin(const PF_InData* in_data) {
  try {
    SuiteScope<AEGP_UtilitySuite13> utility(in_data, kAEGPUtilitySuite, kAEGPUtilitySuiteVersion13);
    if (!utility || utility->AEGP_RegisterWithAEGP == nullptr) return std::nullopt;
    AEGP_PluginID id = 0;
    if (utility->AEGP_RegisterWithAEGP(nullptr, "Quorbelix", &id) != PF_Err_NONE) return std::nullopt;
    utility.SetSucceeded(true);
    return static_cast<std::uint32_t>(id);
  } catch (...) {
    return std::nullopt;
  }
}

std::uint32_t QuerySession(const PF_InData* in_data, bool on_ui_thread) {
  std::uint32_t bits = 0;
  try {
    {
      SuiteScope<PFAppSuite1> app(in_data, kPFAppSuite, kPFAppSuiteVersion1);
      PF_Boolean engine = 0;
      if (app && app->PF_IsRenderEngine != nullptr && app->PF_IsRenderEngine(&engine) == PF_Err_NONE) {
        app.SetSucceeded(true);
        if (engine != 0) bits |= kSessionRenderEngine;
      }
    }
    // Off the UI thread the answer can hold only the render engine bit; a clear bit there does not
    // mean that the other two states were asked about.
    if (!on_ui_thread) return bits;
    {
      SuiteScope<AEGP_UtilitySuite13> utility(in_data, kAEGPUtilitySuite, kAEGPUtilitySuiteVersion13);
      A_Boolean suppressed = 0;
      if (utility && utility->AEGP_GetSuppressInteractiveUI != nullptr &&
          utility->AEGP_GetSuppressInteractiveUI(&suppressed) == PF_Err_NONE) {
        utility.SetSucceeded(true);
        if (suppressed != 0) bits |= kSessionInteractiveUiSuppressed;
      }
    }
    SuiteScope<AEGP_RenderQueueSuite1> queue(in_data, kAEGPRenderQueueSuite, kAEGPRenderQueueSuiteVersion1);
    AEGP_RenderQueueState state = AEGP_RenderQueueState_STOPPED;
    if (queue && queue->AEGP_GetRenderQueueState != nullptr &&
        queue->AEGP_GetRenderQueueState(&state) == PF_Err_NONE) {
      queue.SetSucceeded(true);
      if (state == AEGP_RenderQueueState_RENDERING) bits |= kSessionRenderQueueRendering;
    }
    return bits;
  } catch (...) {
    // The bits live outside the try block, so answers gathered before the throw survive; the mask
    // leaves out the render queue bit.
    return bits & (kSessionRenderEngine | kSessionInteractiveUiSuppressed);
  }
}

}  // namespace quorbelix::adobe::ae
