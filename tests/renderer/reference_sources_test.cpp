/*
 * Exercises two renderer stores through helpers that build keys and frames from a time alone, so
 * time is what tells entries apart. The first store is driven by a table: each row inserts times
 * in order, then probes a fixed list and compares what survived eviction. The second runs as one
 * continuous scenario on a single object, where later blocks rely on the slots left by earlier
 * ones, so its steps can't be reordered or removed singly.
 */
#include "renderer/reference_sources.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace quorbelix::native {
namespace {

inference::DecodedResultCacheKey KeyAt(double time) {
  inference::DecodedResultCacheKey key;
  key.source.source_identity = "frame";
  key.source.frame_time = time;
  return key;
}

auto Source() { return std::make_shared<const inference::PreparedSource>(); }

TEST(ReferenceSourcesTest, InsertTrimAndLookupFollowTheStoreState) {
  struct Case {
    const char* name;
    std::uint64_t capacity;
    bool enabled;
    std::optional<double> focused;
    std::vector<double> times;  // inserted oldest first
    std::vector<double> kept;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With capacity 2 the third insert evicts. Focus 0 and times 1, 20, 30 lose 20, because 1 is
  // near enough to the focus to be protected; with focus 2 all of 1, 2, 3 are protected and the
  // least recent, 1, goes.
  const std::vector<Case> cases = {
      {"disabled", 4, false, std::nullopt, {1, 2}, {}},
      {"capacity zero", 0, true, std::nullopt, {1, 2}, {}},
      {"duplicate key kept once", 4, true, std::nullopt, {1, 1, 1}, {1}},
      {"least recent unprotected evicted", 2, true, 40.0, {1, 2, 3}, {2, 3}},
      {"focused protects the oldest", 2, true, 0.0, {1, 20, 30}, {1, 30}},
      {"all protected evicts least recent", 2, true, 2.0, {1, 2, 3}, {2, 3}},
      {"non-finite key not stored", 4, true, std::nullopt, {nan, 5}, {5}},
  };
  for (const auto& c : cases) {
    ReferenceSources store(c.capacity, c.enabled);
    store.SetFocusedTime(c.focused);
    for (double time : c.times) {
      store.Insert(KeyAt(time), Source());
    }
    std::vector<double> kept;
    // Probes run in ascending order, so the expected lists must ascend too, and a new time in the
    // table has to be added here to be seen. NaN can't be probed; the size check covers it.
    for (double time : {1.0, 2.0, 3.0, 5.0, 20.0, 30.0}) {
      if (store.Lookup(KeyAt(time)) != nullptr) {
        kept.push_back(time);
      }
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(store.Size(), c.kept.size()) << c.name;
  }
  ReferenceSources store(4, true);
  store.Insert(KeyAt(1), Source());
  // Disabling also drops what is already stored.
  store.SetEnabled(false);
  EXPECT_EQ(store.Size(), 0u);
}

LastVisible::Frame FrameAt(double time) { return {7, "full", time, {0, 0, 8, 8}}; }
auto Decode() { return std::make_shared<const inference::LivePortraitDecodeResult>(); }

TEST(LastVisibleTest, GenerationsSlotsAndClears) {
  LastVisible visible;
  const std::vector<Point2d> landmarks = {{1, 2}, {3, 4}};
  const auto newer = Decode();
  ASSERT_TRUE(visible.StoreSettled(FrameAt(1), {}, 7, newer, landmarks, 0.5, 0.25, true));
  // An older generation over the matching slot is refused and keeps the decode.
  EXPECT_FALSE(visible.StoreSettled(FrameAt(1), {}, 5, Decode(), landmarks, 0, 0, true));
  LastVisible::Snapshot snapshot;
  ASSERT_TRUE(visible.Lookup(FrameAt(1), snapshot));
  EXPECT_EQ(snapshot.decode, newer);
  EXPECT_EQ(snapshot.generation, 7u);
  EXPECT_EQ(snapshot.landmarks.size(), 2u);
  EXPECT_EQ(snapshot.pair[1], 0.25);
  // An equal generation is accepted: 7 replaces 7, while 5 was refused above.
  EXPECT_TRUE(visible.StoreSettled(FrameAt(1), {}, 7, Decode(), landmarks, 0, 0, true));
  // Generation 9 is newer than the stored 7, so these two refusals come from the null decode and
  // the NaN time.
  EXPECT_FALSE(visible.StoreSettled(FrameAt(1), {}, 9, nullptr, landmarks, 0, 0, true));
  EXPECT_FALSE(visible.StoreSettled(FrameAt(std::numeric_limits<double>::quiet_NaN()), {}, 9, Decode(),
                                    landmarks, 0, 0, false));

  // A moving store lands in the moving slot; a settled store that matches it moves it over.
  const auto moving = Decode();
  ASSERT_TRUE(visible.StoreSettled(FrameAt(2), {}, 8, moving, {}, 0, 0, false));
  ASSERT_TRUE(visible.Lookup(FrameAt(2), snapshot));
  EXPECT_EQ(snapshot.decode, moving);
  const auto settled = Decode();
  ASSERT_TRUE(visible.StoreSettled(FrameAt(2), {}, 8, settled, {}, 0, 0, true));
  ASSERT_TRUE(visible.Lookup(FrameAt(2), snapshot));
  EXPECT_EQ(snapshot.decode, settled);
  EXPECT_FALSE(visible.Lookup(FrameAt(1), snapshot));  // the settled slot was replaced

  // A moving store that matches the settled slot writes that slot.
  const auto later = Decode();
  ASSERT_TRUE(visible.StoreSettled(FrameAt(2), {}, 9, later, {}, 0, 0, false));
  ASSERT_TRUE(visible.Lookup(FrameAt(2), snapshot));
  EXPECT_EQ(snapshot.decode, later);
  EXPECT_EQ(snapshot.generation, 9u);

  LastVisible::Frame other = FrameAt(2);
  other.presentation = "preview";
  EXPECT_FALSE(visible.Lookup(other, snapshot));

  visible.ClearAt(3.0);  // no slot holds it
  EXPECT_TRUE(visible.Lookup(FrameAt(2), snapshot));
  // Clearing goes by time alone, without a presentation or generation.
  visible.ClearAt(2.0);
  EXPECT_FALSE(visible.Lookup(FrameAt(2), snapshot));
}

}  // namespace
}  // namespace quorbelix::native
