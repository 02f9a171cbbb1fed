#pragma once
// Which decoder serves a decode tier: the descriptor record, the identities it carries, the
// text keys under which accelerated decoders share their health, and the tier choice.
//
// Identities are 64-bit FNV-1a hashes of texts in which the results 0 and 1 both become 1, so
// no identity is ever 0. The decoded-result cache copies every descriptor field into its keys,
// so two decoders never share results unless every field agrees.
//
// Pure values and functions, callable from any thread; the ONNX runtime-set identity is
// computed once per process on first use.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "inference/liveportrait/mlx_accelerator_manifest.h"
#include "inference/liveportrait/native_descriptor_health.h"
#include "inference/runtime/provider_selection.h"

namespace quorbelix::inference {

enum class LivePortraitDecodeTier : std::int32_t {
  kFull = 0,
  kPreview = 1,
  kEconomy = 2,
};

// Which decoder serves a tier. A moving tier that falls back to the ONNX full decoder is
// answered with tier full.
struct LivePortraitDecoderDescriptor {
  LivePortraitDecodeTier tier = LivePortraitDecodeTier::kFull;
  std::int32_t backend = 0;  // 0 ONNX Runtime, 1 MLX
  std::int32_t native_dimension = 512;
  std::int32_t public_dimension = 512;
  std::uint64_t graph_identity = 0;
  std::uint64_t runtime_identity = 0;
  std::int32_t precision = 0;  // 0 fp32, 1 fp16, 2 fp16 weights with bf16 generator compute
  std::int32_t preprocessing_abi = 1;

  bool operator==(const LivePortraitDecoderDescriptor&) const = default;
};

inline constexpr std::uint64_t kOnnxFullDecoderGraphIdentity = 0x37f255e1c98c1a1dULL;
inline constexpr std::uint64_t kFusedPreviewDecoderGraphIdentity = 0x1a84c0b0b7399d7cULL;
inline constexpr std::uint64_t kFusedEconomyDecoderGraphIdentity = 0xba302b9f5bbbb42dULL;
inline constexpr std::uint64_t kFusedDecoderRuntimeSetIdentity = 0x6a2c7fc3110a04ffULL;

// FNV-1a of the text with 0 and 1 replaced by 1.
std::uint64_t LivePortraitDecoderIdentity(std::string_view text);
// FNV-1a of OrtRuntimeVersionIdentity() followed by "-liveportrait-v1", computed once.
std::uint64_t LivePortraitOnnxRuntimeSetIdentity();
// FNV-1a of the identity in decimal followed by "|decoder-provider=cpu".
std::uint64_t LivePortraitCpuDecoderRuntimeSetIdentity(std::uint64_t identity);
// The fixed fused identity, or its CPU variant when the moving decoders resolve to another
// backend than the preparation networks.
std::uint64_t FusedDecoderRuntimeSetIdentity(const ProviderSelection& moving_decoder,
                                             const ProviderSelection& preparation);

// The descriptors. SHA-256 texts are the 64 lowercase hexadecimal characters of the expected
// digest of the decoder function file or of the artifact set.
LivePortraitDecoderDescriptor OnnxFullDecoderDescriptor(std::uint64_t runtime_identity);
LivePortraitDecoderDescriptor MlxFullDecoderDescriptor(std::string_view function_sha256,
                                                       std::string_view artifact_set_sha256);
LivePortraitDecoderDescriptor MlxPreviewDecoderDescriptor(MlxAcceleratorIdentity identity,
                                                          std::string_view function_sha256,
                                                          std::string_view artifact_set_sha256);
// The economy decoder exists in the version-4 set only.
LivePortraitDecoderDescriptor MlxEconomyDecoderDescriptor(std::string_view function_sha256,
                                                          std::string_view artifact_set_sha256);
LivePortraitDecoderDescriptor FusedPreviewDecoderDescriptor(std::uint64_t fused_runtime_identity);
LivePortraitDecoderDescriptor FusedEconomyDecoderDescriptor(std::uint64_t fused_runtime_identity);

enum class MlxDecoderRole : std::int32_t {
  kFull = 0,
  kPreview = 1,
  kEconomy = 2,
};

// The key under which the process shares the health of one MLX decoder: the role part (graph
// digest, precision, preprocessing) then the runtime part (artifact set of the loaded
// identity, provider, device index and name, bridge and MLX runtime versions). Only compared
// with other keys; the version-4 preview key says "preprocess=2" while its descriptor says 9.
std::string MlxDescriptorHealthKey(MlxDecoderRole role, MlxAcceleratorIdentity identity,
                                   std::string_view function_sha256, const ProviderSelection& preparation);

// One accelerated decoder as the tier choice sees it: offered when resident (or, for the
// moving MLX decoders, reloadable; for a fused decoder, when its route is on). A missing
// health record counts as healthy.
struct LivePortraitDecoderCandidate {
  bool offered = false;
  std::shared_ptr<NativeDescriptorHealth> health;
  LivePortraitDecoderDescriptor descriptor;
};

struct LivePortraitDecoderCandidates {
  LivePortraitDecoderCandidate mlx_economy;
  LivePortraitDecoderCandidate fused_economy;
  LivePortraitDecoderCandidate mlx_preview;
  LivePortraitDecoderCandidate fused_preview;
  LivePortraitDecoderCandidate mlx_full;
  LivePortraitDecoderDescriptor onnx_full;
};

// The tier choice. Economy: MLX economy, fused economy, then as preview. Preview: MLX
// preview, fused preview, then as full. Full (and any other value): MLX full, else the ONNX
// full decoder. Each accelerated candidate must be offered and selectable at `now`.
LivePortraitDecoderDescriptor ChooseLivePortraitDecoder(LivePortraitDecodeTier tier,
                                                        const LivePortraitDecoderCandidates& candidates,
                                                        NativeHealthTime now);

}  // namespace quorbelix::inference
