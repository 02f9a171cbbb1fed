#pragma once
// The tracker's answer for one time and the pieces it is built from: a short window of crops
// smoothed from refined landmarks around the time, the nearest real detection of the chosen
// person's tracks, and landmarks interpolated between frames in crop space.
// Pure functions (SmoothAround calls only its fetch); any thread.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "core/status.h"
#include "temporal/frame_edge_fill_plan.h"
#include "tracking/crop_track_smoothing.h"
#include "tracking/segment_solution.h"

namespace quorbelix {

// One refined landmark set, immutable and shared.
struct TrackLandmarks {
  std::vector<Point2d> points;                    // 203, frame pixels
  std::shared_ptr<const FrameEdgeFillPlan> plan;  // filled landmarks that needed a fill only
};

struct FrameGeometry {
  bool tracked = false;
  bool covered = false;
  bool crop_valid = false;
  bool landmarks_exact = false;
  double strength = 0.0;
  CropTransform crop;
  std::vector<Point2d> landmarks;
  std::shared_ptr<const FrameEdgeFillPlan> edge_fill;
  double score = 0.0;
  std::int32_t track_id = -1;
  std::int64_t anchor_frame = 0;
  std::uint64_t eligible = 0;
  bool restart_switched = false;
  std::uint64_t identity = 0;
};

struct TrackWindow {
  SmoothedCropTrack track;                                       // not valid when the window is empty
  std::vector<std::shared_ptr<const TrackLandmarks>> landmarks;  // per frame of track
};

struct NearestDetection {
  std::int32_t track = -1;
  std::int64_t frame = 0;
  double distance = std::numeric_limits<double>::infinity();
};

// The tracks' real detection nearest the time within the time's shot (an equal distance keeps
// the earlier frame and the earlier track).
NearestDetection Nearest(const SegmentSolution& solution, std::span<const std::int32_t> tracks, double time);

// (frame, track index, out landmarks) -> Status; success with nothing when the frame has none.
using LandmarkFetch =
    std::function<Status(std::int64_t, std::int32_t, std::shared_ptr<const TrackLandmarks>&)>;

// The track's crops from refined landmarks over the frames around the time (at least `window`
// frames on each side, reaching the nearest detections), smoothed. A fetch failure is returned.
Status SmoothAround(const SegmentSolution& solution, std::int32_t track, double time, std::int32_t window,
                    const LandmarkFetch& fetch, TrackWindow& out);

// The landmarks at the time: those of the nearest frames with landmarks on each side, carried
// into crop space, blended linearly and mapped to the frame by the crop's inverse; empty when
// none or when the two sets differ in count.
std::vector<Point2d> InterpolatedLandmarks(const TrackWindow& window, double time,
                                           TemporalConsistencyMode mode, const CropTransform& crop);

}  // namespace quorbelix
