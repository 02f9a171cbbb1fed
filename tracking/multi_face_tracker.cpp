/*
 * Links per-frame face detections into tracks with stable ids. Detections are sorted and
 * classified for all frames up front, because a long-lost track may be resumed only after a look
 * at later frames. Each frame then predicts the live tracks, assigns strong detections, offers
 * weak ones to active tracks left over, updates every track and starts new ones from unused strong
 * detections. The working arrays are indexed by position in the live list, so that list must not
 * change between prediction and the end of the update. Only confirmed tracks reach the output.
 */
#include "tracking/multi_face_tracker.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "tracking/primitives/assignment.h"
#include "tracking/primitives/face_association.h"

namespace quorbelix {
namespace {

constexpr double kForbidden = kForbiddenAssignmentCost;
constexpr std::size_t kColourHistoryLength = 10;
constexpr double kColourLearningOverlap = 0.1;

// A tentative track becomes active on confirmation; after that a miss makes it lost and a match
// makes it active again. Tentative tracks stay tentative through misses.
enum class TrackState { kTentative, kActive, kLost };

// The last colours measured on clean matches, at most 10, kept in place as a ring: a colour
// is 516 bytes, and shifting nine of them down on every frame showed in profiles.
class ColourHistory {
 public:
  void Push(const FaceColour& colour) {
    // In a full ring start_ + size_ wraps round to start_, so the oldest colour is overwritten and
    // start_ moves to the next oldest. With start_ 0 and size_ 10, slot 0 is replaced and start_
    // becomes 1.
    entries_[(start_ + size_) % kColourHistoryLength] = colour;
    if (size_ < kColourHistoryLength) {
      ++size_;
    } else {
      start_ = (start_ + 1) % kColourHistoryLength;
    }
  }
  // The bin-by-bin mean of the valid entries, summed oldest first; invalid when there is none.
  FaceColour Mean() const;

