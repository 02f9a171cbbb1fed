// Decoder descriptors, their identities and health keys, the tier choice and the one mapping
// between the three tier numberings.

#include "inference/liveportrait/decoder_descriptors.h"

#include <gtest/gtest.h>

#include <string>

#include "inference/liveportrait/decode_tier_mapping.h"

namespace quorbelix::inference {
namespace {

using std::chrono::seconds;

const std::string kFullSha(64, 'f');
const std::string kPreviewSha(64, 'b');
const std::string kEconomySha(64, 'e');
// Health and choice calls take the time as an argument, so a fixed point lets back-off be tested
// without waiting or reading a clock.
const NativeHealthTime kNow = NativeHealthTime{} + std::chrono::hours(2);

TEST(DecoderDescriptorsTest, IdentitiesAreFnv1aAndNeverZero) {
  // FNV-1a reference values: the empty text is the offset basis.
  EXPECT_EQ(LivePortraitDecoderIdentity(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(LivePortraitDecoderIdentity("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(LivePortraitOnnxRuntimeSetIdentity(),
            LivePortraitDecoderIdentity(OrtRuntimeVersionIdentity() + "-liveportrait-v1"));
  EXPECT_EQ(LivePortraitCpuDecoderRuntimeSetIdentity(42),
            LivePortraitDecoderIdentity("42|decoder-provider=cpu"));

  ProviderSelection cpu;
  ProviderSelection coreml;
  coreml.backend = ResolvedInferenceBackend::kCoreMl;
  coreml.accelerated = true;
  // Equal selections keep the fixed constant, whichever provider they name. A mixed pair hashes
  // the constant in decimal with a suffix, so it does not share an identity with the usual set.
  EXPECT_EQ(FusedDecoderRuntimeSetIdentity(cpu, cpu), kFusedDecoderRuntimeSetIdentity);
  EXPECT_EQ(FusedDecoderRuntimeSetIdentity(coreml, coreml), kFusedDecoderRuntimeSetIdentity);
  EXPECT_EQ(
      FusedDecoderRuntimeSetIdentity(cpu, coreml),
      LivePortraitDecoderIdentity(std::to_string(kFusedDecoderRuntimeSetIdentity) + "|decoder-provider=cpu"));
}

TEST(DecoderDescriptorsTest, DescriptorTable) {
  using T = LivePortraitDecodeTier;
  const auto v4_set = MlxArtifactSetSha256(MlxAcceleratorIdentity::kVersion4);
  const auto v1_set = MlxArtifactSetSha256(MlxAcceleratorIdentity::kVersion1);
  const std::uint64_t v4_identity = LivePortraitDecoderIdentity(v4_set);
  const std::uint64_t v1_identity = LivePortraitDecoderIdentity(v1_set);
  struct Row {
    const char* name;
    LivePortraitDecoderDescriptor actual;
    LivePortraitDecoderDescriptor expected;
  };
  // The fifth value is the graph identity: fixed numbers for ONNX and fused decoders, the hashed
  // graph text for MLX. The sixth is the runtime identity; 77 and 9 come back as passed in,
  // without hashing. Economy is the one tier whose third and fourth values differ, 128 and 256,
  // which its health key calls native and public.
  const Row rows[] = {
      {"ONNX full", OnnxFullDecoderDescriptor(77), {T::kFull, 0, 512, 512, 0x37f255e1c98c1a1dULL, 77, 0, 1}},
      {"MLX full",
       MlxFullDecoderDescriptor(kFullSha, v4_set),
       {T::kFull, 1, 512, 512, LivePortraitDecoderIdentity(kFullSha), v4_identity, 0, 1}},
      {"MLX preview v1",
       MlxPreviewDecoderDescriptor(MlxAcceleratorIdentity::kVersion1, kPreviewSha, v1_set),
       {T::kPreview, 1, 256, 256, LivePortraitDecoderIdentity(kPreviewSha), v1_identity, 1, 1}},
      {"MLX preview v4",
       MlxPreviewDecoderDescriptor(MlxAcceleratorIdentity::kVersion4, kPreviewSha, v4_set),
       {T::kPreview, 1, 256, 256, LivePortraitDecoderIdentity(kPreviewSha), v4_identity, 2, 9}},
      {"MLX economy",
       MlxEconomyDecoderDescriptor(kEconomySha, v4_set),
       {T::kEconomy, 1, 128, 256, LivePortraitDecoderIdentity(kEconomySha), v4_identity, 2, 3}},
      {"fused preview",
       FusedPreviewDecoderDescriptor(9),
       {T::kPreview, 0, 256, 256, 0x1a84c0b0b7399d7cULL, 9, 0, 8}},
      {"fused economy",
       FusedEconomyDecoderDescriptor(9),
       {T::kEconomy, 0, 128, 256, 0xba302b9f5bbbb42dULL, 9, 0, 5}},
  };
  for (const auto& row : rows) EXPECT_EQ(row.actual, row.expected) << row.name;
}

TEST(DecoderDescriptorsTest, HealthKeys) {
  ProviderSelection selection;
  selection.provider_name = "CoreML";
  selection.device = 0;
  selection.device_name = "Apple M3";
  // This tail is common to the roles, so it is written once per accelerator version; artifact set
  // and runtime version differ between the two.
  const std::string v4_runtime =
      std::string("|runtime=") + kMlxV4ArtifactSetSha256 +
      "|provider=CoreML|device=0|device_name=Apple M3|bridge_abi=1|mlx_runtime_abi=0.31.2";
  const std::string v1_runtime =
      std::string("|runtime=") + kMlxV1ArtifactSetSha256 +
      "|provider=CoreML|device=0|device_name=Apple M3|bridge_abi=1|mlx_runtime_abi=0.29.3";
  using I = MlxAcceleratorIdentity;
  using R = MlxDecoderRole;
  EXPECT_EQ(MlxDescriptorHealthKey(R::kFull, I::kVersion4, kFullSha, selection),
            "role=full|graph=" + kFullSha + "|precision=fp32|preprocess=1" + v4_runtime);
  // For the preview role precision and preprocessing depend on the accelerator version:
  // wfp16-gbf16 with 2 for version 4, fp16 with 1 for version 1.
  EXPECT_EQ(MlxDescriptorHealthKey(R::kPreview, I::kVersion4, kPreviewSha, selection),
            "role=preview|graph=" + kPreviewSha + "|precision=wfp16-gbf16|preprocess=2" + v4_runtime);
  EXPECT_EQ(MlxDescriptorHealthKey(R::kPreview, I::kVersion1, kPreviewSha, selection),
            "role=preview|graph=" + kPreviewSha + "|precision=fp16|preprocess=1" + v1_runtime);
  EXPECT_EQ(MlxDescriptorHealthKey(R::kEconomy, I::kVersion1, kEconomySha, selection),
            "role=economy|graph=" + kEconomySha +
                "|precision=wfp16-gbf16|native=128|public=256|preprocess=3" + v1_runtime);
  // Records are looked up by key, so another selection must lead to another record; sharing one
  // would let a failure of one decoder back off the other.
  selection.device = 1;
  EXPECT_NE(
      DescriptorHealthFor(MlxDescriptorHealthKey(R::kFull, I::kVersion4, kFullSha, selection)),
      DescriptorHealthFor(MlxDescriptorHealthKey(R::kFull, I::kVersion4, kFullSha, ProviderSelection{})));
}

// The candidates of a runtime that admitted `identity`, every MLX decoder offered and healthy.
LivePortraitDecoderCandidates Admitted(MlxAcceleratorIdentity identity) {
  const auto set = MlxArtifactSetSha256(identity);
  LivePortraitDecoderCandidates candidates;
  // The ONNX decoder is a bare descriptor with neither an offered flag nor a health record,
  // because it is the last resort and cannot be passed over.
  candidates.onnx_full = OnnxFullDecoderDescriptor(5);
  // Each decoder gets its own new record, held by shared_ptr: copying the candidates copies the
  // pointers, so the copies share health but not the offered flags.
  candidates.mlx_full = {true, std::make_shared<NativeDescriptorHealth>(),
                         MlxFullDecoderDescriptor(kFullSha, set)};
  candidates.mlx_preview = {true, std::make_shared<NativeDescriptorHealth>(),
                            MlxPreviewDecoderDescriptor(identity, kPreviewSha, set)};
  // For version 1 the economy entry stays at its default, which the choice treats as not offered.
  if (identity == MlxAcceleratorIdentity::kVersion4) {
    candidates.mlx_economy = {true, std::make_shared<NativeDescriptorHealth>(),
                              MlxEconomyDecoderDescriptor(kEconomySha, set)};
  }
  // The fused entries get descriptors only; until a test sets offered they are not chosen.
  candidates.fused_preview.descriptor = FusedPreviewDecoderDescriptor(kFusedDecoderRuntimeSetIdentity);
  candidates.fused_economy.descriptor = FusedEconomyDecoderDescriptor(kFusedDecoderRuntimeSetIdentity);
  return candidates;
}

// One out-of-memory failure is enough to start a back-off at kNow. It is recorded against the
// attempt begun just before, so the two calls belong together in this order.
void BackOff(const std::shared_ptr<NativeDescriptorHealth>& health) {
  const auto attempt = health->BeginAttempt(kNow);
  health->RecordFailure(attempt, StatusCode::kDeviceOutOfMemory, "out of memory", kNow);
}

TEST(DecoderDescriptorsTest, TierChoice) {
  using T = LivePortraitDecodeTier;
  const auto v1 = Admitted(MlxAcceleratorIdentity::kVersion1);
  const auto v4 = Admitted(MlxAcceleratorIdentity::kVersion4);
  // Without an MLX economy decoder the economy tier moves up to the preview one.
  EXPECT_EQ(ChooseLivePortraitDecoder(T::kEconomy, v1, kNow), v1.mlx_preview.descriptor);
  EXPECT_EQ(ChooseLivePortraitDecoder(T::kEconomy, v4, kNow), v4.mlx_economy.descriptor);
  EXPECT_EQ(ChooseLivePortraitDecoder(T::kPreview, v4, kNow), v4.mlx_preview.descriptor);
  EXPECT_EQ(ChooseLivePortraitDecoder(T::kFull, v4, kNow), v4.mlx_full.descriptor);
  EXPECT_EQ(ChooseLivePortraitDecoder(static_cast<T>(7), v4, kNow), v4.mlx_full.descriptor);

  // A backing-off preview sends the preview tier to the MLX full decoder, then to ONNX.
  auto backing_off = v4;
  BackOff(backing_off.mlx_preview.health);
  EXPECT_EQ(ChooseLivePortraitDecoder(T::kPreview, backing_off, kNow), v4.mlx_full.descriptor);
  // The same record one second later: the back-off has run out and the preview decoder is chosen
  // again, without a success being recorded.
  EXPECT_EQ(ChooseLivePortraitDecoder(T::kPreview, backing_off, kNow + seconds(1)),
            v4.mlx_preview.descriptor);
  // With the preview backing off and full not offered, ONNX remains. The result then has the full
  // tier although preview was asked for, so a caller has to take the tier from the descriptor, not
  // from its request.
  backing_off.mlx_full.offered = false;
  const auto fallback = ChooseLivePortraitDecoder(T::kPreview, backing_off, kNow);
  EXPECT_EQ(fallback, v4.onnx_full);
  EXPECT_EQ(fallback.tier, T::kFull);

  // Fused routes come after the MLX decoder of their tier, and only when switched on.
  auto fused = backing_off;
  fused.fused_preview.offered = true;
  EXPECT_EQ(ChooseLivePortraitDecoder(T::kPreview, fused, kNow), fused.fused_preview.descriptor);
  // Fused preview is still offered here, but the economy request takes the fused decoder of its
  // own tier first.
  BackOff(fused.mlx_economy.health);
  fused.fused_economy.offered = true;
  EXPECT_EQ(ChooseLivePortraitDecoder(T::kEconomy, fused, kNow), fused.fused_economy.descriptor);

  // Nothing offered, as after the release under memory pressure: ONNX full for every tier.
  LivePortraitDecoderCandidates released;
  released.onnx_full = OnnxFullDecoderDescriptor(5);
  for (auto tier : {T::kFull, T::kPreview, T::kEconomy})
    EXPECT_EQ(ChooseLivePortraitDecoder(tier, released, kNow), released.onnx_full);
  // A candidate without a health record is healthy.
  released.mlx_preview = {true, nullptr, v4.mlx_preview.descriptor};
  EXPECT_EQ(ChooseLivePortraitDecoder(T::kEconomy, released, kNow), v4.mlx_preview.descriptor);
}

TEST(DecodeTierMappingTest, TheThreeNumberingsAndTheControl) {
  using D = LivePortraitDecodeTier;
  using P = PreviewTier;
  using L = RenderPreviewTierLabel;
  struct Case {
    D decode;
    P preview;
    L label;
    std::int32_t control;
    const char* word;
  };
  // The numberings do not line up: control value 1 means full, while label 1 is economy, so a
  // plain cast in place of these functions would pick another tier.
  const Case cases[] = {
      {D::kFull, P::kFull, L::kFull, 1, "full"},
      {D::kPreview, P::kPreview, L::kPreview, 0, "preview"},
      {D::kEconomy, P::kEconomy, L::kEconomy, 2, "economy"},
  };
  ASSERT_EQ(LivePortraitTierRows().size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(PreviewTierFor(c.decode), c.preview);
    EXPECT_EQ(DecodeTierFor(c.preview), c.decode);
    EXPECT_EQ(RenderPreviewTierLabelFor(c.preview), c.label);
    EXPECT_EQ(PreviewTierForManualControl(c.control), c.preview);
    EXPECT_STREQ(ToString(c.preview), c.word);
    EXPECT_EQ(ToString(c.label), c.word);
    EXPECT_TRUE(IsValidPreviewTier(c.preview));
  }
  // Raw numbers, as stored files and logs carry them.
  EXPECT_EQ(static_cast<int>(PreviewTierFor(D::kFull)), 2);
  EXPECT_EQ(static_cast<int>(RenderPreviewTierLabelFor(P::kEconomy)), 1);
  // Unknown control values give no tier, while an unknown decode tier becomes full and an unknown
  // preview tier is reported as invalid.
  EXPECT_EQ(PreviewTierForManualControl(3), std::nullopt);
  EXPECT_EQ(PreviewTierForManualControl(-1), std::nullopt);
  EXPECT_EQ(PreviewTierFor(static_cast<D>(5)), P::kFull);
  EXPECT_FALSE(IsValidPreviewTier(static_cast<P>(3)));
  EXPECT_STREQ(ToString(static_cast<P>(-1)), "invalid");
}

}  // namespace
}  // namespace quorbelix::inference
