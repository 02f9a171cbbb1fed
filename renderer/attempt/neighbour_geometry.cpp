/*
 * Finds the face in a frame near the one being rendered and turns it into landmarks, a crop and
 * sampled pixels. QueryNeighbour uses the tracker or a single-frame analysis, and both give the
 * same kind of failure word; an empty optional means success. The classifiers store each usable
 * face's edge-fill plan in the context under the frame offset, where later steps read it.
 * Classification must therefore come before sampling for an offset.
 */
#include "renderer/attempt/neighbour_geometry.h"

#include <stdexcept>
#include <utility>

#include "core/diagnostic_log.h"
#include "renderer/attempt/render_notices.h"
#include "tracking/face_selection.h"

namespace quorbelix::native {
namespace {

// The least number of landmarks accepted: 105 gives the word "landmarks", 106 passes.
constexpr std::size_t kUsableLandmarks = 106;
constexpr std::int32_t kCropSize = 512;

const char* const kCancelled = "cancelled";
const char* const kLocalization = "localization";
const char* const kFaceUnavailable = "face-unavailable";

// A context without the callback counts as current.
bool Stale(const NeighbourGeometryContext& context) {
  return context.attempt_is_stale && context.attempt_is_stale();
}

// The failure word of a query or an analysis, or none when it succeeded.
std::optional<std::string> FailureWord(const NeighbourGeometryContext& context, const Status& status) {
  // Tested before the general error, so a stale attempt reads as cancelled whether its query
  // failed or succeeded.
  if (status.code == StatusCode::kCancelled || Stale(context)) return kCancelled;
  if (!status.ok()) return kLocalization;
  return std::nullopt;
}

bool UsableTrackedFace(const FrameGeometry& geometry) {
  return geometry.tracked && geometry.covered && geometry.crop_valid && geometry.strength > 0.0;
}

// The tracked or single-frame face of a neighbour, with the failure word that both forms share.
struct NeighbourFace {
  // Once this is set, the geometry beside it must not be used. Without it, tracked holds the
  // result in tracking mode and analysed holds it otherwise.
  std::optional<std::string> word;
  FrameGeometry tracked;
  HoldAnalysis analysed;
};

NeighbourFace QueryNeighbour(NeighbourGeometryContext& context, const DetailNeighborStorage& neighbour,
                             double time) {
  NeighbourFace face;
  if (context.tracking) {
    // Asks the tracker to compute landmarks only when the context is not moving.
    const Status status = TrackedGeometryAt(context, time, !context.moving, face.tracked);
    face.word = FailureWord(context, status);
    if (!face.word && !UsableTrackedFace(face.tracked)) face.word = kFaceUnavailable;
    return face;
  }
  // Given no host image, the analysis only reads the converted frame it is handed, so the
  // neighbour's own pixels serve without a copy.
  cv::Mat frame = neighbour.frame;
  const Status status = context.analyze(time, nullptr, frame, false, neighbour.identity, context.rect,
                                        context.pixel_aspect_ratio, face.analysed);
  face.word = FailureWord(context, status);
  // A null analysis gets its word here, which is what guards the dereference in the next check.
  if (!face.word && (face.analysed == nullptr || !face.analysed->landmarks_valid))
    face.word = kFaceUnavailable;
  if (!face.word && face.analysed->landmarks.size() < kUsableLandmarks) face.word = "landmarks";
  return face;
}

}  // namespace

Status TrackedGeometryAt(NeighbourGeometryContext& context, double time, bool compute_landmarks,
                         FrameGeometry& out) {
  // Allows one unit of time beyond either end of the clip: for a clip from 10 to 20, 9.0 and 21.0
  // are accepted and 8.9 is not. The negated comparisons also refuse NaN.
  if (!context.layout.Valid() || !(time >= static_cast<double>(context.clip_first) - 1.0) ||
      !(time <= static_cast<double>(context.clip_last) + 1.0)) {
    return Status::Error(StatusCode::kInvalidArgument, "Face tracking needs a time inside the clip.");
  }
  std::optional<FrameRecordKey> key;
  // Only a whole-frame query at exactly the render time gets a frame key; for other times the
  // tracker receives an empty one.
  if (context.whole_frame && time == context.render_time) {
    FrameRecordKey built;
    const Status status = context.frame_key(context.current_frame, built);
    if (!status.ok()) {
      // The key slot may have fetched the frame into the tracking slot.
      if (context.release_frame) context.release_frame();
      return status;
    }
    key = std::move(built);
  }
  const Status status = context.tracker(time, compute_landmarks, key, out);
  // Runs whether or not the tracker succeeded, so a fetched frame does not stay in its slot after
  // an error.
  if (context.release_frame) context.release_frame();
  return status;
}

std::optional<std::string> ClassifyNeighbourLandmarks(NeighbourGeometryContext& context,
                                                      const DetailNeighborStorage& neighbour,
                                                      std::vector<Point2d>& out) {
  // Cleared first so that a failure leaves no landmarks from an earlier call.
  out.clear();
  const double time = context.neighbour_time(neighbour.offset);
  NeighbourFace face = QueryNeighbour(context, neighbour, time);
  if (face.word) return face.word;
  if (context.tracking) {
    // Stricter than ClassifyNeighbourGeometry, which accepts tracked landmarks that are not exact.
    if (!face.tracked.landmarks_exact) return "face-bridged";
    if (face.tracked.landmarks.size() < kUsableLandmarks) return "landmarks";
    out = std::move(face.tracked.landmarks);
    context.plans[neighbour.offset] = face.tracked.edge_fill;
    return std::nullopt;
  }
  out = face.analysed->landmarks;
  context.plans[neighbour.offset] = face.analysed->edge_fill_plan;
  return std::nullopt;
}

std::optional<std::string> ClassifyNeighbourGeometry(NeighbourGeometryContext& context,
                                                     const DetailNeighborStorage& neighbour,
                                                     NeighbourFrameGeometry& out) {
  const double time = context.neighbour_time(neighbour.offset);
  NeighbourFace face = QueryNeighbour(context, neighbour, time);
  if (face.word) return face.word;
  if (context.tracking) {
    FrameGeometry& geometry = face.tracked;
    if (geometry.landmarks.size() < kUsableLandmarks) return "landmarks";
    if (context.needs_edge_fill && context.needs_edge_fill(geometry)) {
      // Must run before the copies below, so that out.plan takes the edge fill as it stands after
      // planning.
      const Status planned = context.plan_edge_fill(time, neighbour.frame, geometry);
      // Other plan failures leave the face without a fill.
      if (planned.code == StatusCode::kCancelled || Stale(context)) return kCancelled;
    }
    out.crop = geometry.crop;
    out.landmarks = geometry.landmarks;
    out.plan = geometry.edge_fill;
    context.plans[neighbour.offset] = out.plan;
    return std::nullopt;
  }
  out.landmarks = face.analysed->landmarks;
  out.plan = face.analysed->edge_fill_plan;
  // On failure, out already holds the landmarks and plan, so callers must go by the returned word.
  // BuildNeighbourGeometryProducts passes the same crop arguments; keep the two in step so equal
  // landmarks give equal crops.
  if (!ComputeLandmarkCropTransform(out.landmarks, out.crop, kCropSize, 2.3, 0.0, -0.125).ok()) {
    return "face-association";
  }
  // Only a usable classification replaces the offset's plan.
  context.plans[neighbour.offset] = out.plan;
  return std::nullopt;
}

EdgeFillPlanPtr EdgeFillPlanForOffset(const NeighbourGeometryContext& context, std::int32_t offset) {
  return PlanForOffset(context.plans, offset);
}

// The order is required: sampling looks up the entry that classification creates.
void BuildNeighbourDetailProducts(NeighbourGeometryContext& context, std::int32_t offset,
                                  const cv::Mat& frame, const std::string& identity) {
  ClassifyNeighbourDetailProducts(context, offset, frame, identity);
  SampleNeighbourDetailCrop(context, offset, frame);
}

void ClassifyNeighbourDetailProducts(NeighbourGeometryContext& context, std::int32_t offset,
                                     const cv::Mat& frame, const std::string& identity) {
  // A repeated offset reuses its entry, so a crop sampled earlier stays there until sampling
  // replaces it.
  auto [entry, inserted] = context.detail_products.try_emplace(offset);
  DetailProducts& products = entry->second;
  if (inserted) products.geometry.crop.crop_size = kCropSize;
  // Replaces any earlier reason, so a success after a failure opens the entry to sampling again.
  products.reason =
      ClassifyNeighbourGeometry(context, DetailNeighborStorage{offset, frame, identity}, products.geometry);
  cv::Mat scratch;
  // Called even when classification gave a reason; the image left in scratch is not kept here.
  if (context.native_detail_crop) context.native_detail_crop(offset, &frame, scratch);
}

void SampleNeighbourDetailCrop(NeighbourGeometryContext& context, std::int32_t offset, const cv::Mat& frame) {
  const auto found = context.detail_products.find(offset);
  if (found == context.detail_products.end()) return;
  DetailProducts& products = found->second;
  // With a reason set, the crop transform may be unusable, so nothing is sampled or counted.
  if (products.reason || !context.sample_crop) return;
  context.sample_crop(frame, products.geometry.crop.forward, kCropSize, products.geometry.plan,
                      products.crop);
  if (context.memory != nullptr) {
    // Adds pixel bytes without row padding: a 512 by 512 crop with 3-byte elements adds 786432.
    context.memory->product_bytes +=
        static_cast<std::uint64_t>(products.crop.total() * products.crop.elemSize());
  }
}

GeometryProducts BuildNeighbourGeometryProducts(NeighbourGeometryContext& context, std::int32_t offset,
                                                const Status& converted, const cv::Mat& frame,
                                                cv::Size working, const std::string& identity) {
  GeometryProducts products;
  products.conversion = converted;
  // Checked only after a successful conversion, so an earlier conversion error is passed on
  // unchanged.
  if (converted.ok() && frame.size() != working) {
    products.conversion = Status::Error(StatusCode::kInternal, "Neighbour size changed");
  }
  if (!products.conversion.ok()) return products;
  products.reason =
      ClassifyNeighbourLandmarks(context, DetailNeighborStorage{offset, frame, identity}, products.landmarks);
  CropTransform crop;
  // If only the transform fails, the landmarks are returned with no reason and no crops.
  if (products.reason ||
      !ComputeLandmarkCropTransform(products.landmarks, crop, kCropSize, 2.3, 0.0, -0.125).ok()) {
    return products;
  }
  // Reads back the plan that ClassifyNeighbourLandmarks has just stored for this offset.
  const EdgeFillPlanPtr plan = EdgeFillPlanForOffset(context, offset);
  products.detail_status = SampleCanonicalCrops(context.sample_crop, frame, crop, plan,
                                                CanonicalUse::FeatureDetail, products.crops);
  // Falls back to the reference crops alone when detail sampling fails. detail_status keeps the
  // first error, and the fallback's own status is not recorded.
  if (!products.detail_status.ok()) {
    SampleCanonicalCrops(context.sample_crop, frame, crop, plan, CanonicalUse::ReferencesOnly,
                         products.crops);
  }
  if (context.memory != nullptr) {
    // Both crops are counted whichever sampling ran; an empty one adds 0.
    for (const cv::Mat* mat : {&products.crops.crop, &products.crops.detail_crop})
      context.memory->product_bytes += static_cast<std::uint64_t>(mat->total() * mat->elemSize());
  }
  return products;
}

}  // namespace quorbelix::native
