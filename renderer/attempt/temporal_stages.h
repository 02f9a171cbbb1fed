#pragma once
// How a render attempt sees frames other than the one it renders.
//
// TemporalStages is built over one attempt's state and lives as long as the attempt. It gives the
// temporal stages:
// - host frames converted to float sRGB once per frame (ConvertHostFrameToRgb), counted as
//   primary or temporal conversions, failing with code 1 once the attempt no longer needs them;
// - the single-frame analysis of a frame (AnalyzeTemporalFrame), computed once per effect
//   instance through the renderer's temporal cache: the first render reserves the key and
//   computes, the others wait for its publication (LookupOrReserveTemporalAnalysis);
// - neighbour frames fetched only inside what the render declared (FetchSourceFrame), the
//   source time of a neighbour offset, which offsets are needed and by which stages;
// - shot signatures of whole frames, in the window map (handed to the shot search) and the
//   edge-fill map (the frame-edge fill's frame provider).
//
// Threading: the attempt's render worker thread only. The renderer's caches lock themselves.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <opencv2/core.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "renderer/analysis_caches.h"
#include "renderer/attempt/attempt_state.h"
#include "renderer/detail_frame_ledger.h"
#include "renderer/host_frame_conversion.h"
#include "renderer/prepared_source_cache.h"
#include "temporal/edge_fill_reference.h"
#include "temporal/frame_edge_fill_plan.h"
#include "tracking/face_geometry.h"
#include "tracking/frame_analysis_record.h"
#include "tracking/landmark_refiner.h"
#include "tracking/primitives/shot_signature.h"
#include "tracking/yunet_face_detector.h"

namespace quorbelix::native {

// A view of the host rows in the image's own order (from pixel (left, top), the image's row
// bytes), for shot signatures taken straight from a host frame.
ShotPixelView HostShotView(const RenderImage& image, std::int32_t components);

// An offset of a whole source frame beyond a radius reads the current frame + offset rather than
// render time + offset: a keyframe or enhanced reference lies on a whole frame. The current frame
// is the one the render time is centred on, kept inside the clip (as the keyframe offsets are
// counted from it), so a render time within half a frame past the clip's last frame counts from
// that last frame. Within the radius (or at offset 0) the time follows the render time. The two
// agree on whole-frame renders inside the clip.
double FrameTimeForOffset(double render_time, double clip_first, double clip_last, std::int32_t offset,
                          std::int32_t radius, bool whole_frame_offset);

// What the attempt decides before its neighbour window and hands to the window's operations.
struct NeighbourWindowInputs {
  std::int32_t denoise_radius = 0;
  std::int32_t detail_radius = 0;
  std::int32_t feature_radius = 0;
  std::int32_t adjacency = 0;  // 0 or 1
  struct EnhancedReference {
    std::int32_t offset = 0;
    float weight = 0.0f;
  };
  std::vector<EnhancedReference> enhanced_references;
  std::optional<std::vector<std::int32_t>> keyframe_offsets;
  bool current_is_keyframe = false;
  bool detail_stages_on = false;

  std::int32_t StageRadius() const;
  std::int32_t NeighbourRadius() const;
  bool EnhancedReference(std::int32_t offset) const;  // listed with a positive weight
};

// What the tracking frame source counts for the attempt's tracking line.
struct TrackingStatistics {
  std::int32_t fetched = 0;
  double fetch_ms = 0.0;
  std::int32_t analysed = 0;
  double analysis_ms = 0.0;
  std::int32_t refined = 0;
  double refinement_ms = 0.0;
};

// The tracker's frame source during a render attempt: each slot forwards to the attempt's
// function of the same name.
class RenderTrackFrameSource final : public TrackFrameSource {
 public:
  using KeyFunction = std::function<Status(std::int64_t, FrameRecordKey&)>;
  using AnalysisFunction = std::function<Status(std::int64_t, FrameAnalysisRecord&)>;
  using RefinementFunction =
      std::function<Status(std::int64_t, const FrameRecordKey&, const FaceDetection&, std::vector<Point2d>&)>;
  using FilledRefinementFunction = std::function<Status(
      std::int64_t, const FrameRecordKey&, const FaceDetection&, const std::vector<Point2d>&,
      std::vector<Point2d>&, std::shared_ptr<const FrameEdgeFillPlan>&)>;

