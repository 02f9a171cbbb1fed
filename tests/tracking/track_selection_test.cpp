// Track selection on hand-built segment solutions: the choice by rank, re-acquisition gates on
// distance, size and colour, cuts, and carrying the choice into the next segment.

#include "tracking/track_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "tests/tracking/tracking_test_helpers.h"
#include "tracking/face_geometry.h"

namespace quorbelix {
namespace {

struct TrackScript {
  std::int64_t first = 0;                           // clip frame of the first entry
  std::vector<std::optional<FaceDetection>> boxes;  // one per frame; none is a miss
  FaceColour colour;
};

FaceColour BinColour(int bin, double weight = 1.0, int other = 1) {
  FaceColour c;
  c.face_histogram[static_cast<std::size_t>(bin)] = static_cast<float>(weight);
  c.below_histogram[static_cast<std::size_t>(bin)] = static_cast<float>(weight);
  if (weight < 1.0) {
    c.face_histogram[static_cast<std::size_t>(other)] = static_cast<float>(1.0 - weight);
    c.below_histogram[static_cast<std::size_t>(other)] = static_cast<float>(1.0 - weight);
  }
  c.valid = true;
  return c;
}

// A colour at the given distance from BinColour(0), found by bisection on the weight of bin 0.
FaceColour ColourAtDistance(double target) {
  double lo = 0.0;
  double hi = 1.0;
  for (int i = 0; i < 60; ++i) {
    const double mid = 0.5 * (lo + hi);
    (FaceColourDistance(BinColour(0), BinColour(0, mid)) > target ? lo : hi) = mid;
  }
  return BinColour(0, 0.5 * (lo + hi));
}

// A solution of segment `segment` whose records hold the scripted detections (track order =
// candidate order) and `cuts` as shot starts.
SegmentSolution BuildSolution(const SegmentLayout& layout, std::int64_t segment,
                              const std::vector<TrackScript>& tracks,
                              const std::vector<std::int64_t>& cuts = {}) {
  SegmentSolution s;
  s.segment = segment;
  s.window_first = layout.Window(segment).first;
  s.window_last = layout.Window(segment).last;
  const std::int64_t count = s.window_last - s.window_first + 1;
  std::vector<FrameAnalysisRecord> records(static_cast<std::size_t>(count + 2));
  s.keys.resize(static_cast<std::size_t>(count + 2));
  for (std::int64_t i = 0; i < count + 2; ++i) {
    s.keys[static_cast<std::size_t>(i)].identity = std::to_string(s.window_first - 1 + i);
    s.keys[static_cast<std::size_t>(i)].width = 1920;
    s.keys[static_cast<std::size_t>(i)].height = 1080;
  }
  s.shot_starts.assign(static_cast<std::size_t>(count), false);
  for (const std::int64_t cut : cuts) s.shot_starts[static_cast<std::size_t>(cut - s.window_first)] = true;
  // Candidates of a frame are ordered by box x, as one detector would report one frame's faces
  // whichever solution reads it.
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    for (std::size_t j = 0; j < tracks[t].boxes.size(); ++j) {
      if (!tracks[t].boxes[j]) continue;
      auto& candidates = records[static_cast<std::size_t>(tracks[t].first + static_cast<std::int64_t>(j) -
                                                          s.window_first + 1)]
                             .candidates;
      candidates.push_back({*tracks[t].boxes[j], tracks[t].colour});
      std::sort(candidates.begin(), candidates.end(), [](const TrackCandidate& a, const TrackCandidate& b) {
        return a.detection.x < b.detection.x;
      });
    }
  }
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    FaceTrack track;
    track.id = static_cast<std::int32_t>(t) + 1;
    track.first_frame = tracks[t].first - s.window_first;
    for (std::size_t j = 0; j < tracks[t].boxes.size(); ++j) {
      TrackMatch match;
      if (tracks[t].boxes[j]) {
        const auto& candidates =
            records[static_cast<std::size_t>(tracks[t].first + static_cast<std::int64_t>(j) - s.window_first +
                                             1)]
                .candidates;
        for (std::size_t c = 0; c < candidates.size(); ++c) {
          if (candidates[c].detection.x == tracks[t].boxes[j]->x)
            match.detection = static_cast<std::int32_t>(c);
        }
      }
      track.frames.push_back(match);
    }
    track.last_frame = track.first_frame + static_cast<std::int64_t>(track.frames.size()) - 1;
    s.tracks.push_back(track);
  }
  for (FrameAnalysisRecord& r : records)
    s.records.push_back(std::make_shared<const FrameAnalysisRecord>(std::move(r)));
  s.smoothed.resize(s.tracks.size());  // not valid: boxes come from the detections
  return s;
}

