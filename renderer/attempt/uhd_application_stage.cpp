#include "renderer/attempt/uhd_application_stage.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "core/diagnostic_log.h"
#include "detail/flow/crop_motion_velocity.h"
#include "renderer/attempt/attempt_paste.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/attempt_stages.h"
#include "renderer/attempt/detail_consistency_stage.h"
#include "renderer/attempt/keyframe_generation.h"
#include "renderer/attempt/temporal_stages.h"

namespace quorbelix::native {
namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(const AttemptState& state, Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(state.renderer.SteadyNow() - start).count();
}

// The attempt's cancellation callback for the subsystem calls.
CancelCallback AttemptCancel(const AttemptState& state) {
  const AttemptCancellation* cancellation = state.cancellation.get();
  if (cancellation == nullptr) return [&state] { return state.ExchangeCancelled(); };
  return [cancellation] { return cancellation->AttemptIsStale(); };
}

bool StageCancelled(AttemptState& state, const char* stage) {
  return state.cancellation ? state.cancellation->StageCancelled(stage) : state.ExchangeCancelled();
}

// The back stages run only for an edited decode committed as current; the paste-back stage ends
// the other attempts (a replayed completed result, a moving commit or its refusal).
bool BackStagesRun(const AttemptState& state) {
  return !state.decode.completed_hit && state.decode.committed_current && state.decode.edited != nullptr;
}

// The generation after the keyframe stabilizer and detail consistency.
const std::vector<float>& CurrentGeneration(const AttemptState& state) { return state.decode.edited->rgb; }

// The ledger bit under which the detail sampling finds neighbour frames: the keyframe
// stabilizer's, which the motion velocity shares; both run before generated detail.
constexpr DetailStage kMotionVelocityStage = kKeyframeStabilizerStage;

bool AttemptNeighbourCrop(AttemptState& state, std::int32_t offset, cv::Mat& crop) {
  crop.release();
  return state.temporal != nullptr && state.temporal->NativeDetailCropForOffset(offset, nullptr, crop);
}

// The entries of the source flows at offsets -1 and +1 as the velocity's flow pairs; a missing
// entry stays empty and is measured.
std::array<CropMotionFlow, 2> NeighbourMotionFlows(std::span<const DetailSourceFlow> flows) {
  std::array<CropMotionFlow, 2> pairs;
  for (const DetailSourceFlow& flow : flows) {
    if (flow.offset == -1 || flow.offset == 1) pairs[flow.offset < 0 ? 0 : 1] = {flow.forward, flow.backward};
  }
  return pairs;
}

// A 512 x 512 plane of `type` as floats; false (and `out` empty) for anything else.
bool PlaneValues(const cv::Mat& plane, int type, std::vector<float>& out) {
  out.clear();
  if (plane.rows != 512 || plane.cols != 512 || plane.type() != type) return false;
  const cv::Mat continuous = plane.isContinuous() ? plane : plane.clone();
  const float* values = continuous.ptr<float>();
  out.assign(values, values + continuous.total() * static_cast<std::size_t>(continuous.channels()));
  return true;
}

// Motion velocity, when the request is not moving and the plan's motion radius is at least 1.
// kEnd only through cancellation.
StageResult EstimateMotionVelocity(AttemptState& state, const MotionUhdServices& services) {
  const AttemptSettings& settings = state.settings;
  const auto start = state.renderer.SteadyNow();
  cv::Mat current;
  Status status = FootageCrop(state, current);
  if (status.code == StatusCode::kCancelled) return StageResult::kEnd;
  const auto& neighbour_crop = services.neighbour_crop ? services.neighbour_crop : AttemptNeighbourCrop;
  std::array<cv::Mat, 2> neighbours;
  std::array<bool, 2> present{};
  for (std::size_t i = 0; i < 2; ++i) {
    present[i] = neighbour_crop(state, i == 0 ? -1 : 1, neighbours[i]) && !neighbours[i].empty();
    if (!present[i]) neighbours[i].release();
  }
  cv::Mat velocity;
  if (status.ok()) {
    const std::array<CropMotionFlow, 2> flows = NeighbourMotionFlows(state.records.detail.source_flows);
    status = EstimateCropMotionVelocity(neighbours[0], current, neighbours[1], velocity, AttemptCancel(state),
                                        &flows);
  }
  if (status.code == StatusCode::kCancelled || StageCancelled(state, "motion-velocity")) {
    return StageResult::kEnd;
  }
  if (!status.ok() || velocity.type() != CV_32FC2 || !velocity.isContinuous()) {
    state.records.completed_eligible = false;
  } else {
    const float* values = velocity.ptr<float>();
    state.paste.velocity.assign(values, values + velocity.total() * 2);
  }
  WriteDiagnosticLogLine(MotionBlurLine(settings.motion_blur, settings.motion_blur_shutter_angle, present[0],
                                        present[1], MillisecondsSince(state, start), status));
  return StageResult::kNext;
}

// The reprojection's inputs that live in the attempt and outlive the call.
struct ReprojectionStorage {
  std::vector<float> support;
  Point2d alignment{};
  std::vector<float> edit_motion;
  std::vector<float> edit_motion_amount;
  std::vector<float> registration;
  std::vector<Point2d> neutral_landmarks;
  UhdFeatureGeometry geometry;
};

// The feature geometry of the frame: the source landmarks in the crop and those measured on the
// current generation (the feature trajectory's), the neutral decode's refined landmarks and the
// held region reliabilities. False while any of the three sets is missing.
bool FeatureGeometry(const AttemptState& state, const PreparedSourceCache::Value::NeutralReadiness& neutral,
                     ReprojectionStorage& storage) {
  const FeatureTrajectoryState& trajectory = state.records.detail.feature_trajectory;
  if (!neutral.features_ready || neutral.features.size() != std::size_t{kUhdLandmarkCount} * 2 ||
      trajectory.source_crop_landmarks.size() != kUhdLandmarkCount ||
      trajectory.edited_landmarks.size() != kUhdLandmarkCount) {
    return false;
  }
  for (std::size_t i = 0; i < neutral.features.size(); i += 2) {
    storage.neutral_landmarks.push_back({neutral.features[i], neutral.features[i + 1]});
  }
  storage.geometry.source = trajectory.source_crop_landmarks;
  storage.geometry.neutral = storage.neutral_landmarks;
  storage.geometry.edited = trajectory.edited_landmarks;
  storage.geometry.region_reliability = state.records.held_region_reliability;
  return true;
}

// UHD application up to the reprojection. kEnd only through cancellation or a failed feature
// trajectory.
StageResult ReprojectUhd(AttemptState& state, const MotionUhdServices& services) {
  AttemptStageRecords& records = state.records;
  AttemptPasteRecord& paste = state.paste;
  const AttemptSettings& settings = state.settings;
  records.uhd_start = state.renderer.SteadyNow();
  paste.uhd_source_only = SourceOnlyPixelPolicy(settings);
  if (!state.decisions.preserving) return StageResult::kNext;

  const PreparedSourceCache::Value& prepared = *state.localisation.prepared;
  const auto readiness = prepared.readiness.LoadBoth();
  // A readiness prepared for other UHD detail settings does not serve this attempt.
  if (paste.uhd_cadence.moving || readiness.first == nullptr ||
      !UhdDetailReadinessMatches(state, readiness.second.get())) {
    WriteDiagnosticLogLine("render uhd_detail fallback reason=prepared detail unavailable");
    return StageResult::kNext;
  }
  // The step restores the source itself when it stops a source-only attempt.
  const bool trajectory = services.feature_trajectory
                              ? services.feature_trajectory(state)
                              : RunAttemptFeatureTrajectory(state, records.detail.enhanced_neighbours);
  if (!trajectory) return StageResult::kEnd;

  const PreparedSourceCache::Value::NeutralReadiness& neutral = *readiness.first;
  const UhdDetailSource& source = readiness.second->source;
  const inference::LivePortraitDecodeResult& edited = *state.decode.edited;
  const DetailConsistencyRecords& detail = records.detail;
  ReprojectionStorage storage;
  if (records.preservation < 1.0 && !paste.support.empty()) {
    paste.support.convertTo(paste.uhd_support, CV_32F);
    PlaneValues(paste.uhd_support, CV_32FC1, storage.support);
  }
  const bool smoothed = detail.alignment_offset && detail.alignment_offset->valid;
  storage.alignment = smoothed ? Point2d{detail.alignment_offset->dx, detail.alignment_offset->dy}
                               : Point2d{source.alignment_dx, source.alignment_dy};

  UhdDetailReprojectionInput input;
  input.neutral_decode = &neutral.neutral_rgb;
  input.neutral_visibility = &neutral.neutral_visibility;
  input.edited_decode = &edited.rgb;
  input.edited_visibility = &edited.visibility;
  input.source = &source;
  input.activation = records.effective_activation;
  // An edit with every control at its default moves no head pose: the reprojection then neither
  // covers a pose change nor preserves source pixels.
  input.pose_suppressed = !state.decisions.non_default_controls;
  if (detail.transfer_field.valid()) input.transfer_field = &detail.transfer_field;
  if (FeatureGeometry(state, neutral, storage)) input.feature_geometry = &storage.geometry;
  input.current_edited_decode = &CurrentGeneration(state);
  input.pixel_policy = settings.uhd_pixel_policy;
  input.head_pose_coverage = records.head_pose_coverage;
  input.source_preservation = records.preservation;
  if (!storage.support.empty()) input.paste_back_support = &storage.support;
  if (!paste.velocity.empty()) {
    input.motion_blur_velocity = &paste.velocity;
    input.motion_blur_amount = settings.motion_blur_shutter_fraction;
  }
  if (smoothed) input.alignment_override = &storage.alignment;
  if (PlaneValues(records.keyframe_edit_flow, CV_32FC4, storage.edit_motion) &&
      PlaneValues(records.keyframe_edit_flow_weight, CV_32FC1, storage.edit_motion_amount)) {
    input.stabilized_edit_motion = &storage.edit_motion;
    input.stabilized_edit_motion_amount = &storage.edit_motion_amount;
  }
  if (PlaneValues(records.keyframe_registration, CV_32FC2, storage.registration)) {
    input.carried_registration = &storage.registration;
  }
  input.placement_softness = settings.automatic_placement_softness;

  UhdDetailExecutionOptions options;
  options.cancel = AttemptCancel(state);
  options.serial_rows = false;
  options.refine = state.decisions.detail_gate;
  options.component_outputs = true;
  options.neutral_alignment = nullptr;
  options.source_preservation = 0;
  options.native_refinement = false;
  options.plate_grain = true;
  options.release = &paste.release;  // the native working planes are freed beside the later stages

  const bool generated = settings.generated_feature_detail;
  UhdDetailReprojectionOutputs outputs;
  outputs.weight_map = &records.uhd_edit_support;
  outputs.pull_field = &paste.uhd_field;
  outputs.generated_detail_limit = generated ? &records.uhd_feature_map : nullptr;
  outputs.base_weight_map = generated ? &records.uhd_appearance : nullptr;

  UhdDetailReprojectionDiagnostics diagnostics;
  std::vector<float> composed;
  const Status status = services.reproject
                            ? services.reproject(input, composed, &diagnostics, options, outputs)
                            : ReprojectUhdDetail(input, composed, &diagnostics, options, outputs);
  if (status.code == StatusCode::kCancelled) return StageResult::kEnd;
  WriteDiagnosticLogLine(FormatUhdDetailReprojectionTimings(diagnostics));
  if (!status.ok()) {
    WriteDiagnosticLogLine("render uhd_detail reprojection fallback reason=" + status.message);
    records.uhd_edit_support.clear();
    records.uhd_feature_map.clear();
    records.uhd_appearance.clear();
    paste.uhd_field.clear();
    return StageResult::kNext;
  }
  paste.uhd_applied = true;
  paste.uhd_readiness = readiness.second;
  // The pull adds the source's temporal correction as it stands: a view of it serves.
  paste.uhd_native_correction = readiness.second->source.temporal_correction;
  paste.uhd_rgb = CurrentGeneration(state);
  paste.uhd_native_dimension = source.dimension;
  paste.uhd_registration = storage.alignment;
  StartCompletedCorrectionCopy(state);
  return StageResult::kNext;
}

}  // namespace

