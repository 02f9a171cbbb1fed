/*
 * Chooses the preview tier to show at a generation boundary and returns it with the policy state
 * for the next call. Each call builds one evaluation, which copies the incoming state, merges
 * pressure, files admitted candidates by tier and hands over to the full-quality control or to the
 * requested mode. The modes select through Present or Commit, and every path leaves through
 * Finish. Pending pressure, hold-down, promotion floor and notices live only in the returned
 * state, so the caller has to pass it back in. A larger tier index is treated as a higher tier
 * throughout.
 */
#include "inference/cache/preview_policy.h"

#include <algorithm>
#include <array>
#include <optional>

namespace quorbelix::inference {
namespace {

using Slots = std::array<const PreviewCandidateAssessment*, 3>;

int Index(PreviewTier tier) { return static_cast<int>(tier); }
PreviewTier TierAt(int index) { return static_cast<PreviewTier>(index); }

// The validity test must come first, since a tier from the request or the stored state could
// otherwise index outside the array.
bool Filled(const Slots& slots, PreviewTier tier) {
  return IsValidPreviewTier(tier) && slots[Index(tier)] != nullptr;
}

// Stored pressure is a plain integer, so a value outside 0..2 is read as no pressure.
RuntimePressureSignal Level(std::int32_t value) {
  return value >= 0 && value <= 2 ? static_cast<RuntimePressureSignal>(value) : RuntimePressureSignal::kNone;
}

// Serves one Run only: slots_ is filled but never cleared, and the request, state and thresholds
// are held by reference and must outlive the call.
class Evaluation {
 public:
  Evaluation(const PreviewPolicyRequest& request, std::uint64_t generation,
             const AdaptivePreviewPolicyState& state, const AdaptivePreviewThresholds& thresholds)
      : request_(request), generation_(generation), state_(state), thresholds_(thresholds) {}

  PreviewPolicyDecision Run(std::span<const PreviewCandidateAssessment> candidates, bool at_boundary,
                            RuntimePressureSignal pressure) {
    decision_.requested_tier = PreviewTier::kPreview;
    next_ = state_;
    // Pressure accumulates as the maximum of the stored and new level. A signal that arrives away
    // from a boundary is therefore kept until a mode consumes it: stored 1 with new 0 stays 1.
    next_.pressure = std::max(static_cast<std::int32_t>(Level(state_.pressure)),
                              static_cast<std::int32_t>(Level(static_cast<std::int32_t>(pressure))));
    // The early exits below report the tier already on show, so these defaults must be set before
    // them.
    decision_.has_tier = state_.committed;
    decision_.tier = state_.presented_tier;
    if (!at_boundary) return Finish(PreviewPolicyReason::kNoGenerationBoundary);
    // After a commitment, generations must strictly increase. A second call for generation 7
    // changes no tier and does not restart a hold-down. An uncommitted state skips this test, so a
    // selection can be retried.
    if (state_.committed && generation_ <= state_.last_generation)
      return Finish(PreviewPolicyReason::kAlreadyEvaluated);
    next_.last_generation = generation_;
    for (const PreviewCandidateAssessment& candidate : candidates) {
      // The first admitted candidate of a tier wins and later duplicates are ignored. The slots
      // point into the caller's span.
      if (candidate.admitted && IsValidPreviewTier(candidate.tier) &&
          slots_[Index(candidate.tier)] == nullptr) {
        slots_[Index(candidate.tier)] = &candidate;
      }
    }
    // Clears the notice in the next state only; state_ still holds the previous one, which
    // Adaptive reads to recognise a missing target.
    SetNotice(false, MovingTierAvailabilityReason::kAvailable, PreviewTier::kPreview, false);
    if (request_.control_requires_full_quality) return FullQualityControl();
    switch (request_.mode) {
      case static_cast<std::uint32_t>(PreviewPolicyMode::kManual): return Manual();
      case static_cast<std::uint32_t>(PreviewPolicyMode::kMaximumResponsiveness):
        return MaximumResponsiveness();
      case static_cast<std::uint32_t>(PreviewPolicyMode::kMaximumQuality): return MaximumQuality();
      // An unrecognised mode value is treated as adaptive.
      default: return Adaptive();
    }
  }

