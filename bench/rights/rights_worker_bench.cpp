// The rights worker resolving an image sequence of 240 frames of 256 KiB after one frame
// changed, with the frames it already knows in its memo, against a worker that starts with
// empty memos and hashes every frame (the baseline, timed in the same run; "x_full" is the
// ratio). The benchmark checks that only the changed frame was hashed and that the identity
// equals the one computed from scratch.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/support/bench_goal.h"
#include "bench/support/bench_timing.h"
#include "rights/rights_hash_manager.h"

namespace quorbelix::rights {
namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 240;
constexpr std::size_t kFrameBytes = 262144;

void WriteFrame(const std::string& path, int frame, int variant) {
  std::string bytes(kFrameBytes, '\0');
  std::uint32_t state = static_cast<std::uint32_t>(frame * 7919 + variant * 104729 + 1);
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Submits the sequence on a fresh client and waits for the answer.
std::shared_ptr<const RightsHashCompletion> Resolve(
    RightsHashManager& manager, const std::shared_ptr<const RightsSequenceSource>& sequence) {
  const auto client = manager.CreateClient();
  RightsHashRequest request;
  request.generation = 1;
  request.sequence = sequence;
  if (!manager.Submit(client, std::move(request))) return nullptr;
  for (;;) {
    if (auto completion = client->completion()) return completion;
    std::this_thread::yield();
  }
}

void BM_SequenceWithOneChangedFrame(benchmark::State& state) {
  const fs::path folder =
      fs::temp_directory_path() / ("quorbelix-rights-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string ledger = (folder / "rights-ledger-v1.txt").native();
  auto sequence = std::make_shared<RightsSequenceSource>();
  sequence->range_end = kFrames;
  for (int i = 0; i < kFrames; ++i) {
    sequence->frame_paths.push_back((folder / ("frame" + std::to_string(i) + ".png")).native());
    WriteFrame(sequence->frame_paths.back(), i, 0);
  }

  const double full_seconds = bench::MedianSeconds(
      [&] {
        RightsHashManager fresh;
        fresh.Initialize(ledger);
        if (!Resolve(fresh, sequence) || fresh.statistics().frames_hashed != kFrames)
          state.SkipWithError("baseline did not hash");
      },
      3);

  RightsHashManager manager;
  manager.Initialize(ledger);
  Resolve(manager, sequence);
  int variant = 0;
  bench::LoopTimer timer;
  for (auto _ : state) {
    WriteFrame(sequence->frame_paths[kFrames / 2], kFrames / 2, ++variant);
    const std::uint64_t hashed_before = manager.statistics().frames_hashed;
    std::shared_ptr<const RightsHashCompletion> answer;
    timer.Time([&] { answer = Resolve(manager, sequence); });
    if (!answer || answer->status != SourceLedgerStatus::kOk) state.SkipWithError("resolution failed");
    if (manager.statistics().frames_hashed != hashed_before + 1)
      state.SkipWithError("hashed more than one frame");
  }
  // The last answer must be the identity a worker without memos computes.
  const std::string remembered = Resolve(manager, sequence)->source_identity;
  RightsHashManager check;
  check.Initialize(ledger);
  if (Resolve(check, sequence)->source_identity != remembered) state.SkipWithError("wrong identity");

  const double seconds = timer.MeanSeconds();
  state.counters["full_ms"] = full_seconds * 1e3;
  state.counters["one_frame_ms"] = seconds * 1e3;
  state.counters["x_full"] = seconds / full_seconds;
  state.SetLabel(bench::WithGoal("240 frames of 256 KiB, one changed",
                                 bench::NoGoal("x_full", "a worker with empty memos")));
  fs::remove_all(folder);
}
BENCHMARK(BM_SequenceWithOneChangedFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace quorbelix::rights

BENCHMARK_MAIN();
