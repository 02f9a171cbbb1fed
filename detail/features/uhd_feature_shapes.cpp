/*
 * Builds lip curves and two-channel displacement maps, and tests those maps for folding and
 * overstretching. Point constraints go through SolveFeatureMapWeights, which fits a thin-plate
 * spline, and EvaluateFeatureMap then writes that spline into a rectangle over a copy of a base
 * map. Both steps need the same centre and scale. FeatureMapValues lets the evaluation start
 * early: after Publish, Fill makes pieces and Serve copies or completes them, sharing progress
 * through atomic claims and flags. SolveHarmonic instead fills free cells from the fixed cells
 * around them, and BoundedSamplingMap judges a map cell by cell.
 */
#include "detail/features/uhd_feature_shapes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "detail/flow/flow_scratch.h"
#include "imaging/all_finite.h"
#include "imaging/cpu_features.h"
#include "imaging/polygon_distance.h"
#include "imaging/row_blocks.h"

namespace quorbelix::uhd {
namespace {

float Norm(cv::Point2f v) { return std::sqrt(v.x * v.x + v.y * v.y); }

// A lip frame: centre, unit axis from corner 0 to corner 18, and the axis turned by 90 degrees.
struct Frame {
  cv::Point2f centre;
  cv::Point2f axis;
  cv::Point2f normal;
  // Signed distances in pixels from the frame's centre. With corners at (100, 200) and (180, 200)
  // the corners lie at -40 and 40 along, and the point (140, 210) lies at 0 along and 10 across,
  // so across grows down the image for a level mouth.
  float Along(cv::Point2f p) const { return axis.dot(p - centre); }
  float Across(cv::Point2f p) const { return normal.dot(p - centre); }
};

Frame MakeFrame(cv::Point2f a, cv::Point2f b) {
  Frame f;
  f.centre = (a + b) * 0.5f;
  const cv::Point2f d = b - a;
  const float length = Norm(d);
  // Up to a length of 0.001 the inverse stays fixed instead of growing without bound. Coincident
  // corners then give a zero axis and normal, so Along and Across return 0 for finite points
  // rather than NaN.
  const float inverse = length > 0.001f ? 1.0f / length : 999.99994f;
  f.axis = d * inverse;
  f.normal = cv::Point2f(-f.axis.y, f.axis.x);
  return f;
}

// The outer lip points of one side in a frame, as (along, across) sorted by along.
std::vector<std::pair<float, float>> LipLine(const std::vector<cv::Point2f>& outer, int side,
                                             const Frame& frame) {
  // Both sides include both corners, hence 19 points for either one.
  std::vector<std::pair<float, float>> line;
  line.reserve(19);
  for (int k = 0; k <= 18; ++k) {
    // Side 1 walks 18, 19, ... 35 and wraps to 0 at k = 18, so outer must hold 36 points.
    const int index = side == 0 ? k : (18 + k) % 36;
    const cv::Point2f p = outer[static_cast<std::size_t>(index)];
    line.emplace_back(frame.Along(p), frame.Across(p));
  }
  // Side 1 runs from corner 18 back to corner 0, so its points arrive in roughly descending order
  // and have to be turned round. The stable sort keeps points with equal along in contour order,
  // which makes the result repeatable.
  std::stable_sort(line.begin(), line.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return line;
}

float Interpolate(const std::vector<std::pair<float, float>>& line, float t) {
  return InterpolateHeld(line, t, 1e-6f);
}

}  // namespace

// Both ends are included: 108 to 144 gives 37 points. The indices are not checked against the
// span, so the caller tests its size first.
std::vector<cv::Point2f> LandmarkContour(std::span<const Point2d> points, int first, int last) {
  std::vector<cv::Point2f> contour;
  for (int i = first; i <= last; ++i) {
    contour.emplace_back(static_cast<float>(points[static_cast<std::size_t>(i)].x),
                         static_cast<float>(points[static_cast<std::size_t>(i)].y));
  }
  return contour;
}

// A rectangle with no pixel in the crop becomes the zero rectangle, so loops over its rows and
// columns do nothing.
cv::Rect ClipToCrop(const cv::Rect& rect) {
  const cv::Rect clipped = rect & cv::Rect(0, 0, kUhdCropSize, kUhdCropSize);
  return clipped.area() > 0 ? clipped : cv::Rect();
}

// The size test comes first because the contour reads landmarks 108 to 144. The area is that of
// the polygon closed from the last point back to the first, and 400 square pixels is the area of a
// 20 x 20 square.
bool HasCheekGeometry(const UhdFeatureGeometry& geometry) {
  if (geometry.source.size() != static_cast<std::size_t>(kUhdLandmarkCount)) return false;
  return std::abs(cv::contourArea(LandmarkContour(geometry.source, 108, 144))) >= 400.0;
}

// Fills seven lines of 13 points across the mouth. Point k of the inner contour is paired with
// point 24 - k on the other side, and an affine fit estimates how large the photographed gap
// between such a pair is after the edit. If either inner contour does not have 24 points, the
// bands are left as they were initialised.
ApertureBands::ApertureBands(const UhdFeatureGeometry& geometry, const Region& region) {
  const Feature& moved = region.moved;
  const Feature& source = region.source;
  if (moved.inner.size() != 24 || source.inner.size() != 24) return;
  // The identity remains when the landmark sets are incomplete, the cheek contour is too small or
  // the fit fails; the photographed gap then counts at its source size.
  cv::Matx22d jacobian = cv::Matx22d::eye();
  if (HasCheekGeometry(geometry) && geometry.neutral.size() == geometry.source.size() &&
      geometry.edited.size() == geometry.source.size()) {
    const double w = source.width;
    const std::vector<Point2d> moved_points = MovedLandmarks(geometry);
    // Sixteen landmarks drive the least-squares fit from source to moved positions, far more than
    // the three coefficients per output coordinate need, so one badly placed point cannot fix the
    // result alone.
    std::vector<int> indices = {0, 12, 24, 36};
    for (int i = 185; i <= 196; ++i) indices.push_back(i);
    cv::Mat a(static_cast<int>(indices.size()), 3, CV_64F);
    cv::Mat b(static_cast<int>(indices.size()), 2, CV_64F);
    for (int r = 0; r < a.rows; ++r) {
      const Point2d& s = geometry.source[static_cast<std::size_t>(indices[static_cast<std::size_t>(r)])];
      const Point2d& m = moved_points[static_cast<std::size_t>(indices[static_cast<std::size_t>(r)])];
      // Centring on the mouth and dividing by its width brings these columns near the size of the
      // column of ones, which keeps the system well conditioned. The division by w is carried into
      // the matrix at the end.
      a.at<double>(r, 0) = (s.x - source.centre.x) / w;
      a.at<double>(r, 1) = (s.y - source.centre.y) / w;
      a.at<double>(r, 2) = 1.0;
      b.at<double>(r, 0) = m.x;
      b.at<double>(r, 1) = m.y;
    }
    cv::Mat x;
    if (cv::solve(a, b, x, cv::DECOMP_SVD) && cv::checkRange(x)) {
      // Rows of x are the coefficients and columns the output coordinates, so the linear part is
      // transposed here. A pure doubling solves to 2w on the diagonal, and dividing by w gives 2.
      // The translation in row 2 is dropped because the matrix is applied to differences between
      // points.
      const cv::Matx22d fit(x.at<double>(0, 0) / w, x.at<double>(1, 0) / w, x.at<double>(0, 1) / w,
                            x.at<double>(1, 1) / w);
      // Tested again after the division, since a very small w can make a finite solution overflow.
      if (std::isfinite(fit(0, 0)) && std::isfinite(fit(0, 1)) && std::isfinite(fit(1, 0)) &&
          std::isfinite(fit(1, 1))) {
        jacobian = fit;
      }
    }
  }
  for (int k = 0; k <= 12; ++k) {
    const cv::Point2f u = moved.inner[static_cast<std::size_t>(k)];
    // The remainder maps k = 0 to point 0, and k = 12 meets itself, so both lines share their end
    // points at the two corners.
    const cv::Point2f l = moved.inner[static_cast<std::size_t>((24 - k) % 24)];
    // The fraction of the moved gap given to either side. At the two corners u equals l, so its
    // value has no effect there.
    float b = 0.5f;
    if (k != 0 && k != 12) {
      float gap = 0.0f;
      // A source mouth open by at most one pixel counts as closed: gap stays 0, b becomes 0 for a
      // moved gap above 1e-5, and the aperture spans the whole moved opening.
      if (source.opening > 1.0f) {
        const cv::Point2f d =
            source.inner[static_cast<std::size_t>(24 - k)] - source.inner[static_cast<std::size_t>(k)];
        const cv::Vec2d jd = jacobian * cv::Vec2d(d.x, d.y);
        gap = static_cast<float>(std::sqrt(jd[0] * jd[0] + jd[1] * jd[1]));
      }
      const float m = Norm(l - u);
      // Half of the photographed gap goes to each side and the rest stays between the aperture
      // lines. With gap 6 and m 12, b is 0.25: both lines move 3 pixels inward and leave 6 between
      // them. With gap at or above m, b is 0.5 and the lines meet in the middle.
      b = m <= 1e-5f ? 0.5f : 0.5f * std::min(gap / m, 1.0f);
    }
    const cv::Point2f su = source.inner[static_cast<std::size_t>(k)];
    const cv::Point2f sl = source.inner[static_cast<std::size_t>((24 - k) % 24)];
    const auto at = static_cast<std::size_t>(k);
    bands[kMovedUpper][at] = u;
    bands[kMovedLower][at] = l;
    bands[kApertureUpper][at] = u + (l - u) * b;
    bands[kApertureLower][at] = l + (u - l) * b;
    bands[kPhotoUpper][at] = su;
    bands[kPhotoLower][at] = sl;
    bands[kPhotoMid][at] = (su + sl) * 0.5f;
  }
}

// Takes the moved inner contour and pulls its points toward the moved outer line wherever the lip
// has become more than twice as thick as in the source. The two corners, points 0 and 12, are
// unchanged, and a contour of the wrong length gives the moved inner contour back as it is.
std::vector<cv::Point2f> PhotographedLipEdge(const Region& region) {
  const Feature& moved = region.moved;
  const Feature& source = region.source;
  std::vector<cv::Point2f> edge = moved.inner;
  if (moved.outer.size() != 36 || moved.inner.size() != 24 || source.outer.size() != 36 ||
      source.inner.size() != 24) {
    return edge;
  }
  const Frame mf = MakeFrame(moved.outer[0], moved.outer[18]);
  const Frame sf = MakeFrame(source.outer[0], source.outer[18]);
  // The summed heights of the two halves tell whether the inner and outer contours run round the
  // mouth the same way. Corners are left out, and the halves compared have equal counts (11 and
  // 11, 17 and 17), so sums serve as well as means.
  float inner_first = 0.0f;
  float inner_second = 0.0f;
  for (int i = 1; i <= 11; ++i) inner_first += mf.Across(moved.inner[static_cast<std::size_t>(i)]);
  for (int i = 13; i <= 23; ++i) inner_second += mf.Across(moved.inner[static_cast<std::size_t>(i)]);
  float outer_first = 0.0f;
  float outer_second = 0.0f;
  for (int i = 1; i <= 17; ++i) outer_first += mf.Across(moved.outer[static_cast<std::size_t>(i)]);
  for (int i = 19; i <= 35; ++i) outer_second += mf.Across(moved.outer[static_cast<std::size_t>(i)]);
  const bool same = (inner_first > inner_second && outer_first > outer_second) ||
                    (inner_first < inner_second && outer_first < outer_second);
  // Equal sums fail both comparisons and are treated as contours running opposite ways.
  const int first_side = same ? 0 : 1;
  const std::array<std::vector<std::pair<float, float>>, 2> moved_lines = {LipLine(moved.outer, 0, mf),
                                                                           LipLine(moved.outer, 1, mf)};
  const std::array<std::vector<std::pair<float, float>>, 2> source_lines = {LipLine(source.outer, 0, sf),
                                                                            LipLine(source.outer, 1, sf)};
  for (int i = 1; i <= 23; ++i) {
    if (i == 12) continue;
    const int side = i < 12 ? first_side : 1 - first_side;
    const cv::Point2f p = moved.inner[static_cast<std::size_t>(i)];
    const float along = mf.Along(p);
    const float line = Interpolate(moved_lines[static_cast<std::size_t>(side)], along);
    // Thickness of the moved lip at this point, measured across the frame from the outer line at
    // the same position along it.
    const float tm = std::abs(mf.Across(p) - line);
    // A lip this thin has no usable direction from the outer line to p, and tm is the divisor
    // below.
    if (tm < 0.001f) continue;
    const cv::Point2f s = source.inner[static_cast<std::size_t>(i)];
    // The same thickness in the source, measured in the source's own frame so that a turn or shift
    // of the mouth does not enter it.
    const float tp =
        std::abs(sf.Across(s) - Interpolate(source_lines[static_cast<std::size_t>(side)], sf.Along(s)));
    const cv::Point2f q = mf.centre + mf.axis * along + mf.normal * line;
    // With tm 10 and tp 3 the factor is 0.6 and the point ends 6 pixels from the outer line. With
    // tp 6 the limit of 12 exceeds tm, the factor is 1 and the point stays at p.
    edge[static_cast<std::size_t>(i)] = q + (p - q) * (std::min(2.0f * tp, tm) / tm);
  }
  return edge;
}

// Strength from 0 to 1 of how far the edit opens the mouth, as the product of an absolute and a
// relative test. Opening from 1.5 to 3 pixels gives d = 1.5, so 0.5 times Smooth(0.3, 0.6, 0.5),
// about 0.74, hence 0.37. Opening from 10 to 11.5 gives 0, because the gain is only 13 percent of
// the opening. An unreliable region or an unusable feature gives 0.
float MouthOpening(const Region& region) {
  if (!region.reliable || !region.source.usable || !region.moved.usable) return 0.0f;
  const float o = region.moved.opening;
  const float d = o - region.source.opening;
  return Smooth(1.0f, 2.0f, d) * Smooth(0.3f, 0.6f, d / std::max(o, 1.0f));
}

// Soft polygon mask: 0.5 on the outline, 1 from 0.75 pixels inside, 0 from 0.75 pixels outside.
// Fewer than three points give an all-zero image.
cv::Mat ApertureCoverage(const std::vector<cv::Point2f>& contour, cv::MatAllocator* allocator) {
  cv::Mat out = ImageFrom(allocator, cv::Size(kUhdCropSize, kUhdCropSize), CV_32F);
  // Pixels outside the clipped box are not written below, so this fill is what gives them their
  // value.
  out.setTo(0.0f);
  if (contour.size() < 3) return out;
  const cv::Rect box = cv::boundingRect(contour);
  // The margin of 2 pixels contains the whole 0.75 pixel ramp outside the outline, so cutting the
  // work to this box loses no coverage.
  const cv::Rect area = ClipToCrop(cv::Rect(box.x - 2, box.y - 2, box.width + 4, box.height + 4));
  std::vector<double> distances(static_cast<std::size_t>(std::max(area.width, 0)));
  for (int y = area.y; y < area.y + area.height; ++y) {
    float* row = out.ptr<float>(y);
    PolygonSignedDistanceRow(contour, y, area.x, area.width, distances.data());
    for (int x = area.x; x < area.x + area.width; ++x) {
      row[x] = Smooth(-0.75f, 0.75f, static_cast<float>(distances[static_cast<std::size_t>(x - area.x)]));
    }
  }
  return out;
}

// Stores the transformed position of each pixel, not its displacement: the identity matrix gives
// (x, y) itself. The sums are made in double precision and narrowed at the end.
cv::Mat PoseField(const cv::Matx23d& a) {
  cv::Mat out(kUhdCropSize, kUhdCropSize, CV_32FC2);
  for (int y = 0; y < out.rows; ++y) {
    cv::Vec2f* row = out.ptr<cv::Vec2f>(y);
    for (int x = 0; x < out.cols; ++x) {
      row[x] = cv::Vec2f(static_cast<float>(a(0, 2) + a(0, 0) * x + a(0, 1) * y),
                         static_cast<float>(a(1, 2) + a(1, 0) * x + a(1, 1) * y));
    }
  }
  return out;
}

namespace {
// Thin-plate kernel taken from the squared distance, which saves a square root. The small addend
// keeps the logarithm finite at r2 = 0, where the product is then 0. RowOf spells out the same
// formula, so the two must change together.
double Kernel(double r2) { return r2 * std::log(r2 + 1e-12); }
}  // namespace

// Solves for one kernel weight per centre plus an affine part, for x and y at once. Positions must
// already be shifted by the centre and divided by the scale used in the evaluation, and values
// must match positions one to one. On failure out is not touched.
bool SolveFeatureMapWeights(std::vector<cv::Point2d> positions, std::vector<cv::Point2d> values,
                            const std::vector<cv::Point2d>& anchors, double regularisation,
                            const std::vector<cv::Point2d>& anchor_values, FeatureMapWeights& out) {
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    positions.push_back(anchors[i]);
    // An anchor without a value of its own is pinned to zero displacement, which holds the map
    // still there.
    values.push_back(i < anchor_values.size() ? anchor_values[i] : cv::Point2d(0.0, 0.0));
  }
  const int n = static_cast<int>(positions.size());
  cv::Mat k = cv::Mat::zeros(n + 3, n + 3, CV_64F);
  cv::Mat rhs = cv::Mat::zeros(n + 3, 2, CV_64F);
  for (int i = 0; i < n; ++i) {
    const cv::Point2d& pi = positions[static_cast<std::size_t>(i)];
    for (int j = 0; j < n; ++j) {
      const cv::Point2d d = pi - positions[static_cast<std::size_t>(j)];
      k.at<double>(i, j) = Kernel(d.dot(d));
    }
    // With 0 here the spline is asked to pass through the values exactly; a larger number lets it
    // miss them in exchange for a smoother surface.
    k.at<double>(i, i) += regularisation;
    // These borders add a constant, an x and a y term. Their rows also force the kernel weights to
    // sum to zero and to have zero first moments, so the affine part is carried by its own
    // coefficients.
    k.at<double>(n, i) = k.at<double>(i, n) = 1.0;
    k.at<double>(n + 1, i) = k.at<double>(i, n + 1) = pi.x;
    k.at<double>(n + 2, i) = k.at<double>(i, n + 2) = pi.y;
    rhs.at<double>(i, 0) = values[static_cast<std::size_t>(i)].x;
    rhs.at<double>(i, 1) = values[static_cast<std::size_t>(i)].y;
  }
  cv::Mat w;
  // SVD still gives a least-squares answer when the matrix is singular, as with repeated positions
  // and no regularisation. The range check rejects a solution holding NaN or infinity.
  if (!cv::solve(k, rhs, w, cv::DECOMP_SVD) || !cv::checkRange(w)) return false;
  // The stored positions include the anchors, in the order of the rows of w. The last three rows
  // of w are the constant, x and y coefficients.
  out.positions = std::move(positions);
  out.w = w;
  return true;
}

namespace {

// Vectors of four and eight doubles. Arithmetic on them works lane by lane and a scalar operand is
// spread over the lanes, which lets RowOf read like the scalar code.
typedef double Double4 __attribute__((vector_size(32)));
typedef double Double8 __attribute__((vector_size(64)));

// Pieces of columns per row of an evaluation rect.width wide.
int PiecesPerRow(int width) { return std::clamp(width / 32, 1, 8); }

// A solved spline's evaluation, its centres and weights side by side, read once per pixel and
// centre.
class SplineEvaluation {
 public:
  // Copies the positions and weights out, so the object stays valid when the given weights change
  // or go away. The scale divides pixel coordinates and must not be zero.
  SplineEvaluation(const FeatureMapWeights& weights, cv::Point2d centre, double scale)
      : count_(weights.positions.size()), centre_(centre), scale_(scale) {
    const int n = static_cast<int>(count_);
    const cv::Mat& w = weights.w;
    for (std::size_t i = 0; i < count_; ++i) {
      px_.push_back(weights.positions[i].x);
      py_.push_back(weights.positions[i].y);
      wx_.push_back(w.at<double>(static_cast<int>(i), 0));
      wy_.push_back(w.at<double>(static_cast<int>(i), 1));
    }
    ax_ = w.at<double>(n, 0), bx_ = w.at<double>(n + 1, 0), cx_ = w.at<double>(n + 2, 0);
    ay_ = w.at<double>(n, 1), by_ = w.at<double>(n + 1, 1), cy_ = w.at<double>(n + 2, 1);
  }
  std::size_t count() const { return count_; }
  // The doubles of scratch space Row needs.
  std::size_t scratch_size() const { return count_ * (1 + 2 * kMostLanes); }

