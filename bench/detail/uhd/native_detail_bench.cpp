// The native detail source, detail consistency and the crop motion velocity on the bundled
// photograph, each against the OpenCV work it cannot skip, measured in the same run:
//   - preparation ("x_floor"): one cv::warpPerspective of the native crop plus, per neighbour,
//     one 512 x 512 Farneback pair (both directions, the coarse parameters);
//   - StabilizeDetailOutput with four neighbours and CropMotionVelocity ("x_refined_flows"): the
//     bare EstimateRefinedDetailFlow pairs they run (nine and two).
// Each benchmark checks its own result so that a fast wrong answer fails.

#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <string>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "detail/flow/crop_motion_velocity.h"
#include "detail/flow/refined_detail_flow.h"
#include "detail/uhd/detail_consistency.h"
#include "detail/uhd/uhd_detail_source.h"

namespace quorbelix {
namespace {

// Decodes the photograph on the first call and keeps it for the process. The returned Mat is a new
// header on the same pixels, so a caller must write its result into another Mat, as the resizes
// here do; an edit in place would change the input of later benchmarks.
cv::Mat Photograph() {
  static const cv::Mat photo = [] {
    const cv::Mat bgr =
        cv::imread(std::string(QUORBELIX_FIXTURES_DIR) + "/images/astronaut.png", cv::IMREAD_COLOR);
    cv::Mat rgb;
    // imread delivers blue first, while the grey conversions below read the channels as RGB.
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    rgb.convertTo(rgb, CV_32FC3, 1.0 / 255.0);
    return rgb;
  }();
  return photo;
}

// warpAffine inverts m itself, so the content moves by (+dx, +dy): with dx = 1.5 what was at x =
// 100 lands at 101.5. The reflected border fills the uncovered edge with picture content rather
// than black, which would give the flows a false edge.
cv::Mat Shifted(const cv::Mat& image, double dx, double dy) {
  const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
  cv::Mat out;
  cv::warpAffine(image, out, m, image.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  return out;
}

// Passes a bare pixel pointer, which takes no reference on the Mat's buffer, so the Mat must
// outlive the view. The stride is counted in floats, not bytes: step1() is 3072 for a continuous
// 1024-wide RGB row.
FloatRgbFrame View(const cv::Mat& image) {
  return {image.ptr<float>(), image.cols, image.rows, static_cast<std::int64_t>(image.step1())};
}

// The photograph enlarged to N x N with its sub-pixel shifted, noisy neighbours at -2..2.
struct Sequence {
  int side = 0;
  std::vector<cv::Mat> frames;  // offset + 2
  CropTransform crop;
  std::vector<Point2d> landmarks;
  // Interleaved RGB floats of the current frame at 512 x 512, 786432 values.
  std::vector<float> neutral;

  explicit Sequence(int n) : side(n) {
    cv::Mat base;
    cv::resize(Photograph(), base, cv::Size(n, n), 0, 0, cv::INTER_CUBIC);
    // The push order sets the index: offset -2 goes to frames[0], the current frame to frames[2]
    // and offset 2 to frames[4].
    for (int k = -2; k <= 2; ++k) {
      cv::Mat noise(base.size(), CV_32FC3);
      // Seeds 1 to 5 give each frame its own noise but the same noise in every run, so results can
      // be compared between runs.
      cv::RNG(static_cast<std::uint64_t>(k + 3))
          .fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(0.01));
      // Offset 2 moves by (0.6, -0.4) and offset 0 stays in place, though it gets noise as well.
      // The sum is not clamped, so values can lie slightly outside 0 to 1.
      frames.push_back(Shifted(base, 0.3 * k, -0.2 * k) + noise);
    }
    // Scale from native pixels to the 512 crop: for n = 2048 it is 0.25, so native x = 2048 maps
    // to 512, and the inverse scales by 4. The two matrices must stay inverses of each other.
    const double s = 512.0 / n;
    crop.forward = {s, 0, 0, 0, s, 0, 0, 0, 1};
    crop.inverse = {1 / s, 0, 0, 0, 1 / s, 0, 0, 0, 1};
    crop.size = n;
    const double c = n / 2.0;
    const double r = n / 4.0;
    // Points in native pixels; for n = 1024 they are (256, 256), (768, 256), (512, 512), (256,
    // 768) and (768, 768).
    landmarks = {{c - r, c - r}, {c + r, c - r}, {c, c}, {c - r, c + r}, {c + r, c + r}};
    cv::Mat crop_512;
    cv::resize(frames[2], crop_512, cv::Size(512, 512), 0, 0, cv::INTER_AREA);
    // Copies one flat run of floats, which needs a Mat without row padding; the one resize has
    // just allocated is continuous.
    neutral.assign(crop_512.ptr<float>(), crop_512.ptr<float>() + 512 * 512 * 3);
  }
};

// The first call builds both sequences, whichever side is asked for, and any n other than 1024
// gets the 2048 one. They live until the process ends, so views and references into them stay
// valid through a benchmark.
const Sequence& SequenceOf(int n) {
  static const Sequence s1024(1024);
  static const Sequence s2048(2048);
  return n == 1024 ? s1024 : s2048;
}

// Times just the warp and the flows; shrinking and grey conversion happen before the clock starts.
// With no neighbours the floor is the warp alone. At most four neighbours fit the five frames.
double FloorSeconds(const Sequence& sequence, int neighbours) {
  cv::Mat grey_current;
  cv::Mat small;
  cv::resize(sequence.frames[2], small, cv::Size(512, 512), 0, 0, cv::INTER_AREA);
  cv::cvtColor(small, grey_current, cv::COLOR_RGB2GRAY);
  grey_current *= 255.0;
  std::vector<cv::Mat> greys;
  for (int k = 0; k < neighbours; ++k) {
    // Steps over index 2, the current frame: k = 0, 1, 2, 3 reads frames 0, 1, 3, 4.
    cv::resize(sequence.frames[static_cast<std::size_t>(k < 2 ? k : k + 1)], small, cv::Size(512, 512), 0, 0,
               cv::INTER_AREA);
    cv::Mat grey;
    cv::cvtColor(small, grey, cv::COLOR_RGB2GRAY);
    greys.push_back(grey * 255.0);
  }
  // The identity leaves the picture where it is, but warpPerspective still resamples the whole
  // native crop, which is the cost wanted here.
  const cv::Matx33d to_native(1, 0, 0, 0, 1, 0, 0, 0, 1);
  return bench::MedianSeconds([&] {
    cv::Mat native;
    cv::warpPerspective(sequence.frames[2], native, to_native, cv::Size(sequence.side, sequence.side));
    for (const cv::Mat& grey : greys) {
      cv::Mat forward;
      cv::Mat backward;
      cv::calcOpticalFlowFarneback(grey_current, grey, forward, 0.5, 4, 31, 5, 7, 1.5,
                                   cv::OPTFLOW_FARNEBACK_GAUSSIAN);
      cv::calcOpticalFlowFarneback(grey, grey_current, backward, 0.5, 4, 31, 5, 7, 1.5,
                                   cv::OPTFLOW_FARNEBACK_GAUSSIAN);
    }
  });
}

// Arguments: native side, then 0 Off, 1 Standard with two neighbours, 2 Robust with four, 3 Standard
// with two neighbours whose flows are refined at native size (as the temporal controls run them).
void BM_PrepareUhdDetailSource(benchmark::State& state) {
  const Sequence& sequence = SequenceOf(static_cast<int>(state.range(0)));
  const int variant = static_cast<int>(state.range(1));
  const UhdDetailTemporalDenoiseMode mode = variant == 0   ? UhdDetailTemporalDenoiseMode::kOff
                                            : variant == 2 ? UhdDetailTemporalDenoiseMode::kRobust
                                                           : UhdDetailTemporalDenoiseMode::kStandard;
  const int count = variant == 0 ? 0 : (variant == 2 ? 4 : 2);
  std::vector<UhdDetailTemporalFrame> neighbours;
  // Nearest offsets come first, so a count of two takes -1 and 1, and a count of four takes them
  // all.
  for (const int k : {-1, 1, -2, 2}) {
    if (static_cast<int>(neighbours.size()) < count) {
      neighbours.push_back({k, View(sequence.frames[static_cast<std::size_t>(k + 2)])});
    }
  }
  const double baseline = FloorSeconds(sequence, count);
  const NeutralAlignmentResult alignment{0.0, 0.0, 0.97, true};
  UhdDetailExecutionOptions options;
  // Options keep a pointer to alignment, which therefore has to stay in scope until the last timed
  // call.
  options.neutral_alignment = &alignment;
  options.source_preservation = 1;
  options.native_refinement = variant == 3;
  UhdDetailSource source;
  UhdDetailTemporalDiagnostics diagnostics;
  Status status;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] {
      status =
          PrepareTemporalUhdDetailSource(View(sequence.frames[2]), sequence.crop, sequence.landmarks,
                                         sequence.neutral, mode, neighbours, source, &diagnostics, options);
    });
  }
  // Judges the last round. The fused count must equal the number of neighbours given, which is 0
  // for variant 0; the refined count is compared for variant 3 alone, as the others leave
  // refinement off.
  if (!status.ok() || !source.valid() || source.dimension != sequence.side ||
      diagnostics.neighbors_fused != count || (variant == 3 && diagnostics.native_refined != count)) {
    state.SkipWithError(("preparation failed or fused the wrong neighbours: " + status.message).c_str());
  }
  state.counters["fused"] = diagnostics.neighbors_fused;
  state.counters["neighbours_ms"] = diagnostics.temporal_neighbors_ms;  // of the last round
  state.counters["x_floor"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_floor", "one warp and a Farneback pair per neighbour"));
}

