#pragma once
// What the attempt's stages that read neighbouring frames share beside the attempt's own records:
// the frames and analyses of the temporal stages, the neighbours' geometry (their products and
// frame-edge fill plans by offset) and the preparation of their reference decodes, with its
// counters. The keyframe stabilizer and the detail-consistency neighbour walk bind their contexts
// over it.
//
// Threading: the attempt's render worker thread; the bound functions capture the attempt's state
// and these services by reference, so both must outlive every call.

#include "renderer/attempt/attempt_state.h"
#include "renderer/attempt/canonical_preparation.h"
#include "renderer/attempt/canonical_references.h"
#include "renderer/attempt/neighbour_geometry.h"
#include "renderer/attempt/temporal_stages.h"

namespace quorbelix::native {

struct AttemptNeighbourServices {
  explicit AttemptNeighbourServices(AttemptState& state) : temporal(state) {}
  TemporalStages temporal;
  NeighbourGeometryContext neighbours;  // its products and plan table by offset
  CanonicalPreparationContext canonical;
  CanonicalReferenceCounters counters;

  // SampleAndPrepareCanonicalFeatureInput and PrepareCanonicalFeatureInput over `canonical`.
  CanonicalSampleAndPrepare SampleAndPrepare();
  CanonicalPrepare Prepare();
};

// The reference decodes of a frame: from the renderer's reference caches, else prepared and
// decoded with the attempt's model set under its runtime lease; `landmarks_required` as the
// preparation context takes it.
void BindCanonicalPreparation(AttemptState& state, bool landmarks_required,
                              AttemptNeighbourServices& services);

// The current frame's and its neighbours' faces through the attempt's single-frame analyses (or
// its tracker when it tracks the face), their frame-edge fill and native detail crops.
void BindNeighbourGeometry(AttemptState& state, AttemptNeighbourServices& services);

}  // namespace quorbelix::native
