// The tracker's frame source during a render attempt: the one-slot frame cache, the per-frame
// Face Detectable Region and the four frame functions behind RenderTrackFrameSource.

#include <chrono>
#include <string>
#include <utility>

#include "core/diagnostic_log.h"
#include "renderer/attempt/attempt_stage_support.h"
#include "renderer/attempt/temporal_stages.h"
#include "renderer/content_fingerprints.h"
#include "temporal/edge_fill_reference.h"

namespace quorbelix::native {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Gives the tracker a frame as host pixels, a content identity and a float matrix, and turns these
// into record keys, face analyses and refined landmarks. Whatever needs pixels goes through
// FetchTrackingFrame, and TrackingPixels adds the identity check, the conversion and the model
// load. Both hand out borrowed pointers, which for a fetched frame point into the single slot and
// die once another frame is fetched or the slot is released. A key is taken first and handed back
// to the refinements, which fail if the frame's content has changed since.
Status TemporalStages::FetchTrackingFrame(std::int64_t frame, const RenderImage*& image,
                                          const std::string*& identity, cv::Mat*& converted, bool& current) {
  // The rendered frame shares the attempt's own matrix, so a conversion made here or by another
  // stage serves both. Between whole frames the source shows another time, so even current_frame_
  // is then fetched.
  if (whole_frame_ && frame == current_frame_) {
    image = state_.source.get();
    identity = &state_.source_identity;
    converted = &state_.records.frame;
    current = true;
    return Status::Ok();
  }
  current = false;
  // Key, analysis and refinement of frame 12 in a row cost one fetch; asking for 13 then drops 12,
  // and going back to 12 fetches it again.
  if (!state_.tracking || state_.tracking->frame != frame) {
    // Emptied before the fetch, so two fetched frames are not held together and a failure below
    // leaves an empty slot rather than the previous frame.
    state_.tracking.reset();
    const auto start = Clock::now();
    std::unique_ptr<RenderImage> fetched;
    try {
      // An acquisition error ends like a null frame, as missing host input; other exceptions pass
      // through.
      fetched = FetchSourceFrame(static_cast<double>(frame));
    } catch (const RenderAcquisitionError&) {
      fetched.reset();
    }
    // Counted before the null check, so refused and failed fetches show up in the statistics too.
    const double ms = TelemetryIntervalMs(start, Clock::now());
    state_.telemetry.AddStageMilliseconds(RenderHotPathStage::kTemporalFetch, ms);
    tracking_statistics.fetch_ms += ms;
    ++tracking_statistics.fetched;
    if (!fetched) {
      return Status::Error(StatusCode::kHostInputMissing,
                           "The host did not supply frame " + std::to_string(frame) + " for face tracking.");
    }
    const RenderImage& source = *state_.source;
    // The size must match because TrackingFilledRefinement tests landmarks against the render's
    // width and height, not the fetched image's.
    if (fetched->sample_type != kRenderSampleFloat32 ||
        (fetched->components != 3 && fetched->components != 4) ||
        fetched->bounds.width() != state_.render.width() ||
        fetched->bounds.height() != state_.render.height() ||
        fetched->pixel_aspect_ratio != source.pixel_aspect_ratio) {
      return Status::Error(StatusCode::kHostInputMissing,
                           "Frame " + std::to_string(frame) + " differs in format from the rendered frame.");
    }
    if (state_.memory) ++state_.memory->identities;
    std::string text;
    const Status status = ImageContentIdentity(
        *fetched, fetched->components, [this] { return state_.ExchangeCancelled(); }, text);
    if (!status.ok()) return status;
    // Filled only after the format check and the identity succeeded, so an occupied slot can be
    // reused without checking again. A cancelled identity leaves it empty and the next call
    // fetches anew.
    state_.tracking.emplace();
    state_.tracking->frame = frame;
    state_.tracking->image = std::move(fetched);
    state_.tracking->identity = std::move(text);
  }
  image = state_.tracking->image.get();
  identity = &state_.tracking->identity;
  converted = &state_.tracking->converted;
  return Status::Ok();
}

// The region can differ from frame to frame, so other frames ask the exchange for their settings,
// once each; the answer stays in insets_ as long as this object.
NormalizedDetectionInsets TemporalStages::DetectionInsetsAtFrame(std::int64_t frame) {
  if (whole_frame_ && frame == current_frame_) return state_.settings.detection_insets;
  if (const auto found = insets_.find(frame); found != insets_.end()) return found->second;
  NormalizedDetectionInsets insets;
  const RenderSettings at = state_.exchange.Settings(static_cast<double>(frame));
  insets.left = at.Number("face_detection_crop_left");
  insets.right = at.Number("face_detection_crop_right");
  insets.top = at.Number("face_detection_crop_top");
  insets.bottom = at.Number("face_detection_crop_bottom");
  insets_[frame] = insets;
  return insets;
}

// Needs neither conversion nor the localization models, so a key costs at most a fetch and an
// identity. The insets are part of it: equal pixels under another detection region give another
// key. On failure `key` is left as it was.
Status TemporalStages::TrackingKey(std::int64_t frame, FrameRecordKey& key) {
  const RenderImage* image = nullptr;
  const std::string* identity = nullptr;
  cv::Mat* converted = nullptr;
  bool current = false;
  const Status status = FetchTrackingFrame(frame, image, identity, converted, current);
  if (!status.ok()) return status;
  key = FrameRecordKey{};
  key.identity = *identity;
  key.width = static_cast<std::int32_t>(image->bounds.width());
  key.height = static_cast<std::int32_t>(image->bounds.height());
  key.pixel_aspect = image->pixel_aspect_ratio;
  key.input_encoding = static_cast<std::int32_t>(state_.settings.input_encoding);
  key.model_fingerprint = state_.runtime.state->Loaded().manifest_fingerprint;
  key.insets = DetectionInsetsAtFrame(frame);
  return Status::Ok();
}

Status TemporalStages::TrackingPixels(std::int64_t frame, const FrameRecordKey* key,
                                      const RenderImage*& image, cv::Mat*& converted,
                                      std::chrono::steady_clock::time_point& start) {
  const std::string* identity = nullptr;
  bool current = false;
  Status status = FetchTrackingFrame(frame, image, identity, converted, current);
  if (!status.ok()) return status;
  // Only the identity is compared. The slot may have been refilled since the key was taken, and a
  // detection from the old pixels must not be refined on new ones.
  if (key != nullptr && *identity != key->identity) {
    return Status::Error(StatusCode::kHostInputMissing,
                         "Frame " + std::to_string(frame) + " changed during face tracking.");
  }
  // Fetch time is already in fetch_ms; conversion and model loading fall into the caller's
  // analysis or refinement time.
  start = Clock::now();
  status = ConvertHostFrameToRgb(*image, *converted, current);
  if (status.ok()) status = EnsureTemporalLocalization();
  return status;
}

Status TemporalStages::TrackingAnalysis(std::int64_t frame, FrameAnalysisRecord& record) {
  const RenderImage* image = nullptr;
  cv::Mat* converted = nullptr;
  Clock::time_point start;
  const Status pixels = TrackingPixels(frame, nullptr, image, converted, start);
  if (!pixels.ok()) return pixels;
  Status status;
  const NormalizedDetectionInsets insets = DetectionInsetsAtFrame(frame);
  {
    // The block ends the lease once the detector returns, so the signature is computed without
    // holding it.
    RuntimeLease lease = AttemptLease(state_);
    auto& detector = const_cast<YuNetFaceDetector&>(ModelSet(state_).Loaded().temporal_detector);
    status = AnalyzeFrameForTracking(FrameView(*converted), insets, detector, record);
  }
  if (!status.ok()) return status;
  // Straight from the host rows; a failed signature stays all zero (invalid).
  record.signature = ShotSignature{};
  if (!ComputeShotSignature(HostShotView(*image, image->components), record.signature).ok()) {
    record.signature = ShotSignature{};
  }
  // Reached only on success, so analysis_ms leaves out failed analyses, whereas refinement_ms
  // below includes failed refinements.
  ++tracking_statistics.analysed;
  tracking_statistics.analysis_ms += TelemetryIntervalMs(start, Clock::now());
  return Status::Ok();
}

Status TemporalStages::TrackingRefinement(std::int64_t frame, const FrameRecordKey& key,
                                          const FaceDetection& detection, std::vector<Point2d>& out) {
  const RenderImage* image = nullptr;
  cv::Mat* converted = nullptr;
  Clock::time_point start;
  Status status = TrackingPixels(frame, &key, image, converted, start);
  if (!status.ok()) return status;
  {
    RuntimeLease lease = AttemptLease(state_);
    status = RefineTrackCandidate(FrameView(*converted), detection,
                                  ModelSet(state_).Loaded().temporal_refiner, out);
  }
  if (status.ok()) ++tracking_statistics.refined;
  tracking_statistics.refinement_ms += TelemetryIntervalMs(start, Clock::now());
  return status;
}

// Ok with a null `plan` means no filled result: the caller keeps its plain landmarks and must not
// read `out`. That happens when the landmarks are clear of the edge, when no plan is found, or
// when refining on the filled crop fails.
Status TemporalStages::TrackingFilledRefinement(std::int64_t frame, const FrameRecordKey& key,
                                                const FaceDetection& detection,
                                                const std::vector<Point2d>& landmarks,
                                                std::vector<Point2d>& out,
                                                std::shared_ptr<const FrameEdgeFillPlan>& plan) {
  plan.reset();
  const auto width = static_cast<int>(state_.render.width());
  const auto height = static_cast<int>(state_.render.height());
  // Tested before the fetch, so a face away from the edge costs no host frame, identity or
  // conversion.
  if (LandmarksClearOfFrameEdge(landmarks, width, height)) return Status::Ok();
  const RenderImage* image = nullptr;
  cv::Mat* converted = nullptr;
  Clock::time_point start;
  Status status = TrackingPixels(frame, &key, image, converted, start);
  if (!status.ok()) return status;
  status = ResolveEdgeFillPlan(static_cast<double>(frame), *converted, detection, landmarks, plan);
  if (!status.ok() || !plan) return status;
  std::vector<Point2d> crop_landmarks;
  status = RefineLandmarksOnEdgeFilledCrop(*converted, detection, plan,
                                           ModelSet(state_).Loaded().temporal_refiner, crop_landmarks, out);
  // A cancellation is passed on as an error, with `plan` still set, so the status has to be
  // checked first.
  if (status.ok() || status.code == StatusCode::kCancelled) return status;
  WriteDiagnosticLogLine("render frame_edge_fill time=" + std::to_string(frame) + " reason=localization");
  // Any other failure is logged and downgraded to "no fill", so it does not fail the tracking of
  // this frame.
  plan.reset();
  return Status::Ok();
}

// The functions capture `this`, so the returned source must not outlive this object.
RenderTrackFrameSource TemporalStages::MakeTrackFrameSource() {
  return RenderTrackFrameSource(
      [this](std::int64_t frame, FrameRecordKey& key) { return TrackingKey(frame, key); },
      [this](std::int64_t frame, FrameAnalysisRecord& record) { return TrackingAnalysis(frame, record); },
      [this](std::int64_t frame, const FrameRecordKey& key, const FaceDetection& detection,
             std::vector<Point2d>& out) { return TrackingRefinement(frame, key, detection, out); },
      [this](std::int64_t frame, const FrameRecordKey& key, const FaceDetection& detection,
             const std::vector<Point2d>& landmarks, std::vector<Point2d>& out,
             std::shared_ptr<const FrameEdgeFillPlan>& plan) {
        return TrackingFilledRefinement(frame, key, detection, landmarks, out, plan);
      },
      [this] { return Cancelled(); });
}

}  // namespace quorbelix::native
