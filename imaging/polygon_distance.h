#pragma once
// Signed distance from points to a closed polygon: positive inside, negative outside, its
// magnitude the Euclidean distance to the nearest edge. The values are the very doubles
// cv::pointPolygonTest(contour, point, true) returns, bit for bit: each edge is measured with the
// same single-precision differences and the same double-precision products in the same order,
// the nearest edge is chosen by the same cross-multiplied comparison, the inside test counts the
// same crossings, and a point that lies on the outline ends the walk where OpenCV's does (so even
// the sign of a zero agrees). What they save is the per-call array wrapping and, for a row, the
// per-point walk: a row measures several points at once, each lane doing one point's arithmetic.
//
// The polygon's last vertex closes it onto the first; an empty polygon gives -DBL_MAX, as OpenCV's
// does. Pure functions, safe on any thread.

#include <opencv2/core.hpp>
#include <span>

namespace quorbelix {

// The signed distance of p to the polygon.
double PolygonSignedDistance(std::span<const cv::Point2f> contour, cv::Point2f p);

// out[i] = PolygonSignedDistance(contour, (x0 + i, y)) for i in [0, count); x0 + count and |y|
// below 2^24, so that every pixel coordinate is exact in single precision.
void PolygonSignedDistanceRow(std::span<const cv::Point2f> contour, int y, int x0, int count, double* out);

}  // namespace quorbelix
