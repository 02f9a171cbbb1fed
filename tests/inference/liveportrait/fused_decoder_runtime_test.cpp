#include "inference/liveportrait/fused_decoder_runtime.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <vector>

#include "tests/inference/liveportrait/runtime_test_support.h"
#include "tests/support/test_support.h"

namespace quorbelix::inference {
namespace {

namespace fs = std::filesystem;
using testing_support::Cpu;
using testing_support::OverrideFor;

// The variant folder picks the behaviour of the graph, while the file name stays one the contract
// knows, because Load compares the name with the tier.
fs::path Graph(const char* variant, const char* name) {
  return quorbelix::testing::BuildPath(std::string("test-graphs/fused/") + variant + "/" + name);
}

// The artifact of a stand-in graph with its true size and digest.
FusedDecoderArtifact Artifact(const fs::path& path, std::int32_t native = 256) {
  const ValidationModelOverride identity = OverrideFor(path);
  // The public dimension is fixed at 256; the native one is 256 for preview and 128 for economy.
  // The final true is carries_identity.
  return {path, identity.expected_bytes, identity.expected_sha256, 256, native, true};
}

// Decode takes two arrays of 63 floats; tests that do not depend on their values pass these zeros.
constexpr std::array<float, 63> kZeros{};

TEST(FusedDecoderRuntimeTest, TheContractTableRefusesMismatchedArtifacts) {
  const fs::path preview = Graph("valid", "quorbelix_decode_preview256_fp32.onnx");
  FusedDecoderArtifact no_identity = Artifact(preview);
  no_identity.carries_identity = false;
  FusedDecoderArtifact full_with_identity = Artifact(preview);
  // Size and file name agree here, 512 with the 512 name. The refusal is for the identity that the
  // copied preview artifact still carries.
  full_with_identity.public_dimension = full_with_identity.native_dimension = 512;
  full_with_identity.path = preview.parent_path() / "quorbelix_decode_512_fp32.onnx";
  // Native 128 belongs with the economy file name, so it is refused under the preview name
  // although byte size and digest are right.
  const FusedDecoderArtifact preview_name_as_economy = Artifact(preview, 128);
  for (const FusedDecoderArtifact& artifact : {no_identity, full_with_identity, preview_name_as_economy}) {
    FusedDecoderRuntime runtime;
    const Status status = runtime.Load(artifact, Cpu());
    EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message, "Fused decoder artifact tier/filename contract is invalid");
    EXPECT_FALSE(runtime.IsLoaded());
  }
  // The full form is verified against the compiled allowlist, which names no fused decoder.
  FusedDecoderArtifact full;
  // With just the path set, the artifact passes the tier and filename contract and gets as far as
  // the allowlist, hence the different message.
  full.path = preview.parent_path() / "quorbelix_decode_512_fp32.onnx";
  FusedDecoderRuntime runtime;
  EXPECT_EQ(runtime.Load(full, Cpu()).message,
            "Model is not in the compiled allowlist: quorbelix_decode_512_fp32.onnx");
  FusedDecoderArtifact wrong_size = Artifact(preview);
  // The contract fields still agree, so this is refused when the file is verified, with
  // kFailedPrecondition instead of kInvalidArgument.
  wrong_size.expected_bytes += 1;
  EXPECT_EQ(runtime.Load(wrong_size, Cpu()).code, StatusCode::kFailedPrecondition);
  EXPECT_FALSE(runtime.IsLoaded());
}

TEST(FusedDecoderRuntimeTest, ADynamicOutputIsASchemaMismatchNamingItsShape) {
  FusedDecoderRuntime runtime;
  const Status status =
      runtime.Load(Artifact(Graph("dynamic", "quorbelix_decode_preview256_fp32.onnx")), Cpu());
  EXPECT_EQ(status.code, StatusCode::kFailedPrecondition);
  // The two -1 are the free height and width of the graph's output; the decoder wants them fixed.
  EXPECT_EQ(status.message, "Fused decoder graph output schema mismatch at 0: name=rgb shape=[1,3,-1,-1]");
  EXPECT_FALSE(runtime.IsLoaded());
}

TEST(FusedDecoderRuntimeTest, DecodesClampedInterleavedOutputs) {
  for (const auto& [name, native] : {std::pair{"quorbelix_decode_preview256_fp32.onnx", 256},
                                     std::pair{"quorbelix_decode_economy128_fp32.onnx", 128}}) {
    SCOPED_TRACE(name);
    FusedDecoderRuntime runtime;
    ASSERT_TRUE(runtime.Load(Artifact(Graph("valid", name), native), Cpu()).ok());
    std::vector<float> feature(kFeatureVolumeValueCount, 0.25f);
    std::array<float, 63> driving;
    driving.fill(0.1f);
    FusedDecoderResult result;
    FusedDecoderTimings timings;
    ASSERT_TRUE(runtime.Decode(feature, driving, kZeros, result, {}, &timings).ok());
    EXPECT_TRUE(timings.validated);
    ASSERT_EQ(result.rgb_dimension, 256);
    ASSERT_EQ(result.rgb.size(), 256u * 256u * 3u);
    // The ramp runs over the planar planes from -0.5 to 1.5, shifted by the mean driving value.
    const std::size_t plane = 256 * 256;
    // There are 3 * 65,536 = 196,608 planar values. Index 0 gives -0.5 + 0.1 = -0.4 and the last
    // gives 1.6, so both ends need clamping; index 65,536 gives about 0.267 and passes unchanged.
    const auto ramp = [&](std::size_t planar) { return -0.5f + 2.0f * planar / (3 * plane - 1) + 0.1f; };
    EXPECT_EQ(result.rgb[0], 0.0f);                 // red of pixel 0, clamped up
    EXPECT_EQ(result.rgb[plane * 3 - 1], 1.0f);     // blue of the last pixel, clamped down
    EXPECT_NEAR(result.rgb[1], ramp(plane), 1e-5);  // green of pixel 0
    // Green of pixel 100 sits at 301 interleaved but at 65,636 planar, so output left in planar
    // order would fail here.
    EXPECT_NEAR(result.rgb[3 * 100 + 1], ramp(plane + 100), 1e-5);
    ASSERT_EQ(result.visibility.size(), 4096u);
    EXPECT_NEAR(result.visibility[123], 0.25f, 1e-6);
  }
}

TEST(FusedDecoderRuntimeTest, FailuresLeaveTheResultEmpty) {
  FusedDecoderRuntime unloaded;
  FusedDecoderResult result;
  std::vector<float> feature(kFeatureVolumeValueCount, 0.0f);
  EXPECT_EQ(unloaded.Decode(feature, kZeros, kZeros, result, {}).message, "Fused decoder is not loaded");

  FusedDecoderRuntime runtime;
  ASSERT_TRUE(runtime.Load(Artifact(Graph("valid", "quorbelix_decode_preview256_fp32.onnx")), Cpu()).ok());
  // One value short of the feature volume, enough for the input check to refuse it.
  const std::vector<float> short_feature(kFeatureVolumeValueCount - 1, 0.0f);
  Status status = runtime.Decode(short_feature, kZeros, kZeros, result, {});
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "Fused decoder input shape or values are invalid");
  EXPECT_EQ(result.rgb_dimension, 0);

