// The fused moving route of the edited decode and the moving-tier back-off guard. Nothing in
// this system switches a fused route on; the tests do, through the runtime's private state.

#include <gtest/gtest.h>

#include <mutex>

#include "tests/inference/liveportrait/runtime_test_support.h"

namespace quorbelix::inference {
namespace {

using testing_support::ModelDirectory;
using testing_support::OverrideFor;

TEST(FusedRouteTest, AnEnabledRouteDecodesAndItsGpuOutOfMemoryBacksTheMovingTiersOff) {
  LivePortraitRuntime runtime;
  ASSERT_TRUE(runtime.Load(ModelDirectory()).ok());
  auto& state = LivePortraitRuntimeTestAccess::State(runtime);
  const auto graph =
      quorbelix::testing::BuildPath("test-graphs/fused/valid/quorbelix_decode_preview256_fp32.onnx");
  const ValidationModelOverride identity = OverrideFor(graph);
  {
    std::lock_guard lock(state.slot_mutex);
    state.fused_artifacts[0] = {graph, identity.expected_bytes, identity.expected_sha256, 256, 256, true};
    state.fused_route_enabled[0] = true;
  }
  const LivePortraitDecoderDescriptor preview = runtime.PreferredDecoder(LivePortraitDecodeTier::kPreview);
  EXPECT_EQ(preview.backend, 0);
  EXPECT_EQ(preview.tier, LivePortraitDecodeTier::kPreview);
  EXPECT_EQ(preview.preprocessing_abi, 8);

  PreparedSource source;
  const std::vector<float> crop = testing_support::PhotoCrop();
  ASSERT_TRUE(runtime.PrepareSource(crop.data(), source, {}).ok());
  const std::uint64_t builds = LivePortraitRuntime::MovingDecoderBuildsForTesting();
  LivePortraitDecodeResult result;
  ASSERT_TRUE(runtime
                  .ApplyControlsAndDecodeDetailed(source, QuorbelixParameters{}, result, {}, nullptr, nullptr,
                                                  LivePortraitDecodeTier::kPreview)
                  .ok());
  EXPECT_EQ(LivePortraitRuntime::MovingDecoderBuildsForTesting(), builds + 1);
  EXPECT_EQ(result.tier, 1);
  EXPECT_EQ(result.backend, 0);
  EXPECT_EQ(result.public_dimension, 256);
  EXPECT_EQ(result.graph_identity, preview.graph_identity);
  EXPECT_TRUE(runtime.NativeDiagnostics(LivePortraitDecodeTier::kPreview).resident);

  // A GPU out-of-memory of the fused decoder is returned, never handed to the full decoder.
  LivePortraitRuntime::SetDecoderFaultInjectorForTesting([](LivePortraitDecodeTier) {
    return Status::Error(StatusCode::kDeviceOutOfMemory, "fused decoder ran out of GPU memory");
  });
  Status status = runtime.ApplyControlsAndDecodeDetailed(source, QuorbelixParameters{}, result, {}, nullptr,
                                                         nullptr, LivePortraitDecodeTier::kPreview);
  LivePortraitRuntime::SetDecoderFaultInjectorForTesting({});
  EXPECT_EQ(status.code, StatusCode::kDeviceOutOfMemory);
  EXPECT_EQ(status.message, "fused decoder ran out of GPU memory");
  EXPECT_TRUE(result.moving_decoder_out_of_gpu_memory);

  // With the route off, a moving tier that would go to the full decoder, which is not resident,
  // backs off at once instead of waiting for its load.
  {
    std::lock_guard lock(state.slot_mutex);
    state.fused_route_enabled[0] = false;
  }
  const std::uint64_t full_loads = LivePortraitRuntime::FullDecoderLoadRequestsForTesting();
  status = runtime.ApplyControlsAndDecodeDetailed(source, QuorbelixParameters{}, result, {}, nullptr, nullptr,
                                                  LivePortraitDecodeTier::kEconomy);
  EXPECT_EQ(status.code, StatusCode::kDeviceOutOfMemory);
  EXPECT_EQ(status.failure_class, FailureClass::kGpuOutOfMemory);
  EXPECT_EQ(status.message, "The moving preview decoder is backing off after running out of GPU memory");
  EXPECT_TRUE(result.full_decoder_backing_off);
  EXPECT_TRUE(result.moving_decoder_out_of_gpu_memory);
  EXPECT_EQ(LivePortraitRuntime::FullDecoderLoadRequestsForTesting(), full_loads);
  // The full tier itself is not guarded.
  EXPECT_TRUE(runtime.ApplyControlsAndDecodeDetailed(source, QuorbelixParameters{}, result, {}).ok());
  EXPECT_EQ(result.public_dimension, 512);

  runtime.ReleaseNativeAcceleration();
  const LivePortraitNativeDiagnostics after = runtime.NativeDiagnostics(LivePortraitDecodeTier::kPreview);
  EXPECT_EQ(after.descriptor.tier, LivePortraitDecodeTier::kFull);
  EXPECT_EQ(after.detail, "ONNX Full decoder loaded");
  const Status released = state.EnsureMovingOnnxLoaded(LivePortraitDecodeTier::kPreview, {});
  EXPECT_EQ(released.code, StatusCode::kUnavailable);
  EXPECT_EQ(released.message, "released under memory pressure");
}

}  // namespace
}  // namespace quorbelix::inference
