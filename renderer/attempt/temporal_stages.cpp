/*
 * Finds and refines the selected face in host frames, and keeps the native detail crops and shot
 * signatures an attempt takes from those frames. A frame goes from fetch through conversion to
 * detection, histogram and landmark refinement, and the result is published under a key that other
 * renders can wait on. Conversion, analysis and crops can each be made ahead; the ordinary path
 * adopts such a result when it matches what is asked for and otherwise does the work itself.
 * Decisions about neighbour offsets read `window`, which must be filled in before they are asked.
 */
#include "renderer/attempt/temporal_stages.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "core/diagnostic_log.h"
#include "imaging/crop_transform.h"
#include "imaging/plane_release.h"
#include "imaging/stripe_filters.h"
#include "imaging/task_group.h"
#include "inference/fingerprint/content_fingerprint.h"
#include "model_set/model_set_loading.h"
#include "renderer/attempt/attempt_settings.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/canonical_preparation.h"
#include "renderer/content_fingerprints.h"
#include "renderer/source_frame_plan.h"
#include "tracking/face_region_detection.h"
#include "tracking/face_selection.h"
#include "tracking/primitives/face_association.h"
#include "tracking/primitives/frame_center.h"
#include "tracking/primitives/luma_histogram.h"
#include "tracking/primitives/temporal_geometry.h"

