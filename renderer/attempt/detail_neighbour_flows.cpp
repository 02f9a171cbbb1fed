/*
 * Obtains the edit motion and the source motion of one neighbour, from a cache where possible, and
 * hands the collected neighbours to the stabiliser. MeasureDetailNeighbourFlows runs EditFlows on
 * a task and SourceFlows on the calling thread, and remaps both results into the current crop.
 * StabilizeAndAdoptDetailOutput then works on the neighbours so filled, and
 * FinishTemporalDetailStep comes last because it drops the held frames and references. A measured
 * flow enters a cache only if the transient fallback count did not move while it was measured.
 */
#include "renderer/attempt/detail_neighbour_flows.h"

#include <mutex>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "core/diagnostic_log.h"
#include "detail/antialiased_detail_crop.h"
#include "detail/dense_flow_scope.h"
#include "detail/dense_flow_tasks.h"
#include "detail/flow/refined_detail_flow.h"
#include "imaging/own_crop_reuse.h"
#include "renderer/attempt/canonical_references.h"
#include "renderer/attempt/reference_estimates.h"

namespace quorbelix::native {

namespace {

// The resampled images and the pair key's crop size both use this side, so a cached flow matches
// the size of the images it would be measured from.
constexpr int kSide = kReferenceEstimateSide;

// Without the callback the count reads 0 both before and after a measurement, so no fallback is
// seen and the flow may be cached.
std::uint32_t TransientFallbacks(const DetailFlowContext& context) {
  return context.transient_fallbacks ? context.transient_fallbacks() : 0;
}

// What one measurement counted, added to the attempt's counters once it ends, under a lock that
// lets measurements run at the same time.
class CountedFlows {
 public:
  // Counts gather in a private copy, so increments during a measurement need no lock. The
  // destructor adds them on early error returns too, and a null target drops them.
  explicit CountedFlows(DetailFlowCounters* into) : into_(into) {}
  ~CountedFlows() {
    if (into_ == nullptr) return;
    // One mutex serves all instances, so concurrent calls that share a counter target cannot lose
    // an addition.
    static std::mutex mutex;
    try {
      const std::lock_guard lock(mutex);
      into_->edit_flows_measured += counts.edit_flows_measured;
      into_->edit_flow_reuses += counts.edit_flow_reuses;
      into_->source_flows_measured += counts.source_flows_measured;
      into_->source_flow_reuses += counts.source_flow_reuses;
      into_->frame_local_hits += counts.frame_local_hits;
    } catch (...) {
      // A lock that cannot be taken loses the counts of one diagnostic line, never the render.
    }
  }
  CountedFlows(const CountedFlows&) = delete;
  CountedFlows& operator=(const CountedFlows&) = delete;

  DetailFlowCounters counts;

