/*
 * Applies small landmark corrections to a crop image and its coarser map by backward warping.
 * BuildRegionWarp turns one feature's corrections into a RegionWarp and writes the full-strength
 * targets into the shared working result; it has to run before ApplyRegionWarps, which takes the
 * finished warps together. That function merges them into one field of output-to-source offsets,
 * looks for a fraction of it that neither folds nor moves the solved landmarks too far, and only
 * then resamples. The field exists in single precision for the checks and the map, and in double
 * precision for the crop samples.
 */
#include "temporal/feature_region_warp.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "detail/features/uhd_feature_shapes.h"

namespace quorbelix::feature_geometry {

// The last pixel's coordinate still counts as inside, while NaN and infinity do not. Invert
// depends on this before it casts a position to cell indices.
bool InsideCrop(const cv::Point2d& p) {
  constexpr double kLast = kCropSize - 1;
  return std::isfinite(p.x) && std::isfinite(p.y) && p.x >= 0.0 && p.x <= kLast && p.y >= 0.0 && p.y <= kLast;
}

namespace {

constexpr int kLast = kCropSize - 1;

cv::Point2f ToFloat(const cv::Point2d& p) { return {static_cast<float>(p.x), static_cast<float>(p.y)}; }

// The value of one warp at pixel p with its fall-off; fall 0 outside its rectangle.
cv::Point2d WarpValue(const RegionWarp& warp, int x, int y, double& fall) {
  fall = 0.0;
  if (!warp.roi.contains(cv::Point(x, y))) return {0.0, 0.0};
  const cv::Point2f pf(static_cast<float>(x), static_cast<float>(y));
  // The signed distance is positive inside the hull and negative outside, so fall stays 1 within
  // the hull and reaches 0 at margin pixels beyond it.
  const double dist = cv::pointPolygonTest(warp.hull, pf, true);
  fall = 1.0 - Smoothstep(-dist / warp.margin);
  if (fall <= 0.0) return {0.0, 0.0};
  double centre_weight = 1.0;
  if (warp.has_centre) {
    const double ring = cv::pointPolygonTest(warp.eye_ring, pf, true);
    // The centre target has no say until 1.5 pixels inside the ring and full weight from 3 pixels
    // inwards, so the ring's own edge follows the ring targets alone.
    centre_weight = Smoothstep((ring - 1.5) / 1.5);
  }
  cv::Point2d sum(0.0, 0.0);
  double weights = 0.0;
  // Without a centre this index is one past the end, so it matches no target and each keeps weight
  // 1.
  const std::size_t centre = warp.has_centre ? warp.targets.size() - 1 : warp.targets.size();
  for (std::size_t k = 0; k < warp.targets.size(); ++k) {
    const double wk = k == centre ? centre_weight : 1.0;
    // This has to come before the exact-hit return, or a centre with weight 0 would still dictate
    // the offset at its own position.
    if (wk == 0.0) continue;
    const cv::Point2d d = warp.targets[k] - cv::Point2d(x, y);
    const double d2 = d.dot(d);
    // The weight below stays finite at distance 0, so neighbouring targets would still blend in;
    // returning here gives the target its own offset exactly, apart from the fall-off.
    if (d2 < 1e-8) return warp.back_displacements[k] * fall;
    // Influence drops with about the fourth power of distance: 0.5 pixels away gives 1 / 0.5^2 =
    // 4, 1.5 pixels away gives 1 / 2.5^2 = 0.16.
    const double w = wk / ((d2 + 0.25) * (d2 + 0.25));
    sum += w * warp.back_displacements[k];
    weights += w;
  }
  return weights > 0.0 ? sum * (fall / weights) : cv::Point2d(0.0, 0.0);
}

// Fills the single- and double-precision backward fields; false when cancelled.
bool BuildField(const std::vector<RegionWarp>& warps, cv::Mat& field32, cv::Mat& field64,
                CancelState& cancel) {
  for (int y = 0; y < kCropSize; ++y) {
    if (y % 16 == 0 && cancel.Poll()) return false;
    auto* row32 = field32.ptr<cv::Vec2f>(y);
    auto* row64 = field64.ptr<cv::Vec2d>(y);
    for (int x = 0; x < kCropSize; ++x) {
      double best_fall = 0.0;
      cv::Point2d best(0.0, 0.0);
      for (const RegionWarp& warp : warps) {
        if (!warp.roi.contains(cv::Point(x, y))) continue;
        double fall = 0.0;
        const cv::Point2d value = WarpValue(warp, x, y, fall);
        // Where regions overlap, the warp with the larger fall-off takes the pixel outright and
        // offsets are not summed; on a tie the earlier warp in the list keeps it.
        if (fall > best_fall) {
          best_fall = fall;
          best = value;
        }
      }
      if (std::hypot(best.x, best.y) < 1e-6) continue;
      const double sx = x + best.x;
      const double sy = y + best.y;
      // A pixel whose source would lie outside the crop keeps the zero offset that both fields
      // were initialised with.
      if (!(sx >= 0.0 && sx <= kLast && sy >= 0.0 && sy <= kLast)) continue;
      row64[x] = cv::Vec2d(best.x, best.y);
      row32[x] = cv::Vec2f(static_cast<float>(best.x), static_cast<float>(best.y));
    }
  }
  return true;
}

// A NaN determinant fails these comparisons and is therefore rejected like a fold.
bool DeterminantInRange(float d) { return d >= 0.3f && d <= 3.0f; }

// Every cell's four corner determinants of p -> p + F(p) lie in [0.3, 3]; false on a fold or
// cancellation.
bool FoldFree(const cv::Mat& f, CancelState& cancel) {
  for (int i = 0; i < kLast; ++i) {
    if (i % 16 == 0 && cancel.Poll()) return false;
    const auto* top = f.ptr<cv::Vec2f>(i);
    const auto* bottom = f.ptr<cv::Vec2f>(i + 1);
    for (int j = 0; j < kLast; ++j) {
      const cv::Vec2f a = top[j], b = top[j + 1], c = bottom[j], e = bottom[j + 1];
      // Each determinant pairs the horizontal and vertical edge differences that meet at one
      // corner. If b's x offset is 0.8 below a's and the other differences are 0, d0 is 0.2 and
      // the field is rejected.
      const float d0 = (1.0f + b[0] - a[0]) * (1.0f + c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]);
      const float d1 = (1.0f + b[0] - a[0]) * (1.0f + e[1] - b[1]) - (e[0] - b[0]) * (b[1] - a[1]);
      const float d2 = (1.0f + e[0] - c[0]) * (1.0f + c[1] - a[1]) - (e[1] - c[1]) * (c[0] - a[0]);
      const float d3 = (1.0f + e[0] - c[0]) * (1.0f + e[1] - b[1]) - (e[1] - c[1]) * (e[0] - b[0]);
      if (!DeterminantInRange(d0) || !DeterminantInRange(d1) || !DeterminantInRange(d2) ||
          !DeterminantInRange(d3)) {
        return false;
      }
    }
  }
  return true;
}

// Solves h + F(h) = target by Newton's method from start, with F bilinear in its cell.
bool Invert(const cv::Mat& f, const cv::Point2d& target, cv::Point2d start, cv::Point2d& solution) {
  cv::Point2d h = start;
  for (int evaluation = 0; evaluation < 12; ++evaluation) {
    if (!InsideCrop(h)) return false;
    // Capping the cell index keeps x0 + 1 valid on the last column: there x0 is kLast - 1 and fx
    // becomes 1.
    const int x0 = std::min(static_cast<int>(h.x), kLast - 1);
    const int y0 = std::min(static_cast<int>(h.y), kLast - 1);
    const double fx = h.x - x0;
    const double fy = h.y - y0;
    const cv::Vec2f a = f.at<cv::Vec2f>(y0, x0), b = f.at<cv::Vec2f>(y0, x0 + 1);
    const cv::Vec2f c = f.at<cv::Vec2f>(y0 + 1, x0), e = f.at<cv::Vec2f>(y0 + 1, x0 + 1);
    cv::Point2d value, ddx, ddy;
    for (int k = 0; k < 2; ++k) {
      const double v =
          (1 - fx) * (1 - fy) * a[k] + fx * (1 - fy) * b[k] + (1 - fx) * fy * c[k] + fx * fy * e[k];
      // gx and gy are the exact partial derivatives of the bilinear value in this cell; Newton's
      // step needs them for the Jacobian.
      const double gx = (1 - fy) * (b[k] - a[k]) + fy * (e[k] - c[k]);
      const double gy = (1 - fx) * (c[k] - a[k]) + fx * (e[k] - b[k]);
      (k == 0 ? value.x : value.y) = v;
      (k == 0 ? ddx.x : ddx.y) = gx;
      (k == 0 ? ddy.x : ddy.y) = gy;
    }
    const cv::Point2d residual = h + value - target;
    if (std::hypot(residual.x, residual.y) < 1e-5) {
      solution = h;
      return true;
    }
    const double j00 = 1.0 + ddx.x, j01 = ddy.x, j10 = ddx.y, j11 = 1.0 + ddy.y;
    const double det = j00 * j11 - j01 * j10;
    // These are the limits FoldFree applies at cell corners, tested here at the current point;
    // they also keep the division below away from zero.
    if (!(det >= 0.3 && det <= 3.0)) return false;
    // Subtracts the inverse 2 x 2 Jacobian times the residual. A step that leaves the crop is
    // caught by InsideCrop in the next round.
    h -= cv::Point2d((j11 * residual.x - j01 * residual.y) / det,
                     (-j10 * residual.x + j00 * residual.y) / det);
  }
  return false;
}

// Predicate for one strength of the warp, handed to LargestFraction and then called directly. It
// holds references, so the field, the warps and the working landmarks must outlive it, and the
// landmarks must keep their full-strength targets until the last call.
class WarpCheck {
 public:
  WarpCheck(const cv::Mat& field, std::span<const Point2d> edited, const std::vector<RegionWarp>& warps,
            const std::vector<Point2d>& working, CancelState& cancel)
      : field_(field), edited_(edited), warps_(warps), working_(working), cancel_(cancel) {}

