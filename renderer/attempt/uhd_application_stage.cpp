#include "renderer/attempt/uhd_application_stage.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "core/diagnostic_log.h"
#include "detail/crop_motion_velocity.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/canonical_preparation.h"

namespace quorbelix::native {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kCells = std::size_t{512} * 512;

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

bool DefaultNeighbourCrop(AttemptState&, std::int32_t, cv::Mat& crop) {
  crop.release();
  return false;
}

// The current frame's 512 crop, converted from the host frame once.
Status CurrentFaceCrop(AttemptState& state, cv::Mat& crop) {
  CurrentFootageCrop footage;
  footage.crop = state.localisation.prepared->crop;
  footage.converted_frame = [&state](const cv::Mat*& frame) {
    const Status status = ConvertCurrentFrame(state);
    if (status.ok()) frame = &state.records.frame;
    return status;
  };
  return SampleCurrentFootageCrop(footage, crop);
}

// Motion velocity, when the request is not moving and the plan's motion radius is at least 1.
// kEnd only through cancellation.
StageResult EstimateMotionVelocity(AttemptState& state, const MotionUhdServices& services) {
  const AttemptSettings& settings = state.settings;
  const auto start = state.renderer.SteadyNow();
  cv::Mat current;
  Status status = CurrentFaceCrop(state, current);
  if (status.code == StatusCode::kCancelled) return StageResult::kEnd;
  const auto& neighbour_crop = services.neighbour_crop ? services.neighbour_crop : DefaultNeighbourCrop;
  std::array<cv::Mat, 2> neighbours;
  std::array<bool, 2> present{};
  for (std::size_t i = 0; i < 2; ++i) {
    present[i] = neighbour_crop(state, i == 0 ? -1 : 1, neighbours[i]) && !neighbours[i].empty();
    if (!present[i]) neighbours[i].release();
  }
  cv::Mat velocity;
  if (status.ok()) {
    status = EstimateCropMotionVelocity(neighbours[0], current, neighbours[1], velocity, AttemptCancel(state),
                                        nullptr);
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
};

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
  const bool uhd_ready = readiness.second != nullptr && readiness.second->source.valid();
  if (paste.uhd_cadence.moving || readiness.first == nullptr || !uhd_ready) {
    WriteDiagnosticLogLine("render uhd_detail fallback reason=prepared detail unavailable");
    return StageResult::kNext;
  }
  const bool trajectory = services.feature_trajectory ? services.feature_trajectory(state) : true;
  if (!trajectory) {
    if (records.preservation > 0.0 && paste.uhd_source_only) RestoreAttemptSource(state);
    return StageResult::kEnd;
  }

  const PreparedSourceCache::Value::NeutralReadiness& neutral = *readiness.first;
  const UhdDetailSource& source = readiness.second->source;
  const inference::LivePortraitDecodeResult& edited = *state.decode.edited;
  ReprojectionStorage storage;
  if (records.preservation < 1.0 && !paste.support.empty()) {
    paste.support.convertTo(paste.uhd_support, CV_32F);
    if (paste.uhd_support.isContinuous() && paste.uhd_support.total() == kCells) {
      const float* values = paste.uhd_support.ptr<float>();
      storage.support.assign(values, values + kCells);
    }
  }
  storage.alignment = {source.alignment_dx, source.alignment_dy};

  UhdDetailReprojectionInput input;
  input.neutral_decode = &neutral.neutral_rgb;
  input.neutral_visibility = &neutral.neutral_visibility;
  input.edited_decode = &edited.rgb;
  input.edited_visibility = &edited.visibility;
  input.source = &source;
  input.activation = records.effective_activation;
  input.current_edited_decode = &CurrentGeneration(state);
  input.pixel_policy = settings.uhd_pixel_policy;
  input.head_pose_coverage = records.head_pose_coverage;
  input.source_preservation = records.preservation;
  if (!storage.support.empty()) input.paste_back_support = &storage.support;
  if (!paste.velocity.empty()) {
    input.motion_blur_velocity = &paste.velocity;
    input.motion_blur_amount = settings.motion_blur_shutter_fraction;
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

  const bool generated = settings.generated_feature_detail;
  UhdDetailReprojectionOutputs outputs;
  outputs.weight_map = &records.uhd_edit_support;
  outputs.pull_field = &paste.uhd_field;
  outputs.temporal_correction = &paste.uhd_native_correction;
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
    paste.uhd_native_correction.clear();
    return StageResult::kNext;
  }
  paste.uhd_applied = true;
  paste.uhd_rgb = CurrentGeneration(state);
  paste.uhd_native_dimension = source.dimension;
  paste.uhd_registration = storage.alignment;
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
