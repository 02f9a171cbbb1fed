#pragma once
// The two motions a detail-consistency neighbour brings, mapped into the current frame's crop:
// its edit flow (neutral vs edited reference) and the source flow between the current frame and
// the neighbour. Edit flows are kept beside the neighbour's references in the reference cache,
// packed as 512 x 512 x 4 floats (forward x, y, backward x, y); source flows in the flow pair
// cache, measured in the crop of the earlier frame so that the renders of frames N and N + 1
// share one measurement. A flow measured while the GPU flow engine fell back to the CPU is used
// for this render only.
//
// Threading: MeasureDetailNeighbourFlows may run on any thread, and several calls at once, when
// the context's callbacks may (the attempt binds the staleness test and the calling thread's
// CurrentTransientFallbacks): inside, the edit flow is measured on a task of its own
// (dense_flow_tasks.h) while the calling thread measures the source flow, the caches guard
// themselves and the counters are added under a lock when a call ends. Everything else here runs
// on the render worker thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <span>
#include <string>
#include <vector>

#include "core/render_telemetry.h"
#include "core/status.h"
#include "detail/flow/dense_flow_pair.h"
#include "detail/uhd/detail_consistency.h"
#include "imaging/crop_transform.h"
#include "imaging/row_blocks.h"
#include "inference/cache/decoded_result_cache.h"
#include "renderer/attempt/canonical_preparation.h"
#include "renderer/detail_frame_ledger.h"

