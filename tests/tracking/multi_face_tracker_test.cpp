// The multi-face tracker on scripted detections (a table of scenarios from the tracker's life
// cycle), on shuffled detector orders, and on real detections of a photograph sliding across a
// frame.

#include "tracking/multi_face_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/tracking/tracking_test_helpers.h"
#include "tracking/yunet_face_detector.h"

namespace quorbelix {
namespace {

// A frontal face of side `size`.
FaceDetection Face(double x, double y, double score = 0.9, double size = 100) {
  return testing::FrontalFaceBox(x, y, size, size, score);
}

// A colour whose face and clothing histograms sit wholly in one bin each.
FaceColour Colour(int face_bin, int below_bin) {
  FaceColour colour;
  colour.face_histogram[face_bin] = 1.0f;
  colour.below_histogram[below_bin] = 1.0f;
  colour.valid = true;
  return colour;
}

// `count` frames with no detections.
std::vector<TrackerFrame> Empty(int count) { return std::vector<TrackerFrame>(count); }

// Frames [from, to) get `face`, at the end of their detections.
void Put(std::vector<TrackerFrame>& frames, int from, int to, const FaceDetection& face) {
  for (int i = from; i < to; ++i) frames[i].detections.push_back(face);
}

// A track written as its id, first frame and one character per frame: 'o' a stage-one match,
// 'w' a weak match, '.' a miss.
struct Expected {
  std::int32_t id;
  std::int64_t first;
  std::string frames;
};

std::string Pattern(const FaceTrack& track) {
  std::string s;
  for (const TrackMatch& m : track.frames) s += m.detection < 0 ? '.' : (m.weak_match ? 'w' : 'o');
  return s;
}

struct Scenario {
  std::string name;
  std::function<std::vector<TrackerFrame>()> frames;
  std::vector<Expected> tracks;
  std::function<void(TrackerParameters&)> adjust = [](TrackerParameters&) {};
};

std::vector<TrackerFrame> Steady(int count) {
  std::vector<TrackerFrame> f = Empty(count);
  for (int i = 0; i < count; ++i) f[i].detections.push_back(Face(100 + 2 * i, 80 + i));
  return f;
}

// One face in frames [0, 5) and again from `back` to `count`, with a restart at `restart`.
std::vector<TrackerFrame> Returning(int back, int count, int restart = -1) {
  std::vector<TrackerFrame> f = Empty(count);
  Put(f, 0, 5, Face(100, 100));
  Put(f, back, count, Face(104, 100));
  if (restart >= 0) f[restart].restart = true;
  return f;
}

std::vector<TrackerFrame> WithScores(std::initializer_list<double> scores) {
  std::vector<TrackerFrame> f = Empty(static_cast<int>(scores.size()));
  int i = 0;
  for (const double score : scores) {
    if (score > 0) f[i].detections.push_back(Face(100 + i, 100, score));
    ++i;
  }
  return f;
}

const std::string kO5(5, 'o');

std::vector<Scenario> Scenarios() {
  return {
      {"one face in every frame", [] { return Steady(12); }, {{1, 0, std::string(12, 'o')}}},
      {"tentative track with two hits in five frames is dropped",
       [] {
         std::vector<TrackerFrame> f = Empty(9);
         Put(f, 0, 2, Face(100, 100));
         Put(f, 5, 9, Face(100, 100));  // the face returns: a new track, with the next id
         return f;
       },
       {{2, 5, "oooo"}}},
      {"confirmed from frames 0, 2 and 4",
       [] {
         std::vector<TrackerFrame> f = Empty(7);
         for (int i : {0, 2, 4}) Put(f, i, i + 1, Face(100, 100));
         return f;
       },
       {{1, 0, "o.o.o"}}},
      {"ends at the 31st miss", [] { return Returning(36, 40); }, {{1, 0, kO5}, {2, 36, "oooo"}}},
      {"continues after 30 misses",
       [] { return Returning(35, 40); },
       {{1, 0, kO5 + std::string(30, '.') + "ooooo"}}},
      {"three misses need no look-ahead", [] { return Returning(8, 10); }, {{1, 0, kO5 + "...oo"}}},
      {"no look-ahead in the last two frames", [] { return Returning(10, 12); }, {{1, 0, kO5}}},
      {"look-ahead of one frame re-acquires at the end",
       [] { return Returning(10, 12); },
       {{1, 0, kO5 + "....." + "oo"}},
       [](TrackerParameters& p) { p.lookahead_frames = 1; }},
      {"look-ahead with room re-acquires", [] { return Returning(10, 13); }, {{1, 0, kO5 + "....." + "ooo"}}},
      {"no look-ahead across a restart",
       [] { return Returning(10, 16, 11); },
       {{1, 0, kO5}, {3, 11, "ooooo"}}},
      {"a restart ends every track",
       [] {
         std::vector<TrackerFrame> f = Steady(10);
         f[5].restart = true;
         return f;
       },
       {{1, 0, kO5}, {2, 5, kO5}}},
      {"weak 0.45 extends an active track",
       [] {
         return WithScores({.9, .9, .9, .9, .45, .45, .9});
       },
       {{1, 0,
         "ooooww"
         "o"}}},
      {"weak 0.45 never starts a track",
       [] {
         return WithScores({.45, .45, .45, .45, .45});
       },
       {}},
      {"0.25 is ignored",
       [] {
         return WithScores({.9, .9, .9, .9, .25, .25, .9});
       },
       {{1, 0, "oooo..o"}}},
      {"weak detections do not extend a lost track",
       [] {
         return WithScores({.9, .9, .9, .9, 0, .45, .9});
       },
       {{1, 0, "oooo..o"}}},
      {"weak detection overlapping too little is refused",
       [] {
         std::vector<TrackerFrame> f = WithScores({.9, .9, .9, .9, 0, .9});
         f[4].detections.push_back(Face(160, 100, 0.45));
         return f;
       },
       {{1, 0, "oooo.o"}}},
  };
}

TEST(TrackFacesTest, Scenarios) {
  for (const Scenario& s : Scenarios()) {
    TrackerParameters p;
    s.adjust(p);
    const std::vector<TrackerFrame> frames = s.frames();
    const std::vector<FaceTrack> tracks = TrackFaces(frames, p);
    ASSERT_EQ(tracks.size(), s.tracks.size()) << s.name;
    for (std::size_t k = 0; k < tracks.size(); ++k) {
      const FaceTrack& t = tracks[k];
      EXPECT_EQ(t.id, s.tracks[k].id) << s.name;
      EXPECT_EQ(t.first_frame, s.tracks[k].first) << s.name;
      EXPECT_EQ(Pattern(t), s.tracks[k].frames) << s.name;
      EXPECT_EQ(t.last_frame, t.first_frame + static_cast<std::int64_t>(t.frames.size()) - 1) << s.name;
      EXPECT_EQ(t.frames.front().cost, 0.0) << s.name;
    }
  }
}

TEST(TrackFacesTest, EmptySpanGivesNoTracks) { EXPECT_TRUE(TrackFaces({}, TrackerParameters{}).empty()); }

TEST(TrackFacesTest, MatchesCarryCostAndResidual) {
  std::vector<TrackerFrame> frames = Empty(4);
  Put(frames, 0, 4, Face(100, 100));
  frames[2].detections[0].landmarks[2].y += 8;  // the nose moves: a shape residual
  const std::vector<FaceTrack> tracks = TrackFaces(frames, TrackerParameters{});
  ASSERT_EQ(tracks.size(), 1u);
  const std::vector<TrackMatch>& m = tracks[0].frames;
  EXPECT_EQ(m[1].cost, 0.0);  // same box, same shape, no motion
  EXPECT_GT(m[2].shape_residual, 0.01);
  EXPECT_NEAR(m[2].cost, 0.2 * m[2].shape_residual, 1e-12);
  EXPECT_GT(m[3].shape_residual, 0.01);  // and back
}

// Two faces crossing: a red one moving right and a blue one moving left, a little below it.
// At the crossing frame the detector's boxes are noisy, each lying nearer the other face's
// prediction, and the blue face scores higher.
std::vector<TrackerFrame> CrossingFaces() {
  const FaceColour red = Colour(3, 43), blue = Colour(43, 3);
  std::vector<TrackerFrame> frames = Empty(21);
  for (int t = 0; t < 21; ++t) {
    FaceDetection a = Face(100 + 10 * t, 100, 0.9), b = Face(300 - 10 * t, 110, 0.95);
    if (t == 10) a = Face(200, 108, 0.9), b = Face(200, 102, 0.95);
    frames[t].detections = {a, b};
    frames[t].colours = {red, blue};
  }
  return frames;
}

TEST(TrackFacesTest, ColourKeepsCrossingFacesApartWhereGeometryIsAmbiguous) {
  const std::vector<TrackerFrame> frames = CrossingFaces();
  for (const bool colour : {true, false}) {
    TrackerParameters p;
    p.colour_disambiguation = colour;
    const std::vector<FaceTrack> tracks = TrackFaces(frames, p);
    ASSERT_EQ(tracks.size(), 2u);
    for (const FaceTrack& track : tracks) {
      ASSERT_EQ(track.frames.size(), 21u);
      for (int t = 0; t < 21; ++t) {
        // With colour each track keeps its own face throughout; without, the plain costs give
        // each track the other face's nearer box at the crossing.
        // The blue face scores higher, so it is born first.
        const int own = track.id == 1 ? 1 : 0;
        EXPECT_EQ(track.frames[t].detection, colour || t != 10 ? own : 1 - own) << colour << " frame " << t;
        if (t <= 10 || !colour) {
          EXPECT_EQ(track.frames[t].colour_used, colour && t == 10) << colour << " frame " << t;
        }
      }
    }
  }
}

// A face born in one colour (say, lit differently) and then seen for ten frames in another;
// at frame 11 two detections compete for it, the nearer one in the birth colour. The track's
// colour is learned from clean matches only: a low-scoring box overlapping the face blocks it.
TEST(TrackFacesTest, LearnsColoursFromCleanMatchesOnly) {
  const FaceColour birth = Colour(3, 43), later = Colour(20, 50);
  for (const bool blocked : {false, true}) {
    std::vector<TrackerFrame> frames = Empty(12);
    for (int t = 0; t < 11; ++t) {
      frames[t].detections = {Face(100, 100)};
      frames[t].colours = {t == 0 ? birth : later};
      if (blocked && t > 0) frames[t].detections.push_back(Face(150, 100, 0.2));
    }
    frames[11].detections = {Face(102, 100), Face(106, 100)};
    frames[11].colours = {birth, later};
    const std::vector<FaceTrack> tracks = TrackFaces(frames, TrackerParameters{});
    ASSERT_EQ(tracks.size(), 1u) << blocked;
    ASSERT_EQ(tracks[0].frames.size(), 12u) << blocked;
    EXPECT_EQ(tracks[0].frames[11].detection, blocked ? 0 : 1) << blocked;
    EXPECT_TRUE(tracks[0].frames[11].colour_used) << blocked;
  }
}

// Shuffles each frame's detections with their colours; `order[i][k]` is where detection k of
// frame i went.
std::vector<TrackerFrame> Shuffled(const std::vector<TrackerFrame>& frames, std::mt19937& random,
                                   std::vector<std::vector<int>>& order) {
  std::vector<TrackerFrame> out = frames;
  order.assign(frames.size(), {});
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t n = frames[i].detections.size();
    std::vector<int> to(n);
    for (std::size_t k = 0; k < n; ++k) to[k] = static_cast<int>(k);
    std::shuffle(to.begin(), to.end(), random);
    out[i].colours.assign(frames[i].colours.empty() ? 0 : n, FaceColour{});
    for (std::size_t k = 0; k < n; ++k) {
      out[i].detections[to[k]] = frames[i].detections[k];
      if (k < frames[i].colours.size()) out[i].colours[to[k]] = frames[i].colours[k];
    }
    order[i] = to;
  }
  return out;
}

// Four faces crossing in pairs with births, weak frames, a gap and clutter.
std::vector<TrackerFrame> Busy() {
  std::vector<TrackerFrame> frames = CrossingFaces();
  for (int t = 0; t < 21; ++t) {
    frames[t].colours.push_back(Colour(20, 50));
    frames[t].detections.push_back(Face(600 + 3 * t, 300, t % 4 == 1 ? 0.5 : 0.8, 90));
    if (t >= 3 && t != 12 && t != 13) frames[t].detections.push_back(Face(800 - 8 * t, 320, 0.7, 80));
    if (t % 5 == 0) frames[t].detections.push_back(Face(50, 500, 0.2));
  }
  return frames;
}

TEST(TrackFacesTest, DetectorOrderChangesOnlyTheStoredIndices) {
  std::mt19937 random(7);
  for (const auto& make : {CrossingFaces, Busy}) {
    const std::vector<TrackerFrame> frames = make();
    const std::vector<FaceTrack> reference = TrackFaces(frames, TrackerParameters{});
    ASSERT_GE(reference.size(), 2u);
    for (int trial = 0; trial < 5; ++trial) {
      std::vector<std::vector<int>> order;
      const std::vector<FaceTrack> tracks = TrackFaces(Shuffled(frames, random, order), TrackerParameters{});
      ASSERT_EQ(tracks.size(), reference.size());
      for (std::size_t k = 0; k < tracks.size(); ++k) {
        const FaceTrack &a = reference[k], &b = tracks[k];
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.first_frame, b.first_frame);
        ASSERT_EQ(a.frames.size(), b.frames.size());
        for (std::size_t f = 0; f < a.frames.size(); ++f) {
          const TrackMatch &x = a.frames[f], &y = b.frames[f];
          const std::vector<int>& to = order[a.first_frame + f];
          EXPECT_EQ(x.detection < 0 ? -1 : to[x.detection], y.detection);
          EXPECT_EQ(x.weak_match, y.weak_match);
          EXPECT_EQ(x.colour_used, y.colour_used);
          EXPECT_EQ(x.cost, y.cost);
          EXPECT_EQ(x.shape_residual, y.shape_residual);
        }
      }
    }
  }
}

