/*
 * Checks a cache of prepared source frames that is bounded by entries and bytes and logs a line of
 * accounting when its contents change. Values go in as shared pointers under a detailed key and
 * may gain readiness data later, after which RefreshSize measures them again. Entries near the
 * focused time are spared from eviction while others can go instead. Invalidate raises the epoch,
 * which turns away keys built before it. Tests that read the log create the capture before the
 * cache calls they observe.
 */
#include "renderer/prepared_source_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/captured_log.h"

namespace quorbelix::native {
namespace {

using Cache = PreparedSourceCache;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// These values are the match for the query in the fast lookup test below: bounds of 64 x 48, four
// components, scale 1.0 and model set 77. Changing one here means changing it there too.
Cache::Key KeyAt(double time, std::uint64_t epoch = 0) {
  Cache::Key key;
  key.epoch = epoch;
  key.source_identity = "frame-identity";
  key.time = time;
  key.downsample_x = 1.0;
  key.downsample_y = 1.0;
  key.input_bounds = {0, 0, 64, 48};
  key.component_count = 4;
  key.model_set_identity = 77;
  return key;
}

// Each call returns a new object, so comparing pointers tells values apart even when their
// contents are equal. The feature count changes the size that is charged.
std::shared_ptr<const Cache::Value> ValueOf(std::size_t features = 0) {
  auto value = std::make_shared<Cache::Value>();
  value->prepared.feature_volume.resize(features);
  return value;
}

std::vector<std::string> AccountingLines(testing::CapturedDiagnosticLog& log) {
  std::vector<std::string> lines;
  for (auto& line : log.Lines()) {
    if (line.find("runtime cache accounting") != std::string::npos) {
      // Cutting at the marker drops whatever the logger writes in front, so whole lines can be
      // compared.
      lines.push_back(line.substr(line.find("runtime cache accounting")));
    }
  }
  return lines;
}

TEST(PreparedSourceCacheTest, ChargesCapacitiesAndLogsTheExactAccountingLine) {
  testing::CapturedDiagnosticLog log;
  Cache cache({2, 100'000'000});
  const Cache::Key key = KeyAt(4.0);
  const auto value = ValueOf(1000);
  const auto bytes = Cache::MeasureBytes(key, *value).bytes;
  // Subtracting the size of an otherwise equal value cancels the fixed overhead, which leaves 1000
  // floats of 4 bytes.
  EXPECT_EQ(bytes - Cache::MeasureBytes(key, *ValueOf(0)).bytes, 4000u);
  cache.Insert(key, value);
  // The expected line uses the measured size rather than a literal, because object sizes depend on
  // the platform and the standard library.
  const std::string b = std::to_string(bytes);
  EXPECT_THAT(AccountingLines(log),
              ::testing::ElementsAre(
                  "runtime cache accounting cause=insert evicted=0 retained_entries=1 retained_bytes=" + b +
                  " entry_limit=2 byte_limit=100000000 high_water_entries=1 high_water_bytes=" + b));
  EXPECT_EQ(cache.Lookup(key), value);
}

// Inserts three entries at the given times (oldest first) under an entry limit of 2 and reports
// which times survive.
struct EvictionCase {
  const char* name;
  // nullopt means no time is in focus, so no entry is protected.
  std::optional<double> focused;
  std::array<double, 3> times;
  std::vector<double> survivors;  // by index into times: 1 when kept
};

class PreparedSourceEvictionTest : public ::testing::TestWithParam<EvictionCase> {};

TEST_P(PreparedSourceEvictionTest, EvictsTheLeastRecentlyUsedUnprotectedEntry) {
  const auto& c = GetParam();
  testing::CapturedDiagnosticLog log;
  // The byte limit is far above what three empty values need, so the entry limit of 2 is what
  // forces the eviction.
  Cache cache({2, 100'000'000});
  // The focus has to be set before the inserts, because the third insert already picks its victim.
  cache.SetFocusedTime(c.focused);
  std::vector<Cache::Key> keys;
  for (std::size_t i = 0; i < 3; ++i) {
    keys.push_back(KeyAt(c.times[i]));
    keys.back().face_selection = static_cast<std::int32_t>(i);  // distinct even for equal times
    cache.Insert(keys.back(), ValueOf());
  }
  std::vector<double> kept;
  for (const auto& key : keys) {
    // Lookups start after the last insert, so reading an entry cannot change which one was
    // evicted.
    kept.push_back(cache.Lookup(key) != nullptr ? 1.0 : 0.0);
  }
  EXPECT_EQ(kept, c.survivors);
  const auto lines = AccountingLines(log);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[2], ::testing::HasSubstr(" evicted=1 retained_entries=2 "));
  // The high-water mark is 3 although the limit is 2: the new entry is counted before the eviction
  // brings the total back to 2.
  EXPECT_THAT(lines[2], ::testing::HasSubstr(" high_water_entries=3 "));
}

// With focus 0, times 1, 50 and 60 lose 50, the oldest entry outside the protected range. Times 10
// and -10 are both spared, so a distance of 10 still counts as near, and the newest entry at 60
// goes. When all three are protected, as 1, 2 and 3 are around focus 5, the oldest goes after all.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreparedSourceEvictionTest,
    ::testing::Values(EvictionCase{"NoFocus", std::nullopt, {1, 2, 3}, {0, 1, 1}},
                      EvictionCase{"OldestProtected", 0.0, {1, 50, 60}, {1, 0, 1}},
                      EvictionCase{"ProtectionIsInclusive", 0.0, {10, -10, 60}, {1, 1, 0}},
                      EvictionCase{"AllProtected", 5.0, {1, 2, 3}, {0, 1, 1}},
                      EvictionCase{"InfiniteTimeNeverProtected", 0.0, {kInf, 1, 2}, {0, 1, 1}},
                      EvictionCase{"NewestMayGo", 0.0, {1, 2, 100}, {1, 1, 0}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PreparedSourceCacheTest, StaleEpochAndNaNKeysStoreNothingAndLogNothing) {
  testing::CapturedDiagnosticLog log;
  Cache cache({4, 100'000'000});
  const Cache::Key old_key = KeyAt(1.0, cache.Epoch());
  cache.Insert(old_key, ValueOf());
  // Raises the epoch from 0 to 1 and clears the high-water mark along with the entries. old_key
  // keeps epoch 0, so inserting it again has no effect.
  cache.Invalidate();
  EXPECT_EQ(cache.Epoch(), 1u);
  EXPECT_EQ(cache.Accounting().high_water_entries, 0u);
  cache.Insert(old_key, ValueOf());
  // This key has the current epoch, so NaN alone is the reason for the refusal. NaN is not equal
  // to itself, so a plain comparison could not find such an entry again.
  Cache::Key nan_key = KeyAt(kNaN, 1);
  cache.Insert(nan_key, ValueOf());
  EXPECT_EQ(cache.Accounting().retained_entries, 0u);
  EXPECT_EQ(AccountingLines(log).size(), 1u);  // only the first insert
}

TEST(PreparedSourceCacheTest, FastLookupRefusesTemporalTrackedAndIdentitylessEntries) {
  ProductionRenderArguments arguments;
  arguments.frame_time = 3.0;
  const RenderRect rect{0, 0, 64, 48};
  // The query agrees with KeyAt(3.0), so in the table below a miss follows from the one field that
  // a row changes.
  const auto lookup = [&](Cache& cache, std::string_view text) {
    return cache.LookupFastCandidate(0, arguments, rect, text, 4, 0, 1.0, 77, 0, {}).value;
  };
  const std::vector<std::pair<const char*, std::function<void(Cache::Key&)>>> refused = {
      {"temporal consistency", [](Cache::Key& k) { k.temporal_consistency = 1; }},
      {"temporal radius", [](Cache::Key& k) { k.temporal_radius = 2; }},
      {"tracked localisation", [](Cache::Key& k) { k.localisation_identity = 9; }},
      {"no model set", [](Cache::Key& k) { k.model_set_identity = 0; }},
      {"other face", [](Cache::Key& k) { k.face_selection = 1; }},
      {"other insets", [](Cache::Key& k) { k.detection_insets.left = 0.1; }},
      {"other time", [](Cache::Key& k) { k.time = 4.0; }},
  };
  for (const auto& [name, mutate] : refused) {
    // A new cache for each row keeps an entry from an earlier row from answering the query.
    Cache cache({4, 100'000'000});
    Cache::Key key = KeyAt(3.0);
    mutate(key);
    cache.Insert(key, ValueOf());
    EXPECT_EQ(lookup(cache, "frame-identity"), nullptr) << name;
  }
  Cache cache({4, 100'000'000});
  Cache::Key empty_text = KeyAt(3.0);
  empty_text.source_identity.clear();
  cache.Insert(empty_text, ValueOf());
  EXPECT_EQ(lookup(cache, ""), nullptr);
  // Backend, device and manifest are not compared; the key comes back whole.
  Cache::Key accepted = KeyAt(3.0);
  // The query names none of these three fields, so a hit may differ in them from what the caller
  // needs. Returning the stored key lets the caller check.
  accepted.backend = 0;
  accepted.device = 3;
  accepted.manifest_fingerprint = 42;
  const auto value = ValueOf();
  cache.Insert(accepted, value);
  const auto hit = cache.LookupFastCandidate(0, arguments, rect, "frame-identity", 4, 0, 1.0, 77, 0, {});
  EXPECT_EQ(hit.value, value);
  EXPECT_TRUE(hit.key == accepted);
}

TEST(PreparedSourceCacheTest, RefreshSizeFollowsPublicationsAndIgnoresOlderMeasurements) {
  testing::CapturedDiagnosticLog log;
  Cache cache({4, 100'000'000});
  const Cache::Key key = KeyAt(2.0);
  // The test keeps a non-const pointer, so it can publish into a value that the cache already
  // holds.
  auto value = std::make_shared<Cache::Value>();
  cache.Insert(key, value);
  const auto before = cache.Accounting().retained_bytes;
  Cache::Value::NeutralReadiness neutral;
  neutral.neutral_rgb.resize(256);
  neutral.registration_valid = true;
  neutral.registration_dx = 1.5;
  value->readiness.PublishFirstIfEmpty(std::move(neutral));
  // Publishing changes the value without telling the cache, so the charged size stays old until
  // this call. 256 floats add at least 1024 bytes.
  cache.RefreshSize(key, value, "neutral");
  EXPECT_GE(cache.Accounting().retained_bytes, before + 1024);
  const auto lines = AccountingLines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], ::testing::StartsWith("runtime cache accounting cause=neutral evicted=0"));

