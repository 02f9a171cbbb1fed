/*
 * Walks the closed outline edge by edge, keeping the nearest squared distance as a fraction and
 * counting the crossings to the right of the point; Finish turns both into one signed distance.
 * PolygonSignedDistance does this for one point, RowOf for four neighbouring points of a row at
 * once. PolygonSignedDistanceRow runs RowOf directly or, where the processor allows, through
 * RowAvx2. The scalar and the vector walk must stay in step, operation for operation, to give the
 * same bits.
 */
#include "imaging/polygon_distance.h"

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "imaging/cpu_features.h"

// Built without contraction into fused multiply-adds (see CMakeLists.txt): every product and sum
// must round on its own, as in OpenCV's build of the same test.

namespace quorbelix {
namespace {

// An odd number of crossings means inside. The fraction is divided only here, so the walk needs no
// division or root per edge.
double Finish(double min_num, double min_den, int counter) {
  const double result = std::sqrt(min_num / min_den);
  return counter % 2 == 0 ? -result : result;
}

typedef float Float4 __attribute__((vector_size(16)));
typedef double Double4 __attribute__((vector_size(32)));
// Comparing Double4 lanes yields 64-bit integers, -1 for true and 0 for false, so subtracting a
// mask from a counter adds one.
typedef std::int64_t Mask4 __attribute__((vector_size(32)));

constexpr int kLanes = 4;

// Four points of one row at once. Each lane repeats the scalar walk below step for step: the
// single-precision differences are taken in single precision and widened, the products and sums
// are the same double operations in the same order, and a lane that lands on the outline stops
// taking part (its nearest distance and its crossing count freeze where the scalar walk breaks).
[[gnu::always_inline]] inline void RowOf(const cv::Point2f* c, int total, float py, int x0, int count,
                                         double* out) {
  for (int start = 0; start < count; start += kLanes) {
    Float4 px;
    // The last group may run past count; its spare lanes are computed but not stored. A count of 6
    // stores 2 lanes of the second group.
    for (int i = 0; i < kLanes; ++i) px[i] = static_cast<float>(x0 + start + i);
    const Double4 pxd = __builtin_convertvector(px, Double4);
    Double4 min_num = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX};
    Double4 min_den = {1.0, 1.0, 1.0, 1.0};
    Mask4 done = {0, 0, 0, 0};
    Mask4 counter = {0, 0, 0, 0};
    cv::Point2f v = c[total - 1];
    for (int e = 0; e < total; ++e) {
      const cv::Point2f v0 = v;
      v = c[e];
      const double dx = v.x - v0.x;
      const double dy = v.y - v0.y;
      const double dy1 = py - v0.y;
      const double dy2 = py - v.y;
      const Double4 dx1 = __builtin_convertvector(px - v0.x, Double4);
      const Double4 dx2 = __builtin_convertvector(px - v.x, Double4);
      const double dy1dy = dy1 * dy;
      const double dy2dy = dy2 * dy;
      // The projection picks the nearest part of the edge: its start, its end, or the line between
      // them at cross^2 / den3. A zero-length edge counts as before, which keeps its zero den3 out
      // of the fraction.
      const Mask4 before = dx1 * dx + dy1dy <= 0.0;
      const Mask4 after = dx2 * dx + dy2dy >= 0.0;
      const Double4 cross = dy1 * dx - dx1 * dy;
      const Double4 n1 = dx1 * dx1 + dy1 * dy1;
      const Double4 n2 = dx2 * dx2 + dy2 * dy2;
      const double den3 = dx * dx + dy * dy;
      const Double4 one = {1.0, 1.0, 1.0, 1.0};
      const Double4 den3v = {den3, den3, den3, den3};
      const Double4 num = before ? n1 : (after ? n2 : cross * cross);
      const Double4 den = (before | after) ? one : den3v;
      const Mask4 nearer = (num * min_den < min_num * den) & ~done;
      min_num = nearer ? num : min_num;
      min_den = nearer ? den : min_den;
      // Set before the crossing count below, so the edge a point lies on is not counted for it.
      done |= nearer & (min_num == 0.0);
      // All lanes share py, so this skip holds for the whole group; the horizontal test differs by
      // lane and becomes the left mask.
      if ((v0.y <= py && v.y <= py) || (v0.y > py && v.y > py)) continue;
      const Mask4 left = (static_cast<double>(v0.x) < pxd) & (static_cast<double>(v.x) < pxd);
      const Mask4 crosses = dy < 0 ? -cross > 0.0 : cross > 0.0;
      counter -= crosses & ~left & ~done;
    }
    const int lanes = count - start < kLanes ? count - start : kLanes;
    for (int i = 0; i < lanes; ++i) {
      out[start + i] = Finish(min_num[i], min_den[i], static_cast<int>(counter[i]));
    }
  }
}

#if defined(__x86_64__)
// The same body compiled with AVX2 enabled; call it only after the processor check.
[[gnu::target("avx2")]] void RowAvx2(const cv::Point2f* c, int total, float py, int x0, int count,
                                     double* out) {
  RowOf(c, total, py, x0, count, out);
}
#endif

}  // namespace

