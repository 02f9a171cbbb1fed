/*
 * Turns a track's per-frame detections into face geometry at a fractional time. Nearest picks the
 * track and frame whose detection is closest to the time. SmoothAround fetches landmarks around a
 * time, derives a crop from them at each usable frame and smooths those crops into a TrackWindow.
 * InterpolatedLandmarks reads that window to blend landmarks between two frames. In a TrackWindow,
 * landmarks and measurements share one index, frame minus start_frame, and a frame without usable
 * landmarks holds a null pointer.
 */
#include "tracking/face_geometry.h"

#include <algorithm>

#include "tracking/primitives/face_association.h"

namespace quorbelix {
namespace {

constexpr double kLargestFrame = 9e15;

// A true result is what lets CropSpace index and dereference the landmarks at this frame.
bool HasLandmarks(const TrackWindow& w, std::int64_t frame) {
  const std::int64_t index = frame - w.track.start_frame;
  if (index < 0 || index >= static_cast<std::int64_t>(w.track.measurements.size())) return false;
  const auto at = static_cast<std::size_t>(index);
  return w.track.measurements[at].present && at < w.landmarks.size() && w.landmarks[at] != nullptr;
}

std::vector<Point2d> CropSpace(const TrackWindow& w, std::int64_t frame, TemporalConsistencyMode mode) {
  const CropTransform crop = CropAtFrame(w.track, frame, mode);
  const auto& points = w.landmarks[static_cast<std::size_t>(frame - w.track.start_frame)]->points;
  std::vector<Point2d> out;
  out.reserve(points.size());
  for (const Point2d& p : points) out.push_back(TransformPoint(crop.forward, p));
  return out;
}

}  // namespace

// The search stays inside the shot holding the clamped time, while distance is measured from the
// unclamped time. On a tie the earlier frame wins, so time 10.5 between detections at 10 and 11
// gives 10; for the same frame in two tracks, the one listed first stays.
NearestDetection Nearest(const SegmentSolution& s, std::span<const std::int32_t> tracks, double time) {
  NearestDetection best;
  if (s.window_last < s.window_first || !std::isfinite(time) || std::fabs(time) >= kLargestFrame) return best;
  const std::int64_t x =
      std::clamp(static_cast<std::int64_t>(std::floor(time)), s.window_first, s.window_last);
  const std::int64_t shot_first = s.ShotStart(x);
  const std::int64_t shot_last = s.ShotEnd(x);
  for (const std::int32_t t : tracks) {
    if (t < 0 || static_cast<std::size_t>(t) >= s.tracks.size()) continue;
    const auto track = static_cast<std::size_t>(t);
    for (std::int64_t i = std::max(shot_first, s.TrackFirst(track));
         i <= std::min(shot_last, s.TrackLast(track)); ++i) {
      if (s.DetectionAt(track, i) < 0) continue;
      const double distance = std::fabs(static_cast<double>(i) - time);
      if (distance < best.distance || (distance == best.distance && i < best.frame)) {
        best = {t, i, distance};
      }
    }
  }
  return best;
}

Status SmoothAround(const SegmentSolution& s, std::int32_t k, double time, std::int32_t window,
                    const LandmarkFetch& fetch, TrackWindow& out) {
  out = TrackWindow{};
  if (k < 0 || static_cast<std::size_t>(k) >= s.tracks.size() || !std::isfinite(time) ||
      std::fabs(time) >= kLargestFrame) {
    return Status::Ok();
  }
  const auto track = static_cast<std::size_t>(k);
  const std::int64_t a = s.TrackFirst(track);
  const std::int64_t b = s.TrackLast(track);
  const auto fl = static_cast<std::int64_t>(std::floor(time));
  const auto ce = static_cast<std::int64_t>(std::ceil(time));

  // At least `window` frames back, further if the closest earlier detection lies beyond that. For
  // time 20.5 and window 5, a detection at 12 gives 12, while one at 18 gives 15. The end mirrors
  // this.
  std::int64_t start = fl - window;
  // Starting at min(fl, b) lets a time past the track's end still reach its last detection.
  for (std::int64_t p = std::min(fl, b); p >= a; --p) {
    if (s.DetectionAt(track, p) >= 0) {
      start = std::min(p, fl - window);
      break;
    }
  }
  start = std::max(start, a);
  std::int64_t end = ce + window;
  for (std::int64_t q = std::max(ce, a); q <= b; ++q) {
    if (s.DetectionAt(track, q) >= 0) {
      end = std::max(q, ce + window);
      break;
    }
  }
  end = std::min(end, b);
  if (end < start) return Status::Ok();

  const auto count = static_cast<std::size_t>(end - start + 1);
  std::vector<CropMeasurement> measurements(count);
  std::vector<std::shared_ptr<const TrackLandmarks>> landmarks(count);
  for (std::int64_t j = start; j <= end; ++j) {
    const std::int32_t d = s.DetectionAt(track, j);
    // Frames skipped from here on stay not present and become gaps for the smoother; a failing
    // fetch instead ends the call with `out` still empty.
    if (d < 0) continue;
    std::shared_ptr<const TrackLandmarks> fetched;
    Status status = fetch(j, k, fetched);
    if (!status.ok()) return status;
    if (fetched == nullptr || fetched->points.empty()) continue;
    CropTransform crop;
    if (!ComputeLandmarkCropTransform(fetched->points, crop, 512, 2.3, 0.0, -0.125).ok()) continue;
    const auto at = static_cast<std::size_t>(j - start);
    const FrameAnalysisRecord* record = s.Record(j);
    const double score = record != nullptr && static_cast<std::size_t>(d) < record->candidates.size()
                             ? record->candidates[static_cast<std::size_t>(d)].detection.score
                             : 0.0;
    // Track frames count from the track's first frame a, unlike the local arrays, which count from
    // start.
    const TrackMatch& match = s.tracks[track].frames[static_cast<std::size_t>(j - a)];
    measurements[at].present = true;
    measurements[at].crop = crop;
    measurements[at].confidence = GeometryConfidence(score, match.shape_residual, match.cost);
    landmarks[at] = std::move(fetched);
  }
  // SmoothCropTrack needs its first and last measurements present, so the ends are trimmed. With
  // indices 2, 3 and 5 present, the run is 2 to 5, index 4 stays a gap, and the start frame moves
  // by 2.
  std::size_t first = count;
  std::size_t last = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!measurements[i].present) continue;
    first = std::min(first, i);
    last = i;
  }
  if (first == count) return Status::Ok();
  const std::span<const CropMeasurement> run(measurements.data() + first, last - first + 1);
  out.track = SmoothCropTrack(start + static_cast<std::int64_t>(first), run, CropTrackParameters{});
  // Cut to the same range as the measurements to keep the shared index aligned.
  out.landmarks.assign(landmarks.begin() + static_cast<std::ptrdiff_t>(first),
                       landmarks.begin() + static_cast<std::ptrdiff_t>(last + 1));
  return Status::Ok();
}

