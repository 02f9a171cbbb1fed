/*
 * Turns per-frame crop measurements, some of them missing, into steady tracks and reads crops back
 * at a frame or between frames. SmoothCropTrack splits the measurements into four independent
 * series (x and y in units of the median crop size, log size, unwrapped angle) and runs
 * RtsSmooth1d over each at two strengths; a third track keeps the measured values and fills the
 * gaps. The query functions pick a track by mode and scale its states back by the median size, so
 * states and median size must come from the same track.
 */
#include "tracking/crop_track_smoothing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "tracking/primitives/temporal_geometry.h"

namespace quorbelix {
namespace {

using Vec2 = std::array<double, 2>;
using Mat2 = std::array<double, 4>;  // row-major [a b; c d]

Mat2 Multiply(const Mat2& a, const Mat2& b) {
  return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
          a[2] * b[1] + a[3] * b[3]};
}
Mat2 Transposed(const Mat2& a) { return {a[0], a[2], a[1], a[3]}; }
Mat2 Add(const Mat2& a, const Mat2& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]}; }
Mat2 Subtract(const Mat2& a, const Mat2& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2], a[3] - b[3]}; }
Vec2 Apply(const Mat2& a, const Vec2& v) { return {a[0] * v[0] + a[1] * v[1], a[2] * v[0] + a[3] * v[1]}; }

// A singular or non-finite matrix gives the zero matrix. In the backward pass that makes the gain
// zero, so the frame keeps its filtered state instead of taking on infinities.
Mat2 Inverse(const Mat2& a) {
  const double det = a[0] * a[3] - a[1] * a[2];
  if (det == 0.0 || !std::isfinite(det)) return {0.0, 0.0, 0.0, 0.0};
  return {a[3] / det, -a[1] / det, -a[2] / det, a[0] / det};
}

// Takes its own copy because it sorts. An even count gives the mean of the middle two, and an
// empty list 0, which callers treat as no usable value. The values must not include NaN, which
// would break the sort's ordering.
double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

double UnwrapNear(double angle, double reference) {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  if (!std::isfinite(angle) || !std::isfinite(reference)) return angle;
  while (angle - reference > std::numbers::pi) angle -= kTwoPi;
  while (angle - reference < -std::numbers::pi) angle += kTwoPi;
  return angle;
}

// Returns a reference into the track, which must outlive it. A mode other than off and strong
// reads mode1.
const std::vector<CropState>& Series(const SmoothedCropTrack& track, TemporalConsistencyMode mode) {
  if (mode == TemporalConsistencyMode::kOff) return track.raw;
  if (mode == TemporalConsistencyMode::kStrong) return track.mode2;
  return track.mode1;
}

// Undoes the units of the state: x and y are multiples of the median size, and the size is stored
// as a logarithm. The crop is always 512 here and is quantized, unlike the one from CropFromState.
CropTransform CropOfState(const CropState& state, double median_size) {
  return QuantizeTemporalCropGeometry(CropTransformFromGeometry(
      {state.x * median_size, state.y * median_size}, std::exp(state.log_size), state.angle, 512));
}

// The four quantities of a state as an array, positions then velocities.
std::array<double*, 4> Positions(CropState& s) { return {&s.x, &s.y, &s.log_size, &s.angle}; }
// The order must match Positions, since one index c addresses the same quantity here and in the
// measurement, variance and sigma arrays. The pointers lead into s.
std::array<double*, 4> Velocities(CropState& s) {
  return {&s.velocity_x, &s.velocity_y, &s.log_size_velocity, &s.angle_velocity};
}

}  // namespace

