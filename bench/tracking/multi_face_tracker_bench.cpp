// The multi-face tracker over a 144-frame window in which four faces cross each other's paths.
// "us_per_frame" is the tracker's time per frame; "x_assignment" its time relative to the
// assignments alone: the 143 four-by-four stage-one matrices of the same window, solved in the
// same run. The tracker's run checks that every face keeps one track over every frame;
// "colour_matches" counts the matches at the crossings where colour decided.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "tracking/multi_face_tracker.h"
#include "tracking/primitives/assignment.h"
#include "tracking/primitives/face_association.h"

namespace quorbelix {
namespace {

constexpr int kFrames = 144;
constexpr int kFaces = 4;
constexpr double kSide = 140;

// Where face k's box starts and ends (top-left corners) in a 1920 x 1080 frame.
constexpr double kPaths[kFaces][4] = {
    {100, 300, 1700, 520}, {1700, 320, 100, 500}, {820, 40, 900, 880}, {300, 880, 1500, 60}};

FaceDetection Face(int k, int t) {
  const double s = static_cast<double>(t) / (kFrames - 1);
  FaceDetection d;
  d.x = kPaths[k][0] + s * (kPaths[k][2] - kPaths[k][0]);
  d.y = kPaths[k][1] + s * (kPaths[k][3] - kPaths[k][1]);
  d.width = d.height = kSide;
  d.score = 0.8 + 0.04 * k;
  const double fx[5] = {0.3, 0.7, 0.5, 0.35, 0.65};
  const double fy[5] = {0.35, 0.35, 0.55, 0.75, 0.75};
  for (int p = 0; p < 5; ++p) d.landmarks[p] = {d.x + fx[p] * kSide, d.y + fy[p] * kSide};
  return d;
}

std::vector<TrackerFrame> Window() {
  std::vector<TrackerFrame> frames(kFrames);
  for (int t = 0; t < kFrames; ++t) {
    for (int k = 0; k < kFaces; ++k) {
      frames[t].detections.push_back(Face(k, t));
      FaceColour colour;
      colour.face_histogram[4 * k + 1] = 1.0f;
      colour.below_histogram[40 + 4 * k] = 1.0f;
      colour.valid = true;
      frames[t].colours.push_back(colour);
    }
  }
  return frames;
}

// The stage-one matrix between the faces of frame t - 1 (rows) and the detections of frame t.
std::vector<double> StageOneMatrix(const std::vector<TrackerFrame>& frames, int t) {
  std::vector<double> costs(kFaces * kFaces, kForbiddenAssignmentCost);
  for (int r = 0; r < kFaces; ++r) {
    const FaceDetection& last = frames[t - 1].detections[r];
    for (int c = 0; c < kFaces; ++c) {
      const FaceDetection& d = frames[t].detections[c];
      const Point2d a = FaceBoxCentre(last), b = FaceBoxCentre(d);
      const double distance = std::hypot(b.x - a.x, b.y - a.y) / FaceBoxDiagonal(last);
      if (distance > 1.0) continue;
      const double cost =
          FaceAssociationCost(distance, FaceSizeChangeTerm(d.width * d.height, last.width * last.height),
                              FaceBoxIntersectionOverUnion(last, d), FaceShapeResidual(last, d));
      if (cost <= 0.65) costs[r * kFaces + c] = cost;
    }
  }
  return costs;
}

double AssignmentSeconds(const std::vector<TrackerFrame>& frames, bool& complete) {
  std::vector<std::vector<double>> matrices;
  for (int t = 1; t < kFrames; ++t) matrices.push_back(StageOneMatrix(frames, t));
  complete = true;
  const double seconds = bench::MedianSeconds([&] {
    for (const std::vector<double>& m : matrices) {
      const std::vector<std::int32_t> assigned = SolveAssignment(m, kFaces, kFaces);
      for (int r = 0; r < kFaces; ++r) complete = complete && assigned[r] >= 0;
    }
  });
  return seconds;
}

// Every face followed by one track over every frame.
bool EveryFaceKeepsItsTrack(const std::vector<FaceTrack>& tracks) {
  if (tracks.size() != kFaces) return false;
  for (const FaceTrack& track : tracks) {
    if (track.first_frame != 0 || track.last_frame != kFrames - 1) return false;
    for (const TrackMatch& m : track.frames) {
      if (m.detection != track.frames[0].detection) return false;
    }
  }
  return true;
}

void BM_TrackFaces144FramesFourCrossingFaces(benchmark::State& state) {
  const std::vector<TrackerFrame> frames = Window();
  bool complete = false;
  const double baseline = AssignmentSeconds(frames, complete);
  if (!complete) state.SkipWithError("a baseline assignment left a face unpaired");
  const TrackerParameters parameters;
  std::vector<FaceTrack> tracks;
  bench::LoopTimer timer;
  for (auto _ : state) timer.Time([&] { tracks = TrackFaces(frames, parameters); });
  if (!EveryFaceKeepsItsTrack(tracks)) state.SkipWithError("a face lost its track");
  // Matches whose assignment was ambiguous enough to call on colour: the crossings.
  int colour_matches = 0;
  for (const FaceTrack& track : tracks) {
    for (const TrackMatch& m : track.frames) colour_matches += m.colour_used ? 1 : 0;
  }
  state.counters["colour_matches"] = colour_matches;
  state.counters["us_per_frame"] = timer.MeanSeconds() / kFrames * 1e6;
  state.counters["x_assignment"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_assignment", "the assignments alone"));
}

BENCHMARK(BM_TrackFaces144FramesFourCrossingFaces)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
