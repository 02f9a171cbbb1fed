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

PreviewSampleStatistics Fast(std::uint64_t accepted = 10) {
  PreviewSampleStatistics s;
  s.samples = std::min<std::uint64_t>(accepted, 32);
  s.accepted_samples = accepted;
  s.confidence = ProfileConfidence::kStable;
  s.p50_ms = s.p90_ms = s.p95_ms = 100;
  return s;
}

PreviewCandidateAssessment Candidate(PreviewTier tier, PreviewSampleStatistics statistics = {}) {
  PreviewCandidateAssessment c;
  c.tier = tier;
  c.admitted = true;
  c.statistics = statistics;
  return c;
}

AdaptivePreviewPolicyState Presenting(PreviewTier tier, std::uint64_t last_generation = 1,
                                      std::uint64_t hold_until = 0) {
  AdaptivePreviewPolicyState s;
  s.committed = true;
  s.target_tier = s.presented_tier = tier;
  s.last_generation = last_generation;
  s.hold_until_generation = hold_until;
  return s;
}

struct Scenario {
  std::string name;
  std::vector<PreviewCandidateAssessment> candidates;
  AdaptivePreviewPolicyState state;
  PreviewPolicyReason reason;
  bool has_tier;
  PreviewTier tier;
  std::uint32_t mode = 0;
  PreviewTier manual = kP;
  bool full_quality = false;
  std::uint64_t generation = 10;
  bool at_boundary = true;
  RuntimePressureSignal pressure = RuntimePressureSignal::kNone;
  std::function<void(const PreviewPolicyDecision&)> check = {};
};

