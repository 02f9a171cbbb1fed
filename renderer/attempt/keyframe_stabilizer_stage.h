#pragma once
// The keyframe stabilizer of a render attempt, after the edited decode was committed as current:
// every keyframe share of the frame is prepared into a generation (keyframe_generation.h) or
// rejected with its reason, the accepted ones get their flow workers (keyframe_workers.h, one
// joinable thread each, all joined before anything they wrote is read), and the accepted
// generations are blended into the current decode's four payloads within the Stabilize Region
// (keyframe_payloads.h). In the same pass the stage builds the keyframe amount map, the carried
// edit flow (when UHD source preservation and the edit are active) and the carried registration
// (when the automatic mouth source also asks for it), and writes one summary line:
//
//   render keyframe_stabilizer strength=… size_share=… placement=manual|every_n manual_keyframes=…
//   interval=… offset=… region=… expand=… softness=… region_coverage=… edit_flow_amount=…
//   face_amount=… registration_carried=0|1 depth_confidence=… shot=first,last unknown_boundaries=…
//   shares=offset:weight,… keyframe_frame_trust=f|none keyframes=accepted applied=0|1
//   elapsed_ms=… [ k<offset>=<base>:<fade>:<reason><text>:ms=<ms>]… [ registration=<message>]
//   [ rejected=offset<o>=<reason> …] status=ok|<message>
//
// A zero amount (the strength times the face's size share) blends nothing into any payload, map or
// flow, so such a stage prepares no keyframe and only writes its line (keyframes=0 applied=0).
//
// Publication: a retryable rejection, any non-zero worker counter or a failed interpolation makes
// the frame ineligible for the completed-result cache; a moving edit at the stage's entry skips it
// without a line and makes the frame ineligible too.
//
// Failures: a keyframe's failure is its reason, never an error. A cancellation ends the stage with
// code 1 (the attempt then stops through its cancellation path). A worker thread that cannot be
// started raises std::system_error "thread constructor failed" out of the stage, after every
// worker already started has joined; a worker body never lets anything escape (its failure is its
// keyframe's reason).
//
// Threading: the attempt's render worker thread; the workers write only their own slots. After
// the joins, the amount map, the carried edit flow and the carried registration are interpolated
// on tasks (imaging/task_group.h) while the payloads blend, and taken once the blend succeeded.
// The payloads are blended on a task started once every keyframe was prepared, from what the
// preparations wrote, while the workers run and then beside the carried estimates; that blend
// stands when the workers reject none of its keyframes, else the stage blends again after it has
// joined, so the outcome is the one of a blend after the joins.

#include <array>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/render_telemetry.h"
#include "core/status.h"
#include "renderer/attempt/attempt_state.h"
#include "renderer/attempt/keyframe_payloads.h"
#include "renderer/attempt/keyframe_workers.h"
#include "temporal/face_depth.h"
#include "temporal/keyframe_shares.h"

namespace quorbelix::native {

// The controls the summary line reports.
struct KeyframeStabilizerSettings {
  double strength = 0.0;  // Keyframe Stabilizer, percent
  bool manual = false;
  std::size_t manual_keyframes = 0;
  std::int32_t interval = 0;
  std::int32_t offset = 0;
  std::int32_t region = 0;
  double expand = 0.0;
  double softness = 0.0;
};

struct KeyframeStabilizerContext {
  KeyframeStabilizerSettings settings;
  double amount = 0.0;  // strength / 100 x KeyframeStabilizerSizeShare
  KeyframeShot shot;
  std::int32_t unknown_boundaries = 0;
  KeyframeShares shares;
  std::int64_t centre_frame = 0;

  bool moving = false;        // ClassifyEditMotion at the stage's entry
  bool inputs_ready = false;  // the working frame, the footage crop and the support map were made
  bool edit_flow_wanted = false;
  bool registration_wanted = false;

  // BuildCanonicalFaceDepth over the current landmarks into `depth`; the generations' motion fit
  // reads `depth` (empty after a failure).
  std::function<Status(FaceDepth& depth)> build_depth;
  FaceDepth depth;
  // Called once the depth is final and before the first keyframe is prepared, when keyframes are
  // prepared: starts their motion steps ahead (PrefetchKeyframeMotion). May be empty.
  std::function<void()> measure_ahead;

  // The preparation, workers and cancellation of RunKeyframeStage; shares and centre frame are set
  // from above.
  KeyframeStageContext stage;

  // The current decode's payloads in pair order (edited image, edited visibility, neutral image,
  // neutral visibility); they must outlive the stage.
  std::array<const std::vector<float>*, 4> payloads{};
  // Refines the blended edited face and builds the region mask from it; empty: no region mask.
  KeyframeRegionMaskStep region_mask;
  std::function<TelemetryTimePoint()> now;  // empty: the steady clock
};

struct KeyframeStabilizerOutcome {
  bool skipped = false;              // a moving edit: no line, no work
  bool publication_blocked = false;  // the frame may not be published as a completed result
  bool applied = false;              // the blend replaced the decode's payloads
  std::int32_t accepted = 0;
  std::array<std::vector<float>, 4> payloads;  // the blended payloads, when applied
  cv::Mat region_mask;                         // 512 x 512 CV_32FC1 or empty
  cv::Mat amount;                              // 512 x 512 CV_32FC1 or empty
  double region_coverage = 1.0;
  double face_amount = 0.0;
  double edit_flow_amount = 0.0;
  cv::Mat edit_flow;                  // 512 x 512 CV_32FC4: forward and backward carried edit flow, or empty
  cv::Mat edit_flow_weight;           // 512 x 512 CV_32FC1 or empty
  cv::Mat registration;               // 512 x 512 CV_32FC2 carried registration, or empty
  std::optional<double> frame_trust;  // when the current frame is an accepted keyframe
  Status status;                      // the interpolation's
  double elapsed_ms = 0.0;
  std::string line;
};

// The stage over its context. Returns code 1 when the attempt was cancelled meanwhile (no line);
// otherwise ok, with the outcome filled and the line written. Throws std::system_error when a
// worker thread cannot be started (after the joins).
Status RunKeyframeStabilizer(KeyframeStabilizerContext& context, KeyframeStabilizerOutcome& outcome);

// "<offset>:<final weight>" for each share, joined by commas.
std::string KeyframeSharesText(const KeyframeShares& shares, std::int64_t centre_frame);

// The attempt's stage: entry (a committed 512 decode with a neutral readiness), the moving test,
// the working frame, footage crop and support, the shares of the frame within its shot, then
// RunKeyframeStabilizer; the blended payloads and landmarks replace the decode's, and the keyframe
// records hold what later stages read.
StageResult StabilizeAttemptKeyframes(AttemptState& state);

// Starts making, on tasks, the stage's inputs that need only the converted current frame, the
// prepared face and the ledger (the face depth, the registration support, the footage crops and
// the keyframes' motion steps), kept in the state until the stage takes them. Call once the
// current frame is converted, before long work the stage follows (the UHD detail preparation).
// Nothing when keyframes cannot apply or tasks run sequentially; what comes out is the same
// either way.
void StartKeyframeInputsAhead(AttemptState& state);

// The current frame's 512 footage crop as the inputs started ahead for the prepared face the
// state holds now made it, offered for the frame given when that is the one they were made from;
// an empty matrix otherwise, or when they could not sample it (the caller then samples its own).
// Asks the state on the calling thread; what it returns may then be called on any thread, and
// waits while the inputs' task, which samples that crop first, has not settled it.
std::function<cv::Mat(const FloatRgbFrame&)> KeyframeFootageAhead(const AttemptState& state);

}  // namespace quorbelix::native
