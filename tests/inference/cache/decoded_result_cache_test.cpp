/*
 * Checks a cache of decoded frames, completed faces, generated images and models, and reference
 * decodes that share one byte budget. Each publication returns its payload whether or not the
 * cache keeps it, and the tests tell the two apart through lookups, rejection verdicts and
 * counters. Budgets are set from the measured charge of real entries, so that one byte or one
 * entry decides what is kept or evicted. Preview decodes form a second class that gives way to the
 * other entries, and a focused frame protects entries near it. Random sequences, on one thread and
 * on eight, finish by checking the internal invariants.
 */
#include "inference/cache/decoded_result_cache.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "tests/inference/cache/decoded_result_fixtures.h"

namespace quorbelix::inference {
namespace {

using namespace testing;  // NOLINT: the fixtures

constexpr std::uint64_t kMiB = 1024 * 1024;

// A valid decode charged at least `bytes`: spare visibility capacity makes up the difference.
LivePortraitDecodeResult DecodeCharged(const DecodedResultCacheKey& key, std::uint64_t bytes) {
  // The charge counts the capacity of the vectors and not their size, so reserving raises it while
  // the contents stay valid. For 4096 bytes above the base, room for 1024 more floats is reserved.
  // Copying a vector need not keep spare capacity, so callers pass the result straight on as a
  // temporary.
  LivePortraitDecodeResult r = DecodeFor(key);
  const std::uint64_t base = DecodedResultCacheEntryBytes(key, r);
  if (bytes > base) r.visibility.reserve(r.visibility.capacity() + (bytes - base) / sizeof(float));
  return r;
}

std::uint64_t Charged(const DecodedResultCacheKey& key, const LivePortraitDecodeResult& r) {
  return DecodedResultCacheEntryBytes(key, r);
}

TEST(DecodedResultCacheTest, BudgetZeroRefusesEverythingAndLookupsMiss) {
  DecodedResultCache cache(0);
  const DecodedResultCacheKey key = DecodeKey();
  // Starts at 99 so that a 0 afterwards proves Publish wrote it.
  DecodedResultPublicationRejection rejection{99};
  const auto shared = cache.Publish(key, DecodeFor(key), Publishable(), &rejection);
  ASSERT_NE(shared, nullptr) << "the payload comes back whether or not it is kept";
  // Publish reports 0 although nothing was kept: for a plain decode, lack of room shows in the
  // rejection counter and not in the verdict. PublishCompleted does have a verdict for it.
  EXPECT_EQ(rejection.verdict, 0u);
  EXPECT_EQ(cache.Lookup(key), nullptr);
  const auto stats = cache.GetStats();
  EXPECT_EQ(stats.rejections, 1u);
  EXPECT_EQ(stats.misses, 1u);
  EXPECT_EQ(stats.entries, 0u);
}

TEST(DecodedResultCacheTest, APayloadOfExactlyTheBudgetFitsAndOneByteMoreDoesNot) {
  const DecodedResultCacheKey key = DecodeKey();
  const LivePortraitDecodeResult decode = DecodeFor(key);
  // The charge covers key and payload together, and an entry fits when it is less than or equal to
  // the budget.
  const std::uint64_t bytes = Charged(key, decode);
  DecodedResultCache exact(bytes), short_by_one(bytes - 1);
  exact.Publish(key, decode, Publishable());
  short_by_one.Publish(key, decode, Publishable());
  EXPECT_NE(exact.Lookup(key), nullptr);
  EXPECT_EQ(exact.GetStats().bytes, bytes);
  EXPECT_EQ(short_by_one.Lookup(key), nullptr);
  EXPECT_EQ(short_by_one.GetStats().rejections, 1u);
}

TEST(DecodedResultCacheTest, RefusedPublicationsReportTheirVerdict) {
  DecodedResultCache cache(64 * kMiB);
  const DecodedResultCacheKey key = DecodeKey();
  // The first five rows each change one field of a context that would pass, `{0, false, true,
  // true}`, so the verdict shows which field was refused. The sixth has a passing context and a
  // broken payload.
  const struct {
    DecodedResultPublicationContext context;
    bool break_payload;
    std::uint32_t verdict;
  } cases[] = {
      {{1, false, true, true}, false, 1},  {{7, false, true, true}, false, 2},
      {{0, true, true, true}, false, 3},   {{0, false, false, true}, false, 4},
      {{0, false, true, false}, false, 5}, {{0, false, true, true}, true, 6},
  };
  for (const auto& c : cases) {
    LivePortraitDecodeResult decode = DecodeFor(key);
    // One element fewer no longer matches the dimensions in the key, so the payload fails its
    // check.
    if (c.break_payload) decode.rgb.pop_back();
    DecodedResultPublicationRejection rejection;
    // Moving is fine because the loop builds a new decode for each row.
    EXPECT_NE(cache.Publish(key, std::move(decode), c.context, &rejection), nullptr);
    EXPECT_EQ(rejection.verdict, c.verdict);
  }
  EXPECT_EQ(cache.GetStats().rejections, 6u);
  EXPECT_EQ(cache.GetStats().entries, 0u);
}

// A completed face reports whether it was retained: the context's verdict, a refused payload, or
// no room under the budget.
TEST(DecodedResultCacheTest, CompletedPublicationsReportWhetherTheyWereRetained) {
  const DecodedResultCacheKey key = CompletedKey(7);
  // Measured on a prepared face, so `bytes` is just enough for one entry and `bytes - 1` is just
  // too little.
  const std::uint64_t bytes = DecodedResultCache::PrepareCompleted(key, CompletedFor(key)).bytes;
  const struct {
    const char* name;
    DecodedResultPublicationContext context;
    bool break_payload;
    std::uint64_t budget;
    std::uint32_t verdict;
  } cases[] = {
      {"retained", Publishable(), false, bytes, 0},
      {"render cancelled", {0, true, true, true}, false, bytes, 3},
      {"refused payload", Publishable(), true, bytes, kPublicationRefusedPayload},
      {"no room", Publishable(), false, bytes - 1, kPublicationRefusedRoom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedResultCache cache(c.budget);
    CompletedFaceResult face = CompletedFor(key);
    if (c.break_payload) face.decode.visibility.pop_back();
    DecodedResultPublicationRejection rejection{99};
    EXPECT_NE(cache.PublishCompleted(DecodedResultCache::PrepareCompleted(key, std::move(face)), c.context,
                                     &rejection),
              nullptr);
    EXPECT_EQ(rejection.verdict, c.verdict);
    // Verdict 0 and a successful lookup must go together, in both directions.
    EXPECT_EQ(cache.LookupCompleted(key) != nullptr, c.verdict == 0);
  }
}

// A key that does not equal itself could never be found or replaced: it is refused, counted, and
// reported as a refused payload, while its decode still comes back.
TEST(DecodedResultCacheTest, NonFiniteKeysAreRefused) {
  DecodedResultCache cache(64 * kMiB, 0);  // every key in one bucket
  // NaN compares unequal to itself, so a lookup with the very same key would miss.
  DecodedResultCacheKey key = DecodeKey(1, std::numeric_limits<double>::quiet_NaN());
  DecodedResultPublicationRejection rejection;
  EXPECT_NE(cache.Publish(key, DecodeFor(key), Publishable(), &rejection), nullptr);
  EXPECT_EQ(rejection.verdict, kPublicationRefusedPayload);
  // The frame time is made finite again, which leaves the infinite share as the reason for the
  // second refusal. Infinity does equal itself, so the rule is that key values must be finite.
  key.source.frame_time = 1.0;
  key.completed.completed = true;
  key.completed.keyframe_share = std::numeric_limits<double>::infinity();
  EXPECT_NE(cache.PublishCompleted(key, CompletedFor(key), Publishable()), nullptr);
  EXPECT_EQ(cache.GetStats().rejections, 2u);
  EXPECT_EQ(cache.GetStats().entries, 0u);
  EXPECT_TRUE(cache.ValidateInvariantsForTesting());
}

TEST(DecodedResultCacheTest, PreviewDecodesAreSecondClass) {
  DecodedResultCache cache(kMiB * 1024);
  // Larger than the 16 MiB class cap: refused even under a 1 GiB budget.
  const DecodedResultCacheKey big = DecodeKey(1, 0.0, 1);
  // The third argument of DecodeKey, 1, makes this a preview decode. At 17 MiB the limit on its
  // class stops it, since the whole budget has ample room.
  cache.Publish(big, DecodeCharged(big, 17 * kMiB), Publishable());
  EXPECT_EQ(cache.Lookup(big), nullptr);
  EXPECT_EQ(cache.GetStats().rejections, 1u);

  // Under a small budget, a preview decode never evicts a completed face; a final decode evicts
  // preview decodes before any final entry.
  const DecodedResultCacheKey face_key = CompletedKey(2);
  const CompletedFaceResult face = CompletedFor(face_key);
  const std::uint64_t face_bytes = CompletedResultCacheEntryBytes(face_key, face);
  const DecodedResultCacheKey preview = DecodeKey(3, 0.0, 1);
  const LivePortraitDecodeResult preview_decode = DecodeFor(preview);
  const std::uint64_t preview_bytes = Charged(preview, preview_decode);
  // Exactly one face and one preview fit, so every further entry needs something evicted.
  DecodedResultCache small(face_bytes + preview_bytes);
  small.PublishCompleted(face_key, face, Publishable());
  small.Publish(preview, preview_decode, Publishable());
  EXPECT_EQ(small.GetStats().entries, 2u);
  EXPECT_EQ(small.GetStats().second_class_entries, 1u);
  const DecodedResultCacheKey preview2 = DecodeKey(4, 0.0, 1);
  small.Publish(preview2, DecodeFor(preview2), Publishable());  // evicts the older preview only
  EXPECT_NE(small.LookupCompleted(face_key), nullptr);
  EXPECT_EQ(small.Lookup(preview), nullptr);
  EXPECT_NE(small.Lookup(preview2), nullptr);
  const DecodedResultCacheKey bigger_preview = DecodeKey(5, 0.0, 1);
  // This preview is 4096 bytes larger than the one it could replace. It would fit only if the face
  // went too, so it is refused.
  small.Publish(bigger_preview, DecodeCharged(bigger_preview, preview_bytes + 4096), Publishable());
  EXPECT_NE(small.LookupCompleted(face_key), nullptr) << "a preview never evicts a main entry";
  EXPECT_EQ(small.Lookup(bigger_preview), nullptr);

  DecodedResultCacheKey final_key = DecodeKey(6);  // a full-tier decode the size of a preview
  // At 256 pixels the full-tier decode costs the same as a preview, which the assertion below
  // confirms. Evicting one preview then makes just enough room and the face can stay.
  final_key.native_dimension = final_key.public_dimension = 256;
  ASSERT_EQ(Charged(final_key, DecodeFor(final_key)), preview_bytes);
  small.Publish(final_key, DecodeFor(final_key), Publishable());
  EXPECT_EQ(small.GetStats().second_class_entries, 0u) << "the final decode evicted the preview first";
  EXPECT_NE(small.LookupCompleted(face_key), nullptr);
  EXPECT_NE(small.Lookup(final_key), nullptr);
  EXPECT_TRUE(small.ValidateInvariantsForTesting());
}

// Three equal-sized decodes fill the budget; a fourth needs one evicted.
struct FocusCase {
  const char* name;
  // Entries whose frame time is near this value are protected; without a value none are.
  std::optional<double> focus;
  std::vector<double> frames;  // published oldest first
  double newcomer;
  bool accepted;
  int evicted;  // index into frames, -1 for none
};

TEST(DecodedResultCacheTest, FocusProtection) {
  // With the focus at 100, frames 90 and 110 count as protected and 110.5 does not, so a distance
  // of 10 is still inside. In the third row, 200 is the one unprotected entry and goes before the
  // older 90. In the first row, an unprotected newcomer finds all three protected and is refused.
  const FocusCase cases[] = {
      {"unprotected newcomer, all protected", 100.0, {90, 110, 100}, 110.5, false, -1},
      {"protected newcomer evicts the least recent even if protected", 100.0, {90, 110, 100}, 95, true, 0},
      {"unprotected entries go first", 100.0, {90, 200, 110}, 300, true, 1},
      {"protected newcomer prefers unprotected", 100.0, {90, 200, 110}, 95, true, 1},
      {"no focus: least recent", std::nullopt, {90, 110, 100}, 110.5, true, 0},
      {"infinite focus removes protection",
       std::numeric_limits<double>::infinity(),
       {90, 110, 100},
       5,
       true,
       0},
  };
  for (const FocusCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedResultCacheKey probe = DecodeKey();
    // The decodes here have equal charges, so three fill the budget exactly and a fourth needs one
    // eviction, no more.
    const std::uint64_t each = Charged(probe, DecodeFor(probe));
    DecodedResultCache cache(3 * each);
    cache.SetFocusedFrame(c.focus);
    std::vector<DecodedResultCacheKey> keys;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      // Each entry gets a source of its own, and the order of publication sets the recency: index
      // 0 is the least recent.
      keys.push_back(DecodeKey(10 + i, c.frames[i]));
      cache.Publish(keys.back(), DecodeFor(keys.back()), Publishable());
    }
    const DecodedResultCacheKey newcomer = DecodeKey(99, c.newcomer);
    cache.Publish(newcomer, DecodeFor(newcomer), Publishable());
    EXPECT_EQ(cache.Lookup(newcomer) != nullptr, c.accepted);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // With -1 no index matches, so all three entries must still be found.
      EXPECT_EQ(cache.Lookup(keys[i]) == nullptr, static_cast<int>(i) == c.evicted)
          << "frame " << c.frames[i];
    }
    EXPECT_TRUE(cache.ValidateInvariantsForTesting());
  }
}

TEST(DecodedResultCacheTest, ReplacementLookupsAndBudgetChanges) {
  const DecodedResultCacheKey a = DecodeKey(1, 100), b = DecodeKey(2, 101), c = DecodeKey(3, 102);
  const std::uint64_t each = Charged(a, DecodeFor(a));
  DecodedResultCache cache(3 * each);
  // Frames 100, 101 and 102 all lie near the focus, so the evictions below hit protected entries.
  cache.SetFocusedFrame(100.0);
  cache.Publish(a, DecodeFor(a), Publishable());
  // The old entry's bytes are released with it, so the total stays at one charge and not two.
  cache.Publish(a, DecodeFor(a), Publishable());  // replaces, not evicts
  auto stats = cache.GetStats();
  EXPECT_EQ(stats.entries, 1u);
  EXPECT_EQ(stats.evictions, 0u);
  EXPECT_EQ(stats.bytes, each);

  // A lookup of the wrong kind misses and keeps recency: `a` stays the least recent.
  cache.Publish(b, DecodeFor(b), Publishable());
  // Still marked as a plain decode, this key is of the wrong kind for LookupCompleted. With the
  // flag set it is a proper completed key, but nothing was published under it. Each attempt counts
  // as a miss.
  DecodedResultCacheKey completed_a = a;
  EXPECT_EQ(cache.LookupCompleted(completed_a), nullptr);
  completed_a.completed.completed = true;
  EXPECT_EQ(cache.LookupCompleted(completed_a), nullptr);
  EXPECT_EQ(cache.GetStats().misses, 2u);
  EXPECT_FALSE(cache.HasCompletedFor(a.source));

  // A smaller budget evicts protected entries too, least recent first.
  const auto held = cache.Lookup(b);  // b now most recent; `a` least
  // Room for one entry is left. The lookup above made `b` the most recent, so `a` is the one to
  // go.
  cache.SetMaxBytes(each);
  EXPECT_EQ(cache.Lookup(a), nullptr);
  EXPECT_NE(cache.Lookup(b), nullptr);
  cache.SetMaxBytes(0);
  EXPECT_EQ(cache.GetStats().entries, 0u);
  // The shared pointer keeps the payload alive after the budget of 0 has emptied the cache.
  EXPECT_EQ(held->rgb.size(), 512u * 512 * 3) << "a held payload outlives its eviction";

  // Clear keeps the counters.
  cache.SetMaxBytes(3 * each);
  cache.Publish(c, DecodeFor(c), Publishable());
  const auto before = cache.GetStats();
  cache.Clear();
  const auto after = cache.GetStats();
  EXPECT_EQ(after.entries, 0u);
  EXPECT_EQ(after.bytes, 0u);
  // Clear removes entries and bytes, but hits, misses, evictions, the peak and the budget carry
  // on.
  EXPECT_EQ(after.hits + after.misses, before.hits + before.misses);
  EXPECT_EQ(after.evictions, before.evictions);
  EXPECT_EQ(after.peak_entries, before.peak_entries);
  EXPECT_EQ(after.max_bytes, 3 * each);
}

TEST(DecodedResultCacheTest, EveryKindRoundTrips) {
  DecodedResultCache cache(256 * kMiB);
  const DecodedResultCacheKey completed = CompletedKey(7);
  const auto prepared = DecodedResultCache::PrepareCompleted(completed, CompletedFor(completed));
  EXPECT_TRUE(prepared.valid);
  // The same pointer comes back and is what a later lookup returns, so the payload is shared and
  // not copied.
  EXPECT_EQ(cache.PublishCompleted(prepared, Publishable()), prepared.result);
  EXPECT_EQ(cache.LookupCompleted(completed), prepared.result);
  EXPECT_TRUE(cache.HasCompletedFor(completed.source));

  GeneratedDetailResult image;
  image.dimension = 512;
  const auto generated = cache.PublishGenerated(GeneratedKey(), image, Publishable());
  EXPECT_EQ(cache.LookupGenerated(GeneratedKey()), generated);

  const auto model =
      cache.PublishGeneratedModel(GeneratedModelKey(), GeneratedFeatureModelResult{}, Publishable());
  EXPECT_EQ(cache.LookupGeneratedModel(GeneratedModelKey()), model);

  ReferenceDecodeResult reference;
  // A reference decode is accepted with four floats for each crop pixel.
  reference.edit_flow.assign(kCropPixels * 4, 0.0f);
  const auto ref = cache.PublishReference(ReferenceKey(1), reference, Publishable());
  EXPECT_EQ(cache.LookupReference(ReferenceKey(1)), ref);
  // The same payload is refused under mode 3 but still returned to the caller. This is the first
  // of the two rejections counted at the end.
  EXPECT_EQ(cache.PublishReference(ReferenceKey(3), reference, Publishable())->edit_flow.size(),
            kCropPixels * 4);
  EXPECT_EQ(cache.LookupReference(ReferenceKey(3)), nullptr) << "mode 3 wants a registration field";

  DecodedResultPublicationContext stale = Publishable();
  // The payload is valid and there is room, so the outdated epoch alone causes the second
  // rejection.
  stale.epoch_current = false;
  const DecodedResultCacheKey completed2 = CompletedKey(8);
  cache.PublishCompleted(DecodedResultCache::PrepareCompleted(completed2, CompletedFor(completed2)), stale);
  EXPECT_EQ(cache.LookupCompleted(completed2), nullptr);
  EXPECT_EQ(cache.GetStats().rejections, 2u);
  EXPECT_TRUE(cache.ValidateInvariantsForTesting());
}

// Long random sequences of every public operation on a small pool of keys (NaN keys included),
// with every hash in one bucket and with full hashes; the invariants hold after every step.
void RunRandomOperations(DecodedResultCache& cache, std::uint32_t seed, int steps, bool check_each_step) {
  // A fixed seed repeats the same sequence on each run. Taking the remainder keeps the picks equal
  // across standard libraries, which uniform_int_distribution would not.
  std::mt19937 random(seed);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint32_t>(n)); };
  std::vector<DecodedResultCacheKey> pool;
  for (int i = 0; i < 12; ++i) {
    // Entries 0, 3, 6 and 9 start as previews, and 1, 5 and 9 become completed faces, so 9 ends as
    // a face. Source numbers repeat after six keys with another frame time: keys 0 and 6 share
    // number 1 at times 95 and 107. Key 11 gets the NaN.
    DecodedResultCacheKey key = DecodeKey(1 + i % 6, 95.0 + i * 2, i % 3 == 0 ? 1 : 0);
    if (i % 4 == 1) key = CompletedKey(1 + i % 6, 95.0 + i);
    if (i == 11) key.source.frame_time = std::numeric_limits<double>::quiet_NaN();
    pool.push_back(key);
  }
  // The last 16 results stay held, so entries are evicted or replaced while someone still uses
  // their payload. Pointers to const void let one list hold every kind.
  std::vector<std::shared_ptr<const void>> held;
  for (int step = 0; step < steps; ++step) {
    const DecodedResultCacheKey& key = pool[pick(static_cast<int>(pool.size()))];
    switch (pick(9)) {
      case 0:
      // Two of the nine picks publish, which keeps the cache filling.
      case 1:
        if (key.completed.completed) {
          held.push_back(cache.PublishCompleted(key, CompletedFor(key), Publishable()));
        } else {
          // The requested charge runs from 1544 to 901544 bytes. DecodeCharged leaves a decode
          // that already costs more as it is.
          held.push_back(cache.Publish(key, DecodeCharged(key, 1544 + pick(4) * 300000), Publishable()));
        }
        break;
      case 2: held.push_back(cache.Lookup(key)); break;
      case 3: held.push_back(cache.LookupCompleted(key)); break;
      case 4:
        // One time in three the focus is removed; otherwise it lies from 90 to 129, around and
        // beyond the frame times in the pool.
        cache.SetFocusedFrame(pick(3) == 0 ? std::nullopt : std::optional<double>(90.0 + pick(40)));
        break;
      // Budgets run from 0, which empties the cache, to 24,471,520 bytes, which is above the 16
      // MiB preview limit. Both bounds on the preview bytes checked below therefore come into
      // play.
      case 5: cache.SetMaxBytes(static_cast<std::uint64_t>(pick(6)) * 700000 + pick(2) * kMiB * 20); break;
      case 6:
        // Clearing happens about once in 180 steps, so the cache has time to fill in between.
        if (pick(20) == 0) cache.Clear();
        break;
      case 7: cache.HasCompletedFor(key.source); break;
      default: cache.GetStats(); break;
    }
    if (held.size() > 16) held.erase(held.begin());
    if (check_each_step) {
      // A failed ASSERT leaves this function but not the test, which goes on with its next mask.
      ASSERT_TRUE(cache.ValidateInvariantsForTesting()) << "step " << step;
      const auto stats = cache.GetStats();
      ASSERT_LE(stats.bytes, stats.max_bytes);
      ASSERT_LE(stats.second_class_bytes,
                std::min(stats.max_bytes, DecodedResultCache::kSecondClassCapBytes));
      ASSERT_EQ(cache.Lookup(pool[11]), nullptr) << "a non-finite key is never kept";
    }
  }
}

