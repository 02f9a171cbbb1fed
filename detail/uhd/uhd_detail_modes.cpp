/*
 * Converts raw mode numbers into enums and derives strengths, frame radii, a crop side and a time
 * window from plain arguments, keeping no state between calls. The validators are where an integer
 * becomes an enum, and they write their output only after the range check passes. Both strength
 * functions first ask one shared helper, which settles every case except Auto, and only then apply
 * their own footprint ramp. The preservation ramp also consults the activation ramp, so a change
 * to the activation thresholds can reach both results.
 */
#include "detail/uhd/uhd_detail_modes.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "detail/features/uhd_feature_regions.h"

namespace quorbelix {

Status ValidateUhdDetailReprojectionMode(int value, UhdDetailReprojectionMode& mode) {
  // The enumerators run without gaps from 0, so a range test is enough before the cast; a new
  // enumerator needs this bound raised too.
  if (value < 0 || value > 2) {
    return Status::Error(StatusCode::kInvalidArgument,
                         "UHD detail reprojection mode must be Off, Auto, or Always.");
  }
  mode = static_cast<UhdDetailReprojectionMode>(value);
  return Status::Ok();
}

Status ValidateUhdDetailTemporalDenoiseMode(int value, UhdDetailTemporalDenoiseMode& mode) {
  if (value < 0 || value > 3) {
    return Status::Error(StatusCode::kInvalidArgument,
                         "UHD detail temporal denoise mode must be Off, Standard, Strong, or Robust.");
  }
  mode = static_cast<UhdDetailTemporalDenoiseMode>(value);
  return Status::Ok();
}

std::int32_t UhdDetailTemporalDenoiseRadius(UhdDetailTemporalDenoiseMode mode, bool suppressed) {
  if (suppressed) return 0;
  switch (mode) {
    case UhdDetailTemporalDenoiseMode::kStandard: return 1;
    case UhdDetailTemporalDenoiseMode::kStrong:
    case UhdDetailTemporalDenoiseMode::kRobust: return 2;
    default: return 0;
  }
}

namespace {

// The steps both strengths share: nothing while suppressed, off or without a usable footprint,
// everything under Always.
std::optional<double> CommonStrength(UhdDetailReprojectionMode mode, double footprint, bool suppressed) {
  if (suppressed || mode == UhdDetailReprojectionMode::kOff) return 0.0;
  // This stands before the Always test, so even Always yields 0 for a NaN, infinite, zero or
  // negative footprint.
  if (!std::isfinite(footprint) || footprint <= 0.0) return 0.0;
  if (mode == UhdDetailReprojectionMode::kAlways) return 1.0;
  // An empty result means undecided and sends the caller on to its Auto ramp; it is distinct from
  // a decided strength of 0.
  return std::nullopt;
}

}  // namespace

double UhdDetailActivationStrength(UhdDetailReprojectionMode mode, double footprint, bool suppressed) {
  if (const auto common = CommonStrength(mode, footprint, suppressed)) return *common;
  if (footprint <= 512.0) return 0.0;
  if (footprint >= 768.0) return 1.0;
  // A footprint of 640 enters the ramp at (640 - 512) / 256 = 0.5.
  return uhd::SmoothUnit((footprint - 512.0) / 256.0);
}

double UhdSourcePreservationStrength(UhdDetailReprojectionMode mode, double footprint, bool suppressed) {
  if (const auto common = CommonStrength(mode, footprint, suppressed)) return *common;
  if (footprint <= 512.0) return 0.0;
  // Preservation must not act where activation is zero. Suppression has already returned above, so
  // false is passed here, and from 768 activation is 1, so the call is skipped.
  if (footprint < 768.0 && !(UhdDetailActivationStrength(mode, footprint, false) > 0.0)) return 0.0;
  if (footprint >= 576.0) return 1.0;
  // This ramp is four times steeper than the activation's: 544 enters it at 0.5 but enters the
  // other at 0.125.
  return uhd::SmoothUnit((footprint - 512.0) / 64.0);
}

std::int32_t DetailConsistencyRadius(std::int32_t mode, bool suppressed) {
  if (suppressed) return 0;
  // The accepted mode numbers double as their radii, so 3 gives 0 here, whereas Robust denoising
  // reads 2 frames.
  return mode == 1 || mode == 2 ? mode : 0;
}

std::int32_t UhdDetailNativeDimension(double footprint) {
  // A NaN would pass through the clamp and make the integer conversion undefined. Infinity also
  // ends here, giving 512 and not the upper limit.
  if (!std::isfinite(footprint)) return 512;
  // Clamp before rounding so that huge footprints never reach an integer conversion.
  return static_cast<std::int32_t>(std::round(std::clamp(footprint, 512.0, 2048.0)));
}

Status ComputeCombinedTemporalFrameWindow(double first_time, double second_time, int first_radius,
                                          int second_radius, double range_start, double range_end,
                                          CombinedTemporalFrameWindow& window) {
  window = {};
  if (!std::isfinite(first_time) || !std::isfinite(second_time) || !std::isfinite(range_start) ||
      !std::isfinite(range_end) || range_start > range_end || first_radius < 0 || second_radius < 0) {
    return Status::Error(StatusCode::kInvalidArgument, "Combined temporal frame window is invalid.");
  }
  // With times 10 and 12 and radii 1 and 2, the window starts at min(10 - 2, 12 - 1) = 8 and ends
  // at max(10 + 2, 12 + 1) = 13; a range of 0 to 11 clips it to 8 to 11.
  const double first =
      std::max(range_start, std::min(first_time - second_radius, second_time - first_radius));
  const double last = std::min(range_end, std::max(first_time + second_radius, second_time + first_radius));
  // This happens when the range misses the window altogether: a range of 20 to 30 against 8 to 13
  // gives first 20 and last 13.
  if (first > last) {
    return Status::Error(StatusCode::kInvalidArgument, "Combined temporal frame window is empty.");
  }
  window = {first, last};
  return Status::Ok();
}

}  // namespace quorbelix
