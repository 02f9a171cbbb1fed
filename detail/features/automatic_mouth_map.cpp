/*
 * Builds a field of offsets that tells each mouth pixel where in the source to read, then checks
 * and mends it. The fit starts from a spline through the lip outline, blends it with the base, and
 * spreads the correction demanded by the drawn lip surfaces over the remaining pixels. Inspection
 * lists folded cells and measures stretch. Repair works from that list, changes the map or the
 * interior mask and inspects again, so the quality passed in must belong to the same map. Folds
 * that remain can be judged for tolerance or handed to the interior mask.
 */
#include "detail/features/automatic_mouth_map.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <opencv2/imgproc.hpp>

#include "detail/features/feature_planes.h"
#include "detail/features/uhd_feature_shapes.h"
#include "detail/flow/flow_scratch.h"
#include "imaging/all_finite.h"
#include "imaging/row_blocks.h"
#include "imaging/task_group.h"

namespace quorbelix::uhd {
namespace {

// Twice the signed area of the triangle spanned by a and b: (2,0) and (0,3) give 6, swapped they
// give -6. The orientation tests below rely on that sign.
double Cross(cv::Point2d a, cv::Point2d b) { return a.x * b.y - a.y * b.x; }
cv::Point2d D(cv::Point2f p) { return {p.x, p.y}; }

// The lip surfaces being drawn: offsets Q, the drawn mask K and whether every lip triangle kept
// its orientation.
struct Surfaces {
  // Source position minus pixel position; meaningful only where k is set.
  cv::Mat q;
  cv::Mat k;
  // In crop coordinates, like q and k. Draw clips to it, so it must lie within the crop to keep
  // the pixel writes in bounds.
  cv::Rect rect;
  bool oriented = true;

  // Maps triangle a onto triangle b through barycentric weights u and v and stores the offset of
  // each covered pixel. With a = (0,0),(4,0),(0,4) and b the same triangle moved 10 to the right,
  // pixel (1,2) has d = 16, u = 0.25 and v = 0.5, reads (11,2) and stores (10,0).
  void Draw(cv::Point2d a0, cv::Point2d a1, cv::Point2d a2, cv::Point2d b0, cv::Point2d b1, cv::Point2d b2,
            bool check) {
    const double d = Cross(a1 - a0, a2 - a0);
    // A degenerate target covers no area and would make the divisions by d blow up. It also leaves
    // before the orientation test, so it cannot clear oriented.
    if (std::abs(d) < 1e-7) return;
    // The ratio of the two signed areas is negative when the source triangle winds the other way.
    // The small tolerance lets an almost flat source triangle pass. Drawing goes on regardless,
    // and the caller rejects the result later.
    if (check && Cross(b1 - b0, b2 - b0) / d < -0.0001) oriented = false;
    const std::vector<cv::Point2f> corners = {
        cv::Point2f(static_cast<float>(a0.x), static_cast<float>(a0.y)),
        cv::Point2f(static_cast<float>(a1.x), static_cast<float>(a1.y)),
        cv::Point2f(static_cast<float>(a2.x), static_cast<float>(a2.y))};
    const cv::Rect box = cv::boundingRect(corners) & rect;
    for (int y = box.y; y < box.y + box.height; ++y) {
      for (int x = box.x; x < box.x + box.width; ++x) {
        const cv::Point2d p(x, y);
        const double u = Cross(p - a0, a2 - a0) / d;
        const double v = Cross(a1 - a0, p - a0) / d;
        // The slack keeps pixels on a shared edge from being missed by both neighbours; when both
        // cover one, the later triangle overwrites the earlier.
        if (u < -0.00001 || v < -0.00001 || u + v > 1.00001) continue;
        const cv::Point2d s = b0 + u * (b1 - b0) + v * (b2 - b0) - p;
        q.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(s.x), static_cast<float>(s.y));
        k.at<std::uint8_t>(y, x) = 255;
      }
    }
  }
};

// The indices apply to the moved and the source polygon alike, which is why both must have the
// same number of points.
struct Triangle {
  int a, b, c;
  bool drawn;
};

// Reads a closed contour at parameter t, where 72 steps make one full turn whatever the number of
// points. With 36 points, t = 37 gives f = 18.5, halfway between points 18 and 19, and t = 72
// wraps to point 0. The contour must not be empty.
cv::Point2f Resample(const std::vector<cv::Point2f>& p, double t) {
  const int n = static_cast<int>(p.size());
  const double f = t * n / 72.0;
  const double whole = std::trunc(f);
  const int i = static_cast<int>(whole) % n;
  const cv::Point2f a = p[static_cast<std::size_t>(i)];
  const cv::Point2f b = p[static_cast<std::size_t>((i + 1) % n)];
  return a + (b - a) * static_cast<float>(f - whole);
}

// One lip body's polygon: the outer contour from t = s to s + 36, then the inner contour back,
// its samples pulled inside the outer contour toward the inner mean.
std::vector<cv::Point2d> LipPolygon(const Feature& read, int s) {
  // Holds 37 outer points and 37 inner points, 74 in all, so the moved and the source polygon
  // correspond index by index.
  std::vector<cv::Point2d> polygon;
  for (int t = s; t <= s + 36; ++t) polygon.push_back(D(Resample(read.outer, t)));
  cv::Point2f mean(0, 0);
  for (const cv::Point2f& p : read.inner) mean += p;
  mean *= 1.0f / static_cast<float>(std::max<std::size_t>(read.inner.size(), 1));
  for (int t = s + 36; t >= s; --t) {
    cv::Point2f p = Resample(read.inner, t);
    // Each step covers a tenth of the way left to the mean, so after 20 steps about 12 percent of
    // the distance remains. The cap ends the loop even when the required distance is never
    // reached.
    for (int step = 0; step < 20 && SignedDistance(read.outer, p) < 0.5; ++step) p += (mean - p) * 0.1f;
    polygon.push_back(D(p));
  }
  return polygon;
}

// The shoelace sum, twice the signed area: the unit square (0,0),(1,0),(1,1),(0,1) gives 2, and
// the reverse order gives -2.
double Area2(const std::vector<cv::Point2d>& p) {
  if (p.empty()) return -1.0;
  double sum = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) sum += Cross(p[i], p[(i + 1) % p.size()]);
  return sum;
}