 private:
  std::array<FaceColour, kColourHistoryLength> entries_{};
  std::size_t start_ = 0, size_ = 0;
};

FaceColour ColourHistory::Mean() const {
  FaceColour mean;
  std::array<double, 64> face{}, below{};
  int count = 0;
  for (std::size_t k = 0; k < size_; ++k) {
    // Walking from start_ keeps the order of summation by age, whatever slot the ring begins at,
    // so rounding does not depend on the ring's position.
    const FaceColour& colour = entries_[(start_ + k) % kColourHistoryLength];
    if (!colour.valid) continue;
    for (int b = 0; b < 64; ++b) {
      face[b] += colour.face_histogram[b];
      below[b] += colour.below_histogram[b];
    }
    ++count;
  }
  if (count == 0) return mean;
  for (int b = 0; b < 64; ++b) {
    mean.face_histogram[b] = static_cast<float>(face[b] / count);
    mean.below_histogram[b] = static_cast<float>(below[b] / count);
  }
  mean.valid = true;
  return mean;
}

// Entry n of `matches` belongs to frame start_frame + n, which is why a miss must be appended too.
// `misses` counts the current run of misses and returns to 0 on a match; `hits` counts all
// matches, the birth included.
struct LiveTrack {
  std::int32_t id = 0;
  TrackState state = TrackState::kTentative;
  bool confirmed = false;
  std::int64_t start_frame = 0;
  std::vector<TrackMatch> matches;  // one per frame since birth, trailing misses included
  FaceDetection last_detection;
  std::int64_t last_matched_frame = 0;
  double velocity_x = 0.0, velocity_y = 0.0;  // of the box centre, pixels per frame
  double log_size_velocity = 0.0;             // of ln sqrt(area), per frame
  bool has_velocity = false;
  std::int32_t misses = 0;
  std::int32_t hits = 0;
  ColourHistory colour_history;
  bool ended = false;  // emitted or dropped this frame; removed from the list after the update
};

double Area(const FaceDetection& d) { return d.width * d.height; }

// Negative when a comes first, positive when b does, 0 for a tie: numbers in the given
// direction, NaN after every number, two NaNs tied. A total order, as sorting requires.
int Compare(double a, double b, bool descending) {
  if (a < b) return descending ? 1 : -1;
  if (b < a) return descending ? -1 : 1;
  const bool a_nan = std::isnan(a), b_nan = std::isnan(b);
  return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
}

// One frame's detections as the tracker reads them, each list in canonical order.
struct FrameCandidates {
  std::vector<std::int32_t> strong;      // stage one, births
  std::vector<std::int32_t> weak;        // stage two
  std::vector<std::int32_t> followable;  // links of look-ahead chains
};

FrameCandidates Classify(const TrackerFrame& frame, const TrackerParameters& p) {
  FrameCandidates lists;
  for (const std::int32_t k : CanonicalOrder(frame.detections)) {
    const FaceDetection& d = frame.detections[k];
    if (!HasUsableFaceBox(d)) continue;
    // Filled ahead of the minimum-score test, so a link of a chain depends on strong_score alone.
    // While strong_score is at least minimum_score, this list equals `strong`.
    if (d.score >= p.strong_score) lists.followable.push_back(k);
    if (d.score < p.minimum_score) continue;
    (d.score >= p.strong_score ? lists.strong : lists.weak).push_back(k);
  }
  return lists;
}

// The stage-one cost of giving `candidate` to a track predicted at `predicted` whose last
// detection was `last`, or not allowed when the distance or cost gate refuses it.
struct PairCost {
  bool allowed = false;
  double cost = 0.0;
  double residual = 0.0;
};

PairCost StageOneCost(const FaceDetection& predicted, const FaceDetection& last,
                      const FaceDetection& candidate, const TrackerParameters& p) {
  const Point2d from = FaceBoxCentre(predicted), to = FaceBoxCentre(candidate);
  // The distance is counted in diagonals of the last seen box, so the gate scales with face size:
  // an offset of 30 by 40 pixels is 50 pixels, or 0.5 for a diagonal of 100.
  const double distance = std::hypot(to.x - from.x, to.y - from.y) / FaceBoxDiagonal(last);
  if (distance > p.maximum_centre_distance) return {};
  const double residual = FaceShapeResidual(last, candidate);
  const double cost = FaceAssociationCost(distance, FaceSizeChangeTerm(Area(candidate), Area(predicted)),
                                          FaceBoxIntersectionOverUnion(predicted, candidate), residual);
  // Written as a negated comparison so that a NaN cost is refused as well.
  if (!(cost <= p.maximum_cost)) return {};
  return {true, cost, residual};
}

// The last detection carried forward by the damped velocity over the frames since it was seen.
FaceDetection Predict(const LiveTrack& track, std::int64_t frame, double damping) {
  const std::int64_t n = frame - track.last_matched_frame;
  double f = 0.0;
  // Sum of the geometric series 1 + d + d^2 + ... over n frames, where d is the damping: 0.5 over
  // 3 frames gives 0.875 / 0.5 = 1.75 frames' worth of velocity. From a damping of 1 upwards the
  // formula is not used and the motion is plainly linear.
  if (n >= 1) f = damping < 1.0 ? (1.0 - std::pow(damping, static_cast<double>(n))) / (1.0 - damping) : n;
  const FaceDetection& last = track.last_detection;
  FaceDetection predicted = last;
  // The size velocity is logarithmic, so it is applied as a factor, the same for both sides, which
  // keeps the box's proportions and a positive size.
  const double grow = std::exp(f * track.log_size_velocity);
  predicted.width = last.width * grow;
  predicted.height = last.height * grow;
  const Point2d centre = FaceBoxCentre(last);
  predicted.x = centre.x + f * track.velocity_x - 0.5 * predicted.width;
  predicted.y = centre.y + f * track.velocity_y - 0.5 * predicted.height;
  // Landmarks take the displacement of the box's corner and are not rescaled. Both assignment
  // stages compute the shape residual from the last detection, not from these points.
  const double dx = predicted.x - last.x, dy = predicted.y - last.y;
  for (Point2d& point : predicted.landmarks) point = {point.x + dx, point.y + dy};
  return predicted;
}

// Null stands for no usable colour: `colours` may be empty or shorter than the detections, and an
// entry may be marked invalid. Otherwise the pointer refers into the frame.
const FaceColour* ColourOf(const TrackerFrame& frame, std::int32_t detection) {
  if (detection < 0 || static_cast<std::size_t>(detection) >= frame.colours.size()) return nullptr;
  const FaceColour& colour = frame.colours[detection];
  return colour.valid ? &colour : nullptr;
}

// The lowest two of a run of costs (both start at the forbidden cost) are closer than `margin`.
class AmbiguityJudge {
 public:
  // A cost equal to the lowest goes to second_, so two identical costs have a gap of 0. Forbidden
  // costs change nothing, since they are not below the starting values.
  void Add(double cost) {
    if (cost < lowest_) {
      second_ = lowest_;
      lowest_ = cost;
    } else if (cost < second_) {
      second_ = cost;
    }
  }
  // Needs two allowed costs: 0.30 and 0.34 are ambiguous at a margin of 0.05, while a single
  // allowed cost never is.
  bool Ambiguous(double margin) const { return second_ < kForbidden && second_ - lowest_ < margin; }