// Smooths one series with a constant-velocity Kalman filter forwards and a Rauch-Tung-Striebel
// pass backwards, so each frame draws on later measurements too. r holds the measurement
// variances, q the process noise and w the variance of the initial velocity. Spans of different
// length, or a series without measurements, give an empty result. Measurements 0 and 3 with r = 1,
// w = 1 and q = 0 come out as positions 1 and 2 with velocity 1.
Rts1dResult RtsSmooth1d(std::span<const std::optional<double>> z, std::span<const double> r, double q,
                        double w) {
  Rts1dResult result;
  if (z.size() != r.size()) return result;
  const std::size_t n = z.size();
  std::size_t i0 = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (z[i].has_value()) {
      i0 = i;
      break;
    }
  }
  if (i0 == n) return result;

  const Mat2 f{1.0, 1.0, 0.0, 1.0};
  const Mat2 ft = Transposed(f);
  // Process noise of a velocity that wanders at random, integrated over a step of one frame.
  const Mat2 process{q / 3.0, q / 2.0, q / 2.0, q};
  std::vector<Vec2> predicted_state(n), filtered_state(n);
  std::vector<Mat2> predicted_cov(n), filtered_cov(n);
  // The filter starts at the first measurement with velocity 0; w says how far that velocity may
  // be from the truth.
  filtered_state[i0] = {*z[i0], 0.0};
  filtered_cov[i0] = {r[i0], 0.0, 0.0, w};
  predicted_state[i0] = filtered_state[i0];
  predicted_cov[i0] = filtered_cov[i0];
  for (std::size_t k = i0 + 1; k < n; ++k) {
    const Vec2& s = filtered_state[k - 1];
    const Vec2 sp{s[0] + s[1], s[1]};
    const Mat2 pp = Add(Multiply(Multiply(f, filtered_cov[k - 1]), ft), process);
    predicted_state[k] = sp;
    predicted_cov[k] = pp;
    // Without a measurement the prediction stands, and its growing covariance gives the next
    // measurement more weight. r[k] is not read for such a frame.
    if (!z[k].has_value()) {
      filtered_state[k] = sp;
      filtered_cov[k] = pp;
      continue;
    }
    const double innovation = *z[k] - sp[0];
    // The gain weighs prediction against measurement. In the example above the predicted
    // covariance is [2 1; 1 1], so the total is 3 and the gains are 2/3 and 1/3: an innovation of
    // 3 moves the position to 2 and the velocity to 1.
    const double s_total = pp[0] + r[k];
    const Vec2 gain{pp[0] / s_total, pp[2] / s_total};
    filtered_state[k] = {sp[0] + gain[0] * innovation, sp[1] + gain[1] * innovation};
    // Joseph form: (I - K H) P' (I - K H)^T + K r K^T.
    const Mat2 ikh{1.0 - gain[0], 0.0, -gain[1], 1.0};
    // This longer form keeps the covariance symmetric and non-negative under rounding, which the
    // shorter (I - K H) P' may not.
    const Mat2 krk{gain[0] * gain[0] * r[k], gain[0] * gain[1] * r[k], gain[1] * gain[0] * r[k],
                   gain[1] * gain[1] * r[k]};
    filtered_cov[k] = Add(Multiply(Multiply(ikh, pp), Transposed(ikh)), krk);
  }

  std::vector<Vec2> smoothed_state(n);
  std::vector<Mat2> smoothed_cov(n);
  smoothed_state[n - 1] = filtered_state[n - 1];
  smoothed_cov[n - 1] = filtered_cov[n - 1];
  // Testing before decrementing visits n - 2 down to i0 without the unsigned index wrapping inside
  // the body. If the first measurement is in the last frame, the body does not run.
  for (std::size_t k = n - 1; k-- > i0;) {
    // The gain says how much of the next frame's correction, smoothed minus predicted, carries
    // back to this frame. In the example the correction (2, 1) gives the step (1, 1), lifting
    // frame 0 from 0 to 1.
    const Mat2 gain = Multiply(Multiply(filtered_cov[k], ft), Inverse(predicted_cov[k + 1]));
    const Vec2 diff{smoothed_state[k + 1][0] - predicted_state[k + 1][0],
                    smoothed_state[k + 1][1] - predicted_state[k + 1][1]};
    const Vec2 step = Apply(gain, diff);
    smoothed_state[k] = {filtered_state[k][0] + step[0], filtered_state[k][1] + step[1]};
    smoothed_cov[k] =
        Add(filtered_cov[k],
            Multiply(Multiply(gain, Subtract(smoothed_cov[k + 1], predicted_cov[k + 1])), Transposed(gain)));
  }

  result.position.resize(n);
  result.velocity.resize(n);
  result.variance.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (k < i0) {
      // Frames before the first measurement were never filtered, so they are extended backwards in
      // a straight line from it, at its velocity and with its variance unchanged.
      result.position[k] = smoothed_state[i0][0] - static_cast<double>(i0 - k) * smoothed_state[i0][1];
      result.velocity[k] = smoothed_state[i0][1];
      result.variance[k] = smoothed_cov[i0][0];
    } else {
      result.position[k] = smoothed_state[k][0];
      result.velocity[k] = smoothed_state[k][1];
      result.variance[k] = smoothed_cov[k][0];
    }
  }
  return result;
}

