// The UHD detail reprojection and the stages beside it, each against a baseline measured in the
// same run:
// - ReprojectUhdDetail (component outputs, feature geometry, Auto placement off and on) at native
//   sides 1024 and 2048 against its own edit motion (EstimateUhdEditFlow on the same decodes,
//   "x_edit_flow") and against one OpenCV DIS flow (medium preset) on the same decodes as 8-bit
//   grey ("x_dis_flow");
// - the multiband join of a seam on a 2048 detail against one cv::GaussianBlur of the joined
//   rectangle ("x_gaussian_blur");
// - the appearance support at 2048 against one cv::multiply of the same planes ("x_multiply").
// Each benchmark checks its own result so that a fast wrong answer fails.

#include <benchmark/benchmark.h>

#include <cmath>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "detail/flow/refined_detail_flow.h"
#include "detail/uhd/uhd_appearance_support.h"
#include "detail/uhd/uhd_detail_band_join.h"
#include "detail/uhd/uhd_reprojection.h"
#include "tests/support/flow_images.h"
#include "tests/support/uhd_reprojection_scene.h"

namespace quorbelix {
namespace {

// Cells of the 512 x 512 grid on which the pull, weight, support, appearance and edit fields lie,
// whatever the native side.
constexpr std::size_t kCells = 512 * 512;

using testing::MatValues;

// Finite values and weights within the warp's rules, with some edited content.
bool SoundField(const std::vector<float>& pull, const std::vector<float>& weight) {
  // A cell holds six or ten interleaved floats. Any other size fails here, an empty field
  // included, before a cell is read.
  if (pull.size() != kCells * 6 && pull.size() != kCells * 10) return false;
  const std::size_t c = pull.size() / kCells;
  for (std::size_t i = 0; i < kCells; ++i) {
    const float* p = pull.data() + i * c;
    double sum = 0.0;
    for (std::size_t k = 0; k < c; ++k) {
      if (!std::isfinite(p[k])) return false;
    }
    // Values 2, 8 and 9 of a cell are weights that share a total of at most 1: 0.6, 0.3 and 0.2
    // would fail with 1.1. In a six-value cell 8 and 9 are skipped, since those indices would read
    // into the next cell.
    for (const std::size_t k : {std::size_t{2}, std::size_t{8}, std::size_t{9}}) {
      if (k < c) sum += p[k];
    }
    if (sum > 1.0 + 1e-6) return false;
  }
  // The size test must come first, because max_element of an empty vector returns an end iterator
  // that may not be dereferenced. A field of zeros fails too, as it would mean that nothing was
  // edited.
  return weight.size() == kCells && *std::max_element(weight.begin(), weight.end()) > 0.0f;
}

void BM_ReprojectUhdDetail(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool automatic = state.range(1) != 0;
  testing::FeatureFaceEdit edit;
  edit.mouth_opening = 10.0;
  const testing::ReprojectionScene scene(edit, n);
  const testing::FeatureFace& face = scene.face;
  UhdDetailReprojectionInput in = scene.Input();
  in.activation = 0.8;
  in.pixel_policy = {0, 0, automatic};

  cv::Mat forward, backward;
  // Runs on the same two decodes and in the same direction, edited to neutral, as the DIS flow
  // below, so both ratios refer to the same motion.
  const double edit_flow = bench::MedianSeconds(
      [&] { (void)EstimateUhdEditFlow(face.edited_image, face.neutral_image, false, forward, backward, {}); },
      3);
  cv::Mat grey_edited, grey_neutral;
  // DIS accepts 8-bit single-channel images only, so the 0 to 1 floats are scaled by 255 first.
  // This conversion and the creation of the DIS object stay outside the timing.
  face.edited_image.convertTo(grey_edited, CV_8UC3, 255.0);
  face.neutral_image.convertTo(grey_neutral, CV_8UC3, 255.0);
  cv::cvtColor(grey_edited, grey_edited, cv::COLOR_RGB2GRAY);
  cv::cvtColor(grey_neutral, grey_neutral, cv::COLOR_RGB2GRAY);
  const cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
  cv::Mat dis_flow;
  const double dis_seconds = bench::MedianSeconds([&] { dis->calc(grey_edited, grey_neutral, dis_flow); }, 3);

  UhdDetailExecutionOptions options;
  options.component_outputs = true;
  std::vector<float> detail, weight, pull, correction;
  UhdDetailReprojectionDiagnostics diagnostics;
  Status status;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] {
      status = ReprojectUhdDetail(in, detail, &diagnostics, options,
                                  {&weight, &pull, &correction, nullptr, nullptr});
    });
  }
  // Looks at the last round's outputs. The mouth fallback counts as a failure just when Auto
  // placement is on, because that run is meant to time the automatic path and not its fallback.
  if (!status.ok() || !SoundField(pull, weight) || (automatic && diagnostics.automatic_mouth_fallback != 0)) {
    state.SkipWithError("the reprojection gave no sound pull field");
  }
  state.counters["x_edit_flow"] = timer.MeanSeconds() / edit_flow;
  state.counters["x_dis_flow"] = timer.MeanSeconds() / dis_seconds;
  state.SetLabel(bench::WithGoal(bench::NoGoal("x_edit_flow", "its own edit motion"),
                                 bench::NoGoal("x_dis_flow", "one OpenCV DIS flow")));
}