 private:
  double lowest_ = kForbidden, second_ = kForbidden;
};

// Keeps a span of the frames and a reference to the parameters, so both must outlive it. Run moves
// the output away and is meant for one call.
class Tracker {
 public:
  Tracker(std::span<const TrackerFrame> frames, const TrackerParameters& p) : frames_(frames), p_(p) {
    candidates_.reserve(frames.size());
    for (const TrackerFrame& frame : frames) candidates_.push_back(Classify(frame, p));
  }

  std::vector<FaceTrack> Run() {
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(frames_.size()); ++i) Step(i);
    for (const LiveTrack& track : live_) {
      // Tracks still unconfirmed at the end of the input are dropped.
      if (track.confirmed) Emit(track);
    }
    // Tracks are emitted in the order they end, so they are sorted back into order of birth. Ids
    // are unique, which leaves no ties.
    std::sort(output_.begin(), output_.end(),
              [](const FaceTrack& a, const FaceTrack& b) { return a.id < b.id; });
    return std::move(output_);
  }

 private:
  void Step(std::int64_t i) {
    const TrackerFrame& frame = frames_[i];
    // A restart cuts every track before this frame is matched. next_id_ is not reset, so no id is
    // reused after the cut.
    if (frame.restart) {
      for (const LiveTrack& track : live_) {
        if (track.confirmed) Emit(track);
      }
      live_.clear();
    }
    const FrameCandidates& lists = candidates_[i];
    predicted_.clear();
    for (const LiveTrack& track : live_) predicted_.push_back(Predict(track, i, p_.velocity_damping));
    matches_.assign(live_.size(), TrackMatch{});
    stage_one_.assign(live_.size(), false);
    used_strong_.assign(lists.strong.size(), false);
    // The order matters: stage two reads which tracks stage one matched, Update erases ended
    // tracks and so breaks the shared indexing, and births come last so that a new track is not
    // updated in the frame that already gave it its first match.
    StageOne(i);
    StageTwo(i);
    Update(i);
    Births(i);
  }

  void StageOne(std::int64_t i) {
    const TrackerFrame& frame = frames_[i];
    const std::vector<std::int32_t>& strong = candidates_[i].strong;
    const std::size_t rows = live_.size(), columns = strong.size();
    if (rows == 0 || columns == 0) return;
    costs_.assign(rows * columns, kForbidden);
    residuals_.assign(rows * columns, 0.0);
    colour_used_.assign(rows * columns, false);
    followed_.assign(columns, kUnknown);
    for (std::size_t r = 0; r < rows; ++r) {
      const LiveTrack& track = live_[r];
      // The misses counted here end with the previous frame. With lookahead_after_misses at 5, a
      // track missed for 6 frames can resume only on a detection that the following frames
      // support. A look-ahead below 2 frames turns the demand off.
      const bool needs_chain = track.state == TrackState::kLost && track.misses > p_.lookahead_after_misses &&
                               p_.lookahead_frames >= 2;
      for (std::size_t c = 0; c < columns; ++c) {
        const PairCost pair =
            StageOneCost(predicted_[r], track.last_detection, frame.detections[strong[c]], p_);
        // The gates come first, so the look-ahead is worked out only for detections that some
        // track could take.
        if (!pair.allowed || (needs_chain && !CanBeFollowed(i, c))) continue;
        costs_[r * columns + c] = pair.cost;
        residuals_[r * columns + c] = pair.residual;
      }
    }
    // Colour is added after the gates and the cost limit is not applied again, so it shifts the
    // choice between allowed pairs without forbidding any by that limit.
    if (p_.colour_disambiguation) AddColourTerms(frame, strong);
    const std::vector<std::int32_t> assigned =
        SolveAssignment(costs_, static_cast<std::int32_t>(rows), static_cast<std::int32_t>(columns));
    for (std::size_t r = 0; r < rows; ++r) {
      if (assigned[r] < 0) continue;
      const std::size_t cell = r * columns + assigned[r];
      // The recorded cost includes the colour term where one was added.
      matches_[r] = {strong[assigned[r]], false, static_cast<bool>(colour_used_[cell]), costs_[cell],
                     residuals_[cell]};
      stage_one_[r] = true;
      used_strong_[assigned[r]] = true;
    }
  }

