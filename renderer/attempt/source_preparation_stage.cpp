// Face localisation of the current frame, the prepared-source cache with the source preparation,
// and the UHD detail decisions of the render attempt.

#include <algorithm>
#include <chrono>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "core/diagnostic_log.h"
#include "detail/flow/motion_blur.h"
#include "detail/uhd/uhd_detail_modes.h"
#include "imaging/crop_transform.h"
#include "inference/liveportrait/face_controls.h"
#include "renderer/attempt/attempt_keys.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/attempt_stages.h"
#include "renderer/attempt/generated_detail_stage.h"
#include "renderer/attempt/render_notices.h"
#include "renderer/attempt/temporal_stages.h"
#include "renderer/content_fingerprints.h"
#include "renderer/host_frame_conversion.h"
#include "temporal/edge_fill_reference.h"
#include "temporal/keyframe_membership.h"
#include "tracking/face_region_detection.h"
#include "tracking/face_selection.h"
#include "tracking/landmark_refiner.h"

namespace quorbelix::native {
namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) { return TelemetryIntervalMs(start, Clock::now()); }

constexpr const char* kDirectUnavailable = "render face unavailable reason=";

// Copies the workload, changes one field and writes it back, so that fields set by other stages
// survive.
void SetPreparedCacheState(AttemptState& state, RenderCacheState cache) {
  RenderHotPathWorkload workload = state.telemetry.workload();
  workload.prepared_cache = cache;
  state.telemetry.SetWorkload(workload);
}

// The direct path: detection in the Face Detectable Region, selection by ordinal, landmark
// refinement and the face crop, into `value`.
StageResult LocaliseDirectly(AttemptState& state, PreparedSourceCache::Value& value) {
  runtime::NativeState& model_set = ModelSet(state);
  // The runtime lease serialises every use of the model set's networks.
  auto& detector = const_cast<YuNetFaceDetector&>(model_set.Loaded().detector);
  const LandmarkRefiner& refiner = model_set.Loaded().refiner;
  const cv::Mat& frame = state.records.frame;

  std::vector<FaceDetection> detections;
  YuNetDetectionTimings timings;
  Status status;
  {
    // The lease covers the detector call alone and is taken again for the refiner, so the networks
    // are not held during telemetry and face selection.
    RuntimeLease lease = AttemptLease(state);
    status = DetectFacesInRegion(detector, FrameView(frame), state.settings.detection_insets, detections,
                                 &timings);
  }
  // Added before the status is examined, so a detection that finds no face still has its time
  // counted.
  state.telemetry.AddStageMilliseconds(RenderHotPathStage::kLocalizationPreprocessing, timings.preprocess_ms);
  state.telemetry.AddStageMilliseconds(RenderHotPathStage::kLocalizationPrediction, timings.inference_ms);
  // An absent face is an expected outcome ruled by the no-face setting. It is tested before the
  // general failure check, which would otherwise treat it as a network error and try to fall back.
  if (status.code == StatusCode::kNoFace) return FaceUnavailableOutcome(state, 0, kDirectUnavailable);
  if (!status.ok()) return FallBackOrFail(state, NetworkStage::kLandmarkRefinement, status, false);
  WriteDiagnosticLogLine("render detections=" + std::to_string(detections.size()));

  std::size_t eligible = 0;
  const FaceDetection* face = SelectFaceByOrdinal(detections, frame.cols, frame.rows,
                                                  static_cast<std::size_t>(state.settings.face_selection),
                                                  FaceSelectionPolicy{0.6, 5000, 0.3}, &eligible);
  // Faces may have been detected without one matching the requested ordinal; the eligible count
  // goes into the message so the user can see how many could be chosen.
  if (face == nullptr) return FaceUnavailableOutcome(state, eligible, kDirectUnavailable);

  CropTransform refinement;
  status = ComputeLandmarkRefinementCropTransform(face->landmarks, refinement);
  if (!status.ok()) FailAttempt(state, status);
  {
    RuntimeLease lease = AttemptLease(state);
    status = RefineTrackCandidate(FrameView(frame), *face, refiner, value.landmarks);
  }
  if (!status.ok()) return FallBackOrFail(state, NetworkStage::kLandmarkRefinement, status, false);
  // The crop parameters equal those in TakeSharedLandmarks, so the same landmarks give the same
  // crop on both paths. Change them together; 512 is also the size at which Prepare samples the
  // crop.
  status = ComputeLandmarkCropTransform(value.landmarks, value.crop, 512, 2.3, 0.0, -0.125);
  if (!status.ok()) FailAttempt(state, status);
  // LocaliseOnMiss reads this flag to decide whether the direct path needs an edge fill.
  value.touches_frame_edge = !LandmarksClearOfFrameEdge(value.landmarks, frame.cols, frame.rows);
  // The detection is kept twice: in the value, which may enter the cache, and in the attempt's own
  // localisation record.
  value.detection = *face;
  state.localisation.detection = *face;
  WriteDiagnosticLogLine("render landmarks refined=" + std::to_string(value.landmarks.size()));
  return StageResult::kNext;
}

