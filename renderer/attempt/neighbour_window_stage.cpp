// The neighbour window of the render attempt, its fingerprint, the completed-result identity and
// the replay of a completed result.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostic_log.h"
#include "detail/enhanced_detail_references.h"
#include "renderer/attempt/attempt_keys.h"
#include "renderer/attempt/attempt_settings.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/attempt_stages.h"
#include "renderer/content_fingerprints.h"

namespace quorbelix::native {
namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;
constexpr std::uint64_t kFnvOffset = 0xCBF29CE484222325ULL;
constexpr std::uint64_t kFeatureTag = 0x6665617474723031ULL;            // "featr01"
constexpr std::uint64_t kFeatureTrajectoryTag = 0x6665617474723034ULL;  // "featr04"

std::uint64_t Mix(std::uint64_t h, std::uint64_t value) { return (h ^ value) * kFnvPrime; }
std::uint64_t Signed(std::int64_t value) { return static_cast<std::uint64_t>(value); }

bool KeyframesOn(const AttemptState& state) {
  return state.settings.keyframe_stabilizer > 0.0 && !state.keyframe_offsets.empty();
}

std::int64_t FrameIndex(const AttemptState& state) {
  const double time = state.arguments.frame_time;
  if (!std::isfinite(time) || !(std::abs(time) < 9e15)) return 0;
  return static_cast<std::int64_t>(
      std::clamp(std::round(time), state.arguments.clip_first_frame, state.arguments.clip_last_frame));
}

inference::CompletedResultIdentity CompletedIdentity(const AttemptState& state) {
  const AttemptSettings& settings = state.settings;
  const AttemptStageRecords& records = state.records;
  const AttemptDecisions& decisions = state.decisions;
  const bool keyframes = KeyframesOn(state);
  inference::CompletedResultIdentity identity;
  identity.completed = true;
  identity.detail_consistency = settings.detail_consistency;
  identity.detail_consistency_radius = records.detail_radius;
  identity.uhd_detail_reprojection = settings.uhd_detail_reprojection;
  identity.uhd_detail_temporal_denoise = settings.uhd_detail_temporal_denoise;
  identity.uhd_denoise_radius = decisions.uhd_temporal_radius;
  identity.uhd_detail_strength = records.effective_activation;
  identity.temporal_fingerprint = records.window_hash;
  if (decisions.preserving && decisions.non_default_controls) {
    identity.generated_detail = settings.generated_feature_detail ? 1 : 0;
    identity.generated_pack_identity = settings.generated_detail_pack_path;
  }
  identity.uhd_mouth_pixels = settings.uhd_mouth_pixels;
  identity.uhd_eye_pixels = settings.uhd_eye_pixels;
  identity.automatic_mouth_source = settings.automatic_mouth_source;
  identity.frame_edge_fill = settings.frame_edge_fill;
  identity.plate_grain_mix = settings.plate_grain_mix;
  identity.automatic_placement_softness = settings.automatic_placement_softness;
  identity.temporal_stabilize = settings.temporal_stabilize;
  identity.mouth_motion_smoothing = settings.mouth_motion_smoothing;
  identity.eye_motion_smoothing = settings.eye_motion_smoothing;
  identity.feature_geometry_radius = records.feature_radius;
  if (records.motion_blur_neighbour != 0) {
    identity.motion_blur = settings.motion_blur;
    identity.motion_shutter_fraction = settings.motion_blur_shutter_fraction;
  }
  if (keyframes) {
    identity.keyframe_share = records.keyframe_share;
    if (!settings.keyframe_placement_rule.manual) {
      identity.keyframe_interval = settings.keyframe_interval;
      identity.keyframe_offset = settings.keyframe_offset;
    }
    identity.keyframe_region = settings.keyframe_region;
    identity.keyframe_region_expand = settings.keyframe_region_expand;
    identity.keyframe_region_softness = settings.keyframe_region_softness;
    identity.keyframe_shares_fingerprint = state.keyframe_offsets_hash;
  }
  return identity;
}

}  // namespace