double Turn(const std::vector<cv::Point2d>& p, int a, int b, int c) {
  return Cross(p[static_cast<std::size_t>(b)] - p[static_cast<std::size_t>(a)],
               p[static_cast<std::size_t>(c)] - p[static_cast<std::size_t>(a)]);
}

// Triangulates an out-and-back polygon as a ladder, joining vertex i to its opposite n - 1 - i.
// With 74 points the first cell is 0, 1, 72, 73 and the last 35, 36, 37, 38, which makes 36 cells
// of two triangles. It needs no simple polygon, so it serves as the fallback of Triangulate.
std::vector<Triangle> Strip(const std::vector<cv::Point2d>& pm, const std::vector<cv::Point2d>& ps,
                            double am) {
  std::vector<Triangle> out;
  const int n = static_cast<int>(pm.size());
  if (n < 4) return out;
  // Flips the scores for a negatively wound moved polygon, so that a positive score means a
  // properly turned triangle in both polygons.
  const double g = am > 0 ? 1.0 : -1.0;
  const auto score = [&](int a, int b, int c) {
    return std::min(g * Turn(pm, a, b, c), g * Turn(ps, a, b, c));
  };
  for (int i = 0; i <= n / 2 - 2; ++i) {
    const int j = n - 2 - i;
    // Each cell can be cut along i to j or along i + 1 to j + 1. A cut is rated by its worst
    // triangle in either polygon, and the better rated cut is taken.
    const double first = std::min(score(i, i + 1, j), score(i, j, j + 1));
    const double second = std::min(score(i, i + 1, j + 1), score(i + 1, j, j + 1));
    const std::array<std::array<int, 3>, 2> chosen =
        first >= second ? std::array<std::array<int, 3>, 2>{{{i, i + 1, j}, {i, j, j + 1}}}
                        : std::array<std::array<int, 3>, 2>{{{i, i + 1, j + 1}, {i + 1, j, j + 1}}};
    // Triangles that collapse or flip in either polygon are kept in the list but marked as not
    // drawn.
    for (const auto& t : chosen) out.push_back({t[0], t[1], t[2], score(t[0], t[1], t[2]) > 1e-8});
  }
  return out;
}

// Expects a positively wound triangle. The tolerance counts points on an edge as inside, so a
// vertex touching a candidate ear blocks it.
bool InsideOrOn(const std::vector<cv::Point2d>& p, int a, int b, int c, int q) {
  const cv::Point2d pa = p[static_cast<std::size_t>(a)];
  const cv::Point2d pb = p[static_cast<std::size_t>(b)];
  const cv::Point2d pc = p[static_cast<std::size_t>(c)];
  const cv::Point2d pq = p[static_cast<std::size_t>(q)];
  return Cross(pb - pa, pq - pa) >= -1e-8 && Cross(pc - pb, pq - pb) >= -1e-8 &&
         Cross(pa - pc, pq - pc) >= -1e-8;
}

