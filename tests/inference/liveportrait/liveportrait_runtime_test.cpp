// Loading the preparation networks of the face-editing model set, and what an unloaded or
// loaded runtime answers about its decoders.

#include "inference/liveportrait/liveportrait_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "tests/support/test_support.h"

namespace quorbelix::inference {
namespace {

using testing::BuildPath;

std::filesystem::path ModelDirectory() { return BuildPath("runtime/models/v1"); }

ProviderSelection Cpu() { return CpuProviderSelection(InferenceBackendRequest::kCpu, std::string()); }

bool Loaded(const LivePortraitRuntime& runtime) { return runtime.WarmUp(nullptr, {}).ok(); }

TEST(LivePortraitRuntimeTest, LoadsAndWarmsUpThePreparationNetworks) {
  LivePortraitRuntime runtime;
  EXPECT_EQ(runtime.WarmUp(nullptr, {}).message, "Runtime is not loaded");
  ASSERT_TRUE(runtime.Load(ModelDirectory()).ok());
  LivePortraitWarmUpTimings timings;
  ASSERT_TRUE(runtime.WarmUp(&timings, {}).ok());
  EXPECT_GT(timings.total_ms, 0.0);
  const Status cancelled = runtime.WarmUp(nullptr, [] { return true; });
  EXPECT_EQ(cancelled.code, StatusCode::kCancelled);
  EXPECT_EQ(cancelled.message, "Runtime warm-up cancelled");
}

TEST(LivePortraitRuntimeTest, RefusesBadOverridesAndCancellationWithoutTouchingALoadedSet) {
  LivePortraitRuntime runtime;
  ASSERT_TRUE(runtime.Load(ModelDirectory()).ok());
  const ValidationModelOverride warping{"warping_module.onnx", "/nowhere/warping_module.onnx", 10, std::string(64, 'a')};
  struct Case {
    std::vector<ValidationModelOverride> overrides;
    const char* message;
  };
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
    EXPECT_TRUE(Loaded(runtime));
  }
  const Status cancelled = runtime.LoadForValidation(ModelDirectory(), Cpu(), {}, [] { return true; });
  EXPECT_EQ(cancelled.code, StatusCode::kCancelled);
  EXPECT_EQ(cancelled.message, "Runtime initialization was cancelled");
  EXPECT_TRUE(Loaded(runtime));
  // A warping override of non-zero size passes the checks; the preparation networks still load.
  EXPECT_TRUE(runtime.LoadForValidation(ModelDirectory(), Cpu(), {warping}, {}).ok());
}

TEST(LivePortraitRuntimeTest, AMissingNetworkFailsVerificationAndLeavesTheRuntimeUnloaded) {
  testing::ScratchDirectory scratch;
  for (const auto& entry : std::filesystem::directory_iterator(ModelDirectory())) {
    if (entry.path().filename() != "retarget_lip.onnx") std::filesystem::copy_file(entry.path(), scratch.path() / entry.path().filename());
  }
  LivePortraitRuntime runtime;
  ASSERT_TRUE(runtime.Load(ModelDirectory()).ok());
  const Status status = runtime.Load(scratch.path());
  EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
  EXPECT_NE(status.message.find("retarget_lip.onnx"), std::string::npos) << status.message;
  EXPECT_FALSE(Loaded(runtime));
}

TEST(LivePortraitRuntimeTest, EveryTierIsServedByTheOnnxFullDecoder) {
  LivePortraitRuntime unloaded;
  for (auto tier : {LivePortraitDecodeTier::kFull, LivePortraitDecodeTier::kPreview, LivePortraitDecodeTier::kEconomy}) {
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
  EXPECT_FALSE(diagnostics.resident);
  EXPECT_EQ(diagnostics.detail, "ONNX Full decoder available for lazy load");
  EXPECT_FALSE(loaded.DecodersPartlyOnCpu());
  EXPECT_NE(LivePortraitCpuDecoderRuntimeSetIdentity(LivePortraitOnnxRuntimeSetIdentity()),
            LivePortraitOnnxRuntimeSetIdentity());
}

}  // namespace
}  // namespace quorbelix::inference