void BM_JoinUhdDetailBands2048(benchmark::State& state) {
  constexpr int n = 2048;
  UhdDetailSource source;
  source.dimension = n;
  source.photograph = MatValues(testing::FlowTexture(n, n, CV_32FC3, 1.0, 5));
  // Six values per cell, all zero except the third, which the loop fills with the seam: 1 up to x
  // = 236, 0.5 at x = 256 and 0 from x = 276 on.
  std::vector<float> pull(kCells * 6, 0.0f);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      // A soft vertical seam from weight 1 on the left to 0 on the right around x = 256.
      pull[(static_cast<std::size_t>(y) * 512 + x) * 6 + 2] = std::clamp((276.0f - x) / 40.0f, 0.0f, 1.0f);
    }
  }
  const std::vector<float> support(kCells, 1.0f);
  // Scalar::all is needed to lower all three channels; a plain 0.1 would become a Scalar with
  // zeros after the first channel.
  const std::vector<float> generated =
      MatValues(testing::FlowTexture(n, n, CV_32FC3, 0.2, 6) - cv::Scalar::all(0.1));
  std::vector<float> detail;
  UhdDetailBandJoinDiagnostics diagnostics;
  detail = generated;
  // An untimed first join, needed because its diagnostics supply the rectangle that the baseline
  // blurs.
  Status status = JoinUhdDetailBands(source, pull, support, {0.0, 0.0}, detail, &diagnostics, {});
  const cv::Rect rect(diagnostics.left, diagnostics.top, diagnostics.right - diagnostics.left,
                      diagnostics.bottom - diagnostics.top);
  // A header over the source's own floats, without a copy, so the vector must not be resized while
  // it is in use.
  const cv::Mat photograph(n, n, CV_32FC3, source.photograph.data());
  cv::Mat blurred;
  const double baseline = bench::MedianSeconds(
      [&] { cv::GaussianBlur(photograph(rect), blurred, cv::Size(0, 0), 1.6, 1.6, cv::BORDER_REPLICATE); });
  bench::LoopTimer timer;
  for (auto _ : state) {
    // The join rewrites detail in place. Without this reset later rounds would join an already
    // joined detail; the copy is kept out of the timed part.
    detail = generated;
    timer.Time([&] {
      status = JoinUhdDetailBands(source, pull, support, {0.0, 0.0}, detail, &diagnostics, {});
    });
  }
  // The test over the whole detail decides only when the rectangle covers all of it. For a smaller
  // rectangle this is true at once, since the photograph's content outside may exceed 0.12, and
  // the loop below checks the inside.
  const bool bounded =
      std::all_of(detail.begin(), detail.end(), [](float v) { return std::abs(v) <= 0.12f; }) ||
      rect.area() < n * n;
  bool inside_bounded = true;
  for (int y = rect.y; y < rect.y + rect.height && inside_bounded; ++y) {
    for (int x = rect.x; x < rect.x + rect.width; ++x) {
      // Tests the first channel of each pixel; the outer loop stops after the first row with a
      // value out of range.
      if (std::abs(detail[(static_cast<std::size_t>(y) * n + x) * 3]) > 0.12f) inside_bounded = false;
    }
  }
  // The negated comparison also rejects a NaN mean change, which a plain <= 0 would let through.
  if (!status.ok() || rect.area() == 0 || diagnostics.levels != 5 || !bounded || !inside_bounded ||
      !(diagnostics.mean_change > 0.0)) {
    state.SkipWithError("the join did not join the seam");
  }
  state.counters["x_gaussian_blur"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_gaussian_blur", "one cv::GaussianBlur of the rectangle"));
}

void BM_ApplyUhdAppearanceSupport2048(benchmark::State& state) {
  constexpr int n = 2048;
  const cv::Mat generated = testing::FlowTexture(n, n, CV_32FC3, 0.2, 8);
  // Appearance 0.25 with edit 0.5 is expected to scale the detail by 0.5, the value that factor
  // holds in all three channels.
  const std::vector<float> appearance(kCells, 0.25f);
  const std::vector<float> edit(kCells, 0.5f);
  const cv::Mat factor(n, n, CV_32FC3, cv::Scalar::all(0.5));
  cv::Mat product;
  // The last product also serves as the expected result in the check after the loop.
  const double baseline = bench::MedianSeconds([&] { cv::multiply(generated, factor, product); });
  std::vector<float> detail;
  Status status;
  bench::LoopTimer timer;
  for (auto _ : state) {
    // The support works in place, so each round starts from the generated detail again; otherwise
    // a value of 0.2 would be 0.1 after one round and 0.05 after two.
    detail = MatValues(generated);
    timer.Time([&] { status = ApplyUhdAppearanceSupport(detail, n, appearance, edit, {}); });
  }
  // Wrapped after the loop because the assignments to detail can move its storage. The size test
  // below runs before norm reads through this header, which itself knows nothing of the vector's
  // length.
  const cv::Mat result(n, n, CV_32FC3, detail.data());
  if (!status.ok() || detail.size() != generated.total() * 3 ||
      cv::norm(result, product, cv::NORM_INF) > 1e-6) {
    state.SkipWithError("the support did not halve the detail");
  }
  state.counters["x_multiply"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_multiply", "one cv::multiply of the planes"));
}

// Fixed iteration counts keep the slow 2048 runs short; each iteration is one full reprojection.
BENCHMARK(BM_ReprojectUhdDetail)
    ->Args({1024, 0})
    ->Args({1024, 1})
    ->Args({2048, 0})
    ->Args({2048, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_JoinUhdDetailBands2048)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApplyUhdAppearanceSupport2048)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
