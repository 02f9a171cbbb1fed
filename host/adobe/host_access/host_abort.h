#pragma once
// The host's abort callback, asked the same way by both render paths. Callable on any thread
// the host renders on; the callback itself is the host's.

#include "platform/host_sdk/effect_api.h"

namespace quorbelix::adobe {

// The host's abort answer (PF_Interrupt_CANCEL when the user stopped the render); PF_Err_NONE
// without in_data or the callback.
inline PF_Err AbortAnswer(const PF_InData* in_data) {
  if (in_data == nullptr || in_data->inter.abort == nullptr) return PF_Err_NONE;
  return in_data->inter.abort(in_data->effect_ref);
}

// Whether the host's abort callback asks the render to stop; false without in_data or callback.
inline bool HostAborted(const PF_InData* in_data) { return AbortAnswer(in_data) != PF_Err_NONE; }

}  // namespace quorbelix::adobe