namespace quorbelix::native {
namespace {

using Clock = std::chrono::steady_clock;

constexpr FaceSelectionPolicy kTemporalSelection{0.6, 5000, 0.3};
constexpr int kRefinementCrop = 224;

}  // namespace

// Borrows the pixels, so the view is good only as long as the image. It starts at the bounds' own
// origin, which need not be 0, 0, and takes `components` as given: it must match the image's real
// channel count.
ShotPixelView HostShotView(const RenderImage& image, std::int32_t components) {
  ShotPixelView view;
  view.data = reinterpret_cast<const unsigned char*>(image.getPixelAddress(image.bounds.x0, image.bounds.y0));
  view.row_stride_bytes = image.row_bytes;
  view.width = static_cast<std::int32_t>(image.bounds.width());
  view.height = static_cast<std::int32_t>(image.bounds.height());
  view.channels = components;
  view.depth = ShotSampleDepth::kFloat32;
  return view;
}

// Offsets within the radius keep the fraction of the render time: 10.25 with offset 2 and radius 3
// gives 12.25. Offset 5 with `whole_frame_offset` set counts from the clamped frame centre
// instead. Only that centre is clamped, not the sum, so the result can lie outside the clip.
double FrameTimeForOffset(double render_time, double clip_first, double clip_last, std::int32_t offset,
                          std::int32_t radius, bool whole_frame_offset) {
  if (offset != 0 && std::abs(offset) > radius && whole_frame_offset) {
    return ClampedFrameCenter(render_time, clip_first, clip_last) + offset;
  }
  return render_time + offset;
}

// Leaves the denoise radius out, which NeighbourRadius adds. With adjacency 1, feature 2, detail 3
// and denoise 5 this gives 3 and NeighbourRadius gives 5.
std::int32_t NeighbourWindowInputs::StageRadius() const {
  return std::max({adjacency, feature_radius, detail_radius});
}

std::int32_t NeighbourWindowInputs::NeighbourRadius() const {
  return std::max(denoise_radius, StageRadius());
}

// A reference listed with weight zero does not count, so it neither widens the set of needed
// neighbours nor moves their times.
bool NeighbourWindowInputs::EnhancedReference(std::int32_t offset) const {
  return std::any_of(enhanced_references.begin(), enhanced_references.end(),
                     [offset](const auto& r) { return r.offset == offset && r.weight > 0.0f; });
}

// The two edge-fill callbacks capture `this`, so the object has to stay at its address for as long
// as they can be called.
TemporalStages::TemporalStages(AttemptState& state)
    : state_(state),
      edge_fill_frames_(
          [this](std::int64_t frame, EdgeFillFace& out) { return AnalyzeEdgeFillFrame(frame, out); },
          [this](std::int64_t frame) { return EdgeFillSignature(frame); }) {
  const double time = state.arguments.frame_time;
  // The bound keeps llround inside the 64-bit range and stays below 2^53, up to which doubles hold
  // every whole number exactly. A time of 12.0 gives frame 12 and a whole frame; 12.5 rounds to
  // frame 13 and is not whole.
  if (std::isfinite(time) && std::abs(time) < 9e15) {
    current_frame_ = static_cast<std::int64_t>(std::llround(time));
    whole_frame_ = static_cast<double>(current_frame_) == time;
  }
}

// With a cancellation object present, that object alone decides; the exchange is asked only
// without one.
bool TemporalStages::Cancelled() const {
  return state_.cancellation ? state_.cancellation->TrackingCancelled() : state_.ExchangeCancelled();
}

// The result holds pointers into the attempt state and a callback on this object, so it is built
// afresh for each call and must not outlive either.
HostFrameConversion TemporalStages::Conversion() const {
  HostFrameConversion conversion;
  conversion.encoding = state_.settings.input_encoding;
  conversion.obsolete = [this] { return Cancelled(); };
  conversion.diagnostics = state_.host_conversion;
  conversion.telemetry = &state_.telemetry;
  return conversion;
}

Status TemporalStages::ConvertHostFrameToRgb(const RenderImage& image, cv::Mat& matrix, bool current) {
  // The pending conversion is recognised by the image's address and used only to fill an empty
  // matrix. In other cases it stays pending and the ordinary conversion runs.
  if (conversion_ahead_ != nullptr && conversion_ahead_image_ == &image && matrix.empty()) {
    // Moved into a local first, so the member is already empty if Take throws and the conversion
    // cannot be taken twice.
    const std::unique_ptr<HostFrameConversionAhead> ahead = std::move(conversion_ahead_);
    conversion_ahead_image_ = nullptr;
    return native::AdoptHostFrameConversion(Conversion(), ahead->Take(), matrix, current);
  }
  // The qualification is needed: the member of the same name hides the namespace function.
  return native::ConvertHostFrameToRgb(Conversion(), image, matrix, current);
}

// At most one conversion is pending; starting another drops the earlier one and any analysis made
// ahead. The image is remembered by address, so it must stay in place until the conversion is
// adopted or dropped, or another image at that address could be mistaken for it.
void TemporalStages::ConvertAhead(const RenderImage& image) {
  DropConversionAhead();
  conversion_ahead_ = std::make_unique<HostFrameConversionAhead>(state_.settings.input_encoding, image);
  conversion_ahead_image_ = &image;
}

void TemporalStages::DropConversionAhead() noexcept {
  DropAnalysisAheadOnly();
  if (conversion_ahead_ == nullptr) return;
  const std::unique_ptr<HostFrameConversionAhead> ahead = std::move(conversion_ahead_);
  conversion_ahead_image_ = nullptr;
  try {
    // The result is taken although nobody wants it, because its matrix is to be handed to the
    // plane release.
    PendingHostFrameConversion pending = ahead->Take();
    ReleasePlanesBeside(&state_.paste.release, {&pending.matrix});
  } catch (const std::exception&) {
    // Nothing asked for this conversion: what it threw does not concern the attempt.
  }
}

Status TemporalStages::AdoptHostFrameConversion(PendingHostFrameConversion pending, cv::Mat& matrix,
                                                bool current) {
  return native::AdoptHostFrameConversion(Conversion(), std::move(pending), matrix, current);
}

// Only success is remembered, so a failed load is tried again on the next call. The lease is
// scoped to the load itself and ends before the logging.
Status TemporalStages::EnsureTemporalLocalization() {
  if (localization_loaded_) return Status::Ok();
  std::string detail;
  Status status;
  {
    RuntimeLease lease = AttemptLease(state_);
    status = runtime::EnsureTemporalLocalizationLoaded(ModelSet(state_), &detail);
  }
  if (!detail.empty()) WriteDiagnosticLogLine(detail);
  if (!status.ok()) {
    return Status::Error(status.code, "Deterministic temporal localization failed: " + status.message);
  }
  localization_loaded_ = true;
  return Status::Ok();
}

// Besides time, identity and geometry, the key carries the encoding, backend, device, model
// manifest, face choice and insets, so that an analysis made under other settings is not taken for
// this one.
TemporalCacheKey TemporalStages::TemporalKey(double time, std::string_view identity, const RenderRect& rect,
                                             double pixel_aspect_ratio) const {
  const auto& loaded = state_.runtime.state->Loaded();
  const NormalizedDetectionInsets& insets = state_.settings.detection_insets;
  TemporalCacheKey key;
  key.generation = state_.epochs.temporal;
  key.time = time;
  key.identity = std::string(identity);
  key.rect = rect;
  key.pixel_aspect_ratio = pixel_aspect_ratio;
  key.input_encoding = static_cast<std::int32_t>(state_.settings.input_encoding);
  key.backend = static_cast<std::int32_t>(loaded.selection.backend);
  key.device = loaded.selection.device;
  key.manifest_fingerprint = loaded.manifest_fingerprint;
  key.face = state_.settings.face_selection;
  key.insets = {insets.left, insets.right, insets.top, insets.bottom};
  key.version = 5;
  return key;
}

// Ends in one of three ways: `out` is filled by a hit, `out` is empty and `reservation` is held so
// the caller must compute and publish, or a cancelled status comes back. Since a wait can end
// without a value, the lookup loops.
Status TemporalStages::LookupOrReserveTemporalAnalysis(const TemporalCacheKey& key, double time,
                                                       AnalysisPtr& out,
                                                       TemporalCache::Reservation& reservation) {
  TemporalCache& cache = state_.renderer.TemporalAnalyses();
  HostConversionDiagnostics* diagnostics = state_.host_conversion;
  out.reset();
  // Besides cancellation, a change of the prepared-source epoch since this attempt recorded its
  // own makes the wait pointless.
  const auto obsolete = [this] {
    return state_.ExchangeCancelled() ||
           state_.renderer.PreparedSources().Epoch() != state_.epochs.prepared_source;
  };
  for (;;) {
    auto start = Clock::now();
    const int found = cache.TryLookupOrReserve(key.generation, key, out, reservation);
    state_.telemetry.AddStageMilliseconds(RenderHotPathStage::kTemporalLookup,
                                          TelemetryIntervalMs(start, Clock::now()));
    if (found == kReservationStale) {
      return Status::Error(StatusCode::kCancelled, "Temporal analysis generation is stale.");
    }
    if (found == kReservationReserved) {
      if (diagnostics) ++diagnostics->temporal_cache_misses;
      WriteDiagnosticLogLine("temporal analysis cache miss time=" + std::to_string(time));
      return Status::Ok();
    }
    if (found == kReservationHit) {
      if (diagnostics) ++diagnostics->temporal_cache_hits;
      WriteDiagnosticLogLine("temporal analysis cache hit time=" + std::to_string(time));
      return Status::Ok();
    }
    // Counted on every round. A lookup that waits, finds the computing render gone and then
    // reserves the key adds one wait and one miss.
    if (diagnostics) ++diagnostics->temporal_cache_waits;
    start = Clock::now();
    const int waited = cache.WaitForPublication(key.generation, key, obsolete, out);
    state_.telemetry.AddStageMilliseconds(RenderHotPathStage::kTemporalLookup,
                                          TelemetryIntervalMs(start, Clock::now()));
    if (waited == kWaitPublished) {
      // The value may arrive just as the attempt becomes obsolete, so this is asked again after
      // the wait and the value is let go.
      if (obsolete()) {
        out.reset();
        return Status::Error(StatusCode::kCancelled, "Temporal analysis wait became obsolete.");
      }
      if (diagnostics) ++diagnostics->temporal_cache_hits;
      WriteDiagnosticLogLine("temporal analysis cache hit-after-wait time=" + std::to_string(time));
      return Status::Ok();
    }
    if (waited != kWaitGone) {
      return Status::Error(StatusCode::kCancelled, "Temporal analysis wait was cancelled.");
    }
    // The computing render gave its reservation back: try to take it.
  }
}

// The detector's landmarks place a small crop, the refiner finds its points there, and the refined
// landmarks then place the final 512 crop. Fields are filled along the way, so an error leaves
// `value` half written; the caller must not publish it then. An index outside the detections
// changes nothing and counts as success.
Status TemporalStages::RefineTemporalFace(const cv::Mat& frame, TemporalAnalysisValue& value,
                                          std::int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= value.detections.size()) return Status::Ok();
  value.selected = index;
  value.face = value.detections[static_cast<std::size_t>(index)];
  CropTransform refinement;
  Status status = ComputeLandmarkRefinementCropTransform(value.face.landmarks, refinement);
  if (!status.ok()) return status;
  cv::Mat crop;
  SampleFaceCrop(frame, refinement.forward, kRefinementCrop, crop);
  // The refiner gets a bare float pointer with no row stride, so the rows must lie one after
  // another in memory.
  if (!crop.isContinuous()) crop = crop.clone();
  value.refiner_points.clear();
  {
    RuntimeLease lease = AttemptLease(state_);
    status = ModelSet(state_).Loaded().temporal_refiner.Refine(crop.ptr<float>(), value.refiner_points);
  }
  if (!status.ok()) return status;
  value.landmarks.clear();
  value.landmarks.reserve(value.refiner_points.size());
  // `refiner_points` stay in crop coordinates; the inverse transform takes each one back to frame
  // pixels for `landmarks`.
  for (const Point2d& p : value.refiner_points)
    value.landmarks.push_back(TransformPoint(refinement.inverse, p));
  CropTransform face_crop;
  status = ComputeLandmarkCropTransform(value.landmarks, face_crop, 512, 2.3, 0.0, -0.125);
  if (!status.ok()) return status;
  value.crop = QuantizeTemporalCropGeometry(face_crop);
  value.confidence = GeometryConfidence(value.face.score, 0.0, 0.0);
  // Set only after every step has succeeded, so it tells a finished refinement from a detection
  // without one.
  value.landmarks_valid = true;
  return Status::Ok();
}

