#pragma once
// Test seams of the model set's state registry. Not part of the interface.

#include <functional>

#include "model_set/native_state.h"

namespace quorbelix::native::runtime {

// Replaces the steady clock the runtime's back-off reads; an empty function restores the real
// clock.
void SetRuntimeSteadyClockForTesting(std::function<SteadyTime()> clock);

}  // namespace quorbelix::native::runtime
