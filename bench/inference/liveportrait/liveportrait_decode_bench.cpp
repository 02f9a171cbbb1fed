// One frame of the face edit on the stand-in model set: PrepareSource of a 256 x 256 crop, then
// a neutral decode (default controls) and an edited decode (smile 1, yaw 10) through the ONNX
// full decoder. The time spent inside ONNX Runtime, as the runtime's own timing records report
// it, is printed apart from the pipeline's overhead (input conversion, keypoint pipeline,
// tensor checks, output conversion, bookkeeping).
//
// Baseline, measured in the same run: the same network runs made directly on sessions opened
// the same way (appearance and motion once, stitching once for the neutral and twice for the
// edited decode, warping and generator once per decode) on the inputs the pipeline handed its
// networks, with nothing around them. The ratio pipeline / bare runs is the whole cost of the
// pipeline around its networks.
//
// Source preparation alone is measured the same way: PrepareSource against bare runs of the
// appearance and motion networks on the planar crop.
//
// Goals printed beside the ratios: preparation at most 1.2x its bare networks, the frame at
// most 1.15x.
//
// Checks, exit non-zero on failure: every call succeeded; both decodes are 512 x 512 x 3 values
// in [0, 1] with 4,096 visibility values from the ONNX full decoder; the edit changed the face;
// a later frame decodes to the same faces;
// the bare generator run on the pipeline's driving keypoints reproduces the pipeline's image, so
// the baseline did the same work.

#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/collecting_reporter.h"
#include "inference/liveportrait/liveportrait_runtime.h"
#include "inference/runtime/inference_session.h"

namespace {

namespace fs = std::filesystem;
using namespace quorbelix;
using namespace quorbelix::inference;

constexpr int kSide = 256;
constexpr std::size_t kPlane = static_cast<std::size_t>(kSide) * kSide;

LivePortraitRuntime g_runtime;
std::vector<float> g_crop;
std::vector<float> g_planar_crop;
QuorbelixParameters g_neutral;
QuorbelixParameters g_edited;
std::atomic<long> g_failures{0};

// What one pipeline frame produced, kept for the checks and as the baseline's inputs.
struct Frame {
  PreparedSource source;
  LivePortraitDecodeResult neutral;
  LivePortraitDecodeResult edited;
  LivePortraitDecodeInputs neutral_inputs;
  LivePortraitDecodeInputs edited_inputs;
};
Frame g_frame;
std::vector<float> g_bare_rgb;  // the baseline generator's planar output for the edited decode

// A smooth synthetic face-sized pattern: every pixel differs, so an edit moves visible content.
void MakeCrop() {
  g_crop.resize(kPlane * 3);
  g_planar_crop.resize(kPlane * 3);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const float dx = (x - 128.0f) / 128.0f;
      const float dy = (y - 140.0f) / 128.0f;
      const float r2 = dx * dx + dy * dy;
      const float rgb[3] = {0.5f + 0.4f * std::exp(-3.0f * r2) * std::cos(9.0f * dx),
                            0.4f + 0.3f * std::exp(-2.0f * r2) * std::sin(7.0f * dy), 0.3f + 0.2f * dx * dy};
      for (int c = 0; c < 3; ++c) {
        const std::size_t pixel = static_cast<std::size_t>(y) * kSide + x;
        g_crop[3 * pixel + c] = rgb[c];
        g_planar_crop[c * kPlane + pixel] = std::clamp(rgb[c], 0.0f, 1.0f);
      }
    }
  }
}

struct FrameTimes {
  double ort_ms = 0;
  double total_ms = 0;
  LivePortraitPrepareTimings prepare;
  LivePortraitDecodeTimings neutral;
  LivePortraitDecodeTimings edited;
};

