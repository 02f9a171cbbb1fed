/*
 * Follows one chosen face through a segment's core. SelectSegment first translates the previous
 * segment's carry into this solution's track indices, then walks the core frames: a cut clears the
 * carry, an ended track turns it into a lost one, Reacquire tries to find it again, and without a
 * choice the ranking by SmoothedBox makes one. A second pass marks whole shots as covered, and a
 * last step refreshes the carry for the next segment. Track indices have meaning only within one
 * solution, so a carry must not be used with another without the vote.
 */
#include "tracking/track_selection.h"

#include <algorithm>
#include <cmath>

#include "tracking/face_selection.h"

namespace quorbelix {
namespace {

// Goes from track to detection index to the entry at that index in the frame's record. The result
// points into the record, which the solution keeps alive; null means no match or no record.
const FaceDetection* DetectionOf(const SegmentSolution& s, std::size_t track, std::int64_t frame) {
  const std::int32_t d = s.DetectionAt(track, frame);
  const FrameAnalysisRecord* record = s.Record(frame);
  if (d < 0 || record == nullptr || static_cast<std::size_t>(d) >= record->candidates.size()) return nullptr;
  return &record->candidates[static_cast<std::size_t>(d)].detection;
}

// The same lookup for the colour, which can be present yet not valid.
const FaceColour* ColourOf(const SegmentSolution& s, std::size_t track, std::int64_t frame) {
  const std::int32_t d = s.DetectionAt(track, frame);
  const FrameAnalysisRecord* record = s.Record(frame);
  if (d < 0 || record == nullptr || static_cast<std::size_t>(d) >= record->candidates.size()) return nullptr;
  return &record->candidates[static_cast<std::size_t>(d)].colour;
}

// The carried track of the previous solution mapped onto this one by a vote of the detections
// the two windows share; -1 without a vote.
std::int32_t VoteCarriedTrack(const SegmentSolution& s, const SegmentSolution& previous, std::int32_t track,
                              const SegmentLayout& layout, std::int64_t core_first) {
  std::vector<std::int32_t> votes(s.tracks.size(), 0);
  // With a core that starts at 120 and an overlap of 12, the vote runs over frames 108 to 131.
  const std::int64_t from = std::max(s.window_first, core_first - layout.overlap);
  for (std::int64_t j = from; j <= core_first + layout.overlap - 1; ++j) {
    const std::int32_t d = previous.DetectionAt(static_cast<std::size_t>(track), j);
    const FrameRecordKey* previous_key = previous.Key(j);
    const FrameRecordKey* key = s.Key(j);
    // Detection indices are comparable only when both solutions used the same record for the
    // frame, which equal keys establish. Frames with differing keys cast no vote.
    if (d < 0 || previous_key == nullptr || key == nullptr || !(*previous_key == *key)) continue;
    for (std::size_t t = 0; t < s.tracks.size(); ++t) {
      if (s.DetectionAt(t, j) == d) ++votes[t];
    }
  }
  std::int32_t best = -1;
  for (std::size_t t = 0; t < votes.size(); ++t) {
    // The strict comparison gives a tie to the lower track index: votes of 0, 9 and 9 pick track
    // 1.
    if (votes[t] > 0 && (best < 0 || votes[t] > votes[static_cast<std::size_t>(best)])) {
      best = static_cast<std::int32_t>(t);
    }
  }
  return best;
}

// The one track that re-acquires the lost person at frame I, or -1.
std::int32_t Reacquire(const SegmentSolution& s, const SelectionCarry& carry, std::int64_t frame,
                       const TrackSelectionParameters& parameters) {
  // The gate widens with time since the last sighting: by default a gap of 4 frames allows 0.5 + 4
  // * 0.05 = 0.7 box diagonals, and the cap of 1 is reached at 10.
  const double gate =
      std::min(parameters.reacquire_distance +
                   parameters.reacquire_distance_per_frame * static_cast<double>(frame - carry.last_seen),
               1.0);
  const FaceDetection& last = carry.last_detection;
  // The lower bounds here and on the area keep the divisions below finite when the last box has no
  // size.
  const double diagonal = std::max(std::hypot(last.width, last.height), 1e-9);
  const double last_area = std::max(last.width * last.height, 1e-9);
  std::vector<std::size_t> qualifying;
  for (std::size_t t = 0; t < s.tracks.size(); ++t) {
    // A track is considered only on its very first frame, so one that was already running when the
    // face was lost cannot take over.
    if (s.TrackFirst(t) != frame) continue;
    const auto& matches = s.tracks[t].frames;
    // Must precede the all_of below, which steps start_run entries into the matches.
    if (static_cast<std::int64_t>(matches.size()) < parameters.start_run) continue;
    if (!std::all_of(matches.begin(), matches.begin() + parameters.start_run,
                     [](const TrackMatch& m) { return m.detection >= 0; })) {
      continue;
    }
    const FaceDetection* d = DetectionOf(s, t, frame);
    if (d == nullptr) continue;
    const double distance = std::hypot((d->x + 0.5 * d->width) - (last.x + 0.5 * last.width),
                                       (d->y + 0.5 * d->height) - (last.y + 0.5 * last.height)) /
                            diagonal;
    // The root of the area ratio compares side lengths, and the absolute log treats growth and
    // shrinkage alike. From side 100 to 140 gives 0.336 and passes; 150 gives 0.4054651, just over
    // the default limit.
    const double log_ratio = std::fabs(std::log(std::sqrt(d->width * d->height / last_area)));
    if (distance <= gate && log_ratio <= parameters.maximum_log_size_ratio) qualifying.push_back(t);
  }
  // A single match in place and size is accepted without looking at colour; colour only decides
  // between several.
  if (qualifying.size() == 1) return static_cast<std::int32_t>(qualifying.front());
  if (qualifying.empty() || !carry.colour.valid) return -1;
  double smallest = 2.0;
  double second = 2.0;
  std::int32_t best = -1;
  for (const std::size_t t : qualifying) {
    const FaceColour* colour = ColourOf(s, t, frame);
    const double distance = colour != nullptr ? FaceColourDistance(carry.colour, *colour) : 1.0;
    if (distance < smallest) {
      second = smallest;
      smallest = distance;
      best = static_cast<std::int32_t>(t);
    } else if (distance < second) {
      second = distance;
    }
  }
  // The best colour must lead clearly: distances of 0.20 and 0.30 pick the first, while 0.20 and
  // 0.25 give -1 and leave the face lost.
  return second - smallest >= 0.08 ? best : -1;
}

}  // namespace

double TrackEditStrength(double distance, const TrackStrengthParameters& parameters) {
  if (!std::isfinite(distance)) return 0.0;
  const double d = std::fabs(distance);
  if (d <= parameters.radius) return 1.0;
  if (parameters.fade > 0.0) {
    const double u = std::clamp((d - parameters.radius) / parameters.fade, 0.0, 1.0);
    // With radius 3 and fade 6, a distance of 6 gives u = 0.5 and a strength of 0.5; from 9 on it
    // is 0.
    return 1.0 - u * u * (3.0 - 2.0 * u);
  }
  // Without a fade this is a hard step: at radius 3, a distance of 3 gives 1 and 3.1 gives 0.
  return d >= parameters.radius + parameters.fade ? 0.0 : 1.0;
}

FaceColour TrackColour(const SegmentSolution& s, std::size_t track, std::int64_t frame) {
  FaceColour mean;
  if (track >= s.tracks.size() || frame < s.TrackFirst(track)) return mean;
  int collected = 0;
  // Only valid colours count towards the 10, so gaps make the walk reach further back, at most to
  // the track's start.
  for (std::int64_t f = frame; f >= s.TrackFirst(track) && collected < 10; --f) {
    const FaceColour* colour = ColourOf(s, track, f);
    if (colour == nullptr || !colour->valid) continue;
    for (std::size_t k = 0; k < mean.face_histogram.size(); ++k) {
      mean.face_histogram[k] += colour->face_histogram[k];
      mean.below_histogram[k] += colour->below_histogram[k];
    }
    ++collected;
  }
  if (collected == 0) return FaceColour{};
  for (std::size_t k = 0; k < mean.face_histogram.size(); ++k) {
    // Divides by the number found, not by 10, so a short track still gets a true mean.
    mean.face_histogram[k] /= static_cast<float>(collected);
    mean.below_histogram[k] /= static_cast<float>(collected);
  }
  mean.valid = true;
  return mean;
}

FaceDetection SmoothedBox(const SegmentSolution& s, std::size_t track, std::int64_t frame) {
  if (track < s.smoothed.size() && s.smoothed[track].valid) {
    const SmoothedCropTrack& smooth = s.smoothed[track];
    const CropState state = CropStateAtFrame(smooth, frame, TemporalConsistencyMode::kStandard);
    const double side = std::exp(state.log_size);
    FaceDetection box;
    // The state holds its centre in units of the median size and its side as a logarithm: x = 2
    // with a median of 100 and a side of 80 gives a left edge of 200 - 40 = 160.
    box.x = state.x * smooth.median_size - 0.5 * side;
    box.y = state.y * smooth.median_size - 0.5 * side;
    box.width = side;
    box.height = side;
    box.score = 1.0;
    return box;
  }
  const FaceDetection* real = DetectionOf(s, track, frame);
  return real != nullptr ? *real : FaceDetection{};
}

SegmentSelection SelectSegment(const SegmentSolution& s, const SegmentLayout& layout, std::uint64_t ordinal,
                               const TrackSelectionParameters& parameters, const SegmentSelection* previous,
                               const SegmentSolution* previous_solution) {
  SegmentSelection out;
  out.core_first = layout.SegmentStart(s.segment);
  out.core_last = layout.CoreLast(s.segment);
  const std::int64_t count = std::max<std::int64_t>(0, out.core_last - out.core_first + 1);
  out.track.assign(static_cast<std::size_t>(count), -1);
  out.covered.assign(static_cast<std::size_t>(count), false);
  out.anchor_frame.assign(static_cast<std::size_t>(count), 0);
  out.eligible.assign(static_cast<std::size_t>(count), 0);
  std::int32_t frame_width = 0;
  std::int32_t frame_height = 0;
  // The first key with a positive width supplies the frame size for every ranking in this segment.
  for (const FrameRecordKey& key : s.keys) {
    if (key.width > 0) {
      frame_width = key.width;
      frame_height = key.height;
      break;
    }
  }

  SelectionCarry carry;
  // A cut right before the core drops the carry here, which is why the reset in the loop can skip
  // the first frame.
  if (previous != nullptr && previous_solution != nullptr && previous->carry.chosen &&
      (!s.IsShotStart(out.core_first) || s.window_first == out.core_first)) {
    carry = previous->carry;
    if (carry.track >= 0) {
      carry.track = VoteCarriedTrack(s, *previous_solution, carry.track, layout, out.core_first);
      // Without a vote the choice stands but its track is lost. The last detection, frame and
      // colour from the previous segment remain for Reacquire to use.
      if (carry.track < 0) carry.lost = true;
    }
  }

  std::vector<bool> decided(static_cast<std::size_t>(count), false);
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t frame = out.core_first + i;
    const auto at = static_cast<std::size_t>(i);
    if (i > 0 && s.IsShotStart(frame)) carry = SelectionCarry{};
    if (carry.track >= 0) {
      const auto t = static_cast<std::size_t>(carry.track);
      const std::int64_t last = s.TrackLast(t);
      // The track has ended, so its last detection, frame and colour are saved for Reacquire. This
      // must happen before the index is cleared.
      if (last < frame) {
        const FaceDetection* d = DetectionOf(s, t, last);
        carry.last_detection = d != nullptr ? *d : FaceDetection{};
        carry.last_seen = last;
        carry.colour = TrackColour(s, t, last);
        carry.track = -1;
        carry.lost = true;
      }
    }
    std::vector<std::int32_t> candidates;
    for (std::size_t t = 0; t < s.tracks.size(); ++t) {
      // A track counts throughout its span, including frames where it has no match.
      if (s.TrackFirst(t) <= frame && frame <= s.TrackLast(t))
        candidates.push_back(static_cast<std::int32_t>(t));
    }
    // Runs on each frame while the face is lost, as Reacquire looks only at tracks that start on
    // the frame it is given.
    if (carry.track < 0 && carry.lost) {
      const std::int32_t found = Reacquire(s, carry, frame, parameters);
      if (found >= 0) {
        carry.track = found;
        carry.lost = false;
      }
    }
    // Once chosen, the ordinal is not applied again before a cut. A lost face writes -1 but keeps
    // its anchor.
    if (carry.chosen) {
      out.track[at] = carry.track;
      out.anchor_frame[at] = carry.anchor_frame;
      out.eligible[at] = carry.anchor_eligible;
    } else if (candidates.size() < ordinal + 1 || ordinal + 1 == 0) {
      out.anchor_frame[at] = carry.anchor_frame;
      out.eligible[at] = candidates.size();
    } else {
      std::sort(candidates.begin(), candidates.end(), [&](std::int32_t a, std::int32_t b) {
        return FaceRanksBefore(SmoothedBox(s, static_cast<std::size_t>(a), frame),
                               SmoothedBox(s, static_cast<std::size_t>(b), frame), frame_width, frame_height);
      });
      carry.chosen = true;
      // Ordinal 0 takes the first face in ranking order, ordinal 1 the second.
      carry.track = candidates[static_cast<std::size_t>(ordinal)];
      carry.anchor_frame = frame;
      carry.anchor_eligible = candidates.size();
      out.track[at] = carry.track;
      out.anchor_frame[at] = frame;
      out.eligible[at] = carry.anchor_eligible;
    }
    // Stays true while the face is lost, since the choice itself still holds.
    decided[at] = carry.chosen;
  }

