#pragma once
// The first half of the keyframe stabilizer: for each keyframe that contributes to the current
// frame, find its face, check that it is the same face and that its footage agrees with the
// current footage, fit the motion between the two crops, weigh how far the keyframe footage can
// be trusted, obtain the keyframe's reference decodes and build the map that carries the keyframe
// decode into the current crop. The result is one KeyframeGeneration per keyframe, or one
// rejection word (classified retryable or final by detail::IsRetryableReferenceRejection):
//
//   "unavailable"          no detail products for the offset, even from the frame ledger
//   classification word    the keyframe frame's face could not be used (neighbour geometry)
//   "face-association"     the keyframe face's crop centre or size does not match (membership 0)
//   "detail-sampling"      the keyframe footage could not be sampled in the current crop
//   "appearance"           the keyframe footage disagrees with the current footage (membership 0)
//   "flow"                 the detail flow between the two footage crops failed
//   "flow-confidence"      the flow confidence came back empty
//   motion-fit("message")  the motion fit failed with that message (final)
//   "footage-trust"        the footage trust failed
//   "decode-or-provider"   the reference decodes failed for a reason other than cancellation
//   "map"                  the generation map failed
//   "cancelled"            the render was cancelled or became stale meanwhile
//
// The functions work over an explicit context of the attempt's inputs; the attempt binds its
// neighbour geometry, frame ledger, detail crops, reference preparation and staleness test into
// the context's functions. Nothing throws for a bad keyframe: every failure is its reason.
//
// Threading: the render worker thread. The keyframe workers (keyframe_workers.h) may meanwhile run
// on generations prepared earlier; preparation touches only its own generation. The motion steps
// may be measured ahead on tasks (KeyframeMotionPrefetch).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/render_telemetry.h"
#include "core/status.h"
#include "imaging/crop_transform.h"
#include "imaging/row_blocks.h"
#include "renderer/attempt/canonical_preparation.h"
#include "renderer/attempt/detail_flow_prefetch.h"
#include "renderer/attempt/neighbour_geometry.h"
#include "renderer/detail_frame_ledger.h"
#include "temporal/face_depth.h"
#include "temporal/keyframe_motion.h"
#include "temporal/keyframe_shares.h"

