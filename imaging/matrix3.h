#pragma once
// Row-major 3x3 matrices of doubles: the crop transforms, warp matrices and gamut matrices of the
// imaging code. Point matrices act on pixel coordinates (x, y, 1).

#include <algorithm>
#include <array>
#include <cmath>

namespace quorbelix {

using Matrix3 = std::array<double, 9>;

inline constexpr Matrix3 kIdentityMatrix3 = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// a x b.
inline Matrix3 MultiplyMatrix3(const Matrix3& a, const Matrix3& b) {
  Matrix3 r{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
  }
  return r;
}

inline bool IsFiniteMatrix3(const Matrix3& m) {
  return std::all_of(m.begin(), m.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace quorbelix
