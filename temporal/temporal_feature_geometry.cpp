/*
 * Corrects the edited eye and mouth contours so that their edits agree with neighbouring frames,
 * and warps image and map to follow. Stabilize sorts the observations and runs FeatureCorrector on
 * one feature after another; a run admits neighbours, fits a line through time, smooths and
 * shape-checks the correction, and may queue a region warp. Queued warps are applied together at
 * the end. If that falls back, the work is repeated without the caller's smoothing, and failing
 * that the inputs are returned. The contour measurements near the end also serve the trajectory
 * code.
 */
#include "temporal/temporal_feature_geometry.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <opencv2/imgproc.hpp>
#include <utility>

#include "temporal/feature_region_warp.h"

namespace quorbelix {
namespace feature_geometry {
namespace {

constexpr int kLandmarkCount = 203;

bool Inside(const Point2d& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && p.x >= 0.0 && p.x <= 511.0 && p.y >= 0.0 && p.y <= 511.0;
}

cv::Point2d ToCv(const Point2d& p) { return {p.x, p.y}; }

// Rises from 0 at a to 1 at b, with 0.5 halfway; a must be below b.
double Ramp(double x, double a, double b) { return Smoothstep((x - a) / (b - a)); }

struct FeatureLayout {
  int ring_first;
  int ring_last;
  int corner_a;
  int corner_b;
  int pair_base;  // opening pairs (pair_base + k, pair_base + 24 - k), k = 1..11
};

// The mouth has two rings, 48..83 and 84..107, and its opening is measured on the second, with
// pairs from (85, 107) to (95, 97). Feature 1 has the ring 24..47 with corners 24 and 36.
FeatureLayout Layout(int feature) {
  if (feature == 2) return {48, 107, 48, 66, 84};
  const int base = 24 * feature;
  return {base, base + 23, base, base + 12, base};
}

// A neighbour admitted for one feature.
struct Candidate {
  std::int32_t offset = 0;
  // Borrowed from the sorted observations, which must outlive the candidate.
  const UhdFeatureGeometry* geometry = nullptr;
  Feature neutral;
  double weight = 0.0;
  double agreement = 0.0;
};

// The edit of landmark i in the frame of the neutral read b, in units of its width.
cv::Point2d EditVector(const UhdFeatureGeometry& geometry, const Feature& b, int i) {
  // Own axes and width make edits comparable between frames of different size and tilt: 5 px along
  // the axis of a 50 px wide feature is (0.1, 0). The feature must be valid, so that width is not
  // 0.
  const std::size_t k = static_cast<std::size_t>(i);
  const cv::Point2d d = ToCv(geometry.edited[k]) - ToCv(geometry.neutral[k]);
  return cv::Point2d(b.axis.dot(d), b.normal.dot(d)) / b.width;
}

// Ring landmarks come first in index order and an eye's centre last; RingSmoothed relies on these
// positions. The centre joins only when both contours are open by more than 2 px.
std::vector<int> IndexList(int feature, const UhdFeatureGeometry& current, const Feature& neutral,
                           const Feature& edited) {
  const FeatureLayout layout = Layout(feature);
  std::vector<int> indices;
  for (int i = layout.ring_first; i <= layout.ring_last; ++i) indices.push_back(i);
  const int centre = 197 + feature;
  if (feature < 2 && neutral.opening > 2.0 && edited.opening > 2.0 &&
      Inside(current.edited[static_cast<std::size_t>(centre)]) &&
      Inside(current.neutral[static_cast<std::size_t>(centre)])) {
    indices.push_back(centre);
  }
  return indices;
}

// Keeps the chained candidates: from -1 outwards and from +1 outwards, each side ending at the
// first missing offset, each weight scaled by the running product of agreements on its side.
std::vector<Candidate> Chain(const std::vector<Candidate>& list) {
  // Agreements of 0.9 and 0.8 at offsets 1 and 2 scale the weights by 0.9 and 0.72, so a poor near
  // neighbour also weakens the farther ones.
  std::vector<Candidate> chained;
  for (const int sign : {-1, 1}) {
    double product = 1.0;
    for (int k = 1; k <= 4; ++k) {
      const auto it =
          std::find_if(list.begin(), list.end(), [&](const Candidate& c) { return c.offset == sign * k; });
      if (it == list.end()) break;
      product *= it->agreement;
      Candidate visited = *it;
      visited.weight = product * it->weight;
      chained.push_back(visited);
    }
  }
  std::sort(chained.begin(), chained.end(),
            [](const Candidate& a, const Candidate& b) { return a.offset < b.offset; });
  return chained;
}

// Replaces the list by its symmetric pairs, each pair weighted by its smaller weight; true when a
// pair formed.
bool Pair(std::vector<Candidate>& list) {
  // Equal weights at -k and +k make the weighted sum of offsets in Fit zero. The slope then drops
  // out and the fitted value is the weighted mean of the edits, so an edit that changes steadily
  // over time is left alone.
  std::vector<Candidate> paired;
  for (const Candidate& negative : list) {
    if (negative.offset >= 0) continue;
    const auto positive = std::find_if(list.begin(), list.end(),
                                       [&](const Candidate& c) { return c.offset == -negative.offset; });
    if (positive == list.end()) continue;
    const double w = std::min(negative.weight, positive->weight);
    if (!(w > 0.0)) continue;
    paired.push_back(negative);
    paired.back().weight = w;
    paired.push_back(*positive);
    paired.back().weight = w;
  }
  std::sort(paired.begin(), paired.end(),
            [](const Candidate& a, const Candidate& b) { return a.offset < b.offset; });
  list = std::move(paired);
  return !list.empty();
}

// The correction of landmark i, in pixels, that moves its edit onto the weighted line through
// time fitted over the current frame and the candidates, evaluated at the current frame.
cv::Point2d Fit(const UhdFeatureGeometry& current, const Feature& neutral, int i,
                const std::vector<Candidate>& list, double strength) {
  // The current edit has weight 1. If it is 0 and the neighbours at -1 and 1 both have 0.1 with
  // weight 0.75, the value is 0.15 / 2.5 = 0.06; strength sets how much of that step is taken.
  const cv::Point2d y0 = EditVector(current, neutral, i);
  double sw = 1.0, sx = 0.0, sxx = 0.0;
  cv::Point2d sy = y0, sxy(0.0, 0.0);
  for (const Candidate& c : list) {
    const double x = c.offset;
    const cv::Point2d y = EditVector(*c.geometry, c.neutral, i);
    sw += c.weight;
    sx += c.weight * x;
    sxx += c.weight * x * x;
    sy += c.weight * y;
    sxy += c.weight * x * y;
  }
  const double det = sw * sxx - sx * sx;
  // Intercept of the least-squares line, its value at offset 0. A determinant near 0 means too
  // little spread in time for a line, and the edit stays as it is.
  const cv::Point2d value = det > 1e-12 ? (sy * sxx - sxy * sx) / det : y0;
  const cv::Point2d du = (value - y0) * strength;
  cv::Point2d px = neutral.width * (neutral.axis * du.x + neutral.normal * du.y);
  const double length = std::hypot(px.x, px.y);
  if (length > kMaxCorrectionPx) px *= kMaxCorrectionPx / length;
  return px;
}

// Applies weights 1, 2, 1 around a closed ring, reading from a copy so that smoothed entries do
// not feed the next. A lone correction of 4 px becomes 2 px, with 1 px on either side.
void SmoothRing(std::vector<cv::Point2d>& c, std::size_t first, std::size_t count) {
  const std::vector<cv::Point2d> before(c.begin() + static_cast<std::ptrdiff_t>(first),
                                        c.begin() + static_cast<std::ptrdiff_t>(first + count));
  for (std::size_t j = 0; j < count; ++j) {
    c[first + j] = (2.0 * before[j] + before[(j + count - 1) % count] + before[(j + 1) % count]) / 4.0;
  }
}

// The mouth rings are smoothed apart, as positions 35 and 36 belong to different contours. An
// eye's centre, at position 24, is left unsmoothed.
std::vector<cv::Point2d> RingSmoothed(std::vector<cv::Point2d> c, int feature) {
  if (feature == 2) {
    SmoothRing(c, 0, 36);
    SmoothRing(c, 36, 24);
  } else {
    SmoothRing(c, 0, 24);
  }
  return c;
}

std::vector<cv::Point2d> Blend(const std::vector<cv::Point2d>& from, const std::vector<cv::Point2d>& to,
                               double t) {
  std::vector<cv::Point2d> out(from.size());
  for (std::size_t j = 0; j < from.size(); ++j) out[j] = from[j] + (to[j] - from[j]) * t;
  return out;
}

// Holds references to the caller's data. The observations must be sorted by offset, because Admit
// finds duplicates by comparing adjacent entries.
class FeatureCorrector {
 public:
  FeatureCorrector(const UhdFeatureGeometry& current, std::span<const TemporalFeatureObservation> sorted,
                   std::int32_t mode, TemporalFeatureGeometryResult& working)
      : current_(current), observations_(sorted), mode_(mode), working_(working) {}