// Runs one frame; the ONNX Runtime share is what the timing records say the networks took
// (the small stitching runs are part of the controls time, so they count as overhead).
// The inputs records copy the feature volume, so only the first frame asks for them.
FrameTimes RunFrame(Frame& frame, bool capture_inputs) {
  LivePortraitPrepareTimings prepare;
  LivePortraitDecodeTimings neutral;
  LivePortraitDecodeTimings edited;
  if (!g_runtime.PrepareSource(g_crop.data(), frame.source, {}, &prepare).ok()) ++g_failures;
  if (!g_runtime
           .ApplyControlsAndDecodeDetailed(frame.source, g_neutral, frame.neutral, {}, &neutral,
                                           capture_inputs ? &frame.neutral_inputs : nullptr)
           .ok()) {
    ++g_failures;
  }
  if (!g_runtime
           .ApplyControlsAndDecodeDetailed(frame.source, g_edited, frame.edited, {}, &edited,
                                           capture_inputs ? &frame.edited_inputs : nullptr)
           .ok()) {
    ++g_failures;
  }
  FrameTimes times{0, 0, prepare, neutral, edited};
  times.ort_ms = prepare.f_prediction_ms + prepare.m_prediction_ms + neutral.w_prediction_ms +
                 neutral.g_prediction_ms + edited.w_prediction_ms + edited.g_prediction_ms;
  times.total_ms = prepare.total_ms + neutral.total_ms + edited.total_ms;
  return times;
}

void BM_PipelineFrame(benchmark::State& state) {
  double ort_ms = 0;
  double total_ms = 0;
  for (auto _ : state) {
    const FrameTimes times = RunFrame(g_frame, false);
    ort_ms += times.ort_ms;
    total_ms += times.total_ms;
  }
  const double frames = static_cast<double>(state.iterations());
  state.counters["onnx_runtime_ms"] = ort_ms / frames;
  state.counters["overhead_ms"] = (total_ms - ort_ms) / frames;
}

// The networks opened directly, with the runtime's own session creation.
struct BareSessions {
  std::map<std::string, std::unique_ptr<Ort::Session>> sessions;

  bool Open() {
    const ProviderSelection cpu = CpuProviderSelection(InferenceBackendRequest::kCpu, std::string());
    for (const char* name : {"appearance_feature_extractor.onnx", "motion_extractor.onnx", "stitching.onnx",
                             "warping_module.onnx", "spade_generator.onnx"}) {
      if (!CreateInferenceSession(fs::path(QUORBELIX_BENCH_MODEL_DIR) / name, cpu, sessions[name]).ok())
        return false;
    }
    return true;
  }

  std::vector<Ort::Value> Run(const char* model, std::vector<Ort::Value>& inputs,
                              const std::vector<const char*>& input_names,
                              const std::vector<const char*>& output_names) {
    return sessions.at(model)->Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(),
                                   output_names.data(), output_names.size());
  }
};
BareSessions g_bare;

Ort::Value View(const float* data, std::size_t count, const std::vector<std::int64_t>& shape) {
  static const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  return Ort::Value::CreateTensor<float>(memory, const_cast<float*>(data), count, shape.data(), shape.size());
}

void BareStitching(const KeypointValues& source, const KeypointValues& driving) {
  std::vector<float> row(source.begin(), source.end());
  row.insert(row.end(), driving.begin(), driving.end());
  std::vector<Ort::Value> inputs;
  inputs.push_back(View(row.data(), row.size(), {1, 126}));
  benchmark::DoNotOptimize(g_bare.Run("stitching.onnx", inputs, {"features"}, {"delta"}));
}

// Warping (two outputs fetched, as the full decoder does) then the generator.
void BareDecode(const LivePortraitDecodeInputs& in, std::vector<float>* planar_rgb) {
  std::vector<Ort::Value> warping_inputs;
  warping_inputs.push_back(View(in.feature_volume.data(), in.feature_volume.size(), {1, 32, 16, 64, 64}));
  warping_inputs.push_back(View(in.driving_keypoints.data(), 63, {1, 21, 3}));
  warping_inputs.push_back(View(in.source_keypoints.data(), 63, {1, 21, 3}));
  auto warped = g_bare.Run("warping_module.onnx", warping_inputs,
                           {"feature_3d", "driving_keypoints", "source_keypoints"},
                           {"warped_feature", "occlusion_map"});
  std::vector<Ort::Value> generator_inputs;
  generator_inputs.push_back(std::move(warped[0]));
  auto rgb = g_bare.Run("spade_generator.onnx", generator_inputs, {"warped_feature"}, {"rgb"});
  if (planar_rgb) {
    const float* data = rgb[0].GetTensorData<float>();
    planar_rgb->assign(data, data + rgb[0].GetTensorTypeAndShapeInfo().GetElementCount());
  }
}