TEST(DecodedResultCacheTest, RandomOperationsKeepTheInvariants) {
  // Mask 0 sends every hash to one bucket, so finding an entry depends on comparing keys; all ones
  // leaves the hash as it is.
  for (const std::uint64_t mask : {std::uint64_t{0}, ~std::uint64_t{0}}) {
    DecodedResultCache cache(4 * kMiB, mask);
    RunRandomOperations(cache, mask == 0 ? 1u : 2u, 3000, true);
  }
}

TEST(DecodedResultCacheTest, EightThreadsAtOnce) {
  for (const std::uint64_t mask : {std::uint64_t{0}, ~std::uint64_t{0}}) {
    DecodedResultCache cache(4 * kMiB, mask);
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 8; ++t) {
      // `t` is captured by value because the loop goes on changing it. The cache is captured by
      // reference and outlives the threads, which are joined before the iteration ends. Seeds 100
      // to 107 give each thread its own sequence.
      threads.emplace_back([&cache, t] { RunRandomOperations(cache, 100 + t, 400, false); });
    }
    for (std::thread& thread : threads) thread.join();
    // Checked after the joins, when no thread can still change the cache.
    EXPECT_TRUE(cache.ValidateInvariantsForTesting());
  }
}

}  // namespace
}  // namespace quorbelix::inference