// A frame the hold fetched, converted and analysed before its identity was known.
struct TemporalStages::AnalysisAhead {
  // Serves as identity only: it is compared with the caller's pointer and not read through.
  const RenderImage* image = nullptr;
  double time = 0.0;
  PendingHostFrameConversion conversion;
  std::exception_ptr conversion_error;  // what taking the conversion threw
  FrameAnalysis analysis;
  std::exception_ptr analysis_error;  // what the analysis threw
};

// Takes no identity and publishes nothing, which is what lets it run before the identity is known.
// Detection and refinement errors are left in `analysis` for AnalyzeTemporalFrame to act on.
void TemporalStages::AnalyzeConvertedFrame(double time, const cv::Mat& matrix, const RenderRect& rect,
                                           double pixel_aspect_ratio, FrameAnalysis& analysis) {
  auto value = std::make_shared<TemporalAnalysisValue>();
  analysis.value = value;
  value->time = time;
  value->rect = rect;
  value->pixel_aspect_ratio = pixel_aspect_ratio;

  // The histogram reads only the converted frame: it is made beside the detector and joined
  // before anything reads the value. Its failure surfaces after the detection, as an exception.
  TaskGroup histogram;
  // `out` is bound to the histogram field itself, so the task writes that one field while this
  // thread fills the others. The matrix and the value must both stay alive until the join.
  histogram.Run([&matrix, &out = value->histogram] {
    cv::Mat small;
    // Every frame is reduced to 64 columns by 36 rows, so the histogram is made from 2304 pixels
    // whatever the frame size.
    StripeAreaReduce(matrix, small, cv::Size(64, 36));
    // step1 gives the row stride in floats, not bytes: 192 for 64 packed pixels of three channels.
    out = LumaHistogram32(FloatImageView{small.ptr<float>(), small.cols, small.rows, 3,
                                         static_cast<std::int64_t>(small.step1()), false});
  });
  {
    RuntimeLease lease = AttemptLease(state_);
    auto& detector = const_cast<YuNetFaceDetector&>(ModelSet(state_).Loaded().temporal_detector);
    analysis.detected = DetectFacesInRegion(detector, FrameView(matrix), state_.settings.detection_insets,
                                            value->detections, &analysis.timings);
  }
  // Joined before the early return, so a frame without a face also has its histogram when it is
  // published.
  histogram.Wait();
  if (!analysis.detected.ok()) return;
  std::size_t eligible = 0;
  // A negative face choice is raised to 0 before the cast; as an unsigned ordinal, -1 would become
  // a huge number.
  const FaceDetection* chosen = SelectFaceByOrdinal(
      value->detections, matrix.cols, matrix.rows,
      static_cast<std::size_t>(std::max(0, state_.settings.face_selection)), kTemporalSelection, &eligible);
  value->eligible = eligible;
  if (chosen != nullptr) {
    // `chosen` points into the detections, so its distance from their start is the index. The
    // vector must not change between the selection and this line.
    analysis.refined =
        RefineTemporalFace(matrix, *value, static_cast<std::int32_t>(chosen - value->detections.data()));
  }
}