  // Runs the check at fraction t, leaving the scaled field and the solved landmarks behind.
  bool operator()(double t) {
    if (cancel_.cancelled()) return false;
    // At fraction 1 this shares the buffer of field_ instead of copying it, so scaled must not be
    // written to.
    scaled = t == 1.0 ? field_ : field_ * t;
    if (!FoldFree(scaled, cancel_)) return false;
    landmarks = working_;
    for (std::size_t k = 0; k < landmarks.size() && k < edited_.size(); ++k) {
      const cv::Point2d e(edited_[k].x, edited_[k].y);
      if (!InsideCrop(e)) continue;
      const cv::Point2d w(working_[k].x, working_[k].y);
      // The guess lies the same fraction of the way from the edited landmark to its full target,
      // so Newton starts close to the solution.
      const cv::Point2d start = t == 1.0 ? w : e + (w - e) * t;
      cv::Point2d h;
      // Solves for the output position that reads from the edited landmark, which is where that
      // landmark ends up. One failed solve, or a move beyond about 1.5 pixels, rejects the whole
      // fraction.
      if (!Invert(scaled, e, start, h) || std::hypot(h.x - e.x, h.y - e.y) > 1.5001) return false;
      landmarks[k] = Point2d{h.x, h.y};
    }
    for (const RegionWarp& warp : warps_) {
      if (!ShapeKept(Read(edited_, warp.feature), Read(landmarks, warp.feature), warp.feature)) return false;
    }
    return true;
  }