// The tracked path: the tracker's crop, plan and smoothed landmarks.
void TakeTrackedGeometry(AttemptState& state, PreparedSourceCache::Value& value) {
  // The tracker has already computed the crop, so nothing is derived here and this path has no
  // failure to report.
  const FrameGeometry& geometry = state.localisation.geometry;
  value.crop = geometry.crop;
  value.edge_fill_plan = geometry.edge_fill;
  value.landmarks = geometry.landmarks;
  WriteDiagnosticLogLine(
      "render using tracked crop measured=" + std::string(geometry.landmarks_exact ? "1" : "0") +
      " strength=" + std::to_string(geometry.strength));
}

// The shared path: the one-frame analysis's refined landmarks and plan, and their face crop.
void TakeSharedLandmarks(AttemptState& state, PreparedSourceCache::Value& value) {
  // Dereferenced without a check: the caller must have seen that the shared analysis exists.
  const TemporalAnalysisValue& analysis = *state.records.shared_analysis;
  value.landmarks = analysis.landmarks;
  value.edge_fill_plan = analysis.edge_fill_plan;
  const Status status = ComputeLandmarkCropTransform(value.landmarks, value.crop, 512, 2.3, 0.0, -0.125);
  if (!status.ok()) FailAttempt(state, status);
  WriteDiagnosticLogLine("render landmarks shared_localization=cpu refined=" +
                         std::to_string(value.landmarks.size()));
}

// Localisation into a new prepared source: the tracked geometry, the shared analysis, else direct
// detection; a direct face at the frame edge is filled there when the fill is left to this attempt.
// `chosen` takes a cached source already filled for the same face.
StageResult LocaliseOnMiss(AttemptState& state, PreparedSourceCache::Value& value,
                           std::shared_ptr<const PreparedSourceCache::Value>& chosen) {
  // Tracked geometry wins over the shared analysis, and detection runs when neither is there. Both
  // early paths bring their own edge-fill plan and so return before the fill below.
  if (state.records.tracked) {
    TakeTrackedGeometry(state, value);
    return StageResult::kNext;
  }
  if (state.records.shared_analysis) {
    TakeSharedLandmarks(state, value);
    return StageResult::kNext;
  }
  if (const StageResult located = LocaliseDirectly(state, value); located != StageResult::kNext)
    return located;
  if (!state.records.deferred_edge_fill || !value.touches_frame_edge) return StageResult::kNext;
  const FaceDetection detection = value.detection;
  // The fill may set `chosen` to a cached source. The caller then takes that as a hit and discards
  // the value being built here.
  const Status filled = AttemptTemporalStages(state).ApplyEdgeFillToPreparedSource(
      state.records.prepared_key, value, detection, value.landmarks, chosen);
  // Cancellation is also a status that is not ok, so it must be tested first or it would be
  // reported as a failure.
  if (filled.code == StatusCode::kCancelled) return EndAttempt(state, RenderTerminalDisposition::kCancelled);
  if (!filled.ok()) FailAttempt(state, filled);
  return StageResult::kNext;
}