  // Corrects feature f; adds its region warp to warps when the correction is not negligible.
  void Run(int f, double s, std::vector<RegionWarp>& warps) {
    if (mode_ == 0 && s == 0.0) return;
    const Feature a = Read(current_.source, f);
    const Feature b = Read(current_.neutral, f);
    const Feature c = Read(current_.edited, f);
    if (!a.valid || !b.valid || !c.valid) {
      ++working_.declined_regions;
      return;
    }
    const std::vector<int> indices = IndexList(f, current_, b, c);
    const bool touched = std::any_of(indices.begin(), indices.end(), [&](int i) {
      const std::size_t k = static_cast<std::size_t>(i);
      const cv::Point2d d = ToCv(current_.edited[k]) - ToCv(current_.neutral[k]);
      return std::hypot(d.x, d.y) > 1e-8;
    });
    if (!touched) return;

    // Two fits are prepared: temporal covers offsets up to mode, while smoothing reaches 4 and is
    // chained. A neighbour may be in both lists.
    std::vector<Candidate> temporal;
    std::vector<Candidate> smoothing;
    Admit(f, s, a, b, c, indices, temporal, smoothing);
    std::vector<Candidate> chained = Chain(smoothing);
    const bool pa = Pair(temporal);
    const bool pb = Pair(chained);
    if (!pa && !pb) {
      ++working_.declined_regions;
      return;
    }
    ++working_.accepted_regions;

    const double sigma = mode_ == 2 ? 0.85 : 0.6;
    std::vector<cv::Point2d> fit_a(indices.size());
    std::vector<cv::Point2d> final_c(indices.size());
    for (std::size_t j = 0; j < indices.size(); ++j) {
      fit_a[j] = pa ? Fit(current_, b, indices[j], temporal, sigma) : cv::Point2d(0.0, 0.0);
      final_c[j] = fit_a[j];
      if (s > 0.0 && pb) {
        const cv::Point2d fit_b = Fit(current_, b, indices[j], chained, 1.0);
        // Mixes the two fits by s: with 2 px, 4 px and s = 0.25 the correction is 2.5 px.
        final_c[j] = fit_a[j] + (fit_b - fit_a[j]) * s;
      }
    }
    std::vector<cv::Point2d> chosen = RingSmoothed(std::move(final_c), f);
    // If the full correction breaks the shape, the temporal fit is kept when it passes by itself,
    // and a fraction of the way to the full correction is added. If it fails too, or s is 0, the
    // temporal fit itself is scaled down towards no correction. With smoothing, one region can
    // thus add 2 to declined_regions.
    if (!ShapePasses(f, c, indices, chosen)) {
      ++working_.declined_regions;
      const std::vector<cv::Point2d> fallback = RingSmoothed(std::move(fit_a), f);
      const std::vector<cv::Point2d> zero(fallback.size());
      if (s > 0.0 && ShapePasses(f, c, indices, fallback)) {
        const double lambda =
            LargestFraction([&](double t) { return ShapePasses(f, c, indices, Blend(fallback, chosen, t)); });
        chosen = Blend(fallback, chosen, lambda);
      } else {
        if (s > 0.0) ++working_.declined_regions;
        const double lambda =
            LargestFraction([&](double t) { return ShapePasses(f, c, indices, Blend(zero, fallback, t)); });
        chosen = Blend(zero, fallback, lambda);
      }
    }
    double longest = 0.0;
    for (const cv::Point2d& p : chosen) longest = std::max(longest, std::hypot(p.x, p.y));
    if (longest >= 1e-4) warps.push_back(BuildRegionWarp(f, indices, c, current_.edited, chosen, working_));
  }