TEST(CanonicalOrderTest, ScoreThenBoxThenIndex) {
  const std::vector<FaceDetection> d = {Face(10, 0, 0.5),         Face(5, 0, 0.9),  Face(5, 0, 0.5),
                                        Face(5, 0, std::nan("")), Face(5, -1, 0.5), Face(5, 0, 0.5, 90),
                                        Face(5, 0, 0.5)};
  EXPECT_EQ(CanonicalOrder(d), (std::vector<std::int32_t>{1, 4, 5, 2, 6, 0, 3}));
  EXPECT_TRUE(CanonicalOrder({}).empty());
}

TEST(TrackFacesTest, RealDetectionsOfASlidingPhotographGiveOneTrack) {
  YuNetFaceDetector detector;
  ASSERT_TRUE(detector
                  .Load(testing::BuildPath("runtime/models/v1") / "face_detection_yunet_2026may.onnx",
                        FaceSelectionPolicy{0.3, 5000, 0.3})
                  .ok());
  const cv::Mat photo = testing::AstronautRgb();
  ASSERT_FALSE(photo.empty());
  constexpr int kFrames = 24;
  std::vector<TrackerFrame> frames(kFrames);
  for (int t = 0; t < kFrames; ++t) {
    cv::Mat frame(640, 1024, CV_32FC3, cv::Scalar::all(0.4));
    photo.copyTo(frame(cv::Rect(20 * t, 10 + 3 * t, 512, 512)));
    const Status status = detector.Detect(testing::FrameView(frame), frames[t].detections);
    ASSERT_TRUE(status.ok()) << status.message;
    for (const FaceDetection& d : frames[t].detections) {
      frames[t].colours.push_back(MeasureFaceColour(testing::FrameView(frame), d));
    }
  }
  const std::vector<FaceTrack> tracks = TrackFaces(frames, TrackerParameters{});
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].id, 1);
  EXPECT_EQ(tracks[0].first_frame, 0);
  EXPECT_EQ(tracks[0].last_frame, kFrames - 1);
  for (int t = 0; t < kFrames; ++t) {
    const TrackMatch& m = tracks[0].frames[t];
    ASSERT_GE(m.detection, 0) << t;
    // The matched box is the photograph's face moved with the photograph.
    const FaceDetection& d = frames[t].detections[m.detection];
    EXPECT_NEAR(d.x + 0.5 * d.width - 20 * t, 225, 30) << t;
    EXPECT_NEAR(d.y + 0.5 * d.height - 10 - 3 * t, 118, 30) << t;
  }
}

}  // namespace
}  // namespace quorbelix
