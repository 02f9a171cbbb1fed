#pragma once
// The two user choices of the UHD detail stages ("uhd_detail_reprojection" and
// "uhd_detail_temporal_denoise"), their validation, and how many neighbouring frames on each
// side temporal denoising reads. Pure; any thread.

#include <cstdint>

#include "core/status.h"

namespace quorbelix {

enum class UhdDetailReprojectionMode : std::int32_t {
  kOff = 0,
  kAuto = 1,    // strength follows the face's footprint
  kAlways = 2,  // full strength for any face
};

enum class UhdDetailTemporalDenoiseMode : std::int32_t {
  kOff = 0,
  kStandard = 1,
  kStrong = 2,
  kRobust = 3,
};

// 0..2 are stored; anything else leaves `mode` and answers code 7 "UHD detail reprojection mode
// must be Off, Auto, or Always."
Status ValidateUhdDetailReprojectionMode(int value, UhdDetailReprojectionMode& mode);

// 0..3 are stored; anything else leaves `mode` and answers code 7 "UHD detail temporal denoise
// mode must be Off, Standard, Strong, or Robust."
Status ValidateUhdDetailTemporalDenoiseMode(int value, UhdDetailTemporalDenoiseMode& mode);

// Frames on each side: 0 when suppressed or off, 1 for standard, 2 for strong and robust.
std::int32_t UhdDetailTemporalDenoiseRadius(UhdDetailTemporalDenoiseMode mode, bool suppressed);

}  // namespace quorbelix
