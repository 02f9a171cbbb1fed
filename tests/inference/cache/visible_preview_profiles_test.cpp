/*
 * Checks how measured preview times are sorted, stored and summarised. A sample is first
 * classified by its tier, times and flags; only accepted ones reach a table, which keeps one
 * profile per workload and drops old samples and profiles at its limits. The statistics then read
 * one profile and compare observed and projected times with the default thresholds.
 */
#include "inference/cache/visible_preview_profiles.h"

#include <gtest/gtest.h>

#include <string>

namespace quorbelix::inference {
namespace {

// Acceptance needs the warm mark and the three completion flags set here; without them the table
// tests would store nothing.
VisiblePreviewSample Shown(PreviewTier tier, double admitted_ms, double neural_ms = 0.0,
                           VisiblePreviewWorkload workload = {}) {
  VisiblePreviewSample s;
  s.workload = workload;
  s.tier = tier;
  s.admitted_to_visible_ms = admitted_ms;
  s.neural_ms = neural_ms;
  s.completion_flags = {true, true, true};
  s.warm = true;
  return s;
}

TEST(VisiblePreviewProfilesTest, WorkloadBoundsAreInclusive) {
  // Each bound belongs to the class below it: 2'500'000 pixels stay in the smallest class and one
  // pixel more moves to the next.
  const std::pair<std::uint64_t, VisibleResolutionClass> cases[] = {
      {0, VisibleResolutionClass::kUpTo2_5Mp},       {2'500'000, VisibleResolutionClass::kUpTo2_5Mp},
      {2'500'001, VisibleResolutionClass::kUpTo5Mp}, {5'000'000, VisibleResolutionClass::kUpTo5Mp},
      {9'000'000, VisibleResolutionClass::kUpTo9Mp}, {9'000'001, VisibleResolutionClass::kOver9Mp},
  };
  for (const auto& [pixels, expected] : cases) {
    EXPECT_EQ(ClassifyVisiblePreviewWorkload(pixels, false, false).resolution, expected) << pixels;
  }
  const VisiblePreviewWorkload w = ClassifyVisiblePreviewWorkload(1, true, true);
  EXPECT_EQ(w.transfer, VisibleTransferClass::kNonlinear);
  EXPECT_EQ(w.temporal, VisibleTemporalClass::kEnabled);
}

TEST(VisiblePreviewProfilesTest, SampleClassification) {
  struct Case {
    const char* name;
    void (*mutate)(VisiblePreviewSample&);
    VisibleSampleDisposition expected;
  };
  // The cases also fix the edges and the order of the checks. A change time of -1 is allowed while
  // -2 is invalid, and a decoded cache hit is reported even when an interruption is set too.
  const Case cases[] = {
      {"plain", [](VisiblePreviewSample&) {}, VisibleSampleDisposition::kAccepted},
      {"change -1", [](VisiblePreviewSample& s) { s.change_to_visible_ms = -1; },
       VisibleSampleDisposition::kAccepted},
      {"change -2", [](VisiblePreviewSample& s) { s.change_to_visible_ms = -2; },
       VisibleSampleDisposition::kInvalid},
      {"negative neural", [](VisiblePreviewSample& s) { s.neural_ms = -0.5; },
       VisibleSampleDisposition::kInvalid},
      {"tier 3", [](VisiblePreviewSample& s) { s.tier = static_cast<PreviewTier>(3); },
       VisibleSampleDisposition::kInvalid},
      {"hit beats interruption",
       [](VisiblePreviewSample& s) {
         s.decoded_cache_hit = true;
         s.interruptions[1] = true;
       },
       VisibleSampleDisposition::kDecodedCacheHit},
      {"not warm", [](VisiblePreviewSample& s) { s.warm = false; },
       VisibleSampleDisposition::kColdOrAnalysis},
      {"analysis", [](VisiblePreviewSample& s) { s.cold_or_analysis = true; },
       VisibleSampleDisposition::kColdOrAnalysis},
      {"degraded", [](VisiblePreviewSample& s) { s.interruptions[3] = true; },
       VisibleSampleDisposition::kIncomplete},
      {"not current", [](VisiblePreviewSample& s) { s.completion_flags[2] = false; },
       VisibleSampleDisposition::kIncomplete},
  };
  for (const Case& c : cases) {
    VisiblePreviewSample s = Shown(PreviewTier::kPreview, 100, 50);
    c.mutate(s);
    EXPECT_EQ(ClassifyVisiblePreviewSample(s), c.expected) << c.name;
    // A fresh table per case shows that a refused sample does not even create an empty profile.
    VisiblePreviewProfileTable table;
    EXPECT_EQ(AddVisiblePreviewSample(table, s), c.expected) << c.name;
    EXPECT_EQ(table.profiles.size(), c.expected == VisibleSampleDisposition::kAccepted ? 1u : 0u) << c.name;
  }
}

TEST(VisiblePreviewProfilesTest, StoresNonNeuralTimeAndKeepsTheNewest32) {
  VisiblePreviewProfileTable table;
  // The neural time of 150 exceeds the total of 100, so the stored remainder is clamped to 0
  // instead of becoming -50.
  AddVisiblePreviewSample(table, Shown(PreviewTier::kFull, 100, 150));
  ASSERT_EQ(table.profiles.size(), 1u);
  EXPECT_EQ(table.profiles[0].samples[0].non_neural_ms, 0.0);
  EXPECT_EQ(table.profiles[0].use_sequence, 2u) << "a table made with counter 0 numbers its profiles first";
  // Together with the sample above this makes 33, one over the limit, so the one with 100 ms is
  // dropped and 101 becomes the front. The last one stores 132 - 40 = 92.
  for (int i = 1; i <= 32; ++i) AddVisiblePreviewSample(table, Shown(PreviewTier::kFull, 100 + i, 40));
  ASSERT_EQ(table.profiles[0].samples.size(), 32u);
  EXPECT_EQ(table.profiles[0].samples.front().admitted_to_visible_ms, 101.0);
  EXPECT_EQ(table.profiles[0].samples.back().non_neural_ms, 92.0);
}

TEST(VisiblePreviewProfilesTest, The17thWorkloadEvictsTheLeastRecentlyStamped) {
  VisiblePreviewProfileTable table;
  table.next_use_sequence = 1;
  std::vector<VisiblePreviewWorkload> workloads;
  for (int r = 0; r < 4; ++r) {
    for (int t = 0; t < 2; ++t) {
      for (int p = 0; p < 2; ++p) {
        workloads.push_back({static_cast<VisibleResolutionClass>(r), static_cast<VisibleTransferClass>(t),
                             static_cast<VisibleTemporalClass>(p)});
      }
    }
  }
  for (const VisiblePreviewWorkload& w : workloads)
    AddVisiblePreviewSample(table, Shown(PreviewTier::kPreview, 1, 0, w));
  // Adding to an existing profile renews its stamp, so workloads[1] is now the oldest and is the
  // one the next new workload pushes out.
  AddVisiblePreviewSample(table, Shown(PreviewTier::kPreview, 1, 0, workloads[0]));  // refresh the oldest
  // Resolution 7 lies outside the 0 to 3 used above, so it counts as a 17th workload and is stored
  // under its own key.
  const VisiblePreviewWorkload invalid_class{static_cast<VisibleResolutionClass>(7), {}, {}};
  AddVisiblePreviewSample(table, Shown(PreviewTier::kPreview, 1, 0, invalid_class));
  ASSERT_EQ(table.profiles.size(), 16u);
  EXPECT_NE(FindVisiblePreviewProfile(table, workloads[0]), nullptr);
  EXPECT_EQ(FindVisiblePreviewProfile(table, workloads[1]), nullptr);
  EXPECT_NE(FindVisiblePreviewProfile(table, invalid_class), nullptr);
}

TEST(VisiblePreviewProfilesTest, StatisticsAndTheirThreeWarnings) {
  const AdaptivePreviewThresholds t;
  VisiblePreviewProfile profile;
  // Fills the profile directly, past classification and the limit of 32, so the non-neural time
  // has to be clamped here as well.
  const auto add = [&](PreviewTier tier, double admitted, double neural) {
    profile.samples.push_back({tier, admitted, std::max(0.0, admitted - neural)});
  };
  add(PreviewTier::kFull, 300, 100);
  add(PreviewTier::kFull, 300, 100);
  add(PreviewTier::kPreview, 120, 100);
  // The non-neural times are 200, 200 and 20 over both tiers, with a p90 of 200; adding the neural
  // p90 of 300 projects 500. The observed p90 uses the two full samples alone.
  VisiblePreviewStatistics s = ComputeVisiblePreviewStatistics(profile, PreviewTier::kFull, 300, t);
  EXPECT_EQ(s.confidence, ProfileConfidence::kProvisional)
      << "two full samples and one preview sample are three";
  EXPECT_EQ(s.non_neural_p90_ms, 200.0);
  EXPECT_EQ(s.projected_tier_p90_ms, 500.0);
  EXPECT_TRUE(s.projected_over_limit);
  EXPECT_EQ(s.tier_sample_count, 2u);
  EXPECT_EQ(s.observed_tier_p90_ms, 300.0);
  EXPECT_FALSE(s.observed_over_limit);

  // With no economy samples the observed values are 0, but a projection is still possible because
  // non-neural times are pooled over the tiers: 200 + 0 = 200.
  s = ComputeVisiblePreviewStatistics(profile, PreviewTier::kEconomy, -5, t);
  EXPECT_EQ(s.tier_sample_count, 0u);
  EXPECT_EQ(s.observed_tier_p90_ms, 0.0);
  EXPECT_EQ(s.projected_tier_p90_ms, 200.0) << "a negative neural p90 counts as 0";
  EXPECT_FALSE(s.projected_over_limit || s.observed_over_limit || s.recent_stalls_over_limit);

  profile.samples.clear();
  // Seven samples at 500 ms raise no warning and the eighth does, so the warning depends on the
  // sample count as well as on the p90.
  for (int i = 0; i < 7; ++i) add(PreviewTier::kPreview, 500, 100);
  EXPECT_FALSE(ComputeVisiblePreviewStatistics(profile, PreviewTier::kPreview, 0, t).observed_over_limit);
  add(PreviewTier::kPreview, 500, 100);
  EXPECT_TRUE(ComputeVisiblePreviewStatistics(profile, PreviewTier::kPreview, 0, t).observed_over_limit);

  profile.samples.clear();
  for (const double v : {100.0, 100.0, 700.0, 100.0, 700.0, 700.0}) add(PreviewTier::kPreview, v, 0);
  s = ComputeVisiblePreviewStatistics(profile, PreviewTier::kPreview, 0, t);
  EXPECT_EQ(s.recent_tier_stalls, 3u);
  EXPECT_TRUE(s.recent_stalls_over_limit);
  // Removing the two oldest leaves 700, 100, 700, 700: the same three slow samples, now too few in
  // total to be judged.
  profile.samples.erase(profile.samples.begin(), profile.samples.begin() + 2);
  s = ComputeVisiblePreviewStatistics(profile, PreviewTier::kPreview, 0, t);
  EXPECT_EQ(s.recent_tier_stalls, 0u) << "fewer tier samples than the window count no stalls";
  EXPECT_FALSE(s.recent_stalls_over_limit);
}

}  // namespace
}  // namespace quorbelix::inference
