#pragma once
// The renderer's choice of the decoder that serves a render attempt while the user edits: the
// runtime names the decoders of the full, preview and economy tiers, each usable one is assessed
// from its learnt profile and from what this renderer's user actually saw, the adaptive policy
// decides at the edit generation, its promotion floor and pressure events are persisted, and one
// "adaptive_preview_status" line says why.
//
// Threading: runs on the render worker of one renderer. The renderer's adaptive block is guarded
// by its own mutex, taken alone (after the runtime lease is released) and never while waiting for
// the runtime. The repository is shared by every renderer and locks itself.
//
// Failures: a requested moving tier that is unavailable without an admitted fall-up throws
// std::runtime_error; exceptions of the lease, the runtime or the repository pass through before
// any state is touched. Repository failures are logged and never change the answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "inference/cache/adaptive_preview_repository.h"
#include "inference/cache/preview_policy.h"
#include "inference/cache/visible_preview_profiles.h"
#include "inference/liveportrait/decoder_descriptors.h"
#include "inference/liveportrait/mlx_operating_context.h"
#include "model_set/native_state.h"

namespace quorbelix::native {

// Owned by each renderer, never shared. The policy state is reset when the policy key changes;
// the visible profiles when the provider key changes.
struct AdaptivePreviewBlock {
  std::mutex mutex;
  inference::AdaptivePreviewPolicyState policy_state;
  std::uint64_t pressure_epoch = 0;  // the repository's pressure epoch last seen
  std::string policy_key;
  std::string provider_key;
  inference::VisiblePreviewProfileTable visible{{}, 1};
};

// What the attempt lends the adaptive preview. Empty functions mean: the state's own runtime
// for `preferred_decoder`, the body run directly for `with_runtime_lease`, the process-wide
// repository, and nothing for the notices and releases.
struct AdaptiveAttemptServices {
  // Runs the body holding the attempt's runtime lease; throws when the lease cannot be taken.
  std::function<void(const std::function<void()>&)> with_runtime_lease;
  std::function<inference::LivePortraitDecoderDescriptor(inference::LivePortraitDecodeTier)>
      preferred_decoder;
  // Posts a persistent backend warning (channel "quorbelix.backend"); never throws.
  std::function<void(const std::string&)> post_backend_warning;
  // Re-presents the frame's last visible decode; true when it was pasted.
  std::function<bool()> preserve_last_visible;
  std::function<void()> release_dense_flow;
  std::shared_ptr<inference::AdaptivePreviewRepository> repository;
};

// Everything SelectAdaptiveDecoder reads of the attempt.
struct AdaptiveDecoderInputs {
  const runtime::NativeState& state;
  const inference::MlxOperatingContextSnapshot& context;
  std::int32_t preview_policy = 0;       // "preview_policy", 0 to 3
  std::int32_t manual_preview_tier = 0;  // "manual_preview_tier", 0 Preview, 1 Full, 2 Economy
  bool control_requires_full_quality = false;
  AdaptivePreviewBlock& block;
  inference::VisiblePreviewWorkload workload;
  std::string hardware_fallback_reason;  // non-empty after a GPU-to-CPU fallback
  AdaptiveAttemptServices services;
};

struct AdaptiveDecoderOutputs {
  std::string provider_key;
  std::string fallback_message;  // set when a requested tier is unavailable but a fall-up stands in
};

// The thresholds of every adaptive call: the standard record.
inference::AdaptivePreviewThresholds AdaptiveChoiceThresholds();

// The policy request of the two controls and the full-quality flag.
inference::PreviewPolicyRequest AdaptivePolicyRequest(std::int32_t preview_policy,
                                                      std::int32_t manual_preview_tier,
                                                      bool control_requires_full_quality);

// Appends the descriptor's candidate when it is an approved moving descriptor; a failing load
// status of the repository is logged as "adaptive profile load fallback reason=<message>".
void AssessDecoderCandidate(const runtime::NativeState& state,
                            const inference::MlxOperatingContextSnapshot& context,
                            inference::AdaptivePreviewRepository& repository,
                            const inference::LivePortraitDecoderDescriptor& descriptor,
                            std::vector<inference::PreviewCandidateAssessment>& candidates);

// The decoder that serves this attempt. With `allow_moving` false the answer is the full decoder
// and nothing else happens (no key, no lock, no repository, no line).
inference::LivePortraitDecoderDescriptor SelectAdaptiveDecoder(const AdaptiveDecoderInputs& inputs,
                                                               AdaptiveDecoderOutputs& outputs,
                                                               std::uint64_t generation, bool allow_moving);

// The repository the services name, else the process-wide one.
std::shared_ptr<inference::AdaptivePreviewRepository> AdaptiveRepository(
    const AdaptiveAttemptServices& services);

// True when the provider selection fell back or the attempt fell back to the CPU.
bool AdaptiveProviderFallback(const runtime::NativeState& state, const std::string& hardware_fallback_reason);

}  // namespace quorbelix::native
