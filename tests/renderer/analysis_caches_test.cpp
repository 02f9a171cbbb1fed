#include "renderer/analysis_caches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorbelix::native {
namespace {

using Value = TemporalAnalysisValue;

TemporalCacheKey KeyAt(double time, std::uint64_t generation = 0) {
  TemporalCacheKey key;
  key.generation = generation;
  key.time = time;
  key.identity = "frame";
  key.rect = {0, 0, 32, 32};
  return key;
}

std::shared_ptr<const Value> ValueAt(double time) {
  auto value = std::make_shared<Value>();
  value->time = time;
  return value;
}

// The owner reserves key 1 on this thread; a second caller is told 2 and then waits on its own
// thread while `finish` ends the owner's claim.
int SecondCallersWait(TemporalCache& cache, const std::function<void(TemporalCache::Reservation&)>& finish,
                      std::shared_ptr<const Value>& seen) {
  const auto key = KeyAt(1.0);
  std::shared_ptr<const Value> out;
  TemporalCache::Reservation owner;
  EXPECT_EQ(cache.TryLookupOrReserve(0, key, out, owner), kReservationReserved);
  TemporalCache::Reservation second;
  EXPECT_EQ(cache.TryLookupOrReserve(0, key, out, second), kReservationBusy);
  EXPECT_FALSE(second.active());
  std::atomic<bool> waiting{false};
  int result = -1;
  std::thread waiter([&] {
    // A claim that is never released would keep the waiter polling: give up (answer 2) after
    // 500 polls rather than hang the suite.
    int polls = 0;
    result = cache.WaitForPublication(
        0, key,
        [&] {
          waiting.store(true);
          return ++polls > 500;
        },
        seen);
  });
  while (!waiting.load()) {
    std::this_thread::yield();
  }
  finish(owner);
  waiter.join();
  return result;
}

TEST(GenerationReservationCacheTest, SecondCallerLearnsHowTheOwnerEnded) {
  struct Case {
    const char* name;
    std::function<void(TemporalCache&, TemporalCache::Reservation&)> finish;
    int expected;
    bool value_seen;
  };
  const std::vector<Case> cases = {
      {"published", [](TemporalCache&, TemporalCache::Reservation& r) { r.Publish(ValueAt(1.0)); },
       kWaitPublished, true},
      {"abandoned", [](TemporalCache&, TemporalCache::Reservation& r) { r.Abandon(); }, kWaitGone, false},
      {"abandoned by key", [](TemporalCache& c, TemporalCache::Reservation&) { c.Abandon(KeyAt(1.0)); },
       kWaitGone, false},
      {"stale publication",
       [](TemporalCache& c, TemporalCache::Reservation&) { c.Publish(5, KeyAt(1.0), ValueAt(1.0)); },
       kWaitGone, false},
      {"invalidated", [](TemporalCache& c, TemporalCache::Reservation&) { c.Invalidate(); }, kWaitStale,
       false},
      {"owner threw",
       [](TemporalCache&, TemporalCache::Reservation& r) {
         try {
           auto claim = std::move(r);
           throw std::runtime_error("analysis failed");
         } catch (const std::runtime_error&) {
         }
       },
       kWaitGone, false},
  };
  for (const auto& c : cases) {
    TemporalCache cache;
    std::shared_ptr<const Value> seen;
    EXPECT_EQ(SecondCallersWait(
                  cache, [&](TemporalCache::Reservation& r) { c.finish(cache, r); }, seen),
              c.expected)
        << c.name;
    EXPECT_EQ(seen != nullptr, c.value_seen) << c.name;
    EXPECT_EQ(cache.ReservationCount(), 0u) << c.name;
  }
}

TEST(GenerationReservationCacheTest, StaleCallsChangeNothingButStillWake) {
  TemporalCache cache;
  cache.Invalidate();
  std::shared_ptr<const Value> out;
  TemporalCache::Reservation claim;
  EXPECT_EQ(cache.TryLookupOrReserve(0, KeyAt(1.0), out, claim), kReservationStale);
  EXPECT_EQ(cache.ReservationCount(), 0u);
  EXPECT_EQ(cache.WaitForPublication(0, KeyAt(1.0), {}, out), kWaitStale);

  // A publication under an old generation removes the reservation and stores nothing.
  ASSERT_EQ(cache.TryLookupOrReserve(1, KeyAt(2.0, 1), out, claim), kReservationReserved);
  cache.Publish(0, KeyAt(2.0, 1), ValueAt(2.0));
  EXPECT_EQ(cache.ReservationCount(), 0u);
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.WaitForPublication(1, KeyAt(2.0, 1), {}, out), kWaitGone);
  EXPECT_EQ(cache.WaitForPublication(
                1, KeyAt(2.0, 1), [] { return true; }, out),
            kWaitGone);
}

