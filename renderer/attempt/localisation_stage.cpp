// Face localisation of the render attempt: which source serves the frame (clip tracking, the
// one-frame shared analysis, or direct detection at source preparation), the edit strength of a
// fading track, and the localisation identity that enters the prepared-source key.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "core/diagnostic_log.h"
#include "inference/liveportrait/face_controls.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/attempt_stages.h"
#include "renderer/attempt/render_notices.h"
#include "renderer/attempt/temporal_stages.h"
#include "temporal/edge_fill_reference.h"
#include "tracking/face_track_analysis_cache.h"
#include "tracking/segment_layout.h"

namespace quorbelix::native {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;
// The ASCII letters "trackloc" and "shareloc", most significant byte first.
constexpr std::uint64_t kTrackingFallbackSeed = 0x747261636B6C6F63ULL;
// Differs from the tracking seed so that a frame served by the one-frame analysis after tracking
// gave nothing does not share an identity with one served while tracking is off.
constexpr std::uint64_t kSharedAnalysisSeed = 0x73686172656C6F63ULL;

// Without an edge-fill plan the seed is the identity. With one, the xor and the multiplication by
// an odd constant are both reversible modulo 2^64, so for a given seed different plan hashes give
// different identities.
std::uint64_t LocalisationIdentity(std::uint64_t seed, const std::shared_ptr<const FrameEdgeFillPlan>& plan) {
  return plan ? (seed ^ plan->identity_hash) * kFnvPrime : seed;
}

const char* Bit(bool on) { return on ? "1" : "0"; }

// The one-frame temporal analysis of the current frame, filled at the frame edge when the fill is
// left to this attempt.
Status AnalyzeCurrentFrame(AttemptState& state, TemporalStages& temporal, TemporalStages::AnalysisPtr& out) {
  // The source image is handed over only while the frame has not been converted; after that the
  // converted frame is passed with a null image.
  const RenderImage* image = state.records.frame.empty() ? state.source.get() : nullptr;
  return temporal.AnalyzeFrameWithEdgeFill(state.arguments.frame_time, image, state.records.frame, true,
                                           state.source_identity, state.render,
                                           state.source->pixel_aspect_ratio, out);
}

// The tracker's geometry of the current frame; code 7 for a time more than one frame outside the
// clip or an empty layout.
Status TrackCurrentFrame(AttemptState& state, TemporalStages& temporal, const SegmentLayout& layout,
                         FrameGeometry& out) {
  const double time = state.arguments.frame_time;
  // A layout of frames 100 to 200 accepts times from 99.0 to 201.0. The finite test is needed
  // because a NaN would pass both comparisons.
  if (!layout.Valid() || !std::isfinite(time) || time < static_cast<double>(layout.first_frame) - 1.0 ||
      time > static_cast<double>(layout.last_frame) + 1.0) {
    // The output lives in the attempt state, so it is cleared to keep an earlier geometry from
    // being logged or read as this frame's.
    out = FrameGeometry{};
    return Status::Error(StatusCode::kInvalidArgument, "Face tracking needs a time inside the clip.");
  }
  // Stays empty unless the whole frame is rendered; a key that cannot be made ends the query with
  // its own status.
  std::optional<FrameRecordKey> focus;
  if (temporal.WholeFrameRender()) {
    FrameRecordKey key;
    const Status keyed = temporal.TrackingKey(temporal.CurrentFrame(), key);
    if (!keyed.ok()) return keyed;
    focus = std::move(key);
  }
  RenderTrackFrameSource source = temporal.MakeTrackFrameSource();
  // A negative face selection is raised to 0 before the unsigned cast, which would otherwise turn
  // -1 into 18446744073709551615.
  const Status status = state.renderer.FaceTracks().Geometry(
      time, layout, static_cast<std::uint64_t>(std::max(0, state.settings.face_selection)),
      static_cast<TemporalConsistencyMode>(state.settings.temporal_consistency), source, out,
      {.compute = true, .focus_key = focus, .filled = state.records.deferred_edge_fill});
  // Released before the status is looked at, so success and failure both let go of the frame.
  temporal.ReleaseTrackingFrame();
  return status;
}

void LogTracking(const AttemptState& state, const TemporalStages& temporal, const Status& status,
                 const FrameGeometry& geometry, bool drag, Clock::time_point start) {
  // The fetch, analysis and refinement counts come from this attempt's temporal stages, while
  // records and solves come from the renderer's track cache. "settled" uses the same test by which
  // Track keeps the tracked geometry.
  const TrackingStatistics& counts = temporal.tracking_statistics;
  const FaceTrackAnalysisStatistics cache = state.renderer.FaceTracks().Statistics();
  std::string line =
      "render tracking time=" + std::to_string(state.arguments.frame_time) +
      " mode=" + std::to_string(state.settings.temporal_consistency) +
      " provenance=" + (status.ok() && geometry.tracked ? "settled" : "local") + " drag=" + Bit(drag) +
      " chain=" + Bit(geometry.covered) + " measured=" + Bit(geometry.landmarks_exact) +
      " strength=" + std::to_string(geometry.strength) + " track=" + std::to_string(geometry.track_id) +
      " anchor=" + std::to_string(geometry.anchor_frame) + " eligible=" + std::to_string(geometry.eligible) +
      " restart_switched=" + Bit(geometry.restart_switched) + " fetched=" + std::to_string(counts.fetched) +
      " analysed=" + std::to_string(counts.analysed) + " refined=" + std::to_string(counts.refined) +
      " fetch_ms=" + std::to_string(counts.fetch_ms) + " analyse_ms=" + std::to_string(counts.analysis_ms) +
      " refine_ms=" + std::to_string(counts.refinement_ms) +
      " records=" + std::to_string(cache.record_misses + cache.record_hits) +
      " solves=" + std::to_string(cache.solution_misses) +
      " elapsed_ms=" + std::to_string(TelemetryIntervalMs(start, Clock::now()));
  if (!status.ok()) line += " error=" + status.message;
  WriteDiagnosticLogLine(line);
}

// A settled geometry below full strength fades the edit: the controls scaled by the strength and
// the Mix by a smoothstep of four times the strength.
void FadeEdit(AttemptState& state, double strength) {
  // Written as a negation so that a NaN strength also leaves the edit unchanged.
  if (!(strength < 1.0)) return;
  state.settings.controls = inference::ScaleQuorbelixEdit(state.settings.controls, strength);
  // The Mix fades only below a strength of 0.25, where s reaches 1. At 0.125, s is 0.5 and the
  // factor 0.25 * 2 = 0.5 halves the Mix, while the controls are scaled at any strength below 1.
  const double s = std::clamp(4.0 * strength, 0.0, 1.0);
  state.settings.mix *= s * s * (3.0 - 2.0 * s);
}

// The shared path: the one-frame analysis's landmarks serve the frame.
StageResult TakeSharedAnalysis(AttemptState& state, const TemporalStages::AnalysisPtr& analysis,
                               std::uint64_t seed, bool after_tracking) {
  // A missing analysis reports 0 eligible faces; one without valid landmarks reports its own
  // count.
  if (!analysis || !analysis->landmarks_valid) {
    return ReportFaceUnavailable(state, analysis ? static_cast<std::size_t>(analysis->eligible) : 0);
  }
  state.records.shared_analysis = analysis;
  // Tells later stages whether the analysis stands in for tracking or was the first choice.
  state.localisation.shared_localisation = after_tracking;
  state.localisation.localisation_identity = LocalisationIdentity(seed, analysis->edge_fill_plan);
  return StageResult::kNext;
}

// Cancellation is checked first so that it ends the attempt without being treated as a failure or
// starting a fallback. No return follows FailAttempt, so this function relies on it not coming
// back.
StageResult AnalysisFailed(AttemptState& state, const Status& status, bool fallback_allowed) {
  if (status.code == StatusCode::kCancelled) return EndAttempt(state, RenderTerminalDisposition::kCancelled);
  if (fallback_allowed) return FallBackOrFail(state, NetworkStage::kLandmarkRefinement, status, false);
  FailAttempt(state, status);
}

StageResult Track(AttemptState& state, TemporalStages& temporal, bool drag) {
  const ProductionRenderArguments& arguments = state.arguments;
  const auto start = Clock::now();
  std::uint64_t job = 0;
  // Begin is skipped for sequential renders, during a drag and without permission; job then stays
  // 0, and End below receives that 0.
  if (arguments.loading_frame_permission && !arguments.sequential && !drag) {
    const RenderImage& source = *state.source;
    // Pixel aspect affects the horizontal axis alone. With an aspect of 1.5 and a horizontal
    // downsample of 2 the scale is 0.75, so x = 400 becomes 300, while y is only divided by its
    // downsample.
    const double x_scale = source.pixel_aspect_ratio / arguments.downsample_x;
    const std::array<double, 4> region{state.region.x * x_scale, state.region.y / arguments.downsample_y,
                                       state.region.width * x_scale,
                                       state.region.height / arguments.downsample_y};
    job = state.renderer.TemporalProcessing().Begin(state.epochs.prepared_source, state.generations.admitted,
                                                    arguments.frame_time, region, start);
  }
  const SegmentLayout layout = AttemptTrackingLayout(arguments);
  FrameGeometry& geometry = state.localisation.geometry;
  const Status status = TrackCurrentFrame(state, temporal, layout, geometry);
  // Done whatever the status, so that later queries for other times are available even if this
  // frame could not be tracked.
  BindTrackedGeometry(state, layout);
  // Comes ahead of every return below, so the job is closed on cancellation and failure too.
  state.renderer.TemporalProcessing().End(job);
  // Both conditions are needed: a cancelled status without a cancelled exchange goes on to the
  // one-frame analysis like any other tracking failure.
  if (status.code == StatusCode::kCancelled && state.ExchangeCancelled()) {
    return EndAttempt(state, RenderTerminalDisposition::kCancelled);
  }
  LogTracking(state, temporal, status, geometry, drag, start);

  // The one-frame analysis is already the substitute for tracking, so its own failure is passed on
  // with no further fallback allowed.
  if (!status.ok() || !geometry.tracked) {
    TemporalStages::AnalysisPtr analysis;
    const Status analysed = AnalyzeCurrentFrame(state, temporal, analysis);
    if (!analysed.ok()) return AnalysisFailed(state, analysed, false);
    return TakeSharedAnalysis(state, analysis, kTrackingFallbackSeed, true);
  }
  if (!geometry.covered) return ReportFaceUnavailable(state, static_cast<std::size_t>(geometry.eligible));
  // A covered frame without a valid crop has no geometry to edit with, so the attempt ends as
  // identity rather than as an error.
  if (!geometry.crop_valid) {
    WriteDiagnosticLogLine("render tracking faded strength=0 geometry=none");
    return EndAttempt(state, RenderTerminalDisposition::kIdentity);
  }
  // The frame must be converted first because the planning reads records.frame, and the plan must
  // be settled before the identity below folds in geometry.edge_fill.
  if (temporal.TrackedGeometryNeedsEdgeFill(geometry)) {
    const Status converted = ConvertCurrentFrame(state);
    if (!converted.ok()) return AnalysisFailed(state, converted, false);
    const Status filled =
        temporal.PlanEdgeFillForTrackedGeometry(arguments.frame_time, state.records.frame, geometry);
    if (!filled.ok()) return AnalysisFailed(state, filled, false);
  }
  // Placed after every early exit, so the settings are changed only when the tracked geometry
  // really serves the frame.
  FadeEdit(state, geometry.strength);
  state.records.tracked = true;
  state.localisation.localisation_identity = LocalisationIdentity(geometry.identity, geometry.edge_fill);
  return StageResult::kNext;
}

}  // namespace

