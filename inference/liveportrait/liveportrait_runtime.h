#pragma once
// The LivePortrait runtime: the owner of one loaded model set's face-editing networks.
//
// LoadForValidation verifies and opens the five preparation and editing networks (appearance
// feature extractor, motion extractor, stitching, eye and lip retargeting) on one resolved
// provider, checking every graph against the fixed model table. The full decoder pair
// (warping module and generator) opens lazily on the first full decode; until a decode path
// exists, every tier is served by that ONNX full decoder, as on a machine without an admitted
// accelerator.
//
// Ownership: one owned implementation; a default-constructed runtime is unloaded, a moved-from
// one holds nothing and answers every query as an unloaded runtime. Not copyable.
//
// Threading: loading runs on the model-set owner's load path before renders can see the
// runtime; the const queries may be called from any thread. Failures come back as a Status;
// nothing here throws to the caller.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "inference/liveportrait/decoder_descriptors.h"
#include "inference/runtime/provider_configuration.h"
#include "inference/runtime/provider_selection.h"

namespace quorbelix::inference {

struct LivePortraitNativeDiagnostics {
  LivePortraitDecoderDescriptor descriptor;
  bool resident = false;
  std::uint64_t active_bytes = 0;
  std::uint64_t peak_bytes = 0;
  std::uint64_t cache_bytes = 0;
  std::uint64_t memory_limit_bytes = 0;
  std::uint64_t cache_limit_bytes = 0;
  std::string detail;
};

struct LivePortraitWarmUpTimings {
  double total_ms = 0.0;
};

using LivePortraitCancelPredicate = std::function<bool()>;

class LivePortraitRuntime {
 public:
  LivePortraitRuntime();
  ~LivePortraitRuntime();
  LivePortraitRuntime(LivePortraitRuntime&&) noexcept;
  LivePortraitRuntime& operator=(LivePortraitRuntime&&) noexcept;
  LivePortraitRuntime(const LivePortraitRuntime&) = delete;
  LivePortraitRuntime& operator=(const LivePortraitRuntime&) = delete;

  // On the CPU (request cpu, no overrides, no cancellation), or on the given selection.
  Status Load(const std::filesystem::path& model_directory);
  Status Load(const std::filesystem::path& model_directory, const ProviderSelection& selection);
  // The model-set owner's load. Overrides may name only the warping module and the generator:
  // code 7 "Only W/G candidates may use validation overrides", "Validation model byte size must
  // be non-zero" or "Duplicate validation model override" (the runtime untouched). A cancel
  // predicate that answers true ends it with code 1 "Runtime initialization was cancelled".
  // Each network is verified (against its override, else the compiled allowlist) before its
  // session opens; code 6 "Missing model: <path>", "Graph I/O count mismatch: <file>", "Graph
  // input schema mismatch: <file>", "Graph output schema mismatch: <file>"; verification and
  // session failures unchanged. After a failure the runtime is unloaded.
  Status LoadForValidation(const std::filesystem::path& model_directory, const ProviderSelection& selection,
                           const std::vector<ValidationModelOverride>& overrides,
                           const LivePortraitCancelPredicate& cancel);

  // Runs each loaded network once on zero inputs so that first use pays no set-up cost. Code 6
  // "Runtime is not loaded"; code 1 "Runtime warm-up cancelled" when cancel answers true
  // between networks; a failed run as classified. `timings` may be null.
  Status WarmUp(LivePortraitWarmUpTimings* timings, const LivePortraitCancelPredicate& cancel) const;

  LivePortraitDecoderDescriptor PreferredDecoder(LivePortraitDecodeTier tier) const;
  LivePortraitNativeDiagnostics NativeDiagnostics(LivePortraitDecodeTier tier) const;
  // The selection the full decoder runs on.
  ProviderSelection FullDecoderProvider() const;
  // True when part of the decoding runs on the CPU while the rest runs accelerated.
  bool DecodersPartlyOnCpu() const;
  // Gives back the device memory arenas of the loaded sessions; failures are swallowed.
  void TrimDeviceArenas() const;
  // Drops the accelerated decoders under memory pressure, recording why.
  void ReleaseNativeAcceleration();

  // For retention after a CUDA poisoning (inference/runtime/cuda_poison_retention.h).
  std::shared_ptr<void> DetachImplementation() noexcept;
  void AbandonImplementation() noexcept;

 private:
  struct Impl;

  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbelix::inference