// Blending happens in crop space, so the crop's own movement between the two frames is left out of
// the blend; the caller's crop then places the result in the source image.
std::vector<Point2d> InterpolatedLandmarks(const TrackWindow& w, double time, TemporalConsistencyMode mode,
                                           const CropTransform& crop) {
  if (!w.track.valid || !std::isfinite(time) || std::fabs(time) >= kLargestFrame) return {};
  const auto f = static_cast<std::int64_t>(std::floor(time));
  const auto c = static_cast<std::int64_t>(std::ceil(time));
  const std::int64_t first = w.track.start_frame;
  const std::int64_t last = first + static_cast<std::int64_t>(w.track.measurements.size()) - 1;
  // first - 1 means that no frame was found; p and q are searched outward from the time.
  std::int64_t p = first - 1;
  for (std::int64_t x = std::min(f, last); x >= first; --x) {
    if (HasLandmarks(w, x)) {
      p = x;
      break;
    }
  }
  std::int64_t q = first - 1;
  for (std::int64_t x = std::max(c, first); x <= last; ++x) {
    if (HasLandmarks(w, x)) {
      q = x;
      break;
    }
  }
  std::vector<Point2d> points;
  const bool has_p = p >= first;
  const bool has_q = q >= first;
  // p equals q when the time is a whole frame with landmarks. Then, or with landmarks on one side
  // only, that frame's points are used without blending or extrapolation.
  if (has_p && has_q && p != q) {
    const std::vector<Point2d> a = CropSpace(w, p, mode);
    const std::vector<Point2d> b = CropSpace(w, q, mode);
    if (a.empty() || a.size() != b.size()) return {};
    // Stays within 0 to 1 because p <= time <= q: p = 10, q = 14 and time 11 give 0.25.
    const double t = (time - static_cast<double>(p)) / static_cast<double>(q - p);
    points.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      points[i] = {a[i].x + t * (b[i].x - a[i].x), a[i].y + t * (b[i].y - a[i].y)};
    }
  } else if (has_p || has_q) {
    points = CropSpace(w, has_p ? p : q, mode);
  } else {
    return {};
  }
  for (Point2d& point : points) point = TransformPoint(crop.inverse, point);
  return points;
}

}  // namespace quorbelix