// The appearance and motion networks on the planar crop.
void BarePrepare() {
  std::vector<Ort::Value> image;
  image.push_back(View(g_planar_crop.data(), g_planar_crop.size(), {1, 3, kSide, kSide}));
  benchmark::DoNotOptimize(
      g_bare.Run("appearance_feature_extractor.onnx", image, {"source_image"}, {"feature_3d"}));
  benchmark::DoNotOptimize(
      g_bare.Run("motion_extractor.onnx", image, {"image"},
                 {"pitch", "yaw", "roll", "translation", "expression", "scale", "canonical_keypoints"}));
}

void BM_Baseline_BareNetworkRuns(benchmark::State& state) {
  const Frame& frame = g_frame;
  for (auto _ : state) {
    try {
      BarePrepare();
      BareStitching(frame.neutral_inputs.source_keypoints, frame.neutral_inputs.driving_keypoints);
      BareDecode(frame.neutral_inputs, nullptr);
      BareStitching(frame.edited_inputs.source_keypoints, frame.edited_inputs.driving_keypoints);
      BareStitching(frame.edited_inputs.source_keypoints, frame.edited_inputs.driving_keypoints);
      BareDecode(frame.edited_inputs, &g_bare_rgb);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bare run failed: %s\n", e.what());
      ++g_failures;
    }
  }
}

void BM_Prepare(benchmark::State& state) {
  PreparedSource source;
  for (auto _ : state) {
    if (!g_runtime.PrepareSource(g_crop.data(), source, {}).ok()) ++g_failures;
  }
  if (source.identity != g_frame.source.identity) ++g_failures;
}

void BM_Baseline_BarePrepare(benchmark::State& state) {
  for (auto _ : state) {
    try {
      BarePrepare();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bare run failed: %s\n", e.what());
      ++g_failures;
    }
  }
}

BENCHMARK(BM_Prepare)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Baseline_BarePrepare)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PipelineFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Baseline_BareNetworkRuns)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The frame's time inside ONNX Runtime and in the pipeline, against bare runs of the same networks.
void PrintRatios(const quorbelix::bench::CollectingReporter& reporter) {
  const auto pipeline = reporter.Find("BM_PipelineFrame");
  const double bare_ms = reporter.Find("BM_Baseline_BareNetworkRuns").real_time;
  const double ort_ms = pipeline.Counter("onnx_runtime_ms");
  const double overhead_ms = pipeline.Counter("overhead_ms");
  std::printf("\nframe (prepare + neutral + edited decode): %.2f ms\n", pipeline.real_time);
  std::printf("  inside ONNX Runtime (appearance, motion, 2 x warping, 2 x generator): %.2f ms (%.1f%%)\n",
              ort_ms, 100.0 * ort_ms / (ort_ms + overhead_ms));
  std::printf("  pipeline overhead (conversions, keypoints, stitching, checks): %.2f ms (%.1f%%)\n",
              overhead_ms, 100.0 * overhead_ms / (ort_ms + overhead_ms));
  std::printf("bare network runs of the same frame: %.2f ms; x_bare = %.3f (%s)\n", bare_ms,
              bare_ms > 0 ? pipeline.real_time / bare_ms : 0.0,
              quorbelix::bench::GoalAtMost("x_bare", 1.15).c_str());
  const double prepare_ms = reporter.Find("BM_Prepare").real_time;
  const double bare_prepare_ms = reporter.Find("BM_Baseline_BarePrepare").real_time;
  std::printf(
      "source preparation: %.2f ms; bare appearance and motion runs: %.2f ms; prepare_x_bare = %.3f (%s)\n",
      prepare_ms, bare_prepare_ms, bare_prepare_ms > 0 ? prepare_ms / bare_prepare_ms : 0.0,
      quorbelix::bench::GoalAtMost("prepare_x_bare", 1.2).c_str());
}

