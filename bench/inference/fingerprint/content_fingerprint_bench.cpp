// Throughput of the exact content fingerprint of host frames, against memcpy of the same bytes.
//
// A render identifies its host frame on every call, so the row digest must run close to memory
// speed. Each benchmark digests an RGBA float frame (1080p and 4K) given row by row with a
// padded stride, as host worlds are, and reports GB/s and the ratio of its time to memcpy of
// the same bytes measured in the same run. It checks its own answer: the padded frame must
// digest like its tightly packed copy, and changing one value of the last row must change the
// digest.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "inference/fingerprint/content_fingerprint.h"

namespace quorbelix::inference {
namespace {

struct Frame {
  Frame(int width, int height) : width(width), height(height) {
    row_bytes = static_cast<std::size_t>(width) * 4 * sizeof(float);
    stride = row_bytes + 256;  // host worlds pad their rows
    padded.resize(stride * height / sizeof(float));
    for (std::size_t i = 0; i < padded.size(); ++i)
      padded[i] = static_cast<float>(i % 8191) * (1.0f / 8191.0f);
  }
  std::uint64_t Digest(const void* first_row, std::size_t row_stride) const {
    std::uint64_t digest = 0;
    const Status status = ExactContentFingerprintRows(
        first_row, height, row_bytes, static_cast<std::int64_t>(row_stride), 4, [] { return false; }, digest);
    return status.ok() ? digest : 0;
  }
  int width;
  int height;
  std::size_t row_bytes;
  std::size_t stride;
  std::vector<float> padded;
};

void CopyRows(const Frame& frame, std::byte* out) {
  const auto* in = reinterpret_cast<const std::byte*>(frame.padded.data());
  for (int y = 0; y < frame.height; ++y)
    std::memcpy(out + y * frame.row_bytes, in + y * frame.stride, frame.row_bytes);
}

void BM_MemcpyRows(benchmark::State& state) {
  const Frame frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<std::byte> packed(frame.row_bytes * frame.height);
  for (auto _ : state) {
    CopyRows(frame, packed.data());
    benchmark::ClobberMemory();
  }
  if (std::memcmp(packed.data() + frame.row_bytes * (frame.height - 1),
                  reinterpret_cast<const std::byte*>(frame.padded.data()) + frame.stride * (frame.height - 1),
                  frame.row_bytes) != 0) {
    state.SkipWithError("the copy is wrong");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.row_bytes * frame.height));
}

void BM_FingerprintRows(benchmark::State& state) {
  Frame frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<std::byte> packed(frame.row_bytes * frame.height);
  const double memcpy_seconds = bench::MedianSeconds([&] { CopyRows(frame, packed.data()); });

  bench::LoopTimer timer;
  std::uint64_t digest = 0;
  for (auto _ : state) {
    timer.Time([&] { digest = frame.Digest(frame.padded.data(), frame.stride); });
    benchmark::DoNotOptimize(digest);
  }
  const double bytes = static_cast<double>(frame.row_bytes * frame.height);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["GBps"] = bytes / timer.MeanSeconds() / 1e9;
  state.counters["memcpy_GBps"] = bytes / memcpy_seconds / 1e9;
  state.counters["ratio_to_memcpy"] = timer.MeanSeconds() / memcpy_seconds;
  state.SetLabel(bench::NoGoal("ratio_to_memcpy", "memcpy of the frame"));

  if (digest == 0 || digest != frame.Digest(packed.data(), frame.row_bytes)) {
    state.SkipWithError("the padded frame does not digest like its packed copy");
    return;
  }
  frame.padded[(frame.height - 1) * frame.stride / sizeof(float) + 3] += 1.0f;
  if (frame.Digest(frame.padded.data(), frame.stride) == digest)
    state.SkipWithError("a changed value went unseen");
}

BENCHMARK(BM_MemcpyRows)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FingerprintRows)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorbelix::inference

BENCHMARK_MAIN();