 private:
  void Admit(int f, double s, const Feature& a, const Feature& b, const Feature& c,
             const std::vector<int>& indices, std::vector<Candidate>& temporal,
             std::vector<Candidate>& smoothing) const {
    const int radius = s > 0.0 ? 4 : mode_;
    for (std::size_t n = 0; n < observations_.size(); ++n) {
      const TemporalFeatureObservation& o = observations_[n];
      if (!o.usable || o.offset == 0 || std::abs(o.offset) > radius) continue;
      // Both copies of a repeated offset are dropped, even if one is unusable: offsets -1, 1, 1, 2
      // leave -1 and 2.
      const bool duplicate = (n > 0 && observations_[n - 1].offset == o.offset) ||
                             (n + 1 < observations_.size() && observations_[n + 1].offset == o.offset);
      if (duplicate) continue;
      const Feature an = Read(o.geometry.source, f);
      const Feature bn = Read(o.geometry.neutral, f);
      const Feature cn = Read(o.geometry.edited, f);
      const double trust = std::isfinite(o.weight) ? std::clamp(o.weight, 0.0, 1.0) : 0.0;
      // Membership is 0 for an invalid feature, so past the next test bn is valid and the
      // neighbour's landmark sets have the full length that the loop indexes.
      double agreement = trust * Membership(a, an, f) * Membership(b, bn, f) * Membership(c, cn, f);
      if (!(agreement > 0.0)) continue;
      double dmax = 0.0;
      bool inside = true;
      for (const int i : indices) {
        const std::size_t k = static_cast<std::size_t>(i);
        if (!Inside(o.geometry.edited[k]) || !Inside(o.geometry.neutral[k])) {
          inside = false;
          break;
        }
        const cv::Point2d d = EditVector(o.geometry, bn, i) - EditVector(current_, b, i);
        dmax = std::max(dmax, std::hypot(d.x, d.y));
      }
      if (!inside) continue;
      // Uses the largest difference between the two edits, in feature widths: up to 0.064 costs
      // nothing, 0.08 halves the agreement and 0.096 rejects the neighbour.
      agreement *= 1.0 - Ramp(dmax, 0.064, 0.096);
      if (!(agreement > 0.0)) continue;
      Candidate candidate{o.offset, &o.geometry, bn, 0.0, agreement};
      if (std::abs(o.offset) <= mode_) {
        candidate.weight = agreement * (std::abs(o.offset) == 1 ? 0.75 : 0.4);
        temporal.push_back(candidate);
      }
      if (s > 0.0) {
        // Gaussian with a deviation of 2.5 frames: about 0.92 at offset 1 and 0.28 at offset 4.
        // Agreement is left out because Chain multiplies it in.
        candidate.weight = std::exp(-0.5 * o.offset * o.offset / 6.25);
        smoothing.push_back(candidate);
      }
    }
  }