// Clips ears from both polygons at once with shared indices, so that each triangle is properly
// turned in the moved and in the source shape. Any failure discards the ears found so far and
// falls back to Strip for the whole polygon.
std::vector<Triangle> Triangulate(const std::vector<cv::Point2d>& pm, const std::vector<cv::Point2d>& ps) {
  const double am = Area2(pm);
  const double as = Area2(ps);
  // A product that is not positive means the polygons wind in opposite directions or one has no
  // area, so no common ear can be expected.
  if (am * as <= 1e-8) return Strip(pm, ps, am);
  std::vector<int> list(pm.size());
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = static_cast<int>(i);
  // Both areas have the same sign here, so one reversal makes both polygons wind positively, as
  // Turn and InsideOrOn need below.
  if (am < 0) std::reverse(list.begin(), list.end());
  std::vector<Triangle> out;
  while (list.size() > 3) {
    const int count = static_cast<int>(list.size());
    int best = -1;
    double best_diagonal = 0.0;
    for (int k = 0; k < count; ++k) {
      const int prev = list[static_cast<std::size_t>((k + count - 1) % count)];
      const int cur = list[static_cast<std::size_t>(k)];
      const int next = list[static_cast<std::size_t>((k + 1) % count)];
      if (!(Turn(pm, prev, cur, next) > 1e-8 && Turn(ps, prev, cur, next) > 1e-8)) continue;
      bool ear = true;
      for (int other : list) {
        if (other == prev || other == cur || other == next) continue;
        if (InsideOrOn(pm, prev, cur, next, other) || InsideOrOn(ps, prev, cur, next, other)) {
          ear = false;
          break;
        }
      }
      if (!ear) continue;
      // Among the valid ears the one with the shortest closing edge wins, measured in whichever
      // polygon it is longer. Equal lengths keep the earlier ear.
      const double diagonal =
          std::max(cv::norm(pm[static_cast<std::size_t>(next)] - pm[static_cast<std::size_t>(prev)]),
                   cv::norm(ps[static_cast<std::size_t>(next)] - ps[static_cast<std::size_t>(prev)]));
      if (best < 0 || diagonal < best_diagonal) {
        best = k;
        best_diagonal = diagonal;
      }
    }
    if (best < 0) return Strip(pm, ps, am);
    out.push_back({list[static_cast<std::size_t>((best + count - 1) % count)],
                   list[static_cast<std::size_t>(best)], list[static_cast<std::size_t>((best + 1) % count)],
                   true});
    // Dropping the ear's tip shortens the list on each pass, so the loop ends: 74 points take 71
    // clips, and the last three points form triangle 72.
    list.erase(list.begin() + best);
  }
  if (list.size() == 3 && Turn(pm, list[0], list[1], list[2]) > 1e-8 &&
      Turn(ps, list[0], list[1], list[2]) > 1e-8) {
    out.push_back({list[0], list[1], list[2], true});
    return out;
  }
  return Strip(pm, ps, am);
}

// Distance to the nearest zero pixel of a rectangle-sized image that is 0 where zero() holds.
template <typename ZeroAt>
cv::Mat RectDistance(const cv::Rect& rect, ZeroAt zero) {
  cv::Mat source(rect.size(), CV_8U, cv::Scalar(255));
  for (int y = 0; y < rect.height; ++y) {
    for (int x = 0; x < rect.width; ++x) {
      if (zero(x, y)) source.at<std::uint8_t>(y, x) = 0;
    }
  }
  cv::Mat distance;
  cv::distanceTransform(source, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE, CV_32F);
  return distance;
}

// An empty mask reads as unset everywhere; with a filled mask the position must lie inside it.
bool Set(const cv::Mat& mask, int x, int y) { return !mask.empty() && mask.at<std::uint8_t>(y, x) != 0; }

// The smooth base over rect: an affine fit to base over rect + 12 px, with its residual blurred.
bool SmoothBase(const cv::Mat& base, const cv::Rect& rect, cv::Mat& out) {
  // The border gives the blur real neighbours beyond the rectangle's edge, except where the crop
  // itself ends.
  const cv::Rect r = ClipToCrop(cv::Rect(rect.x - 12, rect.y - 12, rect.width + 24, rect.height + 24));
  // Accumulates the normal equations of a least-squares plane for each offset component, from
  // every second row and column to save work.
  cv::Matx33d normal = cv::Matx33d::zeros();
  cv::Matx32d rhs = cv::Matx32d::zeros();
  for (int y = r.y; y < r.y + r.height; y += 2) {
    for (int x = r.x; x < r.x + r.width; x += 2) {
      const cv::Vec3d row(x, y, 1.0);
      const cv::Vec2f v = base.at<cv::Vec2f>(y, x);
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) normal(i, j) += row[i] * row[j];
        rhs(i, 0) += row[i] * v[0];
        rhs(i, 1) += row[i] * v[1];
      }
    }
  }
  cv::Mat solution;
  // The SVD still yields a least-squares answer when the samples do not determine a plane, for
  // example when they all lie in one row.
  if (!cv::solve(cv::Mat(normal), cv::Mat(rhs), solution, cv::DECOMP_SVD) || !cv::checkRange(solution))
    return false;
  const auto affine = [&](int x, int y) {
    return cv::Vec2f(static_cast<float>(solution.at<double>(0, 0) * x + solution.at<double>(1, 0) * y +
                                        solution.at<double>(2, 0)),
                     static_cast<float>(solution.at<double>(0, 1) * x + solution.at<double>(1, 1) * y +
                                        solution.at<double>(2, 1)));
  };
  // Only the deviation from the plane is blurred. A linear trend thus survives, where blurring the
  // base directly with a replicated border would flatten it near the edges.
  cv::Mat residual(r.size(), CV_32FC2);
  for (int y = 0; y < r.height; ++y) {
    for (int x = 0; x < r.width; ++x) {
      residual.at<cv::Vec2f>(y, x) = base.at<cv::Vec2f>(y + r.y, x + r.x) - affine(x + r.x, y + r.y);
    }
  }
  cv::GaussianBlur(residual, residual, cv::Size(0, 0), 4.0, 4.0, cv::BORDER_REPLICATE);
  out.create(rect.size(), CV_32FC2);
  for (int y = 0; y < rect.height; ++y) {
    for (int x = 0; x < rect.width; ++x) {
      out.at<cv::Vec2f>(y, x) =
          residual.at<cv::Vec2f>(y + rect.y - r.y, x + rect.x - r.x) + affine(x + rect.x, y + rect.y);
    }
  }
  return true;
}