// Holds sees entries and reservations of the current generation only, answers a stale
// generation as held, and moves nothing: the least recently used entry is still evicted first.
TEST(GenerationReservationCacheTest, HoldsSeesEntriesAndReservationsWithoutMovingThem) {
  GenerationReservationCache<TemporalCacheKey, Value, TemporalCacheKeyHash> cache(2);
  const auto at = [](double time) {
    return [time](const TemporalCacheKey& key) { return key.time == time; };
  };
  std::shared_ptr<const Value> out;
  TemporalCache::Reservation claim;
  cache.Publish(0, KeyAt(1.0), ValueAt(1.0));
  cache.Publish(0, KeyAt(2.0), ValueAt(2.0));
  ASSERT_EQ(cache.TryLookupOrReserve(0, KeyAt(3.0), out, claim), kReservationReserved);
  EXPECT_TRUE(cache.Holds(0, at(1.0)));
  EXPECT_TRUE(cache.Holds(0, at(2.0)));
  EXPECT_TRUE(cache.Holds(0, at(3.0)));
  EXPECT_FALSE(cache.Holds(0, at(4.0)));
  EXPECT_TRUE(cache.Holds(1, at(4.0)));
  cache.Publish(0, KeyAt(4.0), ValueAt(4.0));
  EXPECT_FALSE(cache.Holds(0, at(1.0)));  // still the least recently used, so evicted
  EXPECT_TRUE(cache.Holds(0, at(2.0)));
  EXPECT_TRUE(cache.Holds(0, at(3.0)));
  claim.Abandon();
  EXPECT_FALSE(cache.Holds(0, at(3.0)));
}

TEST(GenerationReservationCacheTest, CancelledWaitAnswersTwo) {
  TemporalCache cache;
  std::shared_ptr<const Value> out;
  TemporalCache::Reservation claim;
  ASSERT_EQ(cache.TryLookupOrReserve(0, KeyAt(1.0), out, claim), kReservationReserved);
  EXPECT_EQ(cache.WaitForPublication(
                0, KeyAt(1.0), [] { return true; }, out),
            kWaitCancelled);
}

TEST(GenerationReservationCacheTest, KeysHoldingNaNAreNeverStoredOrReserved) {
  TemporalCache cache;
  const auto key = KeyAt(std::numeric_limits<double>::quiet_NaN());
  std::shared_ptr<const Value> out;
  for (int i = 0; i < 3; ++i) {
    TemporalCache::Reservation claim;
    EXPECT_EQ(cache.TryLookupOrReserve(0, key, out, claim), kReservationReserved);
    EXPECT_FALSE(claim.active());
    cache.Publish(key, ValueAt(0.0));
  }
  EXPECT_EQ(cache.ReservationCount(), 0u);
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(cache.WaitForPublication(0, key, {}, out), kWaitGone);

  // -0 equals +0, so a value stored at one is found at the other.
  cache.Publish(KeyAt(0.0), ValueAt(0.0));
  TemporalCache::Reservation claim;
  EXPECT_EQ(cache.TryLookupOrReserve(0, KeyAt(-0.0), out, claim), kReservationHit);
}