  // The corrected feature stays inside the crop and keeps the edited feature's shape.
  bool ShapePasses(int f, const Feature& edited_feature, const std::vector<int>& indices,
                   const std::vector<cv::Point2d>& corrections) const {
    // Moves this feature's landmarks in a copy, so a trial leaves working_ as it was. A point
    // outside the crop fails at once; otherwise the moved contour is measured again and compared
    // with the edited one.
    std::vector<Point2d> copy = working_.landmarks;
    for (std::size_t j = 0; j < indices.size(); ++j) {
      const std::size_t k = static_cast<std::size_t>(indices[j]);
      const Point2d moved{current_.edited[k].x + corrections[j].x, current_.edited[k].y + corrections[j].y};
      if (!Inside(moved)) return false;
      copy[k] = moved;
    }
    return ShapeKept(edited_feature, Read(copy, f), f);
  }

  const UhdFeatureGeometry& current_;
  std::span<const TemporalFeatureObservation> observations_;
  std::int32_t mode_;
  TemporalFeatureGeometryResult& working_;
};

bool ValidFraction(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

bool ValidInputs(const cv::Mat& image, const cv::Mat& map, std::int32_t mode,
                 const FeatureMotionSmoothing& s) {
  return mode >= 0 && mode <= 2 && ValidFraction(s.mouth) && ValidFraction(s.eye) && image.dims == 2 &&
         image.rows == kCropSize && image.cols == kCropSize && image.type() == CV_32FC3 && map.dims == 2 &&
         map.rows == kMapSize && map.cols == kMapSize && map.type() == CV_32FC1 && cv::checkRange(image) &&
         cv::checkRange(map);
}

Status Cancelled() { return Status::Error(StatusCode::kCancelled, kFeatureGeometryCancelledMessage); }

Status Stabilize(const UhdFeatureGeometry& current, const cv::Mat& image, const cv::Mat& map,
                 std::span<const TemporalFeatureObservation> observations, std::int32_t mode, bool suppressed,
                 TemporalFeatureGeometryResult& result, CancelState& cancel,
                 const FeatureMotionSmoothing& smoothing, const CancelCallback& callback) {
  if (cancel.Poll()) return Cancelled();
  if (!ValidInputs(image, map, mode, smoothing)) {
    return Status::Error(StatusCode::kInvalidArgument, kFeatureGeometryInvalidMessage);
  }
  TemporalFeatureGeometryResult working;
  working.image = image.clone();
  working.map = map.clone();
  working.landmarks.assign(current.edited.begin(), current.edited.end());
  const bool active = std::max(smoothing.mouth, smoothing.eye) > 0.0;
  const auto finish = [&]() {
    if (cancel.Poll()) return Cancelled();
    result = std::move(working);
    return Status::Ok();
  };
  if ((mode == 0 && !active) || suppressed || observations.empty()) return finish();

  // The corrector keeps a view of this copy and candidates point into it, so it must live until
  // the features are done.
  std::vector<TemporalFeatureObservation> sorted(observations.begin(), observations.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TemporalFeatureObservation& a, const TemporalFeatureObservation& b) {
                     return a.offset < b.offset;
                   });
  FeatureCorrector corrector(current, sorted, mode, working);
  std::vector<RegionWarp> warps;
  for (int f = 0; f < 3; ++f) {
    if (cancel.Poll()) return Cancelled();
    corrector.Run(f, f == 2 ? smoothing.mouth : smoothing.eye, warps);
  }
  if (warps.empty()) return finish();

  switch (ApplyRegionWarps(image, map, current.edited, warps, working, cancel)) {
    case WarpOutcome::kApplied: return finish();
    case WarpOutcome::kCancelled: return Cancelled();
    case WarpOutcome::kFallback: break;
  }
  // Tries again from the original inputs without the caller's smoothing. This needs a default
  // FeatureMotionSmoothing with both values 0; otherwise active would be set again and the
  // fallback could repeat without end.
  if (active) {
    return StabilizeTemporalFeatureGeometry(current, image, map, observations, mode, suppressed, result,
                                            callback, FeatureMotionSmoothing{});
  }
  // Returns copies of the inputs but keeps the counters, with changed regions now counted as
  // declined.
  TemporalFeatureGeometryResult unchanged;
  unchanged.image = image.clone();
  unchanged.map = map.clone();
  unchanged.landmarks.assign(current.edited.begin(), current.edited.end());
  unchanged.accepted_regions = working.accepted_regions;
  unchanged.declined_regions = working.declined_regions + working.changed_regions;
  unchanged.applied_fraction = working.applied_fraction;
  working = std::move(unchanged);
  return finish();
}

}  // namespace

double Closedness(double opening, int feature) {
  const double k = feature == 2 ? 1.5 : 2.0;
  return 1.0 - Ramp(opening, 0.75 * k, 1.25 * k);
}

// Openings are compared relative to width. A contour 100 px wide and 20 open that becomes 110 wide
// and 32 open passes the width test but fails the last one, with 0.2 against 0.29.
bool ShapeKept(const Feature& before, const Feature& after, int feature) {
  if (!before.valid || !after.valid) return false;
  const double ratio = after.width / before.width;
  return ratio >= 0.65 && ratio <= 1.55 &&
         std::abs(Closedness(before.opening, feature) - Closedness(after.opening, feature)) <= 0.5 &&
         std::abs(before.opening / before.width - after.opening / after.width) <= 0.08;
}

// A cancel is remembered, so the callback is not asked again after it. An exception from the
// callback counts as a cancel, and an empty callback does not cancel.
bool CancelState::Poll() {
  if (cancelled_) return true;
  try {
    cancelled_ = cancel_ && cancel_();
  } catch (...) {
    cancelled_ = true;
  }
  return cancelled_;
}

namespace {

// Measures width, axis, normal and opening; valid is set last, once the tests have passed.
// Limiting width to 4..230 px also keeps the division for axis away from 0.
Feature ReadFeature(std::span<const Point2d> points, int feature, bool inner_lip_test) {
  Feature out;
  if (points.size() != static_cast<std::size_t>(kLandmarkCount) || feature < 0 || feature > 2) return out;
  const FeatureLayout layout = Layout(feature);
  const int last = feature == 2 ? 107 : layout.ring_last;
  for (int i = layout.ring_first; i <= last; ++i) {
    if (!Inside(points[static_cast<std::size_t>(i)])) return out;
  }
  const cv::Point2d p0 = ToCv(points[static_cast<std::size_t>(layout.corner_a)]);
  const cv::Point2d p1 = ToCv(points[static_cast<std::size_t>(layout.corner_b)]);
  const double width = std::hypot(p1.x - p0.x, p1.y - p0.y);
  if (!(width >= 4.0 && width <= 230.0)) return out;
  out.centre = 0.5 * (p0 + p1);
  out.axis = (p1 - p0) / width;
  out.normal = cv::Point2d(-out.axis.y, out.axis.x);
  out.width = width;
  for (int k = 1; k <= 11; ++k) {
    const cv::Point2d gap = ToCv(points[static_cast<std::size_t>(layout.pair_base + k)]) -
                            ToCv(points[static_cast<std::size_t>(layout.pair_base + 24 - k)]);
    // The gap is taken along the normal, so a sideways shift within a pair does not count; the
    // widest pair gives the opening.
    out.opening = std::max(out.opening, std::abs(out.normal.dot(gap)));
  }
  if (out.opening > 1.2 * width) return Feature{};
  if (feature == 2 && inner_lip_test) {
    std::vector<cv::Point2f> outer;
    for (int i = 48; i <= 83; ++i) {
      const Point2d& p = points[static_cast<std::size_t>(i)];
      outer.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    }
    for (int i = 84; i <= 107; ++i) {
      const Point2d& p = points[static_cast<std::size_t>(i)];
      // The signed distance is negative outside the polygon, so a point of the second ring may lie
      // up to 3 px outside the first.
      if (cv::pointPolygonTest(outer, cv::Point2f(static_cast<float>(p.x), static_cast<float>(p.y)), true) <
          -3.0) {
        return Feature{};
      }
    }
  }
  out.valid = true;
  return out;
}

}  // namespace

Feature Read(std::span<const Point2d> points, int feature) { return ReadFeature(points, feature, true); }

// Skips the test of one mouth ring against the other; the trajectory code reads its contours this
// way.
Feature ReadContour(std::span<const Point2d> points, int feature) {
  return ReadFeature(points, feature, false);
}

// A product of factors, so a single 0 decides. Widths 100 and 65 give the ratio 0.65, halfway up
// the first ramp, and a factor of 0.5; ratios from 0.7 to 1.45 cost nothing. The order of a and b
// matters, since the ratio is b over a.
double Membership(const Feature& a, const Feature& b, int feature) {
  if (!a.valid || !b.valid) return 0.0;
  const double r = b.width / a.width;
  return (1.0 - std::abs(Closedness(a.opening, feature) - Closedness(b.opening, feature))) *
         Ramp(r, 0.6, 0.7) * (1.0 - Ramp(r, 1.45, 1.65)) *
         (1.0 - Ramp(std::abs(a.opening / a.width - b.opening / b.width), 0.064, 0.096));
}

}  // namespace feature_geometry

Status StabilizeTemporalFeatureGeometry(const UhdFeatureGeometry& current, const cv::Mat& image,
                                        const cv::Mat& map,
                                        std::span<const TemporalFeatureObservation> observations,
                                        std::int32_t mode, bool suppressed,
                                        TemporalFeatureGeometryResult& result, const CancelCallback& cancel,
                                        const FeatureMotionSmoothing& smoothing) {
  result = TemporalFeatureGeometryResult{};
  try {
    feature_geometry::CancelState state(cancel);
    return feature_geometry::Stabilize(current, image, map, observations, mode, suppressed, result, state,
                                       smoothing, cancel);
  } catch (const std::bad_alloc&) {
    result = TemporalFeatureGeometryResult{};
    return Status::Error(StatusCode::kInternal, kFeatureGeometryAllocationMessage);
  } catch (const std::exception& e) {
    result = TemporalFeatureGeometryResult{};
    return Status::Error(StatusCode::kInternal, e.what());
  }
}

}  // namespace quorbelix
