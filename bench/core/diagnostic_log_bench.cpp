// Cost of writing a diagnostic line from 1 to 16 threads at once, against the least any queued
// logger must do (copy the text into a vector under one mutex), measured in the same run.
// Also measures how fast the writer thread drains records into the file.
//
// Prints, per thread count, the mean latency of one line and the lines accepted per second for
// both, with their ratio; then checks that every accepted line reached the file whole and that
// refusals were counted. Exits non-zero when a check fails.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/collecting_reporter.h"
#include "core/diagnostic_log.h"

namespace {

namespace fs = std::filesystem;

const std::string kLine =
    "render_hot_path_summary schema=3 frame=1234 total_ms=41.250 decode_ms=18.500 "
    "paste_ms=3.125 tier=preview cache=miss";

fs::path g_folder;
std::unique_ptr<quorbelix::DiagnosticLog> g_log;
std::uint64_t g_attempted = 0;
std::mutex g_attempted_mutex;

std::mutex g_baseline_mutex;
std::vector<std::string> g_baseline_sink;

void BM_Baseline_MutexVector(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy(kLine);
    std::lock_guard<std::mutex> lock(g_baseline_mutex);
    if (g_baseline_sink.size() >= 4096) g_baseline_sink.clear();
    g_baseline_sink.push_back(std::move(copy));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DiagnosticLog_WriteLine(benchmark::State& state) {
  for (auto _ : state) g_log->WriteLine(kLine);
  state.SetItemsProcessed(state.iterations());
  std::lock_guard<std::mutex> lock(g_attempted_mutex);
  g_attempted += state.iterations();
}

// Writer-thread throughput: a queue's worth of lines written and flushed to the file.
void BM_DiagnosticLog_Drain(benchmark::State& state) {
  constexpr int kLines = 4000;
  for (auto _ : state) {
    for (int i = 0; i < kLines; ++i) g_log->WriteLine(kLine);
    g_log->Shutdown();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  g_attempted += state.iterations() * kLines;
}

BENCHMARK(BM_Baseline_MutexVector)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_DiagnosticLog_WriteLine)->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_DiagnosticLog_Drain)->UseRealTime()->Unit(benchmark::kMillisecond);

// Per-line latency while the queue has room: each of `threads` threads times every one of its
// 200 lines, then all wait for the writer to drain before the next round, so no line is ever
// refused (16 x 200 stays under the 4032 ordinary records the queue admits).
struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

template <typename Write, typename Drain>
Percentiles MeasureLatency(int threads, Write write, Drain drain) {
  constexpr int kRounds = 40;
  constexpr int kLinesPerRound = 200;
  std::vector<std::vector<double>> samples(threads);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kLinesPerRound; ++i) {
          const auto begin = std::chrono::steady_clock::now();
          write();
          const auto end = std::chrono::steady_clock::now();
          samples[t].push_back(std::chrono::duration<double, std::nano>(end - begin).count());
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    drain();
  }
  std::vector<double> all;
  for (const auto& per_thread : samples) all.insert(all.end(), per_thread.begin(), per_thread.end());
  std::sort(all.begin(), all.end());
  return {all[all.size() / 2], all[all.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = (fs::temp_directory_path() / "quorbelix-log-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  g_folder = pattern;
  g_log = std::make_unique<quorbelix::DiagnosticLog>([] { return g_folder / "Bench.log"; });

  benchmark::Initialize(&argc, argv);
  quorbelix::bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nSaturated queue (every thread writes flat out; most lines are refused); %s:\n",
              quorbelix::bench::NoGoal("ratio", "a copy into a vector under one mutex").c_str());
  std::printf("threads  baseline ns/line  log ns/line  ratio  baseline lines/s  log lines/s\n");
  for (const auto& log : reporter.FindAll("BM_DiagnosticLog_WriteLine")) {
    const auto base = reporter.Find("BM_Baseline_MutexVector", log.threads);
    std::printf("%7d  %16.1f  %11.1f  %5.2f  %16.3g  %11.3g\n", log.threads, base.real_time, log.real_time,
                base.real_time > 0 ? log.real_time / base.real_time : 0.0, base.Counter("items_per_second"),
                log.Counter("items_per_second"));
  }

  std::printf("\nLatency of one line while the queue has room (ns); %s:\n",
              quorbelix::bench::NoGoal("ratio", "a copy into a vector under one mutex").c_str());
  std::printf("threads  baseline p50  baseline p99  log p50  log p99  ratio p50  ratio p99\n");
  for (int threads : {1, 2, 4, 8, 16}) {
    const Percentiles base = MeasureLatency(
        threads,
        [] {
          std::string copy(kLine);
          std::lock_guard<std::mutex> lock(g_baseline_mutex);
          g_baseline_sink.push_back(std::move(copy));
        },
        [] { g_baseline_sink.clear(); });
    const Percentiles log = MeasureLatency(
        threads, [] { g_log->WriteLine(kLine); }, [] { g_log->Shutdown(); });
    g_attempted += 40ull * 200ull * static_cast<unsigned>(threads);
    std::printf("%7d  %12.0f  %12.0f  %7.0f  %7.0f  %9.2f  %9.2f\n", threads, base.p50, base.p99, log.p50,
                log.p99, log.p50 / base.p50, log.p99 / base.p99);
  }

  // Check the result: every accepted line is in the files whole, every refusal was counted.
  g_log->Shutdown();
  const quorbelix::DiagnosticLogStatistics stats = g_log->Statistics();
  g_log.reset();
  std::uint64_t lines_in_files = 0;
  std::uint64_t malformed = 0;
  for (const auto& entry : fs::directory_iterator(g_folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (line == kLine) {
        ++lines_in_files;
      } else if (line.rfind("diagnostic queue status ", 0) != 0 &&
                 line.rfind("diagnostic log rotated", 0) != 0) {
        ++malformed;
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(g_folder, ignored);
  std::printf("\nattempted %llu accepted %llu written %llu refused %llu\n",
              static_cast<unsigned long long>(g_attempted),
              static_cast<unsigned long long>(stats.accepted_records),
              static_cast<unsigned long long>(stats.written_records),
              static_cast<unsigned long long>(stats.overflow_records));
  const bool ok = malformed == 0 && stats.accepted_records + stats.overflow_records == g_attempted &&
                  stats.written_records == stats.accepted_records &&
                  stats.overflow_records == stats.dropped_ordinary_records &&
                  lines_in_files <= stats.written_records &&
                  // Rotation keeps the newest four generations: at least three full ones.
                  lines_in_files >= std::min<std::uint64_t>(stats.written_records,
                                                            3 * (8388608 - 4096) / (kLine.size() + 1));
  if (!ok) {
    std::printf("CHECK FAILED: malformed=%llu lines_in_files=%llu\n",
                static_cast<unsigned long long>(malformed), static_cast<unsigned long long>(lines_in_files));
    return 1;
  }
  std::printf("check passed\n");
  return 0;
}