void TemporalStages::AnalyzeAhead(double time, const RenderImage& image, const RenderRect& rect,
                                  double pixel_aspect_ratio) {
  DropAnalysisAheadOnly();
  // Works only with the localization models already loaded and this very image converted ahead.
  // Otherwise it returns quietly, and AnalyzeTemporalFrame does the loading and the analysis with
  // its own error reporting.
  if (!localization_loaded_ || conversion_ahead_ == nullptr || conversion_ahead_image_ != &image) return;
  // Only a time no analysis holds: the analysis is then all but sure to miss, and no work is
  // wasted on a frame a re-render finds in the cache.
  const TemporalCacheKey probe = TemporalKey(time, std::string_view(), rect, pixel_aspect_ratio);
  const bool held =
      state_.renderer.TemporalAnalyses().Holds(probe.generation, [&probe](const TemporalCacheKey& key) {
        // The identity is not known yet, so it is blanked in a copy of each cached key and the
        // remaining fields are compared.
        TemporalCacheKey other = key;
        other.identity.clear();
        return other == probe;
      });
  // The conversion has not been taken at this point, so it stays pending for the ordinary path.
  if (held) return;
  auto ahead = std::make_unique<AnalysisAhead>();
  ahead->image = &image;
  ahead->time = time;
  const std::unique_ptr<HostFrameConversionAhead> conversion = std::move(conversion_ahead_);
  conversion_ahead_image_ = nullptr;
  // Exceptions are stored rather than thrown, because this frame may never be asked for.
  // AnalyzeTemporalFrame rethrows them when it adopts the result. A conversion that fails by
  // status is kept as it is and skips the analysis.
  try {
    ahead->conversion = conversion->Take();
  } catch (...) {
    ahead->conversion_error = std::current_exception();
  }
  if (!ahead->conversion_error && ahead->conversion.status.ok()) {
    try {
      AnalyzeConvertedFrame(time, ahead->conversion.matrix, rect, pixel_aspect_ratio, ahead->analysis);
    } catch (...) {
      ahead->analysis_error = std::current_exception();
    }
  }
  analysis_ahead_ = std::move(ahead);
}