bool Valid(const LivePortraitDecodeResult& result) {
  return result.rgb.size() == 512u * 512u * 3u && result.visibility.size() == 4096u && result.tier == 0 &&
         result.backend == 0 && result.graph_identity == kOnnxFullDecoderGraphIdentity &&
         std::all_of(result.rgb.begin(), result.rgb.end(), [](float v) { return v >= 0.0f && v <= 1.0f; }) &&
         std::all_of(result.visibility.begin(), result.visibility.end(),
                     [](float v) { return v >= 0.0f && v <= 1.0f; });
}

}  // namespace

int main(int argc, char** argv) {
  g_edited.smile = 1.0;
  g_edited.rotate_yaw = 10.0;
  MakeCrop();
  if (!g_runtime.Load(QUORBELIX_BENCH_MODEL_DIR).ok() || !g_bare.Open()) {
    std::fprintf(stderr, "cannot open the stand-in model set in %s\n", QUORBELIX_BENCH_MODEL_DIR);
    return 1;
  }
  RunFrame(g_frame, true);  // loads the full decoder and gives the baseline its inputs
  benchmark::Initialize(&argc, argv);
  quorbelix::bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintRatios(reporter);

  bool ok = true;
  auto check = [&ok](bool condition, const char* what) {
    if (!condition) {
      std::fprintf(stderr, "check failed: %s\n", what);
      ok = false;
    }
  };
  // Where one more frame spends its time, stage by stage.
  Frame last;
  const FrameTimes stages = RunFrame(last, false);
  const auto& p = stages.prepare;
  std::printf(
      "one frame by stage (ms): prepare %.2f = input conversion %.2f + appearance run %.2f + copy %.2f + "
      "motion run %.2f + copy %.2f + assembly %.2f\n",
      p.total_ms, p.input_conversion_ms, p.f_prediction_ms, p.f_output_copy_ms, p.m_prediction_ms,
      p.m_output_copy_ms, p.output_conversion_ms);
  for (const auto* d : {&stages.neutral, &stages.edited}) {
    std::printf(
        "  %s decode %.2f = controls and stitching %.2f + warping run %.2f + warped check %.2f + "
        "generator run %.2f + output conversion %.2f\n",
        d == &stages.neutral ? "neutral" : "edited", d->total_ms, d->controls_ms, d->w_prediction_ms,
        d->warped_feature_check_ms, d->g_prediction_ms, d->output_conversion_ms);
  }

  check(g_failures == 0, "every preparation, decode and bare run succeeded");
  check(Valid(g_frame.neutral) && Valid(g_frame.edited),
        "both decodes are full-decoder faces of 512 x 512 in [0, 1]");
  double change = 0;
  for (std::size_t i = 0; i < g_frame.neutral.rgb.size(); ++i) {
    change = std::max(change, static_cast<double>(std::fabs(g_frame.neutral.rgb[i] - g_frame.edited.rgb[i])));
  }
  check(change > 0.02, "the edit changed the decoded face");
  check(last.neutral.rgb == g_frame.neutral.rgb && last.edited.rgb == g_frame.edited.rgb,
        "the same frame decodes to the same faces again");
  bool same = g_bare_rgb.size() == g_frame.edited.rgb.size();
  for (std::size_t pixel = 0; same && pixel < 512u * 512u; ++pixel) {
    for (std::size_t c = 0; c < 3; ++c) {
      const float bare = std::clamp(g_bare_rgb[c * 512u * 512u + pixel], 0.0f, 1.0f);
      if (std::fabs(bare - g_frame.edited.rgb[3 * pixel + c]) > 1e-6f) same = false;
    }
  }
  check(same, "the bare runs reproduce the pipeline's edited face");
  return ok ? 0 : 1;
}
