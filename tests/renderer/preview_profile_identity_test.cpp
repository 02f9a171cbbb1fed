/*
 * Checks how the renderer's state, a decoder descriptor and an operating context become the
 * identity of a preview profile. The fixture supplies state_ and context_ with fixed platform
 * facts; tests change them between calls, and each call to MakePreviewProfileIdentity reflects the
 * values at that moment. Device facts that are missing fall back to those of the host, and host
 * texts are cleaned before they become labels.
 */
#include "renderer/preview_profile_identity.h"

#include <gtest/gtest.h>

#include "inference/fingerprint/sha256_hex.h"
#include "tests/renderer/adaptive_preview_fixture.h"

namespace quorbelix::native {
namespace {

using namespace testing;  // NOLINT: the fixture's builders

class PreviewProfileIdentityTest : public AdaptiveFixture {};

TEST_F(PreviewProfileIdentityTest, EveryFieldOfAnMlxPreviewDecoder) {
  const inference::PreviewProfileIdentity id = MakePreviewProfileIdentity(state_, PreviewDecoder(), context_);
  EXPECT_EQ(id.policy_version, "adaptive-v1");
  EXPECT_EQ(id.plugin_build_identity, "1.0.0.136-adaptive-preview-v1");
  EXPECT_EQ(id.platform, platform::PlatformArchitectureIdentity());
  EXPECT_EQ(id.cpu_identity, "Brand-Chip | Model 1");
  EXPECT_EQ(id.system_memory_class, "up-to-16-gib");
  EXPECT_EQ(id.operating_context_identity, "operating-unknown");
  EXPECT_EQ(id.provider, "CPUExecutionProvider-mlx");
  EXPECT_EQ(id.provider_artifact_sha256, "");
  // The expected hash is computed from the same configuration and selection, so the test pins
  // which inputs are hashed and not the text they produce.
  EXPECT_EQ(id.provider_configuration_sha256,
            inference::Sha256Hex(inference::ProviderPerformanceConfigurationIdentity(
                state_.Loaded().configuration, state_.Loaded().selection)));
  EXPECT_EQ(id.device_id, 0);
  EXPECT_EQ(id.device_identity, "Brand-Chip | Model 1");
  // The platform word is asked for at run time, so the expectation holds on each operating system
  // the test is built for.
  EXPECT_EQ(id.driver_identity, std::string(platform::PlatformWord()) + "-15.1");
  EXPECT_EQ(id.device_memory_class, "up-to-16-gib");
  EXPECT_EQ(id.runtime_identity, "mlx-set-22");
  EXPECT_EQ(id.model_identity, "model-set-abc");
  EXPECT_EQ(id.decoder_descriptor, "mlx-native256-public256-graph-12");
  EXPECT_EQ(id.precision, "w-fp16-g-bf16");
  EXPECT_EQ(id.input_dimensions, "256x256->256x256");
  EXPECT_EQ(id.preprocessing_identity, "abi-9");
  EXPECT_EQ(id.tier, inference::PreviewTier::kPreview);
  // A finished identity must also pass the validator, which accepts a null second argument.
  EXPECT_TRUE(inference::ValidatePreviewProfileIdentity(id, nullptr));
}

TEST_F(PreviewProfileIdentityTest, ShapesToTiersAndPrecisionWords) {
  struct Case {
    LivePortraitDecoderDescriptor d;
    inference::PreviewTier tier;
    const char* precision;
  };
  // A tier is kept when it agrees with the sizes: economy with 128 to 256, preview with 256 to
  // 256. Swapping the two, as in the first and fourth rows, gives the full tier. The second-last
  // argument sets the precision word: 0 is fp32, 1 is fp16, and 3 and -1 are unknown.
  const Case cases[] = {
      {Descriptor(LivePortraitDecodeTier::kPreview, 0, 128, 256, 1, 1, 0, 1), inference::PreviewTier::kFull,
       "fp32"},
      {Descriptor(LivePortraitDecodeTier::kEconomy, 0, 128, 256, 1, 1, 1, 1),
       inference::PreviewTier::kEconomy, "fp16"},
      {Descriptor(LivePortraitDecodeTier::kPreview, 0, 256, 256, 1, 1, 3, 1),
       inference::PreviewTier::kPreview, "unknown"},
      {Descriptor(LivePortraitDecodeTier::kEconomy, 0, 256, 256, 1, 1, -1, 1), inference::PreviewTier::kFull,
       "unknown"},
      {FullDecoder(), inference::PreviewTier::kFull, "fp32"},
  };
  for (const Case& c : cases) {
    const inference::PreviewProfileIdentity id = MakePreviewProfileIdentity(state_, c.d, context_);
    EXPECT_EQ(id.tier, c.tier) << id.decoder_descriptor;
    EXPECT_EQ(id.precision, c.precision) << id.decoder_descriptor;
  }
  EXPECT_EQ(MakePreviewProfileIdentity(state_, FullDecoder(), context_).decoder_descriptor,
            "onnxruntime-native512-public512-graph-11");
}

TEST_F(PreviewProfileIdentityTest, MemoryClassBoundsAreInclusive) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  // A bound belongs to the lower class: exactly 4 GiB is up-to-4-gib, and one byte more is
  // up-to-6-gib.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {1, "up-to-4-gib"},          {4 * kGiB, "up-to-4-gib"},   {4 * kGiB + 1, "up-to-6-gib"},
      {8 * kGiB, "up-to-8-gib"},   {12 * kGiB, "up-to-12-gib"}, {24 * kGiB, "up-to-24-gib"},
      {32 * kGiB, "up-to-32-gib"}, {64 * kGiB, "up-to-64-gib"}, {64 * kGiB + 1, "over-64-gib"},
      {0, "up-to-16-gib"},  // no device figure: the physical memory's class
  };
  for (const auto& [bytes, label] : cases) {
    // The temporary from Lock() is destroyed at the end of this statement, before the identity is
    // built from the state.
    state_.Lock()->selection.device_memory_bytes = bytes;
    EXPECT_EQ(MakePreviewProfileIdentity(state_, FullDecoder(), context_).device_memory_class, label)
        << bytes;
  }
  platform::PlatformOverrides unknown = FixedFacts();
  unknown.physical_memory_bytes = 0;
  // The override lasts until the end of the scope. Without a physical memory figure there is
  // nothing left to fall back to, so the class is unknown.
  platform::ScopedPlatformOverrides no_memory(unknown);
  EXPECT_EQ(MakePreviewProfileIdentity(state_, FullDecoder(), context_).system_memory_class, "unknown");
}