std::vector<Scenario> Scenarios() {
  PreviewSampleStatistics slow = Fast();
  slow.p90_ms = 400;
  PreviewSampleStatistics stalling = Fast();
  stalling.recent_stalls = 3;
  PreviewCandidateAssessment visible_slow = Candidate(kF, Fast());
  visible_slow.visible.observed_over_limit = true;
  PreviewCandidateAssessment visible_stalls = Candidate(kF, Fast());
  visible_stalls.visible.recent_stalls_over_limit = true;
  visible_stalls.visible.observed_over_limit = true;
  PreviewCandidateAssessment not_admitted = Candidate(kP);
  not_admitted.admitted = false;
  AdaptivePreviewPolicyState noticed = Presenting(kP);
  noticed.target_tier = kF;
  noticed.notice_active = true;

  return {
      {"outside a boundary only the pressure moves",
       {Candidate(kP)},
       Presenting(kF),
       PreviewPolicyReason::kNoGenerationBoundary,
       true,
       kF,
       0,
       kP,
       false,
       10,
       false,
       RuntimePressureSignal::kMemoryPressure,
       [](const PreviewPolicyDecision& d) {
         EXPECT_EQ(d.state.pressure, 1);
         EXPECT_EQ(d.state.last_generation, 1u);
       }},
      {"the same generation twice",
       {Candidate(kP)},
       Presenting(kF, 10),
       PreviewPolicyReason::kAlreadyEvaluated,
       true,
       kF},
      {"fresh: preview while full is unprofiled",
       {Candidate(kF), Candidate(kP)},
       {},
       PreviewPolicyReason::kAdaptiveInitial,
       true,
       kP,
       0,
       kP,
       false,
       10,
       true,
       RuntimePressureSignal::kNone,
       [](const PreviewPolicyDecision& d) {
         EXPECT_TRUE(d.tier_changed);
         EXPECT_EQ(d.state.hold_until_generation, 18u);
         EXPECT_FALSE(d.notice_active);
       }},
      {"upgrade once the hold-down has run out",
       {Candidate(kF, Fast()), Candidate(kP)},
       Presenting(kP, 1, 10),
       PreviewPolicyReason::kAdaptiveUpgrade,
       true,
       kF,
       0,
       kP,
       false,
       10,
       true,
       RuntimePressureSignal::kNone,
       [](const PreviewPolicyDecision& d) { EXPECT_EQ(d.state.hold_until_generation, 18u); }},
      {"upgrade due during the hold-down",
       {Candidate(kF, Fast()), Candidate(kP)},
       Presenting(kP, 1, 11),
       PreviewPolicyReason::kAdaptiveCooldown,
       true,
       kP},
      {"full kept",
       {Candidate(kF, Fast()), Candidate(kP)},
       Presenting(kF),
       PreviewPolicyReason::kAdaptiveRetained,
       true,
       kF},
      {"a target admitted again is resumed",
       {Candidate(kF, Fast()), Candidate(kP)},
       noticed,
       PreviewPolicyReason::kAdaptiveRetained,
       true,
       kF,
       0,
       kP,
       false,
       10,
       true,
       RuntimePressureSignal::kNone,
       [](const PreviewPolicyDecision& d) {
         EXPECT_TRUE(d.tier_changed);
         EXPECT_EQ(d.state.hold_until_generation, 0u) << "a resumption keeps the hold-down";
       }},
      {"slow full",
       {Candidate(kF, slow), Candidate(kP)},
       Presenting(kF),
       PreviewPolicyReason::kLatencyDowngrade,
       true,
       kP,
       0,
       kP,
       false,
       10,
       true,
       RuntimePressureSignal::kNone,
       [](const PreviewPolicyDecision& d) { EXPECT_EQ(d.state.promotion_floor, 18u); }},
      {"stalling full",
       {Candidate(kF, stalling), Candidate(kP)},
       Presenting(kF),
       PreviewPolicyReason::kTailDowngrade,
       true,
       kP},
      {"visibly slow full",
       {visible_slow, Candidate(kP)},
       Presenting(kF),
       PreviewPolicyReason::kVisibleLatencyDowngrade,
       true,
       kP},
      {"visibly stalling full",
       {visible_stalls, Candidate(kP)},
       Presenting(kF),
       PreviewPolicyReason::kVisibleTailDowngrade,
       true,
       kP},
      {"memory pressure",
       {Candidate(kF, Fast(30)), Candidate(kP)},
       Presenting(kF),
       PreviewPolicyReason::kPressureDowngrade,
       true,
       kP,
       0,
       kP,
       false,
       10,
       true,
       RuntimePressureSignal::kMemoryPressure,
       [](const PreviewPolicyDecision& d) {
         EXPECT_EQ(d.state.promotion_floor, 38u);
         EXPECT_EQ(d.state.pressure, 0);
       }},
      {"out of memory",
       {Candidate(kF, Fast()), Candidate(kP)},
       Presenting(kF),
       PreviewPolicyReason::kOomDowngrade,
       true,
       kP,
       0,
       kP,
       false,
       10,
       true,
       RuntimePressureSignal::kOutOfMemory},
      {"out of memory with nothing lower",
       {Candidate(kP), Candidate(kE)},
       Presenting(kP, 1, 3),
       PreviewPolicyReason::kLowestRetained,
       true,
       kP,
       0,
       kP,
       false,
       10,
       true,
       RuntimePressureSignal::kOutOfMemory,
       [](const PreviewPolicyDecision& d) {
         EXPECT_FALSE(d.tier_changed);
         EXPECT_EQ(d.state.hold_until_generation, 18u);
       }},
      {"nothing admitted",
       {not_admitted},
       {},
       PreviewPolicyReason::kTierUnavailable,
       false,
       kP,
       0,
       kP,
       false,
       10,
       true,
       RuntimePressureSignal::kNone,
       [](const PreviewPolicyDecision& d) {
         EXPECT_TRUE(d.notice_active);
         EXPECT_EQ(d.notice_reason, MovingTierAvailabilityReason::kNoAdmittedMovingDescriptor);
         EXPECT_FALSE(HasAdmittedMovingTierFallUp(d));
       }},
      {"only an unqualified full",
       {Candidate(kF)},
       {},
       PreviewPolicyReason::kTierUnavailable,
       true,
       kF,
       0,
       kP,
       false,
       10,
       true,
       RuntimePressureSignal::kNone,
       [](const PreviewPolicyDecision& d) {
         EXPECT_EQ(d.notice_reason, MovingTierAvailabilityReason::kNoQualifiedMovingTier);
         EXPECT_EQ(d.notice_tier, kP);
         EXPECT_TRUE(d.notice_substitute_admitted);
         EXPECT_TRUE(HasAdmittedMovingTierFallUp(d));
         EXPECT_EQ(d.state.notice_reason, d.notice_reason);
       }},
      {"only economy, adaptive", {Candidate(kE)}, {}, PreviewPolicyReason::kTierUnavailable, false, kP},
      {"mode 9 is adaptive", {Candidate(kE)}, {}, PreviewPolicyReason::kTierUnavailable, false, kP, 9},
      {"maximum quality",
       {Candidate(kF), Candidate(kP)},
       Presenting(kP),
       PreviewPolicyReason::kMaximumQuality,
       true,
       kF,
       1},
      {"maximum quality falls to economy",
       {Candidate(kE)},
       {},
       PreviewPolicyReason::kTierUnavailable,
       true,
       kE,
       1,
       kP,
       false,
       10,
       true,
       RuntimePressureSignal::kNone,
       [](const PreviewPolicyDecision& d) {
         EXPECT_TRUE(d.requested);
         EXPECT_FALSE(d.requested_available);
         EXPECT_EQ(d.notice_tier, kF);
         EXPECT_FALSE(HasAdmittedMovingTierFallUp(d));
       }},
      {"maximum responsiveness",
       {Candidate(kF), Candidate(kP)},
       {},
       PreviewPolicyReason::kMaximumResponsiveness,
       true,
       kP,
       2,
       kP,
       false,
       10,
       true,
       RuntimePressureSignal::kOutOfMemory,
       [](const PreviewPolicyDecision& d) { EXPECT_EQ(d.state.pressure, 0); }},
      {"maximum responsiveness never takes economy",
       {Candidate(kE)},
       {},
       PreviewPolicyReason::kTierUnavailable,
       false,
       kP,
       2},
      {"manual economy", {Candidate(kE)}, {}, PreviewPolicyReason::kManual, true, kE, 3, kE},
      {"manual preview with only full",
       {Candidate(kF)},
       {},
       PreviewPolicyReason::kManualUnavailable,
       true,
       kF,
       3,
       kP,
       false,
       10,
       true,
       RuntimePressureSignal::kNone,
       [](const PreviewPolicyDecision& d) {
         EXPECT_EQ(d.notice_tier, kP);
         EXPECT_TRUE(d.notice_substitute_admitted);
         EXPECT_TRUE(HasAdmittedMovingTierFallUp(d));
       }},
      {"manual full with nothing above",
       {Candidate(kP)},
       {},
       PreviewPolicyReason::kManualUnavailable,
       false,
       kP,
       3,
       kF},
      {"full-quality control",
       {Candidate(kF), Candidate(kP)},
       Presenting(kP),
       PreviewPolicyReason::kControlFullQuality,
       true,
       kF,
       0,
       kP,
       true,
       10,
       true,
       RuntimePressureSignal::kMemoryPressure,
       [](const PreviewPolicyDecision& d) {
         EXPECT_TRUE(d.tier_changed);
         EXPECT_EQ(d.state.presented_tier, kP) << "the override commits nothing";
         EXPECT_EQ(d.state.pressure, 1) << "the override keeps the pressure level";
       }},
      {"full-quality control with only preview",
       {Candidate(kP)},
       {},
       PreviewPolicyReason::kTierUnavailable,
       true,
       kP,
       0,
       kP,
       true,
       10,
       true,
       RuntimePressureSignal::kNone,
       [](const PreviewPolicyDecision& d) {
         EXPECT_EQ(d.notice_tier, kF);
         EXPECT_FALSE(d.state.committed);
       }},
  };
}

