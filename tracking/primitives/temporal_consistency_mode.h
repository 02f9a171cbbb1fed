#pragma once
// The "Temporal Consistency" render control ("Off", "Standard", "Strong"; index 0, 1, 2,
// default "Off") and how many frames of context on each side of the current frame it reads.

#include <cstdint>

#include "core/status.h"

namespace quorbelix {

enum class TemporalConsistencyMode : std::int32_t {
  kOff = 0,
  kStandard = 1,
  kStrong = 2,
};

// Stores an index in 0..2 in `mode`; any other index answers code 7 "Temporal Consistency index
// must be in [0,2]." and leaves `mode` as it was.
Status ValidateTemporalConsistencyMode(std::int32_t index, TemporalConsistencyMode& mode);

// Frames of context on each side: off 0, standard 2, strong 4; with `reduced_context`, 1 for
// standard and strong and 0 for off. A value outside the enumeration counts as off.
std::int32_t TemporalAnalysisRadius(TemporalConsistencyMode mode, bool reduced_context);

}  // namespace quorbelix