// Collects the inputs that a prepared source depends on. A setting that changes the crop, the
// landmarks or the network output has to be part of this key, or a later attempt could be handed a
// source prepared under other settings. The model set must be loaded and the localisation identity
// settled before this is called.
PreparedSourceCache::Key PreparedKey(AttemptState& state) {
  const runtime::NativeState& model_set = ModelSet(state);
  const AttemptSettings& settings = state.settings;
  PreparedSourceCache::Key key;
  key.epoch = state.epochs.prepared_source;
  key.source_identity = state.source_identity;
  key.time = state.arguments.frame_time;
  key.downsample_x = state.arguments.downsample_x;
  key.downsample_y = state.arguments.downsample_y;
  key.input_bounds = state.render;
  key.component_count = state.channels;
  key.input_encoding = static_cast<std::int32_t>(settings.input_encoding);
  key.backend = static_cast<std::int32_t>(model_set.Loaded().selection.backend);
  key.device = model_set.Loaded().selection.device;
  key.pixel_aspect_ratio = state.source->pixel_aspect_ratio;
  key.temporal_consistency = settings.temporal_consistency;
  key.temporal_radius = state.temporal_analysis_radius;
  key.manifest_fingerprint = model_set.Loaded().manifest_fingerprint;
  key.localisation_identity = state.localisation.localisation_identity;
  key.model_set_identity = model_set.identity;
  key.face_selection = settings.face_selection;
  key.detection_insets = settings.detection_insets;
  return key;
}

// The time is added, not set, because an attempt can look up twice: 0.2 ms before the frame
// conversion and 0.1 ms after it are reported as 0.3 ms.
std::shared_ptr<const PreparedSourceCache::Value> TimedLookup(AttemptState& state,
                                                              const PreparedSourceCache::Key& key) {
  const auto start = Clock::now();
  auto value = state.renderer.PreparedSources().Lookup(key);
  state.telemetry.AddStageMilliseconds(RenderHotPathStage::kPreparedLookup, Since(start));
  return value;
}

// The source preparation of a new value: crop, fingerprint, the appearance and motion networks,
// the feature ratios.
StageResult Prepare(AttemptState& state, PreparedSourceCache::Value& value) {
  const auto start = Clock::now();
  cv::Mat crop;
  // Sampled at 512 and then halved to 256 for the network. With INTER_AREA at exactly 2:1, each
  // small pixel is the average of a 2x2 block, which avoids aliasing.
  SampleFaceCrop(state.records.frame, value.crop.forward, 512, crop);
  cv::Mat small;
  cv::resize(crop, small, cv::Size(256, 256), 0, 0, cv::INTER_AREA);
  // PrepareSource receives a bare float pointer without a row stride, so the rows must lie back to
  // back; clone() gives a continuous copy when they do not.
  const cv::Mat packed = small.isContinuous() ? small : small.clone();
  // This first fingerprint covers the pixels alone. It is replaced further down, once the feature
  // ratios are known.
  value.crop_fingerprint = DenseFloatFingerprint(packed);
  // Keeps the 512 crop for later stages of this attempt; the assignment shares the pixel buffer
  // instead of copying it. On a cache hit this function does not run and source_crop stays empty.
  state.localisation.source_crop = crop;

  inference::LivePortraitPrepareTimings timings;
  Status status;
  {
    // Sampling and fingerprinting are finished before the lease is taken, so the networks are held
    // just for the preparation. The callback lets that call notice a cancelled exchange while it
    // runs.
    RuntimeLease lease = AttemptLease(state);
    status = ModelSet(state).Loaded().live_portrait.PrepareSource(
        packed.ptr<float>(), value.prepared, [&state] { return state.ExchangeCancelled(); }, &timings);
  }
  state.telemetry.AddStageMilliseconds(RenderHotPathStage::kNeuralPrediction,
                                       timings.f_prediction_ms + timings.m_prediction_ms);
  state.telemetry.AddStageMilliseconds(RenderHotPathStage::kTensorCopy,
                                       timings.f_output_copy_ms + timings.m_output_copy_ms);
  state.telemetry.AddStageMilliseconds(RenderHotPathStage::kTensorConversion,
                                       timings.input_conversion_ms + timings.output_conversion_ms);
  WriteDiagnosticLogLine(
      "render stage=prepare_source tier=analysis elapsed_ms=" + std::to_string(Since(start)) +
      " input_conversion_ms=" + std::to_string(timings.input_conversion_ms) + " input_values_scanned=" +
      std::to_string(timings.input_values_scanned) + " f_ms=" + std::to_string(timings.f_ms) +
      " f_prediction_ms=" + std::to_string(timings.f_prediction_ms) + " f_output_copy_ms=" +
      std::to_string(timings.f_output_copy_ms) + " m_ms=" + std::to_string(timings.m_ms) +
      " m_prediction_ms=" + std::to_string(timings.m_prediction_ms) +
      " m_output_copy_ms=" + std::to_string(timings.m_output_copy_ms) +
      " output_conversion_ms=" + std::to_string(timings.output_conversion_ms));
  // Tested before the general failure, or a cancelled preparation would count as a network error
  // and could set off the fallback.
  if (status.code == StatusCode::kCancelled) return EndAttempt(state, RenderTerminalDisposition::kCancelled);
  if (!status.ok()) return FallBackOrFail(state, NetworkStage::kSourcePreparation, status, false);

  // Has to run before the fingerprint is rebuilt, which reads the eye and lip ratios stamped here.
  StampPreparedSourceRatios(value.prepared, value.landmarks);
  // Folds the ratios into the pixel fingerprint. The same crop pixels with a different eye or lip
  // opening then give a different identity in the decoded-result cache, where this value serves as
  // prepared_source_identity.
  value.crop_fingerprint =
      PreparedSourceFingerprint(value.crop_fingerprint, value.prepared.eye_opening_ratios[0],
                                value.prepared.eye_opening_ratios[1], value.prepared.lip_opening_ratio);
  WriteDiagnosticLogLine("render paste-back alignment=source-anchored");
  return StageResult::kNext;
}

