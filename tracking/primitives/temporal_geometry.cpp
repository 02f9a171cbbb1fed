/*
 * Builds crop matrices from a centre, size and angle, snaps that geometry to a fixed grid, and
 * blends a frame's crop with its neighbours' crops. Smoothing collects one weighted sample list
 * per quantity, reduces each with a median-based mean, and sends the results through the same
 * quantise-and-rebuild step as an unsmoothed crop. The quantised current crop is stored before
 * neighbours are read, so giving up at a later step leaves it as the answer.
 */
#include "tracking/primitives/temporal_geometry.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numbers>
#include <vector>

namespace quorbelix {
namespace {

// Both step counts are powers of two, so dividing the rounded integer by them adds no further
// error: 10.3 becomes 659 / 64 = 10.296875.
constexpr double kCentreSteps = 64.0;      // 1/64 pixel
constexpr double kAngleSteps = 1048576.0;  // 2^-20 radian
constexpr double kMinimumNeighbourWeight = 0.25;
constexpr double kMaximumInverseError = 1e-9;

// Rounds to the nearest 1/steps, halves away from zero; adding +0 turns -0 into +0 so that
// equal values always give the same bits.
double Quantize(double value, double steps) { return std::round(value * steps) / steps + 0.0; }

bool HasValidGeometry(const Point2d& centre, double size, double angle, std::int32_t crop_size) {
  return std::isfinite(centre.x) && std::isfinite(centre.y) && std::isfinite(size) && std::isfinite(angle) &&
         size > 1e-9 && crop_size > 0;
}

// Rounding comes before the matrices are built, so they follow from the rounded geometry exactly.
// A size below 1/128 rounds to 0 and therefore gets zero matrices.
CropTransform QuantizedCrop(double centre_x, double centre_y, double size, double angle,
                            std::int32_t crop_size) {
  return CropTransformFromGeometry({Quantize(centre_x, kCentreSteps), Quantize(centre_y, kCentreSteps)},
                                   Quantize(size, kCentreSteps), Quantize(angle, kAngleSteps), crop_size);
}

// Ascending (frame, centre x, centre y, size, angle, confidence) in IEEE total order, so that
// even NaN fields sort consistently.
bool VisitsBefore(const TemporalGeometryObservation* a, const TemporalGeometryObservation* b) {
  const double ka[] = {a->frame,     a->crop.center_x, a->crop.center_y,
                       a->crop.size, a->crop.angle,    a->confidence};
  const double kb[] = {b->frame,     b->crop.center_x, b->crop.center_y,
                       b->crop.size, b->crop.angle,    b->confidence};
  for (int k = 0; k < 6; ++k) {
    const std::strong_ordering order = std::strong_order(ka[k], kb[k]);
    if (order != 0) return order < 0;
  }
  return false;
}

}  // namespace

CropTransform CropTransformFromGeometry(const Point2d& centre, double size, double angle,
                                        std::int32_t crop_size) {
  CropTransform crop;
  crop.center_x = centre.x;
  crop.center_y = centre.y;
  crop.size = size;
  crop.angle = angle;
  crop.crop_size = crop_size;
  if (!HasValidGeometry(centre, size, angle, crop_size)) return crop;
  // s is crop pixels per frame pixel. With crop_size 256, size 128, angle 0 and centre x 100, s is
  // 2, h is 128 and the x translation is 128 - 200 = -72, so x = 100 lands on 128.
  const double s = crop_size / size;
  const double h = crop_size / 2.0;
  const double c = std::cos(angle), n = std::sin(angle);
  crop.forward = {c * s,  n * s, h - s * (c * centre.x + n * centre.y),
                  -n * s, c * s, h - s * (-n * centre.x + c * centre.y),
                  0.0,    0.0,   1.0};
  // The inverse is written directly: transposed rotation, reciprocal scale, and a translation that
  // sends (h, h) back to the centre. In the example above, 100 - 0.5 x 128 = 36, and 36 + 0.5 x
  // 128 = 100.
  const double t = 1.0 / s;
  crop.inverse = {c * t, -n * t, centre.x - t * (c * h - n * h),
                  n * t, c * t,  centre.y - t * (n * h + c * h),
                  0.0,   0.0,    1.0};
  return crop;
}

CropTransform QuantizeTemporalCropGeometry(const CropTransform& crop) {
  return QuantizedCrop(crop.center_x, crop.center_y, crop.size, crop.angle, crop.crop_size);
}

double WeightedMedian(std::span<const WeightedSample> samples) {
  std::vector<WeightedSample> kept;
  kept.reserve(samples.size());
  double total = 0.0;
  for (const WeightedSample& sample : samples) {
    if (std::isfinite(sample.value) && std::isfinite(sample.weight) && sample.weight > 0.0) {
      kept.push_back(sample);
      total += sample.weight;
    }
  }
  if (kept.empty()) return 0.0;
  std::sort(kept.begin(), kept.end(),
            [](const WeightedSample& a, const WeightedSample& b) { return a.value < b.value; });
  double running = 0.0;
  for (const WeightedSample& sample : kept) {
    running += sample.weight;
    // Reaching exactly half is enough, so a tie gives the lower value without interpolation:
    // values 1, 5, 9 with weights 1, 1, 2 give 5.
    if (running >= 0.5 * total) return sample.value;
  }
  return kept.back().value;
}

double RobustWeightedMean(std::span<const WeightedSample> samples) {
  if (samples.empty()) return 0.0;
  const double median = WeightedMedian(samples);
  std::vector<WeightedSample> deviations(samples.size());
  for (std::size_t k = 0; k < samples.size(); ++k) {
    deviations[k] = {std::abs(samples[k].value - median), samples[k].weight};
  }
  // The factor 1.4826 scales a median absolute deviation to the standard deviation of normally
  // distributed data. With just two samples the heavier one is the median and sigma is 0, so the
  // result is their plain weighted mean.
  const double sigma = 1.4826 * WeightedMedian(deviations);
  const double clip = 2.5 * sigma;
  double weight_sum = 0.0, sum = 0.0;
  for (std::size_t k = 0; k < samples.size(); ++k) {
    double weight = samples[k].weight;
    // Outliers are weakened, not dropped. For 9, 10, 11, 12, 30 with weight 1 each, the median is
    // 11 and clip about 3.71, so 30 keeps weight 0.195 and the mean is about 11.4 instead of 14.4.
    if (sigma > 1e-12 && deviations[k].value > clip) weight *= clip / deviations[k].value;
    weight_sum += weight;
    sum += weight * samples[k].value;
  }
  return weight_sum > 0.0 ? sum / weight_sum : median;
}

TemporalGeometryEstimate SmoothTemporalGeometry(const TemporalGeometryObservation& current,
                                                std::span<const TemporalGeometryObservation> neighbours,
                                                TemporalConsistencyMode mode) {
  TemporalGeometryEstimate estimate;
  // Returns before quantising, so the crop passes through without rounding.
  if (mode != TemporalConsistencyMode::kStandard && mode != TemporalConsistencyMode::kStrong) {
    estimate.crop = current.crop;
    return estimate;
  }
  estimate.crop = QuantizeTemporalCropGeometry(current.crop);
  if (!current.valid) return estimate;

  const CropTransform& now = current.crop;
  // The floor keeps the current frame in the medians even at zero confidence; with this argument
  // order a NaN confidence also becomes 1e-9.
  const double current_weight = std::max(1e-9, current.confidence);
  std::vector<WeightedSample> centre_x{{now.center_x, current_weight}};
  std::vector<WeightedSample> centre_y{{now.center_y, current_weight}};
  // Averaging logs gives a geometric mean, so sizes 100 and 400 at equal weight blend to 200, not
  // 250.
  std::vector<WeightedSample> log_size{{std::log(now.size), current_weight}};
  std::vector<WeightedSample> angle{{now.angle, current_weight}};

  std::vector<const TemporalGeometryObservation*> visit;
  visit.reserve(neighbours.size());
  for (const TemporalGeometryObservation& neighbour : neighbours) {
    if (neighbour.valid && neighbour.frame != current.frame && neighbour.confidence > 0.0)
      visit.push_back(&neighbour);
  }
  // Floating-point sums depend on the order of addition, so a fixed order is needed for repeatable
  // bits.
  std::sort(visit.begin(), visit.end(), VisitsBefore);

  const double sigma = mode == TemporalConsistencyMode::kStrong ? 2.0 : 1.25;
  constexpr double kTurn = 2.0 * std::numbers::pi;
  for (const TemporalGeometryObservation* neighbour : visit) {
    const double offset = (neighbour->frame - current.frame) / sigma;
    // In standard mode a neighbour one frame away keeps exp(-0.32), about 0.73 of its confidence,
    // and one two frames away about 0.28.
    const double weight = neighbour->confidence * std::exp(-0.5 * offset * offset);
    // An infinite confidence would outweigh every finite sample and turn the mean into NaN.
    if (!(weight > 0.0) || !std::isfinite(weight)) continue;
    const CropTransform& crop = neighbour->crop;
    centre_x.push_back({crop.center_x, weight});
    centre_y.push_back({crop.center_y, weight});
    log_size.push_back({std::log(crop.size), weight});
    // Shifts by whole turns so that angles either side of the wrap do not average to the opposite
    // direction: with the current angle 3.1, a neighbour at -3.1 is stored as about 3.183.
    angle.push_back({crop.angle - kTurn * std::round((crop.angle - now.angle) / kTurn), weight});
    ++estimate.neighbours;
    estimate.neighbour_weight += weight;
  }

  // The count and weight stay in the estimate even when they are too small to smooth. In strong
  // mode a lone neighbour four frames away with confidence 1 weighs about 0.135 and changes
  // nothing.
  if (estimate.neighbours < 1 || !(estimate.neighbour_weight >= kMinimumNeighbourWeight)) return estimate;
  const CropTransform smoothed =
      QuantizedCrop(RobustWeightedMean(centre_x), RobustWeightedMean(centre_y),
                    std::exp(RobustWeightedMean(log_size)), RobustWeightedMean(angle), now.crop_size);
  // Neighbour geometry is not checked earlier, so a NaN centre or a non-positive size reaches the
  // means and is caught here, which discards the whole blend rather than that one neighbour.
  if (HasValidGeometry({smoothed.center_x, smoothed.center_y}, smoothed.size, smoothed.angle,
                       smoothed.crop_size) &&
      MatrixIdentityMaxError(smoothed.forward, smoothed.inverse) <= kMaximumInverseError) {
    estimate.crop = smoothed;
    estimate.smoothed = true;
  }
  return estimate;
}

}  // namespace quorbelix
