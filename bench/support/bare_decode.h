#pragma once
// The baseline of the whole-render benchmarks: the edited decode of a prepared source with the
// smile set, called directly on the loaded model set (no renderer, no host), and the smile that
// the benchmarks step every round so that no cache answers a render.

#include "core/status.h"
#include "inference/liveportrait/liveportrait_runtime.h"
#include "model_set/native_state.h"

namespace quorbelix::bench {

inline Status BareSmileDecode(const native::runtime::NativeState& model_set,
                              const inference::PreparedSource& prepared, double smile) {
  inference::QuorbelixParameters controls;
  controls.smile = smile;
  inference::LivePortraitDecodeResult result;
  return model_set.Loaded().live_portrait.ApplyControlsAndDecodeDetailed(prepared, controls, result,
                                                                         [] { return false; });
}

// 0.5, 0.51, ... 1.0, then 0.5 again.
inline double NextSmile(double smile) { return smile >= 1.0 ? 0.5 : smile + 0.01; }

}  // namespace quorbelix::bench
