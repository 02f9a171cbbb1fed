/*
 * Turns a clip's time bounds into a segment grid and answers index arithmetic on it in whole
 * frames. ClipTrackingLayout builds the grid; the members derive starts, windows and chains from
 * its five numbers, holding no other state. TrackingFrameRange joins them: it finds the segments
 * around a time, widens them to chain starts and nearby restarts, and returns the span of their
 * windows.
 */
#include "tracking/segment_layout.h"

#include <algorithm>
#include <cmath>

namespace quorbelix {
namespace {

// Just below 2^53 (about 9.007e15), so a double holds each whole frame exactly and the cast to
// int64 cannot overflow.
constexpr double kLargestFrame = 9e15;

// The time clamped into the clip (first_frame when not finite).
double ClampTime(double time, const SegmentLayout& layout) {
  if (!std::isfinite(time)) return static_cast<double>(layout.first_frame);
  return std::clamp(time, static_cast<double>(layout.first_frame), static_cast<double>(layout.last_frame));
}

// The band is half-open and 2 * overlap frames wide: a start of 720 with overlap 12 covers 708 to
// 731.
bool NearStart(const SegmentLayout& layout, std::int64_t segment, std::int64_t frame) {
  const std::int64_t start = layout.SegmentStart(segment);
  return start - layout.overlap <= frame && frame < start + layout.overlap;
}

}  // namespace

bool SegmentLayout::Valid() const {
  return last_frame >= first_frame && segment_length > 0 && overlap >= 0 && restart_interval > 0;
}

std::int64_t SegmentLayout::SegmentOf(std::int64_t frame) const {
  // The inner max keeps the clamp bounds in order for an empty layout, where last_frame is below
  // first_frame.
  return (std::clamp(frame, first_frame, std::max(first_frame, last_frame)) - first_frame) / segment_length;
}

std::int64_t SegmentLayout::SegmentStart(std::int64_t segment) const {
  return first_frame + segment * segment_length;
}

std::int64_t SegmentLayout::CoreLast(std::int64_t segment) const {
  return std::min(SegmentStart(segment) + segment_length - 1, last_frame);
}

SegmentFrames SegmentLayout::Window(std::int64_t segment) const {
  const std::int64_t start = SegmentStart(segment);
  // Neighbouring windows share 2 * overlap frames: segment 0 ends at 131 and segment 1 begins at
  // 108, for a clip that starts at 0.
  return {std::max(first_frame, start - overlap), std::min(last_frame, start + segment_length + overlap - 1)};
}

bool SegmentLayout::IsRestart(std::int64_t segment) const { return segment % restart_interval == 0; }

std::int64_t SegmentLayout::ChainStart(std::int64_t segment) const {
  return restart_interval * (segment / restart_interval);
}

bool SegmentLayout::Exists(std::int64_t segment) const {
  return segment >= 0 && SegmentStart(segment) <= last_frame;
}

SegmentLayout ClipTrackingLayout(double clip_start, double clip_end) {
  SegmentLayout layout;
  if (std::isfinite(clip_start) && std::isfinite(clip_end) && std::fabs(clip_start) < kLargestFrame &&
      std::fabs(clip_end) < kLargestFrame && clip_start <= clip_end) {
    // Rounding inwards can leave no whole frame: bounds 0.2 and 0.8 give first 1 and last 0, which
    // Valid rejects.
    layout.first_frame = static_cast<std::int64_t>(std::ceil(clip_start));
    layout.last_frame = static_cast<std::int64_t>(std::floor(clip_end));
  }
  return layout;
}

std::int64_t ClampAnalysisFrame(double time, const SegmentLayout& layout) {
  if (!std::isfinite(time)) return layout.first_frame;
  return static_cast<std::int64_t>(std::floor(ClampTime(time, layout)));
}

SegmentFrames TrackingFrameRange(double time, const SegmentLayout& layout) {
  if (!layout.Valid()) return {0, -1};
  const double x = ClampTime(time, layout);
  const auto f = static_cast<std::int64_t>(std::floor(x));
  // f and g are the whole frames on either side of the time, equal when it is whole or at the
  // clip's end.
  const std::int64_t g = x == std::floor(x) ? f : std::min(f + 1, layout.last_frame);

  const std::int64_t u = layout.SegmentOf(f);
  std::int64_t lo = layout.ChainStart(u);
  std::int64_t hi = u;
  // Just after a restart the previous chain is needed too, so lo moves back to its start; just
  // before one, hi moves on to the restart segment.
  if (u > 0 && layout.IsRestart(u) && NearStart(layout, u, f)) lo = std::min(lo, layout.ChainStart(u - 1));
  if (layout.Exists(u + 1) && layout.IsRestart(u + 1) && NearStart(layout, u + 1, f)) hi = u + 1;

  // g can enter a restart band that f has not reached: at 707.5, f is 707 but g is 708, so only
  // this pass adds segment 6.
  const std::int64_t v = layout.SegmentOf(g);
  if (v > 0 && layout.IsRestart(v) && NearStart(layout, v, g)) {
    lo = std::min(lo, layout.ChainStart(v - 1));
    hi = std::max(hi, v);
  }
  if (layout.Exists(v + 1) && layout.IsRestart(v + 1) && NearStart(layout, v + 1, g)) {
    lo = std::min(lo, layout.ChainStart(v));
    hi = std::max(hi, v + 1);
  }
  return {std::max(layout.first_frame, layout.Window(lo).first - 1),
          std::min(layout.last_frame, layout.Window(hi).last + 1)};
}

}  // namespace quorbelix