// A consistency frame of the photograph shifted by (dx, 0), edited by a half-pixel shift.
DetailOutputFrame ConsistencyFrame(double dx) {
  cv::Mat crop;
  cv::resize(Photograph(), crop, cv::Size(512, 512));
  DetailOutputFrame frame;
  frame.source_crop = Shifted(crop, dx, 0);
  // Shares the pixels of source_crop rather than copying them, so neither may be edited in place.
  frame.decode.neutral = frame.source_crop;
  // The edit is the same half-pixel shift whatever dx is, so the frames differ in source motion
  // but agree in edit motion, which lets the neighbours be accepted.
  frame.decode.edited = Shifted(frame.source_crop, 0.5, 0);
  frame.decode.visibility = cv::Mat(64, 64, CV_32FC1, cv::Scalar(1.0f));
  frame.decode.alignment = NeutralAlignmentResult{0.0, 0.0, 0.97, true};
  return frame;
}

void BM_StabilizeDetailOutput(benchmark::State& state) {
  const DetailOutputFrame current = ConsistencyFrame(0.0);
  std::vector<DetailOutputNeighbor> neighbours;
  for (const int k : {-2, -1, 1, 2}) {
    DetailOutputNeighbor n;
    n.offset = k;
    // Source shifts of -0.8, -0.4, 0.4 and 0.8 pixels for offsets -2, -1, 1 and 2.
    n.frame = ConsistencyFrame(0.4 * k);
    n.usable = true;
    n.weight = 1.0;
    neighbours.push_back(n);
  }
  // The pairs it measures: the current edit motion, four neighbour edit motions, four source flows.
  const double baseline = bench::MedianSeconds(
      [&] {
        cv::Mat forward;
        cv::Mat backward;
        EstimateRefinedDetailFlow(current.decode.edited, current.decode.neutral, forward, backward, {});
        for (const DetailOutputNeighbor& n : neighbours) {
          EstimateRefinedDetailFlow(n.frame.decode.edited, n.frame.decode.neutral, forward, backward, {});
          EstimateRefinedDetailFlow(current.source_crop, n.frame.source_crop, forward, backward, {});
        }
      },
      3);
  const std::vector<Point2d> points = {{150, 150}, {360, 150}, {360, 380}, {150, 380}};
  DetailConsistencyResult result;
  Status status;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] {
      status = StabilizeDetailOutput(current, neighbours, points, 2, false, result, {}, 0, false, nullptr);
    });
  }
  // Five edit flows (the current frame and four neighbours) and four source flows are the nine
  // pairs of the baseline. If a different number were measured, the ratio would no longer compare
  // equal work.
  if (!status.ok() || result.accepted != 4 || result.edit_flows_measured != 5 ||
      result.source_flows_measured != 4) {
    state.SkipWithError(("consistency did not take its four neighbours: " + status.message).c_str());
  }
  state.counters["accepted"] = result.accepted;
  state.counters["x_refined_flows"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_refined_flows", "the bare refined flow pairs"));
}

