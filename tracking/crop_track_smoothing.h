#pragma once
// Crop-track smoothing: a face track's measured crops (centre, size, angle, confidence per
// frame) smoothed over the whole track by a Kalman filter and a Rauch-Tung-Striebel smoother on
// a constant-velocity model, separately for x, y, log size and angle, kept as three series, one
// per Temporal Consistency mode: mode 0 passes the measurements through (gaps filled), mode 1
// is lightly smoothed, mode 2 strongly. Reading answers a crop at a frame, at a fractional time
// (cubic Hermite interpolation) or extrapolated beyond the track.
//
// Positions x and y are in units of the track's median crop size; sizes and centres of crops
// are source pixels; angles radians.
//
// Nothing here fails. A track that cannot be smoothed comes back with `valid` false and empty
// series; every reading function answers a zero state (or the crop of a zero state) for it and
// never reads outside a series. Pure functions; a SmoothedCropTrack may be read from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "imaging/crop_transform.h"
#include "tracking/primitives/temporal_consistency_mode.h"

namespace quorbelix {

struct CropMeasurement {
  bool present = false;
  CropTransform crop;       // centre, size (positive) and angle are read
  double confidence = 0.0;  // only positive finite values enter the median confidence
};

struct CropState {
  double x = 0.0;  // centre / median size
  double y = 0.0;
  double log_size = 0.0;
  double angle = 0.0;  // unwrapped along the track
  double velocity_x = 0.0;
  double velocity_y = 0.0;
  double log_size_velocity = 0.0;
  double angle_velocity = 0.0;
};

struct CropTrackParameters {
  double position_sigma = 0.003;
  double log_size_sigma = 0.004;
  double angle_sigma = 0.004;
  double mode1_noise_divisor = 1.1;  // process noise = sigma^2 / divisor^4
  double mode2_noise_divisor = 1.8;
  double initial_velocity_sigma = 0.1;
  double minimum_confidence_ratio = 0.05;
};

struct SmoothedCropTrack {
  std::int64_t start_frame = 0;
  double median_size = 0.0;
  std::vector<CropMeasurement> measurements;
  std::vector<CropState> mode1;
  std::vector<CropState> mode2;
  std::vector<CropState> raw;  // mode 0
  bool valid = false;
};

struct Rts1dResult {
  std::vector<double> position;
  std::vector<double> velocity;
  std::vector<double> variance;
};

// One scalar series smoothed forward by a Kalman filter and back by the RTS smoother (process
// noise q x [[1/3, 1/2], [1/2, 1]] per frame). Samples before the first measurement are
// extrapolated back from it. Empty when nothing is measured or the spans differ in length.
Rts1dResult RtsSmooth1d(std::span<const std::optional<double>> measurements,
                        std::span<const double> variances, double process_noise,
                        double initial_velocity_variance);

// Valid only when the span is non-empty, its first and last measurements are present and the
// median present size is positive.
SmoothedCropTrack SmoothCropTrack(std::int64_t start_frame, std::span<const CropMeasurement> measurements,
                                  const CropTrackParameters& parameters);

// The state at the frame (clamped into the track) of the mode's series: raw for off, mode2 for
// strong, mode1 otherwise.
CropState CropStateAtFrame(const SmoothedCropTrack& track, std::int64_t frame, TemporalConsistencyMode mode);

// CropTransformFromGeometry of centre (x, y) x scale, size e^log_size and the angle.
CropTransform CropFromState(const CropState& state, double scale, std::int32_t crop_size);

// Mode 0 at a present frame: the measured crop unchanged; otherwise the quantised crop of the
// state (crop size 512).
CropTransform CropAtFrame(const SmoothedCropTrack& track, std::int64_t frame, TemporalConsistencyMode mode);

// Between two frames of the track: cubic Hermite interpolation of the two states (velocities as
// tangents), quantised; elsewhere CropAtFrame of floor(time).
CropTransform CropAtTime(const SmoothedCropTrack& track, double time, TemporalConsistencyMode mode);

// The state coasted over `frames` (negative for the past): each velocity decays by `damping`
// per frame (unchanged for damping >= 1) and the positions move by the summed steps.
CropState ExtrapolateCropState(const CropState& state, double frames, double damping);

// The smoother's response at the middle sample to a unit measurement at each position of a
// series of max(length | 1, 3 when below 5) samples.
// Called by tests only; no product code calls it.
std::vector<double> CropSmootherImpulseWeights(double noise_divisor, std::int32_t length);

}  // namespace quorbelix
