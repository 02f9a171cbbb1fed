#pragma once
// The temporal detail step of the render attempt, after the keyframe stabilizer and before motion
// blur: makes the edited face's detail agree with the neighbouring frames' (detail consistency),
// smooths the generated face's alignment over the neighbours and runs the feature trajectory.
//
// In order:
// - The gate. The step works only with an edit, detail consistency or the feature trajectory
//   active, a neutral decode from this attempt's decoder and a 512 decode. A neutral decode of
//   another decoder writes "render detail_consistency fallback=neutral-decoder-mismatch" and
//   makes the frame ineligible for the completed-result cache; every other skip is silent.
// - The neighbour walk (WalkDetailNeighbours) over the window's entries, each neighbour accepted
//   or rejected with one word ("render detail_consistency neighbor=<offset> rejected=<reason>").
// - The alignment smoothing over the accepted neighbours, clipped to the current shot.
// - The feature trajectory, once per attempt (the UHD application calls it again when this step
//   was skipped; the second call returns at once).
// - Detail consistency (StabilizeDetailOutput) while it is active: its detail becomes the current
//   generation and its support the paste support; its transfer field and source flows are
//   handed on (detail_consistency_records.h). An error or a retryable failure makes the frame ineligible for
//   publication.
// - "render stage=temporal_detail elapsed_ms=… neighbors=…" and the release of the ledger's
//   frames, whenever the feature trajectory succeeded.
//
// A cancellation at any checkpoint ("neighbour-acquisition", "feature-geometry",
// "detail-consistency", or the feature trajectory's staleness) ends the attempt at once without
// setting a disposition (it stays partial, so the retry loop runs the attempt again). Neighbour
// problems never fail the attempt.
//
// Threading: the attempt's render worker thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "renderer/attempt/attempt_state.h"
#include "renderer/attempt/detail_neighbours.h"
#include "renderer/attempt/feature_trajectory_stage.h"
#include "tracking/primitives/shot_signature.h"

namespace quorbelix::native {

// What the neighbour window gives the walk: its entries and the services over them, bound into
// the walk's context (the step fills the radii, decisions, current crop, decoder and cancellation
// first), the current shot and frame index, and what the bound functions use, held until the step
// ends.
struct DetailNeighbourSources {
  DetailNeighbourWalkContext walk;
  ShotRange shot;
  std::int64_t frame_index = 0;
  std::shared_ptr<void> keep;
};
using DetailNeighbourBinding = std::function<void(AttemptState&, DetailNeighbourSources&)>;

// The attempt's own binding: the current frame index, the clip as the shot, and the controls
// sampled at a neighbour's time compared with the current ones. The window contributes no entries
// while the attempt gathers no neighbour frames.
void BindAttemptDetailNeighbours(AttemptState& state, DetailNeighbourSources& sources);

// The services of the step; each empty one takes the attempt's own.
struct DetailConsistencyServices {
  DetailNeighbourBinding neighbours;     // BindAttemptDetailNeighbours
  DetailStabilizer stabilize;            // StabilizeDetailOutput
  FeatureGeometryStabilizer trajectory;  // StabilizeTemporalFeatureGeometry
  std::function<TelemetryTimePoint()> now;
};

// The step with the given services, for the attempt's stage table.
AttemptStage DetailConsistencyStage(DetailConsistencyServices services);
// The step with the attempt's own services.
StageResult RunDetailConsistency(AttemptState& state);

// The feature trajectory of the attempt over `neighbours` (see feature_trajectory_stage.h); it
// runs at most once per attempt and, on success, replaces the current generation (the edited
// decode's image and visibility) with the stabilised one. False when the attempt must stop: it
// was cancelled or went stale; with UHD source preservation and source-only feature pixels the
// source has then been put back into the output.
bool RunAttemptFeatureTrajectory(AttemptState& state, std::span<const EnhancedNeighborInput> neighbours,
                                 const FeatureGeometryStabilizer& stabilize = {});

}  // namespace quorbelix::native