double PolygonSignedDistance(std::span<const cv::Point2f> contour, cv::Point2f p) {
  const int total = static_cast<int>(contour.size());
  if (total == 0) return -DBL_MAX;
  double min_num = FLT_MAX;
  double min_den = 1.0;
  int counter = 0;
  cv::Point2f v = contour[static_cast<std::size_t>(total - 1)];
  for (int i = 0; i < total; ++i) {
    const cv::Point2f v0 = v;
    v = contour[static_cast<std::size_t>(i)];
    const double dx = v.x - v0.x;
    const double dy = v.y - v0.y;
    const double dx1 = p.x - v0.x;
    const double dy1 = p.y - v0.y;
    const double dx2 = p.x - v.x;
    const double dy2 = p.y - v.y;
    double num = 0.0;
    double den = 1.0;
    if (dx1 * dx + dy1 * dy <= 0) {
      num = dx1 * dx1 + dy1 * dy1;
    } else if (dx2 * dx + dy2 * dy >= 0) {
      num = dx2 * dx2 + dy2 * dy2;
    } else {
      num = dy1 * dx - dx1 * dy;
      num *= num;
      den = dx * dx + dy * dy;
    }
    if (num * min_den < min_num * den) {
      min_num = num;
      min_den = den;
      if (min_num == 0) break;
    }
    // An end at exactly p.y counts as below, so an outline passing through a vertex there crosses
    // once. For the square (0,0), (4,0), (4,4), (0,4) and p = (1,2), the left edge is skipped, the
    // right one gives cross = 12 and the only crossing, and the nearest fraction is 16/16: the
    // result is +1.
    if ((v0.y <= p.y && v.y <= p.y) || (v0.y > p.y && v.y > p.y) || (v0.x < p.x && v.x < p.x)) continue;
    double cross = dy1 * dx - dx1 * dy;
    if (dy < 0) cross = -cross;
    counter += cross > 0;
  }
  return Finish(min_num, min_den, counter);
}

void PolygonSignedDistanceRow(std::span<const cv::Point2f> contour, int y, int x0, int count, double* out) {
  if (count <= 0) return;
  const int total = static_cast<int>(contour.size());
  if (total == 0) {
    for (int i = 0; i < count; ++i) out[i] = -DBL_MAX;
    return;
  }
  const float py = static_cast<float>(y);
#if defined(__x86_64__)
  if (CpuHasAvx2AndFma()) {
    RowAvx2(contour.data(), total, py, x0, count, out);
    return;
  }
#endif
  RowOf(contour.data(), total, py, x0, count, out);
}

}  // namespace quorbelix