// Leaves a pending conversion alone. AnalyzeAhead relies on this: it clears an old analysis first
// and then consumes the conversion.
void TemporalStages::DropAnalysisAheadOnly() noexcept {
  if (analysis_ahead_ == nullptr) return;
  const std::unique_ptr<AnalysisAhead> ahead = std::move(analysis_ahead_);
  try {
    ReleasePlanesBeside(&state_.paste.release, {&ahead->conversion.matrix});
  } catch (const std::exception&) {
    // The matrix is freed here.
  }
}

// With a null `image`, `matrix` must already hold the converted frame. On a cache hit no
// conversion takes place and `matrix` is left as it was, so a caller that needs the pixels has to
// get them itself. A frame without a face is a success with an empty detection list.
Status TemporalStages::AnalyzeTemporalFrame(double time, const RenderImage* image, cv::Mat& matrix,
                                            bool current, std::string_view identity, const RenderRect& rect,
                                            double pixel_aspect_ratio, AnalysisPtr& out) {
  out.reset();
  Status status = EnsureTemporalLocalization();
  if (!status.ok()) return status;
  const TemporalCacheKey key = TemporalKey(time, identity, rect, pixel_aspect_ratio);
  TemporalCache::Reservation reservation;
  status = LookupOrReserveTemporalAnalysis(key, time, out, reservation);
  // An ok status with `out` still empty means this caller holds the reservation. In the other
  // cases an analysis made ahead for this image has no further use and is dropped.
  if (!status.ok() || out) {
    if (image != nullptr && analysis_ahead_ != nullptr && analysis_ahead_->image == image)
      DropAnalysisAheadOnly();
    return status;
  }
  // This caller computes; leaving this scope without Publish gives the key back (an exception
  // included) and wakes the waiters.
  if (image == nullptr && matrix.empty()) {
    return Status::Error(StatusCode::kInvalidArgument, "Temporal analysis has no frame.");
  }
  FrameAnalysis analysis;
  // Only the image and the time are compared, so AnalyzeAhead must have been given the same
  // rectangle and pixel aspect ratio as this call.
  if (image != nullptr && matrix.empty() && analysis_ahead_ != nullptr && analysis_ahead_->image == image &&
      analysis_ahead_->time == time) {
    // Made ahead: taken in the order this path would have made it.
    const std::unique_ptr<AnalysisAhead> ahead = std::move(analysis_ahead_);
    if (ahead->conversion_error) std::rethrow_exception(ahead->conversion_error);
    status = AdoptHostFrameConversion(std::move(ahead->conversion), matrix, current);
    if (!status.ok()) return status;
    if (ahead->analysis_error) std::rethrow_exception(ahead->analysis_error);
    analysis = std::move(ahead->analysis);
  } else {
    if (image != nullptr) {
      status = ConvertHostFrameToRgb(*image, matrix, current);
      if (!status.ok()) return status;
    }
    AnalyzeConvertedFrame(time, matrix, rect, pixel_aspect_ratio, analysis);
  }
  const std::shared_ptr<TemporalAnalysisValue>& value = analysis.value;
  // Computed here rather than in AnalyzeConvertedFrame because it depends on the identity. Apart
  // from the fixed tag nothing else enters it, so two times with the same identity get the same
  // fingerprint.
  inference::ExactContentFingerprint64 fingerprint(0);
  fingerprint.AddField(1, std::string_view("quorbelix-source-content-identity-v1"));
  fingerprint.AddField(2, identity);
  value->fingerprint = fingerprint.Finish();
  // Results 0 and 1 both become 1, so a finished value never carries a fingerprint of 0.
  if (value->fingerprint < 2) value->fingerprint = 1;

  // Timings reach the telemetry here even for an analysis made ahead, so one that is dropped adds
  // nothing. Negative values are left out.
  const YuNetDetectionTimings& timings = analysis.timings;
  if (timings.preprocess_ms >= 0.0) {
    state_.telemetry.AddStageMilliseconds(RenderHotPathStage::kLocalizationPreprocessing,
                                          timings.preprocess_ms);
  }
  if (timings.inference_ms >= 0.0) {
    state_.telemetry.AddStageMilliseconds(RenderHotPathStage::kLocalizationPrediction, timings.inference_ms);
  }
  // The absence of a face is published too, so the next lookup hits instead of detecting again.
  // The errors below return without publishing, which leaves the frame to be computed by a later
  // caller.
  if (analysis.detected.code == StatusCode::kNoFace) {
    value->detections.clear();
    reservation.Publish(value);
    out = value;
    return Status::Ok();
  }
  if (!analysis.detected.ok()) return analysis.detected;
  if (!analysis.refined.ok()) return analysis.refined;
  reservation.Publish(value);
  out = value;
  return Status::Ok();
}