  RenderTrackFrameSource(KeyFunction key, AnalysisFunction analysis, RefinementFunction refinement,
                         FilledRefinementFunction filled, std::function<bool()> cancelled)
      : key_(std::move(key)),
        analysis_(std::move(analysis)),
        refinement_(std::move(refinement)),
        filled_(std::move(filled)),
        cancelled_(std::move(cancelled)) {}

  Status Key(std::int64_t frame, FrameRecordKey& key) override { return key_(frame, key); }
  Status Analyze(std::int64_t frame, FrameAnalysisRecord& record) override {
    return analysis_(frame, record);
  }
  Status Refine(std::int64_t frame, const FrameRecordKey& key, const FaceDetection& detection,
                std::vector<Point2d>& points) override {
    return refinement_(frame, key, detection, points);
  }
  Status RefineFilled(std::int64_t frame, const FrameRecordKey& key, const FaceDetection& detection,
                      const std::vector<Point2d>& plain, std::vector<Point2d>& points,
                      std::shared_ptr<const FrameEdgeFillPlan>& plan) override {
    return filled_(frame, key, detection, plain, points, plan);
  }
  bool Cancelled() override { return cancelled_(); }

 private:
  KeyFunction key_;
  AnalysisFunction analysis_;
  RefinementFunction refinement_;
  FilledRefinementFunction filled_;
  std::function<bool()> cancelled_;
};

// The frame-edge fill's frame provider during a render attempt.
class RenderEdgeFillFrames final : public EdgeFillFrames {
 public:
  using AnalysisFunction = std::function<Status(std::int64_t, EdgeFillFace&)>;
  using SignatureFunction = std::function<const ShotSignature*(std::int64_t)>;
  RenderEdgeFillFrames(AnalysisFunction analysis, SignatureFunction signature)
      : analysis_(std::move(analysis)), signature_(std::move(signature)) {}
  Status Analysis(std::int64_t frame, EdgeFillFace& out) override { return analysis_(frame, out); }
  const ShotSignature* Signature(std::int64_t frame) override { return signature_(frame); }

 private:
  AnalysisFunction analysis_;
  SignatureFunction signature_;
};

class TemporalStages {
 public:
  using AnalysisPtr = std::shared_ptr<const TemporalAnalysisValue>;
  using SignaturePtr = std::shared_ptr<const ShotSignatureRecord>;

  // The state must outlive this object and hold the loaded model set of the try.
  explicit TemporalStages(AttemptState& state);
  ~TemporalStages();  // joins the native detail crops sampled ahead
  TemporalStages(const TemporalStages&) = delete;
  TemporalStages& operator=(const TemporalStages&) = delete;

  // ---- Conversion and single-frame analysis ----

