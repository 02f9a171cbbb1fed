/*
 * Connects the attempt to the code that reads neighbouring frames by filling two contexts with
 * functions and with pointers into the attempt's state. BindCanonicalPreparation fills the one
 * that prepares, decodes and refines reference faces, and SampleAndPrepare and Prepare wrap it for
 * callers. BindNeighbourGeometry fills the one that finds a neighbour's face, by tracker or by
 * single-frame analysis. Some values are copied at binding and others are looked up at each call,
 * so the records a binding copies must be in place before it runs.
 */
#include "renderer/attempt/attempt_neighbour_services.h"

#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "renderer/attempt/attempt_stage_support.h"

namespace quorbelix::native {

// The returned function captures this object, not a copy of the context, so it works with whatever
// canonical holds when it is called.
CanonicalSampleAndPrepare AttemptNeighbourServices::SampleAndPrepare() {
  return [this](const cv::Mat& frame, std::span<const Point2d> landmarks, const CropTransform& crop,
                std::int32_t offset, CanonicalFeatureInput& input, CanonicalUse use) {
    return SampleAndPrepareCanonicalFeatureInput(canonical, frame, landmarks, crop, offset, input, use);
  };
}

CanonicalPrepare AttemptNeighbourServices::Prepare() {
  return [this](const CanonicalCrops& crops, std::span<const Point2d> landmarks, const CropTransform& crop,
                std::int32_t offset, CanonicalFeatureInput& input, CanonicalUse use) {
    return PrepareCanonicalFeatureInput(canonical, crops, landmarks, crop, offset, input, use);
  };
}

std::shared_ptr<const inference::LivePortraitDecodeResult> AttemptOwnNeutral(AttemptState& state) {
  // A record made earlier is returned as it stands, without comparing its decoder again.
  if (state.decode.neutral || !state.localisation.prepared || !state.decode.edited)
    return state.decode.neutral;
  // Loaded once into a local, so the comparisons and the copies below see the same published
  // neutral even if another is published meanwhile.
  const auto held = state.localisation.prepared->readiness.LoadBoth().first;
  const inference::LivePortraitDecoderDescriptor& descriptor = state.decisions.descriptor;
  // The published neutral names its decoder by identity and sizes; the tier, precision and
  // preprocessing of the attempt's decoder complete it when those agree.
  if (!held || held->neutral_rgb.empty() || held->decoder.graph_identity != descriptor.graph_identity ||
      held->decoder.backend != descriptor.backend ||
      held->decoder.runtime_identity != descriptor.runtime_identity ||
      held->decoder.native_dimension != descriptor.native_dimension ||
      held->decoder.public_dimension != descriptor.public_dimension) {
    return nullptr;
  }
  // A separate record owns a copy of the pixels, so it stays valid when the source publishes
  // another neutral.
  auto neutral = std::make_shared<inference::LivePortraitDecodeResult>();
  neutral->rgb = held->neutral_rgb;
  neutral->visibility = held->neutral_visibility;
  neutral->public_dimension = descriptor.public_dimension;
  neutral->native_dimension = descriptor.native_dimension;
  neutral->backend = descriptor.backend;
  neutral->tier = static_cast<std::int32_t>(descriptor.tier);
  neutral->graph_identity = descriptor.graph_identity;
  neutral->runtime_identity = descriptor.runtime_identity;
  neutral->precision = descriptor.precision;
  neutral->preprocessing_abi = descriptor.preprocessing_abi;
  state.decode.neutral = std::move(neutral);
  return state.decode.neutral;
}

void BindCanonicalPreparation(AttemptState& state, bool landmarks_required,
                              AttemptNeighbourServices& services) {
  // Needs a prepared source and, for the decodes of offset 0 to be reusable, the edited decode
  // already made: its pointer is copied here, and a decode set later would not be seen.
  CanonicalPreparationContext& c = services.canonical;
  AttemptCancellation* cancellation = state.cancellation.get();
  // The raw pointer is taken once, so the attempt must keep this cancellation object for as long
  // as the context is used.
  c.current = [cancellation] { return !cancellation->AttemptIsStale(); };
  // Compared at each call: once the prepared-source cache has moved to another epoch, references
  // made by this attempt no longer count as current.
  c.epoch_current = [&state] {
    return state.renderer.PreparedSources().Epoch() == state.epochs.prepared_source;
  };
  c.reference_cache = &state.renderer.References();
  c.decoded_cache = &state.renderer.DecodedResults();
  c.frame_local_cache = state.renderer.FrameLocalReferences();
  c.frame_local_flags = &state.records.frame_local_flags;
  c.sources = &state.renderer.Sources();
  c.descriptor = state.decisions.descriptor;
  c.landmarks_required = landmarks_required;
  c.decode_key = state.decode.key;
  c.controls = state.settings.controls;
  c.frame_position = [&services](int offset) { return services.temporal.NeighbourTime(offset); };
  c.current_time = state.arguments.frame_time;
  c.counters = &state.records.feature_references;
  // Offset 0 at the attempt's own time takes the attempt's own decodes instead of decoding again.
  c.own_prepared_identity = state.localisation.prepared->crop_fingerprint;
  c.own_edited = state.decode.edited;
  // Null when the published neutral came from another decoder. The call also leaves the record it
  // makes in the attempt's decode state.
  c.own_neutral = AttemptOwnNeutral(state);
  c.plans = &services.neighbours.plans;
  c.anchors = &state.records.anchor_crops;
  c.sample_crop = [&services](const cv::Mat& frame, const Matrix3& frame_to_crop, std::int32_t size,
                              const EdgeFillPlanPtr& plan, cv::Mat& out) {
    services.temporal.SampleEdgeFilledFaceCrop(frame, frame_to_crop, size, plan, out);
  };
  CanonicalReferenceModel& model = c.model;
  // The lease is taken when this function is called, not at binding, and lasts until the last
  // holder of the shared pointer drops it.
  model.acquire_lease = [&state] { return std::make_shared<RuntimeLease>(AttemptLease(state)); };
  model.prepare_source = [&state](const cv::Mat& crop256, inference::PreparedSource& prepared) {
    // The model is given a bare pointer with no row stride, so a crop whose rows have gaps is
    // cloned into one block first; packed keeps that memory alive for the call.
    const cv::Mat packed = crop256.isContinuous() ? crop256 : crop256.clone();
    return ModelSet(state).Loaded().live_portrait.PrepareSource(
        packed.ptr<float>(), prepared, [&state] { return state.ExchangeCancelled(); });
  };
  model.decode = [&state](const inference::PreparedSource& prepared,
                          const inference::QuorbelixParameters& controls,
                          inference::LivePortraitDecodeResult& result) {
    // References are decoded at the full tier, whatever tier the attempt's descriptor names.
    return ModelSet(state).Loaded().live_portrait.ApplyControlsAndDecodeDetailed(
        prepared, controls, result, [&state] { return state.ExchangeCancelled(); }, nullptr, nullptr,
        inference::LivePortraitDecodeTier::kFull, nullptr);
  };
  // A face crop places every face alike, so the current face's crop landmarks place the
  // refiner's sub-crop on any reference.
  model.refine_landmarks = [&state, prior = CropLandmarks(state.localisation.prepared->crop,
                                                          state.localisation.prepared->landmarks)](
                               const cv::Mat& decoded, std::vector<Point2d>& landmarks) {
    // The refiner too takes a bare pointer. The prior was computed at binding and is stored in the
    // function, so it does not follow a later change of the prepared source.
    const cv::Mat packed = decoded.isContinuous() ? decoded : decoded.clone();
    return ModelSet(state).Loaded().refiner.RefineGeneratedCrop(packed.ptr<float>(), prior, landmarks);
  };
}

bool TrajectoryConsumesNeighbours(const AttemptState& state) {
  return state.records.feature_trajectory || state.decisions.preserving;
}

void BindNeighbourGeometry(AttemptState& state, AttemptNeighbourServices& services) {
  NeighbourGeometryContext& n = services.neighbours;
  TemporalStages& temporal = services.temporal;
  // Rounded inward, so the range holds whole frames inside the clip: a clip from 10.4 to 20.6
  // gives 11 to 20.
  n.clip_first = static_cast<std::int64_t>(std::ceil(state.arguments.clip_first_frame));
  n.clip_last = static_cast<std::int64_t>(std::floor(state.arguments.clip_last_frame));
  n.render_time = state.arguments.frame_time;
  n.whole_frame = temporal.WholeFrameRender();
  n.current_frame = temporal.CurrentFrame();
  // Tests for the query at each call and answers with an error status when there is none, where
  // calling an empty function would throw.
  n.tracker = [&state](double time, bool landmarks, const std::optional<FrameRecordKey>& focus,
                       FrameGeometry& out) {
    return state.records.tracked_geometry_at
               ? state.records.tracked_geometry_at(time, landmarks, focus, out)
               : Status::Error(StatusCode::kUnavailable, "No tracker in this attempt.");
  };
  n.frame_key = [&temporal](std::int64_t frame, FrameRecordKey& key) {
    return temporal.MakeTrackFrameSource().Key(frame, key);
  };
  n.release_frame = [&temporal] { temporal.ReleaseTrackingFrame(); };
  // While the edit moves, the tracker is asked for geometry without landmarks, as for the current frame.
  n.moving =
      state.commits != nullptr && state.commits->ClassifyEditCadence(state.generations.admitted).moving;
  // Decided at binding, unlike the test inside the tracker function above: a query bound later
  // does not switch tracking on.
  n.tracking = state.records.tracked && static_cast<bool>(state.records.tracked_geometry_at);
  n.layout = state.records.tracking_layout;
  n.neighbour_time = [&temporal](std::int32_t offset) { return temporal.NeighbourTime(offset); };
  AttemptCancellation* cancellation = state.cancellation.get();
  n.attempt_is_stale = [cancellation] { return cancellation->AttemptIsStale(); };
  n.analyze = [&temporal](double time, const RenderImage* image, cv::Mat& matrix, bool current,
                          std::string_view identity, const RenderRect& rect, double pixel_aspect_ratio,
                          HoldAnalysis& out) {
    return temporal.AnalyzeFrameWithEdgeFill(time, image, matrix, current, identity, rect, pixel_aspect_ratio,
                                             out);
  };
  n.rect = state.arguments.render_rect;
  n.pixel_aspect_ratio = state.source->pixel_aspect_ratio;
  n.needs_edge_fill = [&temporal](const FrameGeometry& g) {
    return temporal.TrackedGeometryNeedsEdgeFill(g);
  };
  n.plan_edge_fill = [&temporal](double time, const cv::Mat& frame, FrameGeometry& g) {
    return temporal.PlanEdgeFillForTrackedGeometry(time, frame, g);
  };
  n.sample_crop = [&temporal](const cv::Mat& frame, const Matrix3& frame_to_crop, std::int32_t size,
                              const EdgeFillPlanPtr& plan, cv::Mat& out) {
    temporal.SampleEdgeFilledFaceCrop(frame, frame_to_crop, size, plan, out);
  };
  n.native_detail_crop = [&temporal](std::int32_t offset, const cv::Mat* frame, cv::Mat& out) {
    return temporal.NativeDetailCropForOffset(offset, frame, out);
  };
  n.memory = state.memory;
}

}  // namespace quorbelix::native