// The lip surfaces of the mouth's region: the aperture bands' triangles, then each lip body's.
void DrawLipSurfaces(const UhdFeatureGeometry& geometry, const Region& region, Surfaces& s) {
  s.q = cv::Mat::zeros(kUhdCropSize, kUhdCropSize, CV_32FC2);
  s.k = cv::Mat::zeros(kUhdCropSize, kUhdCropSize, CV_8U);
  const ApertureBands bands(geometry, region);
  const auto& u = bands[ApertureBands::kMovedUpper];
  const auto& lo = bands[ApertureBands::kMovedLower];
  const auto& a = bands[ApertureBands::kApertureUpper];
  const auto& b = bands[ApertureBands::kApertureLower];
  const auto& p = bands[ApertureBands::kPhotoUpper];
  const auto& pl = bands[ApertureBands::kPhotoLower];
  const auto& m = bands[ApertureBands::kPhotoMid];
  // Each band's 13 points form 12 cells of two triangles. The photo's middle line m is the source
  // for both a and b, so the closed photo line is split into two aperture edges, and these
  // triangles leave the gap between them undrawn. Their orientation is not checked.
  for (std::size_t k = 1; k <= 12; ++k) {
    s.Draw(D(u[k - 1]), D(u[k]), D(a[k - 1]), D(p[k - 1]), D(p[k]), D(m[k - 1]), false);
    s.Draw(D(u[k]), D(a[k]), D(a[k - 1]), D(p[k]), D(m[k]), D(m[k - 1]), false);
    s.Draw(D(b[k - 1]), D(b[k]), D(lo[k - 1]), D(m[k - 1]), D(m[k]), D(pl[k - 1]), false);
    s.Draw(D(b[k]), D(lo[k]), D(lo[k - 1]), D(m[k]), D(pl[k]), D(pl[k - 1]), false);
  }
  // The two bodies cover t from 0 to 36 and from 36 to 72, which together close the contour. They
  // come after the bands, so their offsets win wherever both draw.
  for (int start : {0, 36}) {
    const std::vector<cv::Point2d> pm = LipPolygon(region.moved, start);
    const std::vector<cv::Point2d> ps = LipPolygon(region.source, start);
    for (const Triangle& t : Triangulate(pm, ps)) {
      if (!t.drawn) continue;
      const auto i = [](int v) { return static_cast<std::size_t>(v); };
      s.Draw(pm[i(t.a)], pm[i(t.b)], pm[i(t.c)], ps[i(t.a)], ps[i(t.b)], ps[i(t.c)], true);
    }
  }
}

}  // namespace

// Collects point constraints and solves for the weights of a smooth offset function. Positions are
// relative to the moved centre and divided by the source width, while values stay in pixels. When
// the outline sizes do not match, the spline comes back without solved being set here.
AutomaticMouthSpline SolveAutomaticMouthSpline(const UhdFeatureGeometry& geometry, const Region& region,
                                               const cv::Mat& base) {
  AutomaticMouthSpline spline;
  const Feature& moved = region.moved;
  const Feature& source = region.source;
  if (moved.outer.size() != 36 || source.outer.size() != 36 || moved.inner.size() != 24 ||
      source.inner.size() != 24) {
    return spline;
  }
  const cv::Point2d c = D(moved.centre);
  const double w = source.width;
  std::vector<cv::Point2d> positions;
  std::vector<cv::Point2d> values;
  for (std::size_t k = 0; k < 36; ++k) {
    const cv::Point2d m = D(moved.outer[k]);
    // The negated form also skips NaN coordinates, which fail every comparison.
    if (!(m.x >= 0 && m.x <= 511 && m.y >= 0 && m.y <= 511)) continue;
    positions.push_back((m - c) / w);
    // The offset leads from the moved point back to its source: moved (100,200) with source
    // (103,198) gives (3,-2).
    values.push_back(D(source.outer[k]) - m);
  }
  const bool cheek = HasCheekGeometry(geometry);
  if (cheek) {
    for (int i = 0; i <= 44; i += 4) AppendCheekConstraint(geometry, i, c, w, positions, values);
    for (int i = 108; i <= 144; i += 2) AppendCheekConstraint(geometry, i, c, w, positions, values);
    for (int i = 185; i <= 196; ++i) AppendCheekConstraint(geometry, i, c, w, positions, values);
  }
  double rx = 1.65 * w;
  double ry = 1.65 * w;
  // Without cheek constraints the anchor ring is fitted to the lips instead: the farthest outline
  // point of either shape on each axis plus a margin of half the width, held between 3 and 64. A
  // width of 100 adds 50, a width of 4 adds 3.
  if (!cheek) {
    rx = 0.0;
    ry = 0.0;
    for (const Feature* read : {&source, &moved}) {
      for (const cv::Point2f& p : read->outer) {
        rx = std::max(rx, std::abs(p.x - c.x));
        ry = std::max(ry, std::abs(p.y - c.y));
      }
    }
    const double margin = std::clamp(0.5 * w, 3.0, 64.0);
    rx += margin;
    ry += margin;
  }
  // Anchors the spline to the base at up to 24 points, 15 degrees apart on an ellipse, so that it
  // approaches the existing offsets away from the mouth. Points outside the crop are dropped.
  for (int j = 0; j < 24; ++j) {
    const double t = j * CV_PI / 12.0;
    const cv::Point2d p = c + cv::Point2d(rx * std::cos(t), ry * std::sin(t));
    if (!(p.x >= 0 && p.x <= 511 && p.y >= 0 && p.y <= 511)) continue;
    positions.push_back((p - c) / w);
    values.push_back(SampleClamped(base, p.x, p.y));
  }
  // Evaluation must normalise positions exactly as done here, so the centre and scale travel with
  // the weights.
  spline.centre = c;
  spline.scale = w;
  spline.solved =
      SolveFeatureMapWeights(std::move(positions), std::move(values), {}, 0.008, {}, spline.weights);
  return spline;
}