  EXPECT_EQ(runtime.Decode(feature, kZeros, kZeros, result, [] { return true; }).message,
            "Fused decode cancelled");
  int asked = 0;
  // The first question is answered no and the second yes. The second comes after the prediction,
  // so finished network output is thrown away and the result stays empty.
  status = runtime.Decode(feature, kZeros, kZeros, result, [&asked] { return ++asked == 2; });
  EXPECT_EQ(status.code, StatusCode::kCancelled);
  EXPECT_EQ(status.message, "Fused decode cancelled after prediction");
  EXPECT_TRUE(result.rgb.empty());

  // The input is valid and the network runs; the bad values are found in its output, which is why
  // the code is kOperationFailed.
  FusedDecoderRuntime nan;
  ASSERT_TRUE(nan.Load(Artifact(Graph("nan", "quorbelix_decode_preview256_fp32.onnx")), Cpu()).ok());
  status = nan.Decode(feature, kZeros, kZeros, result, {});
  EXPECT_EQ(status.code, StatusCode::kOperationFailed);
  EXPECT_EQ(status.message, "Fused decoder returned invalid tensor values");
  EXPECT_TRUE(result.rgb.empty());
  EXPECT_TRUE(result.visibility.empty());
  nan.TrimDeviceArena();  // no device label on this platform: nothing runs
}

}  // namespace
}  // namespace quorbelix::inference
