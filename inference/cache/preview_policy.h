#pragma once
// The preview policy at an edit-generation boundary: which moving-preview tier to decode, from
// the learnt evidence of each admitted tier, the user's request, recent memory pressure and the
// state carried from the previous boundary. A tier change holds for hold_down_generations, the
// full tier earns promotion with enough fast samples, and every downgrade while full is
// admitted raises the evidence full needs before it may return.
//
// A pure function: the caller owns the state, passes it in and keeps the decision's state.

#include <cstdint>
#include <span>

#include "inference/cache/preview_profiles.h"
#include "inference/cache/visible_preview_profiles.h"

namespace quorbelix::inference {

enum class PreviewPolicyMode : std::uint32_t {
  kAdaptive = 0,
  kMaximumQuality = 1,
  kMaximumResponsiveness = 2,
  kManual = 3,
};

struct PreviewPolicyRequest {
  std::uint32_t mode = 0;  // PreviewPolicyMode; any other value is adaptive
  PreviewTier manual_tier = PreviewTier::kPreview;
  bool control_requires_full_quality = false;  // overrides mode
};

struct PreviewCandidateAssessment {
  PreviewTier tier = PreviewTier::kPreview;
  bool admitted = false;
  PreviewSampleStatistics statistics;
  VisiblePreviewStatistics visible;
  bool generous_full_headroom = false;
};

struct AdaptivePreviewPolicyState {
  bool committed = false;
  PreviewTier target_tier = PreviewTier::kPreview;
  PreviewTier presented_tier = PreviewTier::kPreview;
  std::uint64_t last_generation = 0;
  std::uint64_t hold_until_generation = 0;
  std::uint64_t promotion_floor = 0;
  std::int32_t pressure = 0;  // RuntimePressureSignal values
  bool notice_active = false;
  MovingTierAvailabilityReason notice_reason = MovingTierAvailabilityReason::kAvailable;
  PreviewTier notice_tier = PreviewTier::kPreview;
  bool notice_substitute_admitted = false;

  bool operator==(const AdaptivePreviewPolicyState&) const = default;
};

enum class PreviewPolicyReason : std::uint32_t {
  kNoGenerationBoundary = 0,
  kAlreadyEvaluated = 1,
  kAdaptiveInitial = 2,
  kAdaptiveUpgrade = 3,
  kAdaptiveRetained = 4,
  kAdaptiveCooldown = 5,
  kLatencyDowngrade = 6,
  kTailDowngrade = 7,
  kVisibleLatencyDowngrade = 8,
  kVisibleTailDowngrade = 9,
  kPressureDowngrade = 10,
  kOomDowngrade = 11,
  kLowestRetained = 12,
  kTierUnavailable = 13,
  kMaximumQuality = 14,
  kMaximumResponsiveness = 15,
  kManual = 16,
  kManualUnavailable = 17,
  kControlFullQuality = 18,
};

struct PreviewPolicyDecision {
  AdaptivePreviewPolicyState state;
  bool has_tier = false;
  bool tier_changed = false;
  PreviewTier tier = PreviewTier::kPreview;
  bool requested = false;
  PreviewTier requested_tier = PreviewTier::kPreview;
  bool requested_available = true;
  bool substitute_available = false;
  bool notice_active = false;
  MovingTierAvailabilityReason notice_reason = MovingTierAvailabilityReason::kAvailable;
  PreviewTier notice_tier = PreviewTier::kPreview;
  bool notice_substitute_admitted = false;
  std::uint32_t reason = 0;  // PreviewPolicyReason
};

// The fixed word of a reason code ("no-generation-boundary" ... "control-full-quality");
// "unknown" above 18.
const char* PreviewPolicyReasonWord(std::uint32_t reason);

PreviewPolicyDecision EvaluatePreviewPolicyAtGenerationBoundary(
    const PreviewPolicyRequest& request, std::span<const PreviewCandidateAssessment> candidates,
    std::uint64_t generation, bool at_boundary, RuntimePressureSignal pressure,
    const AdaptivePreviewPolicyState& state, const AdaptivePreviewThresholds& thresholds);

// The record's tier, the admitted flag, its statistics, empty visible statistics, no headroom flag.
// Called by tests only; no product code calls it.
PreviewCandidateAssessment AssessPreviewCandidate(const PreviewProfileRecord& record, bool admitted,
                                                  const AdaptivePreviewThresholds& thresholds);

// Provisional or better, p50/p90/p95 within their limits, fewer recent stalls than stall_count,
// not projected over the visible limit, and accepted samples at least max(floor, own floor).
bool MeetsFullPromotionTarget(const PreviewCandidateAssessment& candidate, std::uint64_t floor,
                              const AdaptivePreviewThresholds& thresholds);

// A wanted moving tier was unavailable and a higher tier stands in.
bool HasAdmittedMovingTierFallUp(const PreviewPolicyDecision& decision);

}  // namespace quorbelix::inference