namespace quorbelix::native {

// The ledger bit of frames kept for the keyframe stabilizer.
inline constexpr DetailStage kKeyframeStabilizerStage = 8;

// One keyframe's contribution to the current frame. The attempt sizes its vector of generations
// before the stage starts, so that each keeps its address while a worker writes into it.
struct KeyframeGeneration {
  std::int32_t offset = 0;  // keyframe frame minus the centre frame
  double weight = 0.0;      // share weight x association x appearance; set only on success
  CanonicalFeatureInput input;
  cv::Mat generation_map;      // 512 x 512 CV_32FC2: where each current-crop pixel reads the keyframe
  cv::Mat trust_mask;          // 512 x 512 CV_32FC1 or empty (full trust)
  cv::Mat edit_flow_forward;   // 512 x 512 CV_32FC2 or empty (keyframe_workers.h)
  cv::Mat edit_flow_backward;  // 512 x 512 CV_32FC2 or empty
  cv::Mat registration;        // 512 x 512 CV_32FC2 or empty
};

// ---- The keyframes a render needs ----

// What the attempt decided when it planned its declared frame window.
struct KeyframeFrameRequest {
  bool fractional = false;  // Temporal Consistency on and a fractional time within a frame of the clip
  double render_time = 0.0;
  KeyframeShot shot{1, 0};
  std::int64_t centre_frame = 0;
};

// [ceil(first), floor(last)] when both ends are finite, of magnitude below 9e15 and in order; an
// empty shot (1, 0) otherwise.
KeyframeShot KeyframeShotForClip(double clip_first, double clip_last);

// Empties `frames`. Fractional: KeyframeCandidateFramesAtTime at the render time. Otherwise the
// frames of KeyframeCandidatesForFrame at the centre frame, in share order, when it succeeds.
// Returns the called function's result.
bool CollectKeyframeFrames(const KeyframeFrameRequest& request, const KeyframePlacement& placement,
                           std::vector<std::int64_t>& frames);

// ---- The diagnostic text ----

// A generation's motion diagnostics before its fit: every value 0 but fit_confidence and
// support_mean, which are 1.
KeyframeMotionDiagnostics StartingKeyframeMotionDiagnostics();

// What the text of a generation reports; the starting values are those of a keyframe whose
// memberships, motion and trust were not computed yet.
struct KeyframeGenerationFigures {
  double association = 0.0;
  double appearance = 0.0;
  KeyframeMotionDiagnostics motion = StartingKeyframeMotionDiagnostics();
  double mean_trust = 1.0;
};

// "association:appearance:fit_confidence:mean_trust:support_mean", six decimals each.
std::string DescribeKeyframeGeneration(const KeyframeGenerationFigures& figures);

// The reason of a failed motion fit: motion-fit("<message>").
std::string KeyframeMotionFitReason(std::string_view message);

// ---- Preparing a generation ----

// EstimateRefinedDetailFlow's call, for tests to replace.
using KeyframeFlowEstimator = DetailFlowEstimator;
// DetailFlowConfidence's call, for tests to replace.
using KeyframeFlowConfidence = std::function<cv::Mat(const cv::Mat& current, const cv::Mat& keyframe,
                                                     const cv::Mat& forward, const cv::Mat& backward)>;

class KeyframeMotionPrefetch;

struct KeyframeGenerationContext {
  // ---- Keyframe geometry ----
  // The neighbour geometry's products by offset (must not be null) and the call that builds an
  // offset's products from a frame (BuildNeighbourDetailProducts), which fills that map.
  std::map<std::int32_t, DetailProducts>* detail_products = nullptr;
  std::function<void(std::int32_t offset, const cv::Mat& frame, const std::string& label)> build_products;
  // Its two parts (ClassifyNeighbourDetailProducts, then SampleNeighbourDetailCrop), which let a
  // motion step measured ahead start before the keyframe's 512 crop, read only by the reference
  // decodes, is sampled. When either is empty, build_products serves.
  std::function<void(std::int32_t offset, const cv::Mat& frame, const std::string& label)> classify_products;
  std::function<void(std::int32_t offset, const cv::Mat& frame)> sample_products_crop;
  DetailFrameLedger* ledger = nullptr;  // may be null
  bool tracking = false;                // the attempt tracks the face
  // ClassifyNeighbourGeometry of the current frame, used when the attempt does not track.
  std::function<std::optional<std::string>(const DetailNeighborStorage&, NeighbourFrameGeometry&)> classify;
  cv::Mat current_frame;  // float RGB
  std::string current_label;
  std::vector<Point2d> current_landmarks;  // 203, frame pixels
  EdgeFillPlanPtr current_plan;            // may be null
  CropTransform current_crop;
  std::map<std::int32_t, EdgeFillPlanPtr>* plans = nullptr;  // the plan table; may be null

  // ---- Motion and trust ----
  cv::Mat footage;  // the current footage crop (SampleCurrentFootageCrop), 512 x 512 RGB floats
  cv::Mat support;  // the current registration support, 512 x 512 one-channel floats
  std::function<bool(std::int32_t offset, const cv::Mat* frame, cv::Mat& out)>
      native_detail_crop;                             // NativeDetailCropForOffset
  std::function<bool(std::int32_t)> in_current_shot;  // NeighbourInCurrentShot
  bool* complete = nullptr;                           // the completeness flag; may be null
  const FaceDepth* depth = nullptr;                   // the stage's face depth; may be null
  std::function<bool()> stale;                        // AttemptIsStale
  KeyframeFlowEstimator estimate_flow;                // empty: EstimateRefinedDetailFlow
  KeyframeFlowConfidence flow_confidence;             // empty: DetailFlowConfidence
  // Motion steps measured ahead (PrefetchKeyframeMotion); a motion step takes its outcome from
  // here when one was measured from the same crops, support and depth. May be null.
  KeyframeMotionPrefetch* prefetched = nullptr;

  // ---- Reference decodes ----
  std::function<Status(const cv::Mat& frame, std::span<const Point2d> landmarks, const CropTransform& crop,
                       std::int32_t offset, CanonicalFeatureInput& input, CanonicalUse use)>
      sample_and_prepare;  // SampleAndPrepareCanonicalFeatureInput
  std::function<Status(const CanonicalCrops& crops, std::span<const Point2d> landmarks,
                       const CropTransform& crop, std::int32_t offset, CanonicalFeatureInput& input,
                       CanonicalUse use)>
      prepare;  // PrepareCanonicalFeatureInput