 private:
  void SetNotice(bool active, MovingTierAvailabilityReason reason, PreviewTier tier, bool substitute) {
    next_.notice_active = active;
    next_.notice_reason = reason;
    next_.notice_tier = tier;
    next_.notice_substitute_admitted = substitute;
  }

  // Selects `presented` and carries it, aiming at `target`, into the next state. Nothing before a
  // selection changes the commitment or the presented tier, so the state's values are the
  // previous ones.
  void Present(PreviewTier presented, PreviewTier target) {
    decision_.has_tier = true;
    decision_.tier = presented;
    decision_.tier_changed = presented != state_.presented_tier || !state_.committed;
    next_.committed = true;
    next_.target_tier = target;
    next_.presented_tier = presented;
  }

  // A commitment: a change restarts the hold-down.
  void Commit(PreviewTier tier) {
    Present(tier, tier);
    // With a hold-down of 5, a change at generation 10 blocks adaptive upgrades until generation
    // 15. Selecting the tier already on show leaves the running hold as it is.
    if (decision_.tier_changed) next_.hold_until_generation = generation_ + thresholds_.hold_down_generations;
  }

  // Copies the notice and state into the decision, so any change to next_ has to happen before
  // this call.
  PreviewPolicyDecision Finish(PreviewPolicyReason reason) {
    decision_.reason = static_cast<std::uint32_t>(reason);
    decision_.notice_active = next_.notice_active;
    decision_.notice_reason = next_.notice_reason;
    decision_.notice_tier = next_.notice_tier;
    decision_.notice_substitute_admitted = next_.notice_substitute_admitted;
    decision_.state = next_;
    return decision_;
  }

  // Overrides the tier for this decision only. The commitment, target, hold-down, promotion floor
  // and pending pressure stay as they were, so the normal mode resumes from them once the control
  // is released.
  PreviewPolicyDecision FullQualityControl() {
    decision_.requested = true;
    decision_.requested_tier = PreviewTier::kFull;
    decision_.requested_available = Filled(slots_, PreviewTier::kFull);
    PreviewPolicyReason reason = PreviewPolicyReason::kControlFullQuality;
    if (decision_.requested_available) {
      decision_.has_tier = true;
      decision_.tier = PreviewTier::kFull;
    } else {
      const bool substitute = Filled(slots_, PreviewTier::kPreview) || Filled(slots_, PreviewTier::kEconomy);
      SetNotice(true, MovingTierAvailabilityReason::kAvailable, PreviewTier::kFull, substitute);
      decision_.substitute_available = substitute;
      decision_.has_tier = substitute;
      // Economy is also the value left here when neither substitute exists; has_tier tells the two
      // cases apart.
      decision_.tier = Filled(slots_, PreviewTier::kPreview) ? PreviewTier::kPreview : PreviewTier::kEconomy;
      reason = PreviewPolicyReason::kTierUnavailable;
    }
    if (decision_.has_tier)
      decision_.tier_changed = decision_.tier != state_.presented_tier || !state_.committed;
    return Finish(reason);
  }

