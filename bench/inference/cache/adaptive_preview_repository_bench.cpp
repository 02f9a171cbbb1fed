// The adaptive preview repository under load, against plain baselines measured in the same run.
//
// Record and statistics: eight threads each record passive samples into the profiles of a full
// database (32 profiles of 32 samples) and read one profile's statistics after every record,
// while the writer thread takes its debounced snapshots (the save itself is a counting no-op, so
// the figure is the repository's own cost); the baseline is the same threads appending the same
// samples to one mutex-guarded vector. The run checks that every sample was counted.
//
// Save: a full database through the whole save (serialise, parse back, temporary file, write,
// sync, read back, parse, rename) against writing and syncing the same bytes to a file once.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "inference/cache/adaptive_preview_repository.h"
#include "inference/cache/preview_profile_file.h"
#include "tests/inference/cache/preview_profile_fixtures.h"

namespace quorbelix::inference {
namespace {

constexpr int kThreads = 8;
constexpr int kRecordsPerThread = 4000;

PreviewProfileIdentity BenchIdentity(int index) {
  return testing::ValidIdentity(static_cast<PreviewTier>(index % 3), "model-set-" + std::to_string(index));
}

PassivePreviewSample BenchSample(int i) {
  PassivePreviewSample s;
  s.neural_latency_ms = 80.0 + (i % 97) * 1.25;
  s.headroom = (i % 11) / 10.0;
  s.completed = true;
  return s;
}

PreviewProfileDatabase FullDatabase() {
  PreviewProfileDatabase db;
  for (int p = 0; p < 32; ++p) {
    for (int s = 0; s < 32; ++s)
      AddPassivePreviewSample(db, BenchIdentity(p), BenchSample(p * 32 + s), nullptr);
  }
  return db;
}

class ScratchFolder {
 public:
  ScratchFolder() {
    char pattern[] = "/tmp/quorbelix-bench-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void BM_RecordAndStatistics(benchmark::State& state) {
  const double baseline = bench::MedianSecondsOnThreads(
      kThreads,
      [plain = std::make_shared<std::pair<std::mutex, std::vector<ComparablePreviewSample>>>()](int t) {
        for (int i = 0; i < kRecordsPerThread; ++i) {
          const PassivePreviewSample s = BenchSample(t * kRecordsPerThread + i);
          const std::lock_guard<std::mutex> lock(plain->first);
          plain->second.push_back({s.neural_latency_ms, s.headroom});
        }
      });

  ScratchFolder scratch;
  std::atomic<int> saves{0};
  const auto save = [&saves](const std::filesystem::path&, const PreviewProfileDatabase&) {
    ++saves;
    return Status::Ok();
  };
  PreviewProfileDatabase seeded = FullDatabase();
  std::filesystem::create_directories(scratch.path());
  if (!SavePreviewProfileDatabaseFile(scratch.path() / "profiles.json", seeded).ok()) {
    state.SkipWithError("could not seed the profile file");
    return;
  }
  AdaptivePreviewRepository repository(scratch.path() / "profiles.json", save,
                                       std::chrono::milliseconds(251));
  int runs = 0;
  double seconds = 0.0;
  for (auto _ : state) {
    seconds = bench::MedianSecondsOnThreads(kThreads, [&](int t) {
      for (int i = 0; i < kRecordsPerThread; ++i) {
        const PreviewProfileIdentity& id = BenchIdentity((t * 4 + i) % 32);
        repository.Record(id, BenchSample(t * kRecordsPerThread + i));
        benchmark::DoNotOptimize(repository.Statistics(id));
      }
    });
    runs += 4;  // MedianSeconds runs the body once untimed and three times timed
  }
  if (!repository.Flush().ok()) {
    state.SkipWithError("flush failed");
    return;
  }
  // Every identity received the same number of samples; each must be counted.
  const std::uint64_t per_identity = static_cast<std::uint64_t>(runs) * kThreads * kRecordsPerThread / 32;
  for (int p = 0; p < 32; ++p) {
    if (repository.Statistics(BenchIdentity(p)).accepted_samples != 32 + per_identity) {
      state.SkipWithError("a recorded sample was lost");
      return;
    }
  }
  state.counters["ms_per_run"] = seconds * 1e3;
  state.counters["mutex_vector_ms"] = baseline * 1e3;
  state.counters["ratio_to_mutex_vector"] = seconds / baseline;
  state.SetLabel(bench::NoGoal("ratio_to_mutex_vector", "a mutex-guarded vector"));
  state.counters["debounced_saves"] = saves.load();
}

void BM_FullSave(benchmark::State& state) {
  ScratchFolder scratch;
  const PreviewProfileDatabase db = FullDatabase();
  const std::string text = SerializePreviewProfileDatabase(db);
  const std::filesystem::path plain_path = scratch.path() / "plain.json";
  bool plain_ok = true;
  const double baseline = bench::MedianSeconds([&] {
    const int fd = ::open(plain_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    plain_ok = plain_ok && fd >= 0 &&
               ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
  });
  const std::filesystem::path path = scratch.path() / "profiles.json";
  Status saved;
  const double seconds = bench::MedianSeconds([&] { saved = SavePreviewProfileDatabaseFile(path, db); });
  for (auto _ : state) benchmark::DoNotOptimize(saved);
  PreviewProfileDatabase loaded;
  if (!plain_ok || !saved.ok() || !LoadPreviewProfileDatabaseFile(path, loaded).ok() || !(loaded == db)) {
    state.SkipWithError("the save did not reproduce the database");
    return;
  }
  state.counters["save_ms"] = seconds * 1e3;
  state.counters["write_and_sync_ms"] = baseline * 1e3;
  state.counters["ratio_to_write_and_sync"] = seconds / baseline;
  state.SetLabel(bench::NoGoal("ratio_to_write_and_sync", "one write and sync of the bytes"));
  state.counters["bytes"] = static_cast<double>(text.size());
}

BENCHMARK(BM_RecordAndStatistics)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullSave)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorbelix::inference

BENCHMARK_MAIN();