  cv::Mat scaled;
  std::vector<Point2d> landmarks;

 private:
  const cv::Mat& field_;
  std::span<const Point2d> edited_;
  const std::vector<RegionWarp>& warps_;
  const std::vector<Point2d>& working_;
  CancelState& cancel_;
};

// Resamples the crop where the scaled field moves a pixel; false when cancelled.
bool ResampleCrop(const cv::Mat& image, const cv::Mat& scaled, const cv::Mat& field64, double t,
                  TemporalFeatureGeometryResult& working, CancelState& cancel) {
  for (int y = 0; y < kCropSize; ++y) {
    if (y % 16 == 0 && cancel.Poll()) return false;
    const auto* moved = scaled.ptr<cv::Vec2f>(y);
    const auto* exact = field64.ptr<cv::Vec2d>(y);
    auto* out = working.image.ptr<cv::Vec3f>(y);
    for (int x = 0; x < kCropSize; ++x) {
      // Skipped pixels are not written, so working.image must already hold the crop; it must not
      // share its buffer with image, which is still being read for later pixels.
      if (moved[x][0] == 0.0f && moved[x][1] == 0.0f) continue;
      // The offset comes from the double-precision field times t, while the single-precision one
      // only decides whether the pixel moves.
      const cv::Point2d d(t * exact[x][0], t * exact[x][1]);
      const double sx = std::clamp(x + d.x, 0.0, static_cast<double>(kLast));
      const double sy = std::clamp(y + d.y, 0.0, static_cast<double>(kLast));
      const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
      const int x1 = std::min(x0 + 1, kLast), y1 = std::min(y0 + 1, kLast);
      const float fx = static_cast<float>(sx - x0), fy = static_cast<float>(sy - y0);
      const cv::Vec3f top = image.at<cv::Vec3f>(y0, x0) * (1.0f - fx) + image.at<cv::Vec3f>(y0, x1) * fx;
      const cv::Vec3f bottom = image.at<cv::Vec3f>(y1, x0) * (1.0f - fx) + image.at<cv::Vec3f>(y1, x1) * fx;
      out[x] = top * (1.0f - fy) + bottom * fy;
      ++working.moved_pixels;
      working.max_generator_px = std::max(working.max_generator_px, std::hypot(d.x, d.y));
    }
  }
  return true;
}

// Resamples the 64 x 64 map by the scaled field read at each cell centre; false when cancelled.
bool ResampleMap(const cv::Mat& map, const cv::Mat& scaled, TemporalFeatureGeometryResult& working,
                 CancelState& cancel) {
  constexpr int kMapLast = kMapSize - 1;
  for (int y = 0; y < kMapSize; ++y) {
    if (y % 8 == 0 && cancel.Poll()) return false;
    for (int x = 0; x < kMapSize; ++x) {
      // Converts a cell centre to crop pixels: cell 0 spans pixels 0 to 7, and its centre is 0.5 *
      // 8 - 0.5 = 3.5.
      const cv::Point2d f = uhd::SampleClamped(scaled, (x + 0.5) * 8.0 - 0.5, (y + 0.5) * 8.0 - 0.5);
      if (f.x == 0.0 && f.y == 0.0) continue;
      // Crop offsets become cell offsets, so 4 pixels are half a cell.
      const double sx = std::clamp(x + f.x / 8.0, 0.0, static_cast<double>(kMapLast));
      const double sy = std::clamp(y + f.y / 8.0, 0.0, static_cast<double>(kMapLast));
      const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
      const int x1 = std::min(x0 + 1, kMapLast), y1 = std::min(y0 + 1, kMapLast);
      const double fx = sx - x0, fy = sy - y0;
      const double top = map.at<float>(y0, x0) * (1 - fx) + map.at<float>(y0, x1) * fx;
      const double bottom = map.at<float>(y1, x0) * (1 - fx) + map.at<float>(y1, x1) * fx;
      working.map.at<float>(y, x) = static_cast<float>(top * (1 - fy) + bottom * fy);
    }
  }
  return true;
}

}  // namespace