  PreviewPolicyDecision Manual() {
    const PreviewTier wanted = request_.manual_tier;
    decision_.requested = true;
    decision_.requested_tier = wanted;
    decision_.requested_available = Filled(slots_, wanted);
    // A manual choice does not react to pressure, so the pending level is dropped instead of
    // surfacing after a later switch to adaptive.
    next_.pressure = 0;
    if (decision_.requested_available) {
      Commit(wanted);
      return Finish(PreviewPolicyReason::kManual);
    }
    const int wanted_index = Index(wanted);
    std::optional<PreviewTier> found;
    // Substitutes are sought only above the wanted tier, nearest first. If index 0 is wanted and
    // only index 2 is filled, index 2 is taken; if 2 is wanted and missing, nothing is. An invalid
    // negative tier starts the search at 0, and one above 2 searches nothing.
    for (int i = std::max(wanted_index + 1, 0); wanted_index <= 2 && i <= 2 && !found; ++i) {
      if (slots_[i] != nullptr) found = TierAt(i);
    }
    SetNotice(true, MovingTierAvailabilityReason::kAvailable, wanted, found.has_value());
    decision_.substitute_available = found.has_value();
    if (!found) {
      // Without a substitute nothing is committed, so the next state keeps the earlier commitment
      // and presented tier.
      decision_.has_tier = false;
    } else {
      Commit(*found);
    }
    return Finish(PreviewPolicyReason::kManualUnavailable);
  }

  // Only the full tier may stand in for a missing preview tier; an admitted economy candidate is
  // not used.
  PreviewPolicyDecision MaximumResponsiveness() {
    decision_.requested = true;
    decision_.requested_tier = PreviewTier::kPreview;
    next_.pressure = 0;
    if (Filled(slots_, PreviewTier::kPreview)) {
      decision_.requested_available = true;
      Commit(PreviewTier::kPreview);
      return Finish(PreviewPolicyReason::kMaximumResponsiveness);
    }
    decision_.requested_available = false;
    const bool full = Filled(slots_, PreviewTier::kFull);
    SetNotice(true, MovingTierAvailabilityReason::kAvailable, PreviewTier::kPreview, full);
    decision_.substitute_available = full;
    if (full) {
      Commit(PreviewTier::kFull);
    } else {
      decision_.has_tier = false;
    }
    return Finish(PreviewPolicyReason::kTierUnavailable);
  }

  PreviewPolicyDecision MaximumQuality() {
    decision_.requested = true;
    decision_.requested_tier = PreviewTier::kFull;
    decision_.requested_available = Filled(slots_, PreviewTier::kFull);
    next_.pressure = 0;
    if (decision_.requested_available) {
      Commit(PreviewTier::kFull);
      return Finish(PreviewPolicyReason::kMaximumQuality);
    }
    // Quality falls downward, preview before economy, and the notice keeps naming the full tier as
    // the one that was wanted.
    std::optional<PreviewTier> substitute;
    if (Filled(slots_, PreviewTier::kPreview)) {
      substitute = PreviewTier::kPreview;
    } else if (Filled(slots_, PreviewTier::kEconomy)) {
      substitute = PreviewTier::kEconomy;
    }
    SetNotice(true, MovingTierAvailabilityReason::kAvailable, PreviewTier::kFull, substitute.has_value());
    decision_.substitute_available = substitute.has_value();
    if (substitute) {
      Commit(*substitute);
    } else {
      decision_.has_tier = false;
    }
    return Finish(PreviewPolicyReason::kTierUnavailable);
  }

  void RaiseFloorFromFull(const Slots& slots) {
    if (slots[Index(PreviewTier::kFull)] == nullptr) return;
    // Taking the maximum means a smaller new value cannot lower the floor.
    // MeetsFullPromotionTarget compares the floor with accepted samples, so raising it demands
    // more evidence before the full tier qualifies again.
    next_.promotion_floor = std::max(
        next_.promotion_floor,
        NextAdaptiveStableEvidenceFloor(slots[Index(PreviewTier::kFull)]->statistics.accepted_samples));
  }

