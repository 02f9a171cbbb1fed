/*
 * Stabilises the edited contours over a list merged from temporal and source neighbours, then
 * gathers candidate positions for the current source landmarks from frames up to four away.
 * Reconstruct drives this: BuildRegion seeds one region per feature, Transport appends samples to
 * the regions offset by offset, and AcceptSourceRegions receives the outcome. Neighbours must be
 * visited outwards from the current frame, because a region's chain weight is a running product
 * per side. Landmark, image and flow box coordinates meet here, linked by a frame's origin and the
 * box corner.
 */
#include "temporal/source_feature_trajectory.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <new>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "detail/detail_agreement.h"
#include "detail/flow/refined_detail_flow.h"
#include "temporal/feature_region_warp.h"
#include "temporal/smoothstep.h"

namespace quorbelix {
namespace source_trajectory {
namespace {

using Clock = std::chrono::steady_clock;
using feature_geometry::InsideCrop;
using feature_geometry::Membership;
using feature_geometry::ReadContour;

constexpr std::size_t kLandmarks = static_cast<std::size_t>(kUhdLandmarkCount);

cv::Point2d ToCv(const Point2d& p) { return {p.x, p.y}; }

double Milliseconds(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

bool WellFormed(const cv::Mat& image) {
  return image.dims == 2 && image.rows == feature_geometry::kCropSize &&
         image.cols == feature_geometry::kCropSize && image.type() == CV_32FC3 && cv::checkRange(image);
}

bool FullSets(const UhdFeatureGeometry& g) {
  return g.source.size() == kLandmarks && g.neutral.size() == kLandmarks && g.edited.size() == kLandmarks;
}

bool ValidFraction(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

bool IsIdentity(const cv::Matx23d& m) {
  const cv::Matx23d identity(1, 0, 0, 0, 1, 0);
  for (int k = 0; k < 6; ++k) {
    if (std::abs(m.val[k] - identity.val[k]) > 1e-9) return false;
  }
  return true;
}

// Neighbours are mapped into the current frame, so its own transform has to be the identity. The
// middle of the landmark crop is tested in image pixels.
bool ValidCurrent(const SourceFeatureFrame& frame) {
  const std::optional<cv::Matx23d> m = Affine(frame.transform);
  return WellFormed(frame.image) && FullSets(frame.geometry) &&
         InsideCrop(cv::Point2d(frame.origin.x + 256.0, frame.origin.y + 256.0)) && m && IsIdentity(*m);
}

// A region is edited when a ring landmark (or an eye's centre) moved between the neutral and the
// edited set.
bool Touched(const UhdFeatureGeometry& g, int f) {
  // Feature 0 covers landmarks 0..23 and 197, feature 1 covers 24..47 and 198, feature 2 covers
  // 48..107. The indices are not checked, so the sets must be full.
  std::vector<int> tested;
  const int first = f == 2 ? 48 : 24 * f;
  const int last = f == 2 ? 107 : 24 * f + 23;
  for (int i = first; i <= last; ++i) tested.push_back(i);
  if (f < 2) tested.push_back(197 + f);
  return std::any_of(tested.begin(), tested.end(), [&](int i) {
    const std::size_t k = static_cast<std::size_t>(i);
    return std::hypot(g.edited[k].x - g.neutral[k].x, g.edited[k].y - g.neutral[k].y) > 1e-8;
  });
}

// The region stays inactive, without indices, when smoothing is 0, a contour is unreadable or
// nothing was edited; it then adds no anchors. In an active region samples[k] belongs to landmark
// indices[k], so the two lists must keep the same length.
Region BuildRegion(const SourceFeatureFrame& current, int f, double s) {
  Region region;
  region.feature = f;
  region.smoothing = s;
  const UhdFeatureGeometry& g = current.geometry;
  region.source = ReadContour(g.source, f);
  region.neutral = ReadContour(g.neutral, f);
  region.edited = ReadContour(g.edited, f);
  if (s == 0.0 || !region.source.valid || !region.neutral.valid || !region.edited.valid || !Touched(g, f)) {
    return region;
  }
  region.active = true;
  const int first = f == 2 ? 48 : 24 * f;
  const int last = f == 2 ? 107 : 24 * f + 23;
  for (int i = first; i <= last; ++i) region.indices.push_back(i);
  const std::size_t centre = static_cast<std::size_t>(197 + f);
  if (f < 2 && region.source.opening > 2.0 && InsideCrop(ToCv(g.source[centre]))) {
    region.indices.push_back(197 + f);
  }
  for (const int i : region.indices) {
    // The measured landmark is the first sample, so a landmark that no neighbour reaches still has
    // a position.
    region.samples.push_back({AnchorSample{0, ToCv(g.source[static_cast<std::size_t>(i)]), 1.0}});
  }
  return region;
}

// One side's chain ends: no later neighbour of that side contributes.
void EndSide(std::vector<Region>& regions, std::size_t side) {
  for (Region& r : regions) r.chain_weights[side] = 0.0;
}

bool AnyWeight(const std::vector<Region>& regions, std::size_t side) {
  return std::any_of(regions.begin(), regions.end(),
                     [&](const Region& r) { return r.active && r.chain_weights[side] > 0.0; });
}

// A missing offset and a repeated one both give null, since two frames with the same offset leave
// no way to choose.
const SourceFeatureObservation* OnlyAt(std::span<const SourceFeatureObservation> list, std::int32_t offset) {
  const SourceFeatureObservation* found = nullptr;
  for (const SourceFeatureObservation& o : list) {
    if (o.offset != offset) continue;
    if (found != nullptr) return nullptr;
    found = &o;
  }
  return found;
}

// Appends the samples of neighbours to the regions it was given. It keeps references to the
// caller's objects, which must outlive it, and Offset has to be called with growing distance on
// each side.
class Transport {
 public:
  Transport(const SourceFeatureFrame& current, std::span<const SourceFeatureObservation> neighbours,
            std::vector<Region>& regions, cv::Rect roi, SourceFeatureTrajectoryResult& working,
            const CancelCallback& cancel)
      : current_(current),
        neighbours_(neighbours),
        regions_(regions),
        roi_(roi),
        working_(working),
        cancel_(cancel),
        current_roi_(current.image(roi).clone()) {}

  // Transports the anchors of offset o; a failing status is a cancellation to return.
  Status Offset(std::int32_t o) {
    if (CancelRequested(cancel_))
      return Status::Error(StatusCode::kCancelled, kSourceTrajectoryCancelledMessage);
    ++working_.considered;
    const std::size_t side = o < 0 ? 0 : 1;
    const SourceFeatureObservation* n = OnlyAt(neighbours_, o);
    const std::optional<cv::Matx23d> m = n != nullptr ? Affine(n->frame.transform) : std::nullopt;
    // A gap breaks the chain: once a neighbour is missing or malformed, farther ones on that side
    // are not used even if they are good.
    if (n == nullptr || !n->usable || !m || !WellFormed(n->frame.image) || !FullSets(n->frame.geometry) ||
        !std::isfinite(n->frame.origin.x) || !std::isfinite(n->frame.origin.y) || !std::isfinite(n->weight) ||
        !(n->weight > 0.0)) {
      EndSide(regions_, side);
      return Status::Ok();
    }
    const double w = std::min(n->weight, 1.0);
    const UhdFeatureGeometry& g = n->frame.geometry;
    for (Region& r : regions_) {
      double& chain = r.chain_weights[side];
      if (!r.active || !(chain > 0.0)) {
        chain = 0.0;
        continue;
      }
      // The chain weight is a product over the neighbours passed so far on this side. With full
      // membership, weights 0.5 at distance 1 and 0.8 at distance 2 leave 0.4 at distance 2. An
      // unreadable contour has membership 0, which ends the chain for this region while others go
      // on.
      chain = w * chain * Membership(r.source, ReadContour(g.source, r.feature), r.feature) *
              Membership(r.neutral, ReadContour(g.neutral, r.feature), r.feature) *
              Membership(r.edited, ReadContour(g.edited, r.feature), r.feature);
    }
    // Leaves before the warp and the dense flow when no region can use this neighbour or the side
    // has already ended.
    if (!AnyWeight(regions_, side)) return Status::Ok();

    cv::Mat warped;
    // The matrix maps neighbour pixels to current pixels and warpAffine inverts it itself, as
    // WARP_INVERSE_MAP is not set. Both images then share one pixel grid, so the same box can be
    // cut from each.
    cv::warpAffine(n->frame.image, warped, cv::Mat(*m), current_.image.size(), cv::INTER_LINEAR,
                   cv::BORDER_REFLECT_101);
    const bool match = n->match_decided ? n->sources_match : DetailSourcesMayMatch(current_.image, warped);
    if (!match) {
      EndSide(regions_, side);
      return Status::Ok();
    }
    cv::Mat forward, backward;
    const Clock::time_point started = Clock::now();
    const Status flow =
        EstimateRefinedDetailFlow(current_roi_, warped(roi_).clone(), forward, backward, cancel_);
    working_.correspondence_ms += Milliseconds(started);
    // Cancellation leaves at once with the flow's own status. Another failure costs this side its
    // farther neighbours, but samples gathered so far stay and the run goes on.
    if (flow.code == StatusCode::kCancelled) return flow;
    if (!flow.ok()) {
      working_.retryable_failure = true;
      EndSide(regions_, side);
      return Status::Ok();
    }
    ++working_.references;
    Carry(o, side, *m, n->frame, forward, backward);
    return Status::Ok();
  }

 private:
  // A margin of one pixel inside the box gives Sample four real taps without clamping. A box 100
  // px wide accepts x from 1 to 98.
  bool InFlow(const cv::Point2d& q) const {
    return std::isfinite(q.x) && std::isfinite(q.y) && q.x >= 1.0 && q.x <= roi_.width - 2.0 && q.y >= 1.0 &&
           q.y <= roi_.height - 2.0;
  }

  void Carry(std::int32_t o, std::size_t side, const cv::Matx23d& m, const SourceFeatureFrame& neighbour,
             const cv::Mat& forward, const cv::Mat& backward) {
    // Gaussian falloff with a deviation of 3 frames: about 0.95 at distance 1 and 0.41 at distance
    // 4.
    const double g = std::exp(-0.5 * o * o / 9.0);
    const cv::Point2d corner(roi_.x, roi_.y);
    for (Region& r : regions_) {
      const double c = r.chain_weights[side];
      if (!r.active || !(c > 0.0)) continue;
      for (std::size_t k = 0; k < r.indices.size(); ++k) {
        const std::size_t i = static_cast<std::size_t>(r.indices[k]);
        const cv::Point2d p = ToCv(neighbour.origin) + ToCv(neighbour.geometry.source[i]);
        double weight = 0.0;
        cv::Point2d q1;
        if (InsideCrop(p)) {
          const cv::Point2d q =
              cv::Point2d(m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2), m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)) -
              corner;
          if (InFlow(q)) {
            const cv::Vec2f back = Sample(backward, q);
            q1 = q + cv::Point2d(back[0], back[1]);
            if (InFlow(q1)) {
              const cv::Vec2f fwd = Sample(forward, q1);
              const cv::Point2d q2 = q1 + cv::Point2d(fwd[0], fwd[1]);
              // Distance between start and end of the round trip through both flows. Up to 0.25 px
              // consistency is 1, at 0.5 px it is 0.5, and at 0.75 px it reaches 0.
              const double error = std::hypot(q2.x - q.x, q2.y - q.y);
              const double consistency = 1.0 - Smoothstep(2.0 * (error - 0.25));
              // Fades weak samples out instead of cutting them off: the factor rises from 0 at a
              // product of 0.02 to 1 at 0.08.
              const double trust = Smoothstep((g * consistency - 0.02) / 0.06);
              weight = c * g * consistency * trust;
            }
          }
        }
        if (!(weight > 0.0)) {
          ++working_.rejected_anchor_correspondences;
          continue;
        }
        // Adding the box corner gives image pixels, and subtracting the current origin gives
        // landmark coordinates, the system of the offset 0 sample.
        r.samples[k].push_back({o, q1 + corner - ToCv(current_.origin), weight});
        ++working_.transported_anchors;
      }
    }
  }

  const SourceFeatureFrame& current_;
  std::span<const SourceFeatureObservation> neighbours_;
  std::vector<Region>& regions_;
  cv::Rect roi_;
  SourceFeatureTrajectoryResult& working_;
  const CancelCallback& cancel_;
  cv::Mat current_roi_;
};

Status Reconstruct(const SourceFeatureFrame& current, const cv::Mat& image, const cv::Mat& map,
                   std::span<const TemporalFeatureObservation> observations,
                   std::span<const SourceFeatureObservation> source_observations, std::int32_t mode,
                   bool suppressed, const FeatureMotionSmoothing& smoothing,
                   SourceFeatureTrajectoryResult& result, const CancelCallback& cancel,
                   bool anchor_transport) {
  const Clock::time_point start = Clock::now();
  const Status cancelled = Status::Error(StatusCode::kCancelled, kSourceTrajectoryCancelledMessage);
  if (CancelRequested(cancel)) return cancelled;
  if (!ValidFraction(smoothing.mouth) || !ValidFraction(smoothing.eye)) {
    return Status::Error(StatusCode::kInvalidArgument, kSourceTrajectoryInvalidMessage);
  }
  SourceFeatureTrajectoryResult working;
  const bool with_sources =
      !suppressed && std::max(smoothing.mouth, smoothing.eye) > 0.0 && !source_observations.empty();
  if (with_sources) {
    if (!ValidCurrent(current))
      return Status::Error(StatusCode::kInvalidArgument, kSourceTrajectoryInvalidMessage);
    std::vector<TemporalFeatureObservation> list;
    // Temporal observations cover offsets up to mode and source neighbours fill the rest up to 4:
    // with mode 1, distance 1 comes from the first list and distances 2 to 4 from the second. The
    // ranges must not overlap, because the stabiliser drops an offset that occurs twice.
    for (const TemporalFeatureObservation& o : observations) {
      if (std::abs(o.offset) <= mode) list.push_back(o);
    }
    for (const SourceFeatureObservation& o : source_observations) {
      const int distance = std::abs(o.offset);
      if (distance > mode && distance <= 4) list.push_back({o.offset, o.frame.geometry, o.usable, 1.0});
    }
    const Status status = StabilizeTemporalFeatureGeometry(current.geometry, image, map, list, mode, false,
                                                           working.geometry, cancel, smoothing);
    if (!status.ok()) return status;
  } else {
    // Without source neighbours the caller's smoothing is replaced by the default one.
    const Status status =
        StabilizeTemporalFeatureGeometry(current.geometry, image, map, observations, mode, suppressed,
                                         working.geometry, cancel, FeatureMotionSmoothing{});
    if (!status.ok()) return status;
  }
  // Starts from the measured landmarks, so the early exits below still return source landmarks.
  working.source_landmarks.assign(current.geometry.source.begin(), current.geometry.source.end());

  const auto finish = [&]() {
    if (CancelRequested(cancel)) return cancelled;
    working.total_ms = Milliseconds(start);
    result = std::move(working);
    return Status::Ok();
  };
  if (!anchor_transport || !with_sources) return finish();

  std::vector<Region> regions;
  std::vector<cv::Point2d> anchors;
  for (int f = 0; f < 3; ++f) {
    regions.push_back(BuildRegion(current, f, f == 2 ? smoothing.mouth : smoothing.eye));
    for (const int i : regions.back().indices) {
      anchors.push_back(ToCv(current.origin) + ToCv(current.geometry.source[static_cast<std::size_t>(i)]));
    }
  }
  if (anchors.empty()) return finish();

  Transport transport(current, source_observations, regions, Roi(anchors), working, cancel);
  // The order is -1, 1, -2, 2 and so on. On each side the nearer neighbour must come first,
  // because its chain weight is a factor of the next one's. After a side has ended, its calls
  // still run but stop before the warp.
  for (std::int32_t d = 1; d <= 4; ++d) {
    for (const std::int32_t o : {-d, d}) {
      const Status status = transport.Offset(o);
      if (!status.ok()) return status;
    }
  }
  const Status accepted =
      AcceptSourceRegions(regions, current.geometry, working.geometry.landmarks, working, cancel);
  if (!accepted.ok()) return accepted;
  return finish();
}

}  // namespace

// A uniform scale s has the determinant s * s, so the limits stand for scales from 0.4 to 2.5. A
// mirrored map has a negative determinant and is refused.
std::optional<cv::Matx23d> Affine(const std::array<double, 9>& m) {
  for (const double v : m) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  if (std::abs(m[6]) > 1e-12 || std::abs(m[7]) > 1e-12 || std::abs(m[8] - 1.0) > 1e-12) return std::nullopt;
  const double det = m[0] * m[4] - m[1] * m[3];
  // The negated range also refuses NaN, which can arise when huge finite entries overflow.
  if (!(det >= 0.16 && det <= 6.25)) return std::nullopt;
  return cv::Matx23d(m[0], m[1], m[2], m[3], m[4], m[5]);
}

namespace {

// One axis of the flow box: [start, end) before widening, moved inside [0, 512) and clipped.
bool RoiRange(int start, int end, int& out_start, int& out_end) {
  constexpr int kSide = feature_geometry::kCropSize;
  // Grows a short range around its middle, the odd pixel going to the end: [100, 131) lacks 33 and
  // becomes [84, 148).
  if (end - start < 64) {
    const int shortfall = 64 - (end - start);
    start -= shortfall / 2;
    end += shortfall - shortfall / 2;
  }
  if (start < 0) {
    end -= start;
    start = 0;
  }
  // The shift is limited to start so that the range does not cross 0 again; what still sticks out
  // is clipped below. [450, 560) becomes [402, 512), and [30, 600) becomes [0, 512).
  if (end > kSide) {
    const int shift = std::min(end - kSide, start);
    start -= shift;
    end -= shift;
  }
  end = std::min(end, kSide);
  if (end <= start || start > kSide - 1) return false;
  out_start = start;
  out_end = end;
  return true;
}

}  // namespace

// One non-finite coordinate empties the whole box. A single point at x = 100 gives the columns
// [52, 149): the end is exclusive, so 48 px remain on both sides.
cv::Rect Roi(std::span<const cv::Point2d> points) {
  if (points.empty()) return {};
  double min_x = points[0].x, max_x = points[0].x, min_y = points[0].y, max_y = points[0].y;
  for (const cv::Point2d& p : points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return {};
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  // Far points are held within int range; the box they give is the same.
  static constexpr double kReach = 4096.0;
  const auto whole = [](double v) { return static_cast<int>(std::clamp(v, -kReach, kReach)); };
  int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  if (!RoiRange(whole(std::floor(min_x)) - 48, whole(std::ceil(max_x)) + 49, x0, x1) ||
      !RoiRange(whole(std::floor(min_y)) - 48, whole(std::ceil(max_y)) + 49, y0, y1)) {
    return {};
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

// The flow must not be empty and p must be finite, because clamp lets NaN through to the integer
// cast. Carry ensures the latter by calling InFlow first.
cv::Vec2f Sample(const cv::Mat& flow, cv::Point2d p) {
  const double x = std::clamp(p.x, 0.0, static_cast<double>(flow.cols - 1));
  const double y = std::clamp(p.y, 0.0, static_cast<double>(flow.rows - 1));
  // Truncation equals floor here, as x and y are not negative. At x = 2.25 columns 2 and 3 weigh
  // 0.75 and 0.25; on the last column both taps are the same pixel.
  const int x0 = static_cast<int>(x);
  const int y0 = static_cast<int>(y);
  const int x1 = std::min(x0 + 1, flow.cols - 1);
  const int y1 = std::min(y0 + 1, flow.rows - 1);
  const float fx = static_cast<float>(x - x0);
  const float fy = static_cast<float>(y - y0);
  const cv::Vec2f a = flow.at<cv::Vec2f>(y0, x0);
  const cv::Vec2f b = flow.at<cv::Vec2f>(y0, x1);
  const cv::Vec2f c = flow.at<cv::Vec2f>(y1, x0);
  const cv::Vec2f d = flow.at<cv::Vec2f>(y1, x1);
  return a * ((1.0f - fx) * (1.0f - fy)) + b * (fx * (1.0f - fy)) + c * ((1.0f - fx) * fy) + d * (fx * fy);
}

}  // namespace source_trajectory

// Turns exceptions from Reconstruct into statuses. cv::Exception derives from std::exception, so
// an OpenCV failure arrives with its own text.
Status ReconstructSourceFeatureTrajectory(const SourceFeatureFrame& current, const cv::Mat& image,
                                          const cv::Mat& map,
                                          std::span<const TemporalFeatureObservation> observations,
                                          std::span<const SourceFeatureObservation> source_observations,
                                          std::int32_t mode, bool suppressed,
                                          const FeatureMotionSmoothing& smoothing,
                                          SourceFeatureTrajectoryResult& result, const CancelCallback& cancel,
                                          bool anchor_transport) {
  result = SourceFeatureTrajectoryResult{};
  try {
    return source_trajectory::Reconstruct(current, image, map, observations, source_observations, mode,
                                          suppressed, smoothing, result, cancel, anchor_transport);
  } catch (const std::bad_alloc&) {
    result = SourceFeatureTrajectoryResult{};
    return Status::Error(StatusCode::kInternal, kSourceTrajectoryAllocationMessage);
  } catch (const std::exception& e) {
    result = SourceFeatureTrajectoryResult{};
    return Status::Error(StatusCode::kInternal, e.what());
  }
}

}  // namespace quorbelix