bool SourceOnlyPixelPolicy(const AttemptSettings& settings) {
  return settings.automatic_mouth_source == 0 && settings.uhd_mouth_pixels == 0 &&
         settings.uhd_eye_pixels == 1;
}

std::string MotionBlurLine(std::int32_t mode, double shutter_angle, bool previous, bool next,
                           double velocity_ms, const Status& status) {
  return "render motion_blur mode=" + std::to_string(mode) +
         " shutter_angle=" + std::to_string(shutter_angle) + " previous=" + (previous ? "1" : "0") +
         " next=" + (next ? "1" : "0") + " velocity_ms=" + std::to_string(velocity_ms) +
         " status=" + (status.ok() ? "ok" : status.message);
}

StageResult EstimateMotionAndReprojectUhd(AttemptState& state, const MotionUhdServices& services) {
  if (!BackStagesRun(state)) return StageResult::kNext;
  AttemptPasteRecord& paste = state.paste;
  paste.uhd_cadence = state.commits->ClassifyEditCadence(state.generations.admitted);
  if (paste.uhd_cadence.moving) state.records.completed_eligible = false;
  if (!paste.uhd_cadence.moving && state.records.motion_blur_neighbour >= 1) {
    if (EstimateMotionVelocity(state, services) == StageResult::kEnd) return StageResult::kEnd;
  }
  if (state.records.ledger) state.records.ledger->Done(kMotionVelocityStage);
  return ReprojectUhd(state, services);
}

StageResult FinishUhdApplication(AttemptState& state) {
  if (!BackStagesRun(state)) return StageResult::kNext;
  AttemptStageRecords& records = state.records;
  AttemptPasteRecord& paste = state.paste;
  const bool preserving = state.decisions.preserving;
  if (preserving && !paste.uhd_applied) {
    records.completed_eligible = false;
    if (records.preservation > 0.0 && paste.uhd_source_only) {
      RestoreAttemptSource(state);
      WriteDiagnosticLogLine("render uhd_detail source_only=true fallback=original-source");
      return StageResult::kEnd;
    }
  }
  const double elapsed = MillisecondsSince(state, records.uhd_start);
  state.telemetry.AddStageMilliseconds(RenderHotPathStage::kUhdApplication, elapsed);
  WriteDiagnosticLogLine("render stage=uhd-application elapsed_ms=" + std::to_string(elapsed) +
                         " activation=" + std::to_string(records.effective_activation) +
                         " applied=" + (paste.uhd_applied ? "true" : "false"));
  const std::string references =
      FeatureReferencesLine(records.feature_references, records.feature_trajectory);
  if (!references.empty()) WriteDiagnosticLogLine(references);
  return StageResult::kNext;
}

}  // namespace quorbelix::native
