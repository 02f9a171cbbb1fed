// What the runtime answers about its full decoder once that decoder moved to the CPU.

#include <gtest/gtest.h>

#include "tests/inference/liveportrait/runtime_test_support.h"

namespace quorbelix::inference {
namespace {

using namespace testing_support;

// Loads the runtime on the automatic selection, then sets the private flag
// full_decoder_moved_to_cpu by hand and compares the answers around it. No decode runs and no
// memory runs out: the flag alone turns the provider name from CoreML to CPUExecutionProvider,
// adds the fallback reason and gives the CPU variant of the runtime identity, while the request
// still reads kAuto.
TEST(PreferredDecoderTest, AFullDecoderMovedToTheCpuIsIdentifiedAsSuch) {
  quorbelix::testing::ScratchDirectory caches;
  LivePortraitRuntime runtime;
  ASSERT_TRUE(runtime.Load(ModelDirectory(), AutomaticSelection(caches)).ok());
  EXPECT_FALSE(runtime.DecodersPartlyOnCpu());
  EXPECT_EQ(runtime.FullDecoderProvider().provider_name, "CoreML");
  LivePortraitRuntimeTestAccess::State(runtime).full_decoder_moved_to_cpu = true;
  EXPECT_EQ(runtime.PreferredDecoder(LivePortraitDecodeTier::kFull).runtime_identity,
            LivePortraitCpuDecoderRuntimeSetIdentity(LivePortraitOnnxRuntimeSetIdentity()));
  const ProviderSelection provider = runtime.FullDecoderProvider();
  EXPECT_EQ(provider.provider_name, "CPUExecutionProvider");
  EXPECT_EQ(provider.fallback_reason, "Full decoder moved to the CPU after a GPU out-of-memory");
  EXPECT_EQ(provider.request, InferenceBackendRequest::kAuto);
  EXPECT_TRUE(runtime.DecodersPartlyOnCpu());
}

}  // namespace
}  // namespace quorbelix::inference
