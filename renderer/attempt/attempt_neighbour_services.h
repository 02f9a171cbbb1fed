#pragma once
// What the attempt's stages that read neighbouring frames share beside the attempt's own records:
// the frames and analyses of the temporal stages, the neighbours' geometry (their products and
// frame-edge fill plans by offset) and the preparation of their reference decodes. The keyframe
// stabilizer and the detail-consistency neighbour walk bind their contexts over it; both count
// their references into the attempt's one set of feature-reference counters.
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
  explicit AttemptNeighbourServices(AttemptState& state) : temporal(AttemptTemporalStages(state)) {}
  AttemptNeighbourServices(const AttemptNeighbourServices&) = delete;
  AttemptNeighbourServices& operator=(const AttemptNeighbourServices&) = delete;
  TemporalStages& temporal;             // the attempt's, with its neighbour window and ledger
  NeighbourGeometryContext neighbours;  // its products and plan table by offset
  CanonicalPreparationContext canonical;

  // SampleAndPrepareCanonicalFeatureInput and PrepareCanonicalFeatureInput over `canonical`.
  CanonicalSampleAndPrepare SampleAndPrepare();
  CanonicalPrepare Prepare();
};

// The attempt's own neutral decode as a decode record, made once from the neutral the prepared
// source published when its decoder is the attempt's current one; null without an edited decode
// or such a neutral.
std::shared_ptr<const inference::LivePortraitDecodeResult> AttemptOwnNeutral(AttemptState& state);

// The reference decodes of a frame: from the renderer's reference caches, else prepared and
// decoded with the attempt's model set under its runtime lease, counted in the attempt's
// feature-reference counters; `landmarks_required` as the preparation context takes it. Offset 0 at
// the attempt's own time reuses the attempt's own decodes; the sampled crops of every offset are
// kept as the attempt's anchor crops; the attempt's frame-local flags choose the spatial cache.
void BindCanonicalPreparation(AttemptState& state, bool landmarks_required,
                              AttemptNeighbourServices& services);

// Whether the feature trajectory consumes neighbours (it runs, or the render preserves the
// source): the landmark requirement of the reference preparation of the detail walk and of the
// enhanced-detail loader. Their references are shared by key with each other and with later
// renders, so both must store landmarks refined on the decoded face, not the crop's own.
bool TrajectoryConsumesNeighbours(const AttemptState& state);

// The current frame's and its neighbours' faces through the attempt's single-frame analyses (or
// its tracker when the frame was localised by tracking and the tracker's query is bound), their
// frame-edge fill and native detail crops.
void BindNeighbourGeometry(AttemptState& state, AttemptNeighbourServices& services);

}  // namespace quorbelix::native
