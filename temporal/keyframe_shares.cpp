/*
 * Works out which keyframes contribute to a frame or time, and how strongly. The public functions
 * check their input and call SharesForFrame, which collects at most eight candidates around the
 * frame, splits them into runs and picks the run holding the frame or its nearest neighbours.
 * AddRun turns each picked run into B-spline weights, confines them to the shot and fades them by
 * distance. SharesForFrame then limits the total, applies the optional cut and writes the sorted
 * result. The steps rely on the candidates staying in ascending order.
 */
#include "temporal/keyframe_shares.h"

#include <algorithm>
#include <cmath>

#include "temporal/smoothstep.h"

namespace quorbelix {
namespace {

// Below 2^52 a double holds every whole number exactly, so frame numbers survive the casts to
// double and back.
constexpr double kLargest = 4503599627370496.0;  // 2^52
constexpr std::int64_t kLargestFrame = std::int64_t{1} << 52;
// One more than the distance at which the fade reaches zero (24 + 24 = 48).
constexpr std::int64_t kRunGap = 49;
constexpr double kFadeStart = 24.0;
constexpr double kFadeLength = 24.0;
// With this floor and width a share of 0.004 becomes 0, one of 0.008 is halved to 0.004, and one
// of 0.012 or more is left as it is.
constexpr double kCutFloor = 0.004;
constexpr double kCutWidth = 0.008;

bool InRange(std::int64_t frame) { return frame > -kLargestFrame && frame < kLargestFrame; }

struct Candidates {
  std::array<std::int64_t, 8> frames{};
  int count = 0;
};

// Fills the list in ascending order, with up to four keyframes at or before the frame and four
// after it. False means the placement itself is invalid; a valid placement may still give an empty
// list.
bool CollectCandidates(std::int64_t frame, const KeyframePlacement& p, Candidates& c) {
  if (!p.manual) {
    if (p.interval < 2 || p.interval > 12 || p.offset < 0) return false;
    const auto interval = static_cast<std::int64_t>(p.interval);
    const std::int64_t phase = p.offset % interval;
    // The remainder operator keeps the sign of its left side, so the interval is added and the
    // remainder taken again. With interval 4, phase 1 and frame -2, -3 % 4 is -3, which becomes 1,
    // and k0 is -3.
    const std::int64_t k0 = frame - (((frame - phase) % interval) + interval) % interval;
    for (int j = -3; j <= 4; ++j) {
      const std::int64_t k = k0 + j * interval;
      if (InRange(k)) c.frames[static_cast<std::size_t>(c.count++)] = k;
    }
    return true;
  }
  const auto frames = p.manual_frames;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (frames[i] <= frames[i - 1]) return false;
  }
  // This is the index of the first keyframe after the frame, so a keyframe exactly on the frame
  // counts among the four before. The guard on the next line keeps the unsigned subtraction from
  // wrapping.
  const auto upper =
      static_cast<std::size_t>(std::upper_bound(frames.begin(), frames.end(), frame) - frames.begin());
  const std::size_t from = upper >= 4 ? upper - 4 : 0;
  const std::size_t to = std::min(frames.size(), upper + 4);
  for (std::size_t i = from; i < to; ++i) {
    if (InRange(frames[i])) c.frames[static_cast<std::size_t>(c.count++)] = frames[i];
  }
  return true;
}

// The four cubic B-spline basis values on [t(m), t(m + 1)) at u; knots[0..5] = t(m - 2..m + 3).
std::array<double, 4> BasisValues(const std::array<double, 6>& t, double u) {
  // Raises the degree from 0 to 3 in place, with saved carrying the part each value passes to its
  // right neighbour. The four results sum to 1 up to rounding. For evenly spaced knots and u on
  // t(m) they are 1/6, 4/6, 1/6 and 0.
  std::array<double, 4> n{1.0, 0.0, 0.0, 0.0};
  std::array<double, 4> left{};
  std::array<double, 4> right{};
  for (int j = 1; j <= 3; ++j) {
    left[static_cast<std::size_t>(j)] = u - t[static_cast<std::size_t>(2 + 1 - j)];
    right[static_cast<std::size_t>(j)] = t[static_cast<std::size_t>(2 + j)] - u;
    double saved = 0.0;
    for (int r = 0; r < j; ++r) {
      const double denominator =
          right[static_cast<std::size_t>(r + 1)] + left[static_cast<std::size_t>(j - r)];
      const double temp = denominator != 0.0 ? n[static_cast<std::size_t>(r)] / denominator : 0.0;
      n[static_cast<std::size_t>(r)] = saved + right[static_cast<std::size_t>(r + 1)] * temp;
      saved = left[static_cast<std::size_t>(j - r)] * temp;
    }
    n[static_cast<std::size_t>(j)] = saved;
  }
  return n;
}

struct Entry {
  std::int64_t frame = 0;
  double base = 0.0;
  double fade = 0.0;
  double share = 0.0;
};

// Eight slots are enough because at most two runs are added, with at most four entries each.
struct Entries {
  std::array<Entry, 8> items{};
  int count = 0;
};

// The contributions of one run k[0..n-1] to the frame at the time, appended to `entries`.
void AddRun(const std::int64_t* k, int n, std::int64_t frame, double time, const KeyframeShot& shot,
            Entries& entries) {
  // A lone keyframe has no neighbour to take a spacing from, so its virtual knots are 24 frames
  // apart.
  const double s0 = n == 1 ? 24.0 : static_cast<double>(k[1] - k[0]);
  const double s1 = n == 1 ? 24.0 : static_cast<double>(k[n - 1] - k[n - 2]);
  // Knots beyond either end of the run continue with the spacing of the first or last gap.
  auto position = [&](int i) {
    if (i < 0) return static_cast<double>(k[0]) + i * s0;
    if (i >= n) return static_cast<double>(k[n - 1]) + (i - n + 1) * s1;
    return static_cast<double>(k[i]);
  };
  // Finds m so that the frame lies in [position(m), position(m + 1)), and m may fall outside the
  // run. With k[0] = 100, s0 = 10 and frame 85, ceil(1.5) gives m = -2 and the interval [80, 90).
  // All knots are whole numbers, so a time in [frame, frame + 1) falls in the same interval.
  int m = 0;
  if (frame < k[0]) {
    m = -static_cast<int>(std::ceil(static_cast<double>(k[0] - frame) / s0));
  } else if (frame >= k[n - 1]) {
    m = n - 1 + static_cast<int>(std::floor(static_cast<double>(frame - k[n - 1]) / s1));
  } else {
    while (m + 1 < n && k[m + 1] <= frame) ++m;
  }
  std::array<double, 6> knots{};
  for (int i = 0; i < 6; ++i) knots[static_cast<std::size_t>(i)] = position(m - 2 + i);
  const std::array<double, 4> basis = BasisValues(knots, time);

  std::array<std::int64_t, 4> control{};
  // Clamping the index hands the weight of virtual control points to the run's first or last
  // keyframe.
  for (int i = 0; i < 4; ++i) control[static_cast<std::size_t>(i)] = k[std::clamp(m - 1 + i, 0, n - 1)];
  std::int64_t earliest_in = 0;
  std::int64_t latest_in = 0;
  bool any_in = false;
  for (const std::int64_t c : control) {
    if (c < shot.first || c > shot.last) continue;
    earliest_in = any_in ? std::min(earliest_in, c) : c;
    latest_in = any_in ? std::max(latest_in, c) : c;
    any_in = true;
  }
  if (!any_in) return;
  // Weight of keyframes outside the shot moves to the nearest of these controls inside it, so the
  // base weights keep their sum. A run with no control inside the shot has already returned
  // without adding anything.
  for (std::int64_t& c : control) {
    if (c < shot.first) c = earliest_in;
    if (c > shot.last) c = latest_in;
  }
  const int run_start = entries.count;
  for (int i = 0; i < 4; ++i) {
    const double w = basis[static_cast<std::size_t>(i)];
    if (!(w > 0.0)) continue;
    const std::int64_t c = control[static_cast<std::size_t>(i)];
    // The controls are still ascending here, so equal frames are adjacent and comparing with the
    // last entry finds every duplicate. The run_start test keeps this run from merging into the
    // previous one.
    if (entries.count > run_start && entries.items[static_cast<std::size_t>(entries.count - 1)].frame == c) {
      entries.items[static_cast<std::size_t>(entries.count - 1)].base += w;
    } else {
      entries.items[static_cast<std::size_t>(entries.count++)] = {c, w, 0.0, 0.0};
    }
  }
  // Fade and keep the positive shares of this run.
  int kept = run_start;
  // Compacts in place; kept never overtakes i, so no unread entry is overwritten. A keyframe 36
  // frames away has its share halved, and one 48 or more away is removed.
  for (int i = run_start; i < entries.count; ++i) {
    Entry e = entries.items[static_cast<std::size_t>(i)];
    const double d = std::fabs(time - static_cast<double>(e.frame));
    const double fade = 1.0 - Smoothstep((d - kFadeStart) / kFadeLength);  // 1 for a NaN distance
    e.fade = fade;
    e.share = e.base * fade;
    if (e.share > 0.0) entries.items[static_cast<std::size_t>(kept++)] = e;
  }
  entries.count = kept;
}

// Returns false for bad input or too many shares, and true with an empty result when no keyframe
// reaches the frame.
bool SharesForFrame(std::int64_t frame, double time, const KeyframePlacement& placement,
                    const KeyframeShot& shot, bool cut, KeyframeShares& out) {
  out = KeyframeShares{};
  if (frame > shot.last || frame < shot.first || shot.first > shot.last || !InRange(frame)) return false;
  if (!(time >= static_cast<double>(frame) && time < static_cast<double>(frame) + 1.0)) return false;
  Candidates candidates;
  if (!CollectCandidates(frame, placement, candidates)) return false;
  if (candidates.count == 0) return true;

  // Runs: [start, end) index ranges.
  std::array<std::pair<int, int>, 8> runs{};
  int run_count = 0;
  int start = 0;
  for (int i = 1; i <= candidates.count; ++i) {
    if (i == candidates.count ||
        candidates.frames[static_cast<std::size_t>(i)] - candidates.frames[static_cast<std::size_t>(i - 1)] >=
            kRunGap) {
      runs[static_cast<std::size_t>(run_count++)] = {start, i};
      start = i;
    }
  }
  // A run that spans the frame is used alone. Otherwise the closest run on each side is used,
  // where one exists.
  std::array<int, 2> selected{-1, -1};
  int selected_count = 0;
  for (int r = 0; r < run_count; ++r) {
    const auto [a, b] = runs[static_cast<std::size_t>(r)];
    if (candidates.frames[static_cast<std::size_t>(a)] <= frame &&
        frame <= candidates.frames[static_cast<std::size_t>(b - 1)]) {
      selected[static_cast<std::size_t>(selected_count++)] = r;
      break;
    }
  }
  if (selected_count == 0) {
    int before = -1;
    int after = -1;
    for (int r = 0; r < run_count; ++r) {
      const std::int64_t last =
          candidates.frames[static_cast<std::size_t>(runs[static_cast<std::size_t>(r)].second - 1)];
      if (last < frame) before = r;
      // No run contains the frame at this point, so the first run ending at or after it also
      // starts after it.
      if (last >= frame && after < 0) after = r;
    }
    if (before >= 0) selected[static_cast<std::size_t>(selected_count++)] = before;
    if (after >= 0) selected[static_cast<std::size_t>(selected_count++)] = after;
  }
  if (selected_count == 0) return true;

  Entries entries;
  for (int s = 0; s < selected_count; ++s) {
    const auto [a, b] = runs[static_cast<std::size_t>(selected[static_cast<std::size_t>(s)])];
    AddRun(candidates.frames.data() + a, b - a, frame, time, shot, entries);
  }
  if (entries.count == 0) return true;
  // Each run's base weights sum to about 1, so two runs together can exceed 1. Lone keyframes at 0
  // and 60 both have share 0.84375 at frame 30, and the sum of 1.6875 scales them to 0.5 each. A
  // sum below 1 is left alone so that the fade-out survives.
  if (selected_count == 2) {
    double sum = 0.0;
    for (int i = 0; i < entries.count; ++i) sum += entries.items[static_cast<std::size_t>(i)].share;
    if (sum > 1.0) {
      for (int i = 0; i < entries.count; ++i) entries.items[static_cast<std::size_t>(i)].share /= sum;
    }
  }
  for (int i = 0; i < entries.count; ++i) {
    const Entry& e = entries.items[static_cast<std::size_t>(i)];
    double w = e.share;
    // The remaining shares are not scaled up again after the cut, so their sum may drop.
    if (cut) {
      const double factor = Smoothstep((w - kCutFloor) / kCutWidth);  // 0 for a NaN width
      w *= factor;
      if (w < 1e-6) continue;
    }
    // One run yields at most four entries, so this can only happen with two runs; the call then
    // fails with an empty result.
    if (out.count == 4) {
      out = KeyframeShares{};
      return false;
    }
    out.entries[static_cast<std::size_t>(out.count++)] = {e.frame, e.base, e.fade, w};
  }
  std::sort(out.entries.begin(), out.entries.begin() + out.count,
            [](const KeyframeShare& a, const KeyframeShare& b) { return a.frame < b.frame; });
  return true;
}

}  // namespace

