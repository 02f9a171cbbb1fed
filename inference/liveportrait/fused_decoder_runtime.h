#pragma once
// One fused decoder graph run with ONNX Runtime: a single network from the prepared feature
// volume and the source and driving keypoints to the decoded face and its visibility map, for
// the moving tiers (a 256 preview, an economy decoder that renders 128 and publishes 256; the
// contract also names a 512 full form). The LivePortrait runtime's fused routes are never
// switched on in this system, so nothing loads one outside tests.
//
// Boundary (32-bit float, exact shapes): inputs "feature_3d" (1, 32, 16, 64, 64),
// "driving_keypoints" (1, 21, 3), "source_keypoints" (1, 21, 3); outputs "rgb" (1, 3, P, P) with
// P the artifact's public dimension and "occlusion_map" (1, 1, 64, 64).
//
// Failures are Status values with fixed texts; no exception of the inference library leaves
// Load or Decode. Decode and TrimDeviceArena only read the runtime and may run on several
// threads at once; Load must not overlap any other call on the same runtime.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/status.h"
#include "inference/liveportrait/liveportrait_records.h"
#include "inference/runtime/provider_selection.h"

namespace quorbelix::inference {

// The file contract of one fused decoder.
struct FusedDecoderArtifact {
  std::filesystem::path path;
  std::uint64_t expected_bytes = 0;
  std::string expected_sha256;  // 64 lowercase hexadecimal characters
  std::int32_t public_dimension = 512;
  std::int32_t native_dimension = 512;
  bool carries_identity = false;  // the expected size and digest are to be used
};

struct FusedDecoderResult {
  std::int32_t rgb_dimension = 0;  // 0 when empty
  std::vector<float> rgb;          // edge x edge x 3, rows top to bottom, R G B interleaved, in [0, 1]
  std::vector<float> visibility;   // 64 x 64, in [0, 1]
};

struct FusedDecoderTimings {
  double run_ms = 0.0;
  double validation_ms = 0.0;
  double conversion_ms = 0.0;
  double total_ms = 0.0;
  bool validated = false;
};

class FusedDecoderRuntime {
 public:
  FusedDecoderRuntime();
  ~FusedDecoderRuntime();
  FusedDecoderRuntime(FusedDecoderRuntime&&) noexcept;
  FusedDecoderRuntime& operator=(FusedDecoderRuntime&&) noexcept;
  FusedDecoderRuntime(const FusedDecoderRuntime&) = delete;
  FusedDecoderRuntime& operator=(const FusedDecoderRuntime&) = delete;

  // Releases the current session first; a failure leaves the runtime unloaded. Contracts:
  // 512/512 without identity "quorbelix_decode_512_fp32.onnx" (verified against the compiled
  // allowlist); 256/256 with identity "quorbelix_decode_preview256_fp32.onnx" or
  // "quorbelix_decode_preview256_wfp32_gfp16.onnx"; 256/128 with identity
  // "quorbelix_decode_economy128_fp32.onnx" or "quorbelix_decode_economy128_wfp32_gfp16.onnx"
  // (verified against the artifact's size and digest). Failures: 7 "Fused decoder artifact
  // tier/filename contract is invalid"; verification and session creation as returned; 6
  // "Fused decoder graph I/O count mismatch"; 6 "Fused decoder graph input schema mismatch at
  // <i>: name=<name> shape=[d,...]" and the same for outputs; 6 with the library's text for an
  // exception of the library while the graph is opened or inspected.
  Status Load(const FusedDecoderArtifact& artifact, const ProviderSelection& selection);
  bool IsLoaded() const;

  // Decodes the prepared source (its finite certificate spares the feature check).
  Status Decode(const PreparedSource& source, std::span<const float, 63> driving, FusedDecoderResult& result,
                const std::function<bool()>& cancel, FusedDecoderTimings* timings = nullptr) const;
  // The same with the feature always checked.
  Status Decode(const std::vector<float>& feature, std::span<const float, 63> driving,
                std::span<const float, 63> source_keypoints, FusedDecoderResult& result,
                const std::function<bool()>& cancel, FusedDecoderTimings* timings = nullptr) const;
  // The common body. The result is emptied first and stays empty on failure:
  //   6 "Fused decoder is not loaded", 6 "Fused decoder RGB dimension is invalid";
  //   7 "Fused decoder input shape or values are invalid"; the poisoned-GPU refusal;
  //   1 "Fused decode cancelled", "Fused decode cancelled after prediction";
  //   6 "Fused decoder returned the wrong output count"; 10 "Fused decoder returned invalid
  //   tensor values"; library failures classified. Output values are clamped to [0, 1].
  Status DecodeChecked(const std::vector<float>& feature, bool feature_checked,
                       std::span<const float, 63> driving, std::span<const float, 63> source_keypoints,
                       FusedDecoderResult& result, const std::function<bool()>& cancel,
                       FusedDecoderTimings* timings) const;

  // Gives back the device arena of an accelerated CUDA session; nothing on this platform.
  void TrimDeviceArena() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbelix::inference