  // Lets an unprofiled full tier start without evidence when it has generous headroom and no
  // latency flag. Zero samples are enough; otherwise p90 must be within its limit with no recent
  // stalls. Any non-zero promotion floor closes this route.
  bool OptimisticStart(const PreviewCandidateAssessment& full) const {
    const PreviewSampleStatistics& s = full.statistics;
    const bool flagged = full.visible.projected_over_limit || full.visible.observed_over_limit ||
                         full.visible.recent_stalls_over_limit;
    return next_.promotion_floor == 0 && full.generous_full_headroom && s.promotion_floor == 0 &&
           s.confidence == ProfileConfidence::kUnprofiled && !flagged &&
           (s.samples == 0 || (s.p90_ms <= thresholds_.p90_limit_ms && s.recent_stalls == 0));
  }

  // Picks the best candidate first, then takes one of three paths: return to a target that was
  // missing, keep or move the tier on show, or choose afresh when there is no usable presented
  // tier.
  PreviewPolicyDecision Adaptive() {
    Slots slots = slots_;
    slots[Index(PreviewTier::kEconomy)] = nullptr;  // the adaptive policy never selects economy
    const PreviewCandidateAssessment* full = slots[Index(PreviewTier::kFull)];
    const PreviewCandidateAssessment* preview = slots[Index(PreviewTier::kPreview)];
    bool unqualified = false;
    if (preview == nullptr && full == nullptr) {
      SetNotice(true, MovingTierAvailabilityReason::kNoAdmittedMovingDescriptor, PreviewTier::kPreview,
                false);
    }
    // Runs before pressure can raise the floor, so the notice reflects the floor carried in. The
    // substitute flag is true because the full tier will be shown although it does not qualify.
    if (preview == nullptr && full != nullptr &&
        !MeetsFullPromotionTarget(*full, next_.promotion_floor, thresholds_)) {
      SetNotice(true, MovingTierAvailabilityReason::kNoQualifiedMovingTier, PreviewTier::kPreview, true);
      unqualified = true;
    }
    // The floor must rise before full_qualifies is computed, so that pressure already counts
    // against the full tier in this evaluation.
    if (next_.pressure != 0) RaiseFloorFromFull(slots);
    const bool full_qualifies =
        full != nullptr &&
        (OptimisticStart(*full) || MeetsFullPromotionTarget(*full, next_.promotion_floor, thresholds_));
    std::optional<PreviewTier> candidate;
    if (full_qualifies) {
      candidate = PreviewTier::kFull;
    } else if (preview != nullptr) {
      candidate = PreviewTier::kPreview;
    } else if (full != nullptr) {
      // An unqualified full tier is still better than none when no preview candidate is admitted.
      candidate = PreviewTier::kFull;
    }
    if (!candidate) {
      decision_.has_tier = false;
      next_.pressure = 0;
      return Finish(PreviewPolicyReason::kTierUnavailable);
    }
    // Read the level before clearing it; from here on the signal is used once and not carried into
    // the next evaluation.
    const RuntimePressureSignal level = Level(next_.pressure);
    next_.pressure = 0;

    // An active notice means the target may have been replaced by a substitute. Once the target is
    // admitted again it is restored at once, ahead of the hold-down and downgrade checks. Present
    // is used rather than Commit, so the hold-down is not restarted.
    if (state_.committed && state_.notice_active && Filled(slots, state_.target_tier)) {
      Present(state_.target_tier, state_.target_tier);
      return Finish(PreviewPolicyReason::kAdaptiveRetained);
    }

    if (state_.committed && Filled(slots, state_.presented_tier)) {
      const PreviewTier presented = state_.presented_tier;
      std::optional<PreviewPolicyReason> downgrade;
      // The first matching test supplies the reported reason, so the order matters: out of memory,
      // memory pressure, visible stalls, visible latency, then the sampled statistics.
      if (level == RuntimePressureSignal::kOutOfMemory) {
        downgrade = PreviewPolicyReason::kOomDowngrade;
      } else if (level == RuntimePressureSignal::kMemoryPressure) {
        downgrade = PreviewPolicyReason::kPressureDowngrade;
      } else {
        const PreviewCandidateAssessment& p = *slots[Index(presented)];
        if (p.visible.recent_stalls_over_limit) {
          downgrade = PreviewPolicyReason::kVisibleTailDowngrade;
        } else if (p.visible.observed_over_limit) {
          // Requiring a full window of samples keeps a few early stalls from forcing a downgrade.
          downgrade = PreviewPolicyReason::kVisibleLatencyDowngrade;
        } else if (p.statistics.samples >= thresholds_.stall_window &&
                   p.statistics.recent_stalls >= thresholds_.stall_count) {
          // For an unprofiled tier, p90 counts only with samples and generous headroom, which also
          // covers a full tier chosen by OptimisticStart.
          downgrade = PreviewPolicyReason::kTailDowngrade;
        } else if ((p.statistics.confidence != ProfileConfidence::kUnprofiled ||
                    (p.statistics.samples > 0 && p.generous_full_headroom)) &&
                   p.statistics.p90_ms > thresholds_.p90_limit_ms) {
          downgrade = PreviewPolicyReason::kLatencyDowngrade;
        }
      }
      if (!downgrade) {
        // Losing qualification alone does not lower the tier; that takes one of the triggers
        // above. An upgrade waits for the hold: with a hold until 15, generation 14 reports
        // cooldown and 15 upgrades.
        if (Index(presented) >= Index(*candidate)) return Finish(PreviewPolicyReason::kAdaptiveRetained);
        if (generation_ < state_.hold_until_generation) return Finish(PreviewPolicyReason::kAdaptiveCooldown);
        Commit(*candidate);
        return Finish(PreviewPolicyReason::kAdaptiveUpgrade);
      }
      RaiseFloorFromFull(slots);
      std::optional<PreviewTier> lower;
      // Takes the nearest lower admitted tier. The economy slot was emptied in this local copy, so
      // preview is the lowest reachable.
      for (int i = Index(presented) - 1; i >= 0 && !lower; --i) {
        if (slots[i] != nullptr) lower = TierAt(i);
      }
      if (!lower) {
        // The tier stays the same, so Commit would not restart the hold. Setting it here still
        // delays the next upgrade after a failed downgrade.
        next_.hold_until_generation = generation_ + thresholds_.hold_down_generations;
        return Finish(PreviewPolicyReason::kLowestRetained);
      }
      Commit(*lower);
      return Finish(*downgrade);
    }

    PreviewTier target = *candidate;
    PreviewTier presented = *candidate;
    if (state_.committed) {
      // The earlier target is kept although its tier may be missing, with economy raised to
      // preview. If preview is the target and only full is admitted, full is shown and preview
      // stays the target. If full is the target and only preview is admitted, the search finds
      // nothing and the candidate, preview, is shown.
      target = Index(state_.target_tier) < Index(PreviewTier::kPreview) ? PreviewTier::kPreview
                                                                        : state_.target_tier;
      std::optional<PreviewTier> at_or_above;
      for (int i = std::max(Index(target), 0); i <= 2 && !at_or_above; ++i) {
        if (slots[i] != nullptr) at_or_above = TierAt(i);
      }
      presented = at_or_above.value_or(*candidate);
    }
    // Under pressure the choice moves one admitted tier down if there is one. The target follows,
    // so a later evaluation does not jump straight back to the higher tier.
    if (level != RuntimePressureSignal::kNone && Index(presented) > Index(PreviewTier::kEconomy)) {
      for (int i = Index(presented) - 1; i >= 0; --i) {
        if (slots[i] != nullptr) {
          presented = TierAt(i);
          break;
        }
      }
      target = presented;
    }
    Present(presented, target);
    // A temporarily missing tier must not lengthen an existing hold; only a first selection starts
    // a new one.
    next_.hold_until_generation =
        state_.committed ? state_.hold_until_generation : generation_ + thresholds_.hold_down_generations;
    if (!state_.committed) {
      return Finish(unqualified ? PreviewPolicyReason::kTierUnavailable
                                : PreviewPolicyReason::kAdaptiveInitial);
    }
    // Records the missing target so that a later evaluation can restore it through the notice
    // branch above.
    if (!Filled(slots, target)) {
      next_.notice_active = true;
      next_.notice_tier = target;
      next_.notice_substitute_admitted = true;
    }
    return Finish(PreviewPolicyReason::kTierUnavailable);
  }