void BM_EstimateCropMotionVelocity(benchmark::State& state) {
  cv::Mat current;
  cv::resize(Photograph(), current, cv::Size(512, 512));
  // The content moves 1.5 pixels to the right from previous to current and again from current to
  // next, so the expected velocity is (1.5, 0) per frame.
  const cv::Mat previous = Shifted(current, -1.5, 0);
  const cv::Mat next = Shifted(current, 1.5, 0);
  const double baseline = bench::MedianSeconds([&] {
    cv::Mat forward;
    cv::Mat backward;
    EstimateRefinedDetailFlow(current, previous, forward, backward, {});
    EstimateRefinedDetailFlow(current, next, forward, backward, {});
  });
  cv::Mat velocity;
  Status status;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] { status = EstimateCropMotionVelocity(previous, current, next, velocity, {}, nullptr); });
  }
  // The status is tested first, so a failed call never has its velocity read. The sample is the
  // crop's centre, far from the reflected borders, and its x value must lie between 1.3 and 1.7.
  if (!status.ok() || std::abs(velocity.at<cv::Vec2f>(256, 256)[0] - 1.5f) > 0.2f) {
    state.SkipWithError("the velocity is not the crops' motion");
  }
  state.counters["x_refined_flows"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_refined_flows", "the bare refined flow pairs"));
}

// Two sides times four variants make eight runs. Real time is reported because CPU time would by
// default count the main thread alone and miss work done on others.
BENCHMARK(BM_PrepareUhdDetailSource)
    ->ArgsProduct({{1024, 2048}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_StabilizeDetailOutput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EstimateCropMotionVelocity)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