// Pastes the face geometry without a decode, for default controls; the attempt ends completed.
StageResult PresentDefaultControls(AttemptState& state, const PreparedSourceCache::Value& value,
                                   bool moving) {
  Status running;
  // Works from crop and landmarks alone, so it can be used on a value whose source preparation has
  // not run.
  PasteDefaultGeometry(AttemptPasteInputs(state), value.crop, value.landmarks, moving, running,
                       state.renderer.LastVisibleSlots(), state.arguments.frame_time, state.telemetry);
  return EndAttempt(state, RenderTerminalDisposition::kCompleted);
}

// Does nothing when the attempt has no matte. PrepareAttemptSource calls it on a miss, before its
// default-controls exit; DecideUhdDetail calls it for hits and misses alike, which is how a cached
// source gets recorded.
void RecordMatte(AttemptState& state, const PreparedSourceCache::Value& value) {
  if (state.matte != nullptr) state.matte->Record(value.crop, value.landmarks, {}, nullptr);
}

const char* Flag(bool on) { return on ? "true" : "false"; }

}  // namespace

// Translates a prepared-source key and its value into the source part of a decoded-result key. The
// face selection and detection insets are not copied: two faces of one frame are told apart by
// prepared_source_identity, since their crop pixels differ. The value must therefore carry its
// final fingerprint, with the ratios folded in.
inference::DecodedResultSourceIdentity DecodedSourceIdentityFor(const PreparedSourceCache::Key& key,
                                                                const PreparedSourceCache::Value& value) {
  inference::DecodedResultSourceIdentity source;
  source.source_fingerprint = SourceIdentityFingerprint(key.source_identity);
  source.source_identity = key.source_identity;
  source.prepared_source_identity = value.crop_fingerprint;
  source.frame_time = key.time;
  source.downsample_x = key.downsample_x;
  source.downsample_y = key.downsample_y;
  source.render_rect = {key.input_bounds.x0, key.input_bounds.y0, key.input_bounds.x1, key.input_bounds.y1};
  source.component_count = key.component_count;
  source.input_encoding = key.input_encoding;
  source.resolved_backend = key.backend;
  source.resolved_device = key.device;
  source.temporal_consistency = key.temporal_consistency;
  source.temporal_radius = key.temporal_radius;
  source.model_set_fingerprint = key.manifest_fingerprint;
  source.temporal_fingerprint = key.localisation_identity;
  return source;
}