  // Row y over columns [first, last) into out[0 .. last - first). Per pixel: the squared distance
  // to every centre (its vertical part made once per row), the kernels, then the sums in centre
  // order, so each value is the plain sum's. The vector paths take several pixels at once, each
  // lane doing exactly the scalar operations (no fused multiply-adds), and only the logarithm
  // runs pixel by pixel, as std::log.
  void Row(int y, int first, int last, cv::Vec2f* out, std::vector<double>& scratch) const {
    const double v = (y - centre_.y) / scale_;
    // The first count_ doubles of scratch hold the vertical parts for this row; what follows them
    // is working room, so threads running at the same time need a scratch of their own.
    double* dy2 = scratch.data();
    for (std::size_t i = 0; i < count_; ++i) {
      const double dy = v - py_[i];
      dy2[i] = dy * dy;
    }
#if defined(__x86_64__)
    // The widest vectors are tried first. The processor is asked at run time because the two
    // functions contain instructions that an older one cannot execute.
    if (CpuHasAvx512()) {
      RowAvx512(v, first, last, out, scratch.data());
      return;
    }
    if (CpuHasAvx2AndFma()) {
      RowAvx2(v, first, last, out, scratch.data());
      return;
    }
#endif
    RowScalar(v, first, last, out, dy2, dy2 + count_);
  }

