#pragma once
// The multi-face tracker: turns the face detections of a run of consecutive frames into face
// tracks, each one person followed from frame to frame with an identity number and, for every
// frame it covers, the detection that belongs to it or a miss.
//
// An online tracker with a damped constant-velocity motion model. Strong detections are
// assigned to the predicted tracks by an optimal assignment over a cost of centre distance,
// size change, overlap and landmark shape; where a row or column of that assignment is
// ambiguous, the colours of the face and of the clothing below it break the tie; a looser
// second stage gives weak detections to active tracks left unmatched; a track lost for a while
// is re-acquired only by a detection that can itself be followed through the next frames; new
// tracks need repeated hits before they count, lost tracks end after a run of misses, and a
// frame flagged as a restart (a shot cut) ends every track.
//
// Frame numbers are positions in the input span, from 0. Pure: TrackFaces reads only its
// arguments, never fails, and any number of calls may run at once on different threads.

#include <cstdint>
#include <span>
#include <vector>

#include "tracking/primitives/face_colour.h"
#include "tracking/primitives/face_detection.h"

namespace quorbelix {

// One frame of input.
struct TrackerFrame {
  std::vector<FaceDetection> detections;  // in the detector's order
  // The colour of detection i at position i; may be shorter than `detections`: a missing or
  // invalid entry means the detection has no colour.
  std::vector<FaceColour> colours;
  bool restart = false;  // the first frame of a new shot: every track ends before it
};

struct TrackerParameters {
  double strong_score = 0.6;   // at least this: assigned in stage one, followed ahead, starts tracks
  double minimum_score = 0.3;  // below this: ignored; between the two: weak
  double maximum_cost = 0.65;  // a stage-one pair (and every look-ahead link) costs at most this
  double maximum_centre_distance = 1.0;        // stage one and look-ahead, in box diagonals
  double weak_minimum_iou = 0.3;               // stage-two pairs overlap at least this much
  double weak_maximum_centre_distance = 0.35;  // stage two, in box diagonals
  std::int32_t confirm_hits = 3;               // matched frames that confirm a new track
  std::int32_t tentative_window = 5;           // frames from birth within which it must be confirmed
  std::int32_t maximum_misses = 30;            // a lost track ends when its misses exceed this
  std::int32_t lookahead_after_misses = 3;     // beyond this many misses re-acquisition needs a chain
  std::int32_t lookahead_frames = 3;           // the chain's length, the current frame included
  double velocity_damping = 0.85;              // per-frame decay of the predicted velocity
  double ambiguity_margin = 0.08;  // a row or column whose two best costs differ by less is ambiguous
  double colour_weight = 0.5;      // weight of the colour distance added to ambiguous pairs
  bool colour_disambiguation = true;
};

// One frame of a track.
struct TrackMatch {
  std::int32_t detection = -1;  // index into that frame's detections, or -1 for a miss
  bool weak_match = false;      // from stage two
  bool colour_used = false;     // the colour term was added to the pair's cost
  double cost = 0.0;  // stage one: with any colour term; stage two: 1 - overlap; 0 at birth and misses
  double shape_residual = 0.0;  // against the track's previous detection; 0 at birth and misses
};

struct FaceTrack {
  std::int32_t id = 0;             // unique within one call, from 1 in order of birth
  std::int64_t first_frame = 0;    // of the span
  std::int64_t last_frame = 0;     // the last matched frame: first_frame + frames.size() - 1
  std::vector<TrackMatch> frames;  // first and last are matches; misses in between
};

// Every confirmed track, by ascending id; empty for an empty span.
std::vector<FaceTrack> TrackFaces(std::span<const TrackerFrame> frames, const TrackerParameters& parameters);

// The indices 0..n-1 by descending score, then ascending x, y, width, height and index (a NaN
// sorts after every number). The tracker walks each frame in this order, so its tracks and ids
// do not depend on the order the detector reported the faces in.
std::vector<std::int32_t> CanonicalOrder(std::span<const FaceDetection> detections);

}  // namespace quorbelix
