// The renderer's per-instance caches under the loads a render puts on them.
//
// Lookup and insert: 1 to 8 render threads hit the prepared-source cache (24 frames, its largest
// entry limit; one insert per 16 lookups). "x_map" is its time against the same operations on an unordered
// map guarded by one mutex, measured in the same iteration.
//
// Reservation round trip: each thread reserves a fresh key of the temporal-analysis cache,
// publishes it and looks it up again (a miss, a publication and a hit). "x_map" is its time
// against a mutex-guarded map doing the same find, insert and find.
//
// Restore: the mask-preview repaint of a whole RGBA float frame at 1080p and 4K (a copy of the
// source, then of the capture over it). "x_memcpy" is its time against one memcpy of the frame.
//
// Every benchmark checks its results: each lookup finds the value of its own frame, each round
// trip finds what it published (unless other threads' publications evicted it first, which
// must stay rare), and the repaint equals the capture bit for bit.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "renderer/analysis_caches.h"
#include "renderer/mask_preview_cache.h"
#include "renderer/prepared_source_cache.h"

namespace quorbelix::native {
namespace {

constexpr int kFrames = 24;  // the largest entry limit a renderer's budget gives
constexpr int kOpsPerThread = 4000;

// Runs `threads` threads that start together and each call body(thread); returns the seconds.
template <typename Body>
double RunThreads(int threads, Body&& body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> workers;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      body(t);
    });
  }
  for (auto& worker : workers) worker.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

PreparedSourceCache::Key FrameKey(int frame) {
  PreparedSourceCache::Key key;
  key.source_identity = "quorbelix-source:bench-frame-identity";
  key.time = frame;
  key.downsample_x = 1.0;
  key.downsample_y = 1.0;
  key.input_bounds = {0, 0, 1920, 1080};
  key.component_count = 4;
  key.model_set_identity = 3;
  return key;
}

std::shared_ptr<const PreparedSourceCache::Value> FrameValue(int frame) {
  auto value = std::make_shared<PreparedSourceCache::Value>();
  value->crop_fingerprint = static_cast<std::uint64_t>(frame);
  return value;
}