bool KeyframeSharesForFrame(std::int64_t frame, const KeyframePlacement& placement, const KeyframeShot& shot,
                            KeyframeShares& out) {
  out = KeyframeShares{};
  if (!InRange(frame)) return false;
  return SharesForFrame(frame, static_cast<double>(frame), placement, shot, true, out);
}

bool KeyframeSharesAtTime(double time, const KeyframePlacement& placement, const KeyframeShot& shot,
                          KeyframeShares& out) {
  out = KeyframeShares{};
  // The magnitude test also keeps the later cast to a 64-bit integer in range.
  if (!std::isfinite(time) || std::fabs(time) >= kLargest || shot.first > shot.last) return false;
  const double clamped = std::clamp(time, static_cast<double>(shot.first), static_cast<double>(shot.last));
  return SharesForFrame(static_cast<std::int64_t>(std::floor(clamped)), clamped, placement, shot, true, out);
}

// Uses the same path with the cut off, so positive shares that the cut would remove are still
// listed.
bool KeyframeCandidatesForFrame(std::int64_t frame, const KeyframePlacement& placement,
                                const KeyframeShot& shot, KeyframeShares& out) {
  out = KeyframeShares{};
  if (!InRange(frame)) return false;
  return SharesForFrame(frame, static_cast<double>(frame), placement, shot, false, out);
}