// ---- Neighbour window ----

std::unique_ptr<RenderImage> TemporalStages::FetchSourceFrame(double time) {
  const ProductionRenderArguments& arguments = state_.arguments;
  // Exact comparison is enough, since offset 0 yields the render time unchanged. The current frame
  // passes both checks below; any other time must lie in the declared window and, if a list of
  // source frames was declared, be in that list.
  const bool current_time = time == arguments.frame_time;
  if (!current_time && !DeclaredFrameWindowContains(state_.frame_window, time)) {
    // Both kinds of refusal share this flag, so only the first one on this object is logged.
    if (!undeclared_reported_) {
      undeclared_reported_ = true;
      WriteDiagnosticLogLine("render undeclared_fetch time=" + std::to_string(time) +
                             " declared_first=" + std::to_string(state_.frame_window.first) +
                             " declared_last=" + std::to_string(state_.frame_window.last));
    }
    return nullptr;
  }
  if (current_time || !arguments.declared_source_frames ||
      SourceFramePlanContains(*arguments.declared_source_frames, time)) {
    if (state_.memory) ++state_.memory->fetches;
    return AcquireHostImage(state_.exchange, arguments, RenderRequestKind::kSourceImage, time);
  }
  if (!undeclared_reported_) {
    undeclared_reported_ = true;
    WriteDiagnosticLogLine("render undeclared_neighbour time=" + std::to_string(time) +
                           " current=" + std::to_string(arguments.frame_time) +
                           " declared=" + std::to_string(arguments.declared_source_frames->size()));
  }
  return nullptr;
}

// With offsets {-4, 7} listed and the current frame a keyframe, -4, 7, -1 and 1 qualify. Without a
// list nothing does, not even the adjacent frames.
bool TemporalStages::IsKeyframeNeighbourOffset(std::int32_t offset) const {
  if (offset == 0 || !window.keyframe_offsets) return false;
  const auto& list = *window.keyframe_offsets;
  if (std::find(list.begin(), list.end(), offset) != list.end()) return true;
  return std::abs(offset) == 1 && window.current_is_keyframe;
}

// Being a reference or a keyframe changes the time only beyond NeighbourRadius. Inside it, such an
// offset keeps the same time as an ordinary neighbour.
double TemporalStages::NeighbourTime(std::int32_t offset) const {
  const bool whole = window.EnhancedReference(offset) || IsKeyframeNeighbourOffset(offset);
  const ProductionRenderArguments& arguments = state_.arguments;
  return FrameTimeForOffset(arguments.frame_time, arguments.clip_first_frame, arguments.clip_last_frame,
                            offset, window.NeighbourRadius(), whole);
}

bool TemporalStages::IsNeighbourOffsetNeeded(std::int32_t offset) const {
  // The feature radius is not part of this reach: with it at 4 and the other three at 2, offset 3
  // counts only as an enhanced reference or a keyframe.
  const std::int32_t reach = std::max({window.denoise_radius, window.detail_radius, window.adjacency});
  if (std::abs(offset) <= reach) return true;
  if (window.EnhancedReference(offset)) return true;
  return IsKeyframeNeighbourOffset(offset);
}

// With denoise 1, adjacency 1, feature 2, detail 3 and the detail stages on, offset 1 gives 1 + 2
// + 8 = 11 and offset 3 gives 2. An enhanced reference at offset 5 gives 2 + 4 = 6. Being a
// keyframe sets no bit.
std::int32_t TemporalStages::NeighbourStageBits(std::int32_t offset) const {
  std::int32_t bits = 0;
  if (std::abs(offset) <= window.denoise_radius) bits |= 1;
  if (window.detail_stages_on) {
    const bool enhanced = window.EnhancedReference(offset);
    if (std::abs(offset) <= window.StageRadius() || enhanced) bits |= 2;
    if (enhanced) bits |= 4;
  }
  // The motion velocity samples its adjacent frames through the detail sampling, under bit 8.
  if (offset != 0 && std::abs(offset) <= window.adjacency) bits |= 8;
  return bits;
}

