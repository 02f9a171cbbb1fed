#pragma once
// What every project-state fuzzer checks of a record its parser accepted: written back it is the
// canonical version 3 record, which parses to the same state.

#include <vector>

#include "host/adobe/shared/project_state.h"

namespace quorbelix::adobe {

inline void CheckAcceptedState(const ProjectState& state) {
  const std::vector<std::uint8_t> canonical = SerializeProjectState(state);
  ProjectState again;
  if (canonical.empty() || !ParseProjectState(canonical, again) || !(again == state)) __builtin_trap();
  if (SerializeProjectState(again) != canonical) __builtin_trap();
}

}  // namespace quorbelix::adobe