  // Whether strong detection `column` of frame i can be followed through the frames after it:
  // each next frame must hold a followable detection within the distance and cost gates of
  // the previous link. Depends on the detection alone, so it is worked out once per frame.
  bool CanBeFollowed(std::int64_t i, std::size_t column) {
    if (followed_[column] != kUnknown) return followed_[column] == kYes;
    FaceDetection reference = frames_[i].detections[candidates_[i].strong[column]];
    bool passes = false;
    for (std::int64_t k = 1;;) {
      const std::int64_t next = i + k;
      // The chain breaks at the end of the input or at a restart, so a detection too close to
      // either cannot bring back a long-lost track.
      if (next >= static_cast<std::int64_t>(frames_.size()) || frames_[next].restart) break;
      const FaceDetection* best = nullptr;
      double best_cost = 0.0;
      for (const std::int32_t index : candidates_[next].followable) {
        const FaceDetection& candidate = frames_[next].detections[index];
        // The reference serves as both prediction and last detection, so a link assumes no motion
        // from one frame to the next.
        const PairCost link = StageOneCost(reference, reference, candidate, p_);
        // Only the cheapest link of each frame is followed, with no return to another branch. The
        // strict comparison lets the earlier detection in canonical order win a tie.
        if (link.allowed && (best == nullptr || link.cost < best_cost)) {
          best = &candidate;
          best_cost = link.cost;
        }
      }
      if (best == nullptr) break;
      reference = *best;
      // The starting detection counts as the first frame: with lookahead_frames at 3, links in
      // frames i + 1 and i + 2 are enough.
      if (++k >= p_.lookahead_frames) {
        passes = true;
        break;
      }
    }
    followed_[column] = passes ? kYes : kNo;
    return passes;
  }

