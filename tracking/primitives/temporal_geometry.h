#pragma once
// Crop geometry over time: the crop transform of a centre, size and angle, its quantisation
// (so that equal crops give bit-identical cache keys) and a robust smoothing of a frame's crop
// with the crops of its neighbouring frames.
//
// Crops follow imaging/crop_transform.h: forward maps frame pixels to crop pixels, the crop's
// x axis runs along (cos angle, sin angle) in the frame and the crop centre
// (crop_size / 2, crop_size / 2) maps to the given centre. Pure functions; any thread.

#include <cstdint>
#include <span>

#include "imaging/crop_transform.h"
#include "imaging/pixel_views.h"
#include "tracking/primitives/temporal_consistency_mode.h"

namespace quorbelix {

// The record always carries the given centre, size, angle and crop size; both matrices are
// filled only when the centre, size and angle are finite, size > 1e-9 and crop_size > 0, and
// stay all zero otherwise.
CropTransform CropTransformFromGeometry(const Point2d& centre, double size, double angle,
                                        std::int32_t crop_size);

// Centre and size rounded to the nearest 1/64 pixel and the angle to the nearest 2^-20 radian
// (halves away from zero, -0 stored as +0), crop size kept, transform rebuilt. Crops with equal
// geometry quantise to bit-identical records.
CropTransform QuantizeTemporalCropGeometry(const CropTransform& crop);

// One frame's crop as smoothing reads it.
struct TemporalGeometryObservation {
  double frame = 0.0;  // frame position
  CropTransform crop;
  double confidence = 0.0;
  bool valid = false;
};

struct TemporalGeometryEstimate {
  CropTransform crop;
  bool smoothed = false;          // the crop is the smoothed one
  std::int32_t neighbours = 0;    // neighbouring observations that contributed
  double neighbour_weight = 0.0;  // the sum of their weights
};

// Off (or a value outside the enumeration): the current crop unchanged. Otherwise the current
// crop quantised, replaced by the robust weighted mean of its centre, log size and angle with
// those of the valid neighbours (weight confidence x a Gaussian of the frame distance, sigma
// 1.25 frames in standard and 2 in strong mode; angles unwrapped to within half a turn of the
// current one) when the neighbours weigh at least 0.25 together and the result is a valid,
// invertible crop. Neighbours are visited in ascending (frame, centre x, centre y, size, angle,
// confidence), so their order in the span does not matter.
// Called by tests only; no product code calls it.
TemporalGeometryEstimate SmoothTemporalGeometry(const TemporalGeometryObservation& current,
                                                std::span<const TemporalGeometryObservation> neighbours,
                                                TemporalConsistencyMode mode);

struct WeightedSample {
  double value = 0.0;
  double weight = 0.0;
};

// Samples whose value or weight is not finite or whose weight is not positive are dropped (0
// when none is left); the rest, sorted by value, give the first value at which the running
// weight reaches half the total (the last value if it never does).
double WeightedMedian(std::span<const WeightedSample> samples);

// The weighted mean after clipping: with m the weighted median and sigma 1.4826 x the weighted
// median of |value - m|, every sample farther than c = 2.5 sigma from m has its weight scaled by
// c / deviation (only when sigma > 1e-12). 0 without samples; m when the weights sum to no more
// than 0.
double RobustWeightedMean(std::span<const WeightedSample> samples);

}  // namespace quorbelix