TrackScript Still(std::int64_t first, std::int64_t last, double x, double y, double size, FaceColour colour) {
  TrackScript t;
  t.first = first;
  t.colour = colour;
  for (std::int64_t f = first; f <= last; ++f) t.boxes.push_back(testing::FaceBox(x, y, size, size, 0.9));
  return t;
}

const SegmentLayout kOneSegment = ClipTrackingLayout(0, 119);
const double kDiagonal = std::hypot(100.0, 100.0);

TEST(TrackSelection, ReacquisitionGates) {
  struct Case {
    const char* what;
    double offset_diagonals;
    double size;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"0.8 diagonals after 8 frames is inside the 0.9 gate", 0.8, 100.0, 1},
      {"0.95 diagonals is outside it", 0.95, 100.0, -1},
      {"2.5 times the area is refused anywhere", 0.0, 100.0 * std::sqrt(2.5), -1},
      {"1.4 times the size is accepted", 0.0, 140.0, 1},
  };
  for (const Case& c : cases) {
    // Centres: the new box's centre sits offset_diagonals from the old one along x.
    const double x = 100.0 + 50.0 + c.offset_diagonals * kDiagonal - c.size / 2.0;
    const SegmentSolution s = BuildSolution(kOneSegment, 0,
                                            {Still(0, 50, 100, 100, 100, BinColour(0)),
                                             Still(58, 119, x, 150.0 - c.size / 2.0, c.size, BinColour(0))});
    const SegmentSelection sel = SelectSegment(s, kOneSegment, 0, {}, nullptr, nullptr);
    EXPECT_EQ(sel.track[50], 0) << c.what;
    EXPECT_EQ(sel.track[55], -1) << c.what;
    EXPECT_EQ(sel.track[58], c.expected) << c.what;
    EXPECT_TRUE(sel.covered[58]) << c.what;
  }
}

TEST(TrackSelection, ColourMarginDecidesBetweenSeveralCandidates) {
  struct Case {
    double nearer;
    double farther;
    std::int32_t expected;
  };
  for (const Case& c : {Case{0.30, 0.36, -1}, Case{0.30, 0.40, 1}, Case{0.40, 0.30, 2}}) {
    const SegmentSolution s = BuildSolution(
        kOneSegment, 0,
        {Still(0, 50, 100, 100, 100, BinColour(0)), Still(58, 119, 110, 100, 100, ColourAtDistance(c.nearer)),
         Still(58, 119, 90, 100, 100, ColourAtDistance(c.farther))});
    ASSERT_NEAR(FaceColourDistance(BinColour(0), ColourAtDistance(c.nearer)), c.nearer, 1e-6);
    const SegmentSelection sel = SelectSegment(s, kOneSegment, 0, {}, nullptr, nullptr);
    EXPECT_EQ(sel.track[58], c.expected) << c.nearer << " vs " << c.farther;
  }
}

TEST(TrackSelection, ChoiceByRankWaitsForEnoughFacesAndACutResetsIt) {
  // Ordinal 1: nothing until the second face arrives at 20; the shot is back-filled with that
  // anchor. A cut at 70 chooses again; the second shot has one face, so it stays uncovered.
  const SegmentSolution s =
      BuildSolution(kOneSegment, 0,
                    {Still(0, 69, 800, 400, 120, BinColour(0)), Still(20, 69, 100, 100, 80, BinColour(2)),
                     Still(70, 119, 800, 400, 120, BinColour(0))},
                    {70});
  const SegmentSelection sel = SelectSegment(s, kOneSegment, 1, {}, nullptr, nullptr);
  EXPECT_EQ(sel.track[10], -1);
  EXPECT_TRUE(sel.covered[10]);
  EXPECT_EQ(sel.anchor_frame[10], 20);
  EXPECT_EQ(sel.eligible[10], 2u);
  EXPECT_EQ(sel.track[20], 1);  // the smaller face ranks second
  EXPECT_EQ(sel.track[69], 1);
  EXPECT_EQ(sel.track[80], -1);
  EXPECT_FALSE(sel.covered[80]);
  EXPECT_EQ(sel.eligible[80], 1u);

  const SegmentSelection first = SelectSegment(s, kOneSegment, 0, {}, nullptr, nullptr);
  EXPECT_EQ(first.track[69], 0);
  EXPECT_EQ(first.track[70], 2);  // chosen anew after the cut
  EXPECT_EQ(first.anchor_frame[70], 70);
}