  void AddColourTerms(const TrackerFrame& frame, const std::vector<std::int32_t>& strong) {
    const std::size_t rows = live_.size(), columns = strong.size();
    row_judges_.assign(rows, AmbiguityJudge{});
    column_judges_.assign(columns, AmbiguityJudge{});
    std::vector<AmbiguityJudge>&row_judges = row_judges_, &column_judges = column_judges_;
    // The judges see all costs before any colour is added. Adding within this pass would let an
    // earlier row's surcharge change how later cells are judged.
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < columns; ++c) {
        row_judges[r].Add(costs_[r * columns + c]);
        column_judges[c].Add(costs_[r * columns + c]);
      }
    }
    for (std::size_t r = 0; r < rows; ++r) {
      const bool row_ambiguous = row_judges[r].Ambiguous(p_.ambiguity_margin);
      FaceColour mean;
      bool mean_known = false;
      for (std::size_t c = 0; c < columns; ++c) {
        double& cost = costs_[r * columns + c];
        // A cell gets a colour term when its track or its detection has two close options, and
        // only if the pair passed the gates.
        if (!(cost < kForbidden) || !(row_ambiguous || column_judges[c].Ambiguous(p_.ambiguity_margin)))
          continue;
        const FaceColour* colour = ColourOf(frame, strong[c]);
        if (colour == nullptr) continue;
        if (!mean_known) {
          mean = live_[r].colour_history.Mean();
          mean_known = true;
        }
        // A track without a colour of its own has nothing to compare in any column, so the whole
        // row is left; a detection without colour skips just its cell.
        if (!mean.valid) break;
        cost += p_.colour_weight * FaceColourDistance(mean, *colour);
        colour_used_[r * columns + c] = true;
      }
    }
  }

  void StageTwo(std::int64_t i) {
    const TrackerFrame& frame = frames_[i];
    const std::vector<std::int32_t>& weak = candidates_[i].weak;
    std::vector<std::size_t>& rows = stage_two_rows_;
    rows.clear();
    for (std::size_t r = 0; r < live_.size(); ++r) {
      // Only active tracks may continue on a weak detection; lost and tentative ones need a strong
      // one. `rows` maps the smaller cost matrix back to positions in live_.
      if (!stage_one_[r] && live_[r].state == TrackState::kActive) rows.push_back(r);
    }
    const std::size_t columns = weak.size();
    if (rows.empty() || columns == 0) return;
    // Overwrites the stage-one matrices, whose needed values were already copied into matches_.
    costs_.assign(rows.size() * columns, kForbidden);
    residuals_.assign(rows.size() * columns, 0.0);
    for (std::size_t k = 0; k < rows.size(); ++k) {
      const FaceDetection& predicted = predicted_[rows[k]];
      const FaceDetection& last = live_[rows[k]].last_detection;
      const Point2d from = FaceBoxCentre(predicted);
      for (std::size_t c = 0; c < columns; ++c) {
        const FaceDetection& candidate = frame.detections[weak[c]];
        const double overlap = FaceBoxIntersectionOverUnion(predicted, candidate);
        const Point2d to = FaceBoxCentre(candidate);
        const double distance = std::hypot(to.x - from.x, to.y - from.y) / FaceBoxDiagonal(last);
        // Negated comparisons again refuse NaN. Surviving pairs are ranked by overlap alone, so an
        // overlap of 0.7 costs 0.3.
        if (!(overlap >= p_.weak_minimum_iou) || !(distance <= p_.weak_maximum_centre_distance)) continue;
        costs_[k * columns + c] = 1.0 - overlap;
        residuals_[k * columns + c] = FaceShapeResidual(last, candidate);
      }
    }
    const std::vector<std::int32_t> assigned =
        SolveAssignment(costs_, static_cast<std::int32_t>(rows.size()), static_cast<std::int32_t>(columns));
    for (std::size_t k = 0; k < rows.size(); ++k) {
      if (assigned[k] < 0) continue;
      const std::size_t cell = k * columns + assigned[k];
      matches_[rows[k]] = {weak[assigned[k]], true, false, costs_[cell], residuals_[cell]};
    }
  }

  void Update(std::int64_t i) {
    const TrackerFrame& frame = frames_[i];
    for (std::size_t r = 0; r < live_.size(); ++r) {
      LiveTrack& track = live_[r];
      const TrackMatch& match = matches_[r];
      if (match.detection >= 0) {
        Advance(track, frame.detections[match.detection], i);
        track.matches.push_back(match);
        // A match that colour helped to decide teaches no colour, so a mistaken choice cannot
        // reinforce itself through the history. Weak matches are left out too.
        if (stage_one_[r] && !match.colour_used) LearnColour(track, frame, match.detection);
      } else {
        track.matches.push_back(TrackMatch{});
        ++track.misses;
        if (track.state == TrackState::kActive) track.state = TrackState::kLost;
      }
      if (!track.confirmed && track.hits < p_.confirm_hits) {
        // With a start at frame 10 and a window of 5, the track is dropped at frame 14. Hits are
        // tested first, so a match in that last frame can still confirm it.
        track.ended = i + 1 - track.start_frame >= p_.tentative_window;
        continue;
      }
      if (!track.confirmed) {
        track.confirmed = true;
        if (track.state == TrackState::kTentative) track.state = TrackState::kActive;
      }
      // With maximum_misses at 30 the track ends on its 31st consecutive miss.
      if (track.state == TrackState::kLost && track.misses > p_.maximum_misses) {
        Emit(track);
        track.ended = true;
      }
    }
    // Erasing waits until the loop is over because matches_ and stage_one_ are read by the same
    // index.
    std::erase_if(live_, [](const LiveTrack& track) { return track.ended; });
  }

  static void Advance(LiveTrack& track, const FaceDetection& detection, std::int64_t i) {
    // At least 1, because a track is last matched in an earlier frame than the one being updated.
    // A move of 12 pixels over a gap of 3 counts as 4 per frame.
    const double gap = static_cast<double>(i - track.last_matched_frame);
    const Point2d now = FaceBoxCentre(detection), before = FaceBoxCentre(track.last_detection);
    const double velocity_x = (now.x - before.x) / gap, velocity_y = (now.y - before.y) / gap;
    // The floor of 1e-9 keeps the ratio and its logarithm finite for an empty box. Doubling both
    // sides in one frame gives ln 2, about 0.693.
    const double size_velocity =
        std::log(std::sqrt(std::max(Area(detection), 1e-9) / std::max(Area(track.last_detection), 1e-9))) /
        gap;
    // Later measurements are averaged half and half with the old value, so 4 followed by 8 gives
    // 6. The first one is taken whole, since averaging it with the initial zero would halve it.
    if (track.has_velocity) {
      track.velocity_x = 0.5 * track.velocity_x + 0.5 * velocity_x;
      track.velocity_y = 0.5 * track.velocity_y + 0.5 * velocity_y;
      track.log_size_velocity = 0.5 * track.log_size_velocity + 0.5 * size_velocity;
    } else {
      track.velocity_x = velocity_x;
      track.velocity_y = velocity_y;
      track.log_size_velocity = size_velocity;
      track.has_velocity = true;
    }
    track.last_detection = detection;
    track.last_matched_frame = i;
    ++track.hits;
    track.misses = 0;
    if (track.state == TrackState::kLost) track.state = TrackState::kActive;
  }

  // Learns the colour of a clean match: one that no other detection of the frame overlaps, so
  // the colour belongs to this face and not to a neighbour's.
  static void LearnColour(LiveTrack& track, const TrackerFrame& frame, std::int32_t detection) {
    const FaceColour* colour = ColourOf(frame, detection);
    if (colour == nullptr) return;
    // Every detection of the frame counts as a possible neighbour, including those that Classify
    // left out.
    for (std::size_t k = 0; k < frame.detections.size(); ++k) {
      if (static_cast<std::int32_t>(k) != detection &&
          FaceBoxIntersectionOverUnion(frame.detections[k], frame.detections[detection]) >=
              kColourLearningOverlap) {
        return;
      }
    }
    track.colour_history.Push(*colour);
  }

  void Births(std::int64_t i) {
    const TrackerFrame& frame = frames_[i];
    const std::vector<std::int32_t>& strong = candidates_[i].strong;
    for (std::size_t c = 0; c < strong.size(); ++c) {
      if (used_strong_[c]) continue;
      LiveTrack track;
      // Candidates come in canonical order, so among births of one frame the higher score receives
      // the lower id.
      track.id = next_id_++;
      track.start_frame = track.last_matched_frame = i;
      track.matches.push_back({strong[c], false, false, 0.0, 0.0});
      track.last_detection = frame.detections[strong[c]];
      track.hits = 1;
      if (const FaceColour* colour = ColourOf(frame, strong[c])) track.colour_history.Push(*colour);
      // The birth is itself a hit, so a requirement of one is met at once. Otherwise Update
      // confirms the track in a later frame.
      if (p_.confirm_hits <= 1) {
        track.confirmed = true;
        track.state = TrackState::kActive;
      }
      live_.push_back(std::move(track));
    }
  }

  void Emit(const LiveTrack& track) {
    FaceTrack out;
    out.id = track.id;
    out.first_frame = track.start_frame;
    // Trailing misses are cut and gaps inside the track stay. Eight entries from frame 10 with
    // three misses at the end give a length of 5 and last frame 14. The birth entry is a match, so
    // the length is at least 1.
    std::size_t length = track.matches.size();
    while (length > 0 && track.matches[length - 1].detection < 0) --length;
    out.frames.assign(track.matches.begin(), track.matches.begin() + static_cast<std::ptrdiff_t>(length));
    out.last_frame = out.first_frame + static_cast<std::int64_t>(length) - 1;
    output_.push_back(std::move(out));
  }

  // Cached answers of CanBeFollowed, reset for each frame's columns in StageOne.
  static constexpr signed char kUnknown = -1, kNo = 0, kYes = 1;

  std::span<const TrackerFrame> frames_;
  const TrackerParameters& p_;
  std::vector<FrameCandidates> candidates_;
  std::vector<LiveTrack> live_;
  std::vector<FaceTrack> output_;
  std::int32_t next_id_ = 1;
  // Per-frame working state, kept across frames to reuse its storage.
  std::vector<FaceDetection> predicted_;
  std::vector<TrackMatch> matches_;
  std::vector<bool> stage_one_, used_strong_, colour_used_;
  std::vector<double> costs_, residuals_;
  std::vector<signed char> followed_;
  std::vector<AmbiguityJudge> row_judges_, column_judges_;
  std::vector<std::size_t> stage_two_rows_;
};

}  // namespace

std::vector<std::int32_t> CanonicalOrder(std::span<const FaceDetection> detections) {
  std::vector<std::int32_t> order(detections.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
    const FaceDetection &da = detections[a], &db = detections[b];
    // Keys count in this order, highest score first and the rest ascending: at equal scores, a box
    // at x 40 precedes one at x 120.
    const int keys[] = {Compare(da.score, db.score, true), Compare(da.x, db.x, false),
                        Compare(da.y, db.y, false), Compare(da.width, db.width, false),
                        Compare(da.height, db.height, false)};
    for (const int key : keys) {
      if (key != 0) return key < 0;
    }
    // The index settles full ties, which std::sort, not being stable, would otherwise leave in
    // unspecified order.
    return a < b;
  });
  return order;
}

std::vector<FaceTrack> TrackFaces(std::span<const TrackerFrame> frames, const TrackerParameters& parameters) {
  return Tracker(frames, parameters).Run();
}

}  // namespace quorbelix