TEST(GenerationReservationCacheTest, CapacityEvictsTheLeastRecentlyUsed) {
  TemporalCache cache;
  for (int i = 0; i < 256; ++i) {
    cache.Publish(KeyAt(i), ValueAt(i));
  }
  std::shared_ptr<const Value> out;
  TemporalCache::Reservation claim;
  ASSERT_EQ(cache.TryLookupOrReserve(0, KeyAt(0), out, claim), kReservationHit);  // 0 becomes recent
  cache.Publish(KeyAt(256), ValueAt(256));
  EXPECT_EQ(cache.Size(), 256u);
  EXPECT_EQ(cache.TryLookupOrReserve(0, KeyAt(0), out, claim), kReservationHit);
  EXPECT_EQ(cache.TryLookupOrReserve(0, KeyAt(1), out, claim), kReservationReserved);  // evicted

  ShotSignatures shots;
  EXPECT_EQ(shots.Capacity(), 4096u);
  ShotSignatureKey shot;
  shot.frame = 12;
  EXPECT_EQ(shots.Lookup(shot), nullptr);
  EXPECT_EQ(shots.ReservationCount(), 0u);
  shots.Publish(shot, std::make_shared<ShotSignatureRecord>());
  EXPECT_NE(shots.Lookup(shot), nullptr);
}

// Many threads reserve, wait, publish, abandon, throw and invalidate at random on one cache.
TEST(GenerationReservationCacheTest, StressEveryWaiterReturnsAndNothingStaleSurvives) {
  TemporalCache cache;
  std::atomic<int> returned{0};
  std::atomic<int> stuck{0};
  constexpr int kThreads = 8;
  constexpr int kRounds = 600;
  // All threads start together and yield while they hold a claim, so claims overlap with other
  // threads' lookups even when a loaded machine would otherwise run the threads one after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      std::mt19937 random(1234 + t);
      for (int round = 0; round < kRounds; ++round) {
        const std::uint64_t generation = cache.Generation();
        const auto key = KeyAt(static_cast<double>(random() % 6), generation);
        const int action = static_cast<int>(random() % 10);
        if (action == 0) {
          cache.Invalidate();
          continue;
        }
        std::shared_ptr<const Value> out;
        TemporalCache::Reservation claim;
        const int answer = cache.TryLookupOrReserve(generation, key, out, claim);
        if (answer == kReservationBusy) {
          // Every wait must end by a publication, an abandonment or an invalidation; one still
          // polling after 2000 slices would wait on a claim nobody releases.
          int polls = 0;
          if (cache.WaitForPublication(
                  generation, key, [&polls] { return ++polls > 2000; }, out) == kWaitCancelled) {
            stuck.fetch_add(1);
          }
          returned.fetch_add(1);
        } else if (answer == kReservationReserved) {
          std::this_thread::yield();
          try {
            if (action <= 4) {
              claim.Publish(ValueAt(key.time));
            } else if (action <= 6) {
              throw std::runtime_error("failed");
            }  // else the claim simply goes out of scope
          } catch (const std::runtime_error&) {
          }
        }
      }
    });
  }
  go.store(true);
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_GT(returned.load(), 0);
  EXPECT_EQ(stuck.load(), 0);
  EXPECT_EQ(cache.ReservationCount(), 0u);
  // Every surviving entry belongs to the current generation.
  const std::uint64_t generation = cache.Generation();
  for (int time = 0; time < 6; ++time) {
    std::shared_ptr<const Value> out;
    TemporalCache::Reservation claim;
    for (std::uint64_t old = 0; old < generation; ++old) {
      EXPECT_NE(cache.TryLookupOrReserve(generation, KeyAt(time, old), out, claim), kReservationHit);
    }
  }
  EXPECT_LE(cache.Size(), 6u);
}

}  // namespace
}  // namespace quorbelix::native