  // A measurement taken before that publication arrives late: it is older than the stored one.
  auto late = std::make_shared<Cache::Value>();
  Cache other({4, 100'000'000});
  other.Insert(key, late);
  // Taken while nothing has been published, so it carries an older version than the measurement
  // RefreshSize makes after the publication.
  const auto early = Cache::MeasureBytes(key, *late);
  late->readiness.PublishFirstIfEmpty(
      Cache::Value::NeutralReadiness{{}, std::vector<float>(512), {}, 0, 0, 0, false, {}, false});
  other.RefreshSize(key, late, "neutral");
  const auto stored = other.Accounting();
  // Accepting the early measurement would lower the total by the 512 published floats, 2048 bytes,
  // while the value still holds them.
  other.RefreshMeasured(key, late, early, "neutral");
  EXPECT_EQ(other.Accounting().retained_bytes, stored.retained_bytes);
  // Each of the two caches logged one insert and one refresh, which makes four lines.
  EXPECT_EQ(AccountingLines(log).size(), 4u);  // the late one logged nothing
}

TEST(PreparedSourceCacheTest, SettledRegistrationComesOnlyFromAnotherScaleWithAValidRegistration) {
  Cache cache({8, 100'000'000});
  const auto add = [&](double downsample, bool valid, double dx) {
    Cache::Key key = KeyAt(7.0);
    key.downsample_x = downsample;
    key.downsample_y = downsample;
    // The identity text differs for each scale, so a match across scales cannot depend on it.
    key.source_identity = "text-" + std::to_string(downsample);
    auto value = std::make_shared<Cache::Value>();
    Cache::Value::NeutralReadiness neutral;
    neutral.registration_valid = valid;
    neutral.registration_dx = dx;
    // Opposite signs for dx and dy would reveal the two being swapped.
    neutral.registration_dy = -dx;
    value->readiness.PublishFirstIfEmpty(std::move(neutral));
    cache.Insert(key, value);
  };
  add(0.5, true, 3.0);
  add(0.25, false, 9.0);
  add(1.0, true, 5.0);
  // The 0.25 entry has no valid registration and the 1.0 entry has the query's own scale, so the
  // 0.5 entry with 3 and -3 is the one left.
  const auto found = cache.SettledRegistrationAtOtherScale(0, 7.0, 1.0, 1.0, 0, {});
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.dx, 3.0);
  EXPECT_EQ(found.dy, -3.0);
  // Just the first argument differs from the query above, 1 in place of 0, and the match is gone.
  EXPECT_FALSE(cache.SettledRegistrationAtOtherScale(1, 7.0, 1.0, 1.0, 0, {}).found);
}

