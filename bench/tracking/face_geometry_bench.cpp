// The face-track analysis cache over a scripted frame source (two faces crossing in a 900-frame
// clip), each figure a ratio against the crop smoother on a window of the same length,
// measured in the same run:
// - "x_smooth144": a cold solve of segment 0 (146 frames analysed by the scripted source, the
//   tracker and the smoothing of every track) against SmoothCropTrack of its 144-frame window;
//   checked: two tracks over the whole window.
// - "x_smooth17": a warm Geometry at a whole frame (everything cached; the 17-frame landmark
//   window rebuilt) against SmoothCropTrack of 17 frames; checked: exact landmarks, strength 1.
// - "x_one_thread": the throughput of warm Geometry calls from 8 threads against 1 thread;
//   checked: every thread's answer has the single-thread identity.

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "tests/tracking/fake_track_frame_source.h"
#include "tracking/face_track_analysis_cache.h"
#include "tracking/face_track_analysis_cache_impl.h"
#include "tracking/primitives/temporal_geometry.h"

namespace quorbelix {
namespace {

using testing::FakeTrackFrameSource;
using testing::ScriptedFace;

constexpr std::uint64_t kBudget = 64ull << 20;
constexpr double kTime = 100.0;

void Script(FakeTrackFrameSource& source) {
  source.faces = {ScriptedFace{0,
                               899,
                               [](std::int64_t f) {
                                 return Point2d{300.0 + 4.0 * (f % 300), 400.0};
                               },
                               120.0,
                               1,
                               {}},
                  ScriptedFace{0,
                               899,
                               [](std::int64_t f) {
                                 return Point2d{1500.0 - 4.0 * (f % 300), 430.0};
                               },
                               100.0,
                               2,
                               {}}};
  source.shot_starts = {300, 600};
}

// The smoother on a track of `frames` jittered measurements.
double SmoothSeconds(int frames) {
  std::vector<CropMeasurement> m(static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    m[static_cast<std::size_t>(i)].present = true;
    m[static_cast<std::size_t>(i)].crop = CropTransformFromGeometry(
        {300.0 + 4.0 * i + (i % 3), 400.0 - (i % 2)}, 120.0 + (i % 5), 0.01 * (i % 4), 512);
    m[static_cast<std::size_t>(i)].confidence = 0.8 + 0.01 * (i % 7);
  }
  bool valid = true;
  const double seconds = bench::MedianSeconds(
      [&] {
        for (int r = 0; r < 20; ++r) {
          const SmoothedCropTrack track = SmoothCropTrack(0, m, {});
          valid = valid && track.valid;
          benchmark::DoNotOptimize(track.mode2.data());
        }
      },
      7);
  return valid ? seconds / 20.0 : 0.0;
}

void BM_ColdSegmentSolve(benchmark::State& state) {
  const double baseline = SmoothSeconds(144);
  if (baseline <= 0.0) state.SkipWithError("the baseline track was not smoothed");
  const SegmentLayout layout = ClipTrackingLayout(0, 899);
  bench::LoopTimer timer;
  bool complete = true;
  for (auto _ : state) {
    FakeTrackFrameSource source;
    Script(source);
    FaceTrackAnalysisCache cache(kBudget, 32);
    std::shared_ptr<const SegmentSolution> solution;
    timer.Time(
        [&] { complete = cache.Internal().Solve(0, layout, source, true, std::nullopt, 0, solution).ok(); });
    complete = complete && solution != nullptr && solution->tracks.size() == 2 &&
               solution->tracks[0].frames.size() == 132 && solution->tracks[1].frames.size() == 132 &&
               source.analyze_calls == 133;
    if (!complete) break;
  }
  if (!complete) state.SkipWithError("the cold solve did not find both faces over the window");
  state.counters["us_per_solve"] = timer.MeanSeconds() * 1e6;
  state.counters["x_smooth144"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_smooth144", "SmoothCropTrack of 144 frames"));
}

struct WarmCache {
  FakeTrackFrameSource source;
  FaceTrackAnalysisCache cache{kBudget, 32};
  SegmentLayout layout = ClipTrackingLayout(0, 899);
  FrameGeometry reference;

  WarmCache() {
    Script(source);
    (void)Ask(reference);
  }
  Status Ask(FrameGeometry& g) {
    return cache.Geometry(kTime, layout, 0, TemporalConsistencyMode::kStandard, source, g, {});
  }
};

void BM_WarmGeometry(benchmark::State& state) {
  const double baseline = SmoothSeconds(17);
  if (baseline <= 0.0) state.SkipWithError("the baseline track was not smoothed");
  WarmCache warm;
  if (!warm.reference.landmarks_exact || warm.reference.strength != 1.0) {
    state.SkipWithError("the warm-up answer is not an exact, full-strength geometry");
  }
  const int analysed = warm.source.analyze_calls;
  bench::LoopTimer timer;
  FrameGeometry g;
  bool same = true;
  for (auto _ : state) {
    timer.Time([&] { same = warm.Ask(g).ok() && g.identity == warm.reference.identity && same; });
  }
  if (!same || warm.source.analyze_calls != analysed)
    state.SkipWithError("a warm answer differed or analysed again");
  state.counters["us_per_call"] = timer.MeanSeconds() * 1e6;
  state.counters["x_smooth17"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_smooth17", "SmoothCropTrack of 17 frames"));
}

void BM_WarmGeometryEightThreads(benchmark::State& state) {
  constexpr int kCalls = 200;
  WarmCache warm;
  std::atomic<bool> same{true};
  auto calls = [&] {
    FrameGeometry g;
    for (int i = 0; i < kCalls; ++i) {
      if (!warm.Ask(g).ok() || g.identity != warm.reference.identity) same = false;
    }
  };
  const double one = bench::MedianSeconds(calls, 3);
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t) threads.emplace_back(calls);
      for (std::thread& t : threads) t.join();
    });
  }
  if (!same) state.SkipWithError("a thread's answer differed from the single-thread identity");
  // Calls per second with 8 threads over calls per second with one.
  state.counters["x_one_thread"] = (8.0 * kCalls / timer.MeanSeconds()) / (kCalls / one);
  state.SetLabel(bench::NoGoal("x_one_thread", "one thread"));
}

BENCHMARK(BM_ColdSegmentSolve)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WarmGeometry)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WarmGeometryEightThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
