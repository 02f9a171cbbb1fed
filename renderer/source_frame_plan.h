#pragma once
// Which source frames one render will read, planned before it runs.
//
// A host that hands frames over ahead of the render asks PlanSourceFrames which source frame
// times a render of a given time reads: the declared frame window of the temporal settings, the
// ascending list of frame times inside it (cut to the caller's maximum around the time), and a
// digest of that list. The render attempt builds the same declared settings from its sampled
// controls and tests neighbour times against the plan with SourceFramePlanContains.
//
// Times are frame times (frame index within the clip as a double). Everything here is pure and
// thread-safe; only a missing or non-finite sampled control throws (std::invalid_argument from
// RenderSettings::Number, which propagates).

#include <cstdint>
#include <span>
#include <vector>

#include "core/status.h"
#include "renderer/exchange/render_records.h"
#include "tracking/declared_frame_window.h"

namespace quorbelix::native {

struct RenderFrameRange {
  double first = 0.0;
  double last = 0.0;
};

struct SourceFramePlan {
  double declared_first = 0.0;
  double declared_last = 0.0;
  std::vector<double> frame_times;  // ascending, without duplicates
  bool truncated = false;
  std::uint64_t digest = 0;
};

// How many frame times the host shell asks for at most.
inline constexpr std::size_t kHostSourceFramePlanLimit = 4096;

// The declared settings from the 15 sampled controls that widen the window. Integer fields are
// truncated toward zero; temporal stabilize is any non-zero value. The keyframe list is copied
// into manual_keyframes (emptied first) only for Manual placement with the stabilizer above 0;
// the settings' keyframe view refers to that vector, which the caller keeps alive.
DeclaredFrameSettings DeclaredFrameSettingsFromRender(const RenderSettings& settings,
                                                      std::vector<std::int64_t>& manual_keyframes);

// The frame times of the window around x: every whole frame in it and, for a fractional x,
// every x + k in it, and x itself, ascending without duplicates; at most max(n, 1) of them
// around x when n > 0 (truncated then says so; on a tie the earlier time stays).
std::vector<double> SourceFrameTimesInWindow(double x, const DeclaredFrameRange& range, std::size_t n,
                                             bool& truncated);

// FNV-1a 64 over the 8 little-endian bytes of each time, in order; an empty list gives the
// offset basis 0xCBF29CE484222325.
std::uint64_t SourceFramePlanDigest(std::span<const double> times);

// Whether an ascending list holds the time within 1e-6; false for a non-finite time or an empty
// list.
bool SourceFramePlanContains(std::span<const double> times, double time);

// The plan of a render at `time`: the DeclaredFrameWindow of the sampled settings (just the time
// for a single-frame source or when the window fails), its frame times and their digest.
SourceFramePlan PlanSourceFrames(double time, const RenderSettings& settings, const RenderFrameRange& clip,
                                 bool single_frame, std::size_t max_count);

}  // namespace quorbelix::native