 private:
  // The scratch size is based on this, so it must be at least the lane count of the widest vector
  // type passed to RowOf.
  static constexpr std::size_t kMostLanes = 8;

  void RowScalar(double v, int first, int last, cv::Vec2f* out, const double* dy2, double* phi) const {
    for (int x = first; x < last; ++x) {
      const double u = (x - centre_.x) / scale_;
      for (std::size_t i = 0; i < count_; ++i) {
        const double dx = u - px_[i];
        phi[i] = dx * dx + dy2[i];
      }
      for (std::size_t i = 0; i < count_; ++i) phi[i] = Kernel(phi[i]);
      // The affine part comes first and the kernels follow in centre order. RowOf adds in the same
      // order, since floating-point sums depend on it.
      double vx = ax_ + bx_ * u + cx_ * v;
      double vy = ay_ + by_ * u + cy_ * v;
      for (std::size_t i = 0; i < count_; ++i) {
        vx += wx_[i] * phi[i];
        vy += wy_[i] * phi[i];
      }
      out[x - first] = cv::Vec2f(static_cast<float>(vx), static_cast<float>(vy));
    }
  }

  // RowScalar for a group of pixels per vector of Lanes: the squared distances r2 and r2 + 1e-12
  // of every centre for the group, their logarithms lane by lane (only of the lanes inside the
  // row), then the kernels and the sums in centre order. scratch holds dy2 and then room for
  // both tables.
  template <typename Lanes>
  [[gnu::always_inline]] inline void RowOf(double v, int first, int last, cv::Vec2f* out,
                                           double* scratch) const {
    constexpr int kLanes = static_cast<int>(sizeof(Lanes) / sizeof(double));
    const std::size_t n = count_;
    const double* dy2 = scratch;
    double* r2 = scratch + n;
    // With 100 centres and 8 lanes, dy2 takes 100 doubles, r2 the next 800 and logs the last 800,
    // which is exactly scratch_size().
    double* logs = r2 + n * kLanes;
    Lanes step;
    for (int k = 0; k < kLanes; ++k) step[k] = k;
    const double affine_x = cx_ * v;
    const double affine_y = cy_ * v;
    for (int x = first; x < last; x += kLanes) {
      // Columns 0 to 19 with 8 lanes make groups starting at 0, 8 and 16; the last has 4 lanes in
      // the row. Its other lanes are computed along but not written to out.
      const int lanes = std::min(kLanes, last - x);
      const Lanes u = (static_cast<double>(x) + step - centre_.x) / scale_;
      for (std::size_t i = 0; i < n; ++i) {
        const Lanes dx = u - px_[i];
        const Lanes d = dx * dx + dy2[i];
        const Lanes shifted = d + 1e-12;
        // A vector of doubles need not be aligned to 32 or 64 bytes, so the lanes are moved with
        // memcpy rather than through a Lanes pointer.
        std::memcpy(r2 + i * kLanes, &d, sizeof d);
        std::memcpy(logs + i * kLanes, &shifted, sizeof shifted);
      }
      if (lanes == kLanes) {
        for (std::size_t j = 0; j < n * kLanes; ++j) logs[j] = std::log(logs[j]);
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          for (int k = 0; k < lanes; ++k) logs[i * kLanes + k] = std::log(logs[i * kLanes + k]);
        }
      }
      Lanes vx = ax_ + bx_ * u + affine_x;
      Lanes vy = ay_ + by_ * u + affine_y;
      for (std::size_t i = 0; i < n; ++i) {
        Lanes d;
        Lanes logarithm;
        std::memcpy(&d, r2 + i * kLanes, sizeof d);
        std::memcpy(&logarithm, logs + i * kLanes, sizeof logarithm);
        const Lanes phi = d * logarithm;
        vx += wx_[i] * phi;
        vy += wy_[i] * phi;
      }
      for (int k = 0; k < lanes; ++k) {
        out[x - first + k] = cv::Vec2f(static_cast<float>(vx[k]), static_cast<float>(vy[k]));
      }
    }
  }

#if defined(__x86_64__)
  // The target names avx2 alone, so no fused multiply-add can be generated here and the rounding
  // stays that of the scalar code. RowOf is forced inline so that its body is compiled for this
  // target.
  [[gnu::target("avx2")]] void RowAvx2(double v, int first, int last, cv::Vec2f* out, double* scratch) const {
    RowOf<Double4>(v, first, last, out, scratch);
  }
  [[gnu::target("avx512f")]] void RowAvx512(double v, int first, int last, cv::Vec2f* out,
                                            double* scratch) const {
    RowOf<Double8>(v, first, last, out, scratch);
  }
#endif

