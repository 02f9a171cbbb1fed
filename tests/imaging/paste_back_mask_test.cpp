/*
 * Checks the fixed 512 x 512 paste-back mask and a byte-limited, least-recently-used cache of
 * warped masks. A key made from a transform and a region goes to LookupOrCreate with a factory; on
 * a miss the factory fills a snapshot, which the cache checks against the key's region and stores
 * if it fits the budget. Callers hold snapshots through shared pointers, so eviction doesn't free
 * what they use. Call counts and statistics show which path a request took.
 */
#include "imaging/paste_back_mask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorbelix {
namespace {

float MaskAt(int x, int y) { return LivePortraitPasteBackMask512()[static_cast<std::size_t>(y) * 512 + x]; }

TEST(PasteBackMaskTest, MiddleRowAndDiagonalValues) {
  // Each pair is a column and its level out of 255. The ramp is 16 pixels wide and truncates: x =
  // 8 gives 255 * 8 / 16 = 127.5, so 127. The right side measures from 512, not 511, so column 511
  // holds 15 while column 0 holds 0.
  const std::pair<int, int> row[] = {{0, 0},     {1, 15},    {8, 127},   {15, 239}, {16, 255},
                                     {496, 255}, {497, 239}, {504, 127}, {510, 31}, {511, 15}};
  for (const auto& [x, q] : row) EXPECT_EQ(MaskAt(x, 256), static_cast<float>(q) / 255.0f) << x;
  // The corner values fit a ramp over the distance to (16, 16). At (8, 8) it is 11.31, and 255 *
  // (16 - 11.31) / 16 = 74.7 truncates to 74; at (4, 4) it is 16.97, past the ramp, so 0.
  EXPECT_EQ(MaskAt(8, 8), 74.0f / 255.0f);
  EXPECT_EQ(MaskAt(15, 15), 232.0f / 255.0f);
  EXPECT_EQ(MaskAt(0, 0), 0.0f);
  EXPECT_EQ(MaskAt(4, 4), 0.0f);
  EXPECT_EQ(MaskAt(511, 511), 0.0f);
  EXPECT_EQ(&LivePortraitPasteBackMask512(), &LivePortraitPasteBackMask512());
}

constexpr Matrix3 kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// element changes the matrix alone, so keys of one size can be told apart while costing the same.
WarpedMaskCacheKey Key(int width, int height, double element = 1.0) {
  WarpedMaskCacheKey key;
  Matrix3 m = kIdentity;
  m[0] = element;
  EXPECT_TRUE(MakeWarpedMaskCacheKey(m, 512, 3, 4, width, height, key).ok());
  return key;
}

// Reports success without filling the snapshot, a result the cache must refuse.
WarpedMaskCache::Factory FillFactory(int* calls = nullptr) {
  return [calls](WarpedMaskSnapshot&) {
    if (calls != nullptr) ++*calls;
    return Status::Ok();
  };
}

// A factory that fills exactly the key's region with a value.
WarpedMaskCache::Factory RegionFactory(const WarpedMaskCacheKey& key, float value, int* calls = nullptr) {
  return [=](WarpedMaskSnapshot& snapshot) {
    if (calls != nullptr) ++*calls;
    snapshot.width = key.region_width;
    snapshot.height = key.region_height;
    snapshot.values.assign(static_cast<std::size_t>(key.region_width) * key.region_height, value);
    return Status::Ok();
  };
}

TEST(WarpedMaskCacheKeyTest, ValidatesGeometryBeforeTheMatrix) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  WarpedMaskCacheKey key;
  key.region_x = 99;
  Matrix3 bad = kIdentity;
  bad[4] = nan;
  Status status = MakeWarpedMaskCacheKey(bad, 0, 0, 0, 10, 10, key);
  EXPECT_EQ(status.code, StatusCode::kInvalidLayout);
  EXPECT_EQ(status.message, "Warped mask cache geometry is invalid.");
  status = MakeWarpedMaskCacheKey(bad, 512, 0, 0, 0, 10, key);
  EXPECT_EQ(status.message, "Warped mask cache geometry is invalid.");
  bad[4] = std::numeric_limits<double>::infinity();
  status = MakeWarpedMaskCacheKey(bad, 512, 0, 0, 10, 10, key);
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "Warped mask transform must be finite.");
  EXPECT_EQ(key.region_x, 99);  // untouched on failure

  Matrix3 negative_zero = kIdentity;
  // -0.0 == 0.0 holds for doubles, so the keys can differ only if the sign of zero is compared
  // too. Restoring the matrix makes them equal, which shows that nothing else differed.
  negative_zero[1] = -0.0;
  WarpedMaskCacheKey a, b;
  ASSERT_TRUE(MakeWarpedMaskCacheKey(kIdentity, 512, -5, -6, 10, 11, a).ok());
  ASSERT_TRUE(MakeWarpedMaskCacheKey(negative_zero, 512, -5, -6, 10, 11, b).ok());
  EXPECT_FALSE(a == b);
  b.matrix = kIdentity;
  EXPECT_TRUE(a == b);
  b.source_identity = 7;
  EXPECT_FALSE(a == b);
}