// A native detail crop sampled on a task of its own from the frame it keeps. The task is the last
// member, so it is joined before the rest goes.
struct TemporalStages::CropAhead {
  cv::Mat frame;
  CropTransform geometry;
  // Written by the task along with `sampled`, so both may be read only after the task has been
  // waited for.
  cv::Mat crop;
  bool sampled = false;
  TaskGroup task;
};

// Defaulted here, where AnalysisAhead and CropAhead are complete types, as deleting them through
// their owning pointers requires.
TemporalStages::~TemporalStages() = default;

namespace {

bool SampleNativeDetailCrop(const cv::Mat& frame, const CropTransform& crop, cv::Mat& out) {
  return SampleFootageCrop(frame, crop, out).ok();
}

}  // namespace

// Offsets already sampled, failed or under way are skipped, and so are those without a ledger
// entry under bit 8. A skipped offset is no error: NativeDetailCropForOffset can still sample it
// on demand.
void TemporalStages::SampleNativeDetailCropsAhead(std::span<const std::int32_t> offsets) {
  if (ledger == nullptr) return;
  const std::vector<const DetailFrameLedger::Entry*> frames = ledger->FramesFor(8);
  for (const std::int32_t offset : offsets) {
    if (detail_crops_.contains(offset) || failed_crops_.contains(offset) || crops_ahead_.contains(offset))
      continue;
    const auto entry =
        std::find_if(frames.begin(), frames.end(),
                     [offset](const DetailFrameLedger::Entry* e) { return e->frame.offset == offset; });
    if (entry == frames.end()) continue;
    auto ahead = std::make_unique<CropAhead>();
    // The task keeps this raw pointer. Moving the owning pointer into the map does not move the
    // object, so it stays valid.
    CropAhead* own = ahead.get();
    own->frame = (*entry)->frame.image;
    // A copy of the geometry as it is now; if `detail_crop` changes later, the comparison in
    // NativeDetailCropForOffset rejects this crop.
    own->geometry = detail_crop;
    own->task.Run([own] { own->sampled = SampleNativeDetailCrop(own->frame, own->geometry, own->crop); });
    crops_ahead_.emplace(offset, std::move(ahead));
  }
}

// Enters a crop sampled elsewhere as an entry whose task never runs. Whatever is already known for
// the offset wins. A false `sampled` is kept and makes the offset count as failed once the entry
// is used.
void TemporalStages::AdoptNativeDetailCropAhead(std::int32_t offset, const cv::Mat& frame,
                                                const CropTransform& geometry, const cv::Mat& crop,
                                                bool sampled) {
  if (detail_crops_.contains(offset) || failed_crops_.contains(offset) || crops_ahead_.contains(offset))
    return;
  auto ahead = std::make_unique<CropAhead>();
  ahead->frame = frame;
  ahead->geometry = geometry;
  ahead->crop = crop;
  ahead->sampled = sampled;
  crops_ahead_.emplace(offset, std::move(ahead));
}

// Destroying the entries joins their tasks, so this can block until running samplers finish.
void TemporalStages::DropNativeDetailCropsAhead() noexcept { crops_ahead_.clear(); }

// Tries the stored crop first, then a crop made ahead, and samples on this thread last. A null
// `frame` means the ledger's image under bit 8. The returned matrix shares its pixels with the
// stored one, so callers must not write into it; on failure it is empty.
bool TemporalStages::NativeDetailCropForOffset(std::int32_t offset, const cv::Mat* frame, cv::Mat& out) {
  out.release();
  if (const auto found = detail_crops_.find(offset); found != detail_crops_.end()) {
    if (state_.memory) ++state_.memory->crops_reused;
    out = found->second;
    return true;
  }
  if (frame == nullptr) {
    const DetailFrameLedger::Entry* entry = ledger ? ledger->Find(offset, 8) : nullptr;
    if (entry == nullptr || entry->frame.image.empty()) return false;
    frame = &entry->frame.image;
  }
  if (failed_crops_.contains(offset)) return false;
  cv::Mat crop;
  bool sampled = false;
  const auto ahead = crops_ahead_.find(offset);
  // A crop made ahead counts only for the same pixel memory and the same geometry. One that
  // differs stays in the map, and the crop is sampled anew.
  if (ahead != crops_ahead_.end() && ahead->second->frame.data == frame->data &&
      ahead->second->geometry.forward == detail_crop.forward &&
      ahead->second->geometry.size == detail_crop.size &&
      ahead->second->geometry.crop_size == detail_crop.crop_size) {
    // Taken out of the map before the wait, so the entry is gone even if waiting throws. The crop
    // shares its pixels by reference count and survives the entry.
    const std::unique_ptr<CropAhead> taken = std::move(ahead->second);
    crops_ahead_.erase(ahead);
    taken->task.Wait();
    sampled = taken->sampled;
    crop = taken->crop;
  } else {
    sampled = SampleNativeDetailCrop(*frame, detail_crop, crop);
  }
  if (!sampled) {
    // Remembered so that later requests for this offset return at once instead of sampling again.
    failed_crops_.insert(offset);
    return false;
  }
  if (state_.memory) {
    ++state_.memory->crops_built;
    state_.memory->product_bytes += DetailFrameLedger::Bytes(crop);
  }
  detail_crops_[offset] = crop;
  out = crop;
  return true;
}

