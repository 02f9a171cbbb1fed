// Loading the preparation networks of the face-editing model set, and what an unloaded or
// loaded runtime answers about its decoders.

#include "inference/liveportrait/liveportrait_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/system_facts.h"
#include "tests/inference/liveportrait/runtime_test_support.h"
#include "tests/support/model_swap.h"
#include "tests/support/test_support.h"

namespace quorbelix::inference {
namespace {

using testing::BuildPath;
using testing_support::Cpu;
using testing_support::InjectedDecoderFault;
using testing_support::ModelDirectory;

// Finds out whether the preparation networks are there by using them: a black 256 x 256 crop is
// prepared, which fails on an unloaded runtime. The temporary vector lives until the end of the
// full expression, so its pointer holds for the call.
bool Loaded(const LivePortraitRuntime& runtime) {
  PreparedSource source;
  return runtime.PrepareSource(std::vector<float>(256 * 256 * 3, 0.0f).data(), source, {}).ok();
}

TEST(LivePortraitRuntimeTest, WarmUpPreparesABlackCropAndDecodesTheFullTier) {
  LivePortraitRuntime runtime;
  EXPECT_EQ(runtime.WarmUp(nullptr, {}).message, "Runtime is not loaded");
  ASSERT_TRUE(runtime.Load(ModelDirectory()).ok());
  // Cancelled after the preparation (which asks three times): nothing is decoded.
  int calls = 0;
  // The counter is static and shared by the process, so the test compares differences and not
  // absolute values.
  const std::uint64_t requests = LivePortraitRuntime::FullDecoderLoadRequestsForTesting();
  // The fourth question falls between preparation and decode. If the preparation asked more or
  // fewer than three times, this stop would land elsewhere and the number would have to follow.
  const Status cancelled = runtime.WarmUp(nullptr, [&] { return ++calls == 4; });
  EXPECT_EQ(cancelled.code, StatusCode::kCancelled);
  EXPECT_EQ(cancelled.message, "Runtime warm-up cancelled");
  EXPECT_EQ(LivePortraitRuntime::FullDecoderLoadRequestsForTesting(), requests);
  EXPECT_FALSE(runtime.NativeDiagnostics(LivePortraitDecodeTier::kFull).resident);

  // Without a distinct moving preview only the full tier is decoded, which loads its decoder.
  LivePortraitWarmUpTimings timings;
  ASSERT_TRUE(runtime.WarmUp(&timings, {}).ok());
  // Exactly one more request: the cancelled warm-up added none, and this one loads the full
  // decoder once.
  EXPECT_EQ(LivePortraitRuntime::FullDecoderLoadRequestsForTesting(), requests + 1);
  EXPECT_GT(timings.prepare.f_ms, 0.0);
  EXPECT_GT(timings.decode.g_prediction_ms, 0.0);
  // The total also covers what lies between the two parts, so it may exceed their sum but not fall
  // below it.
  EXPECT_GE(timings.total_ms, timings.prepare.total_ms + timings.decode.total_ms);
  const auto diagnostics = runtime.NativeDiagnostics(LivePortraitDecodeTier::kFull);
  EXPECT_TRUE(diagnostics.resident);
  EXPECT_EQ(diagnostics.detail, "ONNX Full decoder loaded");
}

// Every network, the preparation set and the full decoder alike, is opened from the bytes its
// verification read: files replaced right after their check are never parsed.
TEST(LivePortraitRuntimeTest, ModelsReplacedAfterVerificationNeverReachASession) {
  // The swap replaces files on disk, so the test works on a copy of the model folder.
  testing::ScratchDirectory scratch;
  std::filesystem::copy(ModelDirectory(), scratch.path());
  // Has to be in place before Load and stay until after WarmUp, because the full decoder's two
  // networks are verified only when they are loaded on demand.
  testing::ScopedModelSwapAfterVerification swap;
  LivePortraitRuntime runtime;
  const Status loaded = runtime.Load(scratch.path());
  ASSERT_TRUE(loaded.ok()) << loaded.message;
  const Status warmed = runtime.WarmUp(nullptr, {});  // loads the full decoder
  ASSERT_TRUE(warmed.ok()) << warmed.message;
  EXPECT_TRUE(runtime.NativeDiagnostics(LivePortraitDecodeTier::kFull).resident);
  // Shows that the swap really happened for the seven networks. Without this check the test would
  // also pass if no file had been replaced.
  EXPECT_EQ(swap.swapped(),
            (std::set<std::string>{"appearance_feature_extractor.onnx", "motion_extractor.onnx",
                                   "stitching.onnx", "retarget_eye.onnx", "retarget_lip.onnx",
                                   "warping_module.onnx", "spade_generator.onnx"}));
}

TEST(LivePortraitRuntimeTest, AGeneratorOverrideWithAWrongOutputShapeFailsItsSchemaCheck) {
  LivePortraitRuntime runtime;
  // The override has the file's real size and digest, so verification passes and the output shape
  // is what gets refused.
  const auto generator = testing_support::OverrideFor(BuildPath("test-models/rgb_256/spade_generator.onnx"));
  // The load succeeds despite the unsuitable generator, as the generator's graph is checked only
  // when the first decode needs it.
  ASSERT_TRUE(runtime.LoadForValidation(ModelDirectory(), Cpu(), {generator}, {}).ok());
  PreparedSource source;
  ASSERT_TRUE(runtime.PrepareSource(testing_support::PhotoCrop().data(), source, {}).ok());
  LivePortraitDecodeResult result;
  const Status status = runtime.ApplyControlsAndDecodeDetailed(source, {}, result, {});
  EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
  EXPECT_EQ(status.message, "Graph output schema mismatch: spade_generator.onnx");
  EXPECT_TRUE(result.rgb.empty());
}

TEST(LivePortraitRuntimeTest, AnMlxAttemptThatFailsDoesNotFailTheLoad) {
  LivePortraitRuntime cpu;
  ASSERT_TRUE(cpu.Load(ModelDirectory()).ok());
  // The plain Load does not make the automatic request, so the reason for having no accelerator is
  // recorded per tier and the load goes on.
  for (const std::string& message : LivePortraitRuntimeTestAccess::State(cpu).mlx_failure_messages) {
    EXPECT_EQ(message, "MLX is selected only by the Auto backend");
  }
  quorbelix::testing::ScratchDirectory caches;
  const ProviderSelection automatic = testing_support::AutomaticSelection(caches);
  // A machine with memory enough and no accelerator folder.
  platform::PlatformOverrides machine;
  // 16 GiB of memory with 12 GiB left is enough for the accelerator's memory gates, so the missing
  // folder is the reason that gets recorded.
  machine.physical_memory_bytes = 16ULL << 30;
  machine.task_memory = platform::TaskMemory{true, 1 << 20, true, 12ULL << 30};
  machine.local_application_support = caches.path() / "no-accelerator";
  // In force until the end of the test; it has to exist before the load that reads these facts.
  platform::ScopedPlatformOverrides scoped(machine);
  LivePortraitRuntime accelerated;
  ASSERT_TRUE(accelerated.Load(ModelDirectory(), automatic).ok());
  for (const std::string& message : LivePortraitRuntimeTestAccess::State(accelerated).mlx_failure_messages) {
    EXPECT_EQ(message, "MLX accelerator manifest is missing or invalid");
  }
  // A stop asked during the MLX attempt (the predicate's second question) ends the load.
  int calls = 0;
  // A failed accelerator attempt is tolerated, but a cancelled one is passed on as the result of
  // the load.
  const Status cancelled =
      accelerated.LoadForValidation(ModelDirectory(), automatic, {}, [&] { return ++calls == 2; });
  EXPECT_EQ(cancelled.code, StatusCode::kCancelled);
  EXPECT_EQ(cancelled.message, "MLX initialization was cancelled");
  // This runtime was loaded before the call. By the second question the old set has already been
  // given up, so a stop there leaves nothing loaded.
  EXPECT_FALSE(Loaded(accelerated));
}

TEST(LivePortraitRuntimeTest, TheFaultInjectorAnswersForItsTierUntilRemoved) {
  // The count is the process's: earlier loads in this program may have built moving decoders.
  const std::uint64_t builds_before = LivePortraitRuntime::MovingDecoderBuildsForTesting();
  EXPECT_TRUE(InjectedDecoderFault(LivePortraitDecodeTier::kPreview).ok());
  // The injector is static and sees every tier asked about, so it has to filter by tier itself and
  // answer Ok for the rest.
  LivePortraitRuntime::SetDecoderFaultInjectorForTesting([](LivePortraitDecodeTier tier) {
    return tier == LivePortraitDecodeTier::kEconomy
               ? Status::Error(StatusCode::kDeviceOutOfMemory, "injected")
               : Status::Ok();
  });
  EXPECT_TRUE(InjectedDecoderFault(LivePortraitDecodeTier::kPreview).ok());
  EXPECT_EQ(InjectedDecoderFault(LivePortraitDecodeTier::kEconomy).message, "injected");
  // An empty function removes the injector; left in place, it would fail decodes in later tests of
  // the same process.
  LivePortraitRuntime::SetDecoderFaultInjectorForTesting({});
  EXPECT_TRUE(InjectedDecoderFault(LivePortraitDecodeTier::kEconomy).ok());
  EXPECT_EQ(LivePortraitRuntime::MovingDecoderBuildsForTesting(), builds_before);
}

TEST(LivePortraitRuntimeTest, RefusesBadOverridesAndCancellationWithoutTouchingALoadedSet) {
  LivePortraitRuntime runtime;
  ASSERT_TRUE(runtime.Load(ModelDirectory()).ok());
  // The path does not exist and the digest is a mere 64 characters. That does not matter here,
  // because the override rules are checked before the file is opened.
  const ValidationModelOverride warping{"warping_module.onnx", "/nowhere/warping_module.onnx", 10,
                                        std::string(64, 'a')};
  struct Case {
    std::vector<ValidationModelOverride> overrides;
    const char* message;
  };
  // In turn: a second override for a network that may not be replaced, a size of zero, and the
  // same network named twice.
  const Case cases[] = {
      {{warping, {"stitching.onnx", "/nowhere/stitching.onnx", 10, std::string(64, 'a')}},
       "Only W/G candidates may use validation overrides"},
      {{{"spade_generator.onnx", "/nowhere/spade_generator.onnx", 0, std::string(64, 'a')}},
       "Validation model byte size must be non-zero"},
      {{warping, warping}, "Duplicate validation model override"},
  };
  for (const auto& c : cases) {
    const Status status = runtime.LoadForValidation(ModelDirectory(), Cpu(), c.overrides, {});
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, c.message);
    // The same runtime serves all cases, so this shows after each refusal that the set loaded at
    // the start still works.
    EXPECT_TRUE(Loaded(runtime));
  }
  // A yes to the first question stops the load before the old set is given up, unlike a stop
  // during the later MLX attempt.
  const Status cancelled = runtime.LoadForValidation(ModelDirectory(), Cpu(), {}, [] { return true; });
  EXPECT_EQ(cancelled.code, StatusCode::kCancelled);
  EXPECT_EQ(cancelled.message, "Runtime initialization was cancelled");
  EXPECT_TRUE(Loaded(runtime));
  // A warping override of non-zero size passes the checks; the preparation networks still load.
  EXPECT_TRUE(runtime.LoadForValidation(ModelDirectory(), Cpu(), {warping}, {}).ok());
}

TEST(LivePortraitRuntimeTest, AMissingNetworkFailsVerificationAndLeavesTheRuntimeUnloaded) {
  testing::ScratchDirectory scratch;
  // Copies the model folder without retarget_lip.onnx, so that one missing file is the sole
  // difference from a complete set.
  for (const auto& entry : std::filesystem::directory_iterator(ModelDirectory())) {
    if (entry.path().filename() != "retarget_lip.onnx")
      std::filesystem::copy_file(entry.path(), scratch.path() / entry.path().filename());
  }
  LivePortraitRuntime runtime;
  ASSERT_TRUE(runtime.Load(ModelDirectory()).ok());
  const Status status = runtime.Load(scratch.path());
  EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
  EXPECT_NE(status.message.find("retarget_lip.onnx"), std::string::npos) << status.message;
  // A failed verification, unlike a refused override, costs the runtime the set it held before. A
  // caller has to load again after it.
  EXPECT_FALSE(Loaded(runtime));
}

TEST(LivePortraitRuntimeTest, EveryTierIsServedByTheOnnxFullDecoder) {
  LivePortraitRuntime unloaded;
  for (auto tier :
       {LivePortraitDecodeTier::kFull, LivePortraitDecodeTier::kPreview, LivePortraitDecodeTier::kEconomy}) {
    // The descriptor names the decoder that would serve the tier, not the tier asked for: preview
    // and economy also answer kFull with 512 pixels. This works before any load.
    const auto descriptor = unloaded.PreferredDecoder(tier);
    EXPECT_EQ(descriptor.tier, LivePortraitDecodeTier::kFull);
    EXPECT_EQ(descriptor.backend, 0);
    EXPECT_EQ(descriptor.public_dimension, 512);
    EXPECT_EQ(descriptor.graph_identity, kOnnxFullDecoderGraphIdentity);
    EXPECT_EQ(descriptor.runtime_identity, LivePortraitOnnxRuntimeSetIdentity());
  }
  LivePortraitRuntime loaded;
  ASSERT_TRUE(loaded.Load(ModelDirectory()).ok());
  const auto diagnostics = loaded.NativeDiagnostics(LivePortraitDecodeTier::kPreview);
  EXPECT_EQ(diagnostics.descriptor.tier, LivePortraitDecodeTier::kFull);
  // Load opens the preparation networks only; the full decoder waits for its first use.
  EXPECT_FALSE(diagnostics.resident);
  EXPECT_EQ(diagnostics.detail, "ONNX Full decoder available for lazy load");
  EXPECT_FALSE(loaded.DecodersPartlyOnCpu());
  // The two identities must differ, so that results of a decoder moved to the CPU can be told from
  // the others.
  EXPECT_NE(LivePortraitCpuDecoderRuntimeSetIdentity(LivePortraitOnnxRuntimeSetIdentity()),
            LivePortraitOnnxRuntimeSetIdentity());
}

}  // namespace
}  // namespace quorbelix::inference