bool FitAutomaticMouthMap(const UhdFeatureGeometry& geometry, const Region& region, const cv::Rect& rect,
                          const cv::Mat& base, const cv::Mat& outside, const cv::Mat& unselected,
                          cv::Mat& map, cv::Mat* surface, const CancelCallback& cancel,
                          const AutomaticMouthSpline* spline, FeatureMapValues* made) {
  // A smaller rectangle would consist of ring pixels only and leave nothing to solve.
  if (rect.width < 3 || rect.height < 3) return false;
  const Feature& moved = region.moved;
  const Feature& source = region.source;
  if (moved.outer.size() != 36 || source.outer.size() != 36 || moved.inner.size() != 24 ||
      source.inner.size() != 24) {
    return false;
  }
  // The spline (unless handed in), the lip surfaces and the smooth base read only the points and
  // the base, so they are made on tasks while this thread measures the rectangle's distances. None
  // of the tasks polls cancellation or enters a parallel loop, so this thread keeps the parallel
  // loop to itself. Polls, failures and exceptions are then taken in the one-thread order: the
  // spline and its evaluation, the surfaces' two polls and checks, the distances, the smooth base.
  AutomaticMouthSpline solved;
  std::exception_ptr solve_error;
  Surfaces s{cv::Mat(), cv::Mat(), rect, true};
  bool surfaces_finite = false;
  std::exception_ptr surfaces_error;
  cv::Mat d1, d2, smooth;
  bool smoothed = false;
  std::exception_ptr own_error;
  std::exception_ptr smooth_error;
  {
    // Declared after everything the tasks capture by reference, and waited for before the block
    // ends, so those variables outlive the tasks. None of the results may be read before that
    // wait.
    TaskGroup tasks;
    if (spline == nullptr) {
      tasks.Run([&] {
        try {
          solved = SolveAutomaticMouthSpline(geometry, region, base);
        } catch (...) {
          solve_error = std::current_exception();
        }
      });
    }
    tasks.Run([&] {
      try {
        DrawLipSurfaces(geometry, region, s);
        // One flipped lip triangle is enough to reject the surfaces, and the range check is then
        // skipped.
        surfaces_finite = s.oriented && cv::checkRange(s.q);
      } catch (...) {
        surfaces_error = std::current_exception();
      }
    });
    tasks.Run([&] {
      try {
        smoothed = SmoothBase(base, rect, smooth);
      } catch (...) {
        smooth_error = std::current_exception();
      }
    });
    try {
      // Distance to the rectangle's border or to the nearest pixel set in outside, whichever is
      // closer; it steers the blend toward the smooth base.
      d1 = RectDistance(rect, [&](int x, int y) {
        return x == 0 || y == 0 || x == rect.width - 1 || y == rect.height - 1 ||
               Set(outside, x + rect.x, y + rect.y);
      });
      d2 = RectDistance(rect, [&](int x, int y) { return Set(unselected, x + rect.x, y + rect.y); });
    } catch (...) {
      own_error = std::current_exception();
    }
    tasks.Wait();
  }
  if (solve_error) std::rethrow_exception(solve_error);
  // The spline's map is a working plane of the feature plane store, gone when the fit ends.
  cv::Mat t_map = ImageFrom(FeaturePlaneAllocator(), base.size(), base.type());
  const AutomaticMouthSpline& used = spline != nullptr ? *spline : solved;
  if (!used.solved ||
      !EvaluateFeatureMap(used.weights, used.centre, used.scale, rect, base, t_map, cancel, made))
    return false;
  for (int lip = 0; lip < 2; ++lip) {
    if (CancelRequested(cancel)) return false;
  }
  if (surfaces_error) std::rethrow_exception(surfaces_error);
  if (!surfaces_finite) return false;
  if (own_error) std::rethrow_exception(own_error);
  if (smooth_error) std::rethrow_exception(smooth_error);
  if (!smoothed) return false;
  // The correction to add to the blended spline: known at fixed pixels, and solved for where free
  // is set.
  cv::Mat e = cv::Mat::zeros(rect.size(), CV_32FC2);
  cv::Mat free = cv::Mat::zeros(rect.size(), CV_8U);
  // Each pixel reads and writes only its own values, so the row loop's split gives the same map.
  ForRows(rect.height, rect.width, [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      for (int x = 0; x < rect.width; ++x) {
        const int gx = x + rect.x;
        const int gy = y + rect.y;
        cv::Vec2f& tv = t_map.at<cv::Vec2f>(gy, gx);
        const cv::Vec2f bv = base.at<cv::Vec2f>(gy, gx);
        // The order counts: the pull toward the unblurred base comes second and acts on the result
        // of the first, so it has the last word near unselected pixels.
        tv += (smooth.at<cv::Vec2f>(y, x) - tv) * (1.0f - Smooth(0.0f, 24.0f, d1.at<float>(y, x)));
        tv += (bv - tv) * (1.0f - Smooth(0.0f, 24.0f, d2.at<float>(y, x)));
        const bool drawn = s.k.at<std::uint8_t>(gy, gx) != 0;
        const bool ring = x == 0 || y == 0 || x == rect.width - 1 || y == rect.height - 1;
        // Border pixels are never free, so the harmonic solve is always enclosed by fixed values.
        // The cases are ranked: border first, then drawn surface, then outside.
        if (ring) {
          e.at<cv::Vec2f>(y, x) = (drawn ? s.q.at<cv::Vec2f>(gy, gx) : bv) - tv;
        } else if (drawn) {
          // Storing the difference makes the later sum land on the surface: with tv = (2,0) and a
          // surface offset of (5,1), e is (3,1).
          e.at<cv::Vec2f>(y, x) = s.q.at<cv::Vec2f>(gy, gx) - tv;
        } else if (Set(outside, gx, gy)) {
          e.at<cv::Vec2f>(y, x) = bv - tv;
        } else {
          free.at<std::uint8_t>(y, x) = 255;
        }
      }
    }
  });
  // Until this succeeds map has not been written, so an earlier failure leaves the caller's map as
  // it was. Only the final finite check can return false after map and surface were set.
  if (!SolveHarmonic(e, free, cancel)) return false;
  base.copyTo(map);
  // A view into map, so the sum is written straight into the rectangle while the rest keeps the
  // base.
  cv::Mat inside = map(rect);
  cv::add(t_map(rect), e, inside);
  if (surface != nullptr) *surface = s.k;
  return AllFinite(map);
}

