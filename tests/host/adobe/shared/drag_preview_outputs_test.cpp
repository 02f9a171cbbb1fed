#include "host/adobe/shared/drag_preview_outputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorbelix::adobe {
namespace {

// A frame that only says which render made it.
struct TestFrame {
  int id = 0;
};
using Store = DragPreviewOutputs<TestFrame>;

std::shared_ptr<const TestFrame> Frame(int id) { return std::make_shared<const TestFrame>(TestFrame{id}); }

DragPreviewKey Key(double frame_time, std::vector<double> values, std::uint64_t epoch = 7) {
  return DragPreviewKey{epoch, frame_time, std::move(values)};
}

int IdOf(const std::shared_ptr<const TestFrame>& frame) { return frame == nullptr ? -1 : frame->id; }

// Arrives `key` and publishes a frame of id `id` for it at the given raster; returns the arrival.
std::uint64_t ArriveAndPublish(Store& store, const DragPreviewKey& key, int id, std::int64_t w = 1920,
                               std::int64_t h = 1080) {
  const std::uint64_t arrival = store.Arrive(key);
  store.Publish(key, arrival, w, h, Frame(id));
  return arrival;
}

TEST(DragPreviewOutputs, ArrivalsCountUpAcrossClearAndRelease) {
  Store store;
  EXPECT_EQ(store.Arrive(Key(1, {0.1})), 1u);
  EXPECT_EQ(store.Arrive(Key(1, {0.2})), 2u);
  store.Clear();
  store.Release();
  EXPECT_EQ(store.Arrive(Key(1, {0.3})), 3u);
}

struct SupersededCase {
  std::string name;
  DragPreviewKey later;  // the key that arrives after the request
  bool later_arrives;
  DragPreviewKey request;
  bool superseded;
};

class DragPreviewSuperseded : public testing::TestWithParam<SupersededCase> {};

TEST_P(DragPreviewSuperseded, ComparesTheLatestArrival) {
  const SupersededCase& c = GetParam();
  Store store;
  const std::uint64_t arrival = store.Arrive(c.request);
  if (c.later_arrives) store.Arrive(c.later);
  EXPECT_EQ(store.Superseded(c.request, arrival), c.superseded);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DragPreviewSuperseded,
    testing::Values(SupersededCase{"OwnArrivalIsLatest", {}, false, Key(3, {0.5}), false},
                    SupersededCase{"NewerOtherValues", Key(3, {0.6}), true, Key(3, {0.5}), true},
                    SupersededCase{"NewerOtherLength", Key(3, {0.5, 0.0}), true, Key(3, {0.5}), true},
                    SupersededCase{"NewerSameValues", Key(3, {0.5}), true, Key(3, {0.5}), false},
                    SupersededCase{"NewerOtherFrameTime", Key(4, {0.6}), true, Key(3, {0.5}), false},
                    SupersededCase{"NewerOtherRightsEpoch", Key(3, {0.6}, 8), true, Key(3, {0.5}), false},
                    SupersededCase{"BothValuesEmpty", Key(3, {}), true, Key(3, {}), false}),
    [](const testing::TestParamInfo<SupersededCase>& param_info) { return param_info.param.name; });

TEST(DragPreviewOutputs, FindServesOwnValuesUntilANewerRequestArrives) {
  Store store;
  const DragPreviewKey a = Key(10, {0.1});
  const DragPreviewKey b = Key(10, {0.2});
  const std::uint64_t arrival_b = ArriveAndPublish(store, b, 2, 960, 540);
  const std::uint64_t arrival_a = store.Arrive(a);  // a arrives after b's preview: not superseded
  // Own values only: b's preview does not serve a.
  EXPECT_EQ(store.Find(a, arrival_a, 1920, 1080).frame, nullptr);
  const Store::Found own = store.Find(b, arrival_b, 1920, 1080);
  EXPECT_EQ(IdOf(own.frame), 2);
  EXPECT_TRUE(own.own);

  // Once a newer request of other values arrives, a may take any preview of frame 10, newest first.
  store.Publish(Key(10, {0.3}), 0, 1280, 720, Frame(3));  // wider, but an older arrival
  store.Arrive(Key(10, {0.4}));
  const Store::Found newest = store.Find(a, arrival_a, 1920, 1080);
  EXPECT_EQ(IdOf(newest.frame), 2);
  EXPECT_FALSE(newest.own);
  EXPECT_EQ(newest.values, std::vector<double>{0.2});
  EXPECT_EQ(newest.arrival, arrival_b);
  // Another frame time is never served.
  EXPECT_EQ(store.Find(Key(11, {0.1}), arrival_a, 1920, 1080).frame, nullptr);
}

TEST(DragPreviewOutputs, FindRanksOwnThenArrivalThenWidth) {
  const std::vector<double> own = {0.5};
  struct Published {
    std::vector<double> values;
    std::uint64_t arrival;
    std::int64_t w;
    int id;
  };
  struct Case {
    const char* name;
    std::vector<Published> published;
    int expected;
  };
  const std::vector<Case> cases = {
      {"OwnLaterArrivalWins", {{own, 5, 1920, 5}, {own, 7, 1280, 7}}, 7},
      {"OwnLaterArrivalWinsWhenScannedFirst", {{own, 7, 1280, 7}, {own, 5, 1920, 5}}, 7},
      {"OwnBeatsNewerOther", {{own, 3, 1920, 3}, {{0.9}, 9, 1280, 9}}, 3},
      {"EqualArrivalGreaterWidth", {{own, 4, 1280, 1}, {own, 4, 1920, 2}}, 2},
      {"FullTieKeepsOlder", {{own, 4, 1920, 1}, {own, 4, 1920, 2}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    for (std::uint64_t i = 0; i < 12; ++i) store.Arrive(Key(1, {0.0}));  // latest: other values
    // Same raster sizes replace each other, so a full tie needs two heights.
    std::int64_t h = 1000;
    for (const Published& p : c.published) store.Publish(Key(1, p.values), p.arrival, p.w, h++, Frame(p.id));
    EXPECT_EQ(IdOf(store.Find(Key(1, own), 2, 1920, 1080).frame), c.expected);
  }
}

TEST(DragPreviewOutputs, PreviewsServeDownToHalfTheRaster) {
  struct Case {
    std::int64_t w, h;
    bool serves;
  };
  for (const Case& c :
       {Case{960, 540, true}, Case{959, 540, false}, Case{960, 539, false}, Case{3840, 2160, true}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Store store;
    const DragPreviewKey key = Key(2, {0.1});
    const std::uint64_t arrival = ArriveAndPublish(store, key, 1, c.w, c.h);
    EXPECT_EQ(store.Find(key, arrival, 1920, 1080).frame != nullptr, c.serves);
    EXPECT_EQ(store.Newest(key, 1920, 1080) != nullptr, c.serves);
  }
}

TEST(DragPreviewOutputs, PublishKeepsOnePreviewPerRasterAndFourRasters) {
  Store store;
  ArriveAndPublish(store, Key(1, {0.1}), 1, 960, 540);
  ArriveAndPublish(store, Key(2, {0.1}), 2, 960, 540);  // same raster, other frame time: replaces
  EXPECT_EQ(store.Newest(Key(1, {}), 960, 540), nullptr);
  EXPECT_EQ(IdOf(store.Newest(Key(2, {}), 960, 540)), 2);

  // Four more rasters of frame 3: the fifth raster in the store evicts the oldest (frame 2's).
  for (int i = 0; i < 4; ++i) ArriveAndPublish(store, Key(3, {0.1 * i}), 10 + i, 1000 + i, 500);
  EXPECT_EQ(store.Newest(Key(2, {}), 960, 540), nullptr);
  EXPECT_EQ(IdOf(store.Newest(Key(3, {}), 2000, 1000)), 13);

  // Refused publications leave the store as it was.
  const DragPreviewKey key = Key(4, {0.1});
  const std::uint64_t arrival = store.Arrive(key);
  store.Publish(key, arrival, 0, 540, Frame(20));
  store.Publish(key, arrival, 960, -1, Frame(21));
  store.Publish(key, arrival, 960, 540, nullptr);
  EXPECT_EQ(store.Newest(key, 1, 1), nullptr);
  EXPECT_EQ(IdOf(store.Newest(Key(3, {}), 1000, 500)), 13);
}

TEST(DragPreviewOutputs, NewestTakesTheGreatestArrivalWhateverTheValues) {
  Store store;
  ArriveAndPublish(store, Key(5, {0.1}), 1, 1920, 1080);
  ArriveAndPublish(store, Key(5, {0.2}), 2, 1280, 720);
  store.Publish(Key(5, {0.3}), 1, 3840, 2160, Frame(3));  // a late render of an older arrival
  EXPECT_EQ(IdOf(store.Newest(Key(5, {}), 1920, 1080)), 2);
  EXPECT_EQ(IdOf(store.Newest(Key(5, {}), 4000, 2200)), 3);
  EXPECT_EQ(IdOf(store.Newest(Key(5, {}), 3000, 2000)),
            1);  // equal arrivals keep the earlier  // only the 4K preview serves
  EXPECT_EQ(store.Newest(Key(5, {}, 8), 1920, 1080), nullptr);
}

TEST(DragPreviewOutputs, ShowInOrderNeverStepsBack) {
  Store store;
  const std::vector<double> six = {0.6};
  EXPECT_FALSE(store.ShowInOrder(six, Frame(6), 6).has_value());

  const std::optional<Store::Shown> newer = store.ShowInOrder({0.4}, Frame(4), 4);
  ASSERT_TRUE(newer.has_value());
  EXPECT_EQ(newer->arrival, 6u);
  EXPECT_EQ(IdOf(newer->frame), 6);
  EXPECT_EQ(newer->values, six);
  EXPECT_EQ(store.CurrentShown()->arrival, 6u);

  EXPECT_FALSE(store.ShowInOrder({0.8}, Frame(8), 8).has_value());
  EXPECT_EQ(IdOf(store.CurrentShown()->frame), 8);

  // Values shown by a final render carry no frame: any later preview may replace them.
  store.MarkShown({0.9}, nullptr, 9);
  EXPECT_FALSE(store.ShowInOrder({0.1}, Frame(1), 1).has_value());
  EXPECT_EQ(store.CurrentShown()->arrival, 1u);
  // MarkShown replaces whatever was shown, even a newer frame.
  store.MarkShown({0.0}, Frame(0), 0);
  EXPECT_EQ(store.CurrentShown()->arrival, 0u);
}

TEST(DragPreviewOutputs, ReleaseReportsShowingOnceAndKeepsPreviewsForNewest) {
  const auto show_in_order = [](Store& s) { s.ShowInOrder({0.1}, Frame(1), 1); };
  const auto mark_shown = [](Store& s) { s.MarkShown({0.1}, nullptr, 1); };
  const auto set_flag = [](Store& s) { s.SetShownFlag(); };
  for (const auto& show : {+show_in_order, +mark_shown, +set_flag}) {
    Store store;
    EXPECT_FALSE(store.Release());
    ArriveAndPublish(store, Key(1, {0.1}), 1);
    show(store);
    EXPECT_TRUE(store.Release());
    EXPECT_FALSE(store.Release());  // the second release moved the (empty) current previews over
  }

  Store store;
  const DragPreviewKey key = Key(1, {0.1});
  const std::uint64_t arrival = ArriveAndPublish(store, key, 1);
  store.ShowInOrder(key.values, Frame(1), arrival);
  EXPECT_TRUE(store.Release());
  EXPECT_FALSE(store.CurrentShown().has_value());
  EXPECT_EQ(store.Find(key, arrival, 1920, 1080).frame, nullptr);
  EXPECT_EQ(IdOf(store.Newest(key, 1920, 1080)), 1);
  // A preview published after the release is newer than the released one.
  ArriveAndPublish(store, Key(1, {0.2}), 2, 1280, 720);
  EXPECT_EQ(IdOf(store.Newest(key, 1920, 1080)), 2);
  // The next release drops the former released previews.
  store.Release();
  EXPECT_EQ(IdOf(store.Newest(key, 1920, 1080)), 2);
  store.Release();
  EXPECT_EQ(store.Newest(key, 1920, 1080), nullptr);
}

TEST(DragPreviewOutputs, ClearEmptiesPreviewsButKeepsFlagAndLatestKey) {
  Store store;
  const DragPreviewKey old_key = Key(1, {0.1});
  const std::uint64_t old_arrival = ArriveAndPublish(store, old_key, 1);
  ArriveAndPublish(store, Key(1, {0.2}), 2, 1280, 720);
  store.Release();
  ArriveAndPublish(store, Key(1, {0.3}), 3);
  store.ShowInOrder({0.3}, Frame(3), 3);
  store.Clear();
  EXPECT_EQ(store.Newest(old_key, 1, 1), nullptr);
  EXPECT_FALSE(store.CurrentShown().has_value());
  EXPECT_TRUE(store.Superseded(old_key, old_arrival));  // the latest key survived
  EXPECT_TRUE(store.Release());                         // and so did the shown flag
}

// Render threads arrive, publish and show concurrently; whoever is told to show a newer preview
// is given one with a greater arrival, and what is shown never goes back to an older arrival.
TEST(DragPreviewOutputs, ConcurrentRendersNeverShowAnOlderPreview) {
  Store store;
  constexpr int kThreads = 8;
  constexpr int kRequests = 200;
  std::vector<std::vector<std::uint64_t>> arrivals(kThreads);
  std::vector<int> step_backs(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        const DragPreviewKey key = Key(1, {static_cast<double>(t * kRequests + i)});
        const std::uint64_t arrival = store.Arrive(key);
        arrivals[t].push_back(arrival);
        const auto frame = Frame(static_cast<int>(arrival));
        store.Publish(key, arrival, 960 + t, 540, frame);
        (void)store.Find(key, arrival, 1920, 1080);
        const auto shown = store.ShowInOrder(key.values, frame, arrival);
        if (shown.has_value()) {
          if (shown->arrival <= arrival || IdOf(shown->frame) != static_cast<int>(shown->arrival))
            ++step_backs[t];
        }
        const auto current = store.CurrentShown();
        if (!current.has_value() || current->arrival < arrival) ++step_backs[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<std::uint64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(step_backs[t], 0) << "thread " << t;
    all.insert(all.end(), arrivals[t].begin(), arrivals[t].end());
  }
  std::sort(all.begin(), all.end());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 1);
  EXPECT_EQ(store.CurrentShown()->arrival, std::uint64_t{kThreads * kRequests});
}

}  // namespace
}  // namespace quorbelix::adobe
