/*
 * Connects one render attempt to the canonical reference preparation by filling its context with
 * caches, settings and callbacks. The callbacks query the attempt when they are called, so
 * staleness, epoch and cancellation are seen as they stand then, while the descriptor, decode key
 * and controls are copied once here.
 */
#include "renderer/attempt/attempt_canonical_binding.h"

#include <memory>

#include "renderer/attempt/attempt_stage_support.h"

namespace quorbelix::native {

// Keeps the order of the landmarks, so an index means the same point in the frame and in the crop.
std::vector<Point2d> CropLandmarksOf(const PreparedSourceCache::Value& prepared) {
  std::vector<Point2d> points;
  points.reserve(prepared.landmarks.size());
  for (const Point2d& p : prepared.landmarks) points.push_back(TransformPoint(prepared.crop.forward, p));
  return points;
}

// The context keeps references and pointers to state, temporal, plans and counters, so all four
// must outlive it. The localisation must already hold a prepared source, because it is
// dereferenced here.
void BindAttemptCanonicalPreparation(AttemptState& state, bool landmarks_required, TemporalStages& temporal,
                                     std::map<std::int32_t, EdgeFillPlanPtr>& plans,
                                     CanonicalReferenceCounters& counters, CanonicalPreparationContext& c) {
  AttemptCancellation* cancellation = state.cancellation.get();
  c.current = [cancellation] { return !cancellation->AttemptIsStale(); };
  c.epoch_current = [&state] {
    // Compares the cache's live epoch with the one the attempt stored, so a change in between
    // makes this false.
    return state.renderer.PreparedSources().Epoch() == state.epochs.prepared_source;
  };
  c.reference_cache = &state.renderer.References();
  c.decoded_cache = &state.renderer.DecodedResults();
  c.frame_local_cache = state.renderer.FrameLocalReferences();
  c.sources = &state.renderer.Sources();
  c.descriptor = state.decisions.descriptor;
  c.landmarks_required = landmarks_required;
  c.decode_key = state.decode.key;
  c.controls = state.settings.controls;
  c.frame_position = [&temporal](int offset) { return temporal.NeighbourTime(offset); };
  c.current_time = state.arguments.frame_time;
  c.counters = &counters;
  c.plans = &plans;
  c.sample_crop = [&temporal](const cv::Mat& frame, const Matrix3& frame_to_crop, std::int32_t size,
                              const EdgeFillPlanPtr& plan, cv::Mat& out) {
    temporal.SampleEdgeFilledFaceCrop(frame, frame_to_crop, size, plan, out);
  };
  CanonicalReferenceModel& model = c.model;
  // The shared pointer keeps the lease until its last holder lets go.
  model.acquire_lease = [&state] { return std::make_shared<RuntimeLease>(AttemptLease(state)); };
  model.prepare_source = [&state](const cv::Mat& crop256, inference::PreparedSource& prepared) {
    // The model receives a bare pointer without a row stride, so a matrix with gaps between rows,
    // such as a view into a larger image, is cloned first.
    const cv::Mat packed = crop256.isContinuous() ? crop256 : crop256.clone();
    return ModelSet(state).Loaded().live_portrait.PrepareSource(
        packed.ptr<float>(), prepared, [&state] { return state.ExchangeCancelled(); });
  };
  model.decode = [&state](const inference::PreparedSource& prepared,
                          const inference::QuorbelixParameters& controls,
                          inference::LivePortraitDecodeResult& result) {
    // References are decoded at the full tier, whatever decoder the attempt itself chose.
    return ModelSet(state).Loaded().live_portrait.ApplyControlsAndDecodeDetailed(
        prepared, controls, result, [&state] { return state.ExchangeCancelled(); }, nullptr, nullptr,
        inference::LivePortraitDecodeTier::kFull, nullptr);
  };
  // A face crop places every face alike, so the current face's crop landmarks place the
  // refiner's sub-crop on any reference.
  model.refine_landmarks = [&state, prior = CropLandmarksOf(*state.localisation.prepared)](
                               const cv::Mat& decoded, std::vector<Point2d>& landmarks) {
    // Packed for the same reason as the source crop; the prior landmarks were captured by value at
    // binding time.
    const cv::Mat packed = decoded.isContinuous() ? decoded : decoded.clone();
    return ModelSet(state).Loaded().refiner.RefineGeneratedCrop(packed.ptr<float>(), prior, landmarks);
  };
}

}  // namespace quorbelix::native