namespace {

cv::Point2d At(const cv::Mat& m, int x, int y) {
  const cv::Vec2f v = m.at<cv::Vec2f>(y, x);
  return {v[0], v[1]};
}

}  // namespace

// Examines the cells between four neighbouring pixels. A cell that collapses or turns over is
// listed as a fold by its top left corner; the sound, supported cells contribute to the stretch
// figure.
AutomaticMouthQuality InspectAutomaticMouthMap(const cv::Mat& map, const cv::Mat& support,
                                               const cv::Mat& interior, const cv::Mat& base,
                                               const cv::Rect& rect, const cv::Mat& inspection_mask) {
  AutomaticMouthQuality quality;
  const int y0 = std::max(rect.y, 0);
  // A cell reads row y + 1, so in a 512 crop the last cell starts at 510 and the exclusive limit
  // is 511. The same holds for columns.
  const int y1 = std::min(rect.y + rect.height, 511);
  const int x0 = std::max(rect.x, 0);
  const int x1 = std::min(rect.x + rect.width, 511);
  const std::array<cv::Point, 4> corners = {cv::Point(0, 0), cv::Point(1, 0), cv::Point(0, 1),
                                            cv::Point(1, 1)};
  // Rows are inspected in parallel, each into lists of its own, joined in row order so that the
  // folds keep their scan order and the stretches their values.
  const int rows = std::max(y1 - y0, 0);
  std::vector<std::vector<cv::Point>> row_folds(static_cast<std::size_t>(rows));
  std::vector<std::vector<float>> row_stretches(static_cast<std::size_t>(rows));
  ForRows(rows, std::max(x1 - x0, 0), [&](const cv::Range& range) {
    for (int row = range.start; row < range.end; ++row) {
      const int y = y0 + row;
      std::vector<cv::Point>& folds = row_folds[static_cast<std::size_t>(row)];
      std::vector<float>& stretches = row_stretches[static_cast<std::size_t>(row)];
      for (int x = x0; x < x1; ++x) {
        if (!interior.empty()) {
          float sum = 0.0f;
          for (const cv::Point& o : corners) sum += interior.at<float>(y + o.y, x + o.x);
          // A sum of 2 over four corners is a mean of 0.5: such cells belong to the interior and
          // are neither folds nor stretches.
          if (sum >= 2.0f) continue;
        }
        bool differs = false;
        for (const cv::Point& o : corners) {
          const cv::Point2d diff = At(map, x + o.x, y + o.y) - At(base, x + o.x, y + o.y);
          if (std::sqrt(diff.dot(diff)) > 0.001) differs = true;
        }
        // Cells still equal to the base within 0.001 at all corners were not changed by the fit
        // and are not judged.
        if (!differs) continue;
        const double j = CellMinimumDeterminant(map, x, y);
        if (!std::isfinite(j)) {
          folds.emplace_back(x, y);
          continue;
        }
        if (j <= 0.001) {
          // A cell that was already collapsed in the base is not blamed on the fit and is passed
          // over.
          if (CellMinimumDeterminant(base, x, y) > 0.001) folds.emplace_back(x, y);
          continue;
        }
        bool supported = true;
        for (const cv::Point& o : corners)
          supported = supported && support.at<float>(y + o.y, x + o.x) >= 0.5f;
        if (!supported || (!inspection_mask.empty() && inspection_mask.at<std::uint8_t>(y, x) == 0)) continue;
        const cv::Point2d a = At(map, x, y);
        const cv::Point2d b = At(map, x + 1, y);
        const cv::Point2d c = At(map, x, y + 1);
        const cv::Point2d d = At(map, x + 1, y + 1);
        // The Jacobian of position plus offset, averaged over the cell's opposite edges. The 1 on
        // the diagonal is the position itself, so a constant offset gives the identity.
        const double j00 = 1 + (b.x - a.x + d.x - c.x) / 2;
        const double j01 = (c.x - a.x + d.x - b.x) / 2;
        const double j10 = (b.y - a.y + d.y - c.y) / 2;
        const double j11 = 1 + (c.y - a.y + d.y - b.y) / 2;
        // Gets the singular values without a decomposition: n is the sum of their squares and
        // delta their product. For a Jacobian with 2 and 0.5 on its diagonal, n = 4.25, delta = 1
        // and r = 3.75, so smax = 2 and smin2 = 0.25. Stretching and shrinking by 2 both count as
        // 2.
        const double n = j00 * j00 + j01 * j01 + j10 * j10 + j11 * j11;
        const double delta = std::abs(j00 * j11 - j01 * j10);
        const double r = std::sqrt(std::max(n * n - 4 * delta * delta, 0.0));
        const double smax = std::sqrt((n + r) / 2);
        // The floor keeps the reciprocal finite when rounding brings the smaller value to zero or
        // below.
        const double smin2 = std::max((n - r) / 2, 1e-12);
        stretches.push_back(static_cast<float>(std::max(smax, 1.0 / std::sqrt(smin2))));
      }
    }
  });
  std::vector<float> stretches;
  for (int row = 0; row < rows; ++row) {
    const auto k = static_cast<std::size_t>(row);
    quality.folds.insert(quality.folds.end(), row_folds[k].begin(), row_folds[k].end());
    stretches.insert(stretches.end(), row_stretches[k].begin(), row_stretches[k].end());
  }
  if (!stretches.empty()) {
    // Takes the 99th percentile, so a few extreme cells do not decide the result: of 1000 values,
    // index floor(999 * 0.99) = 989 is used. The partial sort suffices because only that position
    // is read.
    const auto index = static_cast<std::size_t>(std::floor((stretches.size() - 1) * 0.99));
    std::nth_element(stretches.begin(), stretches.begin() + static_cast<std::ptrdiff_t>(index),
                     stretches.end());
    quality.distortion = stretches[index];
  }
  return quality;
}

