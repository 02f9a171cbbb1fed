#pragma once
// The canonical preparation of reference faces bound to a render attempt: reference decodes from
// the renderer's reference caches, else the crop prepared and decoded with the attempt's model
// set under its runtime lease, the landmarks refined on the decode, each step checked against the
// attempt's currency and the prepared-source cache epoch. The keyframe stabilizer and the
// enhanced-detail references both prepare their faces through it.
//
// Threading: the attempt's render worker thread; the bound functions hold references to the
// state and to the tables handed in, which must outlive the context.

#include <cstdint>
#include <map>
#include <vector>

#include "imaging/pixel_views.h"
#include "renderer/attempt/attempt_state.h"
#include "renderer/attempt/canonical_preparation.h"
#include "renderer/attempt/canonical_references.h"
#include "renderer/attempt/temporal_stages.h"

namespace quorbelix::native {

// The prepared source's landmarks in its 512 crop.
std::vector<Point2d> CropLandmarksOf(const PreparedSourceCache::Value& prepared);

// Fills `context` for the attempt: its caches, decoder, controls and decode key, neighbour times
// and edge-filled crops through `temporal`, the edge-fill plans by offset in `plans`, the counters
// in `counters`, and the model work over the attempt's model set.
void BindAttemptCanonicalPreparation(AttemptState& state, bool landmarks_required, TemporalStages& temporal,
                                     std::map<std::int32_t, EdgeFillPlanPtr>& plans,
                                     CanonicalReferenceCounters& counters,
                                     CanonicalPreparationContext& context);

}  // namespace quorbelix::native
