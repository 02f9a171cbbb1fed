/*
 * Fits a rotation, uniform scale and shift from reference to current landmarks while tolerating
 * outliers. FitEdgeFillSimilarity collects the landmarks visible in the current frame, tries many
 * two-point models through FitPairs, and keeps the one whose squared errors have the smallest
 * median. That model selects the inliers for a least-squares refit, and the result is accepted
 * only within limits on rotation, scale and residual. EdgeFillDetectionFromLandmarks stands apart
 * and builds a face detection from bare landmarks.
 */
#include "temporal/edge_fill_similarity.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace quorbelix {
namespace {

constexpr int kDraws = 256;
constexpr double kInlierScale = 3.7065;  // 2.5 x 1.4826
constexpr double kMaxRotationDegrees = 30.0;
// The two limits are reciprocal, so shrinking and enlarging are allowed by the same ratio.
constexpr double kMinScale = 0.75;
constexpr double kMaxScale = 4.0 / 3.0;
constexpr double kMaxResidual = 0.03;
// The scale limits allow for the rounding of the fit itself: a face scaled by exactly 0.75 fits
// to a scale a few units in the last place below it.
constexpr double kScaleRounding = 1e-12;

Point2d Mean(std::span<const Point2d> points, std::size_t first, std::size_t count) {
  Point2d m;
  for (std::size_t i = first; i < first + count; ++i) {
    m.x += points[i].x;
    m.y += points[i].y;
  }
  return {m.x / static_cast<double>(count), m.y / static_cast<double>(count)};
}

bool Finite(const Point2d& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Writes squared distances, parallel to `indices` rather than to the point arrays.
void Errors(const Similarity& s, std::span<const Point2d> reference, std::span<const Point2d> current,
            const std::vector<std::size_t>& indices, std::vector<double>& errors) {
  errors.resize(indices.size());
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const Point2d& r = reference[indices[k]];
    const Point2d& c = current[indices[k]];
    const double x = s.a * r.x - s.b * r.y + s.tx - c.x;
    const double y = s.b * r.x + s.a * r.y + s.ty - c.y;
    errors[k] = x * x + y * y;
  }
}

// Takes a copy because nth_element reorders it. The input must not be empty; an even count yields
// the upper middle value, the third smallest of four.
double Median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace

// The box is the bounding box of the points. With fewer than 67 points the five landmarks all sit
// at its centre.
FaceDetection EdgeFillDetectionFromLandmarks(std::span<const Point2d> points) {
  FaceDetection d;
  d.letterbox_scale = 1.0;
  d.letterbox_pad_x = 0.0;
  d.letterbox_pad_y = 0.0;
  d.input_width = kYuNetInputSide;
  d.input_height = kYuNetInputSide;
  if (points.empty()) return d;
  double min_x = points[0].x, max_x = points[0].x, min_y = points[0].y, max_y = points[0].y;
  for (const Point2d& p : points) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  d.x = min_x;
  d.y = min_y;
  d.width = max_x - min_x;
  d.height = max_y - min_y;
  d.score = 1.0;
  const Point2d centre{min_x + 0.5 * d.width, min_y + 0.5 * d.height};
  d.landmarks.fill(centre);
  if (points.size() >= 67) {
    Point2d eye0 = Mean(points, 0, 24);
    Point2d eye1 = Mean(points, 24, 24);
    // Ordered by x, so the left one in the image comes first whichever way the points are
    // numbered; the mouth points below follow suit.
    if (eye1.x < eye0.x) std::swap(eye0, eye1);
    Point2d mouth0 = points[48];
    Point2d mouth1 = points[66];
    if (mouth1.x < mouth0.x) std::swap(mouth0, mouth1);
    const Point2d middle{(eye0.x + eye1.x + mouth0.x + mouth1.x) / 4.0,
                         (eye0.y + eye1.y + mouth0.y + mouth1.y) / 4.0};
    d.landmarks = {eye0, eye1, middle, mouth0, mouth1};
  }
  return d;
}

// Closed-form least squares around the two centroids. Reference (0,0), (2,0) and current (5,5),
// (5,9) give s1 = 0, s2 = 4, norm = 2, hence a = 0, b = 2 and a shift of (5,5): a quarter turn at
// twice the size. `out` is written only on success.
bool FitPairs(std::span<const Point2d> reference, std::span<const Point2d> current,
              std::span<const std::size_t> indices, Similarity& out) {
  if (indices.size() < 2) return false;
  Point2d cr;
  Point2d cc;
  for (std::size_t i : indices) {
    cr.x += reference[i].x;
    cr.y += reference[i].y;
    cc.x += current[i].x;
    cc.y += current[i].y;
  }
  const double n = static_cast<double>(indices.size());
  cr = {cr.x / n, cr.y / n};
  cc = {cc.x / n, cc.y / n};
  double s1 = 0.0, s2 = 0.0, norm = 0.0;
  for (std::size_t i : indices) {
    const double dx = reference[i].x - cr.x, dy = reference[i].y - cr.y;
    const double ex = current[i].x - cc.x, ey = current[i].y - cc.y;
    s1 += ex * dx + ey * dy;
    s2 += ey * dx - ex * dy;
    norm += dx * dx + dy * dy;
  }
  // Coinciding reference points leave rotation and scale undefined; the negated test also catches
  // NaN.
  if (!(norm > 1e-9)) return false;
  Similarity s;
  s.a = s1 / norm;
  s.b = s2 / norm;
  s.tx = cc.x - s.a * cr.x + s.b * cr.y;
  s.ty = cc.y - s.b * cr.x - s.a * cr.y;
  if (!std::isfinite(s.a) || !std::isfinite(s.b) || !std::isfinite(s.tx) || !std::isfinite(s.ty))
    return false;
  out = s;
  return true;
}

bool FitEdgeFillSimilarity(std::span<const Point2d> reference, std::span<const Point2d> current, int width,
                           int height, std::array<double, 4>& similarity, double& residual) {
  residual = 0.0;
  if (reference.size() <= 144 || reference.size() != current.size()) return false;
  const double face_width =
      std::hypot(reference[144].x - reference[108].x, reference[144].y - reference[108].y);
  if (!std::isfinite(face_width) || !(face_width > 0.0)) return false;

  std::vector<std::size_t> indices;
  // Selects by position in the current frame, so landmarks cut off by its border do not steer the
  // fit.
  const auto collect = [&](double margin) {
    indices.clear();
    for (std::size_t i = 0; i < current.size(); ++i) {
      const Point2d& c = current[i];
      const double inside = std::min({c.x, width - 1 - c.x, c.y, height - 1 - c.y});
      if (inside >= margin && Finite(reference[i])) indices.push_back(i);
    }
  };
  // Prefers landmarks a tenth of a face width inside the frame; if fewer than 20 qualify, any
  // inside it will do.
  collect(0.1 * face_width);
  if (indices.size() < 20) collect(0.0);
  const std::size_t n = indices.size();
  if (n < 8) return false;

  std::vector<double> errors;
  Similarity best;
  double best_median = 0.0;
  bool found = false;
  for (int j = 0; j < kDraws; ++j) {
    const std::size_t i1 = (37u * static_cast<std::size_t>(j)) % n;
    // The offset from i1 is 1..n-1, so the two points always differ: n = 20 and j = 1 give i1 = 17
    // and i2 = 2. The fixed sequence makes equal input give equal results.
    const std::size_t i2 = (i1 + 1 + (101u * static_cast<std::size_t>(j) + 17u) % (n - 1)) % n;
    const std::size_t pair[2] = {indices[i1], indices[i2]};
    Similarity s;
    if (!FitPairs(reference, current, pair, s)) continue;
    Errors(s, reference, current, indices, errors);
    const double median = Median(errors);
    if (!found || median < best_median) {
      best = s;
      best_median = median;
      found = true;
    }
  }
  if (!found) return false;

  // Inlier radius in pixels, widened for small n: n = 52 and a median of 4 give 3.7065 x 1.1 x 2 =
  // 8.15. The floor keeps the radius above zero when the best model fits exactly.
  const double sigma =
      kInlierScale * (1.0 + 5.0 / static_cast<double>(n - 2)) * std::sqrt(std::max(best_median, 1e-12));
  Errors(best, reference, current, indices, errors);
  std::vector<std::size_t> inliers;
  for (std::size_t k = 0; k < n; ++k) {
    if (errors[k] <= sigma * sigma) inliers.push_back(indices[k]);
  }
  // With too few inliers the two-point model stands.
  if (inliers.size() >= 8) {
    Similarity refit;
    if (FitPairs(reference, current, inliers, refit)) best = refit;
  }
  Errors(best, reference, current, indices, errors);
  // The median covers all collected landmarks, not just the inliers; 16 square pixels at a face
  // width of 200 give 4 / 200 = 0.02.
  residual = std::sqrt(Median(errors)) / face_width;
  const double rotation = std::atan2(best.b, best.a) * 180.0 / std::numbers::pi;
  const double scale = std::hypot(best.a, best.b);
  const bool accepted = std::fabs(rotation) <= kMaxRotationDegrees &&
                        scale >= kMinScale * (1.0 - kScaleRounding) &&
                        scale <= kMaxScale * (1.0 + kScaleRounding) && residual <= kMaxResidual;
  // On rejection `similarity` stays untouched, although `residual` is already set.
  if (accepted) similarity = {best.a, best.b, best.tx, best.ty};
  return accepted;
}

}  // namespace quorbelix
