#pragma once
// Keyframe placement and shares: which keyframes exist (periodic or a manual list), which of
// them contribute to a frame or a time and with which weight. Keyframes are the control points
// of a cubic B-spline whose knots are the keyframes themselves; keyframes 49 or more frames
// apart form separate runs, contributions stay inside the shot, and every keyframe's influence
// fades from full at 24 frames to none at 48.
//
// Pure arithmetic on frame numbers: no state, no allocation in the share computations, any
// thread. Every function zeroes its output first and fails by returning false (frame outside
// the shot or empty shot, time outside [frame, frame + 1) or not finite, magnitudes of 2^52 and
// more, interval outside 2..12, negative offset, a manual list that is not strictly increasing,
// more than four shares). Success with no shares means no keyframe contributes.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quorbelix {

struct KeyframePlacement {
  bool manual = false;
  std::uint32_t interval = 4;  // periodic keyframes: frames k with k = offset (mod interval)
  std::int32_t offset = 0;
  std::span<const std::int64_t> manual_frames;  // strictly increasing; the caller owns it
};

// Inclusive; first > last is empty.
struct KeyframeShot {
  std::int64_t first = 0;
  std::int64_t last = -1;
};

struct KeyframeShare {
  std::int64_t frame = 0;
  double base_weight = 0.0;    // merged B-spline weight after shot clamping
  double distance_fade = 0.0;  // 0..1
  double weight = 0.0;         // base_weight x distance_fade, normalised and cut
};

struct KeyframeShares {
  std::array<KeyframeShare, 4> entries{};  // valid entries sorted by frame, distinct
  std::int32_t count = 0;
};

// The shares of a whole frame, shares of 0.004 and below cut away.
bool KeyframeSharesForFrame(std::int64_t frame, const KeyframePlacement& placement, const KeyframeShot& shot,
                            KeyframeShares& out);
// The shares at a time clamped into the shot (fails for a non-finite or huge time or an empty
// shot), with the cut.
bool KeyframeSharesAtTime(double time, const KeyframePlacement& placement, const KeyframeShot& shot,
                          KeyframeShares& out);
// Every keyframe that could contribute to the frame (no cut): the frames to fetch.
bool KeyframeCandidatesForFrame(std::int64_t frame, const KeyframePlacement& placement,
                                const KeyframeShot& shot, KeyframeShares& out);
// The sorted, distinct candidate frames of floor(time) and of the next frame, inside the shot;
// true when either lay inside it.
bool KeyframeCandidateFramesAtTime(double time, const KeyframePlacement& placement, const KeyframeShot& shot,
                                   std::vector<std::int64_t>& frames);
// Finite key positions of magnitude below 9e15 rounded half away from zero, sorted, distinct.
// Called by tests only; no product code calls it.
std::vector<std::int64_t> KeyframeFramesFromKeyTimes(std::span<const double> times);

}  // namespace quorbelix