// Tries up to four rounds to remove the listed folds. Folds beside the interior are handed to it,
// the others are smoothed by relaxing the map around them, and each round ends with a fresh
// inspection. It returns false when folds remain after the last round or when a relaxation fails.
bool RepairAutomaticMouthMap(const AutomaticMouthRepairRequest& request, cv::Mat& map, cv::Mat& interior,
                             AutomaticMouthQuality& quality, int& handed_cells) {
  const cv::Rect& rect = request.rect;
  const cv::Mat& unselected = request.unselected;
  const cv::Mat& surface = request.surface;
  const cv::Mat& outside = request.outside;
  handed_cells = 0;
  cv::Mat near_interior;
  if (!interior.empty()) {
    // Taken once from the interior as passed in, so cells handed over in one round do not widen
    // the zone for the next. Without an interior the mask stays empty, no fold counts as adjacent,
    // and the empty matrix is never written.
    cv::Mat open = interior >= 0.5f;
    cv::dilate(open, near_interior, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(5, 5)),
               cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
  }
  const std::array<cv::Point, 4> corners = {cv::Point(0, 0), cv::Point(1, 0), cv::Point(0, 1),
                                            cv::Point(1, 1)};
  const int top = rect.y;
  const int left = rect.x;
  const int bottom = rect.y + rect.height;
  const int right = rect.x + rect.width;
  for (int r = 0; r < 4; ++r) {
    if (quality.folds.empty()) return true;
    cv::Mat free = cv::Mat::zeros(rect.size(), CV_8U);
    // The reach doubles each round: 4, 8, 16, then 32 pixels.
    const int radius = 4 << r;
    bool relax = false;
    for (const cv::Point& fold : quality.folds) {
      bool next_to_interior = false;
      for (const cv::Point& o : corners)
        next_to_interior = next_to_interior || Set(near_interior, fold.x + o.x, fold.y + o.y);
      if (next_to_interior) {
        // Raising all four corners to 1 brings the cell's sum to 4, so the next inspection skips
        // it.
        for (const cv::Point& o : corners) interior.at<float>(fold.y + o.y, fold.x + o.x) = 1.0f;
        ++handed_cells;
        continue;
      }
      relax = true;
      // The limits keep three rows fixed along each edge of the rectangle, which preserves the
      // join with the surrounding map. The extra 1 covers the cell's lower corners; columns are
      // treated alike.
      for (int py = std::max(fold.y - radius, top + 3); py <= std::min(fold.y + radius + 1, bottom - 4);
           ++py) {
        for (int px = std::max(fold.x - radius, left + 3); px <= std::min(fold.x + radius + 1, right - 4);
             ++px) {
          // From the second round on, drawn lip pixels close to a fold may move too, within 2, 4
          // and then 6 pixels. Outside pixels are held only in the first round, and unselected
          // ones in all of them.
          const bool near = r > 0 && std::max(std::abs(px - fold.x), std::abs(py - fold.y)) <= 2 * r;
          if (Set(unselected, px, py)) continue;
          if (!near && Set(surface, px, py)) continue;
          if (r == 0 && Set(outside, px, py)) continue;
          free.at<std::uint8_t>(py - top, px - left) = 255;
        }
      }
    }
    if (relax && cv::countNonZero(free) > 0) {
      cv::Rect box = cv::boundingRect(free);
      // One more pixel on each side supplies the fixed values that the free pixels relax against.
      box = cv::Rect(box.x - 1, box.y - 1, box.width + 2, box.height + 2) &
            cv::Rect(cv::Point(0, 0), rect.size());
      const cv::Rect global(box.x + left, box.y + top, box.width, box.height);
      // Works on a copy, so a failed relaxation leaves the map as the previous round left it.
      cv::Mat field = map(global).clone();
      if (!RelaxHarmonic(field, free(box), 800, 1.85f, request.cancel)) return false;
      field.copyTo(map(global));
    }
    // Needed even when nothing was relaxed, because handing cells over changed the interior.
    quality =
        InspectAutomaticMouthMap(map, request.support, interior, request.base, rect, request.inspection_mask);
  }
  return quality.folds.empty();
}