  std::size_t count_;
  cv::Point2d centre_;
  double scale_;
  std::vector<double> px_, py_, wx_, wy_;
  double ax_, bx_, cx_, ay_, by_, cy_;
};

// Compares bits, not numbers: 0.0 and -0.0 count as different, while a NaN equals the same NaN.
// Values made early are thus reused for identical inputs.
bool SameBits(const void* a, const void* b, std::size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

// Whether made holds (or is making) the values these weights, centre, scale and rect give.
bool MadeFor(const FeatureMapValues* made, const FeatureMapWeights& weights, cv::Point2d centre, double scale,
             const cv::Rect& rect) {
  // The flag is tested before the other fields are read, because Publish sets it after filling
  // them.
  if (made == nullptr || !made->published()) return false;
  const double made_scale = made->scale();
  const cv::Point2d made_centre = made->centre();
  if (made->rect() != rect || !SameBits(&made_scale, &scale, sizeof scale) ||
      !SameBits(&made_centre, &centre, sizeof centre)) {
    return false;
  }
  const std::vector<cv::Point2d>& p = weights.positions;
  const cv::Mat& w = weights.w;
  const cv::Mat& mw = made->weights().w;
  // Sizes are compared before contents so that neither memcmp runs past the shorter array, and
  // both matrices must be continuous to be compared as one block.
  return made->weights().positions.size() == p.size() &&
         SameBits(made->weights().positions.data(), p.data(), p.size() * sizeof(cv::Point2d)) &&
         w.type() == CV_64F && mw.type() == CV_64F && w.size() == mw.size() && w.isContinuous() &&
         mw.isContinuous() && SameBits(w.data, mw.data, w.total() * sizeof(double));
}

// The first row of the block of rows [start, ..) of a rectangle whose first row is y0 that the
// evaluation runs between two cancellation polls: blocks end where the image row is a multiple
// of 16.
int BlockEnd(int y0, int start, int rows) {
  const int y = y0 + start;
  // With y0 = 10 the first block ends after 6 rows, at image row 16, and later blocks have 16
  // rows. The doubled remainder keeps the result in 0 to 15 for a negative row as well.
  return std::min(rows, start + 16 - (((y % 16) + 16) % 16));
}

}  // namespace

// Claims go out in order, one piece at a time, so the pieces below the next claim are all
// claimed. A piece's flag is set once its values are made.
struct FeatureMapValues::Making {
  Making(const FeatureMapWeights& weights, cv::Point2d centre, double scale, const cv::Rect& rect)
      : spline(weights, centre, scale),
        width(rect.width),
        per_row(PiecesPerRow(rect.width)),
        pieces(rect.height * per_row),
        piece_made(std::make_unique<std::atomic<bool>[]>(static_cast<std::size_t>(pieces))) {}