bool KeyframeCandidateFramesAtTime(double time, const KeyframePlacement& placement, const KeyframeShot& shot,
                                   std::vector<std::int64_t>& frames) {
  frames.clear();
  if (!std::isfinite(time) || std::fabs(time) >= kLargest) return false;
  const auto f = static_cast<std::int64_t>(std::floor(time));
  // For a whole time both frames are the same and the duplicates are removed below; 7.25 looks at
  // frames 7 and 8.
  const std::int64_t c = time == std::floor(time) ? f : f + 1;
  bool any = false;
  for (const std::int64_t frame : {f, c}) {
    if (frame < shot.first || frame > shot.last) continue;
    any = true;
    KeyframeShares shares;
    if (!KeyframeCandidatesForFrame(frame, placement, shot, shares)) return false;
    for (int i = 0; i < shares.count; ++i)
      frames.push_back(shares.entries[static_cast<std::size_t>(i)].frame);
  }
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return any;
}

std::vector<std::int64_t> KeyframeFramesFromKeyTimes(std::span<const double> times) {
  std::vector<std::int64_t> frames;
  for (const double t : times) {
    // The limit lies below 2^53, where doubles still hold every whole number. A time of 2.5
    // becomes 3 and -2.5 becomes -3.
    if (std::isfinite(t) && std::fabs(t) < 9e15) frames.push_back(static_cast<std::int64_t>(std::round(t)));
  }
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return frames;
}

}  // namespace quorbelix