// Tolerates at most 8 leftover folds, and only if none of their corners touches the core. Without
// a core mask that cannot be established, so any fold is then refused.
bool ResidualFoldsAcceptable(const AutomaticMouthQuality& quality, const cv::Mat& core) {
  if (quality.folds.size() > 8) return false;
  if (quality.folds.empty()) return true;
  if (core.empty()) return false;
  for (const cv::Point& fold : quality.folds) {
    for (int dy = 0; dy < 2; ++dy) {
      for (int dx = 0; dx < 2; ++dx) {
        const int x = fold.x + dx;
        const int y = fold.y + dy;
        if (x >= 0 && y >= 0 && x < core.cols && y < core.rows && core.at<std::uint8_t>(y, x) != 0)
          return false;
      }
    }
  }
  return true;
}

// Marks the corners of each fold, widens them by 3 pixels and adds a soft rim, then merges the
// result into the interior. The return value is the length of the list, so a repeated fold counts
// again.
int HandFoldsToGenerated(const std::vector<cv::Point>& folds, cv::Mat& interior) {
  cv::Mat g = cv::Mat::zeros(kUhdCropSize, kUhdCropSize, CV_32F);
  for (const cv::Point& fold : folds) {
    for (int dy = 0; dy < 2; ++dy) {
      for (int dx = 0; dx < 2; ++dx) {
        const int x = fold.x + dx;
        const int y = fold.y + dy;
        if (x >= 0 && y >= 0 && x < kUhdCropSize && y < kUhdCropSize) g.at<float>(y, x) = 1.0f;
      }
    }
  }
  cv::dilate(g, g, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 7)));
  cv::Mat blurred;
  cv::GaussianBlur(g, blurred, cv::Size(0, 0), 1.5, 1.5, cv::BORDER_REPLICATE);
  // Blurring alone would lower the marked area; the maximum keeps it at 1 and retains only the
  // falloff outside it.
  cv::max(g, blurred, g);
  if (interior.empty()) interior = cv::Mat::zeros(kUhdCropSize, kUhdCropSize, CV_32F);
  // Existing interior values can only rise here.
  cv::max(interior, g, interior);
  return static_cast<int>(folds.size());
}

}  // namespace quorbelix::uhd