StageResult AcquireNeighbourWindow(AttemptState& state) {
  const AttemptSettings& settings = state.settings;
  AttemptStageRecords& records = state.records;
  AttemptDecisions& decisions = state.decisions;
  records.completed_eligible = records.neural_temporal_allowed;

  std::vector<EnhancedDetailReference> references;
  if (decisions.preserving && settings.generated_feature_detail && decisions.detail_gate &&
      decisions.non_default_controls && std::isfinite(state.arguments.frame_time) &&
      std::abs(state.arguments.frame_time) < 9e15) {
    references = SelectEnhancedDetailReferences(FrameIndex(state), settings.detail_consistency);
  }
  std::int32_t keyframe_radius = 0;
  if (KeyframesOn(state)) {
    for (const std::int32_t offset : state.keyframe_offsets)
      keyframe_radius = std::max(keyframe_radius, std::abs(offset));
    keyframe_radius = std::max(keyframe_radius, 1);
  }
  std::int32_t reference_radius = 0;
  for (const EnhancedDetailReference& r : references)
    reference_radius = std::max(reference_radius, std::abs(r.offset));
  records.window_radius =
      std::max({keyframe_radius, reference_radius, decisions.uhd_temporal_radius, records.base_radius});

  const std::uint64_t seed = Mix(SourceIdentityFingerprint(state.source_identity), kFnvOffset);
  std::uint64_t h = Mix(seed, records.feature_trajectory ? kFeatureTrajectoryTag : kFeatureTag);
  for (const EnhancedDetailReference& r : references) {
    h = Mix(Mix(h, Signed(r.offset)), std::bit_cast<std::uint32_t>(r.weight));
  }

  records.neighbours_fetched = 0;
  if (records.window_radius < 1) {
    records.window_hash = 0;
    records.eager = false;
  } else {
    // The neighbouring frames are fetched by the temporal stages, which this build does not
    // have: the window has holes, so no completed result may be reused or published for it.
    records.completed_eligible = false;
    records.eager = true;
    records.window_hash = h;
    WriteDiagnosticLogLine("render uhd_detail_temporal window_hash=" + std::to_string(h) + " fetched=0");
  }
  WriteDiagnosticLogLine(
      "render stage=uhd-neighbor-acquisition elapsed_ms=" +
      std::to_string(TelemetryIntervalMs(records.decisions_start, std::chrono::steady_clock::now())) +
      " gate=" + records.reason + " activation=" + std::to_string(records.effective_activation) +
      " radius=" + std::to_string(decisions.uhd_temporal_radius) + " fetched=0");
  if (KeyframesOn(state) && decisions.moving) records.completed_eligible = false;

  const std::vector<std::pair<int, std::uint64_t>> neighbours;
  decisions.source_denoise_window_fingerprint = inference::SourceDenoiseWindowFingerprint(
      SourceIdentityFingerprint(state.source_identity), decisions.uhd_temporal_radius, neighbours);
  Status running;
  records.completed_key =
      DecodedResultKeyFor(records.decoded_source, state.localisation.prepared->crop_fingerprint,
                          settings.controls, decisions.descriptor, running);
  records.completed_key.completed = CompletedIdentity(state);
  if (state.memory != nullptr) state.memory->mode = records.eager ? "eager" : "conservative";
  return StageResult::kNext;
}

StageResult ReplayCompletedResult(AttemptState& state) {
  AttemptStageRecords& records = state.records;
  if (!records.completed_eligible || !state.decisions.non_default_controls) return StageResult::kNext;
  const std::shared_ptr<const inference::CompletedFaceResult> completed =
      state.renderer.DecodedResults().LookupCompleted(records.completed_key);
  if (!completed) {
    WriteDiagnosticLogLine("render stage=completed-result-cache event=miss");
    return StageResult::kNext;
  }
  if (state.cancellation->StageCancelled("completed-replay")) {
    return EndAttempt(state, state.ExchangeCancelled() ? RenderTerminalDisposition::kCancelled
                                                       : RenderTerminalDisposition::kObsolete);
  }
  const PreparedSourceCache::Value& value = *state.localisation.prepared;
  FacePasteInputs paste = AttemptPasteInputs(state);
  paste.decoded = completed->decode.rgb;
  paste.dimension = completed->decode.public_dimension;
  paste.crop = value.crop;
  paste.landmarks = completed->landmarks.empty() ? value.landmarks : completed->landmarks;
  paste.registration[0] = completed->registration_x;
  paste.registration[1] = completed->registration_y;
  cv::Mat matte;
  if (completed->face_mask.size() == 512u * 512u) {
    matte = cv::Mat(512, 512, CV_32FC1, const_cast<float*>(completed->face_mask.data()));
    paste.support = &matte;
  }
  paste.source_warp_field = completed->source_pull_field;
  paste.native_temporal_correction = completed->uhd_detail_rgb;
  paste.generated_detail_correction = completed->generated_rgb;
  paste.velocity = completed->motion_velocity;
  paste.shutter_fraction = completed->motion_shutter_fraction;
  FaceCompositeDiagnostics diagnostics;
  paste.diagnostics = &diagnostics;
  const auto start = std::chrono::steady_clock::now();
  const Status pasted = PasteBackDecodedFace(std::move(paste));
  if (!pasted.ok()) {
    const bool source_only = state.settings.automatic_mouth_source == 0 &&
                             state.settings.uhd_mouth_pixels == 0 && state.settings.uhd_eye_pixels == 1;
    if (records.preservation > 0.0 && source_only) {
      RestoreAttemptSource(state);
      return StageResult::kEnd;
    }
    if (state.settings.uhd_mouth_pixels == 2 && state.settings.uhd_eye_pixels != 1)
      FailAttempt(state, pasted);
    RestoreAttemptSource(state);
    WriteDiagnosticLogLine("render stage=completed-result-cache event=paste-failed rerender=true reason=" +
                           pasted.message);
    return StageResult::kNext;
  }
  state.telemetry.SetStageMilliseconds(RenderHotPathStage::kPaste,
                                       TelemetryIntervalMs(start, std::chrono::steady_clock::now()));
  // The settings are sampled from the host before the state mutex is taken: a host request must
  // never wait while the renderer's state is locked.
  const bool settings_unchanged =
      OperationalSettingsUnchanged(state.exchange, state.arguments, state.settings.operational);
  std::lock_guard lock(state.renderer.StateMutex());
  if (state.renderer.PreparedSources().Epoch() != state.epochs.prepared_source ||
      state.renderer.TemporalAnalyses().Generation() != state.epochs.temporal) {
    RestoreAttemptSource(state);
    return EndAttempt(state, RenderTerminalDisposition::kObsolete);
  }
  if (!settings_unchanged || state.cancellation->AttemptIsStale()) {
    return EndAttempt(state, RenderTerminalDisposition::kObsolete);
  }
  state.decode.completed_hit = true;
  state.decode.public_dimension = completed->decode.public_dimension;
  state.decode.registration = {completed->registration_x, completed->registration_y};
  return StageResult::kNext;
}

}  // namespace quorbelix::native
