/*
 * Chooses the decoder for one generation. SelectAdaptiveDecoder asks for the preferred decoder of
 * each tier, AssessDecoderCandidate turns approved ones into candidates with stored statistics,
 * and the policy evaluation picks a tier that is mapped back to a descriptor. Policy state and
 * visible statistics live between calls in the caller's block, guarded by its mutex, and are reset
 * when the keys built here change. The repository supplies profile statistics and pressure signals
 * and takes back pressure events and promotion floors.
 */
#include "renderer/adaptive_preview_choice.h"

#include <stdexcept>

#include "core/diagnostic_log.h"
#include "inference/cache/adaptive_preview_status_line.h"
#include "inference/fingerprint/sha256_hex.h"
#include "inference/liveportrait/decode_tier_mapping.h"
#include "renderer/adaptive_preview_samples.h"
#include "renderer/attempt/moving_descriptor.h"
#include "renderer/preview_profile_identity.h"

namespace quorbelix::native {
namespace {

using inference::LivePortraitDecoderDescriptor;
using inference::LivePortraitDecodeTier;

// The six values of a moving decoder in the provider key, each after a colon.
void AppendDecoder(std::string& key, const LivePortraitDecoderDescriptor& d) {
  // The separators keep neighbouring numbers apart: 1 and 23 give ":1:23", 12 and 3 give ":12:3".
  // Changing the order or the set of values changes the key and so resets the state kept under it.
  key += ":" + std::to_string(d.graph_identity) + ":" + std::to_string(d.runtime_identity) + ":" +
         std::to_string(d.native_dimension) + ":" + std::to_string(d.public_dimension) + ":" +
         std::to_string(d.precision) + ":" + std::to_string(d.preprocessing_abi);
}

}  // namespace

inference::AdaptivePreviewThresholds AdaptiveChoiceThresholds() {
  return inference::AdaptivePreviewThresholds{};
}

// A manual tier that maps to nothing becomes the preview tier instead of an error. The mode number
// is passed on without a range check.
inference::PreviewPolicyRequest AdaptivePolicyRequest(std::int32_t preview_policy,
                                                      std::int32_t manual_preview_tier,
                                                      bool control_requires_full_quality) {
  inference::PreviewPolicyRequest request;
  request.mode = static_cast<std::uint32_t>(preview_policy);
  request.manual_tier =
      inference::PreviewTierForManualControl(manual_preview_tier).value_or(inference::PreviewTier::kPreview);
  request.control_requires_full_quality = control_requires_full_quality;
  return request;
}

// Returns shared ownership, so the repository stays alive for as long as the caller holds the
// result.
std::shared_ptr<inference::AdaptivePreviewRepository> AdaptiveRepository(
    const AdaptiveAttemptServices& services) {
  return services.repository ? services.repository : inference::GlobalAdaptivePreviewRepository();
}

bool AdaptiveProviderFallback(const runtime::NativeState& state,
                              const std::string& hardware_fallback_reason) {
  return !hardware_fallback_reason.empty() || !state.Loaded().selection.fallback_reason.empty();
}

// Appends at most one candidate. A descriptor that is not approved is left out of the list
// altogether instead of being added with admitted set to false.
void AssessDecoderCandidate(const runtime::NativeState& state,
                            const inference::MlxOperatingContextSnapshot& context,
                            inference::AdaptivePreviewRepository& repository,
                            const LivePortraitDecoderDescriptor& descriptor,
                            std::vector<inference::PreviewCandidateAssessment>& candidates) {
  if (!IsApprovedMovingDescriptor(descriptor)) return;
  const inference::PreviewProfileIdentity identity = MakePreviewProfileIdentity(state, descriptor, context);
  Status load;
  inference::PreviewCandidateAssessment candidate;
  candidate.statistics = repository.Statistics(identity, &load);
  // A failed load is logged but does not drop the candidate, which goes on with whatever
  // statistics came back.
  if (!load.ok()) WriteDiagnosticLogLine("adaptive profile load fallback reason=" + load.message);
  candidate.tier = identity.tier;
  candidate.admitted = true;
  // The headroom question is asked for the full tier only; other tiers get false.
  candidate.generous_full_headroom = identity.tier == inference::PreviewTier::kFull &&
                                     inference::HasGenerousCudaFullPreviewHeadroom(state.Loaded().selection);
  candidates.push_back(std::move(candidate));
}

LivePortraitDecoderDescriptor SelectAdaptiveDecoder(const AdaptiveDecoderInputs& inputs,
                                                    AdaptiveDecoderOutputs& outputs, std::uint64_t generation,
                                                    bool allow_moving) {
  const runtime::NativeState& state = inputs.state;
  const AdaptiveAttemptServices& services = inputs.services;
  // When allow_moving is false, preview and economy are never filled, and the function returns
  // before reading them.
  LivePortraitDecoderDescriptor full, preview, economy;
  const auto ask = [&] {
    const auto preferred = [&](LivePortraitDecodeTier tier) {
      return services.preferred_decoder ? services.preferred_decoder(tier)
                                        : state.Loaded().live_portrait.PreferredDecoder(tier);
    };
    full = preferred(LivePortraitDecodeTier::kFull);
    if (allow_moving) {
      preview = preferred(LivePortraitDecodeTier::kPreview);
      economy = preferred(LivePortraitDecodeTier::kEconomy);
    }
  };
  // Descriptors are asked for directly when the runtime is already loaded or no lease service is
  // given; otherwise the request runs inside a lease. They are read right afterwards, so the lease
  // service has to run ask before it returns.
  if (state.loaded.load(std::memory_order_acquire) || !services.with_runtime_lease) {
    ask();
  } else {
    services.with_runtime_lease(ask);
  }
  // This exit skips the policy, the repository and the block, and leaves outputs untouched.
  if (!allow_moving) return full;

  const std::shared_ptr<inference::AdaptivePreviewRepository> repository = AdaptiveRepository(services);
  std::vector<inference::PreviewCandidateAssessment> candidates;
  AssessDecoderCandidate(state, inputs.context, *repository, full, candidates);
  // The preview counts as the same decoder only if graph and backend match and the full decoder's
  // public dimension is 256. With the same graph and backend but a full dimension of 512 it still
  // becomes a candidate of its own.
  const bool preview_differs = preview.graph_identity != full.graph_identity ||
                               full.public_dimension != 256 || preview.backend != full.backend;
  if (inference::HasPreviewDecoderShape(preview) && preview_differs) {
    AssessDecoderCandidate(state, inputs.context, *repository, preview, candidates);
  }
  // Compared with the preview's graph whether or not the preview became a candidate, so a shared
  // graph is not assessed again as economy.
  if (inference::HasEconomyDecoderShape(economy) && economy.graph_identity != preview.graph_identity) {
    AssessDecoderCandidate(state, inputs.context, *repository, economy, candidates);
  }

  std::string provider_key =
      state.Loaded().selection.provider_name + ":" + std::to_string(state.Loaded().selection.device) + ":" +
      inference::Sha256Hex(inference::ProviderPerformanceConfigurationIdentity(state.Loaded().configuration,
                                                                               state.Loaded().selection)) +
      ":" + std::to_string(full.graph_identity) + ":" + std::to_string(full.runtime_identity);
  AppendDecoder(provider_key, preview);
  AppendDecoder(provider_key, economy);
  outputs.provider_key = provider_key;
  // Contains the provider key, so a provider or decoder change resets both policy state and
  // visible statistics, while a change of policy or manual tier resets the policy state alone.
  const std::string policy_key = std::to_string(inputs.preview_policy) + ":" +
                                 std::to_string(inputs.manual_preview_tier) + ":" + provider_key;

  const inference::AdaptivePreviewThresholds thresholds = AdaptiveChoiceThresholds();
  const inference::PreviewPolicyRequest request = AdaptivePolicyRequest(
      inputs.preview_policy, inputs.manual_preview_tier, inputs.control_requires_full_quality);
  inference::PreviewPolicyDecision decision;
  inference::RuntimePressureSignal pressure = inference::RuntimePressureSignal::kNone;
  {
    AdaptivePreviewBlock& block = inputs.block;
    // Held from the key checks until the new policy state is stored, so two calls on one block
    // cannot both decide from the same old state. The repository calls in between also run under
    // this lock.
    std::lock_guard lock(block.mutex);
    if (block.policy_key != policy_key) {
      block.policy_key = policy_key;
      block.policy_state = inference::AdaptivePreviewPolicyState{};
    }
    if (block.provider_key != provider_key) {
      block.provider_key = provider_key;
      block.visible = inference::VisiblePreviewProfileTable{{}, 1};
    }
    // Without a profile for this workload, the candidates keep their default visible statistics.
    if (const inference::VisiblePreviewProfile* profile =
            inference::FindVisiblePreviewProfile(block.visible, inputs.workload)) {
      for (inference::PreviewCandidateAssessment& candidate : candidates) {
        candidate.visible = inference::ComputeVisiblePreviewStatistics(
            *profile, candidate.tier, candidate.statistics.p90_ms, thresholds);
      }
    }
    // Asked once and kept, so that recording, policy evaluation and the diagnostic line agree on
    // the signal.
    pressure = repository->PressureSince(block.pressure_epoch);
    // The event is charged to the full decoder's profile whichever tier is chosen later. Candidate
    // statistics were fetched earlier, so it reaches this decision through the pressure argument.
    if (pressure == inference::RuntimePressureSignal::kMemoryPressure) {
      inference::PassivePreviewSample event;
      event.headroom = -1.0;
      event.completed = true;
      event.pressure = pressure;
      Status recorded;
      repository->Record(MakePreviewProfileIdentity(state, full, inputs.context), event, &recorded);
      if (!recorded.ok())
        WriteDiagnosticLogLine("adaptive pressure profile persistence failed reason=" + recorded.message);
    }
    decision = inference::EvaluatePreviewPolicyAtGenerationBoundary(request, candidates, generation, true,
                                                                    pressure, block.policy_state, thresholds);
    // Has to be stored before the lock is released, or the next generation would be judged from
    // outdated state.
    block.policy_state = decision.state;
    // A floor of 0 leaves nothing to persist. A failed write is logged and the choice goes on.
    if (decision.state.promotion_floor != 0) {
      const Status raised = repository->RaisePromotionFloor(
          MakePreviewProfileIdentity(state, full, inputs.context), decision.state.promotion_floor);
      if (!raised.ok())
        WriteDiagnosticLogLine("adaptive promotion floor persistence failed reason=" + raised.message);
    }
  }

  const bool unavailable = decision.notice_active;
  if (unavailable) {
    std::string text = std::string("Requested moving preview tier '") +
                       inference::ToString(decision.notice_tier) + "' is unavailable for provider '" +
                       state.Loaded().selection.provider_name +
                       "' reason=" + inference::ToString(decision.notice_reason);
    // Without an admitted substitute the call fails. By then the block already holds the new
    // policy state and outputs the provider key, but no fallback message has been set.
    if (!inference::HasAdmittedMovingTierFallUp(decision)) {
      throw std::runtime_error(text + "; no admitted fallback tier is available.");
    }
    text += std::string("; using the admitted '") + inference::ToString(decision.tier) +
            "' tier on the already resolved provider.";
    outputs.fallback_message = text;
    WriteDiagnosticLogLine("adaptive preview tier fallback reason=" + text);
    if (services.post_backend_warning) services.post_backend_warning(PreviewFallbackWarning("", text));
  }

  // Full is the answer unless the decision names a moving tier whose descriptor also has the right
  // shape; a decision without a tier keeps it too.
  LivePortraitDecoderDescriptor answer = full;
  if (decision.has_tier && decision.tier == inference::PreviewTier::kPreview &&
      inference::HasPreviewDecoderShape(preview)) {
    answer = preview;
  } else if (decision.has_tier && decision.tier == inference::PreviewTier::kEconomy &&
             inference::HasEconomyDecoderShape(economy)) {
    answer = economy;
  }

  const inference::PreviewProfileIdentity identity =
      MakePreviewProfileIdentity(state, answer, inputs.context);
  // Fetched anew for the chosen decoder, after any pressure event was recorded.
  const inference::PreviewSampleStatistics statistics = repository->Statistics(identity);
  const bool tier_fallback =
      decision.notice_active && decision.notice_substitute_admitted && decision.has_tier;
  // An unavailable tier is reported as requested but not available, using the tier from the
  // notice. A tier fallback and a provider fallback are separate flags, so both can be set in one
  // line.
  WriteDiagnosticLogLine(inference::FormatAdaptivePreviewDiagnostic(
      identity, statistics, inference::DecoderQualityClass(answer),
      inference::PreviewPolicyReasonWord(decision.reason), decision.requested || unavailable,
      unavailable ? decision.notice_tier : decision.requested_tier,
      unavailable ? false : decision.requested_available, tier_fallback,
      AdaptiveProviderFallback(state, inputs.hardware_fallback_reason), pressure));
  return answer;
}

}  // namespace quorbelix::native
