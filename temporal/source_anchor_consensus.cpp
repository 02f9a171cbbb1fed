// Robust consensus of the transported anchors and the acceptance of each rebuilt source region.

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "detail/features/uhd_feature_reference_maps.h"
#include "temporal/feature_region_warp.h"
#include "temporal/smoothstep.h"
#include "temporal/source_feature_trajectory.h"

namespace quorbelix::source_trajectory {
namespace {

// Slot 4 belongs to offset 0, the others to neighbours on either side.
constexpr int kOffsets = 9;  // -4 .. 4
constexpr double kGaussScale = 1.1774;

// Returns the first value, in ascending order, at which the running weight reaches half the total.
// For values 1, 2 and 10 with weights 1, 1 and 3, half is 2.5 and the result is 10. The list must
// not be empty.
double WeightedMedian(std::vector<std::pair<double, double>> values) {
  std::sort(values.begin(), values.end());
  double total = 0.0;
  for (const auto& v : values) total += v.second;
  double running = 0.0;
  for (const auto& v : values) {
    running += v.second;
    if (running >= 0.5 * total) return v.first;
  }
  return values.back().first;
}

// Takes the upper middle element for an even count, so 1, 2, 3, 4 gives 3. The list must not be
// empty, and it is passed by value because the selection reorders it.
double MedianElement(std::vector<double> values) {
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  return values[mid];
}

// Valid only for offsets from -4 to 4, so callers test the range before indexing.
std::size_t Slot(std::int32_t offset) { return static_cast<std::size_t>(offset + 4); }

double Distance(const cv::Point2d& a, const cv::Point2d& b) { return std::hypot(a.x - b.x, a.y - b.y); }

cv::Point2d ToCv(const Point2d& p) { return {p.x, p.y}; }

}  // namespace

// Estimates one position per landmark, in the order of the region's indices. Weighted medians give
// a start that single outliers hardly move; four rounds of reweighted averaging then refine it.
// The distance scale and the trust of each offset are shared by all landmarks of the region, so an
// offset that is off everywhere loses its say everywhere.
std::vector<cv::Point2d> AnchorConsensus(const Region& region, std::int32_t& neighbours,
                                         std::int32_t& rejected) {
  const std::size_t count = region.samples.size();
  std::vector<cv::Point2d> estimate(count);
  for (std::size_t k = 0; k < count; ++k) {
    std::vector<std::pair<double, double>> xs, ys;
    for (const AnchorSample& s : region.samples[k]) {
      xs.emplace_back(s.position.x, s.weight);
      ys.emplace_back(s.position.y, s.weight);
    }
    if (!xs.empty()) estimate[k] = {WeightedMedian(std::move(xs)), WeightedMedian(std::move(ys))};
  }

  std::array<double, kOffsets> trust{};
  for (int round = 0; round < 4; ++round) {
    std::vector<double> all;
    std::array<std::vector<double>, kOffsets> by_offset;
    for (std::size_t k = 0; k < count; ++k) {
      for (const AnchorSample& s : region.samples[k]) {
        if (!(s.weight > 0.0)) continue;
        const double r = Distance(s.position, estimate[k]);
        all.push_back(r);
        // Offset 0 is left out, so its trust stays at 1 in every round.
        if (s.offset != 0 && std::abs(s.offset) <= 4) by_offset[Slot(s.offset)].push_back(r);
      }
    }
    // The floor of 0.35 keeps c above zero when the samples agree exactly, so the divisions below
    // stay defined and tiny differences are not treated as outliers.
    const double c = all.empty() ? 0.35 : std::max(MedianElement(all) / kGaussScale, 0.35);
    trust.fill(1.0);
    for (std::size_t o = 0; o < kOffsets; ++o) {
      // Trust is full up to a ratio of 2 and zero from 3. With c = 0.35 an offset whose median
      // distance is 1.03 has a ratio of about 2.5 and a trust of about 0.5. Offsets with fewer
      // than three samples keep full trust.
      if (by_offset[o].size() > 2) {
        trust[o] = 1.0 - Smoothstep(MedianElement(by_offset[o]) / (kGaussScale * c) - 2.0);
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      cv::Point2d sum(0.0, 0.0);
      double total = 0.0;
      for (const AnchorSample& s : region.samples[k]) {
        if (std::abs(s.offset) > 4) continue;
        const double t_offset = trust[Slot(s.offset)];
        if (!(s.weight > 0.0) || !(t_offset > 0.0)) continue;
        // Samples at 4.685 c or farther are ignored, which is about 1.64 pixels at the smallest c.
        // At half that distance the factor is 0.75 squared, or 0.5625.
        const double u = Distance(s.position, estimate[k]) / (4.685 * c);
        if (u >= 1.0) continue;
        const double t = s.weight * t_offset * (1.0 - u * u) * (1.0 - u * u);
        sum += t * s.position;
        total += t;
      }
      // When nearly all weight has been rejected, the estimate of the previous round stays and no
      // division by zero occurs.
      if (total > 1e-9) estimate[k] = sum / total;
    }
  }

  // Counts the offsets other than 0 that still have a usable sample under the last round's trust.
  // Offsets whose trust fell to zero are counted separately as rejected.
  std::array<bool, kOffsets> seen{};
  for (const auto& list : region.samples) {
    for (const AnchorSample& s : list) {
      if (s.offset != 0 && std::abs(s.offset) <= 4 && s.weight > 0.0 && trust[Slot(s.offset)] > 0.0) {
        seen[Slot(s.offset)] = true;
      }
    }
  }
  neighbours = static_cast<std::int32_t>(std::count(seen.begin(), seen.end(), true));
  rejected = 0;
  for (std::size_t o = 0; o < kOffsets; ++o) {
    if (o != Slot(0) && !(trust[o] > 0.0)) ++rejected;
  }
  return estimate;
}

namespace {

// The acceptance of one region: whether moving its listed source landmarks by the fraction x of
// the way (scaled by the smoothing) toward the consensus keeps its source-only reference map
// regular near the feature.
class Acceptance {
 public:
  // Keeps references only, so the arguments must outlive the object. The status is the caller's
  // own variable, which is how a cancellation inside Passes reaches it.
  Acceptance(const Region& region, const std::vector<cv::Point2d>& consensus,
             const UhdFeatureGeometry& current, std::span<const Point2d> edited,
             const std::vector<Point2d>& landmarks, const CancelCallback& cancel, Status& status)
      : region_(region),
        consensus_(consensus),
        current_(current),
        edited_(edited),
        landmarks_(landmarks),
        cancel_(cancel),
        status_(status) {}

  // Starts from the working landmarks, which already contain the moves of regions accepted
  // earlier, and replaces only this region's points. For a source x of 10, a consensus of 14,
  // smoothing 0.5 and x = 0.5, the share is 0.25 and the point moves to 11.
  std::vector<Point2d> Candidate(double x) const {
    std::vector<Point2d> candidate = landmarks_;
    for (std::size_t k = 0; k < region_.indices.size(); ++k) {
      const std::size_t i = static_cast<std::size_t>(region_.indices[k]);
      const Point2d& s = current_.source[i];
      const double share = x * region_.smoothing;
      candidate[i] = {s.x + (consensus_[k].x - s.x) * share, s.y + (consensus_[k].y - s.y) * share};
    }
    return candidate;
  }

  // Builds the reference maps for a trial move and tests the region's own field. Each call
  // overwrites the status, so a failed build only fails that trial, while a cancellation makes
  // later calls return at once.
  bool Passes(double x) {
    if (status_.code == StatusCode::kCancelled) return false;
    const std::vector<Point2d> candidate = Candidate(x);
    const UhdFeatureGeometry view{candidate, current_.neutral, edited_};
    const int f = region_.feature;
    UhdFeaturePixelPolicy policy;
    if (f == 2) {
      policy.mouth = 1;
      policy.eyes = 0;
    } else {
      policy.mouth = 2;
      policy.eyes = 1;
    }
    UhdCoherentFeatureWarp warp;
    status_ = BuildUhdFeatureReferenceMaps(view, policy, warp, cancel_);
    if (!status_.ok()) return false;
    const cv::Mat& field = warp.reference_maps[static_cast<std::size_t>(f)];
    const cv::Mat& support = warp.supports[static_cast<std::size_t>(f)];
    const feature_geometry::Feature read = feature_geometry::ReadContour(candidate, f);
    if (field.empty() || support.empty() || !read.valid) return false;
    // Values that are not finite must be caught here, because the length comparisons in
    // CellsRegular are false for NaN.
    if (!cv::checkRange(field)) return false;
    const cv::Mat mask = Mask(candidate, support);
    // The longest allowed displacement grows with the contour: a width of 60 gives 39 pixels, and
    // the cap of 64 applies from a width of about 98.5.
    return CellsRegular(field, mask, static_cast<float>(std::min(0.65 * read.width, 64.0)));
  }

 private:
  // 1 where the region's support is positive within 2 px of the hull of its outer ring as the
  // edit places it, inside the hull's bounds grown by 3 px.
  cv::Mat Mask(const std::vector<Point2d>& candidate, const cv::Mat& support) const {
    // The outer rings start at landmarks 0, 24 and 48 for features 0, 1 and 2.
    const int first = region_.feature == 2 ? 48 : 24 * region_.feature;
    const int ring = region_.feature == 2 ? 36 : 24;
    std::vector<cv::Point2f> points;
    for (int i = first; i < first + ring; ++i) {
      const std::size_t k = static_cast<std::size_t>(i);
      // The edit's own displacement, edited minus neutral, is added to the candidate position.
      points.emplace_back(static_cast<float>(candidate[k].x + (edited_[k].x - current_.neutral[k].x)),
                          static_cast<float>(candidate[k].y + (edited_[k].y - current_.neutral[k].y)));
    }
    std::vector<cv::Point2f> hull;
    cv::convexHull(points, hull);
    cv::Mat mask = cv::Mat::zeros(feature_geometry::kCropSize, feature_geometry::kCropSize, CV_32FC1);
    const cv::Rect bounds = cv::boundingRect(hull);
    // The intersection with the crop keeps the pixel accesses in bounds, and the 3 pixel margin
    // leaves room for the 2 pixel band tested below.
    const cv::Rect grown = cv::Rect(bounds.x - 3, bounds.y - 3, bounds.width + 6, bounds.height + 6) &
                           cv::Rect(0, 0, feature_geometry::kCropSize, feature_geometry::kCropSize);
    for (int y = grown.y; y < grown.y + grown.height; ++y) {
      for (int x = grown.x; x < grown.x + grown.width; ++x) {
        // The signed distance is positive inside the hull and negative outside, so -2 admits the
        // inside and a 2 pixel band. Testing the support first avoids the distance computation for
        // pixels without it.
        if (support.at<float>(y, x) > 0.0f &&
            cv::pointPolygonTest(hull, cv::Point2f(static_cast<float>(x), static_cast<float>(y)), true) >=
                -2.0) {
          mask.at<float>(y, x) = 1.0f;
        }
      }
    }
    return mask;
  }

  static float Cross(const cv::Vec2f& u, const cv::Vec2f& v) { return u[0] * v[1] - u[1] * v[0]; }

  // Treats the field as displacements of the pixel grid and checks the shape of each displaced
  // cell that has at least one corner in the mask. A single bad cell rejects the whole field.
  static bool CellsRegular(const cv::Mat& field, const cv::Mat& mask, float limit) {
    const auto length = [](const cv::Vec2f& v) { return std::hypot(v[0], v[1]); };
    const auto cross_ok = [](float value) { return value >= 0.2f && value <= 4.0f; };
    for (int i = 0; i + 1 < field.rows; ++i) {
      for (int j = 0; j + 1 < field.cols; ++j) {
        if (!(mask.at<float>(i, j) > 0.0f || mask.at<float>(i, j + 1) > 0.0f ||
              mask.at<float>(i + 1, j) > 0.0f || mask.at<float>(i + 1, j + 1) > 0.0f)) {
          continue;
        }
        const cv::Vec2f a = field.at<cv::Vec2f>(i, j);
        const cv::Vec2f b = field.at<cv::Vec2f>(i, j + 1);
        const cv::Vec2f c = field.at<cv::Vec2f>(i + 1, j);
        const cv::Vec2f e = field.at<cv::Vec2f>(i + 1, j + 1);
        if (length(a) > limit || length(b) > limit || length(c) > limit || length(e) > limit) return false;
        // Each edge is the unit grid step plus the change in displacement along it. A zero field
        // gives edges of length 1, and a change of 0.5 along x stretches the top edge to 1.5.
        const cv::Vec2f top(1.0f + b[0] - a[0], b[1] - a[1]);
        const cv::Vec2f left(c[0] - a[0], 1.0f + c[1] - a[1]);
        const cv::Vec2f right(e[0] - b[0], 1.0f + e[1] - b[1]);
        const cv::Vec2f bottom(1.0f + e[0] - c[0], e[1] - c[1]);
        if (length(top) > 2.5f || length(left) > 2.5f || length(right) > 2.5f || length(bottom) > 2.5f) {
          return false;
        }
        // Each cross product is the signed area spanned at one corner, 1 for an undisturbed cell.
        // A fold turns it negative and a collapse brings it near 0, so both fall below 0.2.
        if (!cross_ok(Cross(top, left)) || !cross_ok(Cross(top, right)) || !cross_ok(Cross(bottom, left)) ||
            !cross_ok(Cross(bottom, right))) {
          return false;
        }
      }
    }
    return true;
  }

  const Region& region_;
  const std::vector<cv::Point2d>& consensus_;
  const UhdFeatureGeometry& current_;
  std::span<const Point2d> edited_;
  const std::vector<Point2d>& landmarks_;
  const CancelCallback& cancel_;
  Status& status_;
};

}  // namespace

// Handles the regions in order, each one tested on top of the moves accepted before it. A region
// gets its full move if that passes, otherwise the largest fraction a short bisection finds, and
// is rejected if none passes.
Status AcceptSourceRegions(std::span<const Region> regions, const UhdFeatureGeometry& current,
                           std::span<const Point2d> edited, SourceFeatureTrajectoryResult& working,
                           const CancelCallback& cancel) {
  double adjustment_sum = 0.0;
  std::size_t adjustment_count = 0;
  for (const Region& region : regions) {
    if (!region.active) continue;
    std::int32_t neighbours = 0;
    std::int32_t rejected = 0;
    const std::vector<cv::Point2d> consensus = AnchorConsensus(region, neighbours, rejected);
    working.anchor_neighbors += neighbours;
    working.rejected_anchor_neighbors += rejected;
    Status status;
    if (neighbours < 1) {
      ++working.rejected_source_regions;
      continue;
    }
    Acceptance acceptance(region, consensus, current, edited, working.source_landmarks, cancel, status);
    double lambda = 1.0;
    if (!acceptance.Passes(1.0)) {
      double lo = 0.0;
      double hi = 1.0;
      // lo is 0 or a fraction that passed, and hi is one that failed. If 0.5 passes, 0.75 fails,
      // 0.625 passes and 0.6875 fails, lambda is 0.625. The smallest move that can be found is
      // 1/16.
      for (int step = 0; step < 4; ++step) {
        const double mid = 0.5 * (lo + hi);
        const bool passed = acceptance.Passes(mid);
        // Must be tested before the bounds change, as a cancelled trial would otherwise count as a
        // failed one.
        if (status.code == StatusCode::kCancelled) return status;
        (passed ? lo : hi) = mid;
      }
      lambda = lo;
    }
    if (status.code == StatusCode::kCancelled) return status;
    // The exact comparison works because lo starts at 0 and is only ever replaced by a positive
    // midpoint.
    if (lambda == 0.0) {
      ++working.rejected_source_regions;
      continue;
    }
    // Candidate returns a new vector, so assigning it to the landmarks it was built from is well
    // defined. The next region then starts from this result.
    working.source_landmarks = acceptance.Candidate(lambda);
    for (std::size_t k = 0; k < region.indices.size(); ++k) {
      // Measures the accepted fraction of the distance to the consensus, without the region's
      // smoothing factor. The mean is taken over the landmarks of all accepted regions and is left
      // untouched when there are none.
      adjustment_sum +=
          lambda * Distance(consensus[k], ToCv(current.source[static_cast<std::size_t>(region.indices[k])]));
    }
    adjustment_count += region.indices.size();
    ++working.accepted_source_regions;
  }
  if (adjustment_count > 0)
    working.mean_anchor_adjustment = adjustment_sum / static_cast<double>(adjustment_count);
  return Status::Ok();
}

}  // namespace quorbelix::source_trajectory
