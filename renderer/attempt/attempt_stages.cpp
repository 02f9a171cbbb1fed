#include "renderer/attempt/attempt_stages.h"

#include "renderer/attempt/attempt_paste.h"
#include "renderer/attempt/attempt_state.h"
#include "renderer/attempt/detail_consistency_stage.h"
#include "renderer/attempt/generated_detail_stage.h"
#include "renderer/attempt/keyframe_stabilizer_stage.h"
#include "renderer/attempt/reliability_hold_stage.h"
#include "renderer/attempt/uhd_application_stage.h"

namespace quorbelix::native {

AttemptStages ProductionAttemptStages() {
  AttemptStages stages;
  stages.fast_paths = RunResultFastPaths;
  stages.localisation = LocaliseFace;
  stages.source_preparation = PrepareAttemptSource;
  stages.uhd_decisions = DecideUhdDetail;
  stages.neighbours = AcquireNeighbourWindow;

  // The reliability hold goes here.
  stages.reliability_hold = HoldAttemptReliability;

  stages.completed_lookup = ReplayCompletedResult;
  stages.neutral_decode = DecodeNeutral;
  stages.edited_decode = DecodeEdited;

  // The keyframe stabilizer goes here.
  stages.keyframes = StabilizeAttemptKeyframes;

  // Detail consistency goes here.
  stages.detail_consistency = RunDetailConsistency;

  // Motion blur goes here.
  stages.motion_blur = [](AttemptState& state) { return EstimateMotionAndReprojectUhd(state); };

  // Generated detail goes here.
  stages.generated_detail = GenerateFeatureDetail;

  // UHD detail application goes here.
  stages.uhd_application = FinishUhdApplication;

  stages.paste_back = PasteBackFace;
  stages.publication = PublishCompletedFace;
  stages.completion = CompleteAttempt;
  return stages;
}

}  // namespace quorbelix::native