TEST(WarpedMaskCacheTest, HitReturnsTheSameSnapshotAndSignedZerosAreDistinct) {
  WarpedMaskCache cache(kRendererWarpedMaskCacheBytes);
  const WarpedMaskCacheKey key = Key(10, 11);
  int calls = 0;
  std::shared_ptr<const WarpedMaskSnapshot> first, second;
  bool hit = true;
  ASSERT_TRUE(cache.LookupOrCreate(key, RegionFactory(key, 0.5f, &calls), first, &hit).ok());
  EXPECT_FALSE(hit);
  ASSERT_TRUE(cache.LookupOrCreate(key, RegionFactory(key, 0.5f, &calls), second, &hit).ok());
  EXPECT_TRUE(hit);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(calls, 1);

  WarpedMaskCacheKey zero_sign = key;
  zero_sign.matrix[1] = -0.0;
  ASSERT_TRUE(cache.LookupOrCreate(zero_sign, RegionFactory(zero_sign, 0.5f, &calls), second, &hit).ok());
  EXPECT_FALSE(hit);
  EXPECT_NE(first.get(), second.get());
  const WarpedMaskCacheStatistics stats = cache.Statistics();
  EXPECT_EQ(stats.entries, 2u);
  // An entry costs 4 bytes per value plus a fixed 160: 10 * 11 values give 440 + 160 = 600, so two
  // entries hold 1200.
  EXPECT_EQ(stats.bytes_held, 2 * (4u * 110 + 160));
  EXPECT_EQ(stats.maximum_bytes, 16u << 20);  // 16 MiB
  EXPECT_EQ(stats.hits, 1u);
  EXPECT_EQ(stats.misses, 2u);
}

TEST(WarpedMaskCacheTest, FailuresStoreNothing) {
  WarpedMaskCache cache(kRendererWarpedMaskCacheBytes);
  const WarpedMaskCacheKey key = Key(10, 11);
  std::shared_ptr<const WarpedMaskSnapshot> snapshot;
  bool hit = true;

  WarpedMaskCacheKey bad_key = key;
  bad_key.region_height = 0;
  Status status = cache.LookupOrCreate(bad_key, RegionFactory(key, 1.0f), snapshot, &hit);
  EXPECT_EQ(status.message, "Warped mask cache request is invalid.");
  status = cache.LookupOrCreate(key, nullptr, snapshot, &hit);
  EXPECT_EQ(status.code, StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message, "Warped mask cache request is invalid.");
  // Both requests are refused before the lookup, so they don't count as misses.
  EXPECT_EQ(cache.Statistics().misses, 0u);

  WarpedMaskCacheKey key10 = key;
  key10.region_height = 10;
  status = cache.LookupOrCreate(key, RegionFactory(key10, 1.0f), snapshot, &hit);  // 10 x 10 for 10 x 11
  EXPECT_EQ(status.code, StatusCode::kInvalidLayout);
  EXPECT_EQ(status.message, "Warped mask factory returned an invalid ROI.");
  status = cache.LookupOrCreate(key, FillFactory(), snapshot, &hit);
  EXPECT_EQ(status.message, "Warped mask factory returned an invalid ROI.");

  // Exceptions from a factory don't escape the cache: they become a status, with the what() text
  // when the type derives from std::exception.
  status = cache.LookupOrCreate(
      key, [](WarpedMaskSnapshot&) -> Status { throw std::runtime_error("boom"); }, snapshot, &hit);
  EXPECT_EQ(status.code, StatusCode::kInternal);
  EXPECT_EQ(status.message, "Warped mask factory failed: boom");
  status = cache.LookupOrCreate(
      key, [](WarpedMaskSnapshot&) -> Status { throw 3; }, snapshot, &hit);
  EXPECT_EQ(status.message, "Warped mask factory failed.");
  status = cache.LookupOrCreate(
      key,
      [](WarpedMaskSnapshot&) {
        // An error status from the factory reaches the caller unchanged, failure class included.
        return Status::Error(StatusCode::kDeviceOutOfMemory, "own words", FailureClass::kGpuOutOfMemory);
      },
      snapshot, &hit);
  EXPECT_EQ(status.code, StatusCode::kDeviceOutOfMemory);
  EXPECT_EQ(status.message, "own words");
  EXPECT_EQ(status.failure_class, FailureClass::kGpuOutOfMemory);
  EXPECT_FALSE(hit);
  EXPECT_EQ(snapshot, nullptr);
  const WarpedMaskCacheStatistics stats = cache.Statistics();
  EXPECT_EQ(stats.entries, 0u);
  // Two wrong regions, two exceptions and one error status make five misses; a failure isn't
  // remembered, so each call runs the factory again.
  EXPECT_EQ(stats.misses, 5u);
}