  // A shot of the core is covered when a choice was made somewhere in it.
  for (std::int64_t run_first = 0; run_first < count;) {
    std::int64_t run_last = run_first;
    while (run_last + 1 < count && !s.IsShotStart(out.core_first + run_last + 1)) ++run_last;
    std::int64_t first_decided = -1;
    for (std::int64_t i = run_first; i <= run_last; ++i) {
      if (decided[static_cast<std::size_t>(i)]) {
        first_decided = i;
        break;
      }
    }
    if (first_decided >= 0) {
      for (std::int64_t i = run_first; i <= run_last; ++i) {
        const auto at = static_cast<std::size_t>(i);
        out.covered[at] = true;
        // Frames before the choice borrow its anchor but keep track -1: if enough faces first
        // appear at core frame 5, frames 0 to 4 become covered and point to frame 5.
        if (!decided[at]) {
          out.anchor_frame[at] = out.anchor_frame[static_cast<std::size_t>(first_decided)];
          out.eligible[at] = out.eligible[static_cast<std::size_t>(first_decided)];
        }
      }
    }
    run_first = run_last + 1;
  }

  if (carry.track >= 0) {
    const auto t = static_cast<std::size_t>(carry.track);
    // Searches backwards because the track may have no match on the last core frame. Matches
    // beyond the core are left out.
    for (std::int64_t f = std::min(s.TrackLast(t), out.core_last); f >= s.TrackFirst(t); --f) {
      if (const FaceDetection* d = DetectionOf(s, t, f)) {
        carry.last_detection = *d;
        carry.last_seen = f;
        break;
      }
    }
    carry.colour = TrackColour(s, t, out.core_last);
  }
  out.carry = carry;
  return out;
}

}  // namespace quorbelix
