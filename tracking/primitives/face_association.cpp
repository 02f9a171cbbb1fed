/*
 * Scores how well one detected face continues another and picks the best continuation among a
 * frame's candidates. AssociateFaceDetection skips candidates with an unusable box or a low score,
 * turns each remaining one into a Scored record through the centre, size, overlap and shape
 * helpers, and keeps the record that precedes the best so far. The acceptance limits are applied
 * to that winner alone, after the search. Nothing is shared between calls.
 */
#include "tracking/primitives/face_association.h"

#include <algorithm>
#include <cmath>

namespace quorbelix {
namespace {

constexpr int kPoints = 5;
constexpr double kMinimumCandidateScore = 0.6;
constexpr double kMaximumAcceptedCost = 0.65;
constexpr double kMaximumAcceptedDistance = 1.5;

// Cost, score, area, x and y decide the order; distance and residual are only carried along so
// that the winner's values can be reported.
struct Scored {
  double cost = 0.0;
  double distance = 0.0;
  double residual = 0.0;
  double score = 0.0;
  double area = 0.0;
  double x = 0.0;
  double y = 0.0;
};

// The tie order of association: lower cost, then higher score, larger area, smaller x, smaller y.
bool Precedes(const Scored& a, const Scored& b) {
  if (a.cost != b.cost) return a.cost < b.cost;
  if (a.score != b.score) return a.score > b.score;
  if (a.area != b.area) return a.area > b.area;
  if (a.x != b.x) return a.x < b.x;
  return a.y < b.y;
}

}  // namespace

double FaceShapeResidual(const FaceDetection& a, const FaceDetection& b) {
  Point2d mean_a, mean_b;
  for (int p = 0; p < kPoints; ++p) {
    mean_a.x += a.landmarks[p].x;
    mean_a.y += a.landmarks[p].y;
    mean_b.x += b.landmarks[p].x;
    mean_b.y += b.landmarks[p].y;
  }
  mean_a = {mean_a.x / kPoints, mean_a.y / kPoints};
  mean_b = {mean_b.x / kPoints, mean_b.y / kPoints};
  Point2d ca[kPoints], cb[kPoints];
  double spread_a = 0.0, spread_b = 0.0, cross = 0.0, dot = 0.0;
  for (int p = 0; p < kPoints; ++p) {
    ca[p] = {a.landmarks[p].x - mean_a.x, a.landmarks[p].y - mean_a.y};
    cb[p] = {b.landmarks[p].x - mean_b.x, b.landmarks[p].y - mean_b.y};
    spread_a += ca[p].x * ca[p].x + ca[p].y * ca[p].y;
    spread_b += cb[p].x * cb[p].x + cb[p].y * cb[p].y;
    cross += cb[p].x * ca[p].y - ca[p].x * cb[p].y;
    dot += cb[p].x * ca[p].x + cb[p].y * ca[p].y;
  }
  // A non-finite landmark makes the spreads NaN or infinite: no fit can be measured.
  if (!(spread_a > 1e-12) || !(spread_b > 1e-12) || !std::isfinite(spread_a) || !std::isfinite(spread_b)) {
    return 1.0;
  }
  // Cross and dot sum the products of the centred point pairs, so their angle is the least-squares
  // rotation from b to a. If a is b turned by 90 degrees, dot is 0 and cross is positive, giving
  // pi / 2.
  const double theta = std::atan2(cross, dot);
  // Gives b the same root-mean-square radius as a: spreads of 4 and 1 give a scale of 2.
  const double scale = std::sqrt(spread_a / spread_b);
  const double c = std::cos(theta), s = std::sin(theta);
  double error = 0.0;
  for (int p = 0; p < kPoints; ++p) {
    const double ex = scale * (c * cb[p].x - s * cb[p].y) - ca[p].x;
    const double ey = scale * (s * cb[p].x + c * cb[p].y) - ca[p].y;
    error += ex * ex + ey * ey;
  }
  // Dividing by a's radius removes the face's pixel size: an error of 5 is a misfit of 1 per
  // point, and against a spread of 500 (radius 10) the residual is 0.1.
  const double residual = std::sqrt(error / kPoints) / std::sqrt(spread_a / kPoints);
  return std::isnan(residual) ? 1.0 : std::clamp(residual, 0.0, 1.0);
}

double FaceBoxIntersectionOverUnion(const FaceDetection& a, const FaceDetection& b) {
  // Without the clamp, boxes apart on both axes would multiply two negative extents into a
  // positive intersection.
  const double overlap_x = std::max(std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x), 0.0);
  const double overlap_y = std::max(std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y), 0.0);
  const double intersection = overlap_x * overlap_y;
  const double union_area = a.width * a.height + b.width * b.height - intersection;
  // The negated comparison also catches a NaN union.
  if (!(union_area > 0.0)) return 0.0;
  const double iou = intersection / union_area;
  return iou >= 0.0 ? std::min(iou, 1.0) : 0.0;
}

