/*
 * Solves one segment in a fixed order, each step feeding the next: records are stored, shot cuts
 * are found from neighbouring signatures, the detections are tracked with those cuts as restarts,
 * and each track's boxes are smoothed. The accessors then translate clip frames into vector
 * positions. Records and keys begin one frame before the window, while shot starts and tracks
 * count from the window's first frame, so the two offsets must not be mixed.
 */
#include "tracking/segment_solution.h"

#include <algorithm>
#include <cmath>

#include "tracking/primitives/face_association.h"
#include "tracking/primitives/temporal_geometry.h"

namespace quorbelix {

const FrameAnalysisRecord* SegmentSolution::Record(std::int64_t frame) const {
  // Index 0 is the margin frame: for a window that starts at 108, frame 107 maps to 0 and frame
  // 108 to 1.
  const std::int64_t index = frame - window_first + 1;
  if (index < 0 || index >= static_cast<std::int64_t>(records.size())) return nullptr;
  return records[static_cast<std::size_t>(index)].get();
}

const FrameRecordKey* SegmentSolution::Key(std::int64_t frame) const {
  const std::int64_t index = frame - window_first + 1;
  if (index < 0 || index >= static_cast<std::int64_t>(keys.size())) return nullptr;
  // Points into the keys vector, so it lasts only as long as the solution and its unchanged keys.
  return &keys[static_cast<std::size_t>(index)];
}

bool SegmentSolution::IsShotStart(std::int64_t frame) const {
  const std::int64_t index = frame - window_first;
  return index >= 0 && index < static_cast<std::int64_t>(shot_starts.size()) &&
         shot_starts[static_cast<std::size_t>(index)];
}

std::int64_t SegmentSolution::ShotStart(std::int64_t frame) const {
  // The max keeps the clamp bounds in order for an empty window. The walk stops at the window's
  // edge even if the shot began earlier.
  std::int64_t f = std::clamp(frame, window_first, std::max(window_first, window_last));
  while (f > window_first && !IsShotStart(f)) --f;
  return f;
}

std::int64_t SegmentSolution::ShotEnd(std::int64_t frame) const {
  std::int64_t f = std::clamp(frame, window_first, std::max(window_first, window_last));
  while (f < window_last && !IsShotStart(f + 1)) ++f;
  return f;
}

std::int32_t SegmentSolution::DetectionAt(std::size_t track, std::int64_t frame) const {
  // This check must come first, because TrackFirst indexes tracks without one.
  if (track >= tracks.size()) return -1;
  const std::int64_t position = frame - TrackFirst(track);
  const auto& matches = tracks[track].frames;
  if (position < 0 || position >= static_cast<std::int64_t>(matches.size())) return -1;
  // A frame inside the span can still hold a negative index, where the track had no match.
  return matches[static_cast<std::size_t>(position)].detection;
}

SegmentSolution SolveSegment(std::int64_t segment, const SegmentLayout& layout,
                             std::vector<std::shared_ptr<const FrameAnalysisRecord>> records,
                             std::vector<FrameRecordKey> keys, const SegmentSolveParameters& parameters) {
  SegmentSolution s;
  s.segment = segment;
  const SegmentFrames window = layout.Window(segment);
  s.window_first = window.first;
  s.window_last = window.last;
  const std::int64_t count = std::max<std::int64_t>(0, s.window_last - s.window_first + 1);
  // Pads short input with null records and default keys and drops any surplus: a window of 108 to
  // 251 has 144 frames and gets 146 entries.
  records.resize(static_cast<std::size_t>(count + 2));
  keys.resize(static_cast<std::size_t>(count + 2));
  s.records = std::move(records);
  s.keys = std::move(keys);

  // Reads through s.records, so it may be called only after the move above. A missing record and
  // an invalid signature both give null.
  auto valid_signature = [&](std::int64_t frame) -> const ShotSignature* {
    const FrameAnalysisRecord* r = s.Record(frame);
    return r != nullptr && r->signature.valid ? &r->signature : nullptr;
  };
  const ShotBoundaryThresholds thresholds{0.2, 0.45, 2.0, 0.5};
  s.shot_starts.assign(static_cast<std::size_t>(count), false);
  // Compares m with m + 1 and stores the result at m + 1, so entry 0 stays false.
  for (std::int64_t m = s.window_first; m < s.window_last; ++m) {
    bool cut = false;
    const ShotSignature* previous = valid_signature(m);
    const ShotSignature* current = valid_signature(m + 1);
    // Missing data counts as a cut on both sides: one frame without a record marks itself and the
    // frame after it.
    if (s.Record(m + 1) == nullptr || previous == nullptr || current == nullptr) {
      cut = true;
    } else {
      // The limits are the clip's, not the window's, since the margin records supply the frames
      // just outside the window.
      const ShotSignature* before = m > layout.first_frame ? valid_signature(m - 1) : nullptr;
      const ShotSignature* after = m + 2 <= layout.last_frame ? valid_signature(m + 2) : nullptr;
      cut = IsShotCut(before, *previous, *current, after, thresholds);
    }
    s.shot_starts[static_cast<std::size_t>(m + 1 - s.window_first)] = cut;
  }

  std::vector<TrackerFrame> frames(static_cast<std::size_t>(count));
  for (std::int64_t j = 0; j < count; ++j) {
    TrackerFrame& frame = frames[static_cast<std::size_t>(j)];
    frame.restart = s.shot_starts[static_cast<std::size_t>(j)];
    const FrameAnalysisRecord* r = s.Record(s.window_first + j);
    // The frame stays in place without detections, which keeps positions aligned with the window.
    if (r == nullptr) continue;
    // Every candidate is copied in order, so a detection index in a track is also an index into
    // the record's candidates. Filtering here would break the lookups that rely on this.
    for (const TrackCandidate& c : r->candidates) {
      frame.detections.push_back(c.detection);
      frame.colours.push_back(c.colour);
    }
  }
  s.tracks = TrackFaces(frames, parameters.tracker);

  s.smoothed.reserve(s.tracks.size());
  for (const FaceTrack& track : s.tracks) {
    std::vector<CropMeasurement> measurements(track.frames.size());
    for (std::size_t j = 0; j < track.frames.size(); ++j) {
      const TrackMatch& match = track.frames[j];
      CropMeasurement& m = measurements[j];
      const std::int64_t position = track.first_frame + static_cast<std::int64_t>(j);
      const TrackerFrame& frame = frames[static_cast<std::size_t>(position)];
      // An unmatched frame keeps the default measurement, so the vector still has one entry per
      // track frame.
      if (match.detection < 0 || static_cast<std::size_t>(match.detection) >= frame.detections.size())
        continue;
      const FaceDetection& d = frame.detections[static_cast<std::size_t>(match.detection)];
      m.present = true;
      // A box at (100, 50) of 80 by 125 gives the centre (140, 112.5) and the size sqrt(10000) =
      // 100.
      m.crop = CropTransformFromGeometry({d.x + 0.5 * d.width, d.y + 0.5 * d.height},
                                         std::sqrt(d.width * d.height), 0.0, 512);
      m.confidence = GeometryConfidence(d.score, match.shape_residual, match.cost);
    }
    // Adding window_first turns the track's window position into a clip frame. One result is
    // pushed per track, so smoothed and tracks share indices.
    s.smoothed.push_back(SmoothCropTrack(s.window_first + track.first_frame, measurements, parameters.crop));
  }
  return s;
}

}  // namespace quorbelix