// No face geometry has been recorded for the matte, so the matte output comes out transparent.
StageResult FaceUnavailableOutcome(AttemptState& state, std::size_t eligible, const char* log_prefix) {
  const std::string message =
      FaceOrdinalUnavailableMessage(static_cast<std::size_t>(state.settings.face_selection), eligible);
  WriteDiagnosticLogLine(log_prefix + message);
  // A nonzero no-face setting turns the missing face into a failed attempt. With 0 the attempt
  // ends normally as kNoFace and leaves a persistent warning on the exchange.
  if (state.settings.no_face_behavior != 0) FailAttempt(state, Status::Error(StatusCode::kNoFace, message));
  SetPersistentFaceSelectionWarningBestEffort(state.exchange, message);
  return EndAttempt(state, RenderTerminalDisposition::kNoFace);
}

// Gets the prepared source for this frame from the cache, or else localises the face, runs the
// source networks and caches the result. On kNext, localisation.prepared is set and decoded_source
// matches it, which DecideUhdDetail and the decode lookups need.
StageResult PrepareAttemptSource(AttemptState& state) {
  AttemptStageRecords& records = state.records;
  // Drops a crop left from earlier, so that a non-empty source_crop afterwards comes from this
  // preparation.
  state.localisation.source_crop.release();
  records.prepared_key = PreparedKey(state);
  const PreparedSourceCache::Key& key = records.prepared_key;
  std::shared_ptr<const PreparedSourceCache::Value> prepared = TimedLookup(state, key);
  // The telemetry keeps the answer of this first lookup, whereas prepared_cache_hit below also
  // turns true for a source found later in this function.
  SetPreparedCacheState(state, prepared ? RenderCacheState::kHit : RenderCacheState::kMiss);
  if (!prepared) {
    // The frame is converted on a miss only, so a hit saves that cost. The second lookup catches
    // an entry inserted in the meantime; without one, localisation and crop sampling read the
    // converted frame.
    const Status converted = ConvertCurrentFrame(state);
    if (converted.code == StatusCode::kCancelled)
      return EndAttempt(state, RenderTerminalDisposition::kCancelled);
    if (!converted.ok()) FailAttempt(state, converted);
    prepared = TimedLookup(state, key);
  }
  std::shared_ptr<PreparedSourceCache::Value> value;
  if (!prepared) {
    value = std::make_shared<PreparedSourceCache::Value>();
    if (const StageResult located = LocaliseOnMiss(state, *value, prepared); located != StageResult::kNext)
      return located;
  }
  // Tested again because LocaliseOnMiss may have put an already filled cached source into
  // `prepared`.
  if (prepared) {
    WriteDiagnosticLogLine("render source prepared cache=hit");
    state.localisation.prepared_cache_hit = true;
  } else {
    RecordMatte(state, *value);
    // Default controls need no network output, so the attempt ends here. The value is not
    // inserted: its prepared source is still empty, and a later attempt with other controls would
    // take it for a complete hit.
    if (!inference::HasNonDefaultQuorbelixControl(state.settings.controls)) {
      return PresentDefaultControls(state, *value,
                                    state.commits->ClassifyEditCadence(state.generations.admitted).moving);
    }
    if (const StageResult made = Prepare(state, *value); made != StageResult::kNext) return made;
    // Checked before the insert, so an attempt cancelled by now adds nothing to the cache.
    if (state.ExchangeCancelled()) return EndAttempt(state, RenderTerminalDisposition::kCancelled);
    // From here on the cache shares the value, so it must not be modified any more; the move below
    // leaves this function with const access alone.
    state.renderer.PreparedSources().Insert(key, value);
    WriteDiagnosticLogLine("render source prepared cache=miss");
    prepared = std::move(value);
  }
  state.localisation.prepared = prepared;
  records.decoded_source = DecodedSourceIdentityFor(key, *prepared);
  return StageResult::kNext;
}