// On failure the returned track has valid false but still carries the start frame and the
// measurements. valid is set last, once the three series are filled.
SmoothedCropTrack SmoothCropTrack(std::int64_t start_frame, std::span<const CropMeasurement> measurements,
                                  const CropTrackParameters& parameters) {
  SmoothedCropTrack track;
  track.start_frame = start_frame;
  track.measurements.assign(measurements.begin(), measurements.end());
  // With both ends present, each gap has a measured frame on either side, which the filling of raw
  // depends on, and the smoother starts at frame 0.
  if (measurements.empty() || !measurements.front().present || !measurements.back().present) return track;
  const std::size_t n = measurements.size();

  std::vector<double> sizes;
  std::vector<double> confidences;
  for (const CropMeasurement& m : measurements) {
    if (!m.present) continue;
    sizes.push_back(m.crop.size);
    if (std::isfinite(m.confidence) && m.confidence > 0.0) confidences.push_back(m.confidence);
  }
  track.median_size = Median(sizes);
  // Written as a negation so that a NaN median is refused as well.
  if (!(track.median_size > 0.0)) return track;
  const double median_confidence = Median(confidences);

  const std::array<double, 4> sigmas{parameters.position_sigma, parameters.position_sigma,
                                     parameters.log_size_sigma, parameters.angle_sigma};
  std::array<std::vector<std::optional<double>>, 4> z;
  std::array<std::vector<double>, 4> variance;
  for (int c = 0; c < 4; ++c) {
    z[c].resize(n);
    variance[c].resize(n);
  }
  std::optional<double> previous_angle;
  for (std::size_t k = 0; k < n; ++k) {
    const CropMeasurement& m = measurements[k];
    // Confidence is judged against the track's own median and capped at 1, so a better frame earns
    // no extra trust. Half the median gives h = 0.5 and four times the variance, provided the
    // minimum ratio allows 0.5. Without a usable median the frames count alike.
    const double h = median_confidence > 0.0 ? std::clamp(m.confidence / median_confidence,
                                                          parameters.minimum_confidence_ratio, 1.0)
                                             : 1.0;
    for (int c = 0; c < 4; ++c) variance[c][k] = sigmas[c] * sigmas[c] / (h * h);
    if (!m.present) continue;
    // Dividing by the median size makes the position sigma a fraction of the crop: a centre at 300
    // with median size 200 becomes 1.5. The logarithm does the same for size, turning ratios into
    // differences.
    z[0][k] = m.crop.center_x / track.median_size;
    z[1][k] = m.crop.center_y / track.median_size;
    z[2][k] = std::log(m.crop.size);
    // The reference is the last present frame's unwrapped angle, so turns add up over the track
    // and carry across gaps.
    const double angle = previous_angle ? UnwrapNear(m.crop.angle, *previous_angle) : m.crop.angle;
    z[3][k] = angle;
    previous_angle = angle;
  }

  const double w = parameters.initial_velocity_sigma * parameters.initial_velocity_sigma;
  // Measurement variance and process noise both scale with sigma squared, so at full confidence
  // their ratio is the divisor to the fourth power: a divisor of 10 gives 10000 to 1. A larger
  // divisor therefore smooths more.
  auto smooth = [&](double divisor) {
    std::vector<CropState> states(n);
    const double d4 = std::pow(divisor, 4.0);
    for (int c = 0; c < 4; ++c) {
      const Rts1dResult series = RtsSmooth1d(z[c], variance[c], sigmas[c] * sigmas[c] / d4, w);
      for (std::size_t k = 0; k < n; ++k) {
        *Positions(states[k])[c] = series.position[k];
        *Velocities(states[k])[c] = series.velocity[k];
      }
    }
    return states;
  };
  track.mode1 = smooth(parameters.mode1_noise_divisor);
  track.mode2 = smooth(parameters.mode2_noise_divisor);

  // Mode 0: the measurements where present; gaps follow mode 1 shifted by the residuals
  // interpolated between the present frames around them.
  track.raw = track.mode1;
  std::optional<std::size_t> last_present;
  for (std::size_t i = 0; i < n; ++i) {
    if (!z[0][i].has_value()) continue;
    // Positions alone are replaced; the velocities of measured frames remain those of mode 1.
    for (int c = 0; c < 4; ++c) *Positions(track.raw[i])[c] = *z[c][i];
    if (last_present && i - *last_present >= 2) {
      const std::size_t m = *last_present;
      // With frames 10 and 14 present and residuals 0.2 and 0.6, frames 11 to 13 lie 0.3, 0.4 and
      // 0.5 above mode 1, and their velocities gain (0.6 - 0.2) / 4 = 0.1. The filled path thus
      // meets the measurements at both ends while keeping mode 1's shape.
      const double span = static_cast<double>(i - m);
      for (std::size_t k = m + 1; k < i; ++k) {
        const double t = static_cast<double>(k - m) / span;
        for (int c = 0; c < 4; ++c) {
          const double residual_m = *z[c][m] - *Positions(track.mode1[m])[c];
          const double residual_i = *z[c][i] - *Positions(track.mode1[i])[c];
          *Positions(track.raw[k])[c] =
              *Positions(track.mode1[k])[c] + residual_m + t * (residual_i - residual_m);
          *Velocities(track.raw[k])[c] = *Velocities(track.mode1[k])[c] + (residual_i - residual_m) / span;
        }
      }
    }
    last_present = i;
  }
  track.valid = true;
  return track;
}

