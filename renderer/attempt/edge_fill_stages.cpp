// The frame-edge fill inside a render attempt: its frame provider and reference images, the plan
// of one face, filled crops and landmarks, the filled single-frame analysis, and the fill of the
// tracked face and of the prepared source.

#include <chrono>
#include <cmath>
#include <string>
#include <utility>

#include "core/diagnostic_log.h"
#include "core/fnv1a_fold.h"
#include "imaging/crop_transform.h"
#include "inference/liveportrait/face_controls.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/temporal_stages.h"
#include "renderer/content_fingerprints.h"
#include "renderer/host_frame_conversion.h"
#include "temporal/edge_fill_similarity.h"
#include "temporal/frame_edge_fill.h"
#include "tracking/primitives/temporal_geometry.h"

namespace quorbelix::native {
namespace {

using Clock = std::chrono::steady_clock;
// Stands in for the version in the temporal cache key of a filled analysis, so that it is stored
// beside the plain analysis of the same frame and not in its place.
constexpr std::int32_t kFilledAnalysisVersion = 1005;
// Side in pixels of the square crop handed to the landmark refiner.
constexpr int kRefinementCrop = 224;

// The fold starts from the given identity, so the result depends on both the identity and the
// plan: the same face filled by another plan gets another cache key or fingerprint.
std::uint64_t MixPlan(std::uint64_t identity, const FrameEdgeFillPlan& plan) {
  Fnv1aFold fold(identity);
  fold.WholeWord(plan.identity_hash);
  return fold.value();
}

// Both ends stay below 2^53 (about 9.007e15), where every whole frame number is exact as a double
// and also fits 64-bit integers. A clip of one frame, with first equal to last, passes; a NaN or
// an infinity does not.
bool FiniteClip(double first, double last) {
  return std::isfinite(first) && std::isfinite(last) && std::abs(first) < 9e15 && std::abs(last) < 9e15 &&
         last >= first;
}

}  // namespace

// The fill borrows pixels from other frames of the clip, hence the need for a usable clip range
// and a source that is more than a single frame. A moving hint rules it out except in a sequential
// render, while `moving` itself rules it out in both.
bool TemporalStages::DecideEdgeFillActive(bool moving, bool full_tier_decoder) const {
  const ProductionRenderArguments& arguments = state_.arguments;
  // Zero is the value that switches the fill on; any other value of the setting disables it.
  return state_.settings.frame_edge_fill == 0 && !arguments.single_frame_source &&
         FiniteClip(arguments.clip_first_frame, arguments.clip_last_frame) &&
         inference::HasNonDefaultQuorbelixControl(state_.settings.controls) &&
         (!arguments.moving_hint || arguments.sequential) && !moving && full_tier_decoder;
}

// ---- Frame provider and reference images ----

Status TemporalStages::FetchEdgeFillFrame(std::int64_t frame, std::unique_ptr<RenderImage>& owner,
                                          const RenderImage*& image, std::string& identity,
                                          std::int32_t& channels) {
  // On success `image` points either at the attempt's own source or into `owner`, so a caller must
  // keep `owner` alive for as long as it reads the image. On failure it stays null.
  image = nullptr;
  channels = 0;
  // The current frame is lent without a fetch or a new hash, and `owner` stays empty. Callers
  // recognise this case by comparing `image` with the attempt's source pointer.
  if (whole_frame_ && frame == current_frame_ && state_.source) {
    image = state_.source.get();
    identity = state_.source_identity;
    channels = state_.channels;
    return Status::Ok();
  }
  // A refused acquisition becomes an empty owner and ends in the missing-input status below; other
  // exceptions pass through to the caller.
  try {
    owner = FetchSourceFrame(static_cast<double>(frame));
  } catch (const RenderAcquisitionError&) {
    owner.reset();
  }
  if (owner && (owner->components == 3 || owner->components == 4)) channels = owner->components;
  // Landmarks, transforms and gains are later compared between frames pixel by pixel, so a frame
  // with another sample type, pixel shape or bounds is refused in the same way as one that was not
  // supplied. A component count other than 3 or 4 left `channels` at 0 and fails here too.
  if (owner && owner->sample_type == kRenderSampleFloat32 && channels != 0 &&
      owner->pixel_aspect_ratio == state_.source->pixel_aspect_ratio && owner->bounds == state_.render) {
    if (state_.memory) ++state_.memory->identities;
    // Hashing polls for cancellation. Its failure returns before `image` is set, so no caller sees
    // an image without its identity.
    const Status status = ImageContentIdentity(
        *owner, channels, [this] { return Cancelled(); }, identity);
    if (!status.ok()) return status;
    image = owner.get();
    return Status::Ok();
  }
  return Status::Error(
      StatusCode::kHostInputMissing,
      "The host did not supply frame " + std::to_string(frame) + " for the frame-edge fill.");
}

// Finds the converted reference by content identity, input encoding and size, and fetches and
// converts the frame only on a miss. Each failure, a cancelled hash included, comes back as null,
// so callers that must tell a cancellation apart have to poll for it themselves.
std::shared_ptr<const cv::Mat> TemporalStages::EdgeFillReferenceImage(std::int64_t frame,
                                                                      const std::string& identity) {
  EdgeFillReferenceCache& cache = state_.renderer.EdgeFillReferences();
  const auto width = static_cast<std::int32_t>(state_.render.width());
  const auto height = static_cast<std::int32_t>(state_.render.height());
  const EdgeFillReferenceCache::Key key{identity, static_cast<std::int32_t>(state_.settings.input_encoding),
                                        width, height};
  if (auto hit = cache.Lookup(key)) return hit;
  std::unique_ptr<RenderImage> owner;
  const RenderImage* image = nullptr;
  std::string fetched;
  std::int32_t channels = 0;
  // The key was built from the identity the caller expects. Pixels with another identity must not
  // enter the cache under it, or later lookups would return the wrong picture.
  if (!FetchEdgeFillFrame(frame, owner, image, fetched, channels).ok() || fetched != identity) return nullptr;
  const bool current = image == state_.source.get();
  cv::Mat local;
  // The current frame is converted into the attempt's own record, so the cached image then shares
  // its pixels with that record; any other frame gets a matrix of its own.
  cv::Mat& converted = current ? state_.records.frame : local;
  if (!ConvertHostFrameToRgb(*image, converted, current).ok()) return nullptr;
  if (converted.cols != width || converted.rows != height) return nullptr;
  // The converted frame enters the cache uncopied; nobody writes into it afterwards.
  return cache.Insert(key, converted);
}

// Looks for a stored signature first; on a miss it fetches the frame, stores the signature and
// looks again. A frame that could not be fetched leaves nothing to find and gives null.
const ShotSignature* TemporalStages::EdgeFillSignature(std::int64_t frame) {
  if (SignaturePtr record = CachedShotSignature(frame)) return &record->signature;
  {
    std::unique_ptr<RenderImage> owner;
    const RenderImage* image = nullptr;
    std::string identity;
    std::int32_t channels = 0;
    if (FetchEdgeFillFrame(frame, owner, image, identity, channels).ok()) {
      StoreShotSignature(frame, *image, channels, identity);
    }
  }
  // The edge-fill map holds the record, so the pointer outlives this call.
  SignaturePtr record = CachedShotSignature(frame);
  return record ? &record->signature : nullptr;
}

// Tries for a cached analysis first, which needs only the identity in the signature record and no
// host frame; otherwise it fetches the frame and analyses it in full.
Status TemporalStages::AnalyzeEdgeFillFrame(std::int64_t frame, EdgeFillFace& out) {
  const double time = static_cast<double>(frame);
  const double aspect = state_.source->pixel_aspect_ratio;
  AnalysisPtr analysis;
  std::string identity;
  if (SignaturePtr record = CachedShotSignature(frame)) {
    identity = record->identity;
    // A localisation failure here only skips the cache lookup; the full analysis below still runs
    // and reports its own status.
    if (EnsureTemporalLocalization().ok()) {
      const TemporalCacheKey key = TemporalKey(time, identity, state_.render, aspect);
      // Only an immediate hit counts; a reservation granted here goes back at once.
      TemporalCache::Reservation reservation;
      state_.renderer.TemporalAnalyses().TryLookupOrReserve(key.generation, key, analysis, reservation);
    }
  }
  if (!analysis) {
    std::unique_ptr<RenderImage> owner;
    const RenderImage* image = nullptr;
    std::int32_t channels = 0;
    Status status = FetchEdgeFillFrame(frame, owner, image, identity, channels);
    if (!status.ok()) return status;
    // The pixels are at hand, so the signature is taken now and EdgeFillSignature need not fetch
    // the same frame again. A record that already exists is kept.
    if (!edge_fill_signatures_.contains(frame)) StoreShotSignature(frame, *image, channels, identity);
    const bool current = image == state_.source.get();
    cv::Mat local;
    status = AnalyzeTemporalFrame(time, image, current ? state_.records.frame : local, current, identity,
                                  state_.render, aspect, analysis);
    if (!status.ok()) return status;
  }
  out.identity = identity;
  // A frame without valid landmarks is still a success: `out` gets its identity but no face, and
  // the reference search has to cope with that.
  if (analysis && analysis->landmarks_valid) {
    out.faces = analysis->detections;
    out.selected = analysis->selected;
    out.landmarks = analysis->landmarks;
  }
  return Status::Ok();
}

// ---- Plan, crops and landmarks ----

Status TemporalStages::ResolveEdgeFillPlan(double time, const cv::Mat& frame, const FaceDetection& detection,
                                           const std::vector<Point2d>& landmarks, PlanPtr& plan) {
  // Success with a null plan means that the frame is to be used unfilled, so callers have to test
  // both the status and the plan.
  plan.reset();
  const auto start = Clock::now();
  EdgeFillRequest request;
  request.time = time;
  request.clip_start = state_.arguments.clip_first_frame;
  request.clip_end = state_.arguments.clip_last_frame;
  request.width = static_cast<std::int32_t>(state_.render.width());
  request.height = static_cast<std::int32_t>(state_.render.height());
  request.detection = detection;
  request.landmarks = landmarks;
  EdgeFillReference reference;
  Status status = ResolveFrameEdgeReference(request, edge_fill_frames_, reference);
  // Once the flag is set this comparison is skipped, so dropping the records and searching again
  // happens once and cannot loop. The second result is not compared here, but
  // EdgeFillReferenceImage still refuses pixels of another identity.
  if (!stale_signature_records && status.ok() && reference.valid) {
    // The reference's identity came from a signature record that may predate the host's
    // current pixels of that frame.
    std::unique_ptr<RenderImage> owner;
    const RenderImage* image = nullptr;
    std::string identity;
    std::int32_t channels = 0;
    // A failed fetch does not count as stale: the reference is kept, since its converted image may
    // still be in the cache.
    if (FetchEdgeFillFrame(reference.frame, owner, image, identity, channels).ok() &&
        identity != reference.identity) {
      WriteDiagnosticLogLine("render frame_edge_fill stale_records frame=" + std::to_string(reference.frame));
      stale_signature_records = true;
      DropEdgeFillSignatures();
      reference = EdgeFillReference{};
      status = ResolveFrameEdgeReference(request, edge_fill_frames_, reference);
    }
  }
  // Without this a search cut short could look like a search that found no reference, and callers
  // would store the unfilled result for good.
  if (status.ok() && Cancelled()) {
    status = Status::Error(StatusCode::kCancelled, "The frame-edge fill was cancelled.");
  }
  if (!status.ok()) return status;
  std::string reason = reference.reason;
  if (reference.valid) {
    // A valid reference whose image cannot be had is no error; the plan stays null and only the
    // logged reason changes.
    if (auto image = EdgeFillReferenceImage(reference.frame, reference.identity)) {
      plan = MakeFrameEdgeFillPlan(reference,
                                   MeasureEdgeFillGain(frame, *image, reference.transform, landmarks));
    } else {
      reason = "reference-unavailable";
    }
  }
  const bool valid = reference.valid;
  // The numbers are zeroed only when no reference was found. A line with filled=0 and
  // reason=reference-unavailable therefore still carries the frame, distance and residual of the
  // reference that was chosen.
  WriteDiagnosticLogLine("render frame_edge_fill time=" + std::to_string(time) + " filled=" +
                         (plan ? "1" : "0") + " reference=" + std::to_string(valid ? reference.frame : 0) +
                         " distance=" + std::to_string(valid ? reference.distance : 0) +
                         " strength=" + std::to_string(valid ? reference.strength : 0.0) +
                         " residual=" + std::to_string(valid ? reference.residual : 0.0) + " pose_frames=" +
                         std::to_string(valid ? reference.pose_frames : 0) + " reason=" + reason +
                         " elapsed_ms=" + std::to_string(TelemetryIntervalMs(start, Clock::now())));
  return Status::Ok();
}

// The plan holds only the frame number and identity of its reference, so the image is looked up
// anew for each crop. Without a plan, or when that image is no longer available, the crop is
// sampled plainly and the caller is not told.
void TemporalStages::SampleEdgeFilledFaceCrop(const cv::Mat& frame,
                                              const std::array<double, 9>& frame_to_crop, std::int32_t size,
                                              const PlanPtr& plan, cv::Mat& out) {
  if (plan) {
    if (auto reference = EdgeFillReferenceImage(plan->reference_frame, plan->reference_identity)) {
      // The matrix header borrows the nine doubles without copying; the const_cast is needed
      // because cv::Mat takes no pointer to const, and nothing may write through it.
      const cv::Mat matrix(3, 3, CV_64F, const_cast<double*>(frame_to_crop.data()));
      SampleFrameEdgeFilledCrop(frame, *reference, *plan, matrix, size, out);
      return;
    }
  }
  SampleFaceCrop(frame, frame_to_crop, size, out);
}

Status TemporalStages::RefineLandmarksOnEdgeFilledCrop(const cv::Mat& frame, const FaceDetection& detection,
                                                       const PlanPtr& plan, const LandmarkRefiner& refiner,
                                                       std::vector<Point2d>& crop_landmarks,
                                                       std::vector<Point2d>& frame_landmarks) {
  CropTransform transform;
  Status status = ComputeLandmarkRefinementCropTransform(detection.landmarks, transform);
  if (!status.ok()) return status;
  cv::Mat crop;
  SampleEdgeFilledFaceCrop(frame, transform.forward, kRefinementCrop, plan, crop);
  // The refiner gets a bare pointer with no row stride, so the rows must lie back to back.
  if (!crop.isContinuous()) crop = crop.clone();
  crop_landmarks.clear();
  {
    // The lease covers the inference alone and is released before the points are mapped.
    RuntimeLease lease = AttemptLease(state_);
    status = refiner.Refine(crop.ptr<float>(), crop_landmarks);
  }
  if (!status.ok()) return status;
  frame_landmarks.clear();
  frame_landmarks.reserve(crop_landmarks.size());
  // The crop was sampled through `forward`, so `inverse` brings each refined point back to frame
  // pixels.
  for (const Point2d& p : crop_landmarks) frame_landmarks.push_back(TransformPoint(transform.inverse, p));
  return Status::Ok();
}

// Runs the plain analysis first and repeats only the landmark refinement, on a filled crop, when
// the face comes near the frame edge. A face that cannot be filled or localised keeps its plain
// analysis.
Status TemporalStages::AnalyzeFrameWithEdgeFill(double time, const RenderImage* image, cv::Mat& matrix,
                                                bool current, std::string_view identity,
                                                const RenderRect& rect, double pixel_aspect_ratio,
                                                AnalysisPtr& out) {
  Status status = AnalyzeTemporalFrame(time, image, matrix, current, identity, rect, pixel_aspect_ratio, out);
  if (!status.ok() || !edge_fill_active || !out || !out->landmarks_valid ||
      LandmarksClearOfFrameEdge(out->landmarks, static_cast<int>(state_.render.width()),
                                static_cast<int>(state_.render.height()))) {
    return status;
  }
  const AnalysisPtr plain = out;
  TemporalCacheKey key = TemporalKey(time, identity, rect, pixel_aspect_ratio);
  key.version = kFilledAnalysisVersion;
  TemporalCache::Reservation reservation;
  // A hit may be a plain analysis: the branches below publish one under this key when there is no
  // plan or the filled crop cannot be localised.
  status = LookupOrReserveTemporalAnalysis(key, time, out, reservation);
  if (!status.ok() || out) return status;
  // Holding the reservation: every way out without Publish gives it back.
  if (image != nullptr) {
    // The plan and the crop both read `matrix`, so it is filled from the host image here, whatever
    // the plain analysis left in it. A caller that passes no image must have filled it already.
    status = ConvertHostFrameToRgb(*image, matrix, current);
    if (!status.ok()) return status;
  } else if (matrix.empty()) {
    return Status::Error(StatusCode::kInvalidArgument, "Temporal analysis has no frame.");
  }
  PlanPtr plan;
  status = ResolveEdgeFillPlan(time, matrix, plain->face, plain->landmarks, plan);
  if (!status.ok()) return status;
  // Publishing the plain result under the filled key spares later requests for this frame the
  // reference search.
  if (!plan) {
    reservation.Publish(plain);
    out = plain;
    return Status::Ok();
  }
  // The plain value is shared with its cache, so a copy is changed: its points, crop, plan and
  // fingerprint.
  auto filled = std::make_shared<TemporalAnalysisValue>(*plain);
  status =
      RefineLandmarksOnEdgeFilledCrop(matrix, plain->face, plan, ModelSet(state_).Loaded().temporal_refiner,
                                      filled->refiner_points, filled->landmarks);
  CropTransform crop;
  if (status.ok()) status = ComputeLandmarkCropTransform(filled->landmarks, crop, 512, 2.3, 0.0, -0.125);
  // This has to come before the fallback below, which would otherwise publish an unfilled analysis
  // because of a mere interruption.
  if (status.code == StatusCode::kCancelled) return status;
  if (!status.ok()) {
    WriteDiagnosticLogLine("render frame_edge_fill time=" + std::to_string(time) + " reason=localization");
    reservation.Publish(plain);
    out = plain;
    return Status::Ok();
  }
  filled->crop = QuantizeTemporalCropGeometry(crop);
  filled->edge_fill_plan = plan;
  // Work keyed by the fingerprint must not mix filled and unfilled results of one frame.
  filled->fingerprint = MixPlan(filled->fingerprint, *plan);
  reservation.Publish(filled);
  out = std::move(filled);
  return Status::Ok();
}

// ---- Tracked face and prepared source ----

bool TemporalStages::TrackedGeometryNeedsEdgeFill(const FrameGeometry& geometry) const {
  // Exact landmarks and a geometry that already has a plan are left alone, so asking again after a
  // successful plan does not start another search.
  return edge_fill_active && geometry.crop_valid && !geometry.landmarks_exact && !geometry.edge_fill &&
         !LandmarksClearOfFrameEdge(geometry.landmarks, static_cast<int>(state_.render.width()),
                                    static_cast<int>(state_.render.height()));
}

// Tracked geometry carries landmarks but no detection, so one is derived from them. Only the plan
// is stored; the landmarks are not refined here.
Status TemporalStages::PlanEdgeFillForTrackedGeometry(double time, const cv::Mat& frame,
                                                      FrameGeometry& geometry) {
  const FaceDetection detection = EdgeFillDetectionFromLandmarks(geometry.landmarks);
  return ResolveEdgeFillPlan(time, frame, detection, geometry.landmarks, geometry.edge_fill);
}

// A success has three forms: `chosen` set to a cached filled source, key, value and landmarks
// changed to the filled face, or everything as it was when no fill is possible.
Status TemporalStages::ApplyEdgeFillToPreparedSource(
    PreparedSourceCache::Key& key, PreparedSourceCache::Value& value, const FaceDetection& detection,
    std::vector<Point2d>& landmarks, std::shared_ptr<const PreparedSourceCache::Value>& chosen) {
  const double time = state_.arguments.frame_time;
  PlanPtr plan;
  Status status = ResolveEdgeFillPlan(time, state_.records.frame, detection, landmarks, plan);
  if (!status.ok() || !plan) return status;
  const std::uint64_t unfilled = key.localisation_identity;
  // The lookup needs the plan's identity in the key, so the key changes before it is known whether
  // the filled face can be localised.
  key.localisation_identity = MixPlan(unfilled, *plan);
  if (auto hit = state_.renderer.PreparedSources().Lookup(key)) {
    chosen = std::move(hit);
    return Status::Ok();
  }
  std::vector<Point2d> crop_landmarks;
  std::vector<Point2d> refined;
  status = RefineLandmarksOnEdgeFilledCrop(state_.records.frame, detection, plan,
                                           ModelSet(state_).Loaded().refiner, crop_landmarks, refined);
  CropTransform crop;
  if (status.ok()) status = ComputeLandmarkCropTransform(refined, crop, 512, 2.3, 0.0, -0.125);
  // The value and the caller's landmarks change only after both steps succeeded, so a failed
  // refinement leaves no half-filled source behind.
  if (status.ok()) {
    value.edge_fill_plan = std::move(plan);
    value.crop = crop;
    landmarks = std::move(refined);
    value.landmarks = landmarks;
    return Status::Ok();
  }
  if (status.code == StatusCode::kCancelled) return status;
  WriteDiagnosticLogLine("render frame_edge_fill time=" + std::to_string(time) + " reason=localization");
  // The key goes back to its first identity; otherwise the unfilled value would later be found as
  // if this plan had been applied.
  key.localisation_identity = unfilled;
  return Status::Ok();
}

}  // namespace quorbelix::native
