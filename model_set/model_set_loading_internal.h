#pragma once
// Failure recording and log formatting shared by the model-set owner's files. Not part of the
// interface.

#include <chrono>
#include <string>

#include "core/status.h"
#include "model_set/native_state.h"

namespace quorbelix::native::runtime::internal {

// Records a failed load on the state with its back-off (nothing for success or a failure whose
// recovery is none). The caller holds the state's load lock.
void RecordLoadFailure(const NativeState::LoadLock& state, const Status& status);

// A duration in milliseconds as the log writes it: decimal text with six digits after the point.
std::string MillisecondsText(double milliseconds);
std::string MillisecondsText(std::chrono::steady_clock::duration elapsed);

}  // namespace quorbelix::native::runtime::internal