SegmentLayout AttemptTrackingLayout(const ProductionRenderArguments& arguments) {
  // A single-frame source gets an empty range, its last frame 0 lying before its first frame 1,
  // instead of the clip's bounds.
  return arguments.single_frame_source
             ? ClipTrackingLayout(1.0, 0.0)
             : ClipTrackingLayout(arguments.clip_first_frame, arguments.clip_last_frame);
}

// The stored query keeps a reference to the state, which must outlive it, and its own copy of the
// layout, since the caller's may be a local.
void BindTrackedGeometry(AttemptState& state, const SegmentLayout& layout) {
  state.records.tracking_layout = layout;
  // The temporal stages are looked up at each query: a CPU retry of the inner pipeline makes new ones.
  state.records.tracked_geometry_at = [&state, layout](double time, bool landmarks,
                                                       const std::optional<FrameRecordKey>& focus,
                                                       FrameGeometry& out) {
    // The negated comparisons also refuse a NaN time. A refused query leaves the output untouched,
    // so callers must check the status first.
    if (!layout.Valid() || !(time >= static_cast<double>(layout.first_frame) - 1.0) ||
        !(time <= static_cast<double>(layout.last_frame) + 1.0)) {
      return Status::Error(StatusCode::kInvalidArgument, "Face tracking needs a time inside the clip.");
    }
    TemporalStages& temporal = AttemptTemporalStages(state);
    RenderTrackFrameSource source = temporal.MakeTrackFrameSource();
    const Status status = state.renderer.FaceTracks().Geometry(
        time, layout, static_cast<std::uint64_t>(std::max(0, state.settings.face_selection)),
        static_cast<TemporalConsistencyMode>(state.settings.temporal_consistency), source, out,
        {.compute = landmarks, .focus_key = focus, .filled = state.records.deferred_edge_fill});
    temporal.ReleaseTrackingFrame();
    return status;
  };
}