// Frames outside the track get its first or last state, so the crop holds still there instead of
// running on. An invalid track gives a default state.
CropState CropStateAtFrame(const SmoothedCropTrack& track, std::int64_t frame, TemporalConsistencyMode mode) {
  const std::vector<CropState>& series = Series(track, mode);
  if (!track.valid || series.empty()) return CropState{};
  const std::int64_t last = static_cast<std::int64_t>(series.size()) - 1;
  return series[static_cast<std::size_t>(std::clamp<std::int64_t>(frame - track.start_frame, 0, last))];
}

// scale takes the place of the median size for turning x and y back into pixels. It does not
// affect the size, whose logarithm is absolute.
CropTransform CropFromState(const CropState& state, double scale, std::int32_t crop_size) {
  return CropTransformFromGeometry({state.x * scale, state.y * scale}, std::exp(state.log_size), state.angle,
                                   crop_size);
}

// With smoothing off, a measured frame returns its crop exactly as measured, without the trip
// through log, exp and quantization. Gaps and frames outside the track go through the state.
CropTransform CropAtFrame(const SmoothedCropTrack& track, std::int64_t frame, TemporalConsistencyMode mode) {
  const std::int64_t index = frame - track.start_frame;
  if (track.valid && mode == TemporalConsistencyMode::kOff && index >= 0 &&
      index < static_cast<std::int64_t>(track.measurements.size()) &&
      track.measurements[static_cast<std::size_t>(index)].present) {
    return track.measurements[static_cast<std::size_t>(index)].crop;
  }
  return CropOfState(CropStateAtFrame(track, frame, mode), track.median_size);
}