  std::function<TelemetryTimePoint()> now;  // empty: the steady clock
};

// The motion and trust step between the current footage crop and a keyframe footage crop: the
// refined detail flow (cancelled by the staleness test), its confidence, the regularised motion
// fit over `support` with the stage's depth and the footage trust, which multiplies into
// `trust`. Returns the empty text or the reason. `diagnostics` is written by the motion fit only
// on its success; `mean_trust` by the footage trust.
std::string EstimateKeyframeFlow(const KeyframeGenerationContext& context, const cv::Mat& current,
                                 const cv::Mat& keyframe, const cv::Mat& support, cv::Mat& regularized,
                                 cv::Mat& trust, KeyframeMotionDiagnostics& diagnostics, double& mean_trust);

// What one motion step gives (EstimateKeyframeFlow's outputs), measured where it is needed or
// ahead. Each flag says whether the step reached the point where it writes that output.
struct KeyframeMotionStep {
  std::string reason;   // empty: success
  bool fitted = false;  // the motion fit ran: `regularized` and `trust` replace the outputs
  cv::Mat regularized;
  cv::Mat trust;
  bool diagnostics_set = false;  // the fit succeeded
  KeyframeMotionDiagnostics diagnostics;
  bool mean_set = false;  // the footage trust succeeded
  double mean_trust = 1.0;
};

// Motion steps measured ahead, each on a task of its own (detail/dense_flow_tasks.h), while the
// keyframes are prepared in turn: the refined flow, its confidence, the motion fit and the footage
// trust between the current footage and a keyframe's (or a neighbour's) footage. The step that
// needs one takes the one measured from the same two crops and support (compared by content) and
// the same depth, waiting for that measurement alone, or measures it itself when none was; the
// outcome is the same either way, so only the time changes. The stabilizer scratch peak a
// measurement raised on its task's thread is raised on the taking thread.
//
// Threading: Start and Take on one thread (the render worker's), or Start on another whose
// work is joined before the prefetch is adopted. The context's flow, confidence
// and staleness calls must be safe on any thread; the images and the depth must not change until
// the measurements are joined.
class KeyframeMotionPrefetch {
 public:
  KeyframeMotionPrefetch();
  ~KeyframeMotionPrefetch();  // joins every measurement
  KeyframeMotionPrefetch(const KeyframeMotionPrefetch&) = delete;
  KeyframeMotionPrefetch& operator=(const KeyframeMotionPrefetch&) = delete;

  // Starts the motion step from `current` to `keyframe` over `support` with the context's flow,
  // confidence, staleness test and depth, unless one from the same inputs was started already.
  void Start(const KeyframeGenerationContext& context, const cv::Mat& current, const cv::Mat& keyframe,
             const cv::Mat& support);
  // The step measured from these inputs (its measurement is joined first, on this thread,
  // rethrowing what the task threw); false when none was started for them. Its images are shared
  // with the measurement and with every other take of it: read-only.
  bool Take(const FaceDepth* depth, const cv::Mat& current, const cv::Mat& keyframe, const cv::Mat& support,
            KeyframeMotionStep& out);
  std::size_t started() const { return entries_.size(); }

  // Takes over the steps `earlier` started (on another thread, joined since), as steps with
  // `depth`, whose values must equal those the steps' own depth held. Each is held back until a
  // Start from the same inputs asks for it; DropUnasked joins and drops the others, with what
  // they recorded, so that only the steps the stage would have started count.
  void Adopt(KeyframeMotionPrefetch& earlier, const FaceDepth* depth);
  void DropUnasked() noexcept;
  // Joins and drops every step, with what they recorded (steps made ahead that nobody adopted).
  void Drop() noexcept;

 private:
  struct Entry;
  Entry* Find(const FaceDepth* depth, const cv::Mat& current, const cv::Mat& keyframe,
              const cv::Mat& support) const;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// Starts, on `prefetch`, the motion steps the keyframes at `offsets` will take: for a keyframe of
// another frame its footage against the current footage, for the current frame its in-shot
// neighbours' footage, each over the current support with the context's depth (which must be
// final). It runs the geometry and sampling steps of the preparation first, so a keyframe that
// will be rejected before its motion step measures nothing. Does nothing while tasks run
// sequentially (the preparation then measures each step in turn).
void PrefetchKeyframeMotion(KeyframeGenerationContext& context, std::span<const std::int32_t> offsets,
                            KeyframeMotionPrefetch& prefetch);

// Prepares the generation of the keyframe at `offset` with share weight `weight` into `out`
// (reset first) and writes its diagnostic text (":carry_ms=" and ":decode_ms=" appended as the
// steps pass). Returns the empty text on success, else the reason. The current frame as its own
// keyframe (offset 0) has memberships 1 and a trust mask averaged over its in-shot neighbours -1
// and +1; a neighbour whose flow fails clears the completeness flag but never rejects it.
std::string PrepareKeyframeGeneration(KeyframeGenerationContext& context, std::int32_t offset, double weight,
                                      KeyframeGeneration& out, std::string& diagnostics);

}  // namespace quorbelix::native