  // `current` counts the conversion as the rendered frame's; see host_frame_conversion.h.
  Status ConvertHostFrameToRgb(const RenderImage& image, cv::Mat& matrix, bool current);
  // The same for a conversion made ahead (HostFrameConversionAhead): counted and checked now.
  Status AdoptHostFrameConversion(PendingHostFrameConversion pending, cv::Mat& matrix, bool current);
  // Starts converting `image` on a task (HostFrameConversionAhead); the next ConvertHostFrameToRgb
  // of that image into an empty matrix takes the conversion in place of converting, counted and
  // checked there, rethrowing what it threw. One at a time: a new one drops the last.
  void ConvertAhead(const RenderImage& image);
  // Analyses a frame the hold fetched while its caller hashes it, before its content identity is
  // known: when the conversion ahead (ConvertAhead) is of this image and the renderer's cache
  // holds no analysis of this time and place under any identity, it is taken, uncounted, and the
  // detector and refiner run on it now. The next AnalyzeTemporalFrame of the image that misses the
  // cache counts the conversion there and publishes this analysis, with the identity's
  // fingerprint, as if it had computed it; what the work threw or failed with comes out there. A
  // hit drops it. Needs the localization loaded (else nothing is done).
  void AnalyzeAhead(double time, const RenderImage& image, const RenderRect& rect, double pixel_aspect_ratio);
  // Joins a conversion ahead never taken and frees its pixels beside the attempt, with an
  // analysis ahead never published; before its image goes.
  void DropConversionAhead() noexcept;
  // Loads the model set's CPU detector and landmark refiner once per attempt; failure: the
  // loader's code with "Deterministic temporal localization failed: " + its message.
  Status EnsureTemporalLocalization();
  // The analysis key of a frame under the attempt's generation, controls and model set.
  TemporalCacheKey TemporalKey(double time, std::string_view identity, const RenderRect& rect,
                               double pixel_aspect_ratio) const;
  // Hit: `out` holds the value. Reserved for this caller: `reservation` holds the claim and `out`
  // is empty; a reservation that ends without Publish gives the key back and wakes the waiters.
  // Waits for another render's computation; code 1 for a stale generation or an obsolete or
  // cancelled wait.
  Status LookupOrReserveTemporalAnalysis(const TemporalCacheKey& key, double time, AnalysisPtr& out,
                                         TemporalCache::Reservation& reservation);
  // Refines detection `index` of `value` on `frame` into its landmarks and crop; an index
  // outside the detections changes nothing.
  Status RefineTemporalFace(const cv::Mat& frame, TemporalAnalysisValue& value, std::int32_t index);
  // The analysis of one frame through the renderer's cache; `image` may be null when `matrix`
  // holds the converted frame. A frame without a face is a published value with nothing selected.
  Status AnalyzeTemporalFrame(double time, const RenderImage* image, cv::Mat& matrix, bool current,
                              std::string_view identity, const RenderRect& rect, double pixel_aspect_ratio,
                              AnalysisPtr& out);

  // ---- Neighbour window ----

  NeighbourWindowInputs window;

  // The host's source frame at `time`, or null. Never asks for a time outside the declared
  // window or the planned source-frame list; the first such request of the attempt writes one
  // line.
  std::unique_ptr<RenderImage> FetchSourceFrame(double time);
  // Whether FetchSourceFrame refused an undeclared time during this attempt.
  bool UndeclaredFetchRefused() const { return undeclared_reported_; }
  bool IsKeyframeNeighbourOffset(std::int32_t offset) const;
  double NeighbourTime(std::int32_t offset) const;
  bool IsNeighbourOffsetNeeded(std::int32_t offset) const;
  // Ledger stage bits of a converted neighbour: 1 denoise, 2 detail stages, 4 enhanced references,
  // 8 the adjacent frames of the motion velocity (the keyframe stabilizer adds 8 for its own).
  std::int32_t NeighbourStageBits(std::int32_t offset) const;
  // The 512 native detail crop of a neighbour at the current face's crop geometry
  // (`detail_crop`), cached per offset; `frame` null takes the ledger's frame under stage bit 8.
  // False when there is no frame or the crop failed (not retried in this attempt).
  bool NativeDetailCropForOffset(std::int32_t offset, const cv::Mat* frame, cv::Mat& out);
  // Starts sampling, each on a task, the native detail crops of those `offsets` that are neither
  // cached nor failed, from the ledger's frames under stage bit 8 at `detail_crop` (which must not
  // change meanwhile). The first NativeDetailCropForOffset of such an offset from the same frame
  // takes the crop sampled ahead in place of sampling it (joining it there, rethrowing what it
  // threw), with the same bookkeeping. DropNativeDetailCropsAhead joins and drops those never
  // asked for (and the frames they keep).
  void SampleNativeDetailCropsAhead(std::span<const std::int32_t> offsets);
  // A crop of `offset` already sampled elsewhere from `frame` at `geometry` (SampleFootageCrop:
  // `sampled` false when it failed), kept as one sampled ahead; nothing when the offset is cached,
  // failed or already ahead.
  void AdoptNativeDetailCropAhead(std::int32_t offset, const cv::Mat& frame, const CropTransform& geometry,
                                  const cv::Mat& crop, bool sampled);
  void DropNativeDetailCropsAhead() noexcept;
  DetailFrameLedger* ledger = nullptr;
  CropTransform detail_crop;

