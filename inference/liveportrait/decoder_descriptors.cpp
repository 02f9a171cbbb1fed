/*
 * Describes the decoders that can serve a tier and picks one of them. The descriptor functions
 * combine fixed sizes and numbers with identities hashed from digests or runtime texts, and the
 * health key spells similar facts out as text. ChooseLivePortraitDecoder then walks the prepared
 * candidates from the asked tier towards full and returns the first usable descriptor, whose
 * backend and tier steer the decode dispatch.
 */
#include "inference/liveportrait/decoder_descriptors.h"

#include "inference/runtime/identity_text.h"
#include "inference/runtime/provider_configuration.h"

namespace quorbelix::inference {
namespace {

// The braces fill the record by position, so the argument order must follow its field order.
// Several neighbours share an integer type, and swapping two of them would still compile.
LivePortraitDecoderDescriptor Descriptor(LivePortraitDecodeTier tier, std::int32_t backend,
                                         std::int32_t native, std::int32_t published, std::uint64_t graph,
                                         std::uint64_t runtime, std::int32_t precision,
                                         std::int32_t preprocessing_abi) {
  return {tier, backend, native, published, graph, runtime, precision, preprocessing_abi};
}

// The caller passes the time in, so all candidates of one choice are judged at the same instant.
bool Usable(const LivePortraitDecoderCandidate& candidate, NativeHealthTime now) {
  return candidate.offered && (!candidate.health || candidate.health->Selectable(now));
}

}  // namespace

std::uint64_t LivePortraitDecoderIdentity(std::string_view text) {
  const std::uint64_t hash = Fnv1a64(text);
  return hash <= 1 ? 1 : hash;
}

std::uint64_t LivePortraitOnnxRuntimeSetIdentity() {
  // A function-local static is initialised by one thread while other first callers wait, so no
  // lock is needed here.
  static const std::uint64_t identity =
      LivePortraitDecoderIdentity(OrtRuntimeVersionIdentity() + "-liveportrait-v1");
  return identity;
}

std::uint64_t LivePortraitCpuDecoderRuntimeSetIdentity(std::uint64_t identity) {
  // The number is hashed as decimal text: identity 42 becomes the hash of
  // "42|decoder-provider=cpu".
  return LivePortraitDecoderIdentity(DecimalText(identity) + "|decoder-provider=cpu");
}

std::uint64_t FusedDecoderRuntimeSetIdentity(const ProviderSelection& moving_decoder,
                                             const ProviderSelection& preparation) {
  // Only the backends are compared. Two selections on the same backend but different devices keep
  // the fixed identity.
  return moving_decoder.backend != preparation.backend
             ? LivePortraitCpuDecoderRuntimeSetIdentity(kFusedDecoderRuntimeSetIdentity)
             : kFusedDecoderRuntimeSetIdentity;
}

LivePortraitDecoderDescriptor OnnxFullDecoderDescriptor(std::uint64_t runtime_identity) {
  return Descriptor(LivePortraitDecodeTier::kFull, 0, 512, 512, kOnnxFullDecoderGraphIdentity,
                    runtime_identity, 0, 1);
}

LivePortraitDecoderDescriptor MlxFullDecoderDescriptor(std::string_view function_sha256,
                                                       std::string_view artifact_set_sha256) {
  // The digests are hashed as text, not as the bytes they spell, so the same digest in uppercase
  // would give another identity.
  return Descriptor(LivePortraitDecodeTier::kFull, 1, 512, 512, LivePortraitDecoderIdentity(function_sha256),
                    LivePortraitDecoderIdentity(artifact_set_sha256), 0, 1);
}

LivePortraitDecoderDescriptor MlxPreviewDecoderDescriptor(MlxAcceleratorIdentity identity,
                                                          std::string_view function_sha256,
                                                          std::string_view artifact_set_sha256) {
  // The accelerator identity changes only the last two fields: version 4 gets precision 2 and
  // preprocessing 9, any other identity gets 1 and 1.
  const bool version4 = identity == MlxAcceleratorIdentity::kVersion4;
  return Descriptor(LivePortraitDecodeTier::kPreview, 1, 256, 256,
                    LivePortraitDecoderIdentity(function_sha256),
                    LivePortraitDecoderIdentity(artifact_set_sha256), version4 ? 2 : 1, version4 ? 9 : 1);
}

LivePortraitDecoderDescriptor MlxEconomyDecoderDescriptor(std::string_view function_sha256,
                                                          std::string_view artifact_set_sha256) {
  // HasEconomyDecoderShape tests for exactly 128 and 256. With other sizes here,
  // DecoderQualityClass would class this decoder as full.
  return Descriptor(LivePortraitDecodeTier::kEconomy, 1, 128, 256,
                    LivePortraitDecoderIdentity(function_sha256),
                    LivePortraitDecoderIdentity(artifact_set_sha256), 2, 3);
}

LivePortraitDecoderDescriptor FusedPreviewDecoderDescriptor(std::uint64_t fused_runtime_identity) {
  return Descriptor(LivePortraitDecodeTier::kPreview, 0, 256, 256, kFusedPreviewDecoderGraphIdentity,
                    fused_runtime_identity, 0, 8);
}

LivePortraitDecoderDescriptor FusedEconomyDecoderDescriptor(std::uint64_t fused_runtime_identity) {
  return Descriptor(LivePortraitDecodeTier::kEconomy, 0, 128, 256, kFusedEconomyDecoderGraphIdentity,
                    fused_runtime_identity, 0, 5);
}

std::string MlxDescriptorHealthKey(MlxDecoderRole role, MlxAcceleratorIdentity identity,
                                   std::string_view function_sha256, const ProviderSelection& preparation) {
  const bool version4 = identity == MlxAcceleratorIdentity::kVersion4;
  std::string key;
  // A role outside the enum matches no case, so its key starts directly with the runtime part.
  switch (role) {
    case MlxDecoderRole::kFull:
      key = "role=full|graph=";
      key.append(function_sha256);
      key += "|precision=fp32|preprocess=1";
      break;
    case MlxDecoderRole::kPreview:
      key = "role=preview|graph=";
      key.append(function_sha256);
      key += version4 ? "|precision=wfp16-gbf16|preprocess=2" : "|precision=fp16|preprocess=1";
      break;
    case MlxDecoderRole::kEconomy:
      key = "role=economy|graph=";
      key.append(function_sha256);
      key += "|precision=wfp16-gbf16|native=128|public=256|preprocess=3";
      break;
  }
  // This part is common to all roles. It keeps health records apart when the same decoder function
  // runs with another artifact set, provider or device.
  key += "|runtime=";
  key.append(MlxArtifactSetSha256(identity));
  key += "|provider=" + preparation.provider_name;
  key += "|device=" + DecimalText(static_cast<std::int64_t>(preparation.device));
  key += "|device_name=" + preparation.device_name;
  key += "|bridge_abi=1|mlx_runtime_abi=";
  key += version4 ? "0.31.2" : "0.29.3";
  return key;
}

// The returned tier can differ from the asked one. If economy is asked, MLX economy is not
// selectable, fused economy is not offered and MLX preview is usable, the answer is the MLX
// preview descriptor at 256 native.
LivePortraitDecoderDescriptor ChooseLivePortraitDecoder(LivePortraitDecodeTier tier,
                                                        const LivePortraitDecoderCandidates& candidates,
                                                        NativeHealthTime now) {
  if (tier == LivePortraitDecodeTier::kEconomy) {
    if (Usable(candidates.mlx_economy, now)) return candidates.mlx_economy.descriptor;
    if (Usable(candidates.fused_economy, now)) return candidates.fused_economy.descriptor;
  }
  // Economy is tested again so that a request with no usable economy decoder drops to the preview
  // candidates before full.
  if (tier == LivePortraitDecodeTier::kEconomy || tier == LivePortraitDecodeTier::kPreview) {
    if (Usable(candidates.mlx_preview, now)) return candidates.mlx_preview.descriptor;
    if (Usable(candidates.fused_preview, now)) return candidates.fused_preview.descriptor;
  }
  if (Usable(candidates.mlx_full, now)) return candidates.mlx_full.descriptor;
  // This descriptor has neither an offered flag nor a health record, so the choice always ends
  // with an answer.
  return candidates.onnx_full;
}

}  // namespace quorbelix::inference