TEST(TrackSelection, CarryIntoTheNextSegmentByVote) {
  const SegmentLayout layout = ClipTrackingLayout(0, 239);
  // Segment 0 chooses the larger face; segment 1's tracks are in the other order.
  const SegmentSolution s0 = BuildSolution(
      layout, 0, {Still(0, 131, 100, 100, 150, BinColour(0)), Still(0, 131, 900, 100, 100, BinColour(2))});
  const SegmentSolution s1 = BuildSolution(
      layout, 1,
      {Still(108, 239, 900, 100, 100, BinColour(2)), Still(108, 239, 100, 100, 150, BinColour(0))});
  const SegmentSelection sel0 = SelectSegment(s0, layout, 1, {}, nullptr, nullptr);
  ASSERT_EQ(sel0.track[119], 1);
  const SegmentSelection sel1 = SelectSegment(s1, layout, 1, {}, &sel0, &s0);
  EXPECT_EQ(sel1.track[0], 0);  // the same person, now track 0
  EXPECT_EQ(sel1.anchor_frame[0], sel0.anchor_frame[0]);
  // A cut at the first core frame forgets the carried choice: ordinal 1 is chosen again by rank.
  const SegmentSolution cut = BuildSolution(
      layout, 1, {Still(108, 239, 900, 100, 100, BinColour(2)), Still(108, 239, 100, 100, 150, BinColour(0))},
      {120});
  const SegmentSelection fresh = SelectSegment(cut, layout, 1, {}, &sel0, &s0);
  EXPECT_EQ(fresh.anchor_frame[0], 120);
}

TEST(TrackSelection, NearestDetectionWithinTheShot) {
  TrackScript gap = Still(0, 90, 100, 100, 100, BinColour(0));
  for (std::int64_t f = 51; f <= 69; ++f) gap.boxes[static_cast<std::size_t>(f)].reset();
  const SegmentSolution s =
      BuildSolution(kOneSegment, 0, {gap, Still(0, 119, 900, 100, 100, BinColour(2))}, {100});
  const std::int32_t first[] = {0};
  const NearestDetection tie = Nearest(s, first, 60.0);
  EXPECT_EQ(tie.frame, 50);  // 70 is as near: the earlier frame stays
  EXPECT_EQ(tie.distance, 10.0);
  const std::int32_t both[] = {1, 0};
  EXPECT_EQ(Nearest(s, both, 60.0).track, 1);  // the other track has a detection at 60
  const NearestDetection fractional = Nearest(s, first, 69.75);
  EXPECT_EQ(fractional.frame, 70);
  EXPECT_DOUBLE_EQ(fractional.distance, 0.25);
  // After the cut at 100 the first track has no detection in the shot.
  EXPECT_EQ(Nearest(s, first, 105.0).track, -1);
  EXPECT_TRUE(std::isinf(Nearest(s, first, 105.0).distance));
}

TEST(TrackSelection, EditStrength) {
  const TrackStrengthParameters p{3.0, 6.0};
  EXPECT_EQ(TrackEditStrength(0.0, p), 1.0);
  EXPECT_EQ(TrackEditStrength(-3.0, p), 1.0);
  EXPECT_DOUBLE_EQ(TrackEditStrength(6.0, p), 0.5);
  EXPECT_EQ(TrackEditStrength(9.0, p), 0.0);
  EXPECT_EQ(TrackEditStrength(std::nan(""), p), 0.0);
  EXPECT_EQ(TrackEditStrength(4.0, {3.0, 0.0}), 0.0);
  EXPECT_EQ(TrackEditStrength(4.0, {3.0, -2.0}), 0.0);
  EXPECT_EQ(TrackEditStrength(0.5, {0.0, -2.0}), 0.0);
}

}  // namespace
}  // namespace quorbelix
