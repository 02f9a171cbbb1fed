// Generated detail on the build's stand-in pack, each against the work it cannot skip, measured
// in the same run:
//   - the enhancement at side 2048 with the whole decode covered (25 tiles) and its composition
//     ("x_bare_runs"): 25 bare ONNX Runtime runs of the stand-in model on a session opened once;
//   - a cached call at a new native side ("x_compose"): one bare ComposeGeneratedFeatureDelta of
//     the same residual at that side;
//   - stabilisation with two references ("x_refined_flow"): one refined flow of the aligned decodes.
// Each benchmark checks its own result so that a fast wrong answer fails.

#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "detail/flow/refined_detail_flow.h"
#include "detail/generated/enhanced_detail_frame.h"
#include "detail/generated/enhanced_detail_stabilization.h"
#include "detail/generated/generated_feature_runtime.h"
#include "inference/runtime/inference_session.h"

namespace quorbelix {
namespace {

namespace fs = std::filesystem;

// The shipped stand-in pack as the runtime takes it (the model file, its size and digest).
inference::GeneratedFeaturePack ShippedPack() {
  const fs::path folder = fs::path(QUORBELIX_BINARY_DIR) / "runtime/model-packs/generated-detail-v1";
  std::ifstream stream(folder / "pack.json");
  std::ostringstream text;
  text << stream.rdbuf();
  const std::string descriptor = text.str();
  inference::GeneratedFeaturePack pack;
  // The size is read from the file on disk, while the digest below comes from the descriptor.
  pack.realesrgan.path = folder / "realesr-general-x4v3.onnx";
  pack.realesrgan.bytes = fs::file_size(pack.realesrgan.path);
  // Plain text search instead of a JSON parser: it takes the first "sha256" entry and depends on
  // the exact spacing of the key. The 11 is the length of the searched text, so the copy starts at
  // the first digit, and 64 is the length of a SHA-256 in hexadecimal.
  pack.realesrgan.sha256 = descriptor.substr(descriptor.find("\"sha256\": \"") + 11, 64);
  // The whole descriptor text serves as the identity, so an edit anywhere in pack.json changes it.
  pack.identity = descriptor;
  return pack;
}

// A slow wave plus a fine ripple, so there is both broad shading and pixel-scale texture. The
// first channel stays within 0.5 ± 0.24, that is 0.26 to 0.74, and the others are scaled copies,
// so nothing reaches 0 or 1. The phase slides the pattern sideways: column 5 at phase 1 equals
// column 6 at phase 0.
cv::Mat Decode(int phase = 0) {
  cv::Mat decode(512, 512, CV_32FC3);
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 512; ++x) {
      const float v = 0.5f + 0.2f * std::sin(0.05f * (x + phase)) * std::cos(0.04f * y) +
                      0.04f * std::sin(1.3f * (x + phase)) * std::sin(1.1f * y);
      decode.at<cv::Vec3f>(y, x) = cv::Vec3f(v, 0.9f * v, 0.8f * v);
    }
  }
  return decode;
}

// Returns 0 for an empty vector, so a call that produced nothing fails the callers' minimum checks
// instead of dividing by zero.
double MeanAbs(const std::vector<float>& values) {
  double sum = 0;
  for (const float v : values) sum += std::abs(v);
  return values.empty() ? 0.0 : sum / values.size();
}

void BM_EnhanceWholeDecode(benchmark::State& state) {
  const inference::GeneratedFeaturePack pack = ShippedPack();
  const cv::Mat decode = Decode();
  const cv::Mat coverage(512, 512, CV_32F, cv::Scalar(1.0f));
  std::unique_ptr<Ort::Session> session;
  if (!inference::CreateInferenceSession(pack.realesrgan.path, {}, session).ok()) {
    state.SkipWithError("the stand-in model does not open");
    return;
  }
  // One planar tile, 3 x 192 x 192 = 110592 floats. The tensors below wrap this buffer without
  // copying it, so it must outlive every run.
  std::vector<float> input(3 * 192 * 192, 0.5f);
  const std::array<std::int64_t, 4> shape{1, 3, 192, 192};
  const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // Opening the session stays outside this timing, so the baseline is inference alone, as the
  // median of three rounds of 25 runs.
  const double baseline = bench::MedianSeconds(
      [&] {
        for (int tile = 0; tile < 25; ++tile) {
          Ort::Value value =
              Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape.data(), 4);
          const char* in[] = {"input"};
          const char* out[] = {"output"};
          benchmark::DoNotOptimize(session->Run(Ort::RunOptions{nullptr}, in, &value, 1, out, 1));
        }
      },
      3);
  std::vector<float> detail;
  Status status;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] {
      status = inference::RunGeneratedFeatureEnhancement(pack, 1, {}, decode, coverage, 2048, {}, detail, {});
    });
  }
  // The size must be side x side x 3 floats, and the mean floor rejects a detail that is all
  // zeros, which would otherwise pass as a fast success.
  if (!status.ok() || detail.size() != 2048u * 2048u * 3u || MeanAbs(detail) < 1e-4) {
    state.SkipWithError(("the enhancement added no detail: " + status.message).c_str());
    return;
  }
  state.counters["x_bare_runs"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_bare_runs", "25 bare model runs"));
}