// Expects one correction per index, with the outer contour first and in ring order, because
// eye_ring is later tested as a polygon.
RegionWarp BuildRegionWarp(int feature, const std::vector<int>& indices, const Feature& edited_feature,
                           std::span<const Point2d> edited, const std::vector<cv::Point2d>& corrections,
                           TemporalFeatureGeometryResult& working) {
  RegionWarp warp;
  warp.feature = feature;
  warp.has_centre = feature < 2 && indices.size() == 25;
  const std::size_t outer = feature < 2 ? 24 : 36;
  std::vector<cv::Point2f> hull_input;
  for (std::size_t j = 0; j < indices.size(); ++j) {
    const Point2d& e = edited[static_cast<std::size_t>(indices[j])];
    const cv::Point2d target = cv::Point2d(e.x, e.y) + corrections[j];
    if (j < outer) {
      // The hull takes both the old and the corrected contour, so the warp covers where the
      // feature was as well as where it goes. Points after the outer contour steer the warp
      // without widening the hull.
      hull_input.push_back(ToFloat({e.x, e.y}));
      hull_input.push_back(ToFloat(target));
      if (feature < 2) warp.eye_ring.push_back(ToFloat(target));
    }
    warp.targets.push_back(target);
    // Negated because the field maps output to source: a correction of (1, 0) makes the target
    // read one pixel to its left, where the edited point lies.
    warp.back_displacements.push_back(-corrections[j]);
    working.landmarks[static_cast<std::size_t>(indices[j])] = Point2d{target.x, target.y};
  }
  cv::convexHull(hull_input, warp.hull);
  // A width of 75 gives a margin of 6, while 30 is raised to 4 and 120 is cut to 8.
  warp.margin = std::clamp(0.08 * edited_feature.width, 4.0, 8.0);
  const int m = static_cast<int>(std::ceil(warp.margin));
  const cv::Rect bounds = cv::boundingRect(warp.hull);
  warp.roi =
      uhd::ClipToCrop(cv::Rect(bounds.x - m, bounds.y - m, bounds.width + 2 * m, bounds.height + 2 * m));
  ++working.changed_regions;
  return warp;
}

