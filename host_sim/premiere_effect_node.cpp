/*
 * Builds one GraphParam per presentation row; rows without a canonical control keep their initial
 * value.
 */
#include "host_sim/premiere_effect_node.h"

#include "host/adobe/host_access/parameter_tables.h"

namespace quorbelix::host_sim {

std::vector<GraphParam> EffectNodeParams() {
  std::vector<GraphParam> params(adobe::generated::kPresentationCount);
  for (std::size_t row = 0; row < params.size(); ++row) {
    const auto& presentation = adobe::generated::kPresentation[row];
    if (presentation.canonical_index == adobe::generated::kNoCanonicalIndex) continue;
    const auto& control = adobe::generated::kParameters[presentation.canonical_index];
    // For example, a default of 0.5 with a display scale of 100 is listed as 50.
    params[row].value = control.default_value * control.display_scale;
  }
  return params;
}

}  // namespace quorbelix::host_sim