TEST(PreviewPolicyTest, EveryReasonFromItsScenario) {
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
    EXPECT_EQ(d.notice_active, d.state.notice_active) << s.name;
    if (s.check) s.check(d);
    seen[d.reason] = true;
  }
  for (std::uint32_t r = 0; r < seen.size(); ++r) EXPECT_TRUE(seen[r]) << PreviewPolicyReasonWord(r);
}

TEST(PreviewPolicyTest, FullReturnsOnlyAfterEightMoreFastSamples) {
  const PreviewPolicyRequest adaptive;
  std::vector<PreviewCandidateAssessment> c = {Candidate(kF, Fast(30)), Candidate(kP, Fast())};
  PreviewPolicyDecision d = EvaluatePreviewPolicyAtGenerationBoundary(
      adaptive, c, 10, true, RuntimePressureSignal::kMemoryPressure, Presenting(kF), {});
  ASSERT_EQ(d.reason, static_cast<std::uint32_t>(PreviewPolicyReason::kPressureDowngrade));
  ASSERT_EQ(d.state.promotion_floor, 38u);
  std::uint64_t generation = 30;
  for (const std::uint64_t accepted : {std::uint64_t{37}, std::uint64_t{38}}) {
    c[0].statistics = Fast(accepted);
    d = EvaluatePreviewPolicyAtGenerationBoundary(adaptive, c, generation++, true,
                                                  RuntimePressureSignal::kNone, d.state, {});
  }
  EXPECT_EQ(d.tier, kF);
  EXPECT_EQ(d.reason, static_cast<std::uint32_t>(PreviewPolicyReason::kAdaptiveUpgrade));

  PreviewCandidateAssessment only_full = Candidate(kF, Fast(37));
  only_full.statistics.promotion_floor = 38;
  EXPECT_FALSE(MeetsFullPromotionTarget(only_full, 0, {})) << "the profile's own floor counts too";
  only_full.statistics.accepted_samples = 38;
  EXPECT_TRUE(MeetsFullPromotionTarget(only_full, 0, {}));
  only_full.visible.projected_over_limit = true;
  EXPECT_FALSE(MeetsFullPromotionTarget(only_full, 0, {}));
}