// Only kApplied leaves a complete result in working. After kFallback its landmarks still hold the
// unscaled targets, and a cancellation during resampling leaves the image or map partly written.
WarpOutcome ApplyRegionWarps(const cv::Mat& image, const cv::Mat& map, std::span<const Point2d> edited,
                             const std::vector<RegionWarp>& warps, TemporalFeatureGeometryResult& working,
                             CancelState& cancel) {
  cv::Mat field32 = cv::Mat::zeros(kCropSize, kCropSize, CV_32FC2);
  cv::Mat field64 = cv::Mat::zeros(kCropSize, kCropSize, CV_64FC2);
  if (!BuildField(warps, field32, field64, cancel)) return WarpOutcome::kCancelled;
  WarpCheck check(field32, edited, warps, working.landmarks, cancel);
  const double t = cancel.cancelled() ? 0.0 : LargestFraction(check);
  if (cancel.cancelled()) return WarpOutcome::kCancelled;
  // The check runs again at t so that scaled and landmarks belong to the chosen fraction,
  // whichever one the search tried last. It also returns false on cancellation, hence the second
  // look at cancel.
  if (!(t > 0.0) || !check(t)) return cancel.cancelled() ? WarpOutcome::kCancelled : WarpOutcome::kFallback;
  working.applied_fraction = t;
  working.displacement = check.scaled.clone();
  // This overwrites the landmarks that check refers to, so check must not be called after it.
  working.landmarks = check.landmarks;
  if (!ResampleCrop(image, check.scaled, field64, t, working, cancel)) return WarpOutcome::kCancelled;
  if (!ResampleMap(map, check.scaled, working, cancel)) return WarpOutcome::kCancelled;
  return WarpOutcome::kApplied;
}

}  // namespace quorbelix::feature_geometry