  std::int64_t CurrentFrame() const { return current_frame_; }
  bool WholeFrameRender() const { return whole_frame_; }

  // ---- Shot signatures ----

  // Records the signature of a whole frame in the window map, from the renderer's cache when its
  // identity matches, else computed from the host rows and published (unless a neighbour repeats
  // the current frame's identity).
  void ShotSignatureForFrame(std::int64_t frame, const RenderImage& image, std::int32_t components,
                             const std::string& identity);
  // Computes, publishes as above and stores in the edge-fill map.
  void StoreShotSignature(std::int64_t frame, const RenderImage& image, std::int32_t components,
                          const std::string& identity);
  SignaturePtr CachedShotSignature(std::int64_t frame);
  // The window map's signature of the frame, or null: the lookup for the shot search.
  const ShotSignature* WindowSignature(std::int64_t frame) const;
  bool stale_signature_records = false;
  void DropEdgeFillSignatures() { edge_fill_signatures_.clear(); }

  // ---- Tracking frame source ----

  // The frame for the tracker: the current frame (no fetch) on a whole-frame render, else the
  // one-slot cache or a fetch. `current` tells which.
  Status FetchTrackingFrame(std::int64_t frame, const RenderImage*& image, const std::string*& identity,
                            cv::Mat*& converted, bool& current);
  // Empties the slot; the attempt calls it after every tracker geometry query.
  void ReleaseTrackingFrame() { state_.tracking.reset(); }
  NormalizedDetectionInsets DetectionInsetsAtFrame(std::int64_t frame);
  TrackingStatistics tracking_statistics;
  // The tracker's four frame functions; each starts with FetchTrackingFrame.
  Status TrackingKey(std::int64_t frame, FrameRecordKey& key);
  Status TrackingAnalysis(std::int64_t frame, FrameAnalysisRecord& record);
  Status TrackingRefinement(std::int64_t frame, const FrameRecordKey& key, const FaceDetection& detection,
                            std::vector<Point2d>& out);
  Status TrackingFilledRefinement(std::int64_t frame, const FrameRecordKey& key,
                                  const FaceDetection& detection, const std::vector<Point2d>& landmarks,
                                  std::vector<Point2d>& out, std::shared_ptr<const FrameEdgeFillPlan>& plan);
  // A frame source over the functions above and the attempt's tracking cancellation.
  RenderTrackFrameSource MakeTrackFrameSource();

  // ---- Frame-edge fill ----

  using PlanPtr = std::shared_ptr<const FrameEdgeFillPlan>;
  // Whether the fill takes part in this render: Frame-Edge Fill "Own Face", a clip of frames with
  // finite ordered bounds, controls away from their defaults, no preview unless sequential, a
  // render that is not moving, and a full-tier decoder.
  bool DecideEdgeFillActive(bool moving, bool full_tier_decoder) const;
  bool edge_fill_active = false;

  // The fill plan of a face at `time` in its converted frame; `plan` stays null without one.
  // Writes one "render frame_edge_fill" line unless it fails; code 1 when cancelled.
  Status ResolveEdgeFillPlan(double time, const cv::Mat& frame, const FaceDetection& detection,
                             const std::vector<Point2d>& landmarks, PlanPtr& plan);
  // A size x size face crop through the frame-to-crop matrix, filled beyond the frame edge from
  // the plan's reference when there is one, else black there.
  void SampleEdgeFilledFaceCrop(const cv::Mat& frame, const std::array<double, 9>& frame_to_crop,
                                std::int32_t size, const PlanPtr& plan, cv::Mat& out);
  Status RefineLandmarksOnEdgeFilledCrop(const cv::Mat& frame, const FaceDetection& detection,
                                         const PlanPtr& plan, const LandmarkRefiner& refiner,
                                         std::vector<Point2d>& crop_landmarks,
                                         std::vector<Point2d>& frame_landmarks);
  // AnalyzeTemporalFrame, then for a face at the frame edge the analysis relocated through the
  // fill, cached under its own key.
  Status AnalyzeFrameWithEdgeFill(double time, const RenderImage* image, cv::Mat& matrix, bool current,
                                  std::string_view identity, const RenderRect& rect,
                                  double pixel_aspect_ratio, AnalysisPtr& out);