TEST(PreviewPolicyTest, GenerousHeadroomStartsOnFullWithoutEvidence) {
  PreviewCandidateAssessment full = Candidate(kF);
  full.generous_full_headroom = true;
  const std::vector<PreviewCandidateAssessment> c = {full, Candidate(kP)};
  const PreviewPolicyDecision d =
      EvaluatePreviewPolicyAtGenerationBoundary({}, c, 1, true, RuntimePressureSignal::kNone, {}, {});
  EXPECT_EQ(d.tier, kF);
  EXPECT_EQ(d.reason, static_cast<std::uint32_t>(PreviewPolicyReason::kAdaptiveInitial));
  const PreviewPolicyDecision pressured =
      EvaluatePreviewPolicyAtGenerationBoundary({}, c, 1, true, RuntimePressureSignal::kOutOfMemory, {}, {});
  EXPECT_EQ(pressured.tier, kP) << "pressure on a first commitment steps down and raises the floor";
  EXPECT_EQ(pressured.state.promotion_floor, 8u);
}

TEST(PreviewPolicyTest, AssessCandidateCarriesTheRecord) {
  PreviewProfileRecord record;
  record.identity.tier = kF;
  for (int i = 0; i < 3; ++i) record.samples.push_back({120, -1});
  record.accepted_sample_count = 3;
  const PreviewCandidateAssessment c = AssessPreviewCandidate(record, true, {});
  EXPECT_EQ(c.tier, kF);
  EXPECT_TRUE(c.admitted);
  EXPECT_EQ(c.statistics.p90_ms, 120);
  EXPECT_EQ(c.visible, VisiblePreviewStatistics{});
  EXPECT_FALSE(c.generous_full_headroom);
  EXPECT_STREQ(PreviewPolicyReasonWord(19), "unknown");
}

}  // namespace
}  // namespace quorbelix::inference
