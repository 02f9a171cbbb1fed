#pragma once
// Whether a face in one frame is the same face as in another: the five-point shape residual,
// box overlap, the association cost and its one-to-many association, and the confidence a
// measured crop earns from them.
//
// Boxes are FaceDetection boxes in frame pixels (top-left corner, width, height); centres are
// (x + 0.5 w, y + 0.5 h). Every function is pure, never fails and may run on any thread.

#include <cstdint>
#include <span>

#include "imaging/pixel_views.h"
#include "tracking/primitives/face_detection.h"

namespace quorbelix {

// How well b's five landmarks fit a's under the best similarity (translation, rotation,
// uniform scale): the root-mean-square misfit relative to a's root-mean-square radius, clamped
// to [0, 1]. 0 for shapes that differ only by a similarity; 1 when either point set has
// collapsed to a point (spread at most 1e-12) or a landmark is not finite.
double FaceShapeResidual(const FaceDetection& a, const FaceDetection& b);

// Intersection over union of the two boxes, in [0, 1]; 0 when the union is not positive (two
// empty boxes) or a box is not finite.
double FaceBoxIntersectionOverUnion(const FaceDetection& a, const FaceDetection& b);

Point2d FaceBoxCentre(const FaceDetection& d);

// max(hypot(width, height), 1e-9): the length centre distances are measured in.
double FaceBoxDiagonal(const FaceDetection& d);

// min(|ln(max(area, 1e-9) / max(reference_area, 1e-9))|, 1).
double FaceSizeChangeTerm(double area, double reference_area);

// The cost of pairing two faces, from the centre distance in box diagonals, the size-change
// term, the box overlap and the shape residual:
// 0.35 clamp(distance, 0, 1) + 0.2 size_term + 0.25 (1 - iou) + 0.2 residual.
// NaN when an input is NaN.
double FaceAssociationCost(double distance, double size_term, double iou, double residual);

struct FaceAssociation {
  std::int32_t index = -1;      // the accepted candidate's position in the span, or -1
  double cost = 1.0;            // the best valid candidate's cost (1 when there is none)
  double distance = 0.0;        // its unclamped centre distance in previous-box diagonals
  double shape_residual = 1.0;  // its shape residual against the previous detection
  bool accepted = false;
};

// Finds the candidate that continues `previous`, whose centre is predicted at
// `predicted_centre`. A candidate counts when its box and score are finite, its box is not
// empty and it scores at least 0.6; its cost is FaceAssociationCost of the distance from the
// prediction in previous-box diagonals, the size change against the previous box, the overlap
// with the previous box and the shape residual. The lowest cost wins; ties go to the higher
// score, then the larger area, the smaller x, the smaller y, then the earlier candidate. The
// winner is accepted when its cost is at most 0.65 and its distance at most 1.5 diagonals.
FaceAssociation AssociateFaceDetection(const FaceDetection& previous, const Point2d& predicted_centre,
                                       std::span<const FaceDetection> candidates);

// clamp(score, 0, 1) x exp(-max(residual, 0) / 0.08) x exp(-2 max(cost, 0)); 0 when an
// argument is not finite.
double GeometryConfidence(double score, double shape_residual, double cost);

}  // namespace quorbelix
