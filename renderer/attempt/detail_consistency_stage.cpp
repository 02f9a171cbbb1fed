/*
 * Steadies the detail of an edited face decode over time, using the frames around the current one.
 * The neighbours are walked first, and their alignment samples are smoothed into one offset. The
 * feature trajectory then reads that offset and may replace the current generation, and the
 * stabiliser works on whatever generation it left, so the three cannot change places. Results pass
 * between them through the attempt's records, while a set of bound callbacks gives the walk its
 * frames, landmarks and flows. A cancelled walk, trajectory or stabilisation ends the attempt,
 * whereas other stabiliser failures keep the generation as it stands.
 */
#include "renderer/attempt/detail_consistency_stage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/diagnostic_log.h"
#include "detail/dense_flow_scope.h"
#include "detail/flow/dense_flow_pair.h"
#include "detail/uhd/uhd_detail_modes.h"
#include "imaging/task_group.h"
#include "renderer/attempt/attempt_neighbour_services.h"
#include "renderer/attempt/attempt_settings.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/attempt_stages.h"
#include "renderer/attempt/canonical_references.h"
#include "renderer/attempt/detail_flow_prefetch.h"
#include "renderer/attempt/temporal_stages.h"

namespace quorbelix::native {
namespace {

using UhdDetailReadiness = PreparedSourceCache::Value::UhdDetailReadiness;

constexpr int kSide = 512;
// 512 x 512 x 3 = 786432 floats, the size a stabilised image must have before it may replace the
// generation.
constexpr std::size_t kImageFloats = std::size_t{kSide} * kSide * 3;
// 64 x 64 = 4096 floats, one per cell of the visibility map.
constexpr std::size_t kVisibilityFloats = 64 * 64;

// The feature pixels come from the source alone: Automatic Mouth Source 0, Mouth Pixels 0 and Eye
// Pixels 1.
bool SourceOnlyFeaturePixels(const AttemptSettings& settings) {
  return settings.automatic_mouth_source == 0 && settings.uhd_mouth_pixels == 0 &&
         settings.uhd_eye_pixels == 1;
}

// Returns a copy of the supplied clock, or the steady clock when none is given, so the step's
// timings can be driven from outside.
std::function<TelemetryTimePoint()> Clock(const DetailConsistencyServices& services) {
  if (services.now) return services.now;
  return [] { return std::chrono::steady_clock::now(); };
}

// The native side of the prepared UHD detail that detail consistency reads, or 0: detail
// consistency active, a prepared UHD source, and a UHD activation above 0 once suppressed for a
// rapid request or an edit that is moving now.
std::int32_t UhdNativeDimension(AttemptState& state, bool detail_active, const UhdDetailReadiness* uhd) {
  // This test comes first because uhd is dereferenced further down, when the source dimension is
  // returned.
  if (!detail_active || !UhdDetailReadinessMatches(state, uhd)) return 0;
  const bool suppressed =
      state.decisions.rapid || state.commits->ClassifyEditCadence(state.generations.admitted).moving;
  // The mode's strength is multiplied by the blend, so either one at 0 switches the native path
  // off: strength 0.8 with blend 0 gives 0, and the function returns 0 in place of the source
  // dimension.
  const double activation =
      UhdDetailActivationStrength(
          static_cast<UhdDetailReprojectionMode>(state.settings.uhd_detail_reprojection),
          state.localisation.prepared->crop.size, suppressed) *
      state.settings.uhd_detail_reprojection_blend;
  return activation > 0.0 ? uhd->source.dimension : 0;
}

// The neutral decode's registration against the source crop, as an alignment.
NeutralAlignmentResult NeutralRegistration(const PreparedSourceCache::Value::NeutralReadiness& neutral) {
  NeutralAlignmentResult alignment;
  alignment.dx = neutral.registration_dx;
  alignment.dy = neutral.registration_dy;
  alignment.response = neutral.registration_response;
  // A registration that failed still comes back as an alignment; only this flag tells it from a
  // usable one.
  alignment.valid = neutral.registration_valid;
  return alignment;
}

// Wraps the vector's floats without copying them, so the vector must outlive the image and nobody
// may write through it; the const_cast is there only because cv::Mat takes a mutable pointer. A
// wrong length gives an empty image, which callers test for: side 512 with 3 channels needs
// exactly 786432 values.
cv::Mat FloatImage(const std::vector<float>& values, int side, int channels) {
  if (values.size() != std::size_t(side) * std::size_t(side) * std::size_t(channels)) return {};
  return cv::Mat(side, side, CV_32FC(channels), const_cast<float*>(values.data()));
}

// The walk's context as the attempt's decisions and current face set it; the window's binding
// adds its entries and services.
DetailNeighbourSources NeighbourSources(AttemptState& state, const DetailConsistencyServices& services,
                                        bool detail_active, std::int32_t native_side) {
  const AttemptStageRecords& records = state.records;
  const AttemptDecisions& decisions = state.decisions;
  DetailNeighbourSources sources;
  DetailNeighbourWalkContext& walk = sources.walk;
  // The callbacks hold the attempt by reference, so the returned sources must not outlive it.
  walk.stage_cancelled = [&state](const char* stage) { return state.cancellation->StageCancelled(stage); };
  walk.neighbour_radius = records.base_radius;
  walk.detail_radius = records.detail_radius;
  walk.feature_radius = records.feature_radius;
  // The radius that a default-constructed motion smoothing would give, kept beside the actual
  // feature radius.
  walk.plain_feature_radius =
      TemporalFeatureGeometryRadius(records.detail_mode, FeatureMotionSmoothing{}, false);
  walk.detail_active = detail_active;
  walk.feature_geometry_active = records.detail_products_wanted;
  walk.trajectory_consumes = TrajectoryConsumesNeighbours(state);
  walk.enhanced_detail_active =
      decisions.preserving && state.settings.generated_feature_detail && decisions.detail_gate;
  // A native side of 0 means no UHD detail, so this flag and the dimension cannot disagree.
  walk.uhd_detail_active = native_side > 0;
  walk.current_crop = state.localisation.prepared->crop;
  walk.frame_size = cv::Size(static_cast<int>(state.source->bounds.width()),
                             static_cast<int>(state.source->bounds.height()));
  walk.descriptor = DescriptorOf(*state.decode.edited);
  // When no binding is supplied the attempt's own is used. The conditional yields a temporary,
  // which the const reference keeps alive until the function returns.
  const DetailNeighbourBinding& bind =
      services.neighbours ? services.neighbours : BindAttemptDetailNeighbours;
  // Binding comes last because it reads the neighbour radius, the trajectory flag and the UHD flag
  // set above.
  bind(state, sources);
  return sources;
}

// Detail consistency over the accepted neighbours. False when the attempt was cancelled.
bool StabilizeDetail(AttemptState& state, const DetailConsistencyServices& services,
                     const DetailNeighbourWalk& walk, std::int32_t native_side, TelemetryTimePoint start,
                     DetailFlowPrefetch& edit_motion) {
  AttemptStageRecords& records = state.records;
  DetailConsistencyRecords& detail = records.detail;
  const PreparedSourceCache::Value& value = *state.localisation.prepared;
  const auto neutral = value.readiness.LoadBoth().first;
  const std::function<TelemetryTimePoint()> now = Clock(services);

  DetailConsistencyStepFigures step{state.settings.detail_consistency, walk.rejected, walk.own_crop_neighbors,
                                    walk.own_crop_identity, detail.flows};
  CurrentDetailFrameInputs inputs;
  inputs.uhd_detail_active = native_side > 0;
  inputs.sample_footage_crop = [&state](cv::Mat& out) { return FootageCrop(state, out); };
  inputs.crop = value.crop;
  inputs.neutral = FloatImage(neutral->neutral_rgb, kSide, 3);
  // Read from the state here, after the feature trajectory, so this is the trajectory's stabilised
  // image if it replaced the generation.
  inputs.edited = FloatImage(state.decode.edited->rgb, kSide, 3);
  inputs.visibility = FloatImage(state.decode.edited->visibility, 64, 1);
  // The smoothed offset wins when there is one; otherwise the neutral decode's own registration
  // stands in, as happens when the walk gave no alignment samples.
  inputs.alignment = detail.alignment_offset.value_or(NeutralRegistration(*neutral));
  inputs.coverage = records.head_pose_coverage;
  Status status;
  // Only the path without UHD detail needs the converted frame. With UHD detail the frame stays
  // empty and the footage crop callback is there to supply the pixels.
  if (!inputs.uhd_detail_active) {
    status = ConvertCurrentFrame(state);
    inputs.frame = state.records.frame;
  }
  // An empty image here means its buffer did not have the expected length. It is turned into an
  // ordinary error, so it takes the same logged path as a failed frame conversion.
  if (status.ok() && (inputs.neutral.empty() || inputs.edited.empty() || inputs.visibility.empty())) {
    status = Status::Error(StatusCode::kInvalidArgument, "Detail consistency needs 512 decodes.");
  }
  DetailConsistencyCall call;
  if (status.ok()) status = BuildCurrentDetailOutputFrame(inputs, call.frame);
  if (status.code == StatusCode::kCancelled) return false;
  // A failure other than cancellation does not end the attempt: the generation stays as it was,
  // the result loses its completed eligibility, and the summary line is logged with the error.
  if (!status.ok()) {
    records.completed_eligible = false;
    step.elapsed_ms = TelemetryIntervalMs(start, now());
    WriteDiagnosticLogLine(DetailConsistencySummaryLine(step, DetailConsistencyResult{}, status));
    return true;
  }

  // The current frame's edit motion measured during the walk, when the feature trajectory left the
  // generation as it was: handed in as the frame's own, so the stabiliser does not measure it again.
  Status measured;
  cv::Mat forward;
  cv::Mat backward;
  // Take fills the measured status, so it must run before that status is read. If it declines, or
  // the measurement failed, no flows are supplied and the edit flow is not counted here.
  if (edit_motion.Take(inputs.edited, inputs.neutral, measured, forward, backward) && measured.ok()) {
    call.frame.supplied_forward_edit_flow = forward;
    call.frame.supplied_backward_edit_flow = backward;
    ++step.flows.edit_flows_measured;
  }
  call.edited = inputs.edited;
  call.visibility = inputs.visibility;
  call.coverage = inputs.coverage;
  call.crop_landmarks = CropLandmarks(value.crop, value.landmarks);
  call.mode = state.settings.detail_consistency;
  // With default controls the stabiliser is still called, but marked as suppressed.
  call.suppressed = !state.decisions.non_default_controls;
  call.cancel = [&state] { return state.cancellation->StageCancelled("detail-consistency"); };
  call.native_detail_side = native_side;
  call.enhanced_detail = state.decisions.preserving;
  call.weight_map = records.keyframe_amount;
  call.uhd_detail_active = native_side > 0;
  call.stabilize = services.stabilize;
  DetailConsistencyAdoption adopted;
  status = StabilizeAndAdoptDetailOutput(call, walk.neighbours, step, start, now, records.completed_eligible,
                                         adopted);
  if (status.code == StatusCode::kCancelled) return false;
  // The adopted outputs are taken over together and only on success. After any other failure that
  // is not a cancellation, the earlier generation, support, transfer field and flows all stay in
  // place.
  if (status.ok()) {
    // No visibility map goes with this image, unlike the trajectory's replacement, which passes
    // its own 64 by 64 map.
    ReplaceCurrentGeneration(state, adopted.edited, nullptr);
    state.paste.support = adopted.support;
    detail.transfer_field = std::move(adopted.transfer_field);
    detail.source_flows = std::move(adopted.source_flows);
  }
  return true;
}

// Runs the whole step. A skipped step and a finished one both let the next stage run; only
// cancellation or a trajectory that reports false ends the attempt.
StageResult TemporalDetail(AttemptState& state, const DetailConsistencyServices& services) {
  // Without the walk, nothing reads the frames filed for it: they are released now.
  const auto skip = [&state] {
    if (state.records.ledger) state.records.ledger->Done(kDetailConsistencyStage);
    return StageResult::kNext;
  };
  if (state.decode.completed_hit || !state.decode.committed_current || !state.decode.edited) return skip();
  const std::function<TelemetryTimePoint()> now = Clock(services);
  // Taken before the walk, so the elapsed times reported later include the neighbour walk and the
  // trajectory as well as the stabilisation.
  const TelemetryTimePoint start = now();
  AttemptStageRecords& records = state.records;
  DetailConsistencyRecords& detail = records.detail;
  const AttemptDecisions& decisions = state.decisions;
  const PreparedSourceCache::Value& value = *state.localisation.prepared;
  const auto readiness = value.readiness.LoadBoth();
  const auto& neutral = readiness.first;
  const auto& uhd = readiness.second;
  const bool edit_active = decisions.non_default_controls;
  const bool detail_active = decisions.detail_gate;

  // An unedited frame starts with an all-zero support. It is set ahead of the skip test below, so
  // it holds even when the walk does not run; a successful stabilisation replaces it.
  if (detail_active && !edit_active) state.paste.support = cv::Mat::zeros(kSide, kSide, CV_32FC1);
  const std::int32_t native_side = UhdNativeDimension(state, detail_active, uhd.get());
  const inference::LivePortraitDecoderDescriptor descriptor = DescriptorOf(*state.decode.edited);
  // Recorded before the skip test, because the paste registration reads it whether or not the
  // neighbours are walked.
  detail.neutral_matches_decoder = NeutralDecoderMatches(neutral.get(), descriptor);
  // A decode with a public dimension other than 512 is skipped too, since the images below are all
  // viewed at that side.
  if (!DetailWalkRuns(edit_active, detail_active, records.feature_trajectory, detail.neutral_matches_decoder,
                      records.completed_eligible) ||
      descriptor.public_dimension != kSide) {
    return skip();
  }

  // Detail consistency first measures the current frame's edit motion; it is measured while the
  // neighbours are walked. The decodes are held until the step ends.
  const std::shared_ptr<const inference::LivePortraitDecodeResult> edited = state.decode.edited;
  // Declared after the decodes it reads, so it is destroyed before them and its image views stay
  // valid for its whole life.
  DetailFlowPrefetch edit_motion;
  // Started only where the result can be of use: a supplied stabiliser gets no prefetched flow,
  // and with tasks run in sequence the measurement could not overlap the walk.
  if (detail_active && edit_active && !services.stabilize && !TasksRunSequentially()) {
    const cv::Mat edited_image = FloatImage(edited->rgb, kSide, 3);
    const cv::Mat neutral_image = FloatImage(neutral->neutral_rgb, kSide, 3);
    if (!edited_image.empty() && !neutral_image.empty()) {
      // Polls plain staleness, not StageCancelled, because the latter records a stage and belongs
      // on the attempt's own thread.
      edit_motion.Start(edited_image, neutral_image, {},
                        [&state] { return state.cancellation->AttemptIsStale(); });
    }
  }
  DetailNeighbourSources sources = NeighbourSources(state, services, detail_active, native_side);
  DetailNeighbourWalk walk;
  // Only cancellation stops the step here. Any other walk status is passed over, and the step goes
  // on with the neighbours the walk holds.
  if (WalkDetailNeighbours(sources.walk, walk, records.completed_eligible).code == StatusCode::kCancelled ||
      state.cancellation->StageCancelled("feature-geometry")) {
    return StageResult::kEnd;
  }
  // With no samples the offset stays unset, and later readers fall back to the neutral
  // registration.
  if (!walk.alignment_samples.empty()) {
    NeighbourAlignmentSmoothing smoothing;
    smoothing.neighbour_radius = records.base_radius;
    smoothing.frame_index = sources.frame_index;
    smoothing.shot = sources.shot;
    smoothing.own = NeutralRegistration(*neutral);
    detail.alignment_offset = SmoothNeighbourAlignment(smoothing, std::move(walk.alignment_samples));
  }
  // Runs after the offset is stored, which it offers as a shift candidate, and before
  // stabilisation, which must see the generation it may replace.
  if (!RunAttemptFeatureTrajectory(state, walk.enhanced, services.trajectory)) return StageResult::kEnd;
  if (detail_active && !StabilizeDetail(state, services, walk, native_side, start, edit_motion)) {
    return StageResult::kEnd;
  }

  FinishTemporalDetailStep(start, now(), walk.neighbours.size(), sources.walk.ledger, walk.references,
                           &state.telemetry);
  // Moved out only now, because the trajectory was given these neighbours as a span over the same
  // vector.
  detail.enhanced_neighbours = std::move(walk.enhanced);
  return StageResult::kNext;
}

}  // namespace

// Fills the walk's window and callbacks from the attempt. The caller must already have set the
// neighbour radius, the trajectory flag and the UHD flag, which are read here. The callbacks refer
// to the attempt and to the held services, so both have to live as long as the sources are used.
void BindAttemptDetailNeighbours(AttemptState& state, DetailNeighbourSources& sources) {
  // The services and the flow measurement outlive the walk: the sources keep them.
  struct Held {
    explicit Held(AttemptState& attempt) : services(attempt) {}
    AttemptNeighbourServices services;
    DetailFlowContext flows;
  };
  // Allocated on the heap so that the references captured below stay valid when the sources are
  // returned or moved.
  auto held = std::make_shared<Held>(state);
  AttemptNeighbourServices& services = held->services;
  TemporalStages& temporal = services.temporal;
  const PreparedSourceCache::Value& prepared = *state.localisation.prepared;
  DetailNeighbourWalkContext& walk = sources.walk;
  temporal.detail_crop = prepared.crop;
  BindNeighbourGeometry(state, services);
  BindCanonicalPreparation(state, walk.trajectory_consumes, services);

  const KeyframeShot& shot = state.records.shot;
  sources.frame_index = temporal.CurrentFrame();
  // When the recorded shot is empty (first above last), the clip's range is used, rounded inwards
  // to whole frames: 10.2 to 20.7 becomes 11 to 20.
  sources.shot = shot.first <= shot.last
                     ? ShotRange{shot.first, shot.last}
                     : ShotRange{static_cast<std::int64_t>(std::ceil(state.arguments.clip_first_frame)),
                                 static_cast<std::int64_t>(std::floor(state.arguments.clip_last_frame))};
  for (const NeighbourSource& neighbour : state.records.neighbour_sources) {
    walk.window.push_back({neighbour.offset, neighbour.identity});
  }
  walk.ledger = temporal.ledger;
  walk.products = &state.records.geometry_products;
  walk.offset_needed = [&temporal](std::int32_t offset) { return temporal.IsNeighbourOffsetNeeded(offset); };
  walk.acquire = [&state, &temporal](std::int32_t offset, const std::string& identity, cv::Mat& frame) {
    // A frame the window gathered and released is asked of the host again.
    const auto& gathered = state.records.neighbour_sources;
    // Counted before the fetch, so a refetch that then fails is included. The memory record may be
    // null, in which case nothing is counted.
    if (state.memory != nullptr &&
        std::any_of(gathered.begin(), gathered.end(),
                    [offset](const NeighbourSource& s) { return s.offset == offset; }))
      ++state.memory->refetches;
    const std::unique_ptr<RenderImage> image = temporal.FetchSourceFrame(temporal.NeighbourTime(offset));
    // Components and bounds must match the current frame exactly. Identities are compared only
    // when both sides have one, so a frame without an identity is not refused on that ground.
    if (!image || image->components != state.source->components || !(image->bounds == state.source->bounds) ||
        (!identity.empty() && !image->identity.empty() && image->identity != identity)) {
      return Status::Error(StatusCode::kUnavailable, "The neighbour frame does not match the current frame.");
    }
    return temporal.ConvertHostFrameToRgb(*image, frame, false);
  };
  walk.enhanced_reference = [&temporal](std::int32_t offset) {
    return temporal.window.EnhancedReference(offset);
  };
  const FrameLocalControls current = FrameLocalControlsOf(state.settings.sampled);
  // The window compared the controls of the frames it gathered; any other offset is compared now.
  walk.controls = [&state, &temporal, current](std::int32_t offset) {
    const auto compared = state.records.neighbour_controls.find(offset);
    if (compared != state.records.neighbour_controls.end()) return compared->second;
    return CompareNeighbourControls(
        FrameLocalControlsOf(state.exchange.Settings(temporal.NeighbourTime(offset))), current);
  };
  walk.native_detail_crop = services.neighbours.native_detail_crop;
  // The shot and radius are copied into the callback, so later changes to the sources do not
  // affect its answer.
  walk.in_current_shot = [&state, &temporal, shot = sources.shot,
                          radius = walk.neighbour_radius](std::int32_t offset) {
    const bool whole_frame =
        temporal.IsKeyframeNeighbourOffset(offset) || temporal.window.EnhancedReference(offset);
    const ProductionRenderArguments& arguments = state.arguments;
    return NeighbourInCurrentShot(arguments.frame_time, arguments.clip_first_frame, arguments.clip_last_frame,
                                  offset, radius, whole_frame, shot);
  };
  walk.classify = [&services](const DetailNeighborStorage& neighbour, std::vector<Point2d>& landmarks) {
    return ClassifyNeighbourLandmarks(services.neighbours, neighbour, landmarks);
  };
  walk.sample_and_prepare = services.SampleAndPrepare();
  walk.prepare = services.Prepare();

  DetailFlowContext& flows = held->flows;
  flows.reference_cache = &state.renderer.References();
  flows.decoded_cache = &state.renderer.DecodedResults();
  flows.frame_local_cache = state.renderer.FrameLocalReferences();
  flows.frame_local_flags = &state.records.frame_local_flags;
  flows.pair_cache = &ProcessDenseFlowPairCache();
  // The measurements run on tasks of their own (each under its own flow scope), so both callbacks
  // must answer on any thread: the calling thread's scope, and the staleness test (the walk then
  // asks StageCancelled, which records the stage, on its own thread).
  flows.transient_fallbacks = [] { return CurrentTransientFallbacks(); };
  // Turns false once the renderer's prepared-source epoch differs from the one this attempt
  // recorded.
  flows.epoch_current = [&state] {
    return state.renderer.PreparedSources().Epoch() == state.epochs.prepared_source;
  };
  flows.cancel = [&state] { return state.cancellation->AttemptIsStale(); };
  flows.current_identity = state.source_identity;
  flows.current_crop = prepared.crop;
  flows.uhd_detail_active = walk.uhd_detail_active;
  flows.counters = &state.records.detail.flows;
  // The current frame and its crop are taken when the first neighbour's flows are measured.
  walk.prepare_flows = [&state, &flows] {
    // The filled crop marks the work as done, so later neighbours return at once. If the frame
    // conversion fails the crop stays empty, and the next call tries again.
    if (!flows.current_source_crop.empty()) return Status();
    Status taken = ConvertCurrentFrame(state);
    if (taken.ok()) {
      flows.current_frame = state.records.frame;
      // UHD detail takes the attempt's shared footage crop; otherwise the converted frame is
      // resampled into the prepared crop.
      taken = flows.uhd_detail_active ? FootageCrop(state, flows.current_source_crop)
                                      : ResampleFrameIntoCrop(flows.current_frame, flows.current_crop, false,
                                                              flows.current_source_crop);
    }
    return taken;
  };
  walk.measure_flows = [&flows](const DetailNeighbourFlowSource& neighbour,
                                const CanonicalFeatureInput& input, const Matrix3& crop_map,
                                DetailOutputNeighbor& output) {
    return MeasureDetailNeighbourFlows(flows, neighbour, input, crop_map, output);
  };
  // Hands ownership to the sources. The callbacks hold only references into this object, so
  // dropping it would leave them dangling.
  sources.keep = std::move(held);
}

// The returned stage owns its services, so the caller's copy need not stay alive.
AttemptStage DetailConsistencyStage(DetailConsistencyServices services) {
  return [services = std::move(services)](AttemptState& state) { return TemporalDetail(state, services); };
}

// Empty services mean the attempt's own neighbour binding and the steady clock.
StageResult RunDetailConsistency(AttemptState& state) { return TemporalDetail(state, {}); }

// Returns false when the attempt has to end. A call after the trajectory is done, or without a
// prepared source, does nothing and returns true, which lets a later stage call it again.
bool RunAttemptFeatureTrajectory(AttemptState& state, std::span<const EnhancedNeighborInput> neighbours,
                                 const FeatureGeometryStabilizer& stabilize) {
  AttemptStageRecords& records = state.records;
  FeatureTrajectoryState& trajectory = records.detail.feature_trajectory;
  if (trajectory.done || !state.localisation.prepared) return true;
  const AttemptSettings& settings = state.settings;
  const AttemptDecisions& decisions = state.decisions;
  const PreparedSourceCache::Value& value = *state.localisation.prepared;
  const auto readiness = value.readiness.LoadBoth();
  const auto& neutral = readiness.first;
  const auto& uhd = readiness.second;

  FeatureTrajectoryContext context;
  context.requested = records.feature_trajectory || decisions.preserving;
  context.neutral = neutral;
  context.source_trajectory = records.feature_trajectory;
  context.uhd = uhd;
  context.uhd_settings = AttemptUhdDetailHeader(state);
  context.frame_landmarks = value.landmarks;
  context.crop = value.crop;
  context.uhd_detail_active = decisions.preserving && UhdDetailReadinessMatches(state, uhd.get());
  // Only a valid smoothed offset fills the first candidate; otherwise that slot keeps its default.
  if (const auto& offset = records.detail.alignment_offset; offset && offset->valid) {
    context.shift_candidates[0] = {{offset->dx, offset->dy}, true};
  }
  // The lease is wrapped as an untyped shared pointer and is released when its last holder lets
  // go.
  context.acquire_lease = [&state]() -> std::shared_ptr<void> {
    return std::make_shared<RuntimeLease>(AttemptLease(state));
  };
  context.refine = [&state](const float* crop, std::span<const Point2d> prior, std::vector<Point2d>& points) {
    return ModelSet(state).Loaded().refiner.RefineGeneratedCrop(crop, prior, points);
  };
  context.stale = [&state] { return state.cancellation->AttemptIsStale(); };
  context.temporal_geometry = records.detail_products_wanted;
  context.neighbours = neighbours;
  context.radius = records.feature_radius;
  context.footage_crop = [&state](cv::Mat& out) { return FootageCrop(state, out); };
  context.mode = records.detail_mode;
  context.smoothing = settings.motion_smoothing;
  context.anchor_transport = decisions.preserving;
  context.mouth_motion_smoothing = settings.mouth_motion_smoothing;
  context.eye_motion_smoothing = settings.eye_motion_smoothing;
  context.telemetry = &state.telemetry;
  context.stabilize = stabilize;

  const std::shared_ptr<const inference::LivePortraitDecodeResult> edited = state.decode.edited;
  // These point into the decode's own buffers; the local shared pointer above keeps that decode
  // alive while the stage runs.
  trajectory.edited_image = edited ? &edited->rgb : nullptr;
  trajectory.edited_visibility = edited ? &edited->visibility : nullptr;
  trajectory.presented_image = trajectory.edited_image;
  if (!RunFeatureTrajectoryStage(context, trajectory, records.completed_eligible)) {
    // Before the attempt ends, its source is restored if preservation is above 0 and the feature
    // pixels come from the source alone.
    if (records.preservation > 0.0 && SourceOnlyFeaturePixels(settings)) RestoreAttemptSource(state);
    return false;
  }
  // The pointer comparison shows whether the stage switched to its own stabilised storage. The
  // size checks then demand 786432 image floats and 4096 map floats, so an incomplete result
  // leaves the current generation alone.
  if (edited && trajectory.edited_image == &trajectory.stabilised_image &&
      trajectory.stabilised_image.size() == kImageFloats &&
      trajectory.stabilised_map.size() == kVisibilityFloats) {
    ReplaceCurrentGeneration(state, trajectory.stabilised_image, &trajectory.stabilised_map);
  }
  return true;
}

}  // namespace quorbelix::native
