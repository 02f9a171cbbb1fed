#pragma once
// The two user choices of the UHD detail stages ("uhd_detail_reprojection" and
// "uhd_detail_temporal_denoise"), their validation, and how many neighbouring frames on each
// side temporal denoising reads, the native side of the detail crop and the join of two temporal
// windows. Pure; any thread.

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

// How strongly UHD detail acts on a face whose 512 crop covers `footprint` frame pixels: 0 when
// suppressed, Off or the footprint is not a positive finite number; 1 for Always; for Auto 0 up
// to 512, 1 from 768 and a smoothstep between.
double UhdDetailActivationStrength(UhdDetailReprojectionMode mode, double footprint, bool suppressed);

// How strongly source pixels are preserved: as the activation for suppression, Off, a bad
// footprint and Always; for Auto 0 up to 512 (and below 768 wherever the activation is 0), 1
// from 576 and a smoothstep over 512..576.
double UhdSourcePreservationStrength(UhdDetailReprojectionMode mode, double footprint, bool suppressed);

// Frames on each side that detail consistency reads: 0 when suppressed, 1 for Standard (1),
// 2 for Strong (2), 0 for anything else.
std::int32_t DetailConsistencyRadius(std::int32_t mode, bool suppressed);

// The side of the native detail crop for a face whose 512 crop covers `footprint` frame pixels:
// the footprint rounded half away from zero and clamped to [512, 2048]; 512 when not finite.
std::int32_t UhdDetailNativeDimension(double footprint);

// First and last frame time of a window.
struct CombinedTemporalFrameWindow {
  double first = 0.0;
  double last = 0.0;
};

// The window that holds both the frames within `second_radius` of `first_time` and those within
// `first_radius` of `second_time` (each time pairs with the other's radius), clipped to
// [range_start, range_end]. `window` is zeroed first and stays zeroed on failure: code 7
// "Combined temporal frame window is invalid." unless the times and bounds are finite, the range
// is ordered and both radii are at least 0; code 7 "Combined temporal frame window is empty." when
// the clipped window has its first after its last.
// Called by tests only; no product code calls it.
Status ComputeCombinedTemporalFrameWindow(double first_time, double second_time, int first_radius,
                                          int second_radius, double range_start, double range_end,
                                          CombinedTemporalFrameWindow& window);

}  // namespace quorbelix
