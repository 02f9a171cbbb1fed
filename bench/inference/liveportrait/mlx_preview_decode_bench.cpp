// One MLX preview decode of the stand-in model set through the whole edited decode
// (ApplyControlsAndDecodeDetailed at the preview tier: the keypoint pipeline, the tier choice,
// the decoder's health, the bridge call and its diagnostic line), against the same bridge
// decode called directly through a decoder client loaded from the same accelerator folder with
// the same settings, on the inputs the edited decode handed the bridge. The ratio
// "x_bridge" = edited decode / direct bridge decode is the whole cost around the bridge.
//
// The accelerator folder is a copy of the build's version-4 folder, admitted through the
// platform's test overrides (a 16 GiB machine with 12 GiB available).
//
// Checks, exit non-zero on failure: every call succeeded; the edited decode came from the MLX
// preview decoder (backend 1, tier 1, 256 x 256, precision 2, ABI 9); the direct decode of the
// same inputs gives the same face, so the baseline did the same work.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/collecting_reporter.h"
#include "inference/liveportrait/liveportrait_runtime.h"
#include "inference/liveportrait/mlx_decoder_runtime.h"
#include "inference/runtime/provider_selection.h"
#include "platform/system_facts.h"

namespace {

namespace fs = std::filesystem;
using namespace quorbelix;
using namespace quorbelix::inference;

constexpr char kPreviewFunction[] = "quorbelix-liveportrait-wg-w64-wfp16-gbf16-test-b-256.mlxfn";

LivePortraitRuntime g_runtime;
MlxDecoderRuntime g_direct;
PreparedSource g_source;
QuorbelixParameters g_controls;
LivePortraitDecodeInputs g_inputs;
LivePortraitDecodeResult g_first;
MlxDecoderResult g_direct_result;
std::atomic<long> g_failures{0};

void BM_MlxPreviewThroughEditedDecode(benchmark::State& state) {
  LivePortraitDecodeResult result;
  for (auto _ : state) {
    if (!g_runtime
             .ApplyControlsAndDecodeDetailed(g_source, g_controls, result, {}, nullptr, nullptr,
                                             LivePortraitDecodeTier::kPreview)
             .ok() ||
        result.backend != 1) {
      ++g_failures;
    }
    benchmark::DoNotOptimize(result.rgb.data());
  }
}

void BM_MlxPreviewBridgeDirect(benchmark::State& state) {
  for (auto _ : state) {
    if (!g_direct
             .Decode(g_source.identity, g_inputs.feature_volume, g_inputs.source_keypoints,
                     g_inputs.driving_keypoints, g_direct_result, {}, nullptr)
             .ok()) {
      ++g_failures;
    }
    benchmark::DoNotOptimize(g_direct_result.rgb.data());
  }
}

BENCHMARK(BM_MlxPreviewThroughEditedDecode)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_MlxPreviewBridgeDirect)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A 256 x 256 crop with smooth structure.
std::vector<float> Crop() {
  std::vector<float> crop(256 * 256 * 3);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      for (int c = 0; c < 3; ++c)
        crop[(y * 256 + x) * 3 + c] = 0.2f + 0.6f * ((x * (c + 1) + y * (3 - c)) % 256) / 255.0f;
    }
  }
  return crop;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path scratch = fs::temp_directory_path() / ("quorbelix-mlx-bench-" + std::to_string(::getpid()));
  const fs::path folder = scratch / "local/Halvane/Quorbelix/accelerators/mlx/v1";
  fs::create_directories(folder.parent_path());
  fs::copy(QUORBELIX_BENCH_ACCELERATOR_DIR, folder, fs::copy_options::recursive);
  platform::PlatformOverrides overrides;
  overrides.physical_memory_bytes = 16ULL << 30;
  overrides.task_memory = platform::TaskMemory{true, 1 << 20, true, 12ULL << 30};
  overrides.local_application_support = scratch / "local";
  platform::ScopedPlatformOverrides scoped(overrides);
  // The model cache and the diagnostic log (one line per bridge decode) stay in the scratch folder.
  ::setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (scratch / "state").c_str(), 1);

  int exit_code = 0;
  {
    ProviderSelection automatic;
    MlxDecoderPaths paths;
    paths.bridge_library = folder / "libquorbelix_mlx_bridge.dylib";
    paths.runtime_library = folder / "libmlx.dylib";
    paths.metal_library = folder / "mlx.metallib";
    paths.runtime_dependency = folder / "libjaccl.dylib";
    paths.decoder_function = folder / kPreviewFunction;
    MlxDecoderLimits limits;
    limits.memory_limit_bytes = 8ULL << 30;  // half the machine's 16 GiB, as the admission sets
    limits.cache_limit_bytes = 805'306'368;
    limits.rgb_dimension = 256;
    limits.role = 1;
    const std::vector<float> crop = Crop();
    g_controls.smile = 1.0;
    if (!ResolveProvider(ProviderConfiguration{}, automatic, [] { return false; }).ok() ||
        !g_runtime.LoadForValidation(QUORBELIX_BENCH_MODEL_DIR, automatic, {}, {}).ok() ||
        !g_runtime.PrepareSource(crop.data(), g_source, {}).ok() ||
        !g_runtime
             .ApplyControlsAndDecodeDetailed(g_source, g_controls, g_first, {}, nullptr, &g_inputs,
                                             LivePortraitDecodeTier::kPreview)
             .ok() ||
        !g_direct.Load(paths, limits).ok()) {
      std::fprintf(stderr, "cannot set up the MLX preview decoder\n");
      exit_code = 1;
    } else {
      benchmark::Initialize(&argc, argv);
      quorbelix::bench::CollectingReporter reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      benchmark::Shutdown();
      const double pipeline = reporter.Find("BM_MlxPreviewThroughEditedDecode").real_time;
      const double direct = reporter.Find("BM_MlxPreviewBridgeDirect").real_time;
      std::printf("x_bridge (edited decode / direct bridge decode): %.3f (%s)\n",
                  direct > 0 ? pipeline / direct : 0.0,
                  quorbelix::bench::NoGoal("x_bridge", "the direct bridge decode").c_str());

      bool ok = true;
      auto check = [&ok](bool condition, const char* what) {
        if (!condition) {
          std::fprintf(stderr, "check failed: %s\n", what);
          ok = false;
        }
      };
      check(g_failures == 0, "every decode succeeded through the MLX preview decoder");
      check(g_first.backend == 1 && g_first.tier == 1 && g_first.public_dimension == 256 &&
                g_first.precision == 2 && g_first.preprocessing_abi == 9 &&
                g_first.rgb.size() == 256u * 256u * 3u,
            "the edited decode came from the MLX preview decoder");
      check(g_direct_result.rgb == g_first.rgb && g_direct_result.visibility == g_first.visibility,
            "the direct bridge decode of the same inputs gives the same face");
      exit_code = ok ? 0 : 1;
    }
  }
  g_direct.Unload();
  g_runtime = LivePortraitRuntime();
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return exit_code;
}