TEST(PreparedSourceCacheTest, SlotReplacementRules) {
  using Neutral = Cache::Value::NeutralReadiness;
  using Uhd = Cache::Value::UhdDetailReadiness;
  Neutral plain;
  Neutral with_features;
  with_features.features_ready = true;
  EXPECT_TRUE(Cache::Value::NeutralReplaces(nullptr, plain));
  EXPECT_TRUE(Cache::Value::NeutralReplaces(&plain, with_features));
  // Equal readiness does not replace what is held, so the first publication stays. Gaining
  // features is what justifies a replacement here.
  EXPECT_FALSE(Cache::Value::NeutralReplaces(&plain, plain));
  EXPECT_FALSE(Cache::Value::NeutralReplaces(&with_features, with_features));

  Uhd invalid;
  Uhd valid;
  // For the source to count as valid, its arrays are sized to its dimension: three residual floats
  // and one support float for each of the 512 * 512 pixels.
  valid.source.dimension = 512;
  valid.source.residual.assign(512 * 512 * 3, 0.0f);
  valid.source.support.assign(512 * 512, 0.0f);
  Uhd other_settings;
  other_settings.header.plate_grain = true;
  EXPECT_TRUE(Cache::Value::UhdDetailReplaces(nullptr, invalid));
  EXPECT_TRUE(Cache::Value::UhdDetailReplaces(&invalid, valid));
  EXPECT_FALSE(Cache::Value::UhdDetailReplaces(&valid, invalid));
  EXPECT_FALSE(Cache::Value::UhdDetailReplaces(&valid, valid));
  // This candidate has no source data, as invalid above, yet it wins because its header differs
  // from the held one. Different settings outweigh validity.
  EXPECT_TRUE(Cache::Value::UhdDetailReplaces(&valid, other_settings));
}

