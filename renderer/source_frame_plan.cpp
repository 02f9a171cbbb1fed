/*
 * Works out which source frame times a render at one time may need, and fingerprints that list.
 * Settings are first turned into a declared window around the time; the window is then expanded
 * into a sorted list without duplicates, cut down to a maximum count around the requested time.
 * The digest and the containment test both work on that list, and the containment test relies on
 * its ascending order.
 */
#include "renderer/source_frame_plan.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace quorbelix::native {
namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;
// Beyond this a time's neighbours are no longer distinct doubles.
constexpr double kLargestPlannableTime = 9e15;
constexpr double kContainmentTolerance = 1e-6;

}  // namespace

DeclaredFrameSettings DeclaredFrameSettingsFromRender(const RenderSettings& settings,
                                                      std::vector<std::int64_t>& manual_keyframes) {
  DeclaredFrameSettings declared;
  declared.temporal_consistency = settings.Truncated("temporal_consistency");
  declared.uhd_detail_reprojection = settings.Truncated("uhd_detail_reprojection");
  declared.uhd_detail_reprojection_blend = settings.Number("uhd_detail_reprojection_blend");
  declared.uhd_detail_temporal_denoise = settings.Truncated("uhd_detail_temporal_denoise");
  declared.detail_consistency = settings.Truncated("detail_consistency");
  declared.mouth_motion_smoothing = settings.Number("mouth_motion_smoothing");
  declared.eye_motion_smoothing = settings.Number("eye_motion_smoothing");
  declared.motion_blur = settings.Truncated("motion_blur");
  declared.motion_blur_shutter_angle = settings.Number("motion_blur_shutter_angle");
  declared.keyframe_stabilizer = settings.Number("keyframe_stabilizer");
  declared.keyframe_placement = settings.Truncated("keyframe_placement");
  declared.keyframe_interval = settings.Truncated("keyframe_interval");
  declared.keyframe_offset = settings.Truncated("keyframe_offset");
  declared.frame_edge_fill = settings.Truncated("frame_edge_fill");
  declared.temporal_stabilize = settings.Number("temporal_stabilize") != 0.0;
  declared.declare_current_frame_only = false;
  // Cleared first so that a reused vector carries no old keyframes; it stays empty unless
  // placement is 1 and the stabilizer is above zero.
  manual_keyframes.clear();
  if (declared.keyframe_placement == 1 && declared.keyframe_stabilizer > 0.0) {
    manual_keyframes = settings.manual_keyframe_frames;
  }
  declared.manual_keyframes = manual_keyframes;
  return declared;
}

std::vector<double> SourceFrameTimesInWindow(double x, const DeclaredFrameRange& range, std::size_t n,
                                             bool& truncated) {
  truncated = false;
  if (!std::isfinite(x) || std::fabs(x) >= kLargestPlannableTime) return {x};
  // Widening the window to include x keeps the requested time in the plan even when the declared
  // range misses it. A bound that is not finite shrinks the window to x alone.
  double first = std::min(range.first, x);
  double last = std::max(range.last, x);
  if (!std::isfinite(first) || !std::isfinite(last)) first = last = x;
  const bool whole = x == std::floor(x);
  const double limit = static_cast<double>(std::max<std::size_t>(n, 1));

  // An upper bound, computed before anything is allocated, so a huge window never gets expanded. A
  // fractional x needs two grids, whole frames and whole steps from x: for 10.5 in 8.5 to 12.5
  // they give 4 and 5 times.
  double estimate = std::max(std::floor(last) - std::ceil(first) + 1.0, 0.0) + 1.0;
  if (!whole) estimate += std::max(std::floor(last - x) - std::ceil(first - x) + 1.0, 0.0);
  if (estimate > limit) {
    truncated = true;
    // The limit is split over both sides of x, and over both grids when x is fractional. With n =
    // 9, x = 100 keeps 96 to 104, and x = 100.5 keeps 98.5 to 102.5, nine times each. A zero limit
    // leaves x alone.
    const double half = std::floor(whole ? limit / 2.0 : limit / 4.0);
    last = std::min(x + half, last);
    first = std::max(x - half, first);
  }

  std::vector<double> times;
  for (double frame = std::ceil(first); frame <= std::floor(last); frame += 1.0) times.push_back(frame);
  if (!whole) {
    for (double k = std::ceil(first - x); x + k <= last; k += 1.0) times.push_back(x + k);
  }
  times.push_back(x);
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());

  // The first cut can leave one too many: n = 8 around 100 still gives 96 to 104. The farthest
  // times go, and on a tie the stable sort keeps the earlier one, so 104 is dropped. The second
  // sort restores ascending order.
  if (n > 0 && times.size() > n) {
    truncated = true;
    std::stable_sort(times.begin(), times.end(),
                     [x](double a, double b) { return std::fabs(a - x) < std::fabs(b - x); });
    times.resize(n);
    std::sort(times.begin(), times.end());
  }
  return times;
}

// FNV-1a over the bit patterns, lowest byte first by shifting, so the result does not depend on
// the machine's byte order. An empty list gives the offset basis.
std::uint64_t SourceFramePlanDigest(std::span<const double> times) {
  std::uint64_t hash = kFnvOffsetBasis;
  for (const double time : times) {
    const auto bits = std::bit_cast<std::uint64_t>(time);
    for (int byte = 0; byte < 8; ++byte) {
      hash ^= (bits >> (8 * byte)) & 0xFFu;
      hash *= kFnvPrime;
    }
  }
  return hash;
}

bool SourceFramePlanContains(std::span<const double> times, double time) {
  if (!std::isfinite(time) || times.empty()) return false;
  // The first time not below the lower edge is the only candidate, since later ones are larger.
  // With 9, 10, 11 planned, 10.0000005 finds 10 and matches; 10.1 finds 11 and does not.
  const auto it = std::lower_bound(times.begin(), times.end(), time - kContainmentTolerance);
  return it != times.end() && *it <= time + kContainmentTolerance;
}

SourceFramePlan PlanSourceFrames(double time, const RenderSettings& settings, const RenderFrameRange& clip,
                                 bool single_frame, std::size_t max_count) {
  DeclaredFrameRange range{time, time};
  if (!single_frame) {
    std::vector<std::int64_t> keyframes;
    const DeclaredFrameSettings declared = DeclaredFrameSettingsFromRender(settings, keyframes);
    // A failed window calculation falls back to the requested frame alone, discarding anything
    // already written to the range.
    if (!DeclaredFrameWindow(time, declared, clip.first, clip.last, range).ok()) range = {time, time};
  }
  SourceFramePlan plan;
  // These keep the window as declared, before it is widened to the requested time or cut to the
  // count.
  plan.declared_first = range.first;
  plan.declared_last = range.last;
  plan.frame_times = SourceFrameTimesInWindow(time, range, max_count, plan.truncated);
  plan.digest = SourceFramePlanDigest(plan.frame_times);
  return plan;
}

}  // namespace quorbelix::native
