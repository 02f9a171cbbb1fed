#pragma once
// The parameters of the effect's operator node in a simulated Premiere Pro sequence graph, as
// Premiere lists them: the 109 host rows in panel order (node parameter i is host row i + 1),
// each control's value in host units (canonical × display scale), the other rows 0.

#include <vector>

#include "host_sim/premiere_graph.h"

namespace quorbelix::host_sim {

// Every control at its default.
std::vector<GraphParam> EffectNodeParams();

}  // namespace quorbelix::host_sim