  // The next unclaimed piece below limit, claimed for the caller; -1 when there is none.
  int Claim(int limit) {
    // The compare-and-swap keeps next from passing limit, so pieces of later blocks stay
    // unclaimed; a plain increment would skip some. A failed swap reloads piece and the loop tests
    // it again. Relaxed order is enough because a claim hands over no data.
    limit = std::min(limit, pieces);
    int piece = next.load(std::memory_order_relaxed);
    while (piece < limit) {
      if (next.compare_exchange_weak(piece, piece + 1, std::memory_order_relaxed)) return piece;
    }
    return -1;
  }

  // Part `part` of a row covers columns [First(part), First(part + 1)) of the rectangle.
  int First(int part) const { return width * part / per_row; }

  // Makes a claimed piece of values and flags it. Waits for nothing and throws nothing.
  void Make(int piece, const cv::Rect& rect, cv::Mat& values, std::vector<double>& scratch) {
    const int row = piece / per_row;
    // A row 130 columns wide has 4 pieces, with edges at 0, 32, 65, 97 and 130. Neighbouring
    // pieces share an edge, so no column is missed or written twice.
    const int first = First(piece % per_row);
    const int last = First(piece % per_row + 1);
    spline.Row(rect.y + row, rect.x + first, rect.x + last, values.ptr<cv::Vec2f>(row) + first, scratch);
    // Must come after the row is written: the release here pairs with the acquire in IsMade, so a
    // thread that sees the flag also sees the values.
    piece_made[static_cast<std::size_t>(piece)].store(true, std::memory_order_release);
    made.fetch_add(1, std::memory_order_release);
  }

  bool IsMade(int piece) const {
    return piece_made[static_cast<std::size_t>(piece)].load(std::memory_order_acquire);
  }