TEST(PreparedSourceCacheTest, ReadinessVersionsCountPublicationsAndSkipZero) {
  EXPECT_EQ(NextSnapshotVersion(0), 1u);
  EXPECT_EQ(NextSnapshotVersion(41), 42u);
  // The counter wraps to 1 and skips 0, because 0 is the version of a value that has had no
  // publication.
  EXPECT_EQ(NextSnapshotVersion(std::numeric_limits<std::uint64_t>::max()), 1u);
  Cache::Value value;
  EXPECT_EQ(value.readiness.LoadBoth().version, 0u);
  Cache::Value::NeutralReadiness first;
  first.neutral_rgb = {1.0f};
  value.readiness.PublishFirstIfEmpty(std::move(first));
  const auto kept = value.readiness.PublishFirstIfEmpty({});  // already filled: kept
  EXPECT_EQ(kept->neutral_rgb.size(), 1u);
  // The refused second publication returned the held data and left the version at 1, so the
  // version counts accepted publications and not attempts.
  EXPECT_EQ(value.readiness.LoadBoth().version, 1u);
  Cache::Value::UhdDetailReadiness uhd;
  uhd.header.temporal_denoise_mode = 2;
  // The predicate gets the held entry, null while the slot is empty, and decides whether the new
  // one is stored.
  value.readiness.PublishSecondIf([](const auto* held, const auto&) { return held == nullptr; },
                                  std::move(uhd));
  const auto snapshot = value.readiness.LoadBoth();
  // Both slots share one counter: one publication in the first and one in the second give version
  // 2.
  EXPECT_EQ(snapshot.version, 2u);
  EXPECT_EQ(snapshot.second->header.temporal_denoise_mode, 2);
}

}  // namespace
}  // namespace quorbelix::native
