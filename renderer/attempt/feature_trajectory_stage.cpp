/*
 * Works out the source, neutral and edited face landmarks of one render attempt in a shared crop
 * space, then has the edited image and its visibility map stabilised against the neighbouring
 * frames. RunFeatureTrajectoryStage drives the rest: gate, optional landmark refinement,
 * registration shift, neighbour observations, then one of two stabilising paths and adoption of
 * the result. FeatureTrajectoryState carries landmarks and payload pointers between these steps,
 * and the helpers change it in place. Staleness is tested again around the slow calls, and a false
 * return means the attempt ends, while failures only clear the completeness flag.
 */
#include "renderer/attempt/feature_trajectory_stage.h"

#include <chrono>
#include <cstdlib>
#include <utility>

#include "core/diagnostic_log.h"
#include "imaging/matrix3.h"

namespace quorbelix::native {
namespace {

// 786,432 floats. AdoptStabilisedPayloads copies this many from the result, so the value has to
// agree with the side of 512 and the three channels checked there.
constexpr std::size_t kImageFloats = 512 * 512 * 3;
constexpr std::size_t kMapFloats = 64 * 64;

using NeutralReadiness = PreparedSourceCache::Value::NeutralReadiness;

// The steady clock is monotonic, so a change of system time cannot distort the measured intervals.
TelemetryTimePoint Now(const FeatureTrajectoryContext& context) {
  return context.now ? context.now() : std::chrono::steady_clock::now();
}

// An attempt without a staleness test counts as current.
bool Stale(const FeatureTrajectoryContext& context) { return context.stale && context.stale(); }

// The neutral decode's refined landmarks, kept as (x, y) float pairs.
std::vector<Point2d> NeutralLandmarks(const NeutralReadiness& neutral) {
  std::vector<Point2d> points;
  points.reserve(neutral.features.size() / 2);
  // Testing i + 1 keeps the read inside the array: with 5 values the pairs (0, 1) and (2, 3) are
  // taken and the unpaired fifth is dropped.
  for (std::size_t i = 0; i + 1 < neutral.features.size(); i += 2) {
    points.push_back({neutral.features[i], neutral.features[i + 1]});
  }
  return points;
}

// A payload viewed as a side x side float image (read only), or empty when it has another size.
cv::Mat ViewPayload(const std::vector<float>* payload, int side, int channels) {
  // Each factor is widened before multiplying, so the product is formed in size_t and not in int.
  const std::size_t floats =
      static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * static_cast<std::size_t>(channels);
  if (payload == nullptr || payload->size() != floats) return {};
  // The Mat borrows the vector's memory without copying it. The vector must outlive the view and
  // must not be resized meanwhile, and the const_cast is only sound while nobody writes through
  // the view.
  return cv::Mat(side, side, CV_32FC(channels), const_cast<float*>(payload->data()));
}

// Continuity matters because the caller copies the pixels as one run from the first row; padding
// between rows would end up in the payload.
bool HoldsFloats(const cv::Mat& image, int type, int side) {
  return image.type() == type && image.rows == side && image.cols == side && image.isContinuous();
}

void Shift(std::vector<Point2d>& points, const Point2d& shift) {
  for (Point2d& p : points) {
    p.x -= shift.x;
    p.y -= shift.y;
  }
}

// Refines the edited crop's landmarks under the lease. False when the attempt went stale.
bool RefineEditedLandmarks(const FeatureTrajectoryContext& context, FeatureTrajectoryState& state,
                           bool& complete) {
  // Without a usable image nothing is refined and edited_landmarks stays as it was; if it is
  // empty, the stage stops before stabilisation.
  if (state.edited_image == nullptr || state.edited_image->size() != kImageFloats) return true;
  // Taken before the lease is requested, so the logged time includes waiting for it.
  const TelemetryTimePoint requested = Now(context);
  Status status;
  {
    // The inner block limits the lease to the refinement. Waiting for it can take long, so
    // staleness is tested once it is held and before the model is used.
    const std::shared_ptr<void> lease = context.acquire_lease ? context.acquire_lease() : nullptr;
    if (Stale(context)) return false;
    status = context.refine ? context.refine(state.edited_image->data(), state.source_crop_landmarks,
                                             state.edited_landmarks)
                            : Status::Error(StatusCode::kFailedPrecondition, "No landmark refiner.");
  }
  if (Stale(context)) return false;
  if (!status.ok()) {
    // Partly written points must not be used; the empty list also makes the stage return before it
    // gathers neighbours.
    state.edited_landmarks.clear();
    complete = false;
  }
  WriteDiagnosticLogLine("render uhd_feature_landmarks tier=edited elapsed_ms=" +
                         std::to_string(TelemetryIntervalMs(requested, Now(context))) +
                         " status=" + (status.ok() ? std::string("ok") : status.message));
  return true;
}

// The source-trajectory path (the footage, the observations of the neighbours' own source crops
// and the reconstruction). Writes its line whatever happened; `result` holds the stabilised
// geometry on success.
Status ReconstructTrajectory(const FeatureTrajectoryContext& context, FeatureTrajectoryState& state,
                             const std::vector<Point2d>& neutral_landmarks, const Point2d& shift,
                             std::span<const TemporalFeatureObservation> observations, const cv::Mat& image,
                             const cv::Mat& map, bool& complete, TemporalFeatureGeometryResult& result) {
  cv::Mat footage;
  Status status = context.footage_crop
                      ? context.footage_crop(footage)
                      : Status::Error(StatusCode::kFailedPrecondition, "No current footage crop.");
  SourceFeatureTrajectoryResult trajectory;
  if (status.ok()) {
    SourceFeatureFrame current;
    current.image = footage;
    current.geometry = {state.source_crop_landmarks, neutral_landmarks, state.edited_landmarks};
    // The same shift that was already subtracted from the source landmarks; the footage crop
    // itself is handed over unshifted.
    current.origin = shift;

    const std::vector<Point2d> none;
    std::vector<SourceFeatureObservation> sources;
    for (const EnhancedNeighborInput& neighbour : context.neighbours) {
      // The radius is inclusive on both sides: with radius 3, offsets -3 and 3 are kept and 4 is
      // skipped.
      if (neighbour.input == nullptr || std::abs(neighbour.offset) > context.radius) continue;
      const CanonicalFeatureInput& input = *neighbour.input;
      SourceFeatureObservation observation;
      observation.offset = neighbour.offset;
      observation.frame.image = input.detail_crop;
      // The geometry holds views, not copies, so the neighbour's input and the empty list `none`
      // must stay alive until the reconstruction returns.
      observation.frame.geometry = {
          input.aligned_landmarks,
          input.neutral_reference ? std::span<const Point2d>(input.neutral_reference->first_landmarks) : none,
          input.spatial_reference ? std::span<const Point2d>(input.spatial_reference->first_landmarks)
                                  : none};
      if (input.neutral_reference != nullptr && input.neutral_reference->alignment.valid) {
        observation.frame.origin = {input.neutral_reference->alignment.dx,
                                    input.neutral_reference->alignment.dy};
      }
      // Goes from the neighbour's crop to its frame, then into the current crop. For pure
      // translations, if the neighbour's inverse adds 110 and the current forward subtracts 100, x
      // = 50 becomes 160 and then 60.
      observation.frame.transform = MultiplyMatrix3(context.crop.forward, input.crop.inverse);
      observation.usable = true;
      observation.sources_match = true;
      observation.match_decided = true;
      observation.weight = neighbour.weight;
      sources.push_back(std::move(observation));
    }
    // The conditional yields a temporary, which the const reference keeps alive to the end of the
    // block.
    const SourceTrajectoryReconstructor& reconstruct =
        context.reconstruct ? context.reconstruct
                            : SourceTrajectoryReconstructor(ReconstructSourceFeatureTrajectory);
    status = reconstruct(current, image, map, observations, sources, context.mode, false, context.smoothing,
                         trajectory, context.stale, context.anchor_transport);
    // Tested apart from the status, since a reconstruction can succeed and still report a
    // retryable failure.
    if (trajectory.retryable_failure) complete = false;
  }
  WriteDiagnosticLogLine(SourceFeatureTrajectoryLine(trajectory));
  if (status.ok()) {
    result = std::move(trajectory.geometry);
    // A set of another size is ignored and the shifted landmarks computed earlier stay in place.
    if (trajectory.source_landmarks.size() == static_cast<std::size_t>(kUhdLandmarkCount)) {
      state.source_crop_landmarks = std::move(trajectory.source_landmarks);
    }
  }
  return status;
}

// Takes a successful stabilisation: the stage's storages receive the payloads and the attempt's
// pointers move to them. False when the result's images have other shapes.
bool AdoptStabilisedPayloads(TemporalFeatureGeometryResult& result, FeatureTrajectoryState& state) {
  // Both images are checked before anything is written, so a rejected result leaves the state
  // untouched.
  if (!HoldsFloats(result.image, CV_32FC3, 512) || !HoldsFloats(result.map, CV_32FC1, 64)) return false;
  const float* image = result.image.ptr<float>();
  const float* map = result.map.ptr<float>();
  state.stabilised_image.assign(image, image + kImageFloats);
  state.stabilised_map.assign(map, map + kMapFloats);
  // Must come before edited_image is rebound, or the comparison would no longer recognise a
  // presented image that shared the old payload. A separate presented image is left alone.
  if (state.presented_image == state.edited_image) state.presented_image = &state.stabilised_image;
  // These pointers refer to vectors inside the state itself, so a copy of the state would still
  // point at the storage of the one it was copied from.
  state.edited_image = &state.stabilised_image;
  state.edited_visibility = &state.stabilised_map;
  state.edited_landmarks = std::move(result.landmarks);
  return true;
}

}  // namespace

bool IsUhdDetailReadinessCurrent(const PreparedSourceCache::Value::UhdDetailReadiness* readiness,
                                 const PreparedSourceCache::Value::UhdDetailHeader& current) {
  return readiness != nullptr && readiness->source.valid() && readiness->header == current;
}

Point2d FeatureRegistrationShift(std::span<const RegistrationShiftCandidate> candidates,
                                 const PreparedSourceCache::Value::UhdDetailReadiness* uhd, bool uhd_current,
                                 const PreparedSourceCache::Value::NeutralReadiness* neutral) {
  // Validity decides, not the value: a valid candidate of (0, 0) still wins over a non-zero UHD or
  // neutral shift.
  for (const RegistrationShiftCandidate& candidate : candidates) {
    if (candidate.valid) return candidate.shift;
  }
  if (uhd_current && uhd != nullptr) return {uhd->source.alignment_dx, uhd->source.alignment_dy};
  if (neutral != nullptr && neutral->registration_valid)
    return {neutral->registration_dx, neutral->registration_dy};
  return {0.0, 0.0};
}

std::string SourceFeatureTrajectoryLine(const SourceFeatureTrajectoryResult& result) {
  return "render source_feature_trajectory references=" + std::to_string(result.references) +
         " considered=" + std::to_string(result.considered) +
         " accepted_source_regions=" + std::to_string(result.accepted_source_regions) +
         " rejected_source_regions=" + std::to_string(result.rejected_source_regions) +
         " anchor_neighbors=" + std::to_string(result.anchor_neighbors) +
         " rejected_anchor_neighbors=" + std::to_string(result.rejected_anchor_neighbors) +
         " transported_anchors=" + std::to_string(result.transported_anchors) +
         " rejected_anchor_correspondences=" + std::to_string(result.rejected_anchor_correspondences) +
         " mean_anchor_adjustment=" + std::to_string(result.mean_anchor_adjustment) +
         " retryable_failure=" + (result.retryable_failure ? "1" : "0") +
         " correspondence_ms=" + std::to_string(result.correspondence_ms) +
         " total_ms=" + std::to_string(result.total_ms);
}

bool RunFeatureTrajectoryStage(const FeatureTrajectoryContext& context, FeatureTrajectoryState& state,
                               bool& complete) {
  // Returning here or at the next gate leaves `done` false, so a later call in the same attempt
  // can still run the stage once its inputs are ready.
  if (state.done || !context.requested || context.neutral == nullptr) return true;
  const bool uhd_current = IsUhdDetailReadinessCurrent(context.uhd.get(), context.uhd_settings);
  if (!context.source_trajectory && !uhd_current) return true;
  // Set before the work starts, so neither a failure nor a stale return is retried. A second pass
  // would also append the source landmarks again, as the loop below only pushes.
  state.done = true;

  for (const Point2d& p : context.frame_landmarks) {
    state.source_crop_landmarks.push_back(TransformPoint(context.crop.forward, p));
  }
  // Unrefined neutral landmarks are still used; only the completeness flag records it.
  if (!context.neutral->features_ready) complete = false;
  const std::vector<Point2d> neutral_landmarks = NeutralLandmarks(*context.neutral);

  if (context.uhd_detail_active) {
    if (!RefineEditedLandmarks(context, state, complete)) return false;
  } else {
    state.edited_landmarks = neutral_landmarks;
  }

  const Point2d shift = FeatureRegistrationShift(context.shift_candidates, context.uhd.get(), uhd_current,
                                                 context.neutral.get());
  // Applied after the refinement, which takes the unshifted landmarks as its prior. With shift (4,
  // -2), the point (260, 300) becomes (256, 302).
  Shift(state.source_crop_landmarks, shift);

  // Source and edited landmarks are already set at this point, so they remain available to the
  // caller even when no stabilisation follows.
  if (!context.temporal_geometry || !context.uhd_detail_active || state.edited_landmarks.empty()) return true;

  const TelemetryTimePoint start = Now(context);
  std::vector<std::vector<Point2d>> copied;
  copied.reserve(context.neighbours.size());
  std::vector<TemporalFeatureObservation> observations;
  for (const EnhancedNeighborInput& neighbour : context.neighbours) {
    if (neighbour.spatial_landmarks.empty() || std::abs(neighbour.offset) > context.radius) continue;
    if (Stale(context)) return false;
    // The shift must not alter the neighbour's own landmarks, so it works on a copy. The
    // observation only views that copy, which is why `copied` lives outside the loop until the
    // stabilising call is done.
    std::vector<Point2d>& points = copied.emplace_back(neighbour.crop_landmarks);
    // Each neighbour is registered by its own alignment, not by the current frame's shift; without
    // a valid one its points stay unshifted.
    if (neighbour.alignment.valid) Shift(points, {neighbour.alignment.dx, neighbour.alignment.dy});
    TemporalFeatureObservation observation;
    observation.offset = neighbour.offset;
    observation.geometry = {points, neighbour.neutral_landmarks, neighbour.spatial_landmarks};
    observation.usable = true;
    observation.weight = neighbour.weight;
    observations.push_back(observation);
  }

  const cv::Mat image = ViewPayload(state.edited_image, 512, 3);
  const cv::Mat map = ViewPayload(state.edited_visibility, 64, 1);
  TemporalFeatureGeometryResult result;
  Status status;
  if (context.source_trajectory) {
    status = ReconstructTrajectory(context, state, neutral_landmarks, shift, observations, image, map,
                                   complete, result);
  } else {
    const FeatureGeometryStabilizer& stabilize =
        context.stabilize ? context.stabilize : FeatureGeometryStabilizer(StabilizeTemporalFeatureGeometry);
    status = stabilize({state.source_crop_landmarks, neutral_landmarks, state.edited_landmarks}, image, map,
                       observations, context.mode, false, result, context.stale, context.smoothing);
  }
  // Comes before the failure handling and the adoption, so a cancelled attempt keeps its previous
  // payload pointers.
  if (status.code == StatusCode::kCancelled || Stale(context)) return false;

  // A successful status with an empty image means there is nothing to adopt: the payloads stay as
  // they are and the completeness flag is not cleared here.
  if (!status.ok()) {
    complete = false;
  } else if (!result.image.empty() && !AdoptStabilisedPayloads(result, state)) {
    status = Status::Error(StatusCode::kInternal, "Feature trajectory result has the wrong shape.");
    complete = false;
  }

  // Covers the neighbour gathering, the stabilisation and the adoption; the refinement has its own
  // log line.
  const double elapsed = TelemetryIntervalMs(start, Now(context));
  if (context.telemetry != nullptr) {
    context.telemetry->AddStageMilliseconds(RenderHotPathStage::kFeatureTrajectory, elapsed);
  }
  WriteDiagnosticLogLine("render feature_trajectory mode=" + std::to_string(context.mode) +
                         " mouth_smoothing=" + std::to_string(context.mouth_motion_smoothing) +
                         " eye_smoothing=" + std::to_string(context.eye_motion_smoothing) +
                         " radius=" + std::to_string(context.radius) +
                         " accepted_regions=" + std::to_string(result.accepted_regions) +
                         " changed_regions=" + std::to_string(result.changed_regions) + " max_generator_px=" +
                         std::to_string(result.max_generator_px) + " elapsed_ms=" + std::to_string(elapsed) +
                         " status=" + (status.ok() ? std::string("ok") : status.message));
  return true;
}

}  // namespace quorbelix::native
