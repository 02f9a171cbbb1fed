#pragma once
// Motion blur and UHD application in the render attempt, after temporal detail.
//
// - EstimateMotionAndReprojectUhd (the attempt's motion-blur slot) classifies the request's motion
//   once for both steps. When it is not moving and the plan's motion radius is at least 1, it
//   measures how the face moves in the crop between the previous and the next frame: the velocity
//   that the paste-back and generated detail blur along. Then, while UHD source preservation is
//   active, it re-projects the photograph's native detail onto the generated face
//   (ReprojectUhdDetail with component outputs): the pull field and the temporal correction go to
//   the paste-back, the weight maps and the feature map to generated detail, which runs next.
// - FinishUhdApplication (the UHD-application slot, after generated detail) closes the stage: the
//   source-only fallback, the stage's telemetry and line, and the feature-reference line.
//
// The reprojection runs before generated detail because generated detail works on its
// components; the stage's time and line span both.
//
// Failures other than cancellation degrade and make the frame ineligible for completed-result
// publication: no velocity means no motion blur, a failed or impossible reprojection means the
// plain generation is pasted; under the source-only pixel policy (with preservation above 0) a
// face without UHD detail is not pasted at all and the source stays in the output. Cancellation
// ends the attempt through the cancellation path: kEnd with the disposition left partial.
//
// Both stages pass an attempt through untouched when its edited decode was not committed as
// current or a completed result was replayed: the paste-back stage ends those.
//
// Threading: the attempt's render worker thread.

#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "core/status.h"
#include "detail/uhd/uhd_reprojection.h"
#include "renderer/attempt/attempt_state.h"

namespace quorbelix::native {

// The pieces of the two stages that tests replace; an empty one takes the production call.
struct MotionUhdServices {
  using Reproject = std::function<Status(const UhdDetailReprojectionInput&, std::vector<float>&,
                                         UhdDetailReprojectionDiagnostics*, const UhdDetailExecutionOptions&,
                                         const UhdDetailReprojectionOutputs&)>;
  Reproject reproject;  // ReprojectUhdDetail
  // The detail-sampling step: the neighbour's 512 crop at the current face's crop geometry, false
  // when there is none. Empty: the temporal stages' native detail crop.
  std::function<bool(AttemptState&, std::int32_t offset, cv::Mat& crop)> neighbour_crop;
  // The feature-trajectory step (at most once per attempt); false ends the attempt. Empty: the
  // attempt's own step.
  std::function<bool(AttemptState&)> feature_trajectory;
};

// Whether the UHD feature pixel policy takes only the source's own pixels: Automatic mouth with
// the automatic mouth source, and source-only eyes.
bool SourceOnlyPixelPolicy(const AttemptSettings& settings);

// "render motion_blur mode=<mode> shutter_angle=<angle> previous=0|1 next=0|1 velocity_ms=<ms>
// status=ok|<message>".
std::string MotionBlurLine(std::int32_t mode, double shutter_angle, bool previous, bool next,
                           double velocity_ms, const Status& status);

// The motion-blur slot: motion velocity, then the UHD reprojection (see the file comment).
StageResult EstimateMotionAndReprojectUhd(AttemptState& state, const MotionUhdServices& services = {});

// The UHD-application slot: closes the UHD application after generated detail.
StageResult FinishUhdApplication(AttemptState& state);

}  // namespace quorbelix::native