  const PreviewPolicyRequest& request_;
  const std::uint64_t generation_;
  const AdaptivePreviewPolicyState& state_;
  const AdaptivePreviewThresholds& thresholds_;
  Slots slots_{};
  AdaptivePreviewPolicyState next_;
  PreviewPolicyDecision decision_;
};

}  // namespace

const char* PreviewPolicyReasonWord(std::uint32_t reason) {
  // Indexed by the numeric reason, so the order must follow the values of PreviewPolicyReason; a
  // number past the end yields "unknown".
  static constexpr const char* kWords[] = {
      "no-generation-boundary",
      "already-evaluated",
      "adaptive-initial",
      "adaptive-upgrade",
      "adaptive-retained",
      "adaptive-cooldown",
      "latency-downgrade",
      "tail-downgrade",
      "visible-latency-downgrade",
      "visible-tail-downgrade",
      "pressure-downgrade",
      "oom-downgrade",
      "lowest-retained",
      "tier-unavailable",
      "maximum-quality",
      "maximum-responsiveness",
      "manual",
      "manual-unavailable",
      "control-full-quality",
  };
  return reason < std::size(kWords) ? kWords[reason] : "unknown";
}

PreviewPolicyDecision EvaluatePreviewPolicyAtGenerationBoundary(
    const PreviewPolicyRequest& request, std::span<const PreviewCandidateAssessment> candidates,
    std::uint64_t generation, bool at_boundary, RuntimePressureSignal pressure,
    const AdaptivePreviewPolicyState& state, const AdaptivePreviewThresholds& thresholds) {
  return Evaluation(request, generation, state, thresholds).Run(candidates, at_boundary, pressure);
}

// Sets only the tier, admission and statistics. The visible-latency flags and the headroom flag
// keep their defaults unless the caller fills them in afterwards.
PreviewCandidateAssessment AssessPreviewCandidate(const PreviewProfileRecord& record, bool admitted,
                                                  const AdaptivePreviewThresholds& thresholds) {
  PreviewCandidateAssessment candidate;
  candidate.tier = record.identity.tier;
  candidate.admitted = admitted;
  candidate.statistics = ComputePreviewSampleStatistics(record, thresholds);
  return candidate;
}

// All conditions must hold together, and accepted samples must reach the larger of the two floors:
// with floors 40 and 60, 50 samples are not enough.
bool MeetsFullPromotionTarget(const PreviewCandidateAssessment& candidate, std::uint64_t floor,
                              const AdaptivePreviewThresholds& thresholds) {
  const PreviewSampleStatistics& s = candidate.statistics;
  return s.confidence != ProfileConfidence::kUnprofiled && s.p50_ms <= thresholds.promotion_p50_limit_ms &&
         s.p90_ms <= thresholds.p90_limit_ms && s.p95_ms <= thresholds.promotion_p95_limit_ms &&
         s.recent_stalls < thresholds.stall_count && !candidate.visible.projected_over_limit &&
         s.accepted_samples >= std::max(floor, s.promotion_floor);
}

// True when a higher tier stands in for the one named in the notice, such as full for a missing
// preview. A substitute below the wanted tier answers false.
bool HasAdmittedMovingTierFallUp(const PreviewPolicyDecision& decision) {
  return decision.notice_active && decision.notice_substitute_admitted && decision.has_tier &&
         Index(decision.tier) > Index(decision.notice_tier);
}

}  // namespace quorbelix::inference
