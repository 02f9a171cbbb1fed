#pragma once
// Track selection: which track of a solved segment is the person the user picked (a 0-based
// ordinal), frame by frame over the segment's core. The person is chosen once per shot by the
// single-frame face ranking, carried along the track and across segment boundaries (by a vote
// of shared detections), re-acquired on a new track that starts close to where the face was
// last seen, of a similar size and, among several, of a clearly closer colour. A cut forgets the
// choice. Pure functions; any thread.

#include <cstdint>
#include <vector>

#include "tracking/primitives/face_colour.h"
#include "tracking/primitives/face_detection.h"
#include "tracking/segment_solution.h"

namespace quorbelix {

struct TrackStrengthParameters {
  double radius = 3.0;  // full strength within this many frames of a real detection
  double fade = 6.0;    // then a smooth fall to 0 over this many frames
};

struct TrackSelectionParameters {
  TrackStrengthParameters strength;
  std::int32_t start_run = 3;                  // a re-acquired track is matched in its first frames
  double reacquire_distance = 0.5;             // box diagonals at a gap of 0 frames
  double reacquire_distance_per_frame = 0.05;  // added per frame of gap; the gate is capped at 1
  double maximum_log_size_ratio = 0.405465;    // just below ln 1.5
  double extrapolation_damping = 0.85;
  std::int32_t landmark_window = 8;
  std::int32_t landmark_window_strong = 11;
};

enum class SelectionMode : std::int32_t {
  kFollowLayout = 0,   // restart segments start a new chain
  kContinueChain = 1,  // continue from the previous segment (segment 0 always restarts)
};

struct SelectionCarry {
  bool chosen = false;
  std::int32_t track = -1;  // in the current solution; -1 while lost or before a choice
  bool lost = false;
  FaceDetection last_detection;
  std::int64_t last_seen = 0;
  FaceColour colour;
  std::int64_t anchor_frame = 0;
  std::uint64_t anchor_eligible = 0;
};

struct SegmentSelection {
  std::int64_t core_first = 0;
  std::int64_t core_last = -1;
  std::vector<std::int32_t> track;  // per core frame
  std::vector<bool> covered;
  std::vector<std::int64_t> anchor_frame;
  std::vector<std::uint64_t> eligible;
  SelectionCarry carry;
};

// 1 within radius frames, a smoothstep fall to 0 over fade frames beyond; 0 for a non-finite
// distance (and beyond radius + fade without a fade).
double TrackEditStrength(double distance, const TrackStrengthParameters& parameters);

// The element-wise mean colour of the track's last (up to 10) valid colours at or before the
// frame; invalid before the track or without any.
FaceColour TrackColour(const SegmentSolution& solution, std::size_t track, std::int64_t frame);

// The track's smoothed (mode 1) box at the frame, as a square detection of score 1; without a
// smoothed track its real detection, else a default detection.
FaceDetection SmoothedBox(const SegmentSolution& solution, std::size_t track, std::int64_t frame);

// The selection of one segment; the previous selection and solution (both or neither) carry the
// chain in.
SegmentSelection SelectSegment(const SegmentSolution& solution, const SegmentLayout& layout,
                               std::uint64_t ordinal, const TrackSelectionParameters& parameters,
                               const SegmentSelection* previous, const SegmentSolution* previous_solution);

}  // namespace quorbelix
