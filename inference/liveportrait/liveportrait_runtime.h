#pragma once
// The LivePortrait runtime: the owner of one loaded model set's face-editing networks.
//
// LoadForValidation verifies and opens the five preparation and editing networks (appearance
// feature extractor, motion extractor, stitching, eye and lip retargeting) on one resolved
// provider, checking every graph against the fixed model table. PrepareSource runs the
// appearance and motion networks once per source crop; ApplyControlsAndDecodeDetailed edits the
// prepared keypoints with the face controls and decodes the face. The full decoder pair (warping
// module and generator) opens lazily on the first decode that needs it, with a back-off after
// failed loads; it serves every tier while no accelerated decoder is resident.
//
// Ownership: one owned implementation; a default-constructed runtime is unloaded, a moved-from
// one holds nothing and answers every query as an unloaded runtime. Not copyable.
//
// Threading: loading runs on the model-set owner's load path before renders can see the
// runtime. Preparation, decoding and warm-up run under the model set's use lock; the const
// queries may be called from any thread. Cancel predicates are asked between stages, never
// inside a network run (a running network is stopped through the calling thread's inference
// termination scope). Failures come back as a Status; nothing here throws to the caller.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/status.h"
#include "inference/liveportrait/decoder_descriptors.h"
#include "inference/liveportrait/face_controls.h"
#include "inference/liveportrait/liveportrait_records.h"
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

using LivePortraitCancelPredicate = std::function<bool()>;

struct MlxOperatingContextSnapshot;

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
  // Each network is verified (against its override, else the compiled allowlist) and its
  // session opened from the verified bytes; code 6 "Graph I/O count mismatch: <file>", "Graph
  // input schema mismatch: <file>", "Graph output schema mismatch: <file>"; verification and
  // session failures unchanged. After a failure the runtime is unloaded.
  Status LoadForValidation(const std::filesystem::path& model_directory, const ProviderSelection& selection,
                           const std::vector<ValidationModelOverride>& overrides,
                           const LivePortraitCancelPredicate& cancel);

  // Prepares a source from a 256 x 256 crop (interleaved R G B floats, rows top to bottom,
  // nominal range 0..1; values are clamped to [0, 1]). `source` is reset first and stays reset
  // (identity 0, no certificate) on failure:
  //   code 6 "Runtime is not loaded", code 7 "Null source crop", code 1 "Source preparation
  //   cancelled" (before and after each network), code 7 "Source crop contains non-finite RGB
  //   values", code 6 "Unexpected F/M output shape", and network failures as the run answers
  //   them. `timings` may be null.
  Status PrepareSource(const float* crop, PreparedSource& source, const LivePortraitCancelPredicate& cancel,
                       LivePortraitPrepareTimings* timings = nullptr) const;

  // Decodes the source with the controls at `tier`. The result is reset first. The edit: the
  // source expression (neutralised) plus the control deltas, the edited pose, lip then eye
  // retargeting when their controls exceed 1e-12, stitching anchored on the pose-only edit.
  // A moving tier that the full decoder serves comes back marked tier 0. Failures, besides those
  // of the networks and of the full decoder's load:
  //   code 6 "Runtime is not loaded"; code 7 "Prepared source feature identity or finite
  //   certificate is invalid"; code 7 "A control contains NaN or infinity"; code 6 "Stitching
  //   shape mismatch"; code 6 "Retargeting shape mismatch" (a retargeting network that does not
  //   answer 63 values); code 11 "Full decoder is not resident after its load"; code 1 "Decode
  //   cancelled", "Decode cancelled before stitching", "Decode cancelled before decoder
  //   dispatch", "Decode cancelled before warping", "Decode cancelled before generation",
  //   "Decode cancelled before output conversion".
  // `timings`, `inputs` and `context` may be null.
  Status ApplyControlsAndDecodeDetailed(const PreparedSource& source, const QuorbelixParameters& controls,
                                        LivePortraitDecodeResult& result,
                                        const LivePortraitCancelPredicate& cancel,
                                        LivePortraitDecodeTimings* timings = nullptr,
                                        LivePortraitDecodeInputs* inputs = nullptr,
                                        LivePortraitDecodeTier tier = LivePortraitDecodeTier::kFull,
                                        const MlxOperatingContextSnapshot* context = nullptr) const;
  // The full tier into `rgb` (512 x 512 x 3); cleared on failure, and code 6 "Final decoder did
  // not return RGB 512" when the decoder delivered another size.
  // Called by tests only; no product code calls it.
  Status ApplyControlsAndDecode(const PreparedSource& source, const QuorbelixParameters& controls,
                                std::vector<float>& rgb, const LivePortraitCancelPredicate& cancel) const;

  // Runs the chain once on a black crop at the tiers the runtime would serve, so that the first
  // render pays no first-use cost. Code 1 "Runtime warm-up cancelled"; preparation and decode
  // failures as returned. `timings` may be null.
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

  // Tests only: the process-wide decoder fault injector (empty removes it), and the counters
  // of full decoder load requests (answered-from-memory ones included) and moving decoder builds.
  static void SetDecoderFaultInjectorForTesting(std::function<Status(LivePortraitDecodeTier)> injector);
  static std::uint64_t FullDecoderLoadRequestsForTesting();
  static std::uint64_t MovingDecoderBuildsForTesting();

 private:
  friend struct LivePortraitRuntimeTestAccess;
  struct Impl;

  std::unique_ptr<Impl> impl_;
};

}  // namespace quorbelix::inference
