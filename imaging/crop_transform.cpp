/*
 * Turns facial landmarks into a rotated, scaled square crop, giving the matrix from frame to crop
 * and its inverse. The two shorter entry points only narrow the points or fix the parameters, and
 * the work happens in ComputeLandmarkCropTransform. That function validates its input, takes a
 * down axis from the eye and mouth centres, measures the points along that axis and its
 * perpendicular, and derives side, centre and matrix. The result is written only after
 * InvertSimilarity has accepted the matrix, so a failure leaves the defaults set at the start.
 */
#include "imaging/crop_transform.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorbelix {
namespace {

constexpr const char* kInvalidInputs = "Invalid landmark crop inputs.";
constexpr const char* kDegenerate = "Degenerate five-point crop geometry.";
constexpr const char* kNotInvertible = "Landmark crop transform is not safely invertible.";

// Largest absolute row sum of the 2x2 matrix [a b; c d]; the product of this value for a matrix
// and for its inverse serves as a condition number.
double RowNormBound(double a, double b, double c, double d) {
  return std::max(std::fabs(a) + std::fabs(b), std::fabs(c) + std::fabs(d));
}

struct FaceAxes {
  Point2d eye_centre;
  Point2d mouth_centre;
};

// Reads indices 0 to 4 without a check, so the caller must have rejected shorter spans first.
FaceAxes EyeAndMouthCentres(std::span<const Point2d> points) {
  if (points.size() == 203) {
    Point2d eye;
    // Visits 0, 6, ..., 42, which is eight points, hence the division by 8 below.
    for (int i = 0; i <= 42; i += 6) {
      eye.x += points[i].x;
      eye.y += points[i].y;
    }
    eye.x /= 8.0;
    eye.y /= 8.0;
    return {eye, {(points[48].x + points[66].x) / 2.0, (points[48].y + points[66].y) / 2.0}};
  }
  return {{(points[0].x + points[1].x) / 2.0, (points[0].y + points[1].y) / 2.0},
          {(points[3].x + points[4].x) / 2.0, (points[3].y + points[4].y) / 2.0}};
}

}  // namespace

Point2d TransformPoint(const Matrix3& m, const Point2d& p) {
  return {m[0] * p.x + m[1] * p.y + m[2], m[3] * p.x + m[4] * p.y + m[5]};
}

double MatrixIdentityMaxError(const Matrix3& a, const Matrix3& b) {
  double worst = 0.0;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const double entry =
          std::fma(a[i * 3 + 2], b[6 + j], std::fma(a[i * 3 + 1], b[3 + j], a[i * 3] * b[j]));
      // Needed because std::max(worst, NaN) returns worst, which would hide a NaN entry.
      if (!std::isfinite(entry)) return std::numeric_limits<double>::infinity();
      worst = std::max(worst, std::fabs(entry - (i == j ? 1.0 : 0.0)));
    }
  }
  return worst;
}

bool InvertSimilarity(const Matrix3& m, Matrix3& out) {
  out.fill(0.0);
  if (!IsFiniteMatrix3(m)) return false;
  const double det = m[0] * m[4] - m[3] * m[1];
  // For a similarity of scale s the determinant is s * s, so this limit rejects scales below about
  // 3.2e-8.
  if (!std::isfinite(det) || std::fabs(det) < 1e-15) return false;
  Matrix3 inverse{};
  inverse[0] = m[4] / det;
  inverse[1] = -m[1] / det;
  inverse[3] = -m[3] / det;
  inverse[4] = m[0] / det;
  // The translation is minus the inverted 2x2 part times m's translation, so those four entries
  // must be set first.
  inverse[2] = -(inverse[0] * m[2] + inverse[1] * m[5]);
  inverse[5] = -(inverse[3] * m[2] + inverse[4] * m[5]);
  inverse[8] = 1.0;
  if (!IsFiniteMatrix3(inverse)) return false;
  const double condition =
      RowNormBound(m[0], m[1], m[3], m[4]) * RowNormBound(inverse[0], inverse[1], inverse[3], inverse[4]);
  // Written as a negated comparison so that NaN fails too. A pure similarity scores at most 2
  // here.
  if (!(condition <= 1e12)) return false;
  // The formulas above never read m's third row; a row other than 0, 0, 1 is caught by these
  // products.
  if (!(MatrixIdentityMaxError(m, inverse) <= 1e-9) || !(MatrixIdentityMaxError(inverse, m) <= 1e-9)) {
    return false;
  }
  out = inverse;
  return true;
}