  // The fill's provider: analyses of nearby frames (cached hits only, else computed) and their
  // signatures.
  Status AnalyzeEdgeFillFrame(std::int64_t frame, EdgeFillFace& out);
  const ShotSignature* EdgeFillSignature(std::int64_t frame);
  RenderEdgeFillFrames& EdgeFillFramesProvider() { return edge_fill_frames_; }
  // A host frame for the fill; code 4 when the host gave none or one that does not match.
  Status FetchEdgeFillFrame(std::int64_t frame, std::unique_ptr<RenderImage>& owner,
                            const RenderImage*& image, std::string& identity, std::int32_t& channels);
  // The converted reference frame through the renderer's edge-fill reference cache; null when
  // unavailable or when the host's content no longer has `identity`.
  std::shared_ptr<const cv::Mat> EdgeFillReferenceImage(std::int64_t frame, const std::string& identity);

  bool TrackedGeometryNeedsEdgeFill(const FrameGeometry& geometry) const;
  Status PlanEdgeFillForTrackedGeometry(double time, const cv::Mat& frame, FrameGeometry& geometry);
  // Fills the prepared source of a face at the frame edge: the key's face-geometry identity
  // takes the plan's, a cached filled source is taken (into `chosen`), else `value` takes the
  // plan, the crop and the landmarks refined on the filled crop.
  Status ApplyEdgeFillToPreparedSource(PreparedSourceCache::Key& key, PreparedSourceCache::Value& value,
                                       const FaceDetection& detection, std::vector<Point2d>& landmarks,
                                       std::shared_ptr<const PreparedSourceCache::Value>& chosen);

 private:
  HostFrameConversion Conversion() const;

 public:
  // The attempt's tracking cancellation: the exchange cancelled or a cache generation moved on.
  bool Cancelled() const;

 private:
  ShotSignatureKey SignatureKey(std::int64_t frame) const;
  // The tracking frame converted, with the CPU pair loaded; with `key`, the frame must still have
  // the key's identity. `start` is taken after the fetch.
  Status TrackingPixels(std::int64_t frame, const FrameRecordKey* key, const RenderImage*& image,
                        cv::Mat*& converted, std::chrono::steady_clock::time_point& start);
  SignaturePtr ComputeSignature(std::int64_t frame, const RenderImage& image, std::int32_t components,
                                const std::string& identity);
  // The detector's and the refiner's work on a converted frame, before it is published.
  struct FrameAnalysis {
    std::shared_ptr<TemporalAnalysisValue> value;
    YuNetDetectionTimings timings;
    Status detected;
    Status refined;
  };
  // Histogram (beside the detector), detection, selection and refinement; throws what the
  // histogram threw, after the detection.
  void AnalyzeConvertedFrame(double time, const cv::Mat& matrix, const RenderRect& rect,
                             double pixel_aspect_ratio, FrameAnalysis& analysis);
  struct AnalysisAhead;
  void DropAnalysisAheadOnly() noexcept;

  AttemptState& state_;
  std::int64_t current_frame_ = 0;
  bool whole_frame_ = false;
  bool localization_loaded_ = false;
  bool undeclared_reported_ = false;
  std::map<std::int64_t, SignaturePtr> window_signatures_;
  std::map<std::int64_t, SignaturePtr> edge_fill_signatures_;
  std::map<std::int64_t, NormalizedDetectionInsets> insets_;
  std::map<std::int32_t, cv::Mat> detail_crops_;
  std::set<std::int32_t> failed_crops_;
  struct CropAhead;
  std::map<std::int32_t, std::unique_ptr<CropAhead>> crops_ahead_;
  const RenderImage* conversion_ahead_image_ = nullptr;
  std::unique_ptr<HostFrameConversionAhead> conversion_ahead_;
  std::unique_ptr<AnalysisAhead> analysis_ahead_;
  RenderEdgeFillFrames edge_fill_frames_;
};

// The attempt's temporal stages of the current try, made on first use.
TemporalStages& AttemptTemporalStages(AttemptState& state);

}  // namespace quorbelix::native
