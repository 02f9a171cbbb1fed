// Model-file integrity verification: cold hashing throughput with 1 to 4 concurrent files
// (one hashing worker each) against the system's sha256sum on the same file, measured in the
// same run, and the cost of a repeated verification answered by the memo against a bare
// open, status read and close of the same file.
//
// "Cold" means the file's identity is new (its modification time is moved before every
// verification), so it is hashed again; the page cache is warm for both sides. Prints each
// figure with its ratio, then checks that every verification succeeded, that every cold one
// really hashed, that the memo answered the repeated ones, and that our digest equals
// sha256sum's. Exits non-zero when a check fails.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/bench_goal.h"
#include "bench/support/collecting_reporter.h"
#include "inference/runtime/model_integrity.h"

namespace {

namespace fs = std::filesystem;
using quorbelix::inference::ModelIntegrityVerificationStatistics;
using quorbelix::inference::VerifyModelWithExactIdentity;

constexpr std::size_t kFileBytes = 64u << 20;
constexpr int kFiles = 4;

struct BenchFile {
  fs::path path;
  std::string sha256;
};

fs::path g_folder;
std::vector<BenchFile> g_files;
std::atomic<long> g_failures{0};
std::atomic<long> g_cold_verifications{0};
std::atomic<long> g_memo_verifications{0};
std::atomic<long> g_touch_clock{1};
std::string g_sha256sum_digest;

std::string Hex(const unsigned char* bytes, std::size_t size) {
  std::string hex(2 * size + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, size);
  hex.pop_back();
  return hex;
}

void CreateFiles() {
  char pattern[] = "/tmp/quorbelix-integrity-bench-XXXXXX";
  g_folder = mkdtemp(pattern);
  std::vector<unsigned char> data(kFileBytes);
  for (int f = 0; f < kFiles; ++f) {
    randombytes_buf(data.data(), data.size());
    BenchFile file{g_folder / ("model" + std::to_string(f) + ".onnx"), ""};
    std::ofstream(file.path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, data.data(), data.size());
    file.sha256 = Hex(digest, sizeof digest);
    g_files.push_back(file);
  }
}

quorbelix::Status Verify(const BenchFile& file) {
  return VerifyModelWithExactIdentity(file.path, file.path.filename().string(), kFileBytes, file.sha256, {});
}

// A new modification time: a new identity, so the next verification hashes again.
void Touch(const BenchFile& file) {
  const long tick = g_touch_clock.fetch_add(1);
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000 + tick, 0}};
  utimensat(AT_FDCWD, file.path.c_str(), times, 0);
}

void BM_Baseline_Sha256sum(benchmark::State& state) {
  const std::string command = "sha256sum " + g_files[0].path.string();
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    char line[256] = {};
    if (pipe == nullptr || fgets(line, sizeof line, pipe) == nullptr) ++g_failures;
    if (pipe != nullptr) pclose(pipe);
    g_sha256sum_digest = std::string(line).substr(0, 64);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes));
}

void BM_ColdVerify(benchmark::State& state) {
  const BenchFile& file = g_files[state.thread_index()];
  for (auto _ : state) {
    Touch(file);
    if (!Verify(file).ok()) ++g_failures;
    ++g_cold_verifications;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes));
}

void BM_Baseline_OpenStatClose(benchmark::State& state) {
  const BenchFile& file = g_files[0];
  for (auto _ : state) {
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) ++g_failures;
    benchmark::DoNotOptimize(info.st_size);
    if (fd >= 0) ::close(fd);
  }
}

void BM_MemoHit(benchmark::State& state) {
  const BenchFile& file = g_files[0];
  Touch(file);
  if (!Verify(file).ok()) ++g_failures;
  for (auto _ : state) {
    if (!Verify(file).ok()) ++g_failures;
    ++g_memo_verifications;
  }
}

BENCHMARK(BM_Baseline_Sha256sum)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ColdVerify)
    ->DenseThreadRange(1, kFiles)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK(BM_Baseline_OpenStatClose)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoHit)->Unit(benchmark::kMicrosecond);

// Throughput against sha256sum of the same file, and a memo hit against a bare open and stat.
void PrintRatios(const quorbelix::bench::CollectingReporter& reporter) {
  const double baseline = reporter.Find("BM_Baseline_Sha256sum").Counter("bytes_per_second");
  std::printf("\nsha256sum, one 64 MiB file: %.0f MiB/s (%s)\n", baseline / (1 << 20),
              quorbelix::bench::NoGoal("x_sha256sum", "sha256sum of the same file").c_str());
  for (const auto& figure : reporter.FindAll("BM_ColdVerify")) {
    const double bytes_per_second = figure.Counter("bytes_per_second");
    const double mib = bytes_per_second / (1 << 20);
    std::printf(
        "cold verification, %d file(s) at once: %.0f MiB/s in all, %.0f MiB/s each; "
        "x_sha256sum %.2f in all, %.2f each\n",
        figure.threads, mib, mib / figure.threads, bytes_per_second / baseline,
        bytes_per_second / figure.threads / baseline);
  }
  const double memo = reporter.Find("BM_MemoHit").real_time;
  const double open_stat = reporter.Find("BM_Baseline_OpenStatClose").real_time;
  std::printf(
      "memo hit: %.2f us per verification; x_open_stat %.2f, an open, status read and close (%.2f us) (%s)\n",
      memo, memo / open_stat, open_stat,
      quorbelix::bench::NoGoal("x_open_stat", "an open, status read and close").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  CreateFiles();
  const auto before = ModelIntegrityVerificationStatistics();
  benchmark::Initialize(&argc, argv);
  quorbelix::bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintRatios(reporter);
  quorbelix::inference::ShutdownModelIntegrityVerification();
  const auto after = ModelIntegrityVerificationStatistics();

  bool ok = true;
  auto check = [&ok](bool condition, const char* what) {
    if (!condition) {
      std::fprintf(stderr, "check failed: %s\n", what);
      ok = false;
    }
  };
  check(g_failures == 0, "every verification succeeded");
  check(static_cast<long>(after.flights_hashed - before.flights_hashed) >= g_cold_verifications.load(),
        "every cold verification hashed its file");
  check(static_cast<long>(after.memo_hits - before.memo_hits) >= g_memo_verifications.load(),
        "every repeated verification was a memo hit");
  check(g_sha256sum_digest.empty() || g_sha256sum_digest == g_files[0].sha256,
        "sha256sum agrees with our digest");
  std::error_code ignored;
  fs::remove_all(g_folder, ignored);
  return ok ? 0 : 1;
}
