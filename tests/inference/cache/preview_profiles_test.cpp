/*
 * Pins down how passive preview samples become per-identity profiles and how those profiles are
 * summarised. A sample passes identity validation and classification, then lands in the database
 * record for its identity, which holds a bounded window of latencies, lifetime counters and a use
 * stamp for eviction. Statistics are then computed from a record without a database, so many tests
 * build records directly and skip the stamping step. Boundary values are chosen in pairs, one on
 * each side of a limit, so shifting a limit by one breaks a test.
 */
#include "inference/cache/preview_profiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/inference/cache/preview_profile_fixtures.h"

namespace quorbelix::inference {
namespace {

using testing::Accepted;
using testing::Pressure;
using testing::ValidIdentity;

// NaN compares false with everything, so a plain range check written as a rejection would let it
// through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Labels may hold up to 160 bytes, and an empty one passes only when the field is optional.
// Separators, a double dot and control bytes including 0x7f are refused, yet bytes above 0x7f
// pass, so UTF-8 text is allowed. A colon is refused after a single leading letter, as in a drive
// prefix, but "1:digit" passes because its first character is a digit.
TEST(PreviewProfilesTest, SafeLabelRules) {
  struct Case {
    std::string text;
    bool required;
    bool safe;
  };
  const Case cases[] = {
      {"", true, false},
      {"", false, true},
      {std::string(160, 'x'), true, true},
      {std::string(161, 'x'), true, false},
      {"a/b", true, false},
      {"a\\b", true, false},
      {"a..b", true, false},
      {"a.b", true, true},
      {"C:drive", true, false},
      {"1:digit", true, true},
      {"x:y", true, false},
      {std::string("tab\t"), true, false},
      {std::string("del\x7f"), true, false},
      {std::string("utf\xc3\xa9"), true, true},
      {"with blank", true, true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeIdentityLabel(c.text, c.required), c.safe) << c.text;
}

// Validation reports one message, so both the order of checks and the exact wording are part of
// the contract.
TEST(PreviewProfilesTest, IdentityValidationNamesTheFirstFailure) {
  struct Case {
    const char* name;
    void (*mutate)(PreviewProfileIdentity&);
    const char* message;
  };
  const Case cases[] = {
      {"tier", [](PreviewProfileIdentity& id) { id.tier = static_cast<PreviewTier>(3); },
       "preview profile tier is invalid"},
      {"device", [](PreviewProfileIdentity& id) { id.device_id = -1; },
       "preview profile device index must be non-negative"},
      {"policy", [](PreviewProfileIdentity& id) { id.policy_version.clear(); },
       "unsafe or missing profile identity field: policy_version"},
      {"context", [](PreviewProfileIdentity& id) { id.operating_context_identity = "a/b"; },
       "unsafe or missing profile identity field: operating_context_identity"},
      {"device memory is checked last",
       [](PreviewProfileIdentity& id) {
         // Two fields are broken at once to fix the order: the required device memory class must
         // be reported ahead of the driver identity.
         id.device_memory_class.clear();
         id.driver_identity = "a..b";
       },
       "unsafe or missing profile identity field: device_memory_class"},
      {"driver", [](PreviewProfileIdentity& id) { id.driver_identity = "a..b"; },
       "unsafe profile driver identity"},
      {"sha 63", [](PreviewProfileIdentity& id) { id.provider_artifact_sha256 = std::string(63, 'a'); },
       "provider identities must be empty or SHA-256 values"},
      {"sha 65", [](PreviewProfileIdentity& id) { id.provider_configuration_sha256 = std::string(65, 'a'); },
       "provider identities must be empty or SHA-256 values"},
      {"sha non-hex", [](PreviewProfileIdentity& id) { id.provider_artifact_sha256 = std::string(64, 'g'); },
       "provider identities must be empty or SHA-256 values"},
  };
  for (const Case& c : cases) {
    // Each case mutates a fresh valid identity, so the reported failure can come from that
    // mutation alone.
    PreviewProfileIdentity id = ValidIdentity();
    c.mutate(id);
    // The non-empty start value shows that a failure overwrites old text and, further down, that
    // success clears it.
    std::string error = "stale";
    EXPECT_FALSE(ValidatePreviewProfileIdentity(id, &error)) << c.name;
    EXPECT_EQ(error, c.message) << c.name;
  }
  PreviewProfileIdentity upper = ValidIdentity();
  // Upper-case hex digits count as a SHA-256 value, and the driver identity may be empty, unlike
  // the required labels.
  upper.provider_artifact_sha256 = std::string(64, 'F');
  upper.driver_identity.clear();
  std::string error = "stale";
  EXPECT_TRUE(ValidatePreviewProfileIdentity(upper, &error));
  EXPECT_EQ(error, "");
}

// The checks run in a fixed order, and these cases carry conflicting flags to expose it. Latency
// must be finite and not negative, though -0.0 compares equal to zero and passes. Known headroom
// above 1 is invalid.
TEST(PreviewProfilesTest, SampleClassification) {
  struct Case {
    const char* name;
    PassivePreviewSample sample;
    SampleDisposition expected;
  };
  // A NaN latency would normally make a sample invalid, but an out-of-memory event may have no
  // usable timing and must still be counted.
  PassivePreviewSample nan_pressure = Pressure(RuntimePressureSignal::kOutOfMemory);
  nan_pressure.neural_latency_ms = kNaN;
  PassivePreviewSample hit = Accepted(10);
  // With both flags set the cache hit wins over the cold start.
  hit.cache_hit = true;
  hit.cold_start = true;
  PassivePreviewSample cold = Accepted(10);
  cold.cold_start = true;
  PassivePreviewSample interrupted = Accepted(10);
  // One interruption flag is enough to make the sample incomplete, even though completed is still
  // true.
  interrupted.interruptions[2] = true;
  PassivePreviewSample unfinished = Accepted(10);
  unfinished.completed = false;
  const Case cases[] = {
      {"pressure with NaN latency", nan_pressure, SampleDisposition::kPressureEvent},
      {"pressure 7", Pressure(static_cast<RuntimePressureSignal>(7)), SampleDisposition::kInvalid},
      {"headroom -1", Accepted(10, -1.0), SampleDisposition::kAccepted},
      {"headroom -0.5", Accepted(10, -0.5), SampleDisposition::kInvalid},
      {"headroom 1.5", Accepted(10, 1.5), SampleDisposition::kInvalid},
      {"latency -0", Accepted(-0.0, 0.5), SampleDisposition::kAccepted},
      {"latency negative", Accepted(-1.0), SampleDisposition::kInvalid},
      {"latency infinite", Accepted(std::numeric_limits<double>::infinity()), SampleDisposition::kInvalid},
      {"cache hit before cold", hit, SampleDisposition::kCacheHit},
      {"cold", cold, SampleDisposition::kColdStart},
      {"interrupted", interrupted, SampleDisposition::kIncomplete},
      {"not completed", unfinished, SampleDisposition::kIncomplete},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyPassivePreviewSample(c.sample), c.expected) << c.name;
}

TEST(PreviewProfilesTest, PressureRaisesTheFloorOfFullProfilesOnly) {
  // Both tiers get the same samples, so the differing floor can only come from the tier.
  for (const PreviewTier tier : {PreviewTier::kFull, PreviewTier::kPreview}) {
    PreviewProfileRecord record;
    record.identity = ValidIdentity(tier);
    // Five accepted samples set the count from which the floor is derived: 5 + 8 = 13.
    for (int i = 0; i < 5; ++i) RecordPassivePreviewSample(record, Accepted(100));
    PassivePreviewSample oom = Pressure(RuntimePressureSignal::kOutOfMemory);
    oom.neural_latency_ms = kNaN;
    EXPECT_EQ(RecordPassivePreviewSample(record, oom), SampleDisposition::kPressureEvent);
    EXPECT_EQ(RecordPassivePreviewSample(record, Pressure(RuntimePressureSignal::kMemoryPressure)),
              SampleDisposition::kPressureEvent);
    EXPECT_EQ(record.out_of_memory, 1u);
    EXPECT_EQ(record.memory_pressure, 1u);
    // Pressure events raise their own counters but never enter the latency window, so it still
    // holds the five accepted samples.
    EXPECT_EQ(record.samples.size(), 5u);
    // The second event leaves the floor at 13 because no sample was accepted between the two. A
    // preview-tier record keeps its floor at 0.
    EXPECT_EQ(record.promotion_not_before_accepted_sample_count, tier == PreviewTier::kFull ? 13u : 0u);
  }
}

TEST(PreviewProfilesTest, InvalidSamplesAndIdentitiesLeaveTheDatabaseUntouched) {
  PreviewProfileDatabase db;
  std::string error;
  ASSERT_EQ(AddPassivePreviewSample(db, ValidIdentity(), Accepted(50), &error), SampleDisposition::kAccepted);
  // A full copy lets the last check catch any change, including a moved stamp or an added record,
  // not just altered samples.
  const PreviewProfileDatabase before = db;
  EXPECT_EQ(
      AddPassivePreviewSample(db, ValidIdentity(), Pressure(static_cast<RuntimePressureSignal>(7)), &error),
      SampleDisposition::kInvalid);
  EXPECT_EQ(error, "passive preview sample is invalid");
  // The full-tier identity has no record yet, so this also proves that a rejected sample does not
  // create an empty one.
  EXPECT_EQ(AddPassivePreviewSample(db, ValidIdentity(PreviewTier::kFull), Accepted(kNaN), &error),
            SampleDisposition::kInvalid);
  EXPECT_EQ(error, "passive preview sample is invalid");
  PreviewProfileIdentity bad = ValidIdentity();
  bad.device_id = -3;
  EXPECT_EQ(AddPassivePreviewSample(db, bad, Accepted(50), &error), SampleDisposition::kInvalid);
  EXPECT_EQ(error, "preview profile device index must be non-negative");
  EXPECT_EQ(db, before);
}

TEST(PreviewProfilesTest, WindowKeepsTheNewest32AndCountsEverySample) {
  PreviewProfileDatabase db;
  // Latencies run from 0 to 32, which is one more than the window holds. The sample with latency 0
  // drops out, leaving 1 at the front and 32 at the back, while the accepted count still reaches
  // 33. The null error pointer is allowed.
  for (int i = 0; i < 33; ++i) AddPassivePreviewSample(db, ValidIdentity(), Accepted(i), nullptr);
  const PreviewProfileRecord* record = FindPreviewProfile(db, ValidIdentity());
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->samples.size(), 32u);
  EXPECT_EQ(record->samples.front().neural_latency_ms, 1.0);
  EXPECT_EQ(record->samples.back().neural_latency_ms, 32.0);
  EXPECT_EQ(record->accepted_sample_count, 33u);

  PreviewProfileRecord saturated;
  saturated.identity = ValidIdentity();
  // At its limit the lifetime counter stays put instead of wrapping, which would make a long-lived
  // profile look new.
  saturated.accepted_sample_count = kAdaptiveCounterLimit;
  RecordPassivePreviewSample(saturated, Accepted(1));
  EXPECT_EQ(saturated.accepted_sample_count, kAdaptiveCounterLimit);
}

TEST(PreviewProfilesTest, The33rdIdentityEvictsTheLeastRecentlyStamped) {
  PreviewProfileDatabase db;
  // Fills the database to its capacity of 32, with stamps rising from m0 to m31.
  for (int i = 0; i < 32; ++i)
    AddPassivePreviewSample(db, ValidIdentity(PreviewTier::kPreview, "m" + std::to_string(i)), Accepted(1),
                            nullptr);
  // m0 is the oldest stamp but holds many samples; refreshing m1 does not save m0.
  for (int i = 0; i < 20; ++i) RecordPassivePreviewSample(db.profiles[0], Accepted(1));
  // Going through the database restamps m1, leaving m0 as the oldest when the next identity
  // arrives.
  AddPassivePreviewSample(db, ValidIdentity(PreviewTier::kPreview, "m1"), Accepted(1), nullptr);
  AddPassivePreviewSample(db, ValidIdentity(PreviewTier::kPreview, "new"), Accepted(1), nullptr);
  ASSERT_EQ(db.profiles.size(), 32u);
  EXPECT_EQ(FindPreviewProfile(db, ValidIdentity(PreviewTier::kPreview, "m0")), nullptr);
  // Removal keeps the order of the survivors, so m1 moves to the front and the new record is
  // appended.
  EXPECT_EQ(db.profiles.front().identity.model_identity, "m1");
  EXPECT_EQ(db.profiles.back().identity.model_identity, "new");
  // The newest record holds the last stamp handed out, one below the next.
  EXPECT_EQ(db.profiles.back().use_sequence + 1, db.next_use_sequence);
}

TEST(PreviewProfilesTest, StampsAreRenumberedByAgeWhenTheCounterRunsOut) {
  // Zero and the limit are both treated as a spent counter, and both must lead to the same
  // renumbering.
  for (const std::uint64_t next : {std::uint64_t{0}, kAdaptiveCounterLimit}) {
    PreviewProfileDatabase db;
    for (const char* model : {"a", "b", "c"}) {
      AddPassivePreviewSample(db, ValidIdentity(PreviewTier::kPreview, model), Accepted(1), nullptr);
    }
    // The stamps disagree with the storage order, so renumbering by position would fail. By age, b
    // (50) becomes 1, c (60) becomes 2 and a (70) becomes 3. The sample for b then takes stamp 4,
    // and the counter moves on to 5.
    db.profiles[0].use_sequence = 70;
    db.profiles[1].use_sequence = 50;
    db.profiles[2].use_sequence = 60;
    db.next_use_sequence = next;
    AddPassivePreviewSample(db, ValidIdentity(PreviewTier::kPreview, "b"), Accepted(1), nullptr);
    EXPECT_EQ(db.profiles[0].use_sequence, 3u);
    EXPECT_EQ(db.profiles[1].use_sequence, 4u) << "the sample's record takes the stamp after the count";
    EXPECT_EQ(db.profiles[2].use_sequence, 2u);
    EXPECT_EQ(db.next_use_sequence, 5u);
  }
}

// Feeds the latencies oldest first through the normal recording path, so window order and counters
// match real use. The order matters, because stall filtering looks at neighbouring samples.
PreviewProfileRecord RecordOf(const std::vector<double>& latencies, double headroom = -1.0) {
  PreviewProfileRecord record;
  record.identity = ValidIdentity();
  for (const double latency : latencies) RecordPassivePreviewSample(record, Accepted(latency, headroom));
  return record;
}

// High latencies are dropped from the percentiles only when they are isolated; three close
// together count as real slowness and stay. In the ten-sample case with three stalls, p50 remains
// 100 while p90 reaches 2000. With two spread stalls both are removed and p90 falls back to 100.
TEST(PreviewProfilesTest, StatisticsFilterIsolatedStallsOnly) {
  struct Case {
    const char* name;
    std::vector<double> window;
    double p50, p90, p95;
    // A stall still counts as recent after it has been filtered out, so the two numbers are
    // separate: a lone 5000 gives removed 0 and recent 1.
    std::uint64_t removed, recent;
    ProfileConfidence confidence;
  };
  const Case cases[] = {
      {"one sample is never filtered", {5000}, 5000, 5000, 5000, 0, 1, ProfileConfidence::kUnprofiled},
      {"two samples are never filtered", {100, 5000}, 100, 5000, 5000, 0, 1, ProfileConfidence::kUnprofiled},
      {"an isolated stall is dropped",
       {100, 100, 100, 100, 2000},
       100,
       100,
       100,
       1,
       1,
       ProfileConfidence::kProvisional},
      {"three high values share a window",
       {500, 500, 500, 100, 100},
       500,
       500,
       500,
       0,
       3,
       ProfileConfidence::kProvisional},
      {"three stalls in one window are real",
       {100, 100, 100, 100, 100, 100, 2000, 2000, 100, 2000},
       100,
       2000,
       2000,
       0,
       3,
       ProfileConfidence::kStable},
      {"two stalls in five are dropped",
       {100, 100, 100, 100, 100, 100, 2000, 100, 2000, 100},
       100,
       100,
       100,
       2,
       2,
       ProfileConfidence::kStable},
  };
  for (const Case& c : cases) {
    const PreviewSampleStatistics s =
        ComputePreviewSampleStatistics(RecordOf(c.window), AdaptivePreviewThresholds{});
    EXPECT_EQ(s.p50_ms, c.p50) << c.name;
    EXPECT_EQ(s.p90_ms, c.p90) << c.name;
    EXPECT_EQ(s.p95_ms, c.p95) << c.name;
    EXPECT_EQ(s.isolated_stalls_removed, c.removed) << c.name;
    EXPECT_EQ(s.recent_stalls, c.recent) << c.name;
    EXPECT_EQ(s.confidence, c.confidence) << c.name;
    // The sample count covers the whole window, including the stalls left out of the percentiles.
    EXPECT_EQ(s.samples, c.window.size()) << c.name;
  }
}

TEST(PreviewProfilesTest, ConfidenceHeadroomAndAbsentProfiles) {
  // Twenty samples reach mature and nineteen do not, while seven are still provisional.
  EXPECT_EQ(ComputePreviewSampleStatistics(RecordOf(std::vector<double>(20, 1)), {}).confidence,
            ProfileConfidence::kMature);
  EXPECT_EQ(ComputePreviewSampleStatistics(RecordOf(std::vector<double>(19, 1)), {}).confidence,
            ProfileConfidence::kStable);
  EXPECT_EQ(ComputePreviewSampleStatistics(RecordOf(std::vector<double>(7, 1)), {}).confidence,
            ProfileConfidence::kProvisional);

  PreviewProfileRecord known = RecordOf({1, 1}, 0.75);
  // The minimum is taken across the window, so 0.75, 0.75 and 0.25 give 0.25.
  RecordPassivePreviewSample(known, Accepted(1, 0.25));
  PreviewSampleStatistics s = ComputePreviewSampleStatistics(known, {});
  EXPECT_TRUE(s.headroom_known);
  EXPECT_EQ(s.minimum_headroom, 0.25);
  // One sample with unknown headroom makes the whole window unknown and resets the minimum to 0,
  // since a partial minimum could overstate the room left.
  RecordPassivePreviewSample(known, Accepted(1, -1.0));
  s = ComputePreviewSampleStatistics(known, {});
  EXPECT_FALSE(s.headroom_known);
  EXPECT_EQ(s.minimum_headroom, 0.0);

  PreviewProfileRecord counted = RecordOf({1, 2});
  // The counters are copied from the record, not derived from the window, which holds just two
  // samples here.
  counted.accepted_sample_count = 40;
  counted.promotion_not_before_accepted_sample_count = 48;
  s = ComputePreviewSampleStatistics(counted, {});
  EXPECT_EQ(s.accepted_samples, 40u);
  EXPECT_EQ(s.promotion_floor, 48u);
  // A record without samples yields default statistics, so callers need no special case for it.
  EXPECT_EQ(ComputePreviewSampleStatistics(PreviewProfileRecord{}, {}), PreviewSampleStatistics{});
}

// The floor is the count plus 8, capped at the limit: limit - 9 gives limit - 1, and limit - 8
// lands exactly on it. For the largest 64-bit value the plain sum would wrap round to 7, so the
// cap has to hold before the addition can overflow.
TEST(PreviewProfilesTest, EvidenceFloorSaturates) {
  EXPECT_EQ(NextAdaptiveStableEvidenceFloor(5), 13u);
  EXPECT_EQ(NextAdaptiveStableEvidenceFloor(kAdaptiveCounterLimit - 9), kAdaptiveCounterLimit - 1);
  EXPECT_EQ(NextAdaptiveStableEvidenceFloor(kAdaptiveCounterLimit - 8), kAdaptiveCounterLimit);
  EXPECT_EQ(NextAdaptiveStableEvidenceFloor(std::numeric_limits<std::uint64_t>::max()),
            kAdaptiveCounterLimit);
}

// Values outside an enumeration still give a printable word, but the fallback differs by type:
// "unknown" for the availability reason and "invalid" for confidence.
TEST(PreviewProfilesTest, EnumerationWords) {
  EXPECT_STREQ(ToString(MovingTierAvailabilityReason::kNoQualifiedMovingTier), "no-qualified-moving-tier");
  EXPECT_STREQ(ToString(static_cast<MovingTierAvailabilityReason>(3)), "unknown");
  EXPECT_STREQ(ToString(ProfileConfidence::kMature), "mature");
  EXPECT_STREQ(ToString(static_cast<ProfileConfidence>(-1)), "invalid");
  EXPECT_STREQ(ToString(VisibleResolutionClass::kUpTo2_5Mp), "up-to-2.5mp");
  EXPECT_STREQ(ToString(VisibleTransferClass::kNonlinear), "nonlinear");
  EXPECT_STREQ(ToString(VisibleTemporalClass::kEnabled), "enabled");
}

}  // namespace
}  // namespace quorbelix::inference