TEST(WarpedMaskCacheTest, BudgetRejectsEvictsInLruOrderAndClearKeepsCounters) {
  {
    WarpedMaskCache small(1000);
    const WarpedMaskCacheKey key = Key(20, 20);  // cost 1760
    std::shared_ptr<const WarpedMaskSnapshot> snapshot;
    bool hit = true;
    // A mask over budget is still returned; it just isn't stored, so the next identical request
    // misses and runs the factory again.
    ASSERT_TRUE(small.LookupOrCreate(key, RegionFactory(key, 1.0f), snapshot, &hit).ok());
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->values.size(), 400u);
    EXPECT_EQ(small.Statistics().rejected, 1u);
    ASSERT_TRUE(small.LookupOrCreate(key, RegionFactory(key, 1.0f), snapshot, &hit).ok());
    EXPECT_FALSE(hit);
    EXPECT_EQ(small.Statistics().misses, 2u);
  }
  const std::uint64_t cost = WarpedMaskCache::EntryCost(10, 10);
  // One entry costs 400 + 160 = 560 bytes, so 1680 hold exactly three. From newest to oldest the
  // order goes c b a, then a c b after the hit, d a c once b is evicted, a d c after the next hit
  // and b a d once c has gone.
  WarpedMaskCache cache(3 * cost);
  const WarpedMaskCacheKey a = Key(10, 10, 1.0), b = Key(10, 10, 2.0), c = Key(10, 10, 3.0),
                           d = Key(10, 10, 4.0);
  std::shared_ptr<const WarpedMaskSnapshot> held, snapshot;
  bool hit = false;
  ASSERT_TRUE(cache.LookupOrCreate(a, RegionFactory(a, 0.1f), held, &hit).ok());
  ASSERT_TRUE(cache.LookupOrCreate(b, RegionFactory(b, 0.2f), snapshot, &hit).ok());
  ASSERT_TRUE(cache.LookupOrCreate(c, RegionFactory(c, 0.3f), snapshot, &hit).ok());
  ASSERT_TRUE(cache.LookupOrCreate(a, RegionFactory(a, 0.1f), snapshot, &hit).ok());  // a moves to the front
  EXPECT_TRUE(hit);
  ASSERT_TRUE(cache.LookupOrCreate(d, RegionFactory(d, 0.4f), snapshot, &hit).ok());  // evicts b
  EXPECT_EQ(cache.Statistics().evictions, 1u);
  ASSERT_TRUE(cache.LookupOrCreate(a, RegionFactory(a, 0.1f), snapshot, &hit).ok());
  EXPECT_TRUE(hit);
  ASSERT_TRUE(cache.LookupOrCreate(b, RegionFactory(b, 0.2f), snapshot, &hit).ok());
  EXPECT_FALSE(hit);  // evicts c, the least recent now
  ASSERT_TRUE(cache.LookupOrCreate(d, RegionFactory(d, 0.4f), snapshot, &hit).ok());
  EXPECT_TRUE(hit);

  WarpedMaskCacheStatistics before = cache.Statistics();
  // Clear drops entries without counting them as evictions, while SetMaximumBytes below evicts at
  // once and does count them.
  cache.Clear();
  WarpedMaskCacheStatistics after = cache.Statistics();
  EXPECT_EQ(after.entries, 0u);
  EXPECT_EQ(after.bytes_held, 0u);
  EXPECT_EQ(after.hits, before.hits);
  EXPECT_EQ(after.misses, before.misses);
  EXPECT_EQ(after.evictions, before.evictions);
  EXPECT_EQ(after.maximum_bytes, 3 * cost);
  EXPECT_EQ(held->values[0], 0.1f);  // a snapshot outlives its entry

  for (const auto* key : {&a, &b})
    ASSERT_TRUE(cache.LookupOrCreate(*key, RegionFactory(*key, 1.0f), snapshot, &hit).ok());
  before = cache.Statistics();
  cache.SetMaximumBytes(0);
  after = cache.Statistics();
  EXPECT_EQ(after.entries, 0u);
  EXPECT_EQ(after.evictions, before.evictions + 2);
}

TEST(WarpedMaskCacheTest, ConcurrentMissesAdoptTheFirstPublishedMask) {
  WarpedMaskCache cache(kRendererWarpedMaskCacheBytes);
  const WarpedMaskCacheKey key = Key(32, 32);
  std::atomic<int> inside{0};
  // Works only if the cache runs factories outside its lock: were the lock held, the first thread
  // would spin here forever, as the other three could never get in.
  const auto slow = [&](WarpedMaskSnapshot& snapshot) {
    ++inside;
    while (inside.load() < 4) std::this_thread::yield();  // every thread misses before any publishes
    snapshot.width = snapshot.height = 32;
    snapshot.values.assign(1024, 1.0f);
    return Status::Ok();
  };
  std::vector<std::shared_ptr<const WarpedMaskSnapshot>> results(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { EXPECT_TRUE(cache.LookupOrCreate(key, slow, results[i], nullptr).ok()); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r.get(), results[0].get());
  const WarpedMaskCacheStatistics stats = cache.Statistics();
  EXPECT_EQ(stats.entries, 1u);
  EXPECT_EQ(stats.misses, 4u);
  // All four threads miss, but one mask is stored; the other three drop their own and adopt it,
  // each counted as a hit too. Hits and misses thus add up to 7 for four calls.
  EXPECT_EQ(stats.hits, 3u);
}

}  // namespace
}  // namespace quorbelix