 private:
  DetailFlowCounters* into_;
};

// Gives the edit flows in the crop of the neighbour's own references; the caller remaps them. The
// cache is tried first, then the flow is measured from the edited and neutral references and
// published.
Status EditFlows(const DetailFlowContext& context, int offset, const CanonicalFeatureInput& input,
                 cv::Mat& forward, cv::Mat& backward, DetailFlowCounters& counters) {
  bool frame_local = false;
  inference::DecodedResultCache* cache =
      EstimateCacheForOffset(context.reference_cache, context.decoded_cache, context.frame_local_cache,
                             context.frame_local_flags, offset, &frame_local);
  const inference::DecodedResultCacheKey key = EditFlowKeyFor(input.spatial_reference_key);
  const std::shared_ptr<const inference::ReferenceDecodeResult> found =
      cache != nullptr ? cache->LookupReference(key) : nullptr;
  // An entry without a full packed flow counts as a miss and leads to a new measurement.
  if (found != nullptr && found->edit_flow.size() == kPackedEditFlowFloats) {
    UnpackEditFlows(found->edit_flow, forward, backward);
    ++counters.edit_flow_reuses;
    if (frame_local) {
      ++counters.frame_local_hits;
    }
    return Status();
  }
  // Checked only after the lookup, so a cached flow can be used even when the reference images are
  // absent.
  if (input.spatial_reference == nullptr || input.neutral_reference == nullptr) {
    return Status::Error(StatusCode::kInvalidArgument, "UHD edit motion needs 512 x 512 RGB generations.");
  }
  // Read before the measurement and compared after it: a changed count means this flow was made
  // during a fallback and must not be cached for later renders.
  const std::uint32_t fallbacks = TransientFallbacks(context);
  if (Status status = EstimateUhdEditFlow(ReferenceFaceImage(*input.spatial_reference),
                                          ReferenceFaceImage(*input.neutral_reference), true, forward,
                                          backward, context.cancel);
      !status.ok()) {
    return status;
  }
  ++counters.edit_flows_measured;
  if (cache != nullptr && TransientFallbacks(context) == fallbacks) {
    inference::ReferenceDecodeResult entry;
    entry.decode.rgb.clear();
    entry.edit_flow = PackEditFlows(forward, backward);
    inference::DecodedResultPublicationContext publication;
    publication.generation_current = true;
    // A context without the epoch callback publishes with the epoch marked as not current.
    publication.epoch_current = context.epoch_current ? context.epoch_current() : false;
    cache->PublishReference(key, std::move(entry), publication);
  }
  return Status();
}

// Finds or measures the motion between the current frame and the neighbour, with forward meaning
// current to neighbour. The cache holds the flow as measured, in the earlier frame's crop; the
// remap into the current crop comes after the lookup or publication, so one entry serves both
// frames' renders.
Status SourceFlows(const DetailFlowContext& context, const DetailNeighbourFlowSource& neighbour,
                   DetailOutputNeighbor& output, DetailFlowCounters& counters) {
  if (context.current_identity.empty() || neighbour.label.empty()) {
    return Status();
  }
  const bool later = neighbour.offset > 0;
  // For frames 10 and 11, the render of 10 sees offset 1 and uses its own crop, while the render
  // of 11 sees offset -1 and uses the neighbour's crop, which is again that of frame 10.
  const CropTransform& measuring = later ? context.current_crop : neighbour.crop;
  // The key orders the two identities by string comparison, so both renders build the same key.
  // With current "b" and neighbour "a" the key is (a, b), and the current-to-neighbour flow is
  // then the entry's backward flow.
  const bool current_second = neighbour.label < context.current_identity;
  const DenseFlowOptions options = CurrentDenseFlowOptions();
  DenseFlowPairKey key;
  key.first_identity = current_second ? neighbour.label : context.current_identity;
  key.second_identity = current_second ? context.current_identity : neighbour.label;
  key.transform = measuring.forward;
  key.crop_size = kSide;
  // The flag selects the resampler in ResampleFrameIntoCrop, and different resampling gives
  // different pixels, so it belongs in the key, as do the backend and device.
  key.caller_flag = context.uhd_detail_active ? 1 : 0;
  key.format = 1;
  key.backend = options.backend;
  key.device = options.device;

  cv::Mat forward;
  cv::Mat backward;
  DenseFlowPairValue found;
  if (context.pair_cache != nullptr && context.pair_cache->Lookup(key, found)) {
    forward = current_second ? found.backward : found.forward;
    backward = current_second ? found.forward : found.backward;
    ++counters.source_flow_reuses;
  } else {
    cv::Mat current_image;
    cv::Mat neighbour_image;
    if (later) {
      // The measuring crop is the current one here, and both images are already sampled into it.
      current_image = context.current_source_crop;
      neighbour_image = neighbour.neighbour_image;
    } else {
      // The measuring crop is the neighbour's, so both full frames are sampled into it. An empty
      // neighbour frame fails here, whereas a cache hit needs no frame at all.
      if (Status status = ResampleFrameIntoCrop(context.current_frame, neighbour.crop,
                                                context.uhd_detail_active, current_image);
          !status.ok()) {
        return status;
      }
      if (Status status = ResampleFrameIntoCrop(neighbour.frame, neighbour.crop, context.uhd_detail_active,
                                                neighbour_image);
          !status.ok()) {
        return status;
      }
    }
    const std::uint32_t fallbacks = TransientFallbacks(context);
    if (Status status =
            EstimateRefinedDetailFlow(current_image, neighbour_image, forward, backward, context.cancel);
        !status.ok()) {
      return status;
    }
    ++counters.source_flows_measured;
    if (context.pair_cache != nullptr && TransientFallbacks(context) == fallbacks) {
      // Swapped back into key order: the stored forward flow runs from the first identity to the
      // second, whichever frame is being rendered.
      context.pair_cache->Publish(key, current_second ? backward : forward,
                                  current_second ? forward : backward);
    }
  }
  Matrix3 map{};
  if (Status status = RequestingToOwnCropMap(context.current_crop, measuring, map); !status.ok()) {
    return status;
  }
  if (Status status = RemapOwnCropFlow(forward, map, output.supplied_source_forward_flow); !status.ok()) {
    return status;
  }
  return RemapOwnCropFlow(backward, map, output.supplied_source_backward_flow);
}

}  // namespace

// Accepts only three-channel float frames, because both branches treat the pixels as RGB floats.
Status ResampleFrameIntoCrop(const cv::Mat& frame, const CropTransform& crop, bool uhd_detail_active,
                             cv::Mat& out) {
  if (frame.empty() || frame.type() != CV_32FC3) {
    return Status::Error(StatusCode::kInvalidArgument, "Invalid frame for crop resampling");
  }
  if (uhd_detail_active) {
    // The stride is given in floats, not bytes: a 1920-pixel row without padding has a stride of
    // 5760.
    const FloatRgbFrame view{frame.ptr<float>(), frame.cols, frame.rows,
                             static_cast<std::int64_t>(frame.step1())};
    return SampleAntialiasedDetailCrop(view, crop, kSide, out, DetailCropBorder::kConstant,
                                       DetailCropKernel::kBilinear);
  }
  // Without the inverse-map flag, warpPerspective takes a source-to-destination matrix and inverts
  // it itself, so the frame-to-crop matrix is passed as it is.
  const cv::Matx33d forward(crop.forward.data());
  cv::warpPerspective(frame, out, forward, cv::Size(kSide, kSide), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                      cv::Scalar::all(0));
  return Status();
}

Status MeasureDetailNeighbourFlows(const DetailFlowContext& context,
                                   const DetailNeighbourFlowSource& neighbour,
                                   const CanonicalFeatureInput& input, const Matrix3& crop_map,
                                   DetailOutputNeighbor& output) {
  // Each motion has its own counts because two threads may increment them at the same time. Both
  // are declared before the task group, so they outlive the task that refers to them.
  CountedFlows edit_counted(context.counters);
  CountedFlows source_counted(context.counters);
  // The two motions are independent: the edit flow is measured on a task of its own while this
  // thread measures the source flow. Each writes only its own images of `output`.
  Status edit;
  Status source;
  DenseFlowTaskGroup tasks;
  tasks.Run([&] {
    cv::Mat forward;
    cv::Mat backward;
    edit = EditFlows(context, neighbour.offset, input, forward, backward, edit_counted.counts);
    if (edit.ok()) edit = RemapOwnCropFlow(forward, crop_map, output.frame.supplied_forward_edit_flow);
    if (edit.ok()) edit = RemapOwnCropFlow(backward, crop_map, output.frame.supplied_backward_edit_flow);
  });
  // A task that ran here already: its failure ends the call as it would without the task.
  if (tasks.threaded() == 0 && !edit.ok()) return edit;
  // The edit status must not be read from here until the wait, since the task may still be writing
  // it.
  source = SourceFlows(context, neighbour, output, source_counted.counts);
  tasks.Wait();
  // When both motions fail, the edit failure is the one reported.
  return edit.ok() ? source : edit;
}

Status StabilizeAndAdoptDetailOutput(DetailConsistencyCall& call,
                                     std::span<const DetailOutputNeighbor> neighbours,
                                     DetailConsistencyStepFigures step, TelemetryTimePoint start,
                                     const std::function<TelemetryTimePoint()>& now, bool& complete,
                                     DetailConsistencyAdoption& adopted) {
  call.frame.decode.edited = call.edited;
  call.frame.decode.visibility = call.visibility;
  call.frame.coverage = call.coverage;
  // The chosen function is a copy, kept alive by the reference until this call returns.
  const DetailStabilizer& stabilize =
      call.stabilize ? call.stabilize : DetailStabilizer(StabilizeDetailOutput);
  DetailConsistencyResult result;
  const Status status = stabilize(call.frame, neighbours, call.crop_landmarks, call.mode, call.suppressed,
                                  result, call.cancel, call.native_detail_side, call.enhanced_detail,
                                  call.weight_map.empty() ? nullptr : &call.weight_map);
  // Cancellation leaves the flag alone. A retryable failure with an ok status clears it, yet the
  // result is still adopted below.
  if (status.code != StatusCode::kCancelled && (!status.ok() || result.retryable_failure)) {
    complete = false;
  }
  if (status.ok()) {
    // The copy below reads one contiguous run of floats, 512 x 512 x 3 = 786432 for a full image,
    // so a result with row padding is cloned first.
    const cv::Mat detail = result.detail.isContinuous() ? result.detail : result.detail.clone();
    adopted.edited.assign(detail.ptr<float>(), detail.ptr<float>() + detail.total() * detail.channels());
    adopted.support = result.support;
    adopted.transfer_field = std::move(result.transfer_field);
    if (call.uhd_detail_active) {
      adopted.source_flows = std::move(result.source_flows);
    }
  }
  if (status.code != StatusCode::kCancelled) {
    step.mode = call.mode;
    // Without a clock the elapsed time is that from the start to itself.
    step.elapsed_ms = TelemetryIntervalMs(start, now ? now() : start);
    WriteDiagnosticLogLine(DetailConsistencySummaryLine(step, result, status));
  }
  return status;
}

double FinishTemporalDetailStep(
    TelemetryTimePoint start, TelemetryTimePoint now, std::size_t neighbours, DetailFrameLedger* ledger,
    std::vector<std::shared_ptr<const inference::ReferenceDecodeResult>>& references,
    RenderHotPathTelemetry* telemetry) {
  // The ledger and the telemetry are both optional; the references are cleared and the line is
  // written either way.
  if (ledger != nullptr) {
    ledger->Done(kDetailConsistencyStage);
  }
  references.clear();
  const double ms = TelemetryIntervalMs(start, now);
  if (telemetry != nullptr) {
    telemetry->AddStageMilliseconds(RenderHotPathStage::kTemporalDetail, ms);
  }
  WriteDiagnosticLogLine(TemporalDetailLine(ms, neighbours));
  return ms;
}

// If the walk rejected 2 neighbours and the stabiliser 1, the line says rejected=3. Reuse counts
// come from the step alone. A failure message goes in as it is, at the end of the line.
std::string DetailConsistencySummaryLine(const DetailConsistencyStepFigures& step,
                                         const DetailConsistencyResult& result, const Status& status) {
  return "render detail_consistency mode=" + std::to_string(step.mode) +
         " retryable_failure=" + (result.retryable_failure ? "1" : "0") +
         " accepted=" + std::to_string(result.accepted) +
         " rejected=" + std::to_string(result.rejected + step.rejected) +
         " own_crop_neighbors=" + std::to_string(step.own_crop_neighbors) +
         " own_crop_identity=" + std::to_string(step.own_crop_identity) +
         " registration=" + (result.registration ? "accepted" : "rejected") +
         " registration_weight=" + std::to_string(result.registration_weight) +
         " neighbor_alignment_weight=" + std::to_string(result.neighbor_alignment_weight) +
         " mean_weight=" + std::to_string(result.mean_weight) +
         " uhd_adjustment_native_px=" + std::to_string(result.uhd_adjustment) + " edit_flows_measured=" +
         std::to_string(step.flows.edit_flows_measured + result.edit_flows_measured) +
         " edit_flow_reuses=" + std::to_string(step.flows.edit_flow_reuses) + " source_flows_measured=" +
         std::to_string(step.flows.source_flows_measured + result.source_flows_measured) +
         " source_flow_reuses=" + std::to_string(step.flows.source_flow_reuses) +
         " elapsed_ms=" + std::to_string(step.elapsed_ms) +
         " status=" + (status.ok() ? "ok" : status.message);
}

// For 12.5 ms and 3 neighbours the line ends in "elapsed_ms=12.500000 neighbors=3".
std::string TemporalDetailLine(double elapsed_ms, std::size_t neighbours) {
  return "render stage=temporal_detail elapsed_ms=" + std::to_string(elapsed_ms) +
         " neighbors=" + std::to_string(neighbours);
}

}  // namespace quorbelix::native