// Between two frames the states are blended with a cubic Hermite curve, which meets both positions
// and both velocities, so motion has no kink at frame borders. Whole times give the same crop as
// CropAtFrame.
CropTransform CropAtTime(const SmoothedCropTrack& track, double time, TemporalConsistencyMode mode) {
  const double floor_time = std::floor(time);
  const double s = time - floor_time;
  const std::vector<CropState>& series = Series(track, mode);
  const auto count = static_cast<std::int64_t>(series.size());
  // This check has to precede the conversion to an integer, which is undefined for NaN, infinities
  // and values out of range.
  if (!track.valid || count == 0 || !std::isfinite(floor_time) || std::fabs(floor_time) >= 9e15) {
    return CropOfState(CropState{}, track.median_size);
  }
  const auto f = static_cast<std::int64_t>(floor_time);
  const std::int64_t index = f - track.start_frame;
  // From the last frame on there is no following state to blend with, so the frame lookup holds
  // the end.
  if (s == 0.0 || index >= count - 1) return CropAtFrame(track, f, mode);

  const CropState& a = series[static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, count - 1))];
  CropState b = series[static_cast<std::size_t>(std::clamp<std::int64_t>(index + 1, 0, count - 1))];
  // Blending must take the short way round, so b's angle is moved to within pi of a's; b is a copy
  // for that reason.
  b.angle = UnwrapNear(b.angle, a.angle);
  const double s2 = s * s;
  const double s3 = s2 * s;
  // Velocities are per frame and the interval is one frame, so they need no rescaling. Halfway, at
  // s = 0.5, the weights are 0.5 for both positions, 0.125 for a's velocity and -0.125 for b's.
  const double h00 = 2 * s3 - 3 * s2 + 1;
  const double h01 = -2 * s3 + 3 * s2;
  const double h10 = s3 - 2 * s2 + s;
  const double h11 = s3 - s2;
  auto blend = [&](double pa, double va, double pb, double vb) {
    return h00 * pa + h10 * va + h01 * pb + h11 * vb;
  };
  CropState state;
  state.x = blend(a.x, a.velocity_x, b.x, b.velocity_x);
  state.y = blend(a.y, a.velocity_y, b.y, b.velocity_y);
  state.log_size = blend(a.log_size, a.log_size_velocity, b.log_size, b.log_size_velocity);
  state.angle = blend(a.angle, a.angle_velocity, b.angle, b.angle_velocity);
  return CropOfState(state, track.median_size);
}

// Coasts from a state while the velocity shrinks by damping each frame. The factor is the sum of
// those shrinking steps: damping 0.5 over 2 frames gives (1 - 0.25) / 0.5 = 1.5, that is 1 + 0.5.
// Damping of 1 or more is treated as undamped, which also avoids dividing by zero. Negative frames
// coast backwards by the mirrored distance.
CropState ExtrapolateCropState(const CropState& state, double frames, double damping) {
  const double magnitude = std::fabs(frames);
  const double decay = std::pow(damping, magnitude);
  double factor = damping < 1.0 ? (1.0 - decay) / (1.0 - damping) : magnitude;
  if (frames < 0.0) factor = -factor;
  CropState out = state;
  out.x += factor * state.velocity_x;
  out.y += factor * state.velocity_y;
  out.log_size += factor * state.log_size_velocity;
  out.angle += factor * state.angle_velocity;
  if (damping < 1.0) {  // undamped coasting keeps the velocities
    out.velocity_x *= decay;
    out.velocity_y *= decay;
    out.log_size_velocity *= decay;
    out.angle_velocity *= decay;
  }
  return out;
}

// Shows how strongly each frame of a window pulls on its middle one. The smoother is linear in its
// measurements, so feeding it a single 1 at frame i and reading the middle position gives that
// frame's weight. A constant series passes unchanged, so the weights sum to 1 up to rounding.
std::vector<double> CropSmootherImpulseWeights(double noise_divisor, std::int32_t length) {
  // Setting the lowest bit makes the count odd, so a middle frame exists: 4 becomes 5. Lengths
  // below 4, negative ones included, give 3.
  std::int32_t count = length | 1;
  if (count < 5) count = 3;
  std::vector<double> weights(static_cast<std::size_t>(count));
  const std::vector<double> variances(static_cast<std::size_t>(count), 1.0);
  // With measurement variances of 1 this is the same noise ratio as SmoothCropTrack uses at full
  // confidence.
  const double q = 1.0 / std::pow(noise_divisor, 4.0);
  for (std::int32_t i = 0; i < count; ++i) {
    std::vector<std::optional<double>> z(static_cast<std::size_t>(count), 0.0);
    z[static_cast<std::size_t>(i)] = 1.0;
    const Rts1dResult result = RtsSmooth1d(z, variances, q, 1.0);
    weights[static_cast<std::size_t>(i)] = result.position[static_cast<std::size_t>(count / 2)];
  }
  return weights;
}

}  // namespace quorbelix