Point2d FaceBoxCentre(const FaceDetection& d) { return {d.x + 0.5 * d.width, d.y + 0.5 * d.height}; }

double FaceBoxDiagonal(const FaceDetection& d) { return std::max(std::hypot(d.width, d.height), 1e-9); }

// The logarithm treats growth and shrinkage alike: doubling and halving both give about 0.69, and
// a factor of e or more saturates at 1.
double FaceSizeChangeTerm(double area, double reference_area) {
  return std::min(std::abs(std::log(std::max(area, 1e-9) / std::max(reference_area, 1e-9))), 1.0);
}

// The weights sum to 1, so terms within [0, 1] keep the cost there too. Distance 0.5, size term
// 0.2, overlap 0.6 and residual 0.1 give 0.175 + 0.04 + 0.1 + 0.02 = 0.335.
double FaceAssociationCost(double distance, double size_term, double iou, double residual) {
  return 0.35 * std::clamp(distance, 0.0, 1.0) + 0.2 * size_term + 0.25 * (1.0 - iou) + 0.2 * residual;
}

FaceAssociation AssociateFaceDetection(const FaceDetection& previous, const Point2d& predicted_centre,
                                       std::span<const FaceDetection> candidates) {
  const double diagonal = FaceBoxDiagonal(previous);
  const double previous_area = previous.width * previous.height;
  FaceAssociation result;
  Scored best;
  std::int32_t best_index = -1;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const FaceDetection& candidate = candidates[k];
    if (!HasUsableFaceBox(candidate) || !(candidate.score >= kMinimumCandidateScore)) continue;
    const Point2d centre = FaceBoxCentre(candidate);
    Scored scored;
    scored.distance = std::hypot(centre.x - predicted_centre.x, centre.y - predicted_centre.y) / diagonal;
    scored.area = candidate.width * candidate.height;
    scored.residual = FaceShapeResidual(previous, candidate);
    scored.cost = FaceAssociationCost(scored.distance, FaceSizeChangeTerm(scored.area, previous_area),
                                      FaceBoxIntersectionOverUnion(previous, candidate), scored.residual);
    scored.score = candidate.score;
    scored.x = candidate.x;
    scored.y = candidate.y;
    // Precedes is strict, so a complete tie leaves the earlier candidate in place.
    if (best_index < 0 || Precedes(scored, best)) {
      best = scored;
      best_index = static_cast<std::int32_t>(k);
    }
  }
  if (best_index < 0) return result;
  result.cost = best.cost;
  result.distance = best.distance;
  result.shape_residual = best.residual;
  // The distance needs its own limit because the cost stops growing at one diagonal. A face of
  // equal size and shape, 1.6 diagonals away without overlap, costs only 0.35 + 0.25 = 0.6 and is
  // rejected by distance alone.
  result.accepted = best.cost <= kMaximumAcceptedCost && best.distance <= kMaximumAcceptedDistance;
  // A rejected winner still reports its cost, distance and residual, so callers must check the
  // index or the accepted flag.
  result.index = result.accepted ? best_index : -1;
  return result;
}

double GeometryConfidence(double score, double shape_residual, double cost) {
  if (!std::isfinite(score) || !std::isfinite(shape_residual) || !std::isfinite(cost)) return 0.0;
  // The factors multiply, so one poor measure is enough to pull the result down: score 0.9,
  // residual 0.08 and cost 0.25 give 0.9 x exp(-1) x exp(-0.5), about 0.2.
  return std::clamp(score, 0.0, 1.0) * std::exp(-std::max(shape_residual, 0.0) / 0.08) *
         std::exp(-2.0 * std::max(cost, 0.0));
}

}  // namespace quorbelix