void BM_CachedCallAtNewSide(benchmark::State& state) {
  const inference::GeneratedFeaturePack pack = ShippedPack();
  const cv::Mat decode = Decode();
  cv::Mat coverage = cv::Mat::zeros(512, 512, CV_32F);
  coverage(cv::Rect(120, 120, 280, 280)).setTo(1.0f);
  inference::DecodedResultCache cache(512ull << 20);
  inference::DecodedResultCacheKey base;
  base.source.source_identity = "bench";
  std::vector<float> detail;
  bool hit = false;
  // Fills the cache at side 1024. The timed calls use other sides, so they can share only the
  // model's residual with this call.
  if (!inference::RunCachedGeneratedFeatureEnhancement(cache, base, pack, 1, {}, decode, coverage, 1024, {},
                                                       detail, {}, &hit)
           .ok()) {
    state.SkipWithError("the first cached call failed");
    return;
  }
  GeneratedFeatureModelResult residual;
  inference::DecodedResultCacheKey model_key;
  (void)inference::MakeGeneratedFeatureModelCacheKey(base, pack, 1, decode, coverage, model_key, {});
  // The key is rebuilt from the same base, pack, decode and coverage as the call above and takes
  // no side, which is why it finds the residual stored at 1024. The copy gives the baseline the
  // same input as the cached path.
  residual = *cache.LookupGeneratedModel(model_key);
  int side = 1500;
  std::vector<float> bare;
  // Composed at 1500 while the loop runs at 1501 to 1505 with its five iterations. At 1505 there
  // is under 1 % more area, so the ratio compares nearly equal work.
  const double baseline = bench::MedianSeconds(
      [&] { (void)ComposeGeneratedFeatureDelta(residual, decode, coverage, 1500, {}, bare, {}); }, 3);
  bool all_hits = true;
  bench::LoopTimer timer;
  for (auto _ : state) {
    ++side;  // a new side every call: the final detail is never cached, the residual is
    timer.Time([&] {
      (void)inference::RunCachedGeneratedFeatureEnhancement(cache, base, pack, 1, {}, decode, coverage, side,
                                                            {}, detail, {}, &hit);
    });
    // Checked outside the timer and accumulated, so one miss in any iteration fails the benchmark.
    // The cast comes first so that the product is computed in size_t.
    all_hits = all_hits && hit && detail.size() == static_cast<std::size_t>(side) * side * 3;
  }
  if (!all_hits || MeanAbs(detail) < 1e-5) {
    state.SkipWithError("a call at a new side missed the residual");
    return;
  }
  state.counters["x_compose"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_compose", "one bare composition"));
}

// Builds a frame whose decode and detail move together. The detail has twice the decode's
// resolution, so one phase step is one decode pixel and two detail pixels, hence 2 * phase in the
// wave. The class map is passed in unchanged and does not move with the phase.
EnhancedDetailFrame Frame(int phase, float amplitude, const cv::Mat& classes) {
  const cv::Mat decode = Decode(phase);
  const cv::Mat coverage(512, 512, CV_32F, cv::Scalar(1.0f));
  std::vector<float> detail(1024u * 1024u * 3u);
  for (int y = 0; y < 1024; ++y) {
    for (int x = 0; x < 1024; ++x) {
      const float v = amplitude * std::sin(0.9f * (x + 2 * phase)) * std::sin(0.8f * y);
      for (int k = 0; k < 3; ++k) detail[(static_cast<std::size_t>(y) * 1024 + x) * 3 + k] = v;
    }
  }
  EnhancedDetailFrame frame;
  (void)BuildEnhancedDetailFrame(decode, decode, coverage, detail, 1024, {}, frame, {}, classes);
  return frame;
}

void BM_StabilizeTwoReferences(benchmark::State& state) {
  cv::Mat classes = cv::Mat::zeros(512, 512, CV_8U);
  cv::ellipse(classes, {256, 350}, {60, 25}, 0, 0, 360, cv::Scalar(1), cv::FILLED);
  cv::ellipse(classes, {180, 200}, {30, 10}, 0, 0, 360, cv::Scalar(3), cv::FILLED);
  cv::ellipse(classes, {330, 200}, {30, 10}, 0, 0, 360, cv::Scalar(4), cv::FILLED);
  // The neighbours lie one decode pixel to either side and carry a weaker detail (0.03 against
  // 0.05), so they differ from the current frame in both position and strength.
  const EnhancedDetailFrame current = Frame(0, 0.05f, classes);
  const EnhancedDetailFrame previous = Frame(-1, 0.03f, classes);
  const EnhancedDetailFrame next = Frame(1, 0.03f, classes);
  // Any negative offset yields the previous frame and any other the next. The frames are captured
  // by reference and must outlive the loader.
  const EnhancedDetailFrameLoader loader = [&](int offset, EnhancedDetailFrame& frame) {
    frame = offset < 0 ? previous : next;
    return Status::Ok();
  };
  cv::Mat forward, backward;
  // One call gives both flow directions, but for one neighbour only, whereas the timed
  // stabilisation takes two.
  const double baseline = bench::MedianSeconds(
      [&] {
        (void)EstimateRefinedDetailFlow(current.aligned_decode, next.aligned_decode, forward, backward, {});
      },
      3);
  std::vector<float> correction;
  EnhancedDetailDiagnostics diagnostics;
  Status status;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] { status = StabilizeEnhancedDetail(current, 2, loader, correction, diagnostics, {}); });
  }
  // Both references must be accepted; if one were rejected, the time would no longer stand for
  // two-reference work.
  if (!status.ok() || diagnostics.accepted != 2 || correction.empty()) {
    state.SkipWithError(("stabilisation did not take both references: " + status.message).c_str());
    return;
  }
  state.counters["accepted"] = diagnostics.accepted;
  state.counters["x_refined_flow"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("x_refined_flow", "one refined flow"));
}

// Fixed iteration counts keep these slow runs short, and real time also counts work done on other
// threads.
BENCHMARK(BM_EnhanceWholeDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CachedCallAtNewSide)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_StabilizeTwoReferences)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace quorbelix

BENCHMARK_MAIN();
