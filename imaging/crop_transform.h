#pragma once
// Crop transforms: the similarity between a frame and a square, upright face crop, built from
// facial landmarks so that the line from the eyes to the mouth points straight down the crop.
//
// Matrices are row-major 3x3 doubles acting on pixel coordinates (pixel centres at integers).
// Landmark conventions: five points in the detector's order (two eyes, nose tip, two mouth
// corners); for 203 points the eye centre is the mean of points 0, 6, 12, ..., 42 and the
// mouth centre the midpoint of the mouth corners 48 and 66; any other count of at least five
// points is read like five.
//
// All functions are pure and callable from any thread. Failures return code 3 and leave the
// output zeroed with crop size 512.

#include <array>
#include <cstdint>
#include <span>

#include "core/status.h"
#include "imaging/matrix3.h"
#include "imaging/pixel_views.h"

namespace quorbelix {

// forward maps a frame point p to s * R(angle) * (p - centre) + (crop_size / 2, crop_size / 2)
// with s = crop_size / size and R(a) = [cos a, sin a; -sin a, cos a]; inverse is its checked
// affine inverse. A default or failed transform is all zeros with crop size 512.
struct CropTransform {
  Matrix3 forward{};      // frame pixels -> crop pixels
  Matrix3 inverse{};      // crop pixels -> frame pixels
  double center_x = 0.0;  // crop centre in frame pixels
  double center_y = 0.0;
  double size = 0.0;   // side of the crop square in frame pixels
  double angle = 0.0;  // radians
  std::int32_t crop_size = 512;
};

// Builds the crop of a landmark set: side = scale x the larger spread of the points along the
// face's right and down axes; centre = the middle of that spread moved by
// size x (offset_x along the right axis + offset_y along the down axis). Callers use
// (512, 2.3, 0, -0.125) for the face crop and (224, 3.0, 0, -0.1) or (224, 1.5, 0, -0.1) for the
// landmark refiner's crops. Failures (code 3): "Invalid landmark crop inputs.",
// "Degenerate five-point crop geometry.", "Landmark crop transform is not safely invertible.".
Status ComputeLandmarkCropTransform(std::span<const Point2d> points, CropTransform& out,
                                    std::int32_t crop_size, double scale, double offset_x, double offset_y);

// ComputeLandmarkCropTransform on the first five points (detector order); fewer than five fail
// as invalid inputs.
Status ComputeFivePointCropTransform(std::span<const Point2d> points, CropTransform& out,
                                     std::int32_t crop_size, double scale, double offset_x, double offset_y);

// The landmark refiner's 224-pixel crop of a detection: scale 3.0, offset (0, -0.1).
Status ComputeLandmarkRefinementCropTransform(std::span<const Point2d> points, CropTransform& out);

// (m0 x + m1 y + m2, m3 x + m4 y + m5); the third row is ignored.
Point2d TransformPoint(const Matrix3& m, const Point2d& p);

// The largest |(A B)ij - δij|, or +infinity when any entry of the product is not finite.
double MatrixIdentityMaxError(const Matrix3& a, const Matrix3& b);

// Writes the affine inverse of m and returns true only when every entry is finite, the 2x2
// determinant is finite with magnitude at least 1e-15, the conditioning product is at most 1e12
// and both products with m are within 1e-9 of the identity. out is zeroed first.
bool InvertSimilarity(const Matrix3& m, Matrix3& out);

}  // namespace quorbelix
