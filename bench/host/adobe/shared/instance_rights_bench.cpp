// A render path's source call for an unchanged file and host state (the instance's rights
// context kept, nothing submitted) against one stat of the same file, timed in the same run;
// "x_stat" is the ratio. The benchmark checks that the context was kept and no request is
// pending.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "host/adobe/shared/instance_rights.h"
#include "rights/rights_hash_manager.h"

namespace quorbelix::adobe {
namespace {

namespace fs = std::filesystem;

constexpr int kCalls = 10000;

void BM_UnchangedSource(benchmark::State& state) {
  const fs::path folder =
      fs::temp_directory_path() / ("quorbelix-source-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path clip = folder / "clip.mov";
  std::ofstream(clip, std::ios::binary) << std::string(65536, 'q');
  auto& worker = rights::RightsHashManager::Instance();
  worker.Initialize((folder / "rights-ledger-v1.txt").native());
  {
    auto renderer = native::ProductionRenderer::Create();
    InstanceRights rights(*renderer);
    const ProjectState host;
    rights.Source(clip, host, true);
    while (rights.HashPending()) rights.Source(clip, host, true);
    const std::uint64_t generation = rights.Generation();

    struct stat status {};
    long stat_failures = 0;
    const double stat_seconds = bench::MedianSeconds([&] {
      for (int i = 0; i < kCalls; ++i) stat_failures += ::stat(clip.c_str(), &status) != 0;
    });
    if (stat_failures != 0) state.SkipWithError("stat failed");

    bench::LoopTimer timer;
    for (auto _ : state) {
      timer.Time([&] {
        for (int i = 0; i < kCalls; ++i) rights.Source(clip, host, true);
      });
      if (rights.Generation() != generation || rights.HashPending()) state.SkipWithError("context not kept");
    }
    const double seconds = timer.MeanSeconds();
    state.counters["stat_us"] = stat_seconds / kCalls * 1e6;
    state.counters["source_us"] = seconds / kCalls * 1e6;
    state.counters["x_stat"] = seconds / stat_seconds;
    state.SetLabel(bench::WithGoal("unchanged file source call against one stat",
                                   bench::NoGoal("x_stat", "one stat of the file")));
  }
  worker.Shutdown();
  fs::remove_all(folder);
}
BENCHMARK(BM_UnchangedSource)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace quorbelix::adobe

BENCHMARK_MAIN();
