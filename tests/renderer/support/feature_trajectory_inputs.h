#pragma once
// The feature trajectory stage's inputs made of the parametric feature face, for its tests and
// benchmark: a prepared source's readiness records and a neighbour's landmark sets.

#include <memory>
#include <span>

#include "imaging/matrix3.h"
#include "renderer/attempt/detail_neighbours.h"
#include "renderer/attempt/feature_trajectory_stage.h"
#include "renderer/prepared_source_cache.h"
#include "tests/support/synthetic_feature_face.h"

namespace quorbelix::testing {

// A neutral readiness whose refined landmarks are the face's neutral set.
inline std::shared_ptr<native::PreparedSourceCache::Value::NeutralReadiness> RefinedNeutralReadiness(
    const FeatureFace& face) {
  auto neutral = std::make_shared<native::PreparedSourceCache::Value::NeutralReadiness>();
  for (const Point2d& p : face.neutral) {
    neutral->features.push_back(static_cast<float>(p.x));
    neutral->features.push_back(static_cast<float>(p.y));
  }
  neutral->features_ready = true;
  return neutral;
}

// A UHD detail readiness with a valid 512 source and a default header.
inline std::shared_ptr<native::PreparedSourceCache::Value::UhdDetailReadiness> ValidUhdDetailReadiness() {
  auto uhd = std::make_shared<native::PreparedSourceCache::Value::UhdDetailReadiness>();
  uhd->source.dimension = 512;
  uhd->source.residual.assign(512 * 512 * 3, 0.0F);
  uhd->source.support.assign(512 * 512, 1.0F);
  return uhd;
}

// A neighbour at `offset` with the face's three landmark sets in the current crop and weight 1.
inline native::EnhancedNeighborInput FeatureNeighbour(int offset, const FeatureFace& face) {
  native::EnhancedNeighborInput n;
  n.offset = offset;
  n.crop_landmarks = face.source;
  n.neutral_landmarks = face.neutral;
  n.spatial_landmarks = face.edited;
  n.weight = 1.0;
  return n;
}

// The stage asked to run with UHD detail and temporal geometry active, mode 2 and radius 2: the
// face's source set as the current landmarks in an identity crop, its refined neutral readiness, a
// current UHD readiness and the neighbours. Lease, refiner, staleness and footage are left unset.
inline native::FeatureTrajectoryContext FeatureFaceTrajectoryContext(
    const FeatureFace& face, std::span<const native::EnhancedNeighborInput> neighbours) {
  native::FeatureTrajectoryContext context;
  context.requested = true;
  context.neutral = RefinedNeutralReadiness(face);
  context.uhd = ValidUhdDetailReadiness();
  context.frame_landmarks = face.source;
  context.crop.forward = kIdentityMatrix3;
  context.crop.inverse = kIdentityMatrix3;
  context.uhd_detail_active = true;
  context.temporal_geometry = true;
  context.neighbours = neighbours;
  context.radius = 2;
  context.mode = 2;
  return context;
}

}  // namespace quorbelix::testing