// ---- Shot signatures ----

ShotSignatureKey TemporalStages::SignatureKey(std::int64_t frame) const {
  ShotSignatureKey key;
  key.generation = state_.epochs.shot_signatures;
  key.frame = frame;
  key.rect = state_.render;
  key.pixel_aspect_ratio = state_.source ? state_.source->pixel_aspect_ratio : 1.0;
  return key;
}

TemporalStages::SignaturePtr TemporalStages::ComputeSignature(std::int64_t frame, const RenderImage& image,
                                                              std::int32_t components,
                                                              const std::string& identity) {
  auto record = std::make_shared<ShotSignatureRecord>();
  if (!ComputeShotSignature(HostShotView(image, components), record->signature).ok()) return nullptr;
  record->identity = identity;
  // If the current frame is 10 and frame 11 arrives with the same identity, its record is returned
  // for this attempt but not published, so the shared cache does not hold the current picture's
  // signature under frame 11.
  const bool repeats_current = frame != current_frame_ && identity == state_.source_identity;
  if (!repeats_current) {
    const ShotSignatureKey key = SignatureKey(frame);
    state_.renderer.ShotSignatureCache().Publish(key.generation, key, record);
  }
  return record;
}

void TemporalStages::ShotSignatureForFrame(std::int64_t frame, const RenderImage& image,
                                           std::int32_t components, const std::string& identity) {
  const ProductionRenderArguments& arguments = state_.arguments;
  // Accepts whole frames inside the clip: limits of 0.5 and 9.5 admit 1 to 9. Written as a
  // negation so that a NaN limit also rejects the frame.
  if (!(static_cast<double>(frame) >= std::ceil(arguments.clip_first_frame) &&
        static_cast<double>(frame) <= std::floor(arguments.clip_last_frame))) {
    return;
  }
  SignaturePtr record = state_.renderer.ShotSignatureCache().Lookup(SignatureKey(frame));
  // A cached record counts only if it was made from the same content; otherwise the signature is
  // computed from the image at hand.
  if (!record || record->identity != identity) record = ComputeSignature(frame, image, components, identity);
  if (record) window_signatures_[frame] = std::move(record);
}

// Computes without asking the shared cache or checking the clip limits. The record goes where
// CachedShotSignature looks first, so it overrides an older shared one for this object.
void TemporalStages::StoreShotSignature(std::int64_t frame, const RenderImage& image, std::int32_t components,
                                        const std::string& identity) {
  if (SignaturePtr record = ComputeSignature(frame, image, components, identity)) {
    edge_fill_signatures_[frame] = std::move(record);
  }
}

TemporalStages::SignaturePtr TemporalStages::CachedShotSignature(std::int64_t frame) {
  if (const auto found = edge_fill_signatures_.find(frame); found != edge_fill_signatures_.end()) {
    return found->second;
  }
  // With this flag set, only signatures already held by this object are served. A miss in the
  // shared cache is not remembered, so a later call asks again.
  if (stale_signature_records) return nullptr;
  SignaturePtr record = state_.renderer.ShotSignatureCache().Lookup(SignatureKey(frame));
  if (record) edge_fill_signatures_[frame] = record;
  return record;
}

// The pointer reaches into a record held by the window map, so it is good only until that entry is
// replaced or removed. Null means ShotSignatureForFrame has stored nothing for the frame.
const ShotSignature* TemporalStages::WindowSignature(std::int64_t frame) const {
  const auto found = window_signatures_.find(frame);
  return found == window_signatures_.end() ? nullptr : &found->second->signature;
}

}  // namespace quorbelix::native
