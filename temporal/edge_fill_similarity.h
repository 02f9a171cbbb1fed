#pragma once
// Geometry of the frame-edge fill on 203-point landmark sets in frame pixels: a detection built
// from landmarks alone, and the robust similarity that carries a reference face onto the
// current one, measured in face widths (the distance between landmarks 108 and 144 of the
// reference). The fit draws its point pairs deterministically: the same landmarks always give
// the same fit. Pure; any thread.

#include <array>
#include <cstddef>
#include <span>

#include "imaging/pixel_views.h"
#include "tracking/primitives/face_detection.h"

namespace quorbelix {

// Maps (x, y) to (a x - b y + tx, b x + a y + ty): scale hypot(a, b), rotation atan2(b, a).
struct Similarity {
  double a = 1.0;
  double b = 0.0;
  double tx = 0.0;
  double ty = 0.0;
};

// The bounding box of the points with score 1; the five detector points are the box centre, or
// with 67 points and more the two eye-ring means, their mean with the mouth corners, and the
// mouth corners 48 and 66 (image-left first). No points: a zero detection.
FaceDetection EdgeFillDetectionFromLandmarks(std::span<const Point2d> points);

// Least squares over the listed indices; fails with fewer than 2, for coincident reference
// points or a result that is not finite.
bool FitPairs(std::span<const Point2d> reference, std::span<const Point2d> current,
              std::span<const std::size_t> indices, Similarity& out);

// Fits on the current points at least a tenth of a face width inside the frame (every point
// inside it when fewer than 20 are), keeps the best of 256 pair fits by median error, refits on
// its inliers. residual (always written): sqrt(median squared error) in face widths. Accepted
// within 30 degrees, a scale of 0.75 to 4/3 and a residual of 0.03; only then is similarity
// written as (a, b, tx, ty).
bool FitEdgeFillSimilarity(std::span<const Point2d> reference, std::span<const Point2d> current, int width,
                           int height, std::array<double, 4>& similarity, double& residual);

}  // namespace quorbelix
