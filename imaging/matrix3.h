#pragma once
// Row-major 3x3 matrices of doubles: the crop transforms, warp matrices and gamut matrices of the
// imaging code. Point matrices act on pixel coordinates (x, y, 1).

#include <algorithm>
#include <array>
#include <cmath>

#include "imaging/pixel_views.h"

namespace quorbelix {

using Matrix3 = std::array<double, 9>;

inline constexpr Matrix3 kIdentityMatrix3 = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// a x b.
inline Matrix3 MultiplyMatrix3(const Matrix3& a, const Matrix3& b) {
  Matrix3 r{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j)
      r[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
  }
  return r;
}

inline bool IsFiniteMatrix3(const Matrix3& m) {
  return std::all_of(m.begin(), m.end(), [](double v) { return std::isfinite(v); });
}

// All nine elements finite and a finite, non-zero determinant.
inline bool ValidProjectiveMatrix(const Matrix3& m) {
  if (!IsFiniteMatrix3(m)) return false;
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  return std::isfinite(det) && det != 0.0;
}

// The inverse from the adjugate and the determinant; entries are not finite for a singular m.
inline Matrix3 InverseByAdjugate(const Matrix3& m) {
  const double c00 = m[4] * m[8] - m[5] * m[7];
  const double c01 = m[5] * m[6] - m[3] * m[8];
  const double c02 = m[3] * m[7] - m[4] * m[6];
  const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
  return {c00 / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
          c01 / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
          c02 / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det};
}

// InverseByAdjugate, or all zeros when the determinant is 0.
inline Matrix3 InverseOrZero(const Matrix3& m) {
  const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6]);
  return det == 0.0 ? Matrix3{} : InverseByAdjugate(m);
}

// False (point untouched) when the denominator is not finite or is 0; otherwise the mapped point,
// true when both coordinates are finite.
inline bool MapPoint(const Matrix3& m, double x, double y, Point2d& point) {
  const double w = m[6] * x + m[7] * y + m[8];
  if (!std::isfinite(w) || w == 0.0) return false;
  point = {(m[0] * x + m[1] * y + m[2]) / w, (m[3] * x + m[4] * y + m[5]) / w};
  return std::isfinite(point.x) && std::isfinite(point.y);
}

}  // namespace quorbelix
