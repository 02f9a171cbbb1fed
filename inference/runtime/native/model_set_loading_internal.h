#pragma once
// Failure recording shared by model-set loading and the coordinated load. Not part of the
// interface.

#include "core/status.h"
#include "inference/runtime/native/native_state.h"

namespace quorbelix::native::runtime::internal {

// Records a failed load on the state with its back-off (nothing for success or a failure whose
// recovery is none). The caller owns the state exclusively or holds its load mutex.
void RecordLoadFailure(NativeState& state, const Status& status);

}  // namespace quorbelix::native::runtime::internal