namespace quorbelix::native {

struct DetailFlowCounters {
  std::int64_t edit_flows_measured = 0;
  std::int64_t edit_flow_reuses = 0;
  std::int64_t source_flows_measured = 0;
  std::int64_t source_flow_reuses = 0;
  std::int64_t frame_local_hits = 0;
};

// What the attempt hands the measurement.
struct DetailFlowContext {
  inference::DecodedResultCache* reference_cache = nullptr;  // null: the decoded-result cache
  inference::DecodedResultCache* decoded_cache = nullptr;
  inference::DecodedResultCache* frame_local_cache = nullptr;
  const std::map<int, bool>* frame_local_flags = nullptr;
  DenseFlowPairCache* pair_cache = nullptr;            // the process-wide one in the attempt
  std::function<std::uint32_t()> transient_fallbacks;  // of the calling thread's flow scope
  std::function<bool()> epoch_current;                 // prepared-source cache generation unchanged
  CancelCallback cancel;
  std::string current_identity;  // the current frame's content identity
  CropTransform current_crop;
  cv::Mat current_source_crop;  // 512 x 512 RGB floats
  cv::Mat current_frame;        // the full frame, RGB floats
  bool uhd_detail_active = false;
  DetailFlowCounters* counters = nullptr;
};

// The neighbour as the walk holds it.
struct DetailNeighbourFlowSource {
  int offset = 0;
  cv::Mat frame;      // full frame, RGB floats; empty for a neighbour from geometry products
  std::string label;  // its content identity
  CropTransform crop;
  cv::Mat neighbour_image;  // the neighbour sampled into the current crop; may be empty
};

// The neighbour's frame in `crop`: the antialiased detail crop while a UHD detail source is
// active, else the bilinear perspective warp by the crop's forward matrix with a zero border.
Status ResampleFrameIntoCrop(const cv::Mat& frame, const CropTransform& crop, bool uhd_detail_active,
                             cv::Mat& out);

// Measures or finds both flows and writes them, mapped into the current crop, into `output`'s
// edit flows and source flows. `crop_map` maps the current crop into the neighbour's crop. An
// empty identity of either frame leaves the source flows empty. Failures of the estimators, the
// resampling and the remaps are returned; `output`'s flows may then be partly written.
Status MeasureDetailNeighbourFlows(const DetailFlowContext& context,
                                   const DetailNeighbourFlowSource& neighbour,
                                   const CanonicalFeatureInput& input, const Matrix3& crop_map,
                                   DetailOutputNeighbor& output);

// What the temporal detail step adds to the stabiliser's own figures in its summary line.
struct DetailConsistencyStepFigures {
  int mode = 0;
  std::int64_t rejected = 0;  // neighbours the walk rejected
  std::int64_t own_crop_neighbors = 0;
  std::int64_t own_crop_identity = 0;
  DetailFlowCounters flows;
  double elapsed_ms = 0.0;  // since the temporal detail step began
};

// "render detail_consistency mode=… retryable_failure=… accepted=… rejected=… own_crop_neighbors=…
// own_crop_identity=… registration=accepted|rejected registration_weight=… neighbor_alignment_weight=…
// mean_weight=… uhd_adjustment_native_px=… edit_flows_measured=… edit_flow_reuses=…
// source_flows_measured=… source_flow_reuses=… elapsed_ms=… status=ok|message": rejected and the
// two measured counts add the step's to the result's; doubles with six decimals.
std::string DetailConsistencySummaryLine(const DetailConsistencyStepFigures& step,
                                         const DetailConsistencyResult& result, const Status& status);

// "render stage=temporal_detail elapsed_ms=… neighbors=…".
std::string TemporalDetailLine(double elapsed_ms, std::size_t neighbours);

// The stabiliser's call, for tests to replace; StabilizeDetailOutput's parameters.
using DetailStabilizer = std::function<Status(const DetailOutputFrame&, std::span<const DetailOutputNeighbor>,
                                              std::span<const Point2d>, int, bool, DetailConsistencyResult&,
                                              const CancelCallback&, int, bool, const cv::Mat*)>;

// What the attempt hands the stabiliser call and what it adopts.
struct DetailConsistencyCall {
  DetailOutputFrame frame;  // the current frame as the walk set it up
  // The attempt's current edited decode (the feature trajectory may have replaced it) and its
  // 64 x 64 visibility; the frame's edited images point at them.
  cv::Mat edited;
  cv::Mat visibility;
  double coverage = 0.0;                // the head-pose coverage strength
  std::vector<Point2d> crop_landmarks;  // the current landmarks in the current crop
  int mode = 0;                         // detail_consistency
  bool suppressed = false;              // neighbours are not wanted for this render
  CancelCallback cancel;
  int native_detail_side = 0;  // the UHD detail source's side, 0 without one
  bool enhanced_detail = false;
  cv::Mat weight_map;  // 512 x 512 single-channel floats, or empty
  bool uhd_detail_active = false;
  DetailStabilizer stabilize;  // empty: StabilizeDetailOutput
};

// What the attempt keeps of a successful call.
struct DetailConsistencyAdoption {
  std::vector<float> edited;  // the stabilised 512 x 512 x 3 image: from now on the edited decode
  cv::Mat support;            // the result's second image
  UhdDetailTransferField transfer_field;
  std::vector<DetailSourceFlow> source_flows;  // only while a UHD detail source is active
};

// Calls the stabiliser with the walk's neighbours and adopts its result into `adopted` on
// success (nothing otherwise). An error or a retryable failure of the result clears `complete`.
// Writes the summary line (on error too, not when cancelled) with `step`'s figures, the call's
// mode and the time from `start` to `now()` after the call.
// Returns the stabiliser's status; code 1 ends the attempt as cancelled.
Status StabilizeAndAdoptDetailOutput(DetailConsistencyCall& call,
                                     std::span<const DetailOutputNeighbor> neighbours,
                                     DetailConsistencyStepFigures step, TelemetryTimePoint start,
                                     const std::function<TelemetryTimePoint()>& now, bool& complete,
                                     DetailConsistencyAdoption& adopted);

// The end of the temporal detail step, whether or not detail consistency ran: releases the
// step's ledger frames and held references, adds the step's milliseconds (`start` to `now`) to
// the telemetry's temporal_detail_ms and writes the temporal detail line. Returns the
// milliseconds.
double FinishTemporalDetailStep(
    TelemetryTimePoint start, TelemetryTimePoint now, std::size_t neighbours, DetailFrameLedger* ledger,
    std::vector<std::shared_ptr<const inference::ReferenceDecodeResult>>& references,
    RenderHotPathTelemetry* telemetry);

}  // namespace quorbelix::native
