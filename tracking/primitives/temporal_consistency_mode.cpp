/*
 * Turns a raw control index into a checked mode, and a mode into a context radius in frames.
 */
#include "tracking/primitives/temporal_consistency_mode.h"

namespace quorbelix {

Status ValidateTemporalConsistencyMode(std::int32_t index, TemporalConsistencyMode& mode) {
  if (index < 0 || index > 2) {
    return Status::Error(StatusCode::kInvalidArgument, "Temporal Consistency index must be in [0,2].");
  }
  // The range check above guarantees a named enumerator here, so a new mode needs that bound
  // widened too.
  mode = static_cast<TemporalConsistencyMode>(index);
  return Status::Ok();
}

std::int32_t TemporalAnalysisRadius(TemporalConsistencyMode mode, bool reduced_context) {
  switch (mode) {
    case TemporalConsistencyMode::kStandard: return reduced_context ? 1 : 2;
    case TemporalConsistencyMode::kStrong: return reduced_context ? 1 : 4;
    case TemporalConsistencyMode::kOff: break;
  }
  return 0;
}

}  // namespace quorbelix
