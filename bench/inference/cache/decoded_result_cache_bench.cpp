// The decoded-result cache under load, against plain baselines measured in the same run.
//
// Mix: eight threads look up and publish 256-side decodes over a pool of 512 keys (nine lookups
// to one publish) under a budget that holds about half of them, so entries are evicted all the
// time; the baseline is a mutex-guarded unordered_map of the same keys and payloads doing the
// same operations, without validation, sizing or a budget. Each publish copies its decode from a
// template in both, outside neither measurement. The cache run checks its invariants and that
// it served hits.
//
// Validation: a completed face at public side 2048 with a 10-float pull field and detail RGB is
// validated as PublishCompleted does, against one plain pass summing the same floats.

#include <benchmark/benchmark.h>

#include <cmath>
#include <mutex>
#include <random>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "inference/cache/decoded_result_cache.h"

namespace quorbelix::inference {
namespace {

constexpr int kThreads = 8;
constexpr int kKeys = 512;
constexpr int kOperationsPerThread = 1500;

DecodedResultCacheKey MixKey(int i) {
  DecodedResultSourceIdentity source;
  source.source_fingerprint = 1000 + static_cast<std::uint64_t>(i);
  source.source_identity = "bench-source";
  source.frame_time = i;
  DecodedResultCacheKey key;
  MakeDecodedResultCacheKey(source, QuorbelixParameters{}, key);
  key.native_dimension = key.public_dimension = 256;
  return key;
}

LivePortraitDecodeResult TemplateDecode() {
  LivePortraitDecodeResult r;
  r.native_dimension = r.public_dimension = 256;
  r.rgb.assign(256 * 256 * 3, 0.5f);
  r.visibility.assign(64 * 64, 1.0f);
  return r;
}

void BM_PublishLookupMix(benchmark::State& state) {
  std::vector<DecodedResultCacheKey> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(MixKey(i));
  const LivePortraitDecodeResult decode = TemplateDecode();
  const DecodedResultPublicationContext publishable{0, false, true, true};
  const std::uint64_t budget =
      DecodedResultCacheEntryBytes(keys[0], decode) * static_cast<std::uint64_t>(kKeys / 2);

  struct PlainMap {
    std::mutex mutex;
    std::unordered_map<DecodedResultCacheKey, std::shared_ptr<const LivePortraitDecodeResult>,
                       DecodedResultCacheKeyHasher>
        map;
  };
  const double baseline =
      bench::MedianSecondsOnThreads(kThreads, [&, plain = std::make_shared<PlainMap>()](int t) {
        std::mt19937 random(static_cast<std::uint32_t>(t));
        for (int i = 0; i < kOperationsPerThread; ++i) {
          const DecodedResultCacheKey& key = keys[random() % kKeys];
          if (random() % 10 == 0) {
            auto payload = std::make_shared<const LivePortraitDecodeResult>(decode);
            const std::lock_guard<std::mutex> lock(plain->mutex);
            plain->map[key] = std::move(payload);
          } else {
            std::shared_ptr<const LivePortraitDecodeResult> found;
            {
              const std::lock_guard<std::mutex> lock(plain->mutex);
              const auto it = plain->map.find(key);
              if (it != plain->map.end()) found = it->second;
            }
            benchmark::DoNotOptimize(found);
          }
        }
      });

  DecodedResultCache cache(budget);
  double seconds = 0.0;  // median of the repetitions, as for the baseline
  for (auto _ : state) {
    seconds = bench::MedianSecondsOnThreads(kThreads, [&](int t) {
      std::mt19937 random(static_cast<std::uint32_t>(t));
      for (int i = 0; i < kOperationsPerThread; ++i) {
        const DecodedResultCacheKey& key = keys[random() % kKeys];
        if (random() % 10 == 0) {
          cache.Publish(key, decode, publishable);
        } else {
          benchmark::DoNotOptimize(cache.Lookup(key));
        }
      }
    });
  }
  const auto stats = cache.GetStats();
  if (!cache.ValidateInvariantsForTesting() || stats.hits == 0 || stats.evictions == 0 ||
      stats.bytes > budget) {
    state.SkipWithError("the cache broke its invariants or served nothing");
    return;
  }
  state.counters["ms_per_mix"] = seconds * 1e3;
  state.counters["plain_map_ms"] = baseline * 1e3;
  state.counters["ratio_to_plain_map"] = seconds / baseline;
  state.SetLabel(bench::NoGoal("ratio_to_plain_map", "a mutex-guarded unordered_map"));
  state.counters["hit_rate"] =
      static_cast<double>(stats.hits) / static_cast<double>(stats.hits + stats.misses);
}

struct LargeCompleted {
  LargeCompleted() {
    DecodedResultSourceIdentity source;
    source.source_identity = "bench-source";
    MakeDecodedResultCacheKey(source, QuorbelixParameters{}, key);
    key.completed.completed = true;
    key.completed.uhd_detail_reprojection = 1;
    key.completed.uhd_detail_strength = 0.5;
    face.decode.public_dimension = 2048;
    face.decode.rgb.assign(std::size_t{2048} * 2048 * 3, 0.25f);
    face.decode.visibility.assign(64 * 64, 1.0f);
    face.has_uhd_detail = true;
    face.source_pull_field.assign(std::size_t{512} * 512 * 10, 0.1f);
    face.detail_rgb.assign(std::size_t{2048} * 2048 * 3, 0.5f);
  }
  DecodedResultCacheKey key;
  CompletedFaceResult face;
};

void BM_CompletedValidation(benchmark::State& state) {
  const LargeCompleted large;
  const auto plain_pass = [&] {
    double sum = 0.0;
    const CompletedFaceResult& face = large.face;
    for (const std::span<const float> values :
         {std::span<const float>(face.decode.rgb), std::span<const float>(face.decode.visibility),
          std::span<const float>(face.source_pull_field), std::span<const float>(face.detail_rgb)}) {
      float partial = 0.0f;
      for (const float v : values) partial += v;
      sum += partial;
    }
    return sum;
  };
  double sum = 0.0;
  const double baseline = bench::MedianSeconds([&] { sum = plain_pass(); });
  benchmark::DoNotOptimize(sum);

  bool valid = false;
  bench::LoopTimer timer;
  for (auto _ : state) {
    timer.Time([&] { valid = IsCompletedResultCachePayloadValid(large.key, large.face); });
    benchmark::DoNotOptimize(valid);
  }
  if (!valid) {
    state.SkipWithError("the completed face should be valid");
    return;
  }
  CompletedFaceResult broken = large.face;
  broken.detail_rgb.back() = std::nanf("");
  if (IsCompletedResultCachePayloadValid(large.key, broken)) state.SkipWithError("a NaN went unseen");
  state.counters["validation_ms"] = timer.MeanSeconds() * 1e3;
  state.counters["plain_pass_ms"] = baseline * 1e3;
  state.counters["ratio_to_plain_pass"] = timer.MeanSeconds() / baseline;
  state.SetLabel(bench::NoGoal("ratio_to_plain_pass", "one plain pass over the floats"));
}

BENCHMARK(BM_PublishLookupMix)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompletedValidation)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorbelix::inference

BENCHMARK_MAIN();
