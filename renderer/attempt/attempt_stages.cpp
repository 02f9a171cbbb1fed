/*
 * Binds each stage slot of the attempt to the function that does the work in production. The table
 * only stores the functions; the attempt calls them later, passing the same AttemptState from one
 * to the next.
 */
#include "renderer/attempt/attempt_stages.h"

#include "renderer/attempt/attempt_paste.h"
#include "renderer/attempt/attempt_state.h"
#include "renderer/attempt/detail_consistency_stage.h"
#include "renderer/attempt/generated_detail_stage.h"
#include "renderer/attempt/keyframe_stabilizer_stage.h"
#include "renderer/attempt/reliability_hold_stage.h"
#include "renderer/attempt/uhd_application_stage.h"

namespace quorbelix::native {

// An empty stage is skipped without an error, so a slot left out here would silently drop its
// work. The load and coordinator hooks are left empty on purpose, which selects the process's own
// load coordinator.
AttemptStages ProductionAttemptStages() {
  AttemptStages stages;
  stages.fast_paths = RunResultFastPaths;
  stages.localisation = LocaliseFace;
  stages.source_preparation = PrepareAttemptSource;
  stages.uhd_decisions = DecideUhdDetail;
  stages.neighbours = AcquireNeighbourWindow;
  stages.reliability_hold = HoldAttemptReliability;
  stages.completed_lookup = ReplayCompletedResult;
  stages.neutral_decode = DecodeNeutral;
  stages.edited_decode = DecodeEdited;
  stages.keyframes = StabilizeAttemptKeyframes;
  stages.detail_consistency = RunDetailConsistency;
  stages.motion_blur = [](AttemptState& state) { return EstimateMotionAndReprojectUhd(state); };
  stages.generated_detail = GenerateFeatureDetail;
  stages.uhd_application = FinishUhdApplication;
  stages.paste_back = PasteBackFace;
  stages.publication = PublishCompletedFace;
  stages.completion = CompleteAttempt;
  return stages;
}

}  // namespace quorbelix::native