  const SplineEvaluation spline;
  const int width;
  // Members are initialised in the order declared, and pieces needs per_row while piece_made needs
  // pieces, so their order here matters.
  const int per_row;
  const int pieces;
  std::atomic<int> next{0};  // the first unclaimed piece
  std::atomic<int> made{0};  // pieces made
  const std::unique_ptr<std::atomic<bool>[]> piece_made;
};

// Defined here, after Making, because destroying the unique_ptr to it needs the complete type.
FeatureMapValues::FeatureMapValues() = default;
FeatureMapValues::~FeatureMapValues() = default;

// Stores the inputs, makes room for the values and opens the pieces for claiming. It computes no
// values itself; Fill and Serve do.
void FeatureMapValues::Publish(FeatureMapWeights weights, cv::Point2d centre, double scale,
                               const cv::Rect& rect) {
  weights_ = std::move(weights);
  centre_ = centre;
  scale_ = scale;
  rect_ = rect;
  values_.create(rect.size(), CV_32FC2);
  // Built from the member weights_, since the argument has been moved from by now.
  making_ = std::make_unique<Making>(weights_, centre, scale, rect);
  // Last on purpose: a thread that sees the flag set may use the fields written above.
  published_.store(true, std::memory_order_release);
}

// The published test guards making_, which is null before Publish.
bool FeatureMapValues::ready() const {
  return published() && making_->made.load(std::memory_order_acquire) == making_->pieces;
}

// Makes pieces until none are left or Stop is called. Several threads may run it together, as a
// claim gives a piece to one of them. A stop takes effect between pieces, and returning does not
// mean that pieces claimed elsewhere are finished; ready() tells that.
void FeatureMapValues::Fill() {
  if (!published()) return;
  Making& making = *making_;
  std::vector<double> scratch(making.spline.scratch_size());
  while (!stopped_.load(std::memory_order_relaxed)) {
    const int piece = making.Claim(making.pieces);
    if (piece < 0) return;
    making.Make(piece, rect_, values_, scratch);
  }
}

// Writes the spline into rect of out, which must already hold the base map. It uses making_
// untested, so it may run only after MadeFor has accepted the object. Returns false when cancelled
// or when out holds a value that is not finite.
bool FeatureMapValues::Serve(cv::Mat& out, const CancelCallback& cancel) {
  Making& making = *making_;
  const cv::Rect& rect = rect_;
  const int per_row = making.per_row;
  const std::int64_t piece_cost = static_cast<std::int64_t>(rect.width / per_row) *
                                  std::max(static_cast<std::int64_t>(making.spline.count()), std::int64_t{1});
  std::vector<double> scratch(making.spline.scratch_size());
  // The polls are those of the evaluation in EvaluateFeatureMap, block by block. Between two polls
  // this thread makes the block's unclaimed pieces on the row loop, then copies the made ones; a
  // piece a maker claimed and has not finished (a maker on a busy machine may be held up for
  // milliseconds) it makes again itself, straight into out, rather than wait for it.
  for (int start = 0; start < rect.height;) {
    const int y = rect.y + start;
    if (y % 16 == 0 && CancelRequested(cancel)) return false;
    const int end = BlockEnd(rect.y, start, rect.height);
    const int limit = end * per_row;
    // Skips the parallel loop when the block is already fully claimed. An outdated reading does no
    // harm: Claim checks again, and the copy below handles unfinished pieces.
    if (making.next.load(std::memory_order_relaxed) < limit) {
      // The number of units is an upper bound on the unclaimed pieces. The unit number selects
      // nothing; each turn takes whatever Claim returns and stops once the block has none left.
      ForRows((end - start) * per_row, piece_cost, [&](const cv::Range& units) {
        std::vector<double> piece_scratch(making.spline.scratch_size());
        for (int unit = units.start; unit < units.end; ++unit) {
          const int piece = making.Claim(limit);
          if (piece < 0) return;
          making.Make(piece, rect, values_, piece_scratch);
        }
      });
    }
    for (int row = start; row < end; ++row) {
      const cv::Vec2f* made_row = values_.ptr<cv::Vec2f>(row);
      cv::Vec2f* out_row = out.ptr<cv::Vec2f>(rect.y + row) + rect.x;
      for (int part = 0; part < per_row; ++part) {
        const int first = making.First(part);
        const int last = making.First(part + 1);
        if (making.IsMade(row * per_row + part)) {
          std::copy(made_row + first, made_row + last, out_row + first);
        } else {
          // Writes to out and not to values_, because the thread holding the claim may still be
          // writing there. Both use the same spline, so the result is the same whichever path is
          // taken.
          making.spline.Row(rect.y + row, rect.x + first, rect.x + last, out_row + first, scratch);
        }
      }
    }
    start = end;
  }
  // Looks at the whole map, so a NaN or infinity copied from the base outside rect also gives
  // false.
  return AllFinite(out);
}

// Copies base to out and overwrites rect with the spline. The rectangle is not clipped here and
// must lie within the map. After a false return out may be partly written.
bool EvaluateFeatureMap(const FeatureMapWeights& weights, cv::Point2d centre, double scale,
                        const cv::Rect& rect, const cv::Mat& base, cv::Mat& out, const CancelCallback& cancel,
                        FeatureMapValues* made) {
  const bool taken = MadeFor(made, weights, centre, scale, rect);
  // Values made for other inputs are of no use here, so their makers are told to stop taking
  // processor time.
  if (made != nullptr && !taken) made->Stop();
  base.copyTo(out);
  if (taken) {
    // A cancelled evaluation needs no more of the values either.
    const bool served = made->Serve(out, cancel);
    if (!served) made->Stop();
    return served;
  }
  const int n = static_cast<int>(weights.positions.size());
  const SplineEvaluation spline(weights, centre, scale);
  // Each pixel sums one logarithmic kernel per centre, so a pixel counts as n plain ones on the
  // row loop. Pixels are independent: any split writes the same values. Cancellation is polled on
  // this thread before each row whose index is a multiple of 16, one block of rows at a time; a
  // block's rows are cut into pieces of columns, so that threads that start late or run slowly
  // still find work before the block ends.
  const int pieces = PiecesPerRow(rect.width);
  const std::int64_t piece_cost = static_cast<std::int64_t>(rect.width / pieces) * std::max(n, 1);
  for (int start = 0; start < rect.height;) {
    const int y = rect.y + start;
    if (y % 16 == 0 && CancelRequested(cancel)) return false;
    const int end = BlockEnd(rect.y, start, rect.height);
    ForRows((end - start) * pieces, piece_cost, [&](const cv::Range& units) {
      std::vector<double> scratch(spline.scratch_size());
      for (int unit = units.start; unit < units.end; ++unit) {
        // Units count pieces row by row: with 4 pieces per row, unit 9 is piece 1 of the block's
        // row 2.
        const int piece = unit % pieces;
        const int row_y = rect.y + start + unit / pieces;
        const int first = rect.width * piece / pieces;
        const int last = rect.width * (piece + 1) / pieces;
        spline.Row(row_y, rect.x + first, rect.x + last, out.ptr<cv::Vec2f>(row_y) + rect.x + first, scratch);
      }
    });
    start = end;
  }
  return AllFinite(out);
}

// Solves and evaluates in one call, without values made early. When the solve fails the evaluation
// is skipped and out is left as it was.
bool SolveFeatureMap(std::vector<cv::Point2d> positions, std::vector<cv::Point2d> values,
                     const std::vector<cv::Point2d>& anchors, cv::Point2d centre, double scale,
                     const cv::Rect& rect, const cv::Mat& base, cv::Mat& out, const CancelCallback& cancel,
                     double regularisation, const std::vector<cv::Point2d>& anchor_values) {
  FeatureMapWeights weights;
  return SolveFeatureMapWeights(std::move(positions), std::move(values), anchors, regularisation,
                                anchor_values, weights) &&
         EvaluateFeatureMap(weights, centre, scale, rect, base, out, cancel);
}

// Moves the free cells (mask not 0) toward the mean of their four neighbours, in place, by
// red-black over-relaxation. Cells with mask 0 and the outermost rows and columns keep their
// values and act as the boundary. False means cancelled; reaching max_iterations before the
// changes are small still returns true.
bool RelaxHarmonic(cv::Mat& field, const cv::Mat& mask, int max_iterations, float factor,
                   const CancelCallback& cancel) {
  const int rows = field.rows;
  const int cols = field.cols;
  // One slot per row, so rows running on different threads do not write to the same value.
  std::vector<float> change(static_cast<std::size_t>(std::max(rows, 1)), 0.0f);
  const bool parallel = RowsRunInParallel(rows, cols);
  for (int k = 0;; ++k) {
    if (k % 16 == 0 && CancelRequested(cancel)) return false;
    std::fill(change.begin(), change.end(), 0.0f);
    for (int colour = 0; colour < 2 && rows > 2 && cols > 2; ++colour) {
      const auto sweep = [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
          cv::Vec2f* row = field.ptr<cv::Vec2f>(i);
          const cv::Vec2f* up = field.ptr<cv::Vec2f>(i - 1);
          const cv::Vec2f* down = field.ptr<cv::Vec2f>(i + 1);
          const std::uint8_t* free = mask.ptr<std::uint8_t>(i);
          // Starts from what the first colour left, so the slot ends up with the largest change of
          // both colours.
          float largest = change[static_cast<std::size_t>(i)];
          // Colour 0 takes the cells where i + j is even: columns 1, 3, 5 in row 1 and 2, 4, 6 in
          // row 2. The four neighbours then have the other colour and do not change during this
          // half sweep.
          for (int j = 1 + ((i + 1 + colour) & 1); j < cols - 1; j += 2) {
            if (free[j] == 0) continue;
            const cv::Vec2f goal = (row[j - 1] + row[j + 1] + up[j] + down[j]) * 0.25f;
            // A factor above 1 steps past the mean, which speeds up convergence; it has to stay
            // below 2 for the iteration to converge.
            const cv::Vec2f d = (goal - row[j]) * factor;
            row[j] += d;
            largest = std::max({largest, std::abs(d[0]), std::abs(d[1])});
          }
          change[static_cast<std::size_t>(i)] = largest;
        }
      };
      // Cells of one colour are independent, so the split cannot change the result; small
      // fields stay on the calling thread, where a parallel loop per sweep costs more than it saves.
      if (parallel) {
        ParallelForRows(cv::Range(1, rows - 1), sweep);
      } else {
        sweep(cv::Range(1, rows - 1));
      }
    }
    const float largest = *std::max_element(change.begin(), change.end());
    if (k + 1 >= max_iterations || largest < 0.0001f) return true;
  }
}

