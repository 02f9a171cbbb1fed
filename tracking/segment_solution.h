#pragma once
// One solved clip segment: the frame records of its window (with one margin frame on each
// side), the shot cuts inside the window, the face tracks of the window and each track's
// smoothed crops. Solutions are immutable once built and shared.
//
// Frame numbers of `tracks` count from window_first (position 0); every other frame here is a
// clip frame. SolveSegment is pure; any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tracking/crop_track_smoothing.h"
#include "tracking/frame_analysis_record.h"
#include "tracking/multi_face_tracker.h"
#include "tracking/segment_layout.h"

namespace quorbelix {

struct SegmentSolution {
  std::int64_t segment = 0;
  std::int64_t window_first = 0;
  std::int64_t window_last = -1;
  // window_first - 1 .. window_last + 1; index = frame - window_first + 1; null (default key)
  // outside the clip.
  std::vector<std::shared_ptr<const FrameAnalysisRecord>> records;
  std::vector<FrameRecordKey> keys;
  std::vector<bool> shot_starts;  // per window frame: a cut lies before it; never the first
  std::vector<FaceTrack> tracks;  // by id
  std::vector<SmoothedCropTrack> smoothed;

  // The frame's record, or null (also outside the margin range).
  const FrameAnalysisRecord* Record(std::int64_t frame) const;
  // The frame's key, or none outside the margin range.
  const FrameRecordKey* Key(std::int64_t frame) const;
  // First and last frame of the shot that holds the frame (clamped into the window).
  std::int64_t ShotStart(std::int64_t frame) const;
  std::int64_t ShotEnd(std::int64_t frame) const;
  // Whether a cut lies before the window frame.
  bool IsShotStart(std::int64_t frame) const;
  // The detection index of the track at a clip frame, or -1 (also outside its span).
  std::int32_t DetectionAt(std::size_t track, std::int64_t frame) const;
  // Clip frames of the track's first and last match.
  std::int64_t TrackFirst(std::size_t track) const { return window_first + tracks[track].first_frame; }
  std::int64_t TrackLast(std::size_t track) const { return window_first + tracks[track].last_frame; }
};

struct SegmentSolveParameters {
  TrackerParameters tracker;
  CropTrackParameters crop;
};

// Solves a segment from its records and keys (first entry frame window_first - 1; both resized
// to the window plus two margin frames): shot cuts from the signatures, TrackFaces over the
// window, and each track's crops (box centre, sqrt of the box area, angle 0) smoothed.
SegmentSolution SolveSegment(std::int64_t segment, const SegmentLayout& layout,
                             std::vector<std::shared_ptr<const FrameAnalysisRecord>> records,
                             std::vector<FrameRecordKey> keys, const SegmentSolveParameters& parameters);

}  // namespace quorbelix