Status ComputeLandmarkCropTransform(std::span<const Point2d> points, CropTransform& out,
                                    std::int32_t crop_size, double scale, double offset_x, double offset_y) {
  out = CropTransform{};
  const bool coordinates_finite = std::all_of(points.begin(), points.end(), [](const Point2d& p) {
    return std::isfinite(p.x) && std::isfinite(p.y);
  });
  if (crop_size < 1 || !std::isfinite(scale) || scale <= 0.0 || !std::isfinite(offset_x) ||
      !std::isfinite(offset_y) || points.size() < 5 || !coordinates_finite) {
    return Status::Error(StatusCode::kInvalidLayout, kInvalidInputs);
  }

  const FaceAxes axes = EyeAndMouthCentres(points);
  double dx = axes.mouth_centre.x - axes.eye_centre.x;
  double dy = axes.mouth_centre.y - axes.eye_centre.y;
  const double length = std::hypot(dx, dy);
  // With eyes and mouth practically coincident the direction is meaningless, so the crop stays
  // upright (angle 0) and no division by a near-zero length occurs.
  if (length <= 0.001) {
    dx = 0.0;
    dy = 1.0;
  } else {
    dx /= length;
    dy /= length;
  }
  const double rx = dy;  // right axis r = (d.y, -d.x)
  const double ry = -dx;
  // Makes cos(theta) = dy and sin(theta) = -dx, so the rows of the forward matrix are s * r and s
  // * d: the right axis maps to crop +x and the down axis to crop +y.
  const double theta = std::atan2(-dx, dy);

  // The mean is only a local origin for the projections; it is added back when the centre is
  // computed.
  Point2d mean;
  for (const Point2d& p : points) {
    mean.x += p.x;
    mean.y += p.y;
  }
  mean.x /= static_cast<double>(points.size());
  mean.y /= static_cast<double>(points.size());

  double min_r = std::numeric_limits<double>::infinity(), max_r = -min_r;
  double min_d = min_r, max_d = -min_r;
  for (const Point2d& p : points) {
    const double ox = p.x - mean.x;
    const double oy = p.y - mean.y;
    const double along_r = ox * rx + oy * ry;
    const double along_d = ox * dx + oy * dy;
    min_r = std::min(min_r, along_r);
    max_r = std::max(max_r, along_r);
    min_d = std::min(min_d, along_d);
    max_d = std::max(max_d, along_d);
  }
  const double size = scale * std::max(max_r - min_r, max_d - min_d);
  // Coincident points give a spread of 0 and stop here, before crop_size is divided by size.
  if (!std::isfinite(size) || size <= 1e-9) return Status::Error(StatusCode::kInvalidLayout, kDegenerate);

  const double mid_r = (min_r + max_r) / 2.0;
  const double mid_d = (min_d + max_d) / 2.0;
  // Offsets are fractions of the side: with a spread of 100 and scale 2.3 the side is 230, and
  // offset_y = -0.125 moves the centre 28.75 frame pixels against the down axis.
  const double cx = mean.x + rx * mid_r + dx * mid_d + size * (offset_x * rx + offset_y * dx);
  const double cy = mean.y + ry * mid_r + dy * mid_d + size * (offset_x * ry + offset_y * dy);

  const double s = crop_size / size;
  const double cosine = std::cos(theta);
  const double sine = std::sin(theta);
  const double half = crop_size / 2.0;
  // The translation terms are solved so that (cx, cy) lands on (half, half).
  const Matrix3 forward = {cosine * s, sine * s,   half - s * (cosine * cx + sine * cy),
                           -sine * s,  cosine * s, half - s * (cosine * cy - sine * cx),
                           0.0,        0.0,        1.0};
  Matrix3 inverse{};
  if (!InvertSimilarity(forward, inverse)) return Status::Error(StatusCode::kInvalidLayout, kNotInvertible);

  out.forward = forward;
  out.inverse = inverse;
  out.center_x = cx;
  out.center_y = cy;
  out.size = size;
  out.angle = theta;
  out.crop_size = crop_size;
  return Status::Ok();
}

Status ComputeFivePointCropTransform(std::span<const Point2d> points, CropTransform& out,
                                     std::int32_t crop_size, double scale, double offset_x, double offset_y) {
  // Cutting to five points also keeps a 203-point set from taking the 203-point branch; shorter
  // spans pass through and fail validation.
  return ComputeLandmarkCropTransform(points.size() > 5 ? points.first(5) : points, out, crop_size, scale,
                                      offset_x, offset_y);
}

Status ComputeLandmarkRefinementCropTransform(std::span<const Point2d> points, CropTransform& out) {
  return ComputeFivePointCropTransform(points, out, 224, 3.0, 0.0, -0.1);
}

}  // namespace quorbelix