// Solves a half-size problem first, by recursion, and uses it as the starting guess. A side of 512
// goes through 256, 128, 64 and 32 to 16, where up to 4000 sweeps are cheap. Relaxation alone
// spreads values by about a cell at a time and would be slow over a large free area. Returns false
// when cancelled.
bool SolveHarmonic(cv::Mat& field, const cv::Mat& mask, const CancelCallback& cancel) {
  const int rows = field.rows;
  const int cols = field.cols;
  if (std::min(rows, cols) <= 23) return RelaxHarmonic(field, mask, 4000, 1.9f, cancel);
  const int cr = (rows + 1) / 2;
  const int cc = (cols + 1) / 2;
  cv::Mat coarse = cv::Mat::zeros(cr, cc, CV_32FC2);
  cv::Mat coarse_mask = cv::Mat::zeros(cr, cc, CV_8U);
  for (int i = 0; i < cr; ++i) {
    for (int j = 0; j < cc; ++j) {
      cv::Vec2f sum(0.0f, 0.0f);
      int fixed = 0;
      for (int di = 0; di < 2; ++di) {
        for (int dj = 0; dj < 2; ++dj) {
          const int fi = 2 * i + di;
          const int fj = 2 * j + dj;
          // Free cells hold no known value yet, so the coarse value is the mean of the fixed ones;
          // odd sizes leave some blocks with fewer than four cells.
          if (fi >= rows || fj >= cols || mask.at<std::uint8_t>(fi, fj) != 0) continue;
          sum += field.at<cv::Vec2f>(fi, fj);
          ++fixed;
        }
      }
      // One fixed cell makes the coarse cell fixed, so thin boundaries survive the halving. A
      // border cell without any stays fixed at zero, in line with RelaxHarmonic, which does not
      // update the border.
      if (fixed > 0) {
        coarse.at<cv::Vec2f>(i, j) = sum * (1.0f / static_cast<float>(fixed));
      } else if (i > 0 && j > 0 && i < cr - 1 && j < cc - 1) {
        coarse_mask.at<std::uint8_t>(i, j) = 255;
      }
    }
  }
  if (!SolveHarmonic(coarse, coarse_mask, cancel)) return false;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      if (mask.at<std::uint8_t>(i, j) == 0) continue;
      // Lines up cell centres between the two grids: fine row 5 falls at 5.5 / 2 - 0.5 = 2.25, a
      // quarter of the way from coarse row 2 to row 3. The clamp holds the edge value where the
      // centre falls outside.
      const float y = std::clamp((i + 0.5f) / 2.0f - 0.5f, 0.0f, static_cast<float>(cr - 1));
      const float x = std::clamp((j + 0.5f) / 2.0f - 0.5f, 0.0f, static_cast<float>(cc - 1));
      // Stopping at cr - 2 makes the last coarse row come out as y0 = cr - 2 with fy = 1, so y1
      // stays in the grid.
      const int y0 = std::min(static_cast<int>(y), std::max(cr - 2, 0));
      const int x0 = std::min(static_cast<int>(x), std::max(cc - 2, 0));
      const int y1 = std::min(y0 + 1, cr - 1);
      const int x1 = std::min(x0 + 1, cc - 1);
      const float fy = y - static_cast<float>(y0);
      const float fx = x - static_cast<float>(x0);
      field.at<cv::Vec2f>(i, j) = coarse.at<cv::Vec2f>(y0, x0) * ((1 - fx) * (1 - fy)) +
                                  coarse.at<cv::Vec2f>(y0, x1) * (fx * (1 - fy)) +
                                  coarse.at<cv::Vec2f>(y1, x0) * ((1 - fx) * fy) +
                                  coarse.at<cv::Vec2f>(y1, x1) * (fx * fy);
    }
  }
  // The interpolated guess already has the broad shape, so fewer sweeps are allowed for the
  // remaining local error.
  return RelaxHarmonic(field, mask, 400, 1.85f, cancel);
}

namespace {
double Cross(cv::Point2d a, cv::Point2d b) { return a.x * b.y - a.y * b.x; }
cv::Point2d At(const cv::Mat& map, int x, int y) {
  const cv::Vec2f v = map.at<cv::Vec2f>(y, x);
  return {v[0], v[1]};
}
}  // namespace

// Smallest signed area scale of the cell whose top left pixel is (x, y), under pixel + map. The
// determinant of a bilinear cell is linear across it, so its minimum lies at one of the four
// corners tested. A zero map gives 1; if the right side moves 1.5 pixels left relative to the left
// side, top is (-0.5, 0) and the result is -0.5, a fold. The map must contain x + 1 and y + 1.
double CellMinimumDeterminant(const cv::Mat& map, int x, int y) {
  const cv::Point2d a = At(map, x, y);
  const cv::Point2d b = At(map, x + 1, y);
  const cv::Point2d c = At(map, x, y + 1);
  const cv::Point2d d = At(map, x + 1, y + 1);
  const cv::Point2d top = cv::Point2d(1, 0) + b - a;
  const cv::Point2d bottom = cv::Point2d(1, 0) + d - c;
  const cv::Point2d left = cv::Point2d(0, 1) + c - a;
  const cv::Point2d right = cv::Point2d(0, 1) + d - b;
  return std::min({Cross(top, left), Cross(top, right), Cross(bottom, left), Cross(bottom, right)});
}

