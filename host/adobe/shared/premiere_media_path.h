#pragma once
// The media file of the Premiere clip under an instance, as the instance's rights source: the
// clip's file name from the utility suite, made absolute (or checked) through the sequence graph.
//
// Runs on host threads; suites are acquired for each use and released before it returns. The
// process-wide counters of its lines (last graph status, the once-only lookup line) are atomic.

#include <filesystem>

#include "host/adobe/shared/premiere_graph.h"
#include "platform/host_sdk/effect_api.h"

namespace quorbelix::adobe {

class ProductionEffectState;

// The clip's media file; empty when it cannot be learnt. When `graph` is given, or the host's
// file name is not absolute, the sequence graph is walked (with `state` and the three flags
// passed on unchanged) and its observed media path is the answer; the walk's record is copied to
// `graph` when one is given. Writes "adobe source lookup file_error=…" or "…string_error=…" for a
// failed lookup, "adobe source graph status=…" when the graph status changes, and once per
// process "adobe source lookup bytes=… absolute=… locator=…".
std::filesystem::path QueryMediaPath(const PF_InData* in_data, PremiereGraphSource* graph,
                                     ProductionEffectState* state, bool read_instance_data, bool want_clock,
                                     bool current_segment_only);

}  // namespace quorbelix::adobe
