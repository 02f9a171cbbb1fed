/*
 * These tests drive the operating context cache with a fake system whose readings and clock are
 * plain fields, so sharing, expiry and invalidation are checked without waiting in real time. A
 * read of the cache either shares the stored snapshot or runs the queries for a new one, and a
 * snapshot is later judged by its age and validity. The identity checks rebuild the expected hash
 * independently from its parts. The last test pins the exact text of the decoder's diagnostic
 * line, which carries the same context values.
 */
#include "inference/liveportrait/mlx_operating_context.h"

#include <gtest/gtest.h>

#include <chrono>

#include "inference/liveportrait/mlx_decode_diagnostic.h"

namespace quorbelix::inference {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr std::uint64_t kGiB = 1ULL << 30;

// The fixed state after the memory class (the table of per-class states), then the other
// four values, one FNV-1a step each.
std::uint64_t IdentityFromClassState(std::uint64_t state, std::uint64_t power, std::uint64_t low_power,
                                     std::uint64_t thermal, std::uint64_t valid) {
  // The order of the list is part of the identity: each step mixes the value into the state before
  // multiplying modulo 2^64, so the same values in another order hash differently.
  for (const std::uint64_t value : {power, low_power, thermal, valid}) {
    state ^= value;
    state *= 0x100000001b3ULL;
  }
  // 0 and 1 both become 1, so an identity is never 0.
  return state <= 1 ? 1 : state;
}

// The query and clock functions capture `this`, so the object must stay in place and outlive each
// cache built from it. A changed field is seen at the next capture, not in a snapshot already
// taken.
struct FakeSystem {
  steady_clock::time_point now{nanoseconds(5'000'000'000)};
  std::uint64_t memory = 10 * kGiB;
  MlxPowerSource power = MlxPowerSource::kAc;
  std::function<void()> during_capture;

  MlxOperatingContextQueries Queries() {
    MlxOperatingContextQueries queries;
    queries.available_memory_bytes = [this] { return memory; };
    queries.power_source = [this] {
      // The exchange empties the hook before running it, so it fires for one capture only. Left in
      // place, it would invalidate the repeated capture too.
      if (during_capture) std::exchange(during_capture, nullptr)();
      return power;
    };
    queries.low_power_mode = [] { return false; };
    queries.thermal_state = [] { return MlxThermalState::kNominal; };
    return queries;
  }
  MlxOperatingContextClock Clock() {
    return [this] { return now; };
  }
};

TEST(MlxOperatingContextTest, ASnapshotIsSharedForUnderOneSecondThenCapturedAgain) {
  FakeSystem system;
  MlxOperatingContextCache cache(system.Queries(), system.Clock());
  const MlxOperatingContextSnapshot first = cache.Current();
  EXPECT_TRUE(first.valid);
  EXPECT_EQ(first.capture_number, 1u);
  system.now += std::chrono::milliseconds(500);
  EXPECT_EQ(cache.Current().capture_number, 1u);
  // Now 1200 ms after the capture but only 700 ms after the last read: age counts from the
  // capture, and reading a snapshot does not extend its life.
  system.now += std::chrono::milliseconds(700);
  const MlxOperatingContextSnapshot second = cache.Current();
  EXPECT_EQ(second.capture_number, 2u);
  EXPECT_EQ(second.capture_time, system.now);
  const MlxOperatingContextStatistics statistics = cache.Statistics();
  EXPECT_EQ(statistics.captures, 2u);
  // One query per capture; the shared read at 500 ms asked the system nothing.
  EXPECT_EQ(statistics.power_source_queries, 2u);
  EXPECT_EQ(statistics.capture_number, 2u);
}

TEST(MlxOperatingContextTest, ACaptureOverlappingAnInvalidationIsDiscardedAndTakenAgain) {
  FakeSystem system;
  MlxOperatingContextCache cache(system.Queries(), system.Clock());
  // The hook calls back into the cache on the same thread, from inside Current(). A cache that
  // held a non-recursive lock across its queries, and took it again to invalidate, would hang
  // here.
  system.during_capture = [&cache] { cache.InvalidateForMemoryPressure(); };
  const MlxOperatingContextSnapshot snapshot = cache.Current();
  EXPECT_EQ(snapshot.pressure_epoch, 1u);
  // The discarded capture counts in the statistics (2) but uses up no capture number (1).
  EXPECT_EQ(snapshot.capture_number, 1u);
  const MlxOperatingContextStatistics statistics = cache.Statistics();
  EXPECT_EQ(statistics.captures, 2u);
  EXPECT_EQ(statistics.memory_pressure_invalidations, 1u);
  // An invalidation forgets the cached snapshot at once.
  cache.InvalidateForMemoryPressure();
  // The clock has not moved, so only the invalidation can explain the new number.
  EXPECT_EQ(cache.Current().capture_number, 2u);
}

TEST(MlxOperatingContextTest, IdentitiesFollowTheMemoryClassesAndValidity) {
  FakeSystem system;
  system.memory = 4 * kGiB;
  MlxOperatingContextCache at_limit(system.Queries(), system.Clock());
  // Exactly 4 GiB still falls in the lower class; one byte more, below, starts from another class
  // state. The arguments 1, 0, 1, 1 are mains power, low power mode off, nominal thermal state and
  // valid.
  EXPECT_EQ(at_limit.Current().identity, IdentityFromClassState(0x44bd2ad473ccf5e6ULL, 1, 0, 1, 1));
  system.memory = 4 * kGiB + 1;
  MlxOperatingContextCache above(system.Queries(), system.Clock());
  const MlxOperatingContextSnapshot on_mains = above.Current();
  EXPECT_EQ(on_mains.identity, IdentityFromClassState(0x44bd29d473ccf433ULL, 1, 0, 1, 1));

  MlxOperatingContextQueries no_power = system.Queries();
  // A query that is not set reads as unknown and makes the whole snapshot invalid. In the expected
  // identity, power and validity both drop from 1 to 0 while the memory class state stays.
  no_power.power_source = nullptr;
  MlxOperatingContextCache unknown(no_power, system.Clock());
  const MlxOperatingContextSnapshot snapshot = unknown.Current();
  EXPECT_EQ(snapshot.power_source, MlxPowerSource::kUnknown);
  EXPECT_FALSE(snapshot.valid);
  EXPECT_NE(snapshot.identity, on_mains.identity);
  EXPECT_EQ(snapshot.identity, IdentityFromClassState(0x44bd29d473ccf433ULL, 0, 0, 1, 0));
}

TEST(MlxOperatingContextTest, ObservationAgeAndState) {
  FakeSystem system;
  MlxOperatingContextCache cache(system.Queries(), system.Clock());
  const MlxOperatingContextSnapshot snapshot = cache.Current();
  struct Case {
    std::int64_t after_ns;
    std::uint64_t age_ms;
    MlxOperatingContextState state;
  };
  // Ages are cut to whole milliseconds before they are judged: 1000.5 ms gives 1000 and is still
  // valid, 1001.5 ms gives 1001 and is stale. A clock that reads earlier than the capture gives 0,
  // not a huge unsigned age.
  for (const Case c : {Case{1'000'500'000, 1000, MlxOperatingContextState::kValid},
                       Case{1'001'500'000, 1001, MlxOperatingContextState::kStale},
                       Case{-5, 0, MlxOperatingContextState::kValid}}) {
    system.now = snapshot.capture_time + nanoseconds(c.after_ns);
    const MlxOperatingContextObservation observation = cache.Observe(snapshot);
    EXPECT_EQ(observation.age_ms, c.age_ms) << c.after_ns;
    EXPECT_EQ(observation.state, c.state) << c.after_ns;
  }
  // The clock still stands at the loop's last case, age 0, so the unknown state comes from the
  // validity flag alone.
  MlxOperatingContextSnapshot invalid = snapshot;
  invalid.valid = false;
  EXPECT_EQ(cache.Observe(invalid).state, MlxOperatingContextState::kUnknown);
}

TEST(MlxDecodeDiagnosticTest, FormatsEveryFieldInOrderAndEscapesTheDetail) {
  // The numeric fields from active_bytes on hold neighbouring but distinct values, so two fields
  // swapped in the output would show.
  MlxDecoderDiagnostics d;
  d.sequence = 3;
  d.source_identity = 18446744073709551615ULL;
  d.role = 1;
  d.rgb_dimension = 256;
  d.bridge_result = -2;
  d.outcome = 1;
  d.graph_state = 3;
  d.execution_path = 1;
  d.active_bytes = 10;
  d.peak_bytes = 11;
  d.cache_bytes = 12;
  d.memory_limit_bytes = 13;
  d.cache_limit_bytes = 14;
  d.available_bytes = 15;
  d.power_source = MlxPowerSource::kBattery;
  d.low_power_mode = true;
  d.thermal_state = MlxThermalState::kSerious;
  d.operating_context_identity = 16;
  d.operating_context_capture = 17;
  d.operating_context_pressure_epoch = 18;
  d.operating_context_state = 2;
  d.operating_context_age_ms = 19;
  d.operating_context_fresh = false;
  d.elapsed_microseconds = 41'207;
  // Quote, backslash and control characters, 0x7f included, come out escaped, while the two UTF-8
  // bytes 0xc3 0xa9 pass through unchanged.
  d.detail = std::string("a\"b\\c\td\x01\x7f\n\r\xc3\xa9");
  EXPECT_EQ(
      FormatMlxDecodeDiagnostic(d),
      "mlx-decode-v2 seq=3 source=18446744073709551615 role=preview rgb=256 bridge_result=-2 "
      "outcome=success graph=active path=compiled active_bytes=10 peak_bytes=11 cache_bytes=12 "
      "memory_limit_bytes=13 cache_limit_bytes=14 available_bytes=15 power=battery low_power=true "
      "thermal=serious operating_context_identity=16 operating_context_capture=17 "
      "operating_context_pressure_epoch=18 operating_context_state=stale operating_context_age_ms=19 "
      "operating_context_fresh=false elapsed_ms=41.207 detail=\"a\\\"b\\\\c\\td\\x01\\x7f\\n\\r\xc3\xa9\"");

  MlxDecoderDiagnostics unknown;
  // 7 is a role without a name; the other names come from a default record.
  unknown.role = 7;
  unknown.elapsed_microseconds = 7;
  const std::string line = FormatMlxDecodeDiagnostic(unknown);
  for (const char* part :
       {" role=unknown ", " outcome=none ", " graph=unknown ", " path=none ", " power=unknown ",
        " thermal=unknown ", " operating_context_state=unknown ", " elapsed_ms=0.007 "}) {
    EXPECT_NE(line.find(part), std::string::npos) << part;
  }
  EXPECT_TRUE(line.ends_with(" detail=\"\""));
  // The fraction is padded to three digits: 7 µs prints as 0.007 and 1000 µs as 1.000.
  unknown.elapsed_microseconds = 1000;
  EXPECT_NE(FormatMlxDecodeDiagnostic(unknown).find(" elapsed_ms=1.000 "), std::string::npos);
}

}  // namespace
}  // namespace quorbelix::inference