// True when the map is finite and its supported cells inside rect keep to the limits on
// displacement, edge length and area. With a reference, the displacement is measured from it,
// while the edge and area limits still apply to the map itself.
bool BoundedSamplingMap(const cv::Mat& map, const cv::Mat& support, const cv::Rect& rect,
                        double max_displacement, const cv::Mat* reference) {
  if (!AllFinite(map)) return false;
  const int y0 = std::max(rect.y, 0);
  // A cell reads the row and column after its own, so 510 is the last cell of a 512 pixel map.
  const int y1 = std::min(rect.y + rect.height, 511);
  const int x0 = std::max(rect.x, 0);
  const int x1 = std::min(rect.x + rect.width, 511);
  const bool has_reference = reference != nullptr && !reference->empty();
  // The answer is whether any cell fails, so the rows are tested on the row loop in any order; a
  // row is skipped once another row has failed.
  const auto cell_passes = [&](int x, int y) {
    const float s = std::max({support.at<float>(y, x), support.at<float>(y, x + 1),
                              support.at<float>(y + 1, x), support.at<float>(y + 1, x + 1)});
    // A cell is tested if one of its corners has support; elsewhere the limits do not apply.
    if (!(s > 0.0f)) return true;
    const cv::Point2d a = At(map, x, y);
    const cv::Point2d b = At(map, x + 1, y);
    const cv::Point2d c = At(map, x, y + 1);
    const cv::Point2d d = At(map, x + 1, y + 1);
    const std::array<cv::Point2d, 4> corners = {a, b, c, d};
    const std::array<cv::Point, 4> offsets = {cv::Point(0, 0), cv::Point(1, 0), cv::Point(0, 1),
                                              cv::Point(1, 1)};
    for (std::size_t i = 0; i < 4; ++i) {
      cv::Point2d m = corners[i];
      if (has_reference) m -= At(*reference, x + offsets[i].x, y + offsets[i].y);
      if (std::sqrt(m.dot(m)) > max_displacement) return false;
    }
    const cv::Point2d top = cv::Point2d(1, 0) + b - a;
    const cv::Point2d bottom = cv::Point2d(1, 0) + d - c;
    const cv::Point2d left = cv::Point2d(0, 1) + c - a;
    const cv::Point2d right = cv::Point2d(0, 1) + d - b;
    for (const cv::Point2d& e : {top, bottom, left, right}) {
      // An undistorted edge is 1 pixel long, so this allows stretching to two and a half times.
      if (std::sqrt(e.dot(e)) > 2.5) return false;
    }
    for (double det : {Cross(top, left), Cross(top, right), Cross(bottom, left), Cross(bottom, right)}) {
      // The lower limit rules out folds and cells squeezed to almost nothing. An even enlargement
      // by 2 gives exactly 4 and passes; 2.1 gives 4.41 and fails, although its edges are within
      // 2.5.
      if (!(det >= 0.2 && det <= 4.0)) return false;
    }
    return true;
  };
  std::atomic<bool> failed{false};
  ForRows(std::max(y1 - y0, 0), std::max(x1 - x0, 0), [&](const cv::Range& rows) {
    for (int y = y0 + rows.start; y < y0 + rows.end && !failed.load(std::memory_order_relaxed); ++y) {
      for (int x = x0; x < x1; ++x) {
        if (!cell_passes(x, y)) {
          // The flag only cuts the work short and hands over no other data, so relaxed order is
          // enough.
          failed.store(true, std::memory_order_relaxed);
          return;
        }
      }
    }
  });
  return !failed.load();
}

// Adds one landmark as a backward displacement: the value leads from the place where the edit puts
// the point back to its source. For a source at (100, 200) moved 3 pixels right, the value is (-3,
// 0) and is placed at (103, 200). Nothing is added when a landmark set is incomplete.
void AppendCheekConstraint(const UhdFeatureGeometry& geometry, int i, cv::Point2d centre, double scale,
                           std::vector<cv::Point2d>& positions, std::vector<cv::Point2d>& values) {
  const auto n = static_cast<std::size_t>(kUhdLandmarkCount);
  if (geometry.source.size() != n || geometry.neutral.size() != n || geometry.edited.size() != n) return;
  const auto at = static_cast<std::size_t>(i);
  const cv::Point2d s(geometry.source[at].x, geometry.source[at].y);
  const cv::Point2d value(geometry.neutral[at].x - geometry.edited[at].x,
                          geometry.neutral[at].y - geometry.edited[at].y);
  const cv::Point2d moved = s - value;
  // Written as a negated test so that a NaN is turned away together with points outside the crop.
  if (!(moved.x >= 0.0 && moved.x <= 511.0 && moved.y >= 0.0 && moved.y <= 511.0)) return;
  // The same shift and division that SplineEvaluation applies to pixels, so the spline must be
  // evaluated with this centre and scale.
  positions.push_back((moved - centre) / scale);
  values.push_back(value);
}

// Bilinear reading of a map of at least 512 x 512, holding the edge value outside it. At x = 511
// the left column is 510 and fx is 1, so column 512 is not read.
cv::Point2d SampleClamped(const cv::Mat& map, double x, double y) {
  x = std::clamp(x, 0.0, 511.0);
  y = std::clamp(y, 0.0, 511.0);
  const int x0 = std::min(static_cast<int>(x), 510);
  const int y0 = std::min(static_cast<int>(y), 510);
  const double fx = x - x0;
  const double fy = y - y0;
  const cv::Point2d a = At(map, x0, y0);
  const cv::Point2d b = At(map, x0 + 1, y0);
  const cv::Point2d c = At(map, x0, y0 + 1);
  const cv::Point2d d = At(map, x0 + 1, y0 + 1);
  return a * ((1 - fx) * (1 - fy)) + b * (fx * (1 - fy)) + c * ((1 - fx) * fy) + d * (fx * fy);
}

// Bilinear reading that drops to 0 as soon as the position leaves the image, or is NaN. The image
// needs at least two rows and two columns, since the far neighbour is read even when its weight is
// 0.
float SampleOrZero(const cv::Mat& image, double x, double y) {
  if (!(x >= 0.0 && y >= 0.0 && x <= image.cols - 1 && y <= image.rows - 1)) return 0.0f;
  const int x0 = std::min(static_cast<int>(x), image.cols - 2);
  const int y0 = std::min(static_cast<int>(y), image.rows - 2);
  const float fx = static_cast<float>(x - x0);
  const float fy = static_cast<float>(y - y0);
  return image.at<float>(y0, x0) * (1 - fx) * (1 - fy) + image.at<float>(y0, x0 + 1) * fx * (1 - fy) +
         image.at<float>(y0 + 1, x0) * (1 - fx) * fy + image.at<float>(y0 + 1, x0 + 1) * fx * fy;
}

}  // namespace quorbelix::uhd