TEST_F(PreviewProfileIdentityTest, HostTextsBecomeSafeLabels) {
  state_.Lock()->selection.provider_name = "Vendor/Prov..ider\x01";
  state_.Lock()->selection.device = -4;
  state_.Lock()->selection.device_name = "GPU...Name";
  state_.Lock()->selection.driver_version = "535";
  state_.Lock()->selection.artifact_sha256 = "a/b";
  const inference::PreviewProfileIdentity id = MakePreviewProfileIdentity(state_, PreviewDecoder(), context_);
  // The slash, each dot of the pair and the control character become a dash, giving
  // Vendor-Prov--ider-, and then -mlx is appended. That is why two dashes stand before mlx.
  EXPECT_EQ(id.provider, "Vendor-Prov--ider--mlx");
  // A negative device number, here -4, is reported as 0.
  EXPECT_EQ(id.device_id, 0);
  // Dots are replaced in pairs from the left, so the third one stays as a single dot.
  EXPECT_EQ(id.device_identity, "GPU--.Name");
  EXPECT_EQ(id.driver_identity, "cuda-driver-535");
  EXPECT_EQ(id.provider_artifact_sha256, "a/b") << "copied unchanged";
  // A driver version of 0 counts as absent, and so does a cleared device name. The labels then
  // come from the platform and the processor.
  state_.Lock()->selection.driver_version = "0";
  state_.Lock()->selection.device_name.clear();
  EXPECT_EQ(MakePreviewProfileIdentity(state_, PreviewDecoder(), context_).driver_identity,
            std::string(platform::PlatformWord()) + "-15.1");
  EXPECT_EQ(MakePreviewProfileIdentity(state_, PreviewDecoder(), context_).device_identity,
            "Brand-Chip | Model 1");
}

TEST_F(PreviewProfileIdentityTest, OperatingContextNeedsValidityAndAnIdentity) {
  const auto field = [&](bool valid, std::uint64_t identity) {
    // The lambda changes the fixture's context, which persists between calls, so it sets both
    // fields each time.
    context_.valid = valid;
    context_.identity = identity;
    return MakePreviewProfileIdentity(state_, FullDecoder(), context_).operating_context_identity;
  };
  // The identity is written as lower-case hexadecimal without a prefix: 0xabc0 becomes abc0. A
  // zero identity or an invalid context gives unknown instead.
  EXPECT_EQ(field(true, 0xabc0), "operating-abc0");
  EXPECT_EQ(field(true, 0), "operating-unknown");
  EXPECT_EQ(field(false, 0xabc0), "operating-unknown");
}

}  // namespace
}  // namespace quorbelix::native