// Creates the stages on first use. The returned reference is good only until state.temporal is
// reset, which LocaliseFace does at the start of each try.
TemporalStages& AttemptTemporalStages(AttemptState& state) {
  if (!state.temporal) state.temporal = std::make_shared<TemporalStages>(state);
  return *state.temporal;
}

StageResult ReportFaceUnavailable(AttemptState& state, std::size_t eligible) {
  return FaceUnavailableOutcome(state, eligible, "temporal current analysis unavailable reason=");
}

StageResult LocaliseFace(AttemptState& state) {
  const AttemptSettings& settings = state.settings;
  AttemptStageRecords& records = state.records;
  records.analysis_needed = settings.temporal_consistency != 0 || settings.detail_consistency != 0 ||
                            std::max(settings.mouth_motion_smoothing, settings.eye_motion_smoothing) > 0.0;
  // Clears what an earlier try left behind, because several paths below return without writing
  // these fields.
  records.shared_analysis.reset();
  records.tracked = false;
  records.tracked_geometry_at = nullptr;
  records.tracking_layout = SegmentLayout{};
  // Remains 0 when no analysis is needed and the stage leaves the face to direct detection.
  state.localisation.localisation_identity = 0;
  state.localisation.shared_localisation = false;
  // A try of the inner pipeline starts its own temporal stages over the model set it loaded.
  state.temporal.reset();
  TemporalStages& temporal = AttemptTemporalStages(state);

  const bool tracking = settings.temporal_consistency != 0;
  const bool moving = state.commits->ClassifyEditCadence(state.generations.admitted).moving;
  const bool drag = tracking && moving;
  // The decoder choice is asked only when everything else lets the fill take part.
  records.deferred_edge_fill =
      temporal.DecideEdgeFillActive(moving, true) && FullTierDecoder(ChooseAttemptDecoder(state, moving));
  // The temporal stages and the records must hold the same decision: tracker queries pass the
  // recorded one as their filled flag.
  temporal.edge_fill_active = records.deferred_edge_fill;

  if (records.analysis_needed) {
    const Status loaded = temporal.EnsureTemporalLocalization();
    // The code below needs the localisation models, so this too relies on FailAttempt not
    // returning.
    if (!loaded.ok()) FailAttempt(state, loaded);
  }
  if (tracking) return Track(state, temporal, drag);
  if (!records.analysis_needed) return StageResult::kNext;

  TemporalStages::AnalysisPtr analysis;
  const Status analysed = AnalyzeCurrentFrame(state, temporal, analysis);
  // With tracking off a failed analysis may still fall back, unlike the same analysis when it
  // replaces tracking.
  if (!analysed.ok()) return AnalysisFailed(state, analysed, true);
  return TakeSharedAnalysis(state, analysis, kSharedAnalysisSeed, false);
}

}  // namespace quorbelix::native