// Fixes the decoder, the detail switches and the neighbour radii that later stages read. It needs
// the prepared source from PrepareAttemptSource. The order matters inside too: cadence decides
// suppression, the decoder decides the tier, and both decide which detail work is wanted.
StageResult DecideUhdDetail(AttemptState& state) {
  const AttemptSettings& settings = state.settings;
  AttemptStageRecords& records = state.records;
  AttemptDecisions& decisions = state.decisions;
  const PreparedSourceCache::Value& value = *state.localisation.prepared;
  RecordMatte(state, value);

  const EditCadence cadence = state.commits->ClassifyEditCadence(state.generations.admitted);
  decisions.moving = cadence.moving;
  records.reason = cadence.reason;
  // The host's moving hint is ignored in a sequential render.
  records.host_preview = state.arguments.moving_hint && !state.arguments.sequential;
  decisions.rapid = decisions.moving || records.host_preview;
  // A timeline time change suppresses detail only with detail consistency at 0. With consistency
  // at 1 the same change leaves detail on, unless the edit is moving or the host is previewing.
  records.suppressed =
      decisions.rapid || (settings.detail_consistency == 0 &&
                          state.generations.cadence.cadence == InteractiveChangeCadence::kTimelineTimeChange);
  // Chosen from the edit's own movement, not from `rapid`: a host preview suppresses detail but
  // does not by itself request the moving decoder.
  decisions.descriptor = ChooseAttemptDecoder(state, decisions.moving);
  decisions.full_tier = FullTierDecoder(decisions.descriptor);
  decisions.detail_gate = settings.detail_consistency != 0 && !records.suppressed && decisions.full_tier;
  const auto mode = static_cast<UhdDetailReprojectionMode>(settings.uhd_detail_reprojection);
  const double footprint = value.crop.size;
  records.activation = UhdDetailActivationStrength(mode, footprint, records.suppressed);
  // The blend scales the activation but not the preservation: an activation of 0.8 at a blend of
  // 0.5 becomes 0.4, while `preserving` below does not depend on the blend.
  records.effective_activation = records.activation * settings.uhd_detail_reprojection_blend;
  records.preservation = UhdSourcePreservationStrength(mode, footprint, records.suppressed);
  decisions.preserving = records.preservation > 0.0 && !records.suppressed && decisions.full_tier;

  decisions.non_default_controls = inference::HasNonDefaultQuorbelixControl(settings.controls);
  // Covers default controls on a cache hit; the miss case has already ended in
  // PrepareAttemptSource. Decisions set after this point therefore exist for non-default controls
  // only.
  if (!decisions.non_default_controls) return PresentDefaultControls(state, value, decisions.moving);

  records.head_pose_coverage = inference::HeadPoseCoverageStrength(settings.controls);
  // Taking the larger value means that either the mouth or the eye smoothing alone is enough to
  // ask for the feature trajectory.
  const double smoothing = std::max(settings.mouth_motion_smoothing, settings.eye_motion_smoothing);
  records.feature_trajectory =
      decisions.full_tier && !decisions.moving && !records.host_preview && smoothing > 0.0;
  decisions.detail_stage_wanted = decisions.preserving || records.feature_trajectory;
  // Zero unless source detail is preserved, so the consistency setting adds nothing to the feature
  // radius when it has no detail to act on.
  records.detail_mode = decisions.preserving ? settings.detail_consistency : 0;
  // The feature trajectory needs the detail products even with the detail gate shut; preservation
  // needs them only with the gate open.
  records.detail_products_wanted =
      (decisions.preserving && decisions.detail_gate) || records.feature_trajectory;
  // Read once here, so the completed-result lookup knows whether the pack loaded.
  if (decisions.preserving) ReadAttemptGeneratedPack(state);

  RenderHotPathWorkload workload = state.telemetry.workload();
  workload.selected_tier = TierLabel(decisions.descriptor);
  state.telemetry.SetWorkload(workload);
  const char* tier = TierWord(decisions.descriptor);
  WriteDiagnosticLogLine(
      "render uhd_detail mode=" + std::to_string(settings.uhd_detail_reprojection) + " footprint=" +
      std::to_string(footprint) + " activation=" + std::to_string(records.effective_activation) +
      " preservation=" + std::to_string(records.preservation) + " blend=" +
      std::to_string(settings.uhd_detail_reprojection_blend) + " rapid_suppressed=" + Flag(decisions.moving) +
      " host_preview=" + Flag(records.host_preview) + " timeline_time_change=" +
      Flag(state.generations.cadence.cadence == InteractiveChangeCadence::kTimelineTimeChange) +
      " detail_gate=" + records.reason + " decode_tier=" + tier);

  // The neural path arms the memory report; its line is written when the attempt ends.
  if (state.memory != nullptr) {
    state.memory->enabled = true;
    state.memory->mode = "legacy";
  }
  records.decisions_start = Clock::now();
  // With no preservation there is no source detail to denoise over time, so the radius is 0
  // whatever the denoise setting says.
  decisions.uhd_temporal_radius =
      records.preservation > 0.0
          ? UhdDetailTemporalDenoiseRadius(
                static_cast<UhdDetailTemporalDenoiseMode>(settings.uhd_detail_temporal_denoise),
                records.suppressed)
          : 0;
  records.neural_temporal_allowed = decisions.full_tier && !records.suppressed;
  WriteDiagnosticLogLine("render tier=neural dimensions=" + std::to_string(state.source->bounds.width()) +
                         "x" + std::to_string(state.source->bounds.height()) +
                         " temporal_mode=" + std::to_string(settings.temporal_consistency) +
                         " temporal_radius=" + std::to_string(state.temporal_analysis_radius) +
                         " uhd_detail_temporal_mode=" + std::to_string(settings.uhd_detail_temporal_denoise) +
                         " uhd_detail_temporal_radius=" + std::to_string(decisions.uhd_temporal_radius) +
                         " uhd_detail_acquisition_gate=" + records.reason + " uhd_detail_activation=" +
                         std::to_string(records.effective_activation) + " uhd_detail_reprojection_blend=" +
                         std::to_string(settings.uhd_detail_reprojection_blend) +
                         " plate_grain_mix=" + std::to_string(settings.plate_grain_mix) +
                         " placement_softness=" + std::to_string(settings.automatic_placement_softness) +
                         " temporal_stabilize=" + std::to_string(settings.temporal_stabilize));

  // The last argument is true when the work is not wanted. An open gate with non-default controls
  // gives !(true && true), which is false; a shut gate gives true, the value the result fast path
  // passes.
  records.detail_radius = DetailConsistencyRadius(settings.detail_consistency,
                                                  !(decisions.detail_gate && decisions.non_default_controls));
  records.feature_radius =
      TemporalFeatureGeometryRadius(records.detail_mode, settings.motion_smoothing,
                                    !(records.detail_products_wanted && decisions.non_default_controls));
  // Asks for one neighbouring frame when motion blur will be drawn: an open shutter, a settled
  // full-tier attempt outside a host preview, and either preserved detail or motion blur mode 2.
  records.motion_blur_neighbour = settings.motion_blur_shutter_fraction > 0.0 && !decisions.moving &&
                                          !records.host_preview && decisions.full_tier &&
                                          (decisions.preserving || settings.motion_blur == 2)
                                      ? 1
                                      : 0;
  // The largest radius, not the sum, because the same neighbouring frames can serve all three
  // uses: radii of 2, 1 and 1 give 2.
  records.base_radius =
      std::max({records.detail_radius, records.feature_radius, records.motion_blur_neighbour});
  // The stabilizer setting is a percentage that scales the share given by the face size: a share
  // of 0.6 at a setting of 50 gives 0.3, and a setting of 0 gives 0.
  records.keyframe_share = KeyframeStabilizerSizeShare(footprint, settings.keyframe_small_faces != 0) *
                           (settings.keyframe_stabilizer / 100.0);
  return StageResult::kNext;
}

}  // namespace quorbelix::native