void BM_PreparedSourceLookupInsert(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  bench::LoopTimer baseline;
  bench::LoopTimer timer;
  std::atomic<bool> wrong{false};
  for (auto _ : state) {
    std::mutex map_mutex;
    std::unordered_map<double, std::shared_ptr<const PreparedSourceCache::Value>> map;
    for (int f = 0; f < kFrames; ++f) map[f] = FrameValue(f);
    baseline.Time([&] {
      RunThreads(threads, [&](int t) {
        for (int i = 0; i < kOpsPerThread; ++i) {
          const int frame = (i * 7 + t) % kFrames;
          std::lock_guard lock(map_mutex);
          if (i % 16 == 0) {
            map[frame] = FrameValue(frame);
          } else if (map.find(frame)->second->crop_fingerprint != static_cast<std::uint64_t>(frame)) {
            wrong.store(true);
          }
        }
      });
    });
    PreparedSourceCache cache({kFrames, std::uint64_t{1} << 40});
    for (int f = 0; f < kFrames; ++f) cache.Insert(FrameKey(f), FrameValue(f));
    timer.Time([&] {
      RunThreads(threads, [&](int t) {
        for (int i = 0; i < kOpsPerThread; ++i) {
          const int frame = (i * 7 + t) % kFrames;
          if (i % 16 == 0) {
            cache.Insert(FrameKey(frame), FrameValue(frame));
          } else {
            const auto value = cache.Lookup(FrameKey(frame));
            if (!value || value->crop_fingerprint != static_cast<std::uint64_t>(frame)) wrong.store(true);
          }
        }
      });
    });
  }
  if (wrong.load()) state.SkipWithError("a lookup missed or found another frame's value");
  const double ops = static_cast<double>(threads) * kOpsPerThread;
  state.counters["ns/op"] = timer.MeanSeconds() / ops * 1e9;
  state.counters["map_ns/op"] = baseline.MeanSeconds() / ops * 1e9;
  state.counters["x_map"] = timer.MeanSeconds() / baseline.MeanSeconds();
  state.SetLabel(bench::NoGoal("x_map", "a mutex-guarded unordered_map"));
}
BENCHMARK(BM_PreparedSourceLookupInsert)
    ->RangeMultiplier(2)
    ->Range(1, 8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

TemporalCacheKey AnalysisKey(int thread, int i) {
  TemporalCacheKey key;
  key.time = i;
  key.face = thread;
  key.identity = "quorbelix-source:bench-frame-identity";
  key.rect = {0, 0, 1920, 1080};
  return key;
}

void BM_ReservationRoundTrip(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  bench::LoopTimer baseline;
  bench::LoopTimer timer;
  std::atomic<bool> wrong{false};
  std::atomic<long> evicted{0};
  for (auto _ : state) {
    std::mutex map_mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<const TemporalAnalysisValue>> map;
    std::deque<std::uint64_t> order;  // oldest first, for the same capacity as the cache
    baseline.Time([&] {
      RunThreads(threads, [&](int t) {
        for (int i = 0; i < kOpsPerThread; ++i) {
          const std::uint64_t id = static_cast<std::uint64_t>(t) * kOpsPerThread + i;
          {
            std::lock_guard lock(map_mutex);
            if (map.find(id) != map.end()) wrong.store(true);
            map.emplace(id, nullptr);  // the reservation
          }
          auto value = std::make_shared<TemporalAnalysisValue>();
          value->time = i;
          {
            std::lock_guard lock(map_mutex);
            map[id] = std::move(value);
            order.push_back(id);
            if (order.size() > TemporalCache::kCapacity) {
              map.erase(order.front());
              order.pop_front();
            }
          }
          std::lock_guard lock(map_mutex);
          const auto it = map.find(id);
          if (it != map.end() && it->second->time != i) wrong.store(true);
        }
      });
    });
    TemporalCache cache;
    timer.Time([&] {
      RunThreads(threads, [&](int t) {
        for (int i = 0; i < kOpsPerThread; ++i) {
          const auto key = AnalysisKey(t, i);
          std::shared_ptr<const TemporalAnalysisValue> out;
          TemporalCache::Reservation claim;
          if (cache.TryLookupOrReserve(0, key, out, claim) != kReservationReserved) wrong.store(true);
          auto value = std::make_shared<TemporalAnalysisValue>();
          value->time = i;
          claim.Publish(std::move(value));
          // Under load, 256 publications of other threads may evict the key before it is read
          // back: a reservation then, and counted; a hit must hold this thread's value.
          const int answer = cache.TryLookupOrReserve(0, key, out, claim);
          if (answer == kReservationHit ? out->time != i : answer != kReservationReserved) wrong.store(true);
          if (answer != kReservationHit) evicted.fetch_add(1);
        }
      });
    });
    if (cache.ReservationCount() != 0) wrong.store(true);
  }
  const double trips = static_cast<double>(threads) * kOpsPerThread;
  if (wrong.load() || static_cast<double>(evicted.load()) > 0.01 * trips * state.iterations()) {
    state.SkipWithError("a round trip did not find what it published");
  }
  state.counters["evicted_before_read"] = static_cast<double>(evicted.load());
  state.counters["ns/trip"] = timer.MeanSeconds() / trips * 1e9;
  state.counters["map_ns/trip"] = baseline.MeanSeconds() / trips * 1e9;
  state.counters["x_map"] = timer.MeanSeconds() / baseline.MeanSeconds();
  state.SetLabel(bench::NoGoal("x_map", "a mutex-guarded unordered_map"));
}
BENCHMARK(BM_ReservationRoundTrip)
    ->RangeMultiplier(2)
    ->Range(1, 8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

void BM_MaskPreviewRestore(benchmark::State& state) {
  const std::int32_t width = static_cast<std::int32_t>(state.range(0));
  const std::int32_t height = static_cast<std::int32_t>(state.range(1));
  const PixelBounds bounds{0, 0, width, height};
  const std::size_t floats = static_cast<std::size_t>(width) * height * 4;
  const std::int64_t row_bytes = std::int64_t{width} * 16;
  std::vector<float> drawn(floats);
  for (std::size_t i = 0; i < floats; ++i) drawn[i] = static_cast<float>(i % 977) / 977.0f;
  std::vector<float> source(floats, 0.5f);
  std::vector<float> output(floats, 0.0f);
  std::vector<float> copy(floats, 0.0f);

  MaskPreviewCache cache;
  MaskPreviewKey key;
  key.generation = cache.Generation();
  key.channels = 4;
  MaskPreviewSettledFace face;
  face.dimension = 4;
  if (!cache.StoreSettled(key, 1, face, ConstPixelBufferView{drawn.data(), row_bytes, bounds, 4}, bounds,
                          true)) {
    state.SkipWithError("the overlay was not captured");
    return;
  }
  bench::LoopTimer baseline;
  bench::LoopTimer timer;
  bool restored = true;
  for (auto _ : state) {
    baseline.Time([&] { std::memcpy(copy.data(), drawn.data(), floats * sizeof(float)); });
    timer.Time([&] {
      restored = cache.Restore(key, ConstPixelBufferView{source.data(), row_bytes, bounds, 4},
                               PixelBufferView{output.data(), row_bytes, bounds, 4}, bounds) &&
                 restored;
    });
    benchmark::DoNotOptimize(copy.data());
  }
  if (!restored || std::memcmp(output.data(), drawn.data(), floats * sizeof(float)) != 0) {
    state.SkipWithError("the repaint differs from the capture");
  }
  const double bytes = static_cast<double>(floats) * sizeof(float);
  state.counters["GB/s"] = bytes / timer.MeanSeconds() / 1e9;
  state.counters["memcpy_GB/s"] = bytes / baseline.MeanSeconds() / 1e9;
  state.counters["x_memcpy"] = timer.MeanSeconds() / baseline.MeanSeconds();
  state.SetLabel(bench::NoGoal("x_memcpy", "one memcpy of the frame"));
}
BENCHMARK(BM_MaskPreviewRestore)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);

}  // namespace
}  // namespace quorbelix::native

BENCHMARK_MAIN();
