/*
 * Runs the preview tier policy on hand-built candidates, states and pressure signals and checks
 * the decision that comes back. Small builders supply the inputs, and a table of scenarios gives
 * for each row the expected reason, the tier and optional further checks. One test evaluates each
 * row from its own state and then requires that each reason value has come up at least once. The
 * other tests cover what the table leaves out: a state fed from one decision into the next, the
 * promotion target called directly, a first commitment with generous headroom, and the assessment
 * built from a profile record.
 */
#include "inference/cache/preview_policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quorbelix::inference {
namespace {

constexpr PreviewTier kE = PreviewTier::kEconomy;
constexpr PreviewTier kP = PreviewTier::kPreview;
constexpr PreviewTier kF = PreviewTier::kFull;

// Evidence that qualifies for full: 100 ms at each percentile and stable confidence. The window
// count stops at 32 while the accepted count runs on, so Fast(38) has 32 samples but 38 accepted
// ones. Promotion floors count the accepted ones.
PreviewSampleStatistics Fast(std::uint64_t accepted = 10) {
  PreviewSampleStatistics s;
  s.samples = std::min<std::uint64_t>(accepted, 32);
  s.accepted_samples = accepted;
  s.confidence = ProfileConfidence::kStable;
  s.p50_ms = s.p90_ms = s.p95_ms = 100;
  return s;
}

// With the default statistics the candidate has no evidence, which is enough to start on preview
// but does not qualify full.
PreviewCandidateAssessment Candidate(PreviewTier tier, PreviewSampleStatistics statistics = {}) {
  PreviewCandidateAssessment c;
  c.tier = tier;
  c.admitted = true;
  c.statistics = statistics;
  return c;
}

// A committed state with nothing pending, since target and presented tier agree. The defaults
// leave the next evaluation free: the last generation, 1, differs from the table's 10, and a hold
// until 0 has run out. At generation 10 a hold until 10 allows an upgrade, whereas a hold until 11
// still blocks it.
AdaptivePreviewPolicyState Presenting(PreviewTier tier, std::uint64_t last_generation = 1,
                                      std::uint64_t hold_until = 0) {
  AdaptivePreviewPolicyState s;
  s.committed = true;
  s.target_tier = s.presented_tier = tier;
  s.last_generation = last_generation;
  s.hold_until_generation = hold_until;
  return s;
}

// The defaults describe adaptive mode at a boundary in generation 10 without pressure, so a row
// names only what differs.
struct Scenario {
  std::string name;
  std::vector<PreviewCandidateAssessment> candidates;
  AdaptivePreviewPolicyState state;
  PreviewPolicyReason reason = PreviewPolicyReason::kNoGenerationBoundary;
  bool has_tier = false;
  PreviewTier tier = kP;
  // A raw number rather than an enum, so a row can also pass 9, which must act like 0.
  std::uint32_t mode = 0;
  PreviewTier manual = kP;
  bool full_quality = false;
  // Holds set by a decision end eight generations later, hence the 18 in several checks.
  std::uint64_t generation = 10;
  bool at_boundary = true;
  RuntimePressureSignal pressure = RuntimePressureSignal::kNone;
  std::function<void(const PreviewPolicyDecision&)> check = {};
};

std::vector<Scenario> Scenarios() {
  // Only the 90th percentile is raised; the 95th stays at 100, so the latency downgrade can't come
  // from it.
  PreviewSampleStatistics slow = Fast();
  slow.p90_ms = 400;
  PreviewSampleStatistics stalling = Fast();
  stalling.recent_stalls = 3;
  PreviewCandidateAssessment visible_slow = Candidate(kF, Fast());
  visible_slow.visible.observed_over_limit = true;
  PreviewCandidateAssessment visible_stalls = Candidate(kF, Fast());
  visible_stalls.visible.recent_stalls_over_limit = true;
  // Both flags are set to pin the order: the stalls decide the reason, not the slow latency.
  visible_stalls.visible.observed_over_limit = true;
  PreviewCandidateAssessment not_admitted = Candidate(kP);
  not_admitted.admitted = false;
  // Preview is presented while full is still the target, with a notice showing.
  AdaptivePreviewPolicyState noticed = Presenting(kP);
  noticed.target_tier = kF;
  noticed.notice_active = true;

  using R = PreviewPolicyReason;
  using S = RuntimePressureSignal;
  return {
      {.name = "outside a boundary only the pressure moves",
       .candidates = {Candidate(kP)},
       .state = Presenting(kF),
       .reason = R::kNoGenerationBoundary,
       .has_tier = true,
       .tier = kF,
       .at_boundary = false,
       .pressure = S::kMemoryPressure,
       .check =
           [](const PreviewPolicyDecision& d) {
             // The memory signal raises the stored level to 1, while the last generation stays 1
             // although the call passed 10: outside a boundary the generation isn't used up.
             EXPECT_EQ(d.state.pressure, 1);
             EXPECT_EQ(d.state.last_generation, 1u);
           }},
      {.name = "the same generation twice",
       .candidates = {Candidate(kP)},
       .state = Presenting(kF, 10),
       .reason = R::kAlreadyEvaluated,
       .has_tier = true,
       .tier = kF},
      {.name = "fresh: preview while full is unprofiled",
       .candidates = {Candidate(kF), Candidate(kP)},
       .reason = R::kAdaptiveInitial,
       .has_tier = true,
       .tier = kP,
       .check =
           [](const PreviewPolicyDecision& d) {
             EXPECT_TRUE(d.tier_changed);
             // Generation 10 plus a hold-down of 8.
             EXPECT_EQ(d.state.hold_until_generation, 18u);
             EXPECT_FALSE(d.notice_active);
           }},
      {.name = "upgrade once the hold-down has run out",
       .candidates = {Candidate(kF, Fast()), Candidate(kP)},
       .state = Presenting(kP, 1, 10),
       .reason = R::kAdaptiveUpgrade,
       .has_tier = true,
       .tier = kF,
       .check = [](const PreviewPolicyDecision& d) { EXPECT_EQ(d.state.hold_until_generation, 18u); }},
      {.name = "upgrade due during the hold-down",
       .candidates = {Candidate(kF, Fast()), Candidate(kP)},
       .state = Presenting(kP, 1, 11),
       .reason = R::kAdaptiveCooldown,
       .has_tier = true,
       .tier = kP},
      {.name = "full kept",
       .candidates = {Candidate(kF, Fast()), Candidate(kP)},
       .state = Presenting(kF),
       .reason = R::kAdaptiveRetained,
       .has_tier = true,
       .tier = kF},
      {.name = "a target admitted again is resumed",
       .candidates = {Candidate(kF, Fast()), Candidate(kP)},
       .state = noticed,
       .reason = R::kAdaptiveRetained,
       .has_tier = true,
       .tier = kF,
       .check =
           [](const PreviewPolicyDecision& d) {
             EXPECT_TRUE(d.tier_changed);
             // An ordinary upgrade would have set 18 here.
             EXPECT_EQ(d.state.hold_until_generation, 0u) << "a resumption keeps the hold-down";
           }},
      {.name = "slow full",
       .candidates = {Candidate(kF, slow), Candidate(kP)},
       .state = Presenting(kF),
       .reason = R::kLatencyDowngrade,
       .has_tier = true,
       .tier = kP,
       .check = [](const PreviewPolicyDecision& d) { EXPECT_EQ(d.state.promotion_floor, 18u); }},
      {.name = "stalling full",
       .candidates = {Candidate(kF, stalling), Candidate(kP)},
       .state = Presenting(kF),
       .reason = R::kTailDowngrade,
       .has_tier = true,
       .tier = kP},
      {.name = "visibly slow full",
       .candidates = {visible_slow, Candidate(kP)},
       .state = Presenting(kF),
       .reason = R::kVisibleLatencyDowngrade,
       .has_tier = true,
       .tier = kP},
      {.name = "visibly stalling full",
       .candidates = {visible_stalls, Candidate(kP)},
       .state = Presenting(kF),
       .reason = R::kVisibleTailDowngrade,
       .has_tier = true,
       .tier = kP},
      {.name = "memory pressure",
       .candidates = {Candidate(kF, Fast(30)), Candidate(kP)},
       .state = Presenting(kF),
       .reason = R::kPressureDowngrade,
       .has_tier = true,
       .tier = kP,
       .pressure = S::kMemoryPressure,
       .check =
           [](const PreviewPolicyDecision& d) {
             // The floor counts accepted samples, not generations: full's 30 plus 8. The row with
             // the slow full can't tell the two apart, as both are 10 there.
             EXPECT_EQ(d.state.promotion_floor, 38u);
             // Acting on the pressure at a boundary uses it up.
             EXPECT_EQ(d.state.pressure, 0);
           }},
      {.name = "out of memory",
       .candidates = {Candidate(kF, Fast()), Candidate(kP)},
       .state = Presenting(kF),
       .reason = R::kOomDowngrade,
       .has_tier = true,
       .tier = kP,
       .pressure = S::kOutOfMemory},
      {.name = "out of memory with nothing lower",
       .candidates = {Candidate(kP), Candidate(kE)},
       .state = Presenting(kP, 1, 3),
       .reason = R::kLowestRetained,
       .has_tier = true,
       .tier = kP,
       .pressure = S::kOutOfMemory,
       .check =
           [](const PreviewPolicyDecision& d) {
             // Economy is admitted, yet adaptive mode does not step down to it, so preview stays.
             // The hold is still renewed, from 3 to 10 + 8 = 18.
             EXPECT_FALSE(d.tier_changed);
             EXPECT_EQ(d.state.hold_until_generation, 18u);
           }},
      {.name = "nothing admitted",
       .candidates = {not_admitted},
       .reason = R::kTierUnavailable,
       .has_tier = false,
       .check =
           [](const PreviewPolicyDecision& d) {
             EXPECT_TRUE(d.notice_active);
             EXPECT_EQ(d.notice_reason, MovingTierAvailabilityReason::kNoAdmittedMovingDescriptor);
             EXPECT_FALSE(HasAdmittedMovingTierFallUp(d));
           }},
      {.name = "only an unqualified full",
       .candidates = {Candidate(kF)},
       .reason = R::kTierUnavailable,
       .has_tier = true,
       .tier = kF,
       .check =
           [](const PreviewPolicyDecision& d) {
             // Full is used although it has not qualified, because nothing else is admitted. The
             // notice names preview, the tier that is lacking, and full counts as a fall-up
             // because it lies above it.
             EXPECT_EQ(d.notice_reason, MovingTierAvailabilityReason::kNoQualifiedMovingTier);
             EXPECT_EQ(d.notice_tier, kP);
             EXPECT_TRUE(d.notice_substitute_admitted);
             EXPECT_TRUE(HasAdmittedMovingTierFallUp(d));
             EXPECT_EQ(d.state.notice_reason, d.notice_reason);
           }},
      {.name = "only economy, adaptive",
       .candidates = {Candidate(kE)},
       .reason = R::kTierUnavailable,
       .has_tier = false},
      {.name = "mode 9 is adaptive",
       .candidates = {Candidate(kE)},
       .reason = R::kTierUnavailable,
       .has_tier = false,
       .mode = 9},
      {.name = "maximum quality",
       .candidates = {Candidate(kF), Candidate(kP)},
       .state = Presenting(kP),
       .reason = R::kMaximumQuality,
       .has_tier = true,
       .tier = kF,
       .mode = 1},
      {.name = "maximum quality falls to economy",
       .candidates = {Candidate(kE)},
       .reason = R::kTierUnavailable,
       .has_tier = true,
       .tier = kE,
       .mode = 1,
       .check =
           [](const PreviewPolicyDecision& d) {
             // The mode asks for full, which isn't there. Economy stands in for it but lies below
             // full, so this substitute is no fall-up.
             EXPECT_TRUE(d.requested);
             EXPECT_FALSE(d.requested_available);
             EXPECT_EQ(d.notice_tier, kF);
             EXPECT_FALSE(HasAdmittedMovingTierFallUp(d));
           }},
      {.name = "maximum responsiveness",
       .candidates = {Candidate(kF), Candidate(kP)},
       .reason = R::kMaximumResponsiveness,
       .has_tier = true,
       .tier = kP,
       .mode = 2,
       .pressure = S::kOutOfMemory,
       .check = [](const PreviewPolicyDecision& d) { EXPECT_EQ(d.state.pressure, 0); }},
      {.name = "maximum responsiveness never takes economy",
       .candidates = {Candidate(kE)},
       .reason = R::kTierUnavailable,
       .has_tier = false,
       .mode = 2},
      {.name = "manual economy",
       .candidates = {Candidate(kE)},
       .reason = R::kManual,
       .has_tier = true,
       .tier = kE,
       .mode = 3,
       .manual = kE},
      {.name = "manual preview with only full",
       .candidates = {Candidate(kF)},
       .reason = R::kManualUnavailable,
       .has_tier = true,
       .tier = kF,
       .mode = 3,
       .check =
           [](const PreviewPolicyDecision& d) {
             // The substitute lies above the chosen tier. The next row shows the other direction:
             // a manual full is not replaced by preview.
             EXPECT_EQ(d.notice_tier, kP);
             EXPECT_TRUE(d.notice_substitute_admitted);
             EXPECT_TRUE(HasAdmittedMovingTierFallUp(d));
           }},
      {.name = "manual full with nothing above",
       .candidates = {Candidate(kP)},
       .reason = R::kManualUnavailable,
       .has_tier = false,
       .mode = 3,
       .manual = kF},
      {.name = "full-quality control",
       .candidates = {Candidate(kF), Candidate(kP)},
       .state = Presenting(kP),
       .reason = R::kControlFullQuality,
       .has_tier = true,
       .tier = kF,
       .full_quality = true,
       .pressure = S::kMemoryPressure,
       .check =
           [](const PreviewPolicyDecision& d) {
             // The change is measured against the preview tier in the state, which itself stays as
             // it was.
             EXPECT_TRUE(d.tier_changed);
             EXPECT_EQ(d.state.presented_tier, kP) << "the override commits nothing";
             EXPECT_EQ(d.state.pressure, 1) << "the override keeps the pressure level";
           }},
      {.name = "full-quality control with only preview",
       .candidates = {Candidate(kP)},
       .reason = R::kTierUnavailable,
       .has_tier = true,
       .tier = kP,
       .full_quality = true,
       .check =
           [](const PreviewPolicyDecision& d) {
             EXPECT_EQ(d.notice_tier, kF);
             EXPECT_FALSE(d.state.committed);
           }},
  };
}

TEST(PreviewPolicyTest, EveryReasonFromItsScenario) {
  // One flag for each reason value from 0 to 18. A new reason needs a larger size here and a
  // scenario that yields it.
  std::vector<bool> seen(19, false);
  for (const Scenario& s : Scenarios()) {
    const PreviewPolicyRequest request{s.mode, s.manual, s.full_quality};
    const PreviewPolicyDecision d = EvaluatePreviewPolicyAtGenerationBoundary(
        request, s.candidates, s.generation, s.at_boundary, s.pressure, s.state, {});
    EXPECT_EQ(d.reason, static_cast<std::uint32_t>(s.reason))
        << s.name << ": " << PreviewPolicyReasonWord(d.reason);
    EXPECT_EQ(d.has_tier, s.has_tier) << s.name;
    if (s.has_tier) {
      EXPECT_EQ(d.tier, s.tier) << s.name;
    }
    // Decision and state must agree on the notice in each row, since the state is what the next
    // evaluation receives.
    EXPECT_EQ(d.notice_active, d.state.notice_active) << s.name;
    if (s.check) s.check(d);
    seen[d.reason] = true;
  }
  for (std::uint32_t r = 0; r < seen.size(); ++r) EXPECT_TRUE(seen[r]) << PreviewPolicyReasonWord(r);
}

// Memory pressure with 30 accepted samples sets the floor to 38. At 37 full must stay out, and at
// 38 it returns.
TEST(PreviewPolicyTest, FullReturnsOnlyAfterEightMoreFastSamples) {
  const PreviewPolicyRequest adaptive;
  std::vector<PreviewCandidateAssessment> c = {Candidate(kF, Fast(30)), Candidate(kP, Fast())};
  PreviewPolicyDecision d = EvaluatePreviewPolicyAtGenerationBoundary(
      adaptive, c, 10, true, RuntimePressureSignal::kMemoryPressure, Presenting(kF), {});
  ASSERT_EQ(d.reason, static_cast<std::uint32_t>(PreviewPolicyReason::kPressureDowngrade));
  ASSERT_EQ(d.state.promotion_floor, 38u);
  // Past 10 + 8, so a hold-down can't be what blocks the upgrade.
  std::uint64_t generation = 30;
  for (const std::uint64_t accepted : {std::uint64_t{37}, std::uint64_t{38}}) {
    c[0].statistics = Fast(accepted);
    // The returned state goes back in, which carries the floor from call to call. An upgrade as
    // the final reason also shows that the round with 37 stayed on preview, as full would
    // otherwise already be presented and merely be retained.
    d = EvaluatePreviewPolicyAtGenerationBoundary(adaptive, c, generation++, true,
                                                  RuntimePressureSignal::kNone, d.state, {});
  }
  EXPECT_EQ(d.tier, kF);
  EXPECT_EQ(d.reason, static_cast<std::uint32_t>(PreviewPolicyReason::kAdaptiveUpgrade));

  PreviewCandidateAssessment only_full = Candidate(kF, Fast(37));
  // The floor passed as an argument is 0 in these calls, so the one in the statistics decides. It
  // is inclusive: 37 fails, 38 passes.
  only_full.statistics.promotion_floor = 38;
  EXPECT_FALSE(MeetsFullPromotionTarget(only_full, 0, {})) << "the profile's own floor counts too";
  only_full.statistics.accepted_samples = 38;
  EXPECT_TRUE(MeetsFullPromotionTarget(only_full, 0, {}));
  // A projected visible latency over the limit blocks full even though the sample count now
  // suffices.
  only_full.visible.projected_over_limit = true;
  EXPECT_FALSE(MeetsFullPromotionTarget(only_full, 0, {}));
}

// Without the headroom flag the same two candidates start on preview, as in the fresh row of the
// table.
TEST(PreviewPolicyTest, GenerousHeadroomStartsOnFullWithoutEvidence) {
  PreviewCandidateAssessment full = Candidate(kF);
  full.generous_full_headroom = true;
  const std::vector<PreviewCandidateAssessment> c = {full, Candidate(kP)};
  const PreviewPolicyDecision d =
      EvaluatePreviewPolicyAtGenerationBoundary({}, c, 1, true, RuntimePressureSignal::kNone, {}, {});
  EXPECT_EQ(d.tier, kF);
  EXPECT_EQ(d.reason, static_cast<std::uint32_t>(PreviewPolicyReason::kAdaptiveInitial));
  // Full has no samples here, so the floor becomes 0 + 8 = 8.
  const PreviewPolicyDecision pressured =
      EvaluatePreviewPolicyAtGenerationBoundary({}, c, 1, true, RuntimePressureSignal::kOutOfMemory, {}, {});
  EXPECT_EQ(pressured.tier, kP) << "pressure on a first commitment steps down and raises the floor";
  EXPECT_EQ(pressured.state.promotion_floor, 8u);
}

TEST(PreviewPolicyTest, AssessCandidateCarriesTheRecord) {
  PreviewProfileRecord record;
  record.identity.tier = kF;
  // Equal samples make the 90th percentile 120 however it is computed.
  for (int i = 0; i < 3; ++i) record.samples.push_back({120, -1});
  record.accepted_sample_count = 3;
  const PreviewCandidateAssessment c = AssessPreviewCandidate(record, true, {});
  EXPECT_EQ(c.tier, kF);
  EXPECT_TRUE(c.admitted);
  EXPECT_EQ(c.statistics.p90_ms, 120);
  EXPECT_EQ(c.visible, VisiblePreviewStatistics{});
  // Three samples with a headroom of -1 do not count as generous.
  EXPECT_FALSE(c.generous_full_headroom);
  EXPECT_STREQ(PreviewPolicyReasonWord(19), "unknown");
}

}  // namespace
}  // namespace quorbelix::inference
